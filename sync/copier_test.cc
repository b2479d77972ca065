/*
 * Runs CopyFile and CopyByHand on real files in a scratch directory and checks the returned code,
 * the target's content and its last write time. The version word in the options decides which way
 * CopyFile goes, so tests of that function set it first, while others call CopyByHand directly.
 * Failures are provoked with a missing source, a read-only target and a file system too small for
 * the data, to pin down what each way leaves behind.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sync/sync.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

// The count includes the descriptor that opendir itself holds, so only the difference between two
// calls means anything.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Tells a target rewritten in place, which keeps its inode, from one replaced by a new file. A
// path that cannot be read gives 0, since the struct starts zeroed.
ino_t Inode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

// Dates a copy is told to take, other than those of its `from`.
FILESTATUS DatesOf(std::time_t when) {
  FILESTATUS status{};
  PackTime(when, &status.fdateLastWrite, &status.ftimeLastWrite);
  status.fdateLastAccess = status.fdateLastWrite;
  status.ftimeLastAccess = status.ftimeLastWrite;
  return status;
}

class CopierTest : public test::DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    options_ = kDefaultOptions;
  }
  SyncOptions options_;
};

// The version word (major in the high byte) chooses the way: below 10.20,
// read as a signed word, by hand with the dates given; from 10.20 the copy
// service alone, which carries the dates of `from`; from 20.0 the service
// and then the dates given. Each edge is taken from both sides.
TEST_F(CopierTest, VersionWordChoosesTheWay) {
  struct Case {
    USHORT version;
    bool byHand;
    bool datesApplied;
  };
  // 0x0A14 is 2580. 0x8000 read as a signed word is -32768 and 0xFFFF is -1, both below it, so
  // they go by hand although as unsigned words they exceed 0x1400.
  const Case cases[] = {
      {0x0000, true, true},   {0x0A13, true, true},  {0x0A14, false, false},
      {0x13FF, false, false}, {0x1400, false, true}, {0x7FFF, false, true},
      {0x8000, true, true},   {0xFFFF, true, true},
  };
  // Packed times count seconds in twos, so the times here are even; an odd second would not
  // survive the round trip.
  const std::time_t fromTime = test::Utc(2020, 5, 6, 7, 8, 10);
  const std::time_t datesTime = test::Utc(2021, 1, 2, 3, 4, 6);
  const FILESTATUS dates = DatesOf(datesTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string from = dir_ / "from";
    const std::string to = dir_ / "to";
    // Both files are written anew for each case, as the previous round left the target with new
    // content and dates.
    test::WriteFile(from, "new content", fromTime);
    test::WriteFile(to, "old", test::Utc(2000, 1, 1, 0, 0, 0));
    const ino_t before = Inode(to);
    options_.osVersion = c.version;
    EXPECT_EQ(NO_ERROR, CopyFile(from.c_str(), to.c_str(), options_, &dates));
    EXPECT_EQ("new content", test::ReadFile(to));
    EXPECT_EQ(c.byHand, Inode(to) == before);
    EXPECT_EQ(c.datesApplied ? datesTime : fromTime, test::ModTime(to));
  }
}

// 0x1400 is a version where the given dates would follow a successful copy, so an unchanged time
// shows that the failure held them back.
TEST_F(CopierTest, FailedCopyServiceSetsNoDates) {
  const std::string to = dir_ / "to";
  test::WriteFile(to, "keep", test::Utc(2000, 1, 1, 0, 0, 0));
  const FILESTATUS dates = DatesOf(test::Utc(2021, 1, 2, 3, 4, 6));
  options_.osVersion = 0x1400;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            CopyFile((dir_ / "missing").c_str(), to.c_str(), options_, &dates));
  EXPECT_EQ("keep", test::ReadFile(to));
  EXPECT_EQ(test::Utc(2000, 1, 1, 0, 0, 0), test::ModTime(to));
}

TEST_F(CopierTest, ByHandFailsCleanly) {
  const std::string from = dir_ / "from";
  const std::string to = dir_ / "to";
  test::WriteFile(from, "data", test::Utc(2020, 1, 1, 0, 0, 0));
  test::WriteFile(to, "read-only", test::Utc(2000, 1, 1, 0, 0, 0));
  // A first copy from the same directory lets the platform keep what it
  // keeps open for the run; only what a failed copy leaves open counts.
  EXPECT_EQ(NO_ERROR,
            CopyByHand(from.c_str(), (dir_ / "warm").c_str(), nullptr));
  chmod(to.c_str(), 0444);
  const int descriptors = OpenDescriptors();
  // The source is already open when the target is refused, so this path has a handle to give back.
  EXPECT_EQ(ERROR_ACCESS_DENIED, CopyByHand(from.c_str(), to.c_str(), nullptr));
  EXPECT_EQ(descriptors, OpenDescriptors()) << "from must be closed";
  EXPECT_EQ("read-only", test::ReadFile(to));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            CopyByHand((dir_ / "missing").c_str(), to.c_str(), nullptr));
  EXPECT_EQ(descriptors, OpenDescriptors());
}

// By hand, the first read returns 0 bytes and ends the loop before any write; the dates must still
// be set after it.
TEST_F(CopierTest, EmptyFromGivesEmptyToWithItsDates) {
  const std::string from = dir_ / "from";
  const std::time_t when = test::Utc(2019, 9, 9, 9, 9, 8);
  test::WriteFile(from, "", when);
  FILESTATUS dates = DatesOf(when);
  for (USHORT version : {USHORT{0x0A00}, USHORT{0x1400}}) {
    SCOPED_TRACE(version);
    // The names become to2560 and to5120, so each way has to create its target.
    const std::string to = dir_ / ("to" + std::to_string(version));
    options_.osVersion = version;
    EXPECT_EQ(NO_ERROR, CopyFile(from.c_str(), to.c_str(), options_, &dates));
    EXPECT_EQ("", test::ReadFile(to));
    EXPECT_EQ(when, test::ModTime(to));
  }
}

// A small tmpfs stands in for a full diskette.
class FullMediumTest : public CopierTest {
 protected:
  void SetUp() override {
    CopierTest::SetUp();
    // Skipping in SetUp keeps the test body from running where the mount is not possible.
    if (!medium_.Mount(dir_ / "medium", "size=64k"))
      GTEST_SKIP() << medium_.why();
  }
  test::Tmpfs medium_;
};

// 200 KiB goes over in blocks of 16 KiB, so a 64 KiB medium fills after a few writes and the copy
// fails midway.
TEST_F(FullMediumTest, ByHandNeverLeavesAPartialCopyThatLooksComplete) {
  const std::string from = dir_ / "big";
  test::WriteFile(from, std::string(200 * 1024, 'b'),
                  test::Utc(2022, 2, 2, 2, 2, 2));
  const FILESTATUS dates = DatesOf(test::Utc(2022, 2, 2, 2, 2, 2));

  const std::string fresh = medium_.path() + "/fresh";
  EXPECT_EQ(ERROR_DISK_FULL, CopyByHand(from.c_str(), fresh.c_str(), &dates));
  EXPECT_EQ(-1, test::ModTime(fresh)) << "a partial new file is removed";

  // An existing target is truncated on opening, so its old content is lost; the 1980 date lets a
  // later comparison see the source as newer and replace it.
  const std::string old = medium_.path() + "/old";
  test::WriteFile(old, "old", test::Utc(2010, 1, 1, 0, 0, 0));
  EXPECT_EQ(ERROR_DISK_FULL, CopyByHand(from.c_str(), old.c_str(), &dates));
  EXPECT_EQ(test::Utc(1980, 1, 1, 0, 0, 0), test::ModTime(old))
      << "a partial old file is dated older than any source";
}

TEST_F(FullMediumTest, CopyServiceLeavesToIntactWhenItCannotFit) {
  const std::string from = dir_ / "big";
  test::WriteFile(from, std::string(200 * 1024, 'b'),
                  test::Utc(2022, 2, 2, 2, 2, 2));
  const std::string to = medium_.path() + "/to";
  test::WriteFile(to, "old", test::Utc(2010, 1, 1, 0, 0, 0));
  options_.osVersion = 0x1400;
  EXPECT_EQ(ERROR_DISK_FULL,
            CopyFile(from.c_str(), to.c_str(), options_, nullptr));
  EXPECT_EQ("old", test::ReadFile(to));
  EXPECT_EQ(test::Utc(2010, 1, 1, 0, 0, 0), test::ModTime(to));
  // The listing also shows that the service leaves no temporary file behind on the full medium.
  EXPECT_EQ(std::vector<std::string>{"to"}, test::ListDir(medium_.path()));
}

}  // namespace
