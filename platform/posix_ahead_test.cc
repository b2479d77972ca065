// A search that looks ahead at the names it gives, and at their namesakes in
// another directory, must answer exactly as one that does not, only sooner;
// an answer that waited too long is asked again.

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "options/options.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/posix/ahead.h"
#include "platform/posix/calls.h"
#include "sync/sync.h"
#include "tests/test_util.h"

namespace {

// Status calls made by threads other than the test's own.
std::atomic<int> gAheadCalls{0};
pid_t gMainThread = 0;

class LookAheadTest : public test::DirTest {
 protected:
  void SetUp() override {
#if !TARNIS_HAVE_GETDENTS64 || !TARNIS_HAVE_STATFS_TYPE
    GTEST_SKIP() << "this build lists name by name or cannot tell a FUSE "
                    "mount: it never looks ahead";
#endif
    test::DirTest::SetUp();
    gMainThread = static_cast<pid_t>(syscall(SYS_gettid));
    os::Calls().fstatat = [](int directory, const char* path,
                             struct stat* status, int flags) {
      if (static_cast<pid_t>(syscall(SYS_gettid)) != gMainThread) ++gAheadCalls;
      return ::fstatat(directory, path, status, flags);
    };
    ASSERT_EQ(mkdir(Path("T").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("S").c_str(), 0755), 0);
  }
  void TearDown() override {
    os::SetLookAheadHelpers(-1);
    os::ResetCalls();
    test::DirTest::TearDown();
  }

  // One line per file the search of T gives: its name, date and size, and
  // what opening its namesake in S for reading answers, with that file's
  // date and size.
  std::vector<std::string> Walk(bool ahead, int pauseAt = -1,
                                void (*pause)(const std::string&) = nullptr) {
    os::SetLookAheadHelpers(ahead ? 2 : 0);
    std::vector<std::string> lines;
    FILEFINDBUF entry{};
    HDIR dir = kNoHandle;
    USHORT count = 1;
    const std::string source = dir_.path() + "/S/";
    if (DosFindFirst(Path("T/*").c_str(), &dir, 0, &entry, sizeof entry, &count,
                     0) != NO_ERROR)
      return lines;
    LookAhead(dir, source.c_str());
    do {
      if (static_cast<int>(lines.size()) == pauseAt) pause(source);
      std::string line = std::string(entry.achName) + " " +
                         std::to_string(entry.fdateLastWrite.word) + ":" +
                         std::to_string(entry.ftimeLastWrite.word) + " " +
                         std::to_string(entry.cbFile) + " -> ";
      HFILE handle = kNoHandle;
      const USHORT opened = OpenExisting(kModeReadDenyWrite, &handle,
                                         (source + entry.achName).c_str());
      line += std::to_string(opened);
      if (opened == NO_ERROR) {
        FILESTATUS status{};
        EXPECT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
        line += " " + std::to_string(status.fdateLastWrite.word) + ":" +
                std::to_string(status.ftimeLastWrite.word) + " " +
                std::to_string(status.cbFile);
        EXPECT_EQ(CloseFile(handle), NO_ERROR);
      }
      lines.push_back(line);
      count = 1;
    } while (DosFindNext(dir, &entry, sizeof entry, &count) == NO_ERROR);
    DosFindClose(dir);
    return lines;
  }
};

// Enough names for several batches of the listing; namesakes of every kind.
TEST_F(LookAheadTest, SameAnswersInTheSameOrder) {
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%05d.DAT", i);
    const std::string target = Path(std::string("T/") + name);
    const std::string source = Path(std::string("S/") + name);
    test::WriteFile(target, std::string(static_cast<std::size_t>(i % 7), 't'),
                    test::Utc(2024, 1, 1, 12, 0, (i % 30) * 2));
    switch (i % 8) {
      case 0:
        break;  // only the target has it
      case 1:
        ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
        break;
      case 2:
        ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
        break;
      case 3:
        ASSERT_EQ(symlink("GONE", source.c_str()), 0);
        break;
      default:
        test::WriteFile(source,
                        std::string(static_cast<std::size_t>(i % 5), 's'),
                        test::Utc(2024, 1, 1, 12, 0, (i % 20) * 2));
        break;
    }
  }
  // What the search never gives: hidden names, directories.
  test::WriteFile(Path("T/.HIDDEN"), "h");
  ASSERT_EQ(mkdir(Path("T/SUB").c_str(), 0755), 0);

