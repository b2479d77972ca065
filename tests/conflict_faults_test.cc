// A pair changed on both sides under -k keeps both versions: the older is
// written under its conflict name on each side before the newer takes the
// name. Where a side refuses that name, made to fail here through the table
// of system calls, nothing is lost: the medium that cannot take it leaves
// the copy in the source alone, and a step that fails otherwise leaves
// each side its own version under the name. Either is said, and the run
// ends with status 1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "options/options.h"
#include "platform/posix/calls.h"
#include "sync/sync.h"
#include "tests/test_util.h"

namespace {

// Creations of conflict copies so far, and from which one on they fail,
// with which error.
int gConflictsMade = 0;
int gFailFrom = 0;
int gFailWith = 0;

bool Refused(const char* path, int flags) {
  if ((flags & O_CREAT) == 0 || std::strstr(path, ".conflict-") == nullptr)
    return false;
  if (gConflictsMade++ < gFailFrom) return false;
  errno = gFailWith;
  return true;
}

void RefuseConflicts(os::PosixCalls& calls) {
  calls.open = [](const char* path, int flags, mode_t mode) {
    return Refused(path, flags) ? -1 : ::open(path, flags, mode);
  };
  calls.openat = [](int directory, const char* path, int flags, mode_t mode) {
    return Refused(path, flags) ? -1 : ::openat(directory, path, flags, mode);
  };
}

SyncOptions OptionsFor(const test::TempDir& dir) {
  SyncOptions options = kDefaultOptions;
  options.ask = 0;
  options.keepTrack = 1;
  options.osVersion = 0x1400;
  std::snprintf(options.sourceList, sizeof options.sourceList, "%s",
                (dir / "src").c_str());
  std::snprintf(options.targetList, sizeof options.targetList, "%s",
                (dir / "disk").c_str());
  return options;
}

TEST(ConflictFaultTest, ARefusedConflictNameLosesNothing) {
  const std::string conflict = "NOTES.conflict-20240601-091400.TXT";
  struct Case {
    const char* story;
    int failFrom;  // the first conflict copy made that fails: 0 the
                   // source's, 1 the medium's
    int error;
    std::string said;
    bool inSource;      // the conflict copy stands in the source after
    bool nameReplaced;  // the newer took the name on both sides
  };
  const Case cases[] = {
      {"the medium refuses the long name", 1, ENAMETOOLONG,
       "The older version is kept in the source only, as %s/src\\" + conflict +
           ": the medium refuses its name (206: the name is too long)\n",
       true, true},
      {"the medium cannot be written", 1, EIO,
       "Both versions could not be kept: %s/disk\\" + conflict +
           " failed (31: the device does not work); each side keeps its own "
           "version under the name\n",
       true, false},
      {"the source refuses it", 0, EACCES,
       "Both versions could not be kept: %s/src\\" + conflict +
           " failed (5: access is denied); each side keeps its own version "
           "under the name\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.story);
    const test::TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "disk").c_str(), 0755);
    const std::time_t t0 = test::Utc(2024, 3, 5, 14, 7, 10);
    test::WriteFile(dir / "src/NOTES.TXT", "base", t0);
    test::WriteFile(dir / "disk/NOTES.TXT", "base", t0);
    {
      SyncOptions options = OptionsFor(dir);
      test::ScreenCapture screen;
      SyncAll(options);
      ResetRun();
    }
    test::WriteFile(dir / "src/NOTES.TXT", "home edit",
                    test::Utc(2024, 6, 1, 9, 14, 0));
    test::WriteFile(dir / "disk/NOTES.TXT", "office edit!",
                    test::Utc(2024, 7, 2, 10, 20, 30));
    gConflictsMade = 0;
    gFailFrom = c.failFrom;
    gFailWith = c.error;
    RefuseConflicts(os::Calls());
    SyncOptions options = OptionsFor(dir);
    test::ScreenCapture screen;
    SyncAll(options);
    const std::string shown = screen.Take();
    os::ResetCalls();
    ResetRun();
    std::string said = c.said;
    said.replace(said.find("%s"), 2, dir.path());
    EXPECT_NE(std::string::npos, shown.find(said)) << shown;
    EXPECT_EQ(1, options.failedCount);
    EXPECT_EQ(1, options.conflictCount);
    EXPECT_EQ(c.nameReplaced ? "office edit!" : "home edit",
              test::ReadFile(dir / "src/NOTES.TXT"));
    EXPECT_EQ("office edit!", test::ReadFile(dir / "disk/NOTES.TXT"));
    EXPECT_EQ(c.inSource ? "home edit" : "<missing>",
              test::ReadFile(dir / ("src/" + conflict)));
    EXPECT_EQ("<missing>", test::ReadFile(dir / ("disk/" + conflict)));
    EXPECT_EQ(std::vector<std::string>{}, test::Hidden(dir / "src"))
        << "no temporary is left";
    EXPECT_EQ(std::vector<std::string>{".tarnis-record"},
              test::Hidden(dir / "disk"));
  }
}

}  // namespace
