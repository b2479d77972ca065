// Tests of the answers the Windows primitives give without asking the
// system again, through the family calls: an open answered by the file's
// attributes agrees with a real one, a listing's answer for a name stands
// only a moment and once, a source saved after its listing is never
// overwritten, an answered file must still be itself at its first read,
// every cheaper way of asking gives the same facts, and the journal is
// known under each of its names. The other Windows tests of the platform
// layer are in windows_test.cc, windows_dates_test.cc and
// windows_console_test.cc; the helpers they share in
// tests/windows_platform_util.h.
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

using test::Native;
using test::TicksOf;
using test::TicksOfSeconds;

using WindowsPlatformTest = test::DirTest;

// An open of an existing file for reading is answered by the file's
// attributes: what it says, and what the first read then says, must be
// what a real open says.
TEST_F(WindowsPlatformTest, AnsweredOpensAgreeWithRealOnes) {
  test::WriteFile(Path("FILE.TXT"), "data");
  test::WriteFile(Path("RO.TXT"), "read only");
  ASSERT_TRUE(test::ChangeAttributes(Path("RO.TXT"), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(fs::create_directory(Path("DIR")));
  struct Case {
    std::string name;
    USHORT result;  // of the open, both ways
  };
  const Case cases[] = {
      {"FILE.TXT", NO_ERROR},
      {"RO.TXT", NO_ERROR},
      {"GONE.TXT", ERROR_FILE_NOT_FOUND},
      {"NODIR\\FILE.TXT", ERROR_PATH_NOT_FOUND},
      {"FILE.TXT\\FILE.TXT", ERROR_PATH_NOT_FOUND},
      {"DIR", ERROR_ACCESS_DENIED},
      {"NUL", ERROR_ACCESS_DENIED},
      {"AUX.TXT", ERROR_ACCESS_DENIED},
  };
  const char* const ways[] = {"opened", "answered", "answered by a listing"};
  for (const Case& c : cases) {
    const std::string path = Native(Path(c.name));
    std::string read[3];
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(c.name + " " + ways[way]);
      const bool lazy = way > 0;
      if (way == 2) test::ListForProbes(Native(dir_.path()));
      core::UseLazyOpens(lazy);
      HFILE handle = kNoHandle;
      EXPECT_EQ(c.result,
                OpenExisting(kModeReadDenyWrite, &handle, path.c_str()));
      core::UseLazyOpens(true);
      if (handle == kNoHandle) continue;
      FILESTATUS status{};
      EXPECT_EQ(NO_ERROR, DosQFileInfo(handle, 1, &status, sizeof status));
      char buffer[64];
      USHORT got = 0;
      EXPECT_EQ(NO_ERROR, DosRead(handle, buffer, sizeof buffer, &got));
      read[way] = std::string(buffer, got) + " " +
                  std::to_string(status.cbFile) + " " +
                  std::to_string(status.fdateLastWrite.word) + ":" +
                  std::to_string(status.ftimeLastWrite.word) + " " +
                  std::to_string(status.attrFile);
      EXPECT_EQ(NO_ERROR, CloseFile(handle));
    }
    test::StopListingForProbes();
    EXPECT_EQ(read[0], read[1]) << c.name;
    EXPECT_EQ(read[0], read[2]) << c.name;
  }
}

// Where the source's directory is listed for the pairing of names, a probe
// of a name it lists may take what the listing told, as an answer a moment
// old: once per name, and never after a change of the run's own or once the
// moment has passed. Each case saves FILE.TXT after the listing; `listed`
// says whether the probe may still give the date the listing saw.
std::int64_t gClockBase = 0;
TEST_F(WindowsPlatformTest,
       AListedNamesakeIsAnsweredOnlyWhileItsListingMayStand) {
  const std::time_t seen = test::Utc(2024, 3, 5, 14, 7, 10);
  const std::time_t saved = test::Utc(2024, 6, 1, 9, 14, 0);
  struct Case {
    const char* what;
    const char* asked;
    void (*between)(const std::string& dir);
    bool listed;
  };
  const auto probe = [](const std::string& path) {
    os::Facts facts;
    os::Error error = 1;
    EXPECT_TRUE(os::Probe(path.c_str(), os::Access::kRead, &facts, &error));
    EXPECT_EQ(0, error);
    return facts;
  };
  static const auto probeFirst = [](const std::string& dir) {
    os::Facts facts;
    os::Error error = 0;
    os::Probe((dir + "\\FILE.TXT").c_str(), os::Access::kRead, &facts, &error);
  };
  const Case cases[] = {
      {"asked once", "FILE.TXT", [](const std::string&) {}, true},
      {"asked again", "FILE.TXT", probeFirst, false},
      {"under another case of its letters", "file.txt",
       [](const std::string&) {}, false},
      {"after the run made a file", "FILE.TXT",
       [](const std::string& dir) {
         os::File file = os::kNoFile;
         ASSERT_EQ(0, os::Open((dir + "\\MADE.TXT").c_str(), os::Access::kWrite,
                               os::Disposition::kCreateNew, &file));
         EXPECT_EQ(0, os::Close(file));
       },
       false},
      {"after the run dated another file", "FILE.TXT",
       [](const std::string& dir) {
         const os::Stamp stamp = {test::Utc(2020, 1, 1, 0, 0, 0), 0};
         EXPECT_EQ(0,
                   os::SetTimesOf((dir + "\\OTHER.TXT").c_str(), stamp, stamp));
       },
       false},
      {"over two seconds later", "FILE.TXT",
       [](const std::string&) {
         gClockBase = os::MonotonicMicroseconds();
         os::windows::TestHooks().monotonicMicroseconds = [] {
           return gClockBase + 2100000;
         };
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    const std::string native = Native(dir.path());
    test::WriteFile(native + "\\FILE.TXT", "listed", seen);
    test::WriteFile(native + "\\OTHER.TXT", "other", seen);
    test::HooksScope scope;
    test::ListForProbes(native);
    test::SetWriteTicks(native + "\\FILE.TXT", TicksOfSeconds(saved));
    c.between(native);
    EXPECT_EQ(c.listed ? seen : saved,
              probe(native + "\\" + c.asked).write.seconds);
    test::StopListingForProbes();
  }
}

// The source's file saved after its directory was listed, newer now than
// the target's: the listing's answer said it was older, but the copy that
// would overwrite it looks at it again, and it is taken up afresh.
TEST_F(WindowsPlatformTest, ASourceSavedAfterItsListingIsNeverOverwritten) {
  const std::string src = Native(Path("src"));
  const std::string disk = Native(Path("disk"));
  ASSERT_TRUE(fs::create_directory(src));
  ASSERT_TRUE(fs::create_directory(disk));
  test::WriteFile(src + "\\NOTES.TXT", "mine", test::Utc(2023, 3, 3, 3, 3, 4));
  test::WriteFile(disk + "\\NOTES.TXT", "newer",
                  test::Utc(2024, 6, 1, 9, 14, 0));
  const FILEFINDBUF entry = test::EntryOf(disk + "\\NOTES.TXT");
  test::ListForProbes(src);
  test::WriteFile(src + "\\NOTES.TXT", "saved later",
                  test::Utc(2025, 1, 2, 8, 30, 0));
  char sourceDir[kPathSize];
  char targetDir[kPathSize];
  std::snprintf(sourceDir, sizeof sourceDir, "%s\\", src.c_str());
  std::snprintf(targetDir, sizeof targetDir, "%s\\", disk.c_str());
  SyncOptions options = kDefaultOptions;
  options.ask = 0;
  test::ScreenCapture screen;
  SyncFile(entry, sourceDir, options, "NOTES.TXT", targetDir);
  const std::string shown = screen.Take();
  test::StopListingForProbes();
  EXPECT_EQ("saved later", test::ReadFile(src + "\\NOTES.TXT"));
  EXPECT_EQ("saved later", test::ReadFile(disk + "\\NOTES.TXT"));
  EXPECT_EQ(std::string("   updating ") + sourceDir +
                "NOTES.TXT, 3 Mar 123, 3:03, +1 bytes\r\n  replacing " +
                targetDir + "NOTES.TXT, 1 Jun 124, 9:14, +6 bytes\r\n",
            shown);
  EXPECT_EQ(0, options.updatedCount);
  EXPECT_EQ(1, options.replacedCount);
  EXPECT_EQ(0, options.failedCount);
}

// Between an answered open and its first read the name may come to hold
// another file, or none: the read must never take what it finds for the
// file the open answered.
TEST_F(WindowsPlatformTest, AnsweredFileMustStillBeItselfAtItsFirstRead) {
  const std::time_t answered = test::Utc(2024, 3, 5, 14, 7, 10);
  struct Case {
    const char* what;
    // Changes the file; returns a handle it holds open, if any.
    HANDLE (*change)(const std::string& path);
    USHORT result;  // of the first read
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) { return INVALID_HANDLE_VALUE; },
       NO_ERROR},
      {"held open by a writer",
       [](const std::string& path) {
         return CreateFileW(test::Wide(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
       },
       ERROR_SHARING_VIOLATION},
      {"removed",
       [](const std::string& path) {
         EXPECT_TRUE(DeleteFileW(test::Wide(path).c_str()));
         return INVALID_HANDLE_VALUE;
       },
       ERROR_FILE_NOT_FOUND},
      {"replaced by another file of the same date",
       [](const std::string& path) {
         test::WriteFile(path + ".NEW", "other data",
                         test::Utc(2024, 3, 5, 14, 7, 10));
         EXPECT_TRUE(MoveFileExW(test::Wide(path + ".NEW").c_str(),
                                 test::Wide(path).c_str(),
                                 MOVEFILE_REPLACE_EXISTING));
         return INVALID_HANDLE_VALUE;
       },
       ERROR_ACCESS_DENIED},
      {"rewritten with a new date",
       [](const std::string& path) {
         test::WriteFile(path, "data", test::Utc(2024, 6, 1, 9, 14, 0));
         return INVALID_HANDLE_VALUE;
       },
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    const std::string path = Native(dir / "FILE.TXT");
    test::WriteFile(path, "data", answered);
    HFILE handle = kNoHandle;
    ASSERT_EQ(NO_ERROR,
              OpenExisting(kModeReadDenyWrite, &handle, path.c_str()));
    const HANDLE holder = c.change(path);
    char buffer[16];
    USHORT got = 0;
    EXPECT_EQ(c.result, DosRead(handle, buffer, sizeof buffer, &got));
    EXPECT_EQ(c.result == NO_ERROR ? "data" : "", std::string(buffer, got));
    EXPECT_EQ(NO_ERROR, CloseFile(handle));
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
  }
}

// Facts are asked in cheaper ways where the volume is known from the
// directory: every way must give what the system says of the file itself.
TEST_F(WindowsPlatformTest, EveryWayOfAskingGivesTheSameFacts) {
  const std::string path = Native(Path("FILE.TXT"));
  test::WriteFile(path, "some data", test::Utc(2024, 3, 5, 14, 7, 10));
  const HANDLE own = CreateFileW(test::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, own);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(own, &info));
  CloseHandle(own);
  const auto expect = [&](const os::Facts& facts) {
    EXPECT_EQ(info.dwVolumeSerialNumber, facts.device);
    EXPECT_EQ(std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow,
              facts.inode);
    EXPECT_EQ(9u, facts.size);
    EXPECT_EQ(os::Kind::kRegular, facts.kind);
    EXPECT_EQ(TicksOf(info.ftLastWriteTime),
              TicksOfSeconds(facts.write.seconds) + facts.write.nanos / 100);
  };
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "by name, links followed" : "by name");
    os::Facts facts;
    ASSERT_EQ(0, os::StatusOf(path.c_str(), follow, &facts));
    expect(facts);
  }
  {
    // Without its identity, which only an open tells here.
    SCOPED_TRACE("quickly, by name");
    os::Facts facts;
    ASSERT_EQ(0, os::QuickStatusOf(path.c_str(), &facts));
    EXPECT_FALSE(facts.identified);
    facts.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    expect(facts);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              os::QuickStatusOf(Native(Path("GONE.TXT")).c_str(), &facts));
    EXPECT_EQ(
        ERROR_PATH_NOT_FOUND,
        os::QuickStatusOf(Native(Path("GONE\\FILE.TXT")).c_str(), &facts));
    ASSERT_TRUE(fs::create_directory(Path("DIR")));
    ASSERT_EQ(0, os::QuickStatusOf(Native(Path("DIR")).c_str(), &facts));
    EXPECT_EQ(os::Kind::kDirectory, facts.kind);
    EXPECT_TRUE(facts.identified) << "a directory is asked by an open";
  }
  {
    SCOPED_TRACE("opened");
    os::File file = os::kNoFile;
    ASSERT_EQ(0, os::Open(path.c_str(), os::Access::kRead,
                          os::Disposition::kExisting, &file));
    os::Facts facts;
    EXPECT_EQ(0, os::StatusOfFile(file, &facts));
    EXPECT_EQ(0, os::Close(file));
    expect(facts);
  }
  {
    SCOPED_TRACE("made");
    const std::string made = Native(Path("MADE.TXT"));
    os::File file = os::kNoFile;
    ASSERT_EQ(0, os::Open(made.c_str(), os::Access::kWrite,
                          os::Disposition::kCreateNew, &file));
    os::Facts facts;
    EXPECT_EQ(0, os::StatusOfFile(file, &facts));
    const os::Stamp stamp = {test::Utc(2024, 3, 5, 14, 7, 10), 0};
    EXPECT_EQ(0, os::SetTimes(file, &stamp, &stamp));
    EXPECT_EQ(0, os::Close(file));
    os::Facts named;
    ASSERT_EQ(0, os::StatusOf(made.c_str(), true, &named));
    EXPECT_TRUE(os::SameFile(facts, named));
    EXPECT_EQ(stamp.seconds, named.write.seconds);
  }
}

