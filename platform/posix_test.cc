// Tests of the POSIX platform layer for what only POSIX has: dates in the
// zones of the C library, the limits of the process, errno, the
// TARNIS_DRIVE_X mapping, the start's argument and environment blocks,
// searches past FIFOs and links, and opening, reading and writing with
// modes and the umask. The copy service on POSIX (modes, FIFOs, links and
// small media) is tested in posix_copy_test.cc, the terminal and signals
// in posix_console_test.cc. What every edition does alike is in
// platform_test.cc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

// The same fixture as platform_test.cc's, so that the two files share the
// suite.
using PlatformTest = test::DirTest;
using test::Date;
using test::Find;
using test::Hidden;
using test::ListDir;
using test::ModTime;
using test::ReadFile;
using test::Start;
using test::StatOf;
using test::Time;
using test::Utc;
using test::Watchdog;
using test::WriteFile;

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

using test::Pack;
using test::Packed;

// Zones given by rule, changed within the run, and the C library as the
// reference: what POSIX systems offer.
TEST_F(PlatformTest, DatesFollowTheTimeZone) {
  test::UseZone("EST5");  // five hours behind, no summer time
  const std::int64_t seconds = test::Utc(1990, 11, 5, 19, 7, 30);
  const Packed packed = Pack(seconds);
  EXPECT_EQ(packed.date, test::Date(1990, 11, 5).word);
  EXPECT_EQ(packed.time, test::Time(14, 7, 30).word);
  EXPECT_EQ(UnpackTime(FDATE{packed.date}, FTIME{packed.time}), seconds);
  // The clamp is local midnight, not UTC's.
  EXPECT_EQ(Pack(test::Utc(1980, 1, 1, 4, 59, 58)).date,
            test::Date(1980, 1, 1).word);
  EXPECT_EQ(Pack(test::Utc(1980, 1, 1, 4, 59, 58)).time, 0);
  // The first hours of 2108 in UTC are still 2107 here, not the clamp.
  EXPECT_EQ(Pack(test::Utc(2108, 1, 1, 3, 0, 0)).date,
            test::Date(2107, 12, 31).word);
  EXPECT_EQ(Pack(test::Utc(2108, 1, 1, 3, 0, 0)).time,
            test::Time(22, 0, 0).word);
}

// The conversions keep offsets per day for speed; they must agree with the
// C library second for second, in zones with summer time and across their
// changes, and follow a change of zone.
TEST_F(PlatformTest, DatesAgreeWithTheCLibraryInZonesWithSummerTime) {
  for (const char* zone :
       {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "UTC",
        "NZST-12NZDT,M9.5.0,M4.1.0/3", "IST-5:30"}) {
    SCOPED_TRACE(zone);
    test::UseZone(zone);
    std::uint64_t state = 88172645463325252ull;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    const std::int64_t low = test::Utc(1980, 1, 2, 0, 0, 0);
    const std::int64_t high = test::Utc(2107, 12, 30, 0, 0, 0);
    for (int i = 0; i < 20000; ++i) {
      // Half of the instants fall within an hour of midnight or of 2 to 3
      // o'clock, where zones change.
      std::int64_t t = low + static_cast<std::int64_t>(next() % (high - low));
      if (i % 2 == 1)
        t = t - t % 3600 + static_cast<std::int64_t>(next() % 7200);
      const std::time_t when = static_cast<std::time_t>(t);
      const std::tm* found = std::localtime(&when);
      ASSERT_NE(nullptr, found);
      std::tm local = *found;
      const Packed packed = Pack(t);
      ASSERT_EQ(packed.date, test::Date(local.tm_year + 1900, local.tm_mon + 1,
                                        local.tm_mday)
                                 .word)
          << t;
      ASSERT_EQ(packed.time, test::Time(local.tm_hour, local.tm_min,
                                        local.tm_sec - local.tm_sec % 2)
                                 .word)
          << t;
      local.tm_sec -= local.tm_sec % 2;
      local.tm_isdst = -1;
      std::tm copy = local;
      const std::int64_t reference = std::mktime(&copy);
      ASSERT_EQ(UnpackTime(FDATE{packed.date}, FTIME{packed.time}), reference)
          << t;
    }
  }
  test::UseZone("UTC");
}

