// The diskette of media_test.cc and media_names_test.cc: a new 1.44 MB FAT12
// image for each test, mounted through FUSE at a directory of its own, the real
// binary run on it, and the image read back by an independent FAT reader
// (mtools). Needs root, /dev/fuse, dosfstools, fusefat and mtools; a test skips
// saying which it lacks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/histories.h"
#include "tests/posix_util.h"
#include "tests/scene.h"
#include "tests/test_util.h"

namespace test {

/// A new diskette image for each test, mounted through FUSE; skips where
/// the machine lacks what that needs.
class DisketteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot())
      GTEST_SKIP() << "mounting a diskette image through FUSE needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "/dev/fuse is missing";
    const char* tools[][2] = {{"mkfs.fat", "dosfstools"},
                              {"fusefat", "fusefat"},
                              {"mdir", "mtools"},
                              {"mcopy", "mtools"}};
    for (const auto& tool : tools) {
      if (test::FindProgram(tool[0]).empty())
        GTEST_SKIP() << "package " << tool[1] << " is not installed (no "
                     << tool[0] << ")";
    }
    mkdir((dir_ / "src").c_str(), 0755);
    mkdir(mount_.c_str(), 0755);
    image_ = dir_ / "diskette.img";
    NewDiskette();
  }

  void TearDown() override { Unmount(); }

  // A freshly formatted diskette, mounted.
  void NewDiskette() {
    Unmount();
    unlink(image_.c_str());
    ASSERT_EQ(0,
              test::RunCommand({"mkfs.fat", "-C", image_, "1440"}, &ignored_))
        << "mkfs.fat failed";
    Mount();
  }

  void Mount() {
    fuse_ = fork();
    if (fuse_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);  // the driver chatters on both
      dup2(null, 2);
      const std::string program = test::FindProgram("fusefat");
      execl(program.c_str(), "fusefat", "-f", "-o", "rw+", image_.c_str(),
            mount_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!test::IsMountPoint(mount_)) {
      int status = 0;
      if (waitpid(fuse_, &status, WNOHANG) == fuse_) {
        fuse_ = -1;
        GTEST_SKIP() << "fusefat could not mount the image (FUSE not usable "
                        "here?)";
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(fuse_, SIGKILL);
        waitpid(fuse_, nullptr, 0);
        fuse_ = -1;
        GTEST_SKIP() << "fusefat did not mount the image within 10 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Unmounts and waits for the driver to finish writing the image.
  void Unmount() {
    if (fuse_ < 0) return;
    for (int i = 0; i < 100 && umount2(mount_.c_str(), 0) != 0; ++i) {
      if (errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (test::IsMountPoint(mount_)) umount2(mount_.c_str(), MNT_DETACH);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(fuse_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(fuse_, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "fusefat did not end after the unmount";
      kill(fuse_, SIGKILL);
      waitpid(fuse_, &status, 0);
    }
    fuse_ = -1;
  }

  test::RunResult Run(const std::vector<std::string>& args) {
    test::Invocation call;
    call.cwd = dir_.path();
    call.args = args;
    call.env = {"TARNIS_DRIVE_A=" + mount_};
    return test::RunTarnis(call);
  }

  /// Where a scene is laid out: the diskette is drive A:.
  scene::Roots Roots() const {
    return {dir_.path(), mount_, dir_ / "tarnis.jnl"};
  }
  std::string OnDisk(const std::string& name) const {
    return mount_ + "/" + name;
  }

  // An empty file stamped by the driver with `when`: the image is checked
  // against what the driver itself writes for that date, as Debian's FAT
  // driver stores months one low (and reads them back one high).
  std::string Probe(std::time_t when) {
    const std::string name = "P" + std::to_string(probes_++) + ".PRB";
    test::WriteFile(OnDisk(name), "", when);
    return name;
  }

  // The medium as the independent reader sees it (after Unmount).
  std::vector<std::string> MediumNames() {
    std::string listing;
    EXPECT_EQ(0, test::RunCommand({"mdir", "-b", "-i", image_, "::"}, &listing,
                                  {"MTOOLS_SKIP_CHECK=1"}));
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("::/", 0) == 0) names.push_back(line.substr(3));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string MediumContent(const std::string& name) {
    std::string content;
    EXPECT_EQ(0,
              test::RunCommand({"mcopy", "-n", "-i", image_, "::" + name, "-"},
                               &content, {"MTOOLS_SKIP_CHECK=1"}))
        << name;
    return content;
  }
  std::time_t MediumTime(const std::string& name) {
    const std::string out = dir_ / "read";
    mkdir(out.c_str(), 0755);
    EXPECT_EQ(0, test::RunCommand({"mcopy", "-n", "-m", "-i", image_,
                                   "::" + name, out + "/"},
                                  &ignored_, {"MTOOLS_SKIP_CHECK=1"}))
        << name;
    return test::ModTime(out + "/" + name);
  }

  test::TempDir dir_;
  std::string mount_ = dir_ / "a";
  std::string image_;
  pid_t fuse_ = -1;
  int probes_ = 0;
  std::string ignored_;
};

// The dates of the diskette's tests: in the past with even seconds; no
// January, whose month the independent reader would have to show as 0 if
// the driver stores it so.
inline const std::time_t kSrcUpd = Utc(2023, 4, 10, 8, 0, 0);
inline const std::time_t kDiskUpd = Utc(2023, 5, 11, 9, 30, 2);
inline const std::time_t kSrcRep = Utc(2023, 9, 20, 17, 45, 30);
inline const std::time_t kDiskRep = Utc(2023, 2, 1, 10, 0, 0);
inline const std::time_t kDiskNew = Utc(2023, 7, 7, 7, 7, 8);

}  // namespace test