  const std::vector<std::string> alone = Walk(false);
  ASSERT_EQ(alone.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(gAheadCalls.load(), 0);
  const std::vector<std::string> ahead = Walk(true);
  EXPECT_EQ(ahead, alone);
  // The helpers did take part, or the comparison proves nothing.
  EXPECT_GT(gAheadCalls.load(), 0);
}

// A file changed while the walk was busy elsewhere (a copy, a question) is
// seen as it is now, not as a helper saw it before.
TEST_F(LookAheadTest, AnAnswerThatWaitedIsAskedAgain) {
  for (int i = 0; i < 50; ++i) {
    const std::string name = "F" + std::to_string(100 + i);
    test::WriteFile(Path("T/" + name), "target",
                    test::Utc(2024, 1, 1, 12, 0, 0));
    test::WriteFile(Path("S/" + name), "source",
                    test::Utc(2024, 1, 1, 12, 0, 0));
  }
  const std::vector<std::string> before = Walk(false);
  ASSERT_EQ(before.size(), 50u);
  // Half way, the helpers are long done; then every file left changes.
  const std::vector<std::string> after =
      Walk(true, 25, [](const std::string& source) {
        usleep(50 * 1000);
        for (int i = 0; i < 50; ++i) {
          const std::string path = source + "F" + std::to_string(100 + i);
          test::WriteFile(path, "changed source",
                          test::Utc(2025, 6, 1, 12, 0, 0));
        }
        usleep(50 * 1000);
      });
  ASSERT_EQ(after.size(), 50u);
  EXPECT_GT(gAheadCalls.load(), 0);
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i]);
    if (i < 25) {
      EXPECT_EQ(after[i], before[i]);
    } else {
      EXPECT_NE(after[i], before[i]);
      EXPECT_EQ(after[i].substr(after[i].size() - 3), " 14");  // new size
    }
  }
}

