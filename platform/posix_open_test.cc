// An open of an existing file that is answered from the file's status must
// give what a real open gives, in every case, and the file behind a handle
// opened that way must be the one the open found.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/core.h"
#include "platform/platform.h"
#include "platform/posix/calls.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

// Counts the descriptors the file calls open: captureless lambdas in the
// calls table cannot hold state of their own.
int gOpens = 0;

class LazyOpenTest : public test::DirTest {
 protected:
  void TearDown() override {
    core::UseLazyOpens(true);
    os::ResetCalls();
    test::DirTest::TearDown();
  }

  // The result of opening `name` with `mode`, and whether a handle came
  // back; the handle is closed again.
  static USHORT OpenWith(bool lazy, USHORT mode, const std::string& name) {
    core::UseLazyOpens(lazy);
    HFILE handle = kNoHandle;
    const USHORT result = OpenExisting(mode, &handle, name.c_str());
    if (result == NO_ERROR) {
      EXPECT_NE(handle, kNoHandle);
      FILESTATUS status{};
      EXPECT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
      EXPECT_EQ(CloseFile(handle), NO_ERROR);
    } else {
      EXPECT_EQ(handle, kNoHandle);
    }
    core::UseLazyOpens(true);
    return result;
  }

  // Opens the test's files of `cases` both ways with both modes: the codes
  // must agree, and be `expected` where the case gives one (-1: whatever
  // this system says, as long as both ways say it).
  struct Case {
    std::string name;
    int expectedRead;
    int expectedWrite;
  };
  void CompareBothWays(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const std::string path = c.name[1] == ':' ? c.name : Path(c.name);
      for (const USHORT mode : {kModeReadDenyWrite, kModeReadWriteDenyWrite}) {
        SCOPED_TRACE(c.name.substr(0, 20) + " mode " + std::to_string(mode));
        const USHORT real = OpenWith(false, mode, path);
        const USHORT lazy = OpenWith(true, mode, path);
        EXPECT_EQ(lazy, real);
        const int expected =
            mode == kModeReadDenyWrite ? c.expectedRead : c.expectedWrite;
        if (expected >= 0) {
          EXPECT_EQ(real, expected);
        }
      }
    }
  }

  // Files of every kind the walk can meet, and links to each.
  void MakeFiles() {
    test::WriteFile(Path("FILE.TXT"), "data");
    ASSERT_EQ(chmod(Path("FILE.TXT").c_str(), 0644), 0);
    test::WriteFile(Path("RO.TXT"), "read only");
    ASSERT_EQ(chmod(Path("RO.TXT").c_str(), 0444), 0);
    test::WriteFile(Path("NONE.TXT"), "no access");
    ASSERT_EQ(chmod(Path("NONE.TXT").c_str(), 0), 0);
    test::WriteFile(Path("WONLY.TXT"), "write only");
    ASSERT_EQ(chmod(Path("WONLY.TXT").c_str(), 0222), 0);
    ASSERT_EQ(mkdir(Path("DIR").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(Path("PIPE").c_str(), 0666), 0);
    for (const auto& [link, target] :
         std::vector<std::pair<std::string, std::string>>{
             {"L-FILE", "FILE.TXT"},
             {"L-NONE", "NONE.TXT"},
             {"L-DIR", "DIR"},
             {"L-PIPE", "PIPE"},
             {"L-NULL", "/dev/null"},
             {"L-GONE", "GONE.TXT"},
             {"L-LOOP", "L-LOOP"}})
      ASSERT_EQ(symlink(target.c_str(), Path(link).c_str()), 0);
  }

  static std::vector<Case> Cases() {
    return {
        {"FILE.TXT", NO_ERROR, NO_ERROR},
        {"RO.TXT", NO_ERROR, ERROR_ACCESS_DENIED},
        {"NONE.TXT", -1, -1},
        {"WONLY.TXT", -1, -1},
        {"GONE.TXT", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"NODIR/FILE.TXT", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"FILE.TXT/FILE.TXT", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"DIR", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"PIPE", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"L-FILE", NO_ERROR, NO_ERROR},
        {"L-NONE", -1, -1},
        {"L-DIR", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"L-PIPE", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"L-NULL", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"L-GONE", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"L-LOOP", -1, -1},
        {std::string(300, 'N'), ERROR_FILENAME_EXCED_RANGE,
         ERROR_FILENAME_EXCED_RANGE},
        {"Q:\\FILE.TXT", ERROR_INVALID_DRIVE, ERROR_INVALID_DRIVE},
    };
  }
};

TEST_F(LazyOpenTest, SameResultAsARealOpen) {
  unsetenv("TARNIS_DRIVE_Q");
  MakeFiles();
  std::vector<Case> cases = Cases();
  // A device node whose driver is missing fails its open in its own way.
  if (mknod(Path("NODEV").c_str(), S_IFCHR | 0666, makedev(4095, 4095)) == 0)
    cases.push_back({"NODEV", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED});
  CompareBothWays(cases);
}

