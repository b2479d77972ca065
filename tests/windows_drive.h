// Drive A: of the Windows end-to-end tests under wine: the folder of the
// build machine that scripts/windows-test.sh maps as A:, emptied around
// each test and held by one test process at a time (DriveTest), and this
// edition's Edition for the shared runner. The tests are in
// windows_end_to_end_test.cc, windows_names_end_to_end_test.cc,
// windows_media_end_to_end_test.cc and
// windows_keep_track_end_to_end_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/os.h"
#include "tests/histories.h"
#include "tests/scene_runner.h"
#include "tests/scenes.h"
#include "tests/windows_util.h"

namespace drive {

using namespace scenes;

namespace fs = std::filesystem;

/// The banner of this edition.
inline const std::string kBanner = test::BannerOf("Windows");

/// The drive that the tests run on.
inline const std::string kDisk = "A:\\";

/// What -l shows: the license, as the program holds it.
inline std::string License() {
  return test::ReadWide(test::DosPathOf(TARNIS_SOURCE_DIR) + "\\LICENSE") +
         "\n";
}

/// A console control handler that keeps this process running: the Ctrl-C
/// a test sends is for the program it runs on the shared console.
inline BOOL WINAPI KeepRunning(DWORD) { return TRUE; }

/// The environment variable `name` of this process; "" when it is unset.
inline std::string Variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, 32768);
  return length == 0 || length >= 32768 ? "" : test::Utf8(value);
}

/// Everything inside `directory` goes, read-only files included.
inline void Empty(const std::string& directory) {
  std::error_code error;
  for (const std::string& name : test::ListWide(directory)) {
    const std::string path = directory + "\\" + name;
    test::ChangeAttributes(path, 0,
                           FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM);
    if (test::FactsOf(path).kind == test::Facts::Kind::kDirectory) {
      Empty(path);
      RemoveDirectoryW(test::Wide(path).c_str());
    } else if (!DeleteFileW(test::Wide(path).c_str())) {
      // A name the system reserves ("nul", "dot.") goes by its whole path.
      DeleteFileW(test::Wide("\\\\?\\" + path).c_str());
    }
  }
}

/// Runs on drive A:, the folder that TARNIS_TEST_DRIVE_A_UNIX names. The
/// drive is one for every test process of the suite, so a test has it to
/// itself for as long as it runs, and finds it empty.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string folder = Variable(L"TARNIS_TEST_DRIVE_A_UNIX");
    if (folder.empty())
      GTEST_SKIP() << "TARNIS_TEST_DRIVE_A_UNIX is not set: no folder is "
                      "mapped as drive A: (scripts/windows-test.sh maps one)";
    lock_ = CreateMutexW(nullptr, FALSE, L"tarnis-tests-drive-a");
    ASSERT_NE(nullptr, lock_);
    const DWORD waited = WaitForSingleObject(lock_, 300000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        << "drive A: stayed busy";
    locked_ = true;
    const DWORD attributes = test::AttributesOf(kDisk);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      GTEST_SKIP() << "drive A: is not ready (error " << GetLastError()
                   << "): it must be mapped to " << folder
                   << " before the wine session starts";
    // The drive is that folder: what is written through the one is seen
    // through the other.
    const std::string probe = "probe-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(test::WriteWide(kDisk + probe, "A:"));
    const std::string seen =
        test::ReadWide(test::DosPathOf(folder) + "\\" + probe);
    DeleteFileW(test::Wide(kDisk + probe).c_str());
    if (seen != "A:") GTEST_SKIP() << "drive A: is not the folder " << folder;
    test::UseZone("UTC");  // the dates below are UTC's
    Empty(kDisk);
    ASSERT_EQ(std::vector<std::string>{}, test::ListWide(kDisk));
  }
  void TearDown() override {
    if (!locked_) return;
    Empty(kDisk);
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }

  test::RunResult Run(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      const std::string& input = "") {
    return test::RunTarnis(dir_.path(), args, env, input);
  }
  std::string Src(const std::string& name) const {
    return dir_ / ("src\\" + name);
  }
  // This edition for the shared runner: drive A: is the folder that wine
  // maps, shared by every test process and emptied by each reset.
  Edition Win() const {
    Edition e;
    e.banner = kBanner;
    e.license = License();
    e.noDriveB = "Drive B: is not ready (no such drive)\n";
    e.home = dir_.path();
    e.homeHolds = {"src"};
    e.disk = [](const std::string& name) { return kDisk + name; };
    e.diskNames = [] { return test::ListWide(kDisk); };
    e.reset = [this] {
      Empty(kDisk);
      fs::remove_all(dir_ / "src");
      fs::remove(dir_ / "tarnis.jnl");
      fs::create_directory(dir_ / "src");
    };
    e.run = [this](const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::string& input) {
      return test::RunTarnis(dir_.path(), args, env, input);
    };
    e.makeReadOnly = [](const std::string& path) {
      test::ChangeAttributes(path, FILE_ATTRIBUTE_READONLY);
    };
    return e;
  }

  HANDLE lock_ = nullptr;
  bool locked_ = false;
  test::TempDir dir_;
};

}  // namespace drive