// A listing has no identities: the run's journal is told by the name it is
// listed under, and by its identity wherever it has more names than one.
TEST_F(WindowsPlatformTest, TheJournalIsKnownUnderEachOfItsNames) {
  struct Case {
    const char* what;
    const char* link;                 // a second name of the journal, or null
    std::vector<std::string> others;  // what the search still finds
  };
  const Case cases[] = {
      {"one name", nullptr, {"OTHER.TXT"}},
      {"a hard link beside it", "LINKED.LOG", {"OTHER.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    const std::string journal = Native(dir / "journal.log");
    test::WriteFile(Native(dir / "OTHER.TXT"), "other");
    HFILE handle = kNoHandle;
    ASSERT_EQ(NO_ERROR, CreateOrReplace(kModeReadWriteDenyWrite, &handle,
                                        journal.c_str()));
    if (c.link != nullptr) {
      ASSERT_TRUE(CreateHardLinkW(test::Wide(Native(dir / c.link)).c_str(),
                                  test::Wide(journal).c_str(), nullptr));
    }
    KeepOutOfSync(handle);
    EXPECT_EQ(c.others, test::Find(Native(dir / "*.*")));
    std::vector<std::string> names = {"journal.log", "OTHER.TXT"};
    if (c.link != nullptr) names.push_back(c.link);
    for (const std::string& name : names) {
      HFILE source = kNoHandle;
      ASSERT_EQ(NO_ERROR, OpenExisting(kModeReadDenyWrite, &source,
                                       Native(dir / name).c_str()))
          << name;
      EXPECT_EQ(name != "OTHER.TXT", IsKeptOut(source)) << name;
      EXPECT_EQ(NO_ERROR, CloseFile(source));
    }
    EXPECT_EQ(NO_ERROR, CloseFile(handle));
  }
}

}  // namespace
