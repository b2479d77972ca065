// Tests of the dates on Windows volumes that keep local time, through the
// family calls: copies made in winter stay equal in summer, and the packed
// value DosSetFileInfo is given is what the medium keeps. Wine has no FAT
// volume and no offset of its own, so the hooks of the Windows primitives
// play the FAT driver and today's offset from UTC. The other Windows tests
// of the platform layer are in windows_test.cc, windows_answers_test.cc and
// windows_console_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "options/options.h"
#include "platform/core.h"
#include "platform/os.h"
#include "sync/sync.h"
#include "tests/windows_platform_util.h"
#include "tests/windows_util.h"

namespace {

namespace fs = std::filesystem;

using test::EntryOf;
using test::k1601To1970;
using test::kTicksPerSecond;
using test::Native;
using test::SetWriteTicks;
using test::TicksOfSeconds;
using test::WriteTicks;

// ---------------------------------------------------------------------------
// Dates on volumes that keep local time

// Volumes whose path has a folder FAT keep local time; today's offset is
// what the test says. The files lie on one real volume that keeps UTC, so
// the test plays the FAT driver: it knows the reading the medium stores and
// gives the file the time Windows would show for it under today's offset.
long gTodaysBias = 0;

os::windows::VolumeKind KindByFolder(const wchar_t* path) {
  return std::wcsstr(path, L"\\FAT\\") != nullptr
             ? os::windows::VolumeKind::kKeepsLocal
             : os::windows::VolumeKind::kKeepsUtc;
}
long TodaysBias() { return gTodaysBias; }

constexpr long kWinter = 3600;  // Central Europe: one hour ahead of UTC
constexpr long kSummer = 7200;  // and two in summer

class VolumeDatesTest : public test::DirTest {
 protected:
  void SetUp() override {
    test::DirTest::SetUp();
    hooks_.hooks().volumeKind = KindByFolder;
    hooks_.hooks().todaysBias = TodaysBias;
    gTodaysBias = kWinter;
    ASSERT_TRUE(fs::create_directory(Path("FAT")));
    ASSERT_TRUE(fs::create_directory(Path("NTFS")));
  }
  std::string Fat(const char* name) const {
    return Native(Path("FAT/") + name);
  }
  std::string Ntfs(const char* name) const {
    return Native(Path("NTFS/") + name);
  }
  // The FAT medium stores `reading` (seconds as if UTC) for `path` from now
  // on; it shows as that reading less today's offset.
  void StoreReading(const std::string& path, std::int64_t reading) {
    readings_[path] = reading;
    SetWriteTicks(path, TicksOfSeconds(reading - gTodaysBias));
  }
  // What the FAT medium stored after the layer set the file's time.
  void TakeStoredReading(const std::string& path) {
    readings_[path] =
        (WriteTicks(path) / kTicksPerSecond - k1601To1970) + gTodaysBias;
  }
  // A new day with another offset: every FAT file shows another UTC.
  void TodayIs(long bias) {
    gTodaysBias = bias;
    for (const auto& [path, reading] : readings_)
      SetWriteTicks(path, TicksOfSeconds(reading - bias));
  }
  // One walk of the whole layer and program, from NTFS to FAT, without
  // questions; its screen.
  std::string Walk(bool visualize) {
    SyncOptions options = kDefaultOptions;
    options.ask = 0;
    options.visualize = visualize ? 1 : 0;
    options.osVersion = 0x1400;
    std::snprintf(options.sourceList, sizeof options.sourceList, "%s",
                  Native(Path("NTFS")).c_str());
    std::snprintf(options.targetList, sizeof options.targetList, "%s",
                  Fat("*.*").c_str());
    test::ScreenCapture screen;
    SyncAll(options);
    return screen.Take();
  }
  std::string Header() const {
    return "\nupdate  " + Fat("*.*") + "  <--  " + Native(Path("NTFS")) +
           "\\*.*\n";
  }