// The look-ahead answers only the questions it expects, about the entry
// the search gave last and in that order: the walk itself (not a copy of
// its loop) must ask each file's status in the listing and probe its
// namesake in the source, or every answer goes unused without a sign.
// `files` pairs of equal files (F100, F101, ...) in `trees`' T and S, and
// T's names in the order its listing gives them.
void EqualPairs(const test::TempDir& trees, int files,
                std::vector<std::string>* listed) {
  ASSERT_EQ(mkdir((trees / "T").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((trees / "S").c_str(), 0755), 0);
  for (int i = 0; i < files; ++i) {
    const std::string name = "F" + std::to_string(100 + i);
    test::WriteFile(trees / ("T/" + name), "same",
                    test::Utc(2024, 1, 1, 12, 0, 0));
    test::WriteFile(trees / ("S/" + name), "same",
                    test::Utc(2024, 1, 1, 12, 0, 0));
  }
  DIR* dir = opendir((trees / "T").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') listed->push_back(e->d_name);
  closedir(dir);
}

// A run of S against T that asks nothing.
SyncOptions QuietOver(const test::TempDir& trees) {
  SyncOptions options = kDefaultOptions;
  options.ask = 0;
  std::snprintf(options.sourceList, sizeof options.sourceList, "%s",
                (trees / "S").c_str());
  std::snprintf(options.targetList, sizeof options.targetList, "%s",
                (trees / "T").c_str());
  return options;
}

// The walk takes the helpers' answers entry by entry (from the 17th entry
// on: helpers start once a walk has passed 16 entries), also while it
// copies: its copies change only names it has passed, and an answer about
// two plain files of one name each stands through them.
TEST_F(LookAheadTest, TheWalkAsksWhatTheHelpersAnswer) {
  constexpr int kFiles = 60;
  constexpr int kQuiet = 16;
  enum class Copied { kNone, kEvery, kThirdListed };
  struct Case {
    const char* what;
    Copied copied;
    std::uint64_t least;  // matched entries at least
    std::uint64_t most;
  };
  const Case cases[] = {
      {"nothing to copy", Copied::kNone, kFiles - 1 - kQuiet, kFiles},
      {"every file copied", Copied::kEvery, kFiles - 1 - kQuiet, kFiles},
      {"the third file listed copied", Copied::kThirdListed,
       kFiles - 4 - kQuiet, kFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir trees;
    // The listing's order decides which file is the third.
    std::vector<std::string> listed;
    ASSERT_NO_FATAL_FAILURE(EqualPairs(trees, kFiles, &listed));
    for (int i = 0; i < kFiles; ++i) {
      if (c.copied == Copied::kEvery ||
          (c.copied == Copied::kThirdListed && i == 2))
        test::WriteFile(trees / ("T/" + listed[i]), "newer",
                        test::Utc(2024, 1, 1, 12, 0, 30));
    }
    SyncOptions options = QuietOver(trees);
    os::SetLookAheadHelpers(2);
    const os::LookAheadMatches before = os::MatchesSoFar();
    {
      test::ScreenCapture screen;
      SyncAll(options);
    }
    const os::LookAheadMatches after = os::MatchesSoFar();
    EXPECT_EQ(options.failedCount, 0);
    EXPECT_EQ(options.updatedCount, c.copied == Copied::kNone    ? 0
                                    : c.copied == Copied::kEvery ? kFiles
                                                                 : 1);
    EXPECT_GE(after.statuses - before.statuses, c.least);
    EXPECT_LE(after.statuses - before.statuses, c.most);
    EXPECT_GE(after.probes - before.probes, c.least);
    EXPECT_LE(after.probes - before.probes, c.most);
  }
  EXPECT_GT(gAheadCalls.load(), 0);
}

// A copy reaches other names through links: what the helpers found ahead
// of it about such a name is asked again. The source's B leads to A (a
// symbolic link) or shares its file (a hard link); the walk copies the
// newer A of the target over the source's A, then comes to B, whose
// target copy has A's new date and contents. In step through the symbolic
// link, and through the hard link where the old systems' copy by hand
// writes into the file itself; an update through the hard link where the
// copy takes A's place, which leaves the old file at B.
TEST_F(LookAheadTest, AnAnswerReachedByACopyIsAskedAgain) {
  constexpr int kFiles = 60;
  struct Case {
    const char* what;
    bool symbolic;
    bool byHand;
    int updated;
  };
  const Case cases[] = {{"a symbolic link", true, false, 1},
                        {"a hard link", false, false, 2},
                        {"a hard link, copied by hand", false, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir trees;
    std::vector<std::string> listed;
    ASSERT_NO_FATAL_FAILURE(EqualPairs(trees, kFiles, &listed));
    // Late in the listing, so that the helpers answered B long before.
    const std::string a = listed[40];
    const std::string b = listed[50];
    ASSERT_EQ(unlink((trees / ("S/" + b)).c_str()), 0);
    if (c.symbolic) {
      ASSERT_EQ(symlink(a.c_str(), (trees / ("S/" + b)).c_str()), 0);
    } else {
      ASSERT_EQ(
          link((trees / ("S/" + a)).c_str(), (trees / ("S/" + b)).c_str()), 0);
    }
    for (const std::string& name : {a, b})
      test::WriteFile(trees / ("T/" + name), "newer",
                      test::Utc(2024, 1, 1, 12, 0, 30));
    SyncOptions options = QuietOver(trees);
    if (!c.byHand) DosGetVersion(&options.osVersion);
    os::SetLookAheadHelpers(2);
    const os::LookAheadMatches before = os::MatchesSoFar();
    std::string screen;
    {
      test::ScreenCapture capture;
      SyncAll(options);
      screen = capture.Take();
    }
    EXPECT_GT(os::MatchesSoFar().statuses - before.statuses, 0u);
    EXPECT_EQ(options.failedCount, 0);
    EXPECT_EQ(options.updatedCount, c.updated) << screen;
    // Taken up once only: no second line for B.
    std::size_t lines = 0;
    for (std::size_t at = screen.find("updating "); at != std::string::npos;
         at = screen.find("updating ", at + 1))
      ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(c.updated)) << screen;
    EXPECT_EQ(test::ReadFile(trees / ("S/" + b)), "newer");
  }
}

}  // namespace

namespace {

// Pairing by name where the file system of either side says it ignores
// letter case (its type, through the calls table here), and by the exact
// name where both tell case apart.
class CasePairingTest : public test::DirTest {
 protected:
  void SetUp() override {
    test::DirTest::SetUp();
    ASSERT_EQ(mkdir(Path("T").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("S").c_str(), 0755), 0);
    for (const char* name : {"T/MAIN.C", "T/main.c", "T/Notes.Txt", "T/ONE",
                             "S/NOTES.TXT", "S/two", "S/TWO", "T/Two"})
      test::WriteFile(Path(name), name);
  }
  void TearDown() override {
    os::ResetCalls();
    test::DirTest::TearDown();
  }

  // Each name the search of T gives: "name -> namesake here/there".
  std::vector<std::string> Pairs() {
    std::vector<std::string> pairs;
    FILEFINDBUF entry{};
    HDIR dir = kNoHandle;
    USHORT count = 1;
    if (DosFindFirst(Path("T/*").c_str(), &dir, 0, &entry, sizeof entry, &count,
                     0) != NO_ERROR)
      return pairs;
    LookAhead(dir, (dir_.path() + "/S/").c_str());
    do {
      CasePairing pairing;
      PairOf(dir, entry.achName, &pairing);
      pairs.push_back(std::string(entry.achName) + " -> " + pairing.namesake +
                      " " + std::to_string(pairing.here) + "/" +
                      std::to_string(pairing.there));
      count = 1;
    } while (DosFindNext(dir, &entry, sizeof entry, &count) == NO_ERROR);
    DosFindClose(dir);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }
};

TEST_F(CasePairingTest, ByTheFileSystemsRule) {
#if !TARNIS_HAVE_STATFS_TYPE
  GTEST_SKIP() << "this build does not read a file system's type";
#else
  EXPECT_EQ((std::vector<std::string>{
                "MAIN.C -> MAIN.C 1/0", "Notes.Txt -> Notes.Txt 1/0",
                "ONE -> ONE 1/0", "Two -> Two 1/0", "main.c -> main.c 1/0"}),
            Pairs())
      << "both tell case apart";
  os::Calls().statfs = [](const char* path, struct statfs* volume) {
    const int result = ::statfs(path, volume);
    // The target's file system only: the source's tells case apart.
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (result == 0 && dir.size() >= 2 && dir.substr(dir.size() - 2) == "/T")
      volume->f_type = MSDOS_SUPER_MAGIC;
    return result;
  };
  EXPECT_EQ((std::vector<std::string>{
                "MAIN.C -> MAIN.C 2/0", "Notes.Txt -> NOTES.TXT 1/1",
                "ONE -> ONE 1/0", "Two -> Two 1/2", "main.c -> main.c 2/0"}),
            Pairs());
  char twin[256];
  FILEFINDBUF entry{};
  HDIR dir = kNoHandle;
  USHORT count = 1;
  ASSERT_EQ(DosFindFirst(Path("T/Two").c_str(), &dir, 0, &entry, sizeof entry,
                         &count, 0),
            NO_ERROR);
  LookAhead(dir, (dir_.path() + "/S/").c_str());
  std::vector<std::string> twins;
  for (int i = 0; CaseTwin(dir, "TWO", i, twin); ++i) twins.push_back(twin);
  std::sort(twins.begin(), twins.end());
  EXPECT_EQ((std::vector<std::string>{"TWO", "two"}), twins);
  DosFindClose(dir);
#endif
}

}  // namespace

namespace {

// Every system call of the table but write (the screen's lines, which
// -q leaves out), counted, on any thread.
std::atomic<int> gCalls{0};

void CountEveryCall() {
  os::PosixCalls& c = os::Calls();
  c.open = [](const char* p, int f, mode_t m) {
    return ++gCalls, ::open(p, f, m);
  };
  c.openat = [](int d, const char* p, int f, mode_t m) {
    return ++gCalls, ::openat(d, p, f, m);
  };
  c.close = [](int fd) { return ++gCalls, ::close(fd); };
  c.read = [](int fd, void* b, std::size_t n) {
    return ++gCalls, ::read(fd, b, n);
  };
  c.fcntl = [](int fd, int cmd, int arg) {
    return ++gCalls, ::fcntl(fd, cmd, arg);
  };
  c.fstat = [](int fd, struct stat* st) { return ++gCalls, ::fstat(fd, st); };
  c.fstatat = [](int d, const char* p, struct stat* st, int f) {
    return ++gCalls, ::fstatat(d, p, st, f);
  };
  c.faccessat = [](int d, const char* p, int m, int f) {
    return ++gCalls, ::faccessat(d, p, m, f);
  };
  c.futimens = [](int fd, const timespec t[2]) {
    return ++gCalls, ::futimens(fd, t);
  };
  c.utimensat = [](int d, const char* p, const timespec t[2], int f) {
    return ++gCalls, ::utimensat(d, p, t, f);
  };
  c.fchown = [](int fd, uid_t u, gid_t g) {
    return ++gCalls, ::fchown(fd, u, g);
  };
  c.fchmod = [](int fd, mode_t m) { return ++gCalls, ::fchmod(fd, m); };
  c.rename = [](const char* a, const char* b) {
    return ++gCalls, ::rename(a, b);
  };
  c.renameat = [](int d, const char* a, int e, const char* b) {
    return ++gCalls, ::renameat(d, a, e, b);
  };
  c.unlink = [](const char* p) { return ++gCalls, ::unlink(p); };
#if TARNIS_HAVE_COPY_FILE_RANGE
  c.copy_file_range = [](int i, off64_t* io, int o, off64_t* oo, std::size_t n,
                         unsigned f) {
    return ++gCalls, ::copy_file_range(i, io, o, oo, n, f);
  };
#endif
#if TARNIS_HAVE_GETDENTS64
  c.getdents64 = [](int fd, void* b, std::size_t n) {
    return ++gCalls, static_cast<ssize_t>(::syscall(SYS_getdents64, fd, b, n));
  };
#endif
#if TARNIS_HAVE_STATFS_TYPE
  c.statfs = [](const char* p, struct statfs* v) {
    return ++gCalls, ::statfs(p, v);
  };
  c.fstatfs = [](int fd, struct statfs* v) {
    return ++gCalls, ::fstatfs(fd, v);
  };
#endif
}

// The calls of one run over `files` files newer on one side, all copied.
int CallsOfRun(const test::TempDir& trees, int files, bool intoSource) {
  const std::string tag = std::to_string(files) + (intoSource ? "u" : "r");
  const std::string s = trees / ("S" + tag);
  const std::string t = trees / ("T" + tag);
  mkdir(s.c_str(), 0755);
  mkdir(t.c_str(), 0755);
  for (int i = 0; i < files; ++i) {
    const std::string name = "/F" + std::to_string(1000 + i) + ".DAT";
    test::WriteFile(t + name, std::string(4096, 't'),
                    test::Utc(2024, 1, 1, 12, 0, intoSource ? 30 : 0));
    test::WriteFile(s + name, std::string(4096, 's'),
                    test::Utc(2024, 1, 1, 12, 0, intoSource ? 0 : 30));
  }
  SyncOptions options = kDefaultOptions;
  options.ask = 0;
  // The system's copy and the dates, as a run sets the version.
  DosGetVersion(&options.osVersion);
  std::snprintf(options.sourceList, sizeof options.sourceList, "%s", s.c_str());
  std::snprintf(options.targetList, sizeof options.targetList, "%s", t.c_str());
  gCalls = 0;
  {
    test::ScreenCapture screen;
    SyncAll(options);
  }
  EXPECT_EQ(intoSource ? options.updatedCount : options.replacedCount, files);
  EXPECT_EQ(test::ReadFile(s + "/F1000.DAT"),
            std::string(4096, intoSource ? 't' : 's'));
  return gCalls.load();
}

// A copy costs what it must (the two opens and closes, the kernel's copy,
// the dates on the descriptor, the rename, the comparison's status of each
// side and read check) and three looks more: the input's status from its
// descriptor when opened and again after the last byte, and the file
// overwritten just before the rename. Both ways; the difference between
// two runs leaves out what a run costs once.
TEST(CopyCalls, ACopyCostsThirteenCallsEitherWay) {
#if !TARNIS_HAVE_COPY_FILE_RANGE || !TARNIS_HAVE_SYNCFS || \
    !TARNIS_HAVE_GETDENTS64
  GTEST_SKIP() << "this build copies by reading and writing, or flushes each "
                  "file it writes: its calls are not the floor's";
#endif
  constexpr int kFew = 20;
  constexpr int kMany = 60;
  test::TempDir trees;
  os::SetLookAheadHelpers(0);
  CountEveryCall();
  for (const bool intoSource : {true, false}) {
    SCOPED_TRACE(intoSource ? "the target newer: into the source"
                            : "the source newer: over the target");
    const int few = CallsOfRun(trees, kFew, intoSource);
    const int many = CallsOfRun(trees, kMany, intoSource);
    const double perCopy =
        static_cast<double>(many - few) / static_cast<double>(kMany - kFew);
    // Within a call: the larger directory may take a batch more to list.
    EXPECT_LT(perCopy, 13.5);
    std::printf("calls a copy (%s): %.2f\n", intoSource ? "update" : "replace",
                perCopy);
  }
  os::ResetCalls();
  os::SetLookAheadHelpers(-1);
}

}  // namespace