// What this process may not read or write it is told by the same rules as
// the open's; root may do all, so the cases run as another user too.
TEST_F(LazyOpenTest, SameResultAsARealOpenForAnotherUser) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
  unsetenv("TARNIS_DRIVE_Q");
  MakeFiles();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string why = test::CannotRunAs(test::kNobody, dir_.path());
  if (!why.empty()) GTEST_SKIP() << why;
  std::vector<Case> cases = Cases();
  for (Case& c : cases) {
    // Root's 0644 file may be read, not written; the others neither.
    if (c.name == "FILE.TXT" || c.name == "L-FILE")
      c.expectedWrite = ERROR_ACCESS_DENIED;
    if (c.name == "NONE.TXT" || c.name == "L-NONE" || c.name == "WONLY.TXT")
      c.expectedRead = c.expectedWrite = ERROR_ACCESS_DENIED;
  }
  ASSERT_EQ(setegid(test::kNobody), 0);
  ASSERT_EQ(seteuid(test::kNobody), 0);
  CompareBothWays(cases);
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);
}

// A file that is only queried and closed is never opened; a read, a
// positioning or a change of its dates opens it then.
TEST_F(LazyOpenTest, OnlyUseOpensTheFile) {
  test::WriteFile(Path("FILE.TXT"), "data");
  os::Calls().openat = [](int directory, const char* path, int flags,
                          mode_t mode) {
    ++gOpens;
    return ::openat(directory, path, flags, mode);
  };
  os::Calls().open = [](const char* path, int flags, mode_t mode) {
    // The directory kept to reach the file is not the file.
    if ((flags & O_DIRECTORY) == 0) ++gOpens;
    return ::open(path, flags, mode);
  };
  gOpens = 0;
  HFILE handle = kNoHandle;
  ASSERT_EQ(OpenExisting(kModeReadDenyWrite, &handle, Path("FILE.TXT").c_str()),
            NO_ERROR);
  FILESTATUS status{};
  ASSERT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
  EXPECT_EQ(status.cbFile, 4u);
  // The dates it already has: nothing to change.
  EXPECT_EQ(DosSetFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
  EXPECT_EQ(gOpens, 0);

  ASSERT_EQ(OpenExisting(kModeReadDenyWrite, &handle, Path("FILE.TXT").c_str()),
            NO_ERROR);
  char buffer[8];
  USHORT got = 0;
  EXPECT_EQ(ReadBlock(handle, sizeof buffer, buffer, &got), NO_ERROR);
  EXPECT_EQ(std::string(buffer, got), "data");
  EXPECT_EQ(gOpens, 1);
  std::uint64_t position = 9;
  EXPECT_EQ(SeekFile(handle, 0, &position, 0), NO_ERROR);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(gOpens, 1);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
}

// The handle stands for the file the open found: one put at its name since
// is not read or dated through it, and one that went is gone; the same file
// written meanwhile (another run appending to a shared journal) is still
// that file, and the caller looks at its state itself.
TEST_F(LazyOpenTest, FileReplacedOrRemovedBeforeItsFirstUse) {
  struct Step {
    const char* what;
    void (*change)(const std::string& path);
    USHORT expected;
  };
  const Step steps[] = {
      {"replaced by rename",
       [](const std::string& path) {
         test::WriteFile(path + ".new", "other");
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       ERROR_ACCESS_DENIED},
      {"removed",
       [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); },
       ERROR_FILE_NOT_FOUND},
      {"written in place by another program",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, " more", 5), 5);
         close(fd);
       },
       NO_ERROR},
      {"replaced by a directory",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
       },
       ERROR_ACCESS_DENIED},
  };
  int number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string path = Path("F" + std::to_string(++number));
    test::WriteFile(path, "data");
    HFILE reader = kNoHandle;
    HFILE dater = kNoHandle;
    ASSERT_EQ(OpenExisting(kModeReadDenyWrite, &reader, path.c_str()),
              NO_ERROR);
    ASSERT_EQ(OpenExisting(kModeReadWriteDenyWrite, &dater, path.c_str()),
              NO_ERROR);
    step.change(path);
    char buffer[8];
    USHORT got = 7;
    EXPECT_EQ(ReadBlock(reader, sizeof buffer, buffer, &got), step.expected);
    EXPECT_EQ(got, step.expected == NO_ERROR ? sizeof buffer : 0);
    FILESTATUS epoch{};
    epoch.fdateLastWrite = test::Date(1990, 1, 1);
    epoch.fdateLastAccess = test::Date(1990, 1, 1);
    EXPECT_EQ(DosSetFileInfo(dater, 1, &epoch, sizeof epoch), step.expected);
    EXPECT_EQ(CloseFile(reader), NO_ERROR);
    EXPECT_EQ(CloseFile(dater), NO_ERROR);
    // What now has the name keeps its own date.
    if (step.expected == ERROR_ACCESS_DENIED) {
      EXPECT_NE(test::ModTime(path), test::Utc(1990, 1, 1, 0, 0, 0));
    }
  }
}

}  // namespace
