// Drive A: of the POSIX end-to-end tests: the folder "disk" beside "src"
// in a temporary directory of each test, named by TARNIS_DRIVE_A
// (DriverTest), and this edition's Edition for the shared runner. The tests
// are in end_to_end_test.cc and keep_track_end_to_end_test.cc.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/scene.h"
#include "tests/scene_runner.h"
#include "tests/scenes.h"
#include "tests/test_util.h"

namespace drive {

using namespace scenes;

using test::kBanner;

/// What -l shows: the license, as the program holds it.
inline std::string License() {
  return test::ReadFile(std::string(TARNIS_SOURCE_DIR) + "/LICENSE") + "\n";
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { scene::Lay({}, Posix().Roots()); }
  test::RunResult Run(const std::vector<std::string>& args,
                      std::vector<std::string> env = {}) {
    env.push_back("TARNIS_DRIVE_A=" + (dir_ / "disk"));
    return test::RunTarnis(dir_.path(), args, env);
  }
  // This edition for the shared runner: drive A: is the folder "disk"
  // beside "src", named by TARNIS_DRIVE_A.
  Edition Posix() const {
    Edition e;
    e.banner = kBanner;
    e.license = License();
    e.noDriveB = "Drive B: is not ready (TARNIS_DRIVE_B is not set)\n";
    e.home = dir_.path();
    e.homeHolds = {"disk", "src"};
    e.disk = [this](const std::string& name) {
      return dir_ / ("disk/" + name);
    };
    e.diskNames = [this] { return test::ListDir(dir_ / "disk"); };
    e.reset = [this] {
      for (const char* d : {"disk", "src", "tarnis.jnl"})
        std::filesystem::remove_all(dir_ / d);
      scene::Lay({}, Posix().Roots());
    };
    e.run = [this](const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::string& input) {
      std::vector<std::string> all = env;
      all.push_back("TARNIS_DRIVE_A=" + (dir_ / "disk"));
      return test::RunTarnis(dir_.path(), args, all, input);
    };
    e.makeReadOnly = [](const std::string& path) { chmod(path.c_str(), 0444); };
    return e;
  }
  test::TempDir dir_;
};

}  // namespace drive
