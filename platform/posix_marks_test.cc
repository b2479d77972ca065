// FAT's hidden and system marks as the searches heed them, through the
// table of system calls: the kernel's FAT driver is rarely at hand in a
// test, so its file system type and its answers are made here. The real
// driver through FUSE, and the names of the systems' folders, are in
// media_names_test.cc.

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/calls.h"
#include "tests/test_util.h"

#if TARNIS_HAVE_FAT_ATTRIBUTES && TARNIS_HAVE_STATFS_TYPE
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/vfs.h>
#endif

namespace {

#if TARNIS_HAVE_FAT_ATTRIBUTES && TARNIS_HAVE_STATFS_TYPE

// What the faked driver answers, and how often it was asked.
int gAsked = 0;
int gAnswer = 0;  // 0: the marks below; else the errno of a refusal

// The name of an open descriptor, as the kernel knows it.
std::string NameOf(int fd) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return "";
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

class MarksTest : public test::DirTest {
 protected:
  void SetUp() override {
    test::DirTest::SetUp();
    for (const char* name : {"PLAIN.TXT", "HIDDEN.TXT", "SYSTEM.TXT"})
      test::WriteFile(Path(name), "x");
    for (const char* name : {"DIR", "HIDDEN", "SYSTEM"})
      ASSERT_EQ(0, mkdir(Path(name).c_str(), 0755));
    gAsked = 0;
    gAnswer = 0;
    os::ForgetMarkedVolume();
    os::Calls().fstatfs = [](int fd, struct statfs* volume) {
      const int result = ::fstatfs(fd, volume);
      if (result == 0) volume->f_type = MSDOS_SUPER_MAGIC;
      return result;
    };
    os::Calls().fatAttributes = [](int fd, std::uint32_t* attributes) {
      ++gAsked;
      if (gAnswer != 0) {
        errno = gAnswer;
        return -1;
      }
      const std::string name = NameOf(fd);
      *attributes = name.rfind("HIDDEN", 0) == 0   ? ATTR_HIDDEN | ATTR_ARCH
                    : name.rfind("SYSTEM", 0) == 0 ? ATTR_SYS
                    : name == "DIR"                ? ATTR_DIR
                                                   : ATTR_ARCH;
      return 0;
    };
  }
  void TearDown() override {
    os::ResetCalls();
    os::ForgetMarkedVolume();
    test::DirTest::TearDown();
  }
  std::vector<std::string> Directories() {
    std::vector<std::string> names;
    FILEFINDBUF entry{};
    HDIR dir = kNoHandle;
    USHORT count = 1;
    if (DosFindFirst(Path("*").c_str(), &dir,
                     FILE_DIRECTORY | MUST_HAVE_DIRECTORY, &entry, sizeof entry,
                     &count, 0) != NO_ERROR)
      return names;
    do names.push_back(entry.achName);
    while (DosFindNext(dir, &entry, sizeof entry, &count) == NO_ERROR);
    DosFindClose(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(MarksTest, HiddenAndSystemNamesAreLeftOutWhereTheDriverTells) {
  EXPECT_EQ(std::vector<std::string>{"PLAIN.TXT"}, test::Find(Path("*.*")));
  EXPECT_EQ(std::vector<std::string>{"DIR"}, Directories());
  EXPECT_EQ(NO_ERROR, [&] {
    FILEFINDBUF entry{};
    return FindFile(Path("PLAIN.TXT").c_str(), &entry);
  }());
}

// A driver that does not answer keeps no marks: nothing is left out, and it
// is asked once for its volume, not for every name.
TEST_F(MarksTest, DriverThatDoesNotAnswerLeavesTheNamesAlone) {
  for (const int refusal : {ENOTTY, ENOSYS, EINVAL}) {
    SCOPED_TRACE(std::strerror(refusal));
    gAnswer = refusal;
    gAsked = 0;
    os::ForgetMarkedVolume();
    EXPECT_EQ(
        (std::vector<std::string>{"HIDDEN.TXT", "PLAIN.TXT", "SYSTEM.TXT"}),
        test::Find(Path("*.*")));
    EXPECT_EQ(1, gAsked);
  }
}

// Another file system than FAT's is never asked.
TEST_F(MarksTest, OtherFileSystemsAreNotAsked) {
  os::Calls().fstatfs = ::fstatfs;
  EXPECT_EQ((std::vector<std::string>{"HIDDEN.TXT", "PLAIN.TXT", "SYSTEM.TXT"}),
            test::Find(Path("*.*")));
  EXPECT_EQ(0, gAsked);
}

#else

TEST(MarksTest, HiddenAndSystemNamesAreLeftOutWhereTheDriverTells) {
  GTEST_SKIP() << "this build has no FAT_IOCTL_GET_ATTRIBUTES (or no "
                  "statfs f_type): the names of the systems' folders alone "
                  "are left out";
}

#endif

}  // namespace
