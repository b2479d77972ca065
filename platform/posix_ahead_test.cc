// A search that looks ahead at the names it gives, and at their namesakes in
// another directory, must answer exactly as one that does not, only sooner;
// an answer that waited too long is asked again.

#include "platform/posix_ahead.h"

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
#include "platform/posix_calls.h"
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
TEST_F(LookAheadTest, TheWalkAsksWhatTheHelpersAnswer) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "F" + std::to_string(100 + i);
    // A few newer on the target (copied) and one only there (fetched).
    test::WriteFile(Path("T/" + name), "target",
                    test::Utc(2024, 1, 1, 12, 0, i % 10 == 0 ? 30 : 0));
    if (i != 7)
      test::WriteFile(Path("S/" + name), "source",
                      test::Utc(2024, 1, 1, 12, 0, 0));
  }
  SyncOptions options = kDefaultOptions;
  options.ask = 0;
  std::snprintf(options.sourceList, sizeof options.sourceList, "%s",
                Path("S").c_str());
  std::snprintf(options.targetList, sizeof options.targetList, "%s",
                Path("T").c_str());
  os::SetLookAheadHelpers(2);
  const os::LookAheadMatches before = os::MatchesSoFar();
  {
    test::ScreenCapture screen;
    SyncAll(options);
  }
  const os::LookAheadMatches after = os::MatchesSoFar();
  EXPECT_EQ(options.failedCount, 0);
  // All but the first file, which the search gives before it is asked to
  // look ahead.
  EXPECT_GE(after.statuses - before.statuses, std::uint64_t{kFiles - 1});
  EXPECT_GE(after.probes - before.probes, std::uint64_t{kFiles - 1});
  EXPECT_LE(after.probes - before.probes, std::uint64_t{kFiles});
  EXPECT_GT(gAheadCalls.load(), 0);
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
