// Tests of the POSIX platform layer against the real file system, terminal
// and signals. Cases that need root (mounting a small medium) skip without.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_util.h"

namespace {

using test::ListDir;
using test::ModTime;
using test::ReadFile;
using test::Utc;
using test::WriteFile;

struct Packed {
  USHORT date;
  USHORT time;
};

Packed Pack(std::int64_t seconds) {
  FDATE date{};
  FTIME time{};
  PackTime(seconds, &date, &time);
  return {date.word, time.word};
}

constexpr USHORT DateWord(int year, int month, int day) {
  return static_cast<USHORT>(((year - 1980) << 9) | (month << 5) | day);
}

constexpr USHORT TimeWord(int hour, int minute, int second) {
  return static_cast<USHORT>((hour << 11) | (minute << 5) | (second / 2));
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// The names a search for `pattern` delivers, sorted; `first` receives
// DosFindFirst's result.
std::vector<std::string> Find(const std::string& pattern,
                              USHORT* first = nullptr) {
  std::vector<std::string> names;
  FILEFINDBUF entry{};
  HDIR dir = kNoHandle;
  USHORT count = 1;
  const USHORT result =
      DosFindFirst(pattern.c_str(), &dir, 0, &entry, sizeof entry, &count, 0);
  if (first != nullptr) *first = result;
  if (result != NO_ERROR) {
    EXPECT_EQ(count, 0);
    return names;
  }
  do {
    EXPECT_EQ(count, 1);
    EXPECT_EQ(entry.cchName, std::strlen(entry.achName));
    names.emplace_back(entry.achName);
    count = 1;
  } while (DosFindNext(dir, &entry, sizeof entry, &count) == NO_ERROR);
  EXPECT_EQ(DosFindClose(dir), NO_ERROR);
  std::sort(names.begin(), names.end());
  return names;
}

// Names of hidden entries, where a copy's temporary would stay behind.
std::vector<std::string> Hidden(const std::string& directory) {
  std::vector<std::string> hidden;
  for (const std::string& name : ListDir(directory)) {
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

// A fixed zone and a fresh directory for every test.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { UseUtc(); }
  void TearDown() override { UseUtc(); }  // some tests change the zone
  static void UseUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  test::TempDir dir_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// Gives fd 0 a pipe holding `input` (then its end) and restores it after.
class PipedInput {
 public:
  explicit PipedInput(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    close(fds[1]);
    saved_ = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
  }
  ~PipedInput() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// Kills the test binary instead of letting a blocking call hang it.
class Watchdog {
 public:
  Watchdog() { alarm(20); }
  ~Watchdog() { alarm(0); }
};

// ---------------------------------------------------------------------------
// Pure conversions

TEST(MatchWildcardTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.*", "NOTES.TXT", true},
      {"*.*", "README", true},  // ".*" stands for no extension too
      {"*.*", "a.b.c", true},
      {"NOTES.*", "NOTES", true},
      {"NOTES.*", "notes.txt", true},
      {"NOTES.*", "NOTESX", false},
      {"NOTES.*", "NOTE", false},
      {"NOTES.*", "NOTES.", true},
      {"*.TXT", "notes.txt", true},
      {"*.TXT", "notes.txt.bak", false},
      {"*.TXT", "TXT", false},
      {"NOTES.TXT", "notes.TXT", true},
      {"NOTES.TXT", "NOTES.TXTX", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"N?TES.TXT", "NOTES.TXT", true},
      {"N?TES.TXT", "NTES.TXT", false},
      {"??.*", "AB", true},
      {"??.*", "A", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*ab", "aab", true},  // needs the star widened after a false start
      {"*a", "*xa", true},   // a star in the name is just a character
      {"\xc3\xa9.txt", "\xc3\x89.txt", false},  // only ASCII folds
      {"[a].txt", "a.txt", false},              // no character classes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match);
  }
}

TEST(MatchWildcardTest, HostilePatternsFinishQuickly) {
  // Exponential backtracking would not finish these within the test's life.
  const std::string name(255, 'a');
  std::string stars;
  for (int i = 0; i < 60; ++i) stars += "*a";
  EXPECT_FALSE(MatchWildcard((stars + "b").c_str(), name.c_str()));
  EXPECT_TRUE(MatchWildcard((stars + "*").c_str(), name.c_str()));
  EXPECT_FALSE(
      MatchWildcard((std::string(200, '*') + "b.*").c_str(), name.c_str()));
}

TEST_F(PlatformTest, PackTimeTable) {
  struct Case {
    const char* what;
    std::int64_t seconds;
    USHORT date;
    USHORT time;
  };
  const Case cases[] = {
      {"ordinary", Utc(1990, 11, 5, 14, 7, 30), DateWord(1990, 11, 5),
       TimeWord(14, 7, 30)},
      {"odd second truncated", Utc(1990, 11, 5, 14, 7, 31),
       DateWord(1990, 11, 5), TimeWord(14, 7, 30)},
      {"leap day", Utc(2024, 2, 29, 23, 59, 59), DateWord(2024, 2, 29),
       TimeWord(23, 59, 58)},
      {"first moment", Utc(1980, 1, 1, 0, 0, 0), DateWord(1980, 1, 1), 0},
      {"before 1980", Utc(1979, 12, 31, 23, 59, 59), DateWord(1980, 1, 1), 0},
      {"epoch", 0, DateWord(1980, 1, 1), 0},
      {"far past", INT64_MIN, DateWord(1980, 1, 1), 0},
      {"last moment", Utc(2107, 12, 31, 23, 59, 59), DateWord(2107, 12, 31),
       TimeWord(23, 59, 58)},
      {"after 2107", Utc(2108, 1, 1, 0, 0, 0), DateWord(2107, 12, 31),
       TimeWord(23, 59, 58)},
      {"far future", INT64_MAX, DateWord(2107, 12, 31), TimeWord(23, 59, 58)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Packed packed = Pack(c.seconds);
    EXPECT_EQ(packed.date, c.date);
    EXPECT_EQ(packed.time, c.time);
  }
}

TEST_F(PlatformTest, UnpackTimeInvertsPackTime) {
  const std::int64_t samples[] = {
      Utc(1980, 1, 1, 0, 0, 0),      Utc(1990, 11, 5, 14, 7, 30),
      Utc(1999, 12, 31, 23, 59, 58), Utc(2038, 1, 19, 3, 14, 8),
      Utc(2107, 12, 31, 23, 59, 58),
  };
  for (std::int64_t seconds : samples) {
    SCOPED_TRACE(seconds);
    const Packed packed = Pack(seconds);
    EXPECT_EQ(UnpackTime(FDATE{packed.date}, FTIME{packed.time}), seconds);
    const Packed odd = Pack(seconds + 1);  // seconds are stored halved
    EXPECT_EQ(UnpackTime(FDATE{odd.date}, FTIME{odd.time}), seconds);
  }
}

TEST_F(PlatformTest, DatesFollowTheTimeZone) {
  setenv("TZ", "EST5", 1);  // five hours behind, no summer time
  tzset();
  const std::int64_t seconds = Utc(1990, 11, 5, 19, 7, 30);
  const Packed packed = Pack(seconds);
  EXPECT_EQ(packed.date, DateWord(1990, 11, 5));
  EXPECT_EQ(packed.time, TimeWord(14, 7, 30));
  EXPECT_EQ(UnpackTime(FDATE{packed.date}, FTIME{packed.time}), seconds);
  // The clamp is local midnight, not UTC's.
  EXPECT_EQ(Pack(Utc(1980, 1, 1, 4, 59, 58)).date, DateWord(1980, 1, 1));
  EXPECT_EQ(Pack(Utc(1980, 1, 1, 4, 59, 58)).time, 0);
  // The first hours of 2108 in UTC are still 2107 here, not the clamp.
  EXPECT_EQ(Pack(Utc(2108, 1, 1, 3, 0, 0)).date, DateWord(2107, 12, 31));
  EXPECT_EQ(Pack(Utc(2108, 1, 1, 3, 0, 0)).time, TimeWord(22, 0, 0));
}

// The conversions keep offsets per day for speed; they must agree with the
// C library second for second, in zones with summer time and across their
// changes, and follow a change of zone.
TEST_F(PlatformTest, DatesAgreeWithTheCLibraryInZonesWithSummerTime) {
  for (const char* zone :
       {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "UTC",
        "NZST-12NZDT,M9.5.0,M4.1.0/3", "IST-5:30"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    std::uint64_t state = 88172645463325252ull;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    const std::int64_t low = Utc(1980, 1, 2, 0, 0, 0);
    const std::int64_t high = Utc(2107, 12, 30, 0, 0, 0);
    for (int i = 0; i < 20000; ++i) {
      // Half of the instants fall within an hour of midnight or of 2 to 3
      // o'clock, where zones change.
      std::int64_t t = low + static_cast<std::int64_t>(next() % (high - low));
      if (i % 2 == 1)
        t = t - t % 3600 + static_cast<std::int64_t>(next() % 7200);
      const time_t when = static_cast<time_t>(t);
      struct tm local {};
      ASSERT_NE(nullptr, localtime_r(&when, &local));
      const Packed packed = Pack(t);
      ASSERT_EQ(packed.date,
                DateWord(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday))
          << t;
      ASSERT_EQ(packed.time, TimeWord(local.tm_hour, local.tm_min,
                                      local.tm_sec - local.tm_sec % 2))
          << t;
      local.tm_sec -= local.tm_sec % 2;
      local.tm_isdst = -1;
      struct tm copy = local;
      const std::int64_t reference = mktime(&copy);
      ASSERT_EQ(UnpackTime(FDATE{packed.date}, FTIME{packed.time}), reference)
          << t;
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(ErrorFromErrnoTest, Table) {
  struct Case {
    int error;
    USHORT code;
  };
  const Case cases[] = {
      {ENOENT, 2},   {ENOTDIR, 3},  {EMFILE, 4},  {ENFILE, 4},
      {EACCES, 5},   {EPERM, 5},    {EISDIR, 5},  {EBADF, 6},
      {ENOMEM, 8},   {EROFS, 19},   {EBUSY, 32},  {ETXTBSY, 32},
      {ENOSPC, 112}, {EDQUOT, 112}, {EFBIG, 223}, {ENAMETOOLONG, 206},
      {EINVAL, 87},  {EINTR, 95},   {EIO, 31},    {ELOOP, 31},
      {EXDEV, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    EXPECT_EQ(ErrorFromErrno(c.error), c.code);
  }
}

TEST(HostPathTest, Table) {
  ScopedEnv a("TARNIS_DRIVE_A", "/media/stick");
  ScopedEnv b("TARNIS_DRIVE_B", "/media/b/");
  unsetenv("TARNIS_DRIVE_Q");
  struct Case {
    const char* path;
    USHORT result;
    const char* host;
  };
  const Case cases[] = {
      {"A:\\NOTES.TXT", 0, "/media/stick/NOTES.TXT"},
      {"A:NOTES.TXT", 0, "/media/stick/NOTES.TXT"},
      {"a:\\notes.txt", 0, "/media/stick/notes.txt"},
      {"a:notes.txt", 0, "/media/stick/notes.txt"},
      {"A:\\SRC\\X.C", 0, "/media/stick/SRC/X.C"},
      {"A:", 0, "/media/stick"},
      {"A:\\", 0, "/media/stick/"},
      {"B:\\X", 0, "/media/b/X"},
      {"B:X", 0, "/media/b/X"},
      {"\\SRC\\A.TXT", 0, "/SRC/A.TXT"},
      {"SRC\\SUB\\A.TXT", 0, "SRC/SUB/A.TXT"},
      {".\\NOTES.TXT", 0, "./NOTES.TXT"},
      {"X\\A:B", 0, "X/A:B"},  // a colon later on is part of a name
      {"1:X", 0, "1:X"},
      {"", 0, ""},
      {"Q:\\X", ERROR_INVALID_DRIVE, nullptr},
      {"q:X", ERROR_INVALID_DRIVE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[256] = "untouched";
    EXPECT_EQ(HostPath(c.path, out, sizeof out), c.result);
    if (c.host != nullptr) {
      EXPECT_STREQ(out, c.host);
    }
  }
}

TEST(HostPathTest, ResultMustFitWithItsTerminator) {
  ScopedEnv a("TARNIS_DRIVE_A", "/media/stick");
  char out[14];
  EXPECT_EQ(HostPath("ABCDEFGHIJKLM", out, sizeof out), NO_ERROR);
  EXPECT_STREQ(out, "ABCDEFGHIJKLM");
  EXPECT_EQ(HostPath("ABCDEFGHIJKLMN", out, sizeof out),
            ERROR_FILENAME_EXCED_RANGE);
  // The mapping counts: "/media/stick/X" is 14 characters.
  EXPECT_EQ(HostPath("A:X", out, sizeof out), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(HostPath("A:", out, sizeof out), NO_ERROR);
}

// ---------------------------------------------------------------------------
// Start and environment

TEST(PlatformStartTest, KeepsEnvironmentAndCommandLineBlocks) {
  char program[] = "tarnis";
  char a1[] = "-a";
  char a2[] = "-s";
  char a3[] = "C:\\X Y";
  char* argv[] = {program, a1, a2, a3, nullptr};
  char e1[] = "TARNIS=-q";
  char e2[] = "PATH=/bin";
  char* envp[] = {e1, e2, nullptr};
  PlatformStart(4, argv, envp);
  e1[0] = 'X';  // the blocks are copies
  const char* environment = nullptr;
  const char* commandLine = nullptr;
  ASSERT_EQ(DosGetEnv(&environment, &commandLine), NO_ERROR);
  const char kEnvironment[] = "TARNIS=-q\0PATH=/bin\0";  // and one more zero
  EXPECT_EQ(std::string(environment, sizeof kEnvironment),
            std::string(kEnvironment, sizeof kEnvironment));
  const char kCommandLine[] = "tarnis\0-a -s C:\\X Y";
  EXPECT_EQ(std::string(commandLine, sizeof kCommandLine),
            std::string(kCommandLine, sizeof kCommandLine));

  // A second start replaces both; no arguments leave an empty string.
  char* bare[] = {program, nullptr};
  char* noEnvironment[] = {nullptr};
  PlatformStart(1, bare, noEnvironment);
  ASSERT_EQ(DosGetEnv(&environment, &commandLine), NO_ERROR);
  EXPECT_EQ(environment[0], '\0');
  EXPECT_EQ(std::string(commandLine, 8), std::string("tarnis\0\0", 8));
  PlatformStart(1, bare, environ);
}

TEST(PlatformStartDeathTest, NoEnvironmentBeforeStart) {
  // "threadsafe" runs the test in a fresh process, before any start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char* environment = nullptr;
        const char* commandLine = nullptr;
        std::_Exit(DosGetEnv(&environment, &commandLine) != NO_ERROR ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Searches

TEST_F(PlatformTest, SearchReturnsOnlyVisibleRegularFiles) {
  WriteFile(Path("A.TXT"), "a");
  WriteFile(Path("b.doc"), "b");
  WriteFile(Path(".HIDDEN"), "h");
  WriteFile(Path("back\\slash.txt"), "s");
  ASSERT_EQ(mkdir(Path("SUB").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("DIR.TXT").c_str(), 0755), 0);
  ASSERT_EQ(symlink("A.TXT", Path("LINK.TXT").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("DANGLING").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("PIPE").c_str(), 0644), 0);
  const std::vector<std::string> expected = {"A.TXT", "b.doc"};
  EXPECT_EQ(Find(Path("*.*")), expected);
  EXPECT_EQ(Find(Path("*")), expected);
}

TEST_F(PlatformTest, SearchMatchesPatternWithoutCase) {
  WriteFile(Path("NOTES.TXT"), "n");
  WriteFile(Path("notes"), "n");
  WriteFile(Path("report.doc"), "r");
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.txt", {"NOTES.TXT"}},
      {"NOTES.*", {"NOTES.TXT", "notes"}},
      {"REPORT.DOC", {"report.doc"}},
      {"?otes", {"notes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Find(Path(c.pattern)), c.names);
  }
}

TEST_F(PlatformTest, SearchEntryCarriesDatesAndSize) {
  WriteFile(Path("F.TXT"), "twelve bytes", Utc(1990, 11, 5, 14, 7, 31));
  FILEFINDBUF entry{};
  HDIR dir = kNoHandle;
  USHORT count = 1;
  ASSERT_EQ(DosFindFirst(Path("*.*").c_str(), &dir, 0, &entry, sizeof entry,
                         &count, 0),
            NO_ERROR);
  EXPECT_NE(dir, kNoHandle);
  EXPECT_EQ(entry.fdateLastWrite.word, DateWord(1990, 11, 5));
  EXPECT_EQ(entry.ftimeLastWrite.word, TimeWord(14, 7, 30));
  EXPECT_EQ(entry.cbFile, 12u);
  EXPECT_STREQ(entry.achName, "F.TXT");
  EXPECT_EQ(entry.cchName, 5);
  EXPECT_EQ(DosFindNext(dir, &entry, sizeof entry, &count),
            ERROR_NO_MORE_FILES);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DosFindClose(dir), NO_ERROR);
  EXPECT_EQ(DosFindClose(dir), ERROR_INVALID_HANDLE);
}

TEST_F(PlatformTest, FailedSearchesLeaveNoHandleOpen) {
  WriteFile(Path("A.TXT"), "a");
  ScopedEnv drive("TARNIS_DRIVE_T", dir_.path());
  unsetenv("TARNIS_DRIVE_Q");
  struct Case {
    std::string pattern;
    USHORT result;
  };
  const Case cases[] = {
      {Path("*.DOC"), ERROR_NO_MORE_FILES},
      {Path("missing\\*.*"), ERROR_PATH_NOT_FOUND},
      {Path("A.TXT\\*.*"), ERROR_PATH_NOT_FOUND},
      {"T:\\NOPE.*", ERROR_NO_MORE_FILES},
      {"Q:\\*.*", ERROR_INVALID_DRIVE},
  };
  // More rounds than there are search slots: a leaked slot would show as a
  // different failure on a later round.
  for (int round = 0; round < 40; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pattern);
      USHORT result = 0;
      EXPECT_TRUE(Find(c.pattern, &result).empty());
      EXPECT_EQ(result, c.result);
    }
  }
  EXPECT_EQ(Find(Path("*.*")), std::vector<std::string>{"A.TXT"});
}

TEST_F(PlatformTest, SearchThroughDriveAndCurrentDirectory) {
  WriteFile(Path("A.TXT"), "a");
  ASSERT_EQ(mkdir(Path("SUB").c_str(), 0755), 0);
  WriteFile(Path("SUB/B.TXT"), "b");
  ScopedEnv drive("TARNIS_DRIVE_T", dir_.path());
  EXPECT_EQ(Find("T:\\*.*"), std::vector<std::string>{"A.TXT"});
  EXPECT_EQ(Find("t:*.*"), std::vector<std::string>{"A.TXT"});
  EXPECT_EQ(Find("T:\\SUB\\*.TXT"), std::vector<std::string>{"B.TXT"});

  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(Path("SUB").c_str()), 0);
  const std::vector<std::string> here = Find("*.*");
  const std::vector<std::string> parent = Find("..\\*.*");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(here, std::vector<std::string>{"B.TXT"});
  EXPECT_EQ(parent, std::vector<std::string>{"A.TXT"});
}

TEST_F(PlatformTest, TwoSearchesOpenInTurn) {
  ASSERT_EQ(mkdir(Path("ONE").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("TWO").c_str(), 0755), 0);
  for (const char* name : {"A", "B", "C"}) WriteFile(Path("ONE/") + name, "");
  for (const char* name : {"X", "Y"}) WriteFile(Path("TWO/") + name, "");
  HDIR one = kNoHandle;
  HDIR two = kNoHandle;
  FILEFINDBUF entry{};
  USHORT count = 1;
  std::vector<std::string> seenOne;
  std::vector<std::string> seenTwo;
  ASSERT_EQ(DosFindFirst(Path("ONE/*").c_str(), &one, 0, &entry, sizeof entry,
                         &count, 0),
            NO_ERROR);
  seenOne.emplace_back(entry.achName);
  ASSERT_EQ(DosFindFirst(Path("TWO/*").c_str(), &two, 0, &entry, sizeof entry,
                         &count, 0),
            NO_ERROR);
  seenTwo.emplace_back(entry.achName);
  EXPECT_NE(one, two);
  bool moreOne = true;
  bool moreTwo = true;
  while (moreOne || moreTwo) {
    if (moreOne) {
      moreOne = DosFindNext(one, &entry, sizeof entry, &count) == NO_ERROR;
      if (moreOne) seenOne.emplace_back(entry.achName);
    }
    if (moreTwo) {
      moreTwo = DosFindNext(two, &entry, sizeof entry, &count) == NO_ERROR;
      if (moreTwo) seenTwo.emplace_back(entry.achName);
    }
  }
  EXPECT_EQ(DosFindClose(one), NO_ERROR);
  EXPECT_EQ(DosFindClose(two), NO_ERROR);
  std::sort(seenOne.begin(), seenOne.end());
  std::sort(seenTwo.begin(), seenTwo.end());
  EXPECT_EQ(seenOne, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(seenTwo, (std::vector<std::string>{"X", "Y"}));
}

TEST_F(PlatformTest, SearchReadsLargeDirectoriesWhole) {
  // Far more entries than one batch of directory reading holds.
  constexpr int kFiles = 3000;
  const std::string padding(60, 'p');
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = Path(padding + std::to_string(i) + ".TXT");
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const std::vector<std::string> names = Find(Path("*.TXT"));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// ---------------------------------------------------------------------------
// Opening, reading and writing

TEST_F(PlatformTest, NonRegularFilesFailWithoutBlocking) {
  ASSERT_EQ(mkfifo(Path("PIPE").c_str(), 0666), 0);
  ASSERT_EQ(mkdir(Path("DIR").c_str(), 0755), 0);
  Watchdog watchdog;  // opening a FIFO the usual way waits for a writer
  for (const char* name : {"PIPE", "DIR"}) {
    for (USHORT mode : {kModeReadDenyWrite, kModeReadWriteDenyWrite}) {
      for (USHORT flag : {kOpenExisting, kCreateOrTruncate}) {
        SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode) +
                     " flag " + std::to_string(flag));
        HFILE handle = 0;
        USHORT action = 0;
        EXPECT_EQ(
            DosOpen(Path(name).c_str(), &handle, &action, 0, 0, flag, mode, 0),
            ERROR_ACCESS_DENIED);
        EXPECT_EQ(handle, kNoHandle);
      }
    }
  }
}

TEST_F(PlatformTest, ReadOnlyFilesRefuseWritingEvenForRoot) {
  WriteFile(Path("RO.TXT"), "keep");
  ASSERT_EQ(chmod(Path("RO.TXT").c_str(), 0444), 0);
  HFILE handle = kNoHandle;
  EXPECT_EQ(
      CreateOrReplace(kModeReadWriteDenyWrite, &handle, Path("RO.TXT").c_str()),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      OpenExisting(kModeReadWriteDenyWrite, &handle, Path("RO.TXT").c_str()),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(Path("RO.TXT")), "keep");
  ASSERT_EQ(OpenExisting(kModeReadDenyWrite, &handle, Path("RO.TXT").c_str()),
            NO_ERROR);
  FILESTATUS status{};
  EXPECT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
  EXPECT_EQ(status.attrFile, 1);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
}

TEST_F(PlatformTest, OpenActionsAndNewFileMode) {
  const mode_t savedMask = umask(027);
  HFILE handle = kNoHandle;
  USHORT action = 0;
  const std::string name = Path("NEW.TXT");
  EXPECT_EQ(DosOpen(name.c_str(), &handle, &action, 0, 0, kOpenExisting,
                    kModeReadDenyWrite, 0),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(DosOpen(name.c_str(), &handle, &action, 0, 0, kCreateOrTruncate,
                    kModeReadWriteDenyWrite, 0),
            NO_ERROR);
  umask(savedMask);
  EXPECT_EQ(action, 2);
  EXPECT_EQ(StatOf(name).st_mode & 0777, 0640u);
  USHORT written = 0;
  EXPECT_EQ(DosWrite(handle, "hello world", 11, &written), NO_ERROR);
  EXPECT_EQ(written, 11);
  std::uint64_t end = 0;
  EXPECT_EQ(SeekFile(handle, 2, &end, 0), NO_ERROR);
  EXPECT_EQ(end, 11u);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);

  ASSERT_EQ(DosOpen(name.c_str(), &handle, &action, 0, 0, kOpenExisting,
                    kModeReadDenyWrite, 0),
            NO_ERROR);
  EXPECT_EQ(action, 1);
  char buffer[100];
  USHORT got = 0;
  EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
  EXPECT_EQ(std::string(buffer, got), "hello world");
  EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);

  ASSERT_EQ(DosOpen(name.c_str(), &handle, &action, 0, 0, kCreateOrTruncate,
                    kModeReadWriteDenyWrite, 0),
            NO_ERROR);
  EXPECT_EQ(action, 3);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
  EXPECT_EQ(ReadFile(name), "");
}

TEST_F(PlatformTest, OpenFollowsSymlinksAndProgramPaths) {
  ASSERT_EQ(mkdir(Path("SUB").c_str(), 0755), 0);
  WriteFile(Path("SUB/REAL.TXT"), "real");
  ASSERT_EQ(symlink("REAL.TXT", Path("SUB/LINK.TXT").c_str()), 0);
  ScopedEnv drive("TARNIS_DRIVE_T", dir_.path());
  unsetenv("TARNIS_DRIVE_Q");
  for (const char* name : {"T:\\SUB\\LINK.TXT", "t:SUB\\REAL.TXT"}) {
    SCOPED_TRACE(name);
    HFILE handle = kNoHandle;
    ASSERT_EQ(OpenExisting(kModeReadDenyWrite, &handle, name), NO_ERROR);
    char buffer[16];
    USHORT got = 0;
    EXPECT_EQ(ReadBlock(handle, sizeof buffer, buffer, &got), NO_ERROR);
    EXPECT_EQ(std::string(buffer, got), "real");
    EXPECT_EQ(CloseFile(handle), NO_ERROR);
  }
  HFILE handle = kNoHandle;
  EXPECT_EQ(OpenExisting(kModeReadDenyWrite, &handle, "Q:\\SUB\\REAL.TXT"),
            ERROR_INVALID_DRIVE);
}

TEST(HandleTest, NoHandleIsNeverUsed) {
  USHORT written = 7;
  EXPECT_EQ(DosWrite(kNoHandle, "x", 1, &written), ERROR_INVALID_HANDLE);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(WriteBlock(kNoHandle, 1, "x", &written), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosClose(kNoHandle), ERROR_INVALID_HANDLE);
  char buffer[4];
  USHORT got = 7;
  EXPECT_EQ(DosRead(kNoHandle, buffer, sizeof buffer, &got),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(got, 0);
}

TEST_F(PlatformTest, FileInfoReportsLargeSizesAndFreshStatus) {
  const std::string name = Path("BIG.DAT");
  WriteFile(name, "");
  const std::uint64_t size = (std::uint64_t{5} << 30) + 123;  // sparse
  ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(size)), 0);
  const std::int64_t mtime = Utc(2001, 2, 3, 4, 5, 6);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  HFILE handle = kNoHandle;
  ASSERT_EQ(OpenExisting(kModeReadDenyWrite, &handle, name.c_str()), NO_ERROR);
  FILESTATUS status{};
  ASSERT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
  EXPECT_EQ(status.cbFile, size);
  EXPECT_LT(status.cbFileAlloc, size);
  EXPECT_EQ(status.fdateLastWrite.word, DateWord(2001, 2, 3));
  EXPECT_EQ(status.ftimeLastWrite.word, TimeWord(4, 5, 6));
  EXPECT_EQ(status.attrFile, 0);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);

  // What the run did to the file since it was opened shows in the query.
  ASSERT_EQ(OpenExisting(kModeReadWriteDenyWrite, &handle, name.c_str()),
            NO_ERROR);
  std::uint64_t end = 0;
  ASSERT_EQ(SeekFile(handle, 2, &end, 0), NO_ERROR);
  EXPECT_EQ(end, size);
  USHORT written = 0;
  ASSERT_EQ(DosWrite(handle, "tail", 4, &written), NO_ERROR);
  ASSERT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
  EXPECT_EQ(status.cbFile, size + 4);
  EXPECT_NE(status.fdateLastWrite.word, DateWord(2001, 2, 3));
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
}

TEST_F(PlatformTest, SetFileInfoLeavesZeroStampsAlone) {
  const std::string name = Path("F.TXT");
  const std::int64_t before = Utc(2001, 1, 1, 0, 0, 0);
  const std::int64_t wanted = Utc(1995, 6, 15, 10, 20, 30);
  struct Case {
    const char* what;
    bool setWrite;
    bool setAccess;
  };
  const Case cases[] = {
      {"last-write only", true, false},
      {"last-access only", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(name, "x", before);
    FILESTATUS dates{};
    if (c.setWrite)
      PackTime(wanted, &dates.fdateLastWrite, &dates.ftimeLastWrite);
    if (c.setAccess)
      PackTime(wanted, &dates.fdateLastAccess, &dates.ftimeLastAccess);
    HFILE handle = kNoHandle;
    ASSERT_EQ(OpenExisting(kModeReadWriteDenyWrite, &handle, name.c_str()),
              NO_ERROR);
    EXPECT_EQ(DosSetFileInfo(handle, 1, &dates, sizeof dates), NO_ERROR);
    FILESTATUS status{};
    EXPECT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
    EXPECT_EQ(CloseFile(handle), NO_ERROR);
    const struct stat st = StatOf(name);
    EXPECT_EQ(st.st_mtime, c.setWrite ? wanted : before);
    EXPECT_EQ(st.st_atime, c.setAccess ? wanted : before);
    EXPECT_EQ(status.fdateLastWrite.word, Pack(st.st_mtime).date);
  }
}

TEST_F(PlatformTest, DeleteTable) {
  WriteFile(Path("GONE.TXT"), "x");
  ASSERT_EQ(mkdir(Path("DIR").c_str(), 0755), 0);
  struct Case {
    const char* name;
    USHORT result;
  };
  const Case cases[] = {
      {"GONE.TXT", NO_ERROR},
      {"GONE.TXT", ERROR_FILE_NOT_FOUND},
      {"DIR", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DosDelete(Path(c.name).c_str(), 0), c.result);
  }
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"DIR"});
}

// ---------------------------------------------------------------------------
// The copy service

TEST_F(PlatformTest, CopyCarriesDataAndDates) {
  const std::string from = Path("FROM.TXT");
  const std::string to = Path("TO.TXT");
  WriteFile(from, std::string(3 << 20, 'n') + "end");
  struct timespec times[2] = {{Utc(2003, 3, 3, 3, 3, 3), 250000000},
                              {Utc(2004, 4, 4, 4, 4, 5), 750000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
  WriteFile(to, "old content that is longer than nothing");
  ASSERT_EQ(chmod(to.c_str(), 0640), 0);

  ASSERT_EQ(DosCopy(from.c_str(), to.c_str(), 1, 0), NO_ERROR);
  const struct stat st = StatOf(to);  // before reading moves its access time
  EXPECT_EQ(ReadFile(to), ReadFile(from));
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(Hidden(dir_.path()).empty());

  // Both sides now look the same to the comparison.
  ASSERT_EQ(mkdir(Path("A").c_str(), 0755), 0);
  ASSERT_EQ(DosCopy(from.c_str(), Path("A/TO.TXT").c_str(), 1, 0), NO_ERROR);
  FILEFINDBUF left{};
  FILEFINDBUF right{};
  HDIR dir = kNoHandle;
  USHORT count = 1;
  ASSERT_EQ(DosFindFirst(to.c_str(), &dir, 0, &left, sizeof left, &count, 0),
            NO_ERROR);
  DosFindClose(dir);
  dir = kNoHandle;
  ASSERT_EQ(DosFindFirst(Path("A/TO.TXT").c_str(), &dir, 0, &right,
                         sizeof right, &count, 0),
            NO_ERROR);
  DosFindClose(dir);
  EXPECT_EQ(left.fdateLastWrite.word, right.fdateLastWrite.word);
  EXPECT_EQ(left.ftimeLastWrite.word, right.ftimeLastWrite.word);
  EXPECT_EQ(left.cbFile, right.cbFile);
}

TEST_F(PlatformTest, CopyOfEmptyFileIntoNewName) {
  const std::string from = Path("EMPTY.TXT");
  const std::int64_t mtime = Utc(1999, 9, 9, 9, 9, 10);
  WriteFile(from, "", mtime);
  const mode_t savedMask = umask(077);
  char program[] = "tarnis";
  char* argv[] = {program, nullptr};
  PlatformStart(1, argv, environ);  // the run reads its umask at the start
  const USHORT result = DosCopy(from.c_str(), Path("NEW.TXT").c_str(), 1, 0);
  umask(savedMask);
  PlatformStart(1, argv, environ);
  ASSERT_EQ(result, NO_ERROR);
  EXPECT_EQ(ReadFile(Path("NEW.TXT")), "");
  EXPECT_EQ(ModTime(Path("NEW.TXT")), mtime);
  EXPECT_EQ(StatOf(Path("NEW.TXT")).st_mode & 0777, 0600u);
  EXPECT_TRUE(Hidden(dir_.path()).empty());
}

TEST_F(PlatformTest, FailedCopiesLeaveTargetsAsTheyWere) {
  WriteFile(Path("SRC.TXT"), "new");
  WriteFile(Path("OLD.TXT"), "old", Utc(1990, 1, 1, 0, 0, 0));
  WriteFile(Path("RO.TXT"), "read-only", Utc(1990, 1, 1, 0, 0, 0));
  ASSERT_EQ(chmod(Path("RO.TXT").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(Path("DIR").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("PIPE").c_str(), 0644), 0);
  struct Case {
    const char* from;
    const char* to;
    USHORT result;
  };
  const Case cases[] = {
      {"MISSING.TXT", "OLD.TXT", ERROR_FILE_NOT_FOUND},
      {"DIR", "OLD.TXT", ERROR_ACCESS_DENIED},
      {"PIPE", "OLD.TXT", ERROR_ACCESS_DENIED},
      {"SRC.TXT", "RO.TXT", ERROR_ACCESS_DENIED},
      {"SRC.TXT", "DIR", ERROR_ACCESS_DENIED},
      {"SRC.TXT", "PIPE", ERROR_ACCESS_DENIED},
      {"SRC.TXT", "NOWHERE/OLD.TXT", ERROR_PATH_NOT_FOUND},
  };
  Watchdog watchdog;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(DosCopy(Path(c.from).c_str(), Path(c.to).c_str(), 1, 0),
              c.result);
    EXPECT_EQ(ReadFile(Path("OLD.TXT")), "old");
    EXPECT_EQ(ModTime(Path("OLD.TXT")), Utc(1990, 1, 1, 0, 0, 0));
    EXPECT_EQ(ReadFile(Path("RO.TXT")), "read-only");
    EXPECT_EQ(ModTime(Path("RO.TXT")), Utc(1990, 1, 1, 0, 0, 0));
    EXPECT_TRUE(Hidden(dir_.path()).empty());
    EXPECT_TRUE(ListDir(Path("DIR")).empty());
  }
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"DIR", "OLD.TXT", "PIPE", "RO.TXT",
                                      "SRC.TXT"}));
}

TEST_F(PlatformTest, CopyReplacesSymlinkNotItsTarget) {
  WriteFile(Path("SRC.TXT"), "new", Utc(2010, 1, 1, 0, 0, 0));
  WriteFile(Path("REAL.TXT"), "real", Utc(1990, 1, 1, 0, 0, 0));
  ASSERT_EQ(symlink("REAL.TXT", Path("LINK.TXT").c_str()), 0);
  ASSERT_EQ(symlink("NOWHERE.TXT", Path("DANGLING.TXT").c_str()), 0);
  for (const char* to : {"LINK.TXT", "DANGLING.TXT"}) {
    SCOPED_TRACE(to);
    ASSERT_EQ(DosCopy(Path("SRC.TXT").c_str(), Path(to).c_str(), 1, 0),
              NO_ERROR);
    EXPECT_TRUE(S_ISREG(StatOf(Path(to)).st_mode));
    EXPECT_EQ(ReadFile(Path(to)), "new");
  }
  EXPECT_EQ(ReadFile(Path("REAL.TXT")), "real");
  EXPECT_EQ(ModTime(Path("REAL.TXT")), Utc(1990, 1, 1, 0, 0, 0));
  EXPECT_EQ(ReadFile(Path("NOWHERE.TXT")), "<missing>");
}

TEST_F(PlatformTest, CopyWithLongNameKeepsTemporaryWithinNameLimit) {
  // The temporary adds a prefix and a suffix to the name it stands in for.
  const std::string longName(250, 'L');
  WriteFile(Path("SRC.TXT"), "new");
  WriteFile(Path(longName), "old");
  EXPECT_EQ(DosCopy(Path("SRC.TXT").c_str(), Path(longName).c_str(), 1, 0),
            NO_ERROR);
  EXPECT_EQ(ReadFile(Path(longName)), "new");
  EXPECT_TRUE(Hidden(dir_.path()).empty());
}

// Runs DosCopy(from, to) in a child, sends it `signalNumber` as soon as
// `underWay` says the copy is in progress, and returns how the child ended
// (-1 when the copy finished before it could be interrupted).
template <typename UnderWay>
int InterruptCopy(const std::string& from, const std::string& to,
                  int signalNumber, UnderWay underWay) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // No core file from SIGQUIT: only how the run ended matters.
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    char program[] = "tarnis";
    char* argv[] = {program, nullptr};
    PlatformStart(1, argv, environ);
    DosCopy(from.c_str(), to.c_str(), 1, 0);
    std::_Exit(0);
  }
  bool seen = false;
  for (int i = 0; i < 200000 && !seen; ++i) {
    seen = underWay();
    if (!seen) usleep(50);
  }
  kill(child, signalNumber);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (!seen || WIFEXITED(status)) return -1;
  return status;
}

TEST_F(PlatformTest, InterruptedCopyLeavesNoTemporary) {
  const std::string from = Path("BIG.DAT");
  WriteFile(from, "");
  // Sparse, but the copy writes every byte: long enough to be caught.
  ASSERT_EQ(truncate(from.c_str(), off_t{256} << 20), 0);
  ASSERT_EQ(mkdir(Path("OUT").c_str(), 0755), 0);
  const std::string to = Path("OUT/BIG.DAT");
  WriteFile(to, "old");

  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    const int status = InterruptCopy(from, to, signalNumber, [this] {
      return !Hidden(Path("OUT")).empty();
    });
    if (status == -1)
      GTEST_SKIP() << "the copy ended before it could be interrupted";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signalNumber);
    EXPECT_TRUE(Hidden(Path("OUT")).empty());
    EXPECT_EQ(ReadFile(to), "old");
  }
}

TEST_F(PlatformTest, BufResetSurvivesDirectoriesThatWent) {
  WriteFile(Path("SRC.TXT"), "x");
  ASSERT_EQ(mkdir(Path("GONE").c_str(), 0755), 0);
  ASSERT_EQ(DosCopy(Path("SRC.TXT").c_str(), Path("GONE/A.TXT").c_str(), 1, 0),
            NO_ERROR);
  ASSERT_EQ(DosCopy(Path("SRC.TXT").c_str(), Path("B.TXT").c_str(), 1, 0),
            NO_ERROR);
  ASSERT_EQ(unlink(Path("GONE/A.TXT").c_str()), 0);
  ASSERT_EQ(rmdir(Path("GONE").c_str()), 0);
  EXPECT_EQ(DosBufReset(kNoHandle), NO_ERROR);
  EXPECT_EQ(DosBufReset(kNoHandle), NO_ERROR);  // nothing left to flush
}

// A small tmpfs stands in for a nearly full diskette.
class SmallMediumTest : public PlatformTest {
 protected:
  void TearDown() override {
    if (mounted_) umount2(medium_.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs of `options` at medium_; false with why_ set if it cannot.
  bool Mount(const char* options) {
    if (!test::IsRoot()) {
      why_ = "mounting a tmpfs needs root";
      return false;
    }
    medium_ = Path("MEDIUM");
    mkdir(medium_.c_str(), 0755);
    if (mount("tmpfs", medium_.c_str(), "tmpfs", 0, options) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  std::uint64_t Free() const {
    struct statvfs volume {};
    statvfs(medium_.c_str(), &volume);
    return std::uint64_t{volume.f_bavail} * volume.f_bsize;
  }

  std::string medium_;
  std::string why_;
  bool mounted_ = false;
};

TEST_F(SmallMediumTest, ReplaceThatDoesNotFitLeavesTarget) {
  if (!Mount("size=64k")) GTEST_SKIP() << why_;
  const std::string to = medium_ + "/NOTES.TXT";
  WriteFile(to, std::string(8 << 10, 'o'), Utc(1990, 1, 1, 0, 0, 0));
  WriteFile(Path("NOTES.TXT"), std::string(100 << 10, 'n'));
  EXPECT_EQ(DosCopy(Path("NOTES.TXT").c_str(), to.c_str(), 1, 0),
            ERROR_DISK_FULL);
  EXPECT_EQ(ReadFile(to), std::string(8 << 10, 'o'));
  EXPECT_EQ(ModTime(to), Utc(1990, 1, 1, 0, 0, 0));
  EXPECT_EQ(ListDir(medium_), std::vector<std::string>{"NOTES.TXT"});
}

// Ctrl-C while a file is rewritten in place: the part written must never
// pass for a complete copy newer than its source.
TEST_F(SmallMediumTest, InterruptedCopyInPlaceIsDatedOld) {
  if (!Mount("size=256m")) GTEST_SKIP() << why_;
  const std::string to = medium_ + "/BIG.DAT";
  const off_t size = off_t{160} << 20;
  WriteFile(to, std::string(static_cast<std::size_t>(size), 'o'),
            Utc(1990, 1, 1, 0, 0, 0));
  const std::string from = Path("BIG.DAT");
  WriteFile(from, std::string(static_cast<std::size_t>(size), 'n'),
            Utc(2020, 2, 2, 2, 2, 2));

  // The rewrite has begun once `to` is shorter than it was.
  const int status = InterruptCopy(from, to, SIGINT,
                                   [&] { return StatOf(to).st_size < size; });
  if (status == -1)
    GTEST_SKIP() << "the copy ended before it could be interrupted";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(ModTime(to), Utc(1980, 1, 1, 0, 0, 0))
      << "a partial copy keeps no date newer than its source";
  EXPECT_EQ(ListDir(medium_), std::vector<std::string>{"BIG.DAT"});
}

TEST_F(SmallMediumTest, ReplaceThatFitsOnlyInPlace) {
  if (!Mount("size=64k")) GTEST_SKIP() << why_;
  const std::string to = medium_ + "/NOTES.TXT";
  const std::string newer(40 << 10, 'n');
  WriteFile(to, std::string(40 << 10, 'o'), Utc(1990, 1, 1, 0, 0, 0));
  WriteFile(Path("NOTES.TXT"), newer, Utc(2010, 5, 6, 7, 8, 10));
  ASSERT_LT(Free(), newer.size());  // no room for a second copy beside it
  EXPECT_EQ(DosCopy(Path("NOTES.TXT").c_str(), to.c_str(), 1, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(to), newer);
  EXPECT_EQ(ModTime(to), Utc(2010, 5, 6, 7, 8, 10));
  EXPECT_EQ(ListDir(medium_), std::vector<std::string>{"NOTES.TXT"});
}

TEST_F(SmallMediumTest, NewFileThatDoesNotFitIsNotLeft) {
  if (!Mount("size=64k")) GTEST_SKIP() << why_;
  WriteFile(Path("NOTES.TXT"), std::string(100 << 10, 'n'));
  EXPECT_EQ(DosCopy(Path("NOTES.TXT").c_str(), (medium_ + "/NOTES.TXT").c_str(),
                    1, 0),
            ERROR_DISK_FULL);
  EXPECT_TRUE(ListDir(medium_).empty());
}

TEST_F(SmallMediumTest, CopyAcrossFileSystems) {
  if (!Mount("size=16m")) GTEST_SKIP() << why_;
  // Larger than the copy buffer, with a tail that shows the order.
  std::string data(3 << 20, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = 'y';
  WriteFile(Path("DATA.BIN"), data + "tail", Utc(2000, 2, 2, 2, 2, 2));
  const std::string to = medium_ + "/DATA.BIN";
  ASSERT_EQ(DosCopy(Path("DATA.BIN").c_str(), to.c_str(), 1, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(to), data + "tail");
  EXPECT_EQ(ModTime(to), Utc(2000, 2, 2, 2, 2, 2));
  EXPECT_EQ(DosBufReset(kNoHandle), NO_ERROR);
}

TEST_F(SmallMediumTest, WriteOnFullMediumReportsWhatWasStored) {
  if (!Mount("size=64k")) GTEST_SKIP() << why_;
  HFILE handle = kNoHandle;
  ASSERT_EQ(CreateOrReplace(kModeReadWriteDenyWrite, &handle,
                            (medium_ + "/JOURNAL").c_str()),
            NO_ERROR);
  static char block[60000];
  std::uint64_t stored = 0;
  USHORT result = NO_ERROR;
  USHORT written = 0;
  for (int i = 0; i < 4 && result == NO_ERROR; ++i) {
    result = DosWrite(handle, block, sizeof block, &written);
    stored += written;
  }
  EXPECT_EQ(result, ERROR_DISK_FULL);
  EXPECT_LT(written, sizeof block);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
  EXPECT_EQ(StatOf(medium_ + "/JOURNAL").st_size, static_cast<off_t>(stored));
}

TEST_F(SmallMediumTest, ReadOnlyMediumIsWriteProtected) {
  if (!Mount("size=64k")) GTEST_SKIP() << why_;
  WriteFile(medium_ + "/OLD.TXT", "old");
  ASSERT_EQ(
      mount("tmpfs", medium_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr),
      0);
  WriteFile(Path("SRC.TXT"), "new");
  for (const char* name : {"/OLD.TXT", "/NEW.TXT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DosCopy(Path("SRC.TXT").c_str(), (medium_ + name).c_str(), 1, 0),
              ERROR_WRITE_PROTECT);
    HFILE handle = kNoHandle;
    EXPECT_EQ(CreateOrReplace(kModeReadWriteDenyWrite, &handle,
                              (medium_ + name).c_str()),
              ERROR_WRITE_PROTECT);
  }
  EXPECT_EQ(ReadFile(medium_ + "/OLD.TXT"), "old");
}

// ---------------------------------------------------------------------------
// Console

TEST(ConsoleTest, ScreenOutputWaitsForFlushOrKey) {
  PipedInput input("y");
  test::ScreenCapture capture;
  WriteScreen("Do it? ", 7);
  struct stat st {};
  ASSERT_EQ(fstat(1, &st), 0);
  EXPECT_EQ(st.st_size, 0);  // still buffered
  EXPECT_EQ(ReadKey(true), 'y');
  const std::string big(100000, 'b');
  WriteScreen(big.data(), big.size());  // more than the buffer holds
  WriteScreen("end", 3);
  EXPECT_EQ(capture.Take(), "Do it? y" + big + "end");
}

TEST(ConsoleTest, PipedAnswersSkipLineEndsAndEndSaysNo) {
  PipedInput input("\r\ny\r\nn");
  test::ScreenCapture capture;
  EXPECT_FALSE(KeyWaiting());  // typed-ahead lines are answers, not keys
  EXPECT_EQ(ReadKey(true), 'y');
  EXPECT_EQ(ReadKey(false), 'n');
  EXPECT_EQ(ReadKey(true), 'N');
  EXPECT_EQ(ReadKey(false), 'N');
  EXPECT_EQ(capture.Take(), "yN");
}

TEST(ConsoleTest, ReadsNoFurtherThanTheAnswer) {
  PipedInput input("y\nrest");
  EXPECT_EQ(ReadKey(false), 'y');
  char buffer[16];
  const ssize_t n = read(0, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "\nrest");
}

// A new pseudo-terminal: the tests give its slave side to a child as
// standard input and type on the master side.
struct Terminal {
  int master = -1;
  int slave = -1;
  struct termios original {};
};

bool OpenTerminal(Terminal& terminal) {
  if (openpty(&terminal.master, &terminal.slave, nullptr, nullptr, nullptr) !=
      0)
    return false;
  tcgetattr(terminal.slave, &terminal.original);
  return true;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ConsoleTerminalTest, OneKeyPerKeypress) {
  Terminal terminal;
  if (!OpenTerminal(terminal)) GTEST_SKIP() << "no pseudo-terminal";
  int report[2];
  int echo[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(echo), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a key never read must not hang the parent
    dup2(terminal.slave, 0);
    dup2(echo[1], 1);
    close(echo[0]);
    close(echo[1]);
    close(report[0]);
    char program[] = "tarnis";
    char* argv[] = {program, nullptr};
    PlatformStart(1, argv, environ);
    char text[512];
    int length =
        std::snprintf(text, sizeof text, "waiting=%d ", KeyWaiting() ? 1 : 0);
    struct termios raw {};
    tcgetattr(0, &raw);
    length += std::snprintf(
        text + length, sizeof text - length,
        "icanon=%d echo=%d isig=%d opost=%d keys=", (raw.c_lflag & ICANON) != 0,
        (raw.c_lflag & ECHO) != 0, (raw.c_lflag & ISIG) != 0,
        (raw.c_oflag & OPOST) != 0);
    if (write(report[1], "R", 1) != 1) std::_Exit(2);
    for (int i = 0; i < 500 && !KeyWaiting(); ++i) usleep(10000);
    for (int i = 0; i < 9; ++i) {
      const int key = ReadKey(true);
      length += std::snprintf(text + length, sizeof text - length, "%d ",
                              key >= 256 ? 256 : key);
    }
    if (write(report[1], text, static_cast<std::size_t>(length)) != length)
      std::_Exit(2);
    std::exit(0);  // the exit handler puts the terminal back
  }
  close(report[1]);
  close(echo[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  const std::string keys =
      "\x1b[A"     // cursor up
      "\xc3\xa9"   // e acute in UTF-8
      "y"          //
      "\x1bOP"     // F1
      "\x1b[1;5C"  // Ctrl+Right
      "\x01";      // Ctrl+A
  ASSERT_EQ(write(terminal.master, keys.data(), keys.size()),
            static_cast<ssize_t>(keys.size()));
  usleep(100000);
  ASSERT_EQ(write(terminal.master, "\x1b", 1), 1);  // Escape on its own
  usleep(200000);
  ASSERT_EQ(write(terminal.master, "\x1bn", 2), 2);  // Alt+n
  usleep(100000);
  ASSERT_EQ(write(terminal.master, "n", 1), 1);
  const std::string text = ReadAll(report[0]);
  const std::string echoed = ReadAll(echo[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string opost =
      std::to_string((terminal.original.c_oflag & OPOST) != 0 ? 1 : 0);
  EXPECT_EQ(text, "waiting=0 icanon=0 echo=0 isig=1 opost=" + opost +
                      " keys=256 256 121 256 256 1 27 256 110 ");
  EXPECT_EQ(echoed, "\xc3\xa9yn");
  struct termios after {};
  ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, terminal.original.c_lflag);
  close(terminal.master);
  close(terminal.slave);
  close(report[0]);
  close(echo[0]);
}

TEST(ConsoleTerminalTest, SignalRestoresTerminal) {
  Terminal terminal;
  if (!OpenTerminal(terminal)) GTEST_SKIP() << "no pseudo-terminal";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a key never read must not hang the parent
    dup2(terminal.slave, 0);
    close(report[0]);
    char program[] = "tarnis";
    char* argv[] = {program, nullptr};
    PlatformStart(1, argv, environ);
    KeyWaiting();
    if (write(report[1], "R", 1) != 1) std::_Exit(2);
    for (;;) pause();
  }
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  struct termios during {};
  ASSERT_EQ(tcgetattr(terminal.slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  struct termios after {};
  ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, terminal.original.c_lflag);
  close(terminal.master);
  close(terminal.slave);
  close(report[0]);
}

}  // namespace