// The family's codes for failures that only the system's limits bring about,
// each made for real; the codes of opens, media and links are checked where
// those are made (posix_open_test.cc, SmallMediumTest, the fault tables).
TEST_F(PlatformTest, LimitsOfTheProcessGiveTheFamilysCodes) {
  WriteFile(Path("FILE.TXT"), "data");
  {
    SCOPED_TRACE("descriptors used up");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 24;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<HFILE> held;
    USHORT result = NO_ERROR;
    while (result == NO_ERROR && held.size() < 64) {
      HFILE handle = kNoHandle;
      USHORT action = 0;
      // Read and write, so that the open is real and not answered from
      // the file's status.
      result = DosOpen(Path("FILE.TXT").c_str(), &handle, &action, 0, 0,
                       kOpenExisting, kModeReadWriteDenyWrite, 0);
      if (result == NO_ERROR) {
        char byte = 0;
        USHORT got = 0;
        result = DosRead(handle, &byte, 1, &got);
        held.push_back(handle);
      }
    }
    for (const HFILE handle : held) DosClose(handle);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(result, ERROR_TOO_MANY_OPEN_FILES);
  }
  {
    SCOPED_TRACE("file size limit");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    HFILE handle = kNoHandle;
    ASSERT_EQ(CreateOrReplace(kModeReadWriteDenyWrite, &handle,
                              Path("BIG.TXT").c_str()),
              NO_ERROR);
    struct rlimit low = saved;
    low.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const std::string block(8192, 'b');
    USHORT written = 0;
    USHORT result = WriteBlock(handle, 4096, block.data(), &written);
    if (result == NO_ERROR)
      result = WriteBlock(handle, 4096, block.data(), &written);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, oldHandler);
    CloseFile(handle);
    EXPECT_EQ(result, ERROR_FILE_TOO_LARGE);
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
  test::ExecList argv({"tarnis", "-a", "-s", "C:\\X Y"});
  test::ExecList envp({"TARNIS=-q", "PATH=/bin"});
  PlatformStart(argv.size(), argv.data(), envp.data());
  envp[0][0] = 'X';  // the blocks are copies
  const char* environment = nullptr;
  const char* commandLine = nullptr;
  ASSERT_EQ(DosGetEnv(&environment, &commandLine), NO_ERROR);
  const char kEnvironment[] = "TARNIS=-q\0PATH=/bin\0";  // and one more zero
  EXPECT_EQ(std::string(environment, sizeof kEnvironment),
            std::string(kEnvironment, sizeof kEnvironment));
  // The blank of an argument stays inside its value.
  const char kCommandLine[] = "tarnis\0-a -s C:\\X\" \"Y";
  EXPECT_EQ(std::string(commandLine, sizeof kCommandLine),
            std::string(kCommandLine, sizeof kCommandLine));

  // A second start replaces both; no arguments leave an empty string.
  test::ExecList bare({"tarnis"});
  test::ExecList noEnvironment;
  PlatformStart(bare.size(), bare.data(), noEnvironment.data());
  ASSERT_EQ(DosGetEnv(&environment, &commandLine), NO_ERROR);
  EXPECT_EQ(environment[0], '\0');
  EXPECT_EQ(std::string(commandLine, 8), std::string("tarnis\0\0", 8));
  Start();
}

// ---------------------------------------------------------------------------
// Searches

TEST_F(PlatformTest, SearchLeavesOutLinksFifosAndBackslashNames) {
  WriteFile(Path("A.TXT"), "a");
  WriteFile(Path("b.doc"), "b");
  WriteFile(Path("back\\slash.txt"), "s");
  ASSERT_EQ(symlink("A.TXT", Path("LINK.TXT").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("DANGLING").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("PIPE").c_str(), 0644), 0);
  const std::vector<std::string> expected = {"A.TXT", "b.doc"};
  EXPECT_EQ(Find(Path("*.*")), expected);
  EXPECT_EQ(Find(Path("*")), expected);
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

TEST_F(PlatformTest, NewFileModeFollowsTheUmask) {
  const mode_t savedMask = umask(027);
  HFILE handle = kNoHandle;
  USHORT action = 0;
  const USHORT result = DosOpen(Path("NEW.TXT").c_str(), &handle, &action, 0, 0,
                                kCreateOrTruncate, kModeReadWriteDenyWrite, 0);
  umask(savedMask);
  ASSERT_EQ(result, NO_ERROR);
  EXPECT_EQ(action, 2);
  EXPECT_EQ(StatOf(Path("NEW.TXT")).st_mode & 0777, 0640u);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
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
  EXPECT_EQ(status.fdateLastWrite.word, Date(2001, 2, 3).word);
  EXPECT_EQ(status.ftimeLastWrite.word, Time(4, 5, 6).word);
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
  EXPECT_NE(status.fdateLastWrite.word, Date(2001, 2, 3).word);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
}

}  // namespace

namespace {

// The computer's identity is the system's machine id, as the system's own
// file holds it; the variable for tests stands in for it.
TEST(ComputerIdentityTest, TheMachineIdOrTheVariableForTests) {
  const std::string id = test::ReadFile("/etc/machine-id");
  if (id == "<missing>" || id.size() < 2)
    GTEST_SKIP() << "no /etc/machine-id on this machine";
  unsetenv("TARNIS_COMPUTER_ID");
  char out[256];
  ASSERT_EQ(NO_ERROR, ComputerIdentity(out, sizeof out));
  EXPECT_EQ(id.substr(0, id.find('\n')), out);
  setenv("TARNIS_COMPUTER_ID", "id-test", 1);
  ASSERT_EQ(NO_ERROR, ComputerIdentity(out, sizeof out));
  EXPECT_STREQ("id-test", out);
  unsetenv("TARNIS_COMPUTER_ID");
  EXPECT_NE(NO_ERROR, ComputerIdentity(out, 4)) << "it does not fit";
}

}  // namespace