  test::HooksScope hooks_;
  std::map<std::string, std::int64_t> readings_;
};

TEST_F(VolumeDatesTest, CopiesMadeInWinterStayEqualInSummer) {
  const std::int64_t newer = test::Utc(2024, 1, 10, 12, 0, 0);
  const std::int64_t older = test::Utc(2023, 12, 1, 8, 0, 0);
  struct Case {
    const char* what;
    bool fatIsNewer;
    std::string line;
    std::string summary;
  };
  const Case cases[] = {
      {"the NTFS file replaces the FAT one", false,
       "  replacing " + Fat("NOTES.TXT"), "\nreplaced 1 files...\n"},
      {"the FAT file updates the NTFS one", true,
       "   updating " + Ntfs("NOTES.TXT"),
       "\nreplaced 0 files...updated 1 files...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TodayIs(kWinter);
    readings_.clear();
    // In the zone of the test, UTC, an NTFS file's packed date is its UTC.
    test::WriteFile(Ntfs("NOTES.TXT"), c.fatIsNewer ? "older" : "newer",
                    c.fatIsNewer ? older : newer);
    test::WriteFile(Fat("NOTES.TXT"), c.fatIsNewer ? "newer" : "older");
    StoreReading(Fat("NOTES.TXT"), c.fatIsNewer ? newer : older);

    // The line names the older file, with its date: the FAT one by the
    // reading its medium stores.
    EXPECT_EQ(test::OnScreen(Header() + c.line +
                             ", 1 Dec 123, 8:00, +0 bytes\n" + c.summary),
              Walk(false));
    EXPECT_EQ("newer", test::ReadWide(Fat("NOTES.TXT")));
    EXPECT_EQ("newer", test::ReadWide(Ntfs("NOTES.TXT")));
    TakeStoredReading(Fat("NOTES.TXT"));
    EXPECT_EQ(newer, readings_[Fat("NOTES.TXT")])
        << "the medium stores the packed value";

    TodayIs(kSummer);
    const FILEFINDBUF fat = EntryOf(Fat("NOTES.TXT"));
    const FILEFINDBUF ntfs = EntryOf(Ntfs("NOTES.TXT"));
    EXPECT_EQ(test::Date(2024, 1, 10).word, fat.fdateLastWrite.word);
    EXPECT_EQ(test::Time(12, 0, 0).word, fat.ftimeLastWrite.word);
    EXPECT_EQ(test::Date(2024, 1, 10).word, ntfs.fdateLastWrite.word);
    EXPECT_EQ(test::Time(12, 0, 0).word, ntfs.ftimeLastWrite.word);
    EXPECT_EQ(test::OnScreen(Header() + "\nreplaced 0 files...\n"), Walk(true))
        << "in summer the pair is still in step";
  }
}

TEST_F(VolumeDatesTest, SetFileInfoStoresThePackedValue) {
  gTodaysBias = kSummer;
  struct Case {
    std::string path;
    std::int64_t stored;  // what the file's time must be afterwards
  };
  // 10 Jan 2024 12:00: on FAT less today's offset, so that the medium keeps
  // exactly 12:00; on NTFS the instant of 12:00 in the zone of the test.
  const Case cases[] = {
      {Fat("F.TXT"), test::Utc(2024, 1, 10, 10, 0, 0)},
      {Ntfs("F.TXT"), test::Utc(2024, 1, 10, 12, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::WriteFile(c.path, "x", test::Utc(2001, 1, 1, 0, 0, 0));
    FILESTATUS dates{};
    dates.fdateLastWrite = dates.fdateLastAccess = test::Date(2024, 1, 10);
    dates.ftimeLastWrite = dates.ftimeLastAccess = test::Time(12, 0, 0);
    HFILE handle = kNoHandle;
    ASSERT_EQ(NO_ERROR,
              OpenExisting(kModeReadWriteDenyWrite, &handle, c.path.c_str()));
    EXPECT_EQ(NO_ERROR, DosSetFileInfo(handle, 1, &dates, sizeof dates));
    FILESTATUS status{};
    EXPECT_EQ(NO_ERROR, DosQFileInfo(handle, 1, &status, sizeof status));
    EXPECT_EQ(NO_ERROR, CloseFile(handle));
    EXPECT_EQ(TicksOfSeconds(c.stored), WriteTicks(c.path));
    EXPECT_EQ(dates.fdateLastWrite.word, status.fdateLastWrite.word);
    EXPECT_EQ(dates.ftimeLastWrite.word, status.ftimeLastWrite.word);
  }
}

}  // namespace
