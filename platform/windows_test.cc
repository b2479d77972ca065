// Tests of the platform layer that only Windows has, through the family
// calls: share modes and the read-only attribute, what a search leaves out,
// names in every script, the dates of volumes that keep local time, the
// console's keys and Ctrl-C. Where wine cannot make the case (reparse
// points, FAT volumes, today's offset from UTC, key events) the hooks of the
// Windows primitives stand in for the system.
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
#include "tests/windows_util.h"

namespace {

namespace fs = std::filesystem;

using WindowsPlatformTest = test::DirTest;

// `path` with the system's separator only: the temporary directory comes
// as "C:\\...\\Temp\\" and the helpers add "/NAME".
std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 1 && path[i] == '\\' && out.back() == '\\') continue;
    out += path[i];
  }
  return out;
}

// The entry a search for exactly `path` delivers.
FILEFINDBUF EntryOf(const std::string& path) {
  FILEFINDBUF entry{};
  HDIR dir = kNoHandle;
  USHORT count = 1;
  EXPECT_EQ(NO_ERROR, DosFindFirst(path.c_str(), &dir, 0, &entry, sizeof entry,
                                   &count, 0))
      << path;
  DosFindClose(dir);
  return entry;
}

std::int64_t TicksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) |
                                   time.dwLowDateTime);
}

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t k1601To1970 = 11644473600;

std::int64_t TicksOfSeconds(std::int64_t seconds) {
  return (seconds + k1601To1970) * kTicksPerSecond;
}

// The last-write time of `path` as the system gives it, to the tick.
std::int64_t WriteTicks(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(test::Wide(path).c_str(), GetFileExInfoStandard,
                            &data))
    return -1;
  return TicksOf(data.ftLastWriteTime);
}

void SetWriteTicks(const std::string& path, std::int64_t ticks) {
  const auto bits = static_cast<std::uint64_t>(ticks);
  const FILETIME time = {static_cast<DWORD>(bits),
                         static_cast<DWORD>(bits >> 32)};
  const HANDLE file =
      CreateFileW(test::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file) << path;
  EXPECT_TRUE(SetFileTime(file, nullptr, &time, &time));
  CloseHandle(file);
}

// ---------------------------------------------------------------------------
// Share modes, the read-only attribute, directories

// Each case makes SRC.TXT (new) and OLD.TXT (old) and then something that
// must keep the copy from SRC.TXT over OLD.TXT from happening.
TEST_F(WindowsPlatformTest, CopiesThatMustNotHappenLeaveBothSidesAlone) {
  const std::time_t srcTime = test::Utc(2024, 6, 1, 9, 14, 0);
  const std::time_t oldTime = test::Utc(2024, 3, 5, 14, 7, 10);
  struct Case {
    const char* what;
    const char* held;  // held open for writing by another handle, or null
    DWORD heldShare;   // what that handle lets others do
    DWORD attributes;  // given to OLD.TXT
    bool oldIsDirectory;
    USHORT result;
  };
  const Case cases[] = {
      {"the source is being written, others may read", "SRC.TXT",
       FILE_SHARE_READ, 0, false, ERROR_SHARING_VIOLATION},
      {"the source is being written, others may write too", "SRC.TXT",
       FILE_SHARE_READ | FILE_SHARE_WRITE, 0, false, ERROR_SHARING_VIOLATION},
      {"the target is being written, others may read", "OLD.TXT",
       FILE_SHARE_READ, 0, false, ERROR_SHARING_VIOLATION},
      {"the target is being written, others may write too", "OLD.TXT",
       FILE_SHARE_READ | FILE_SHARE_WRITE, 0, false, ERROR_SHARING_VIOLATION},
      {"the target is read-only", nullptr, 0, FILE_ATTRIBUTE_READONLY, false,
       ERROR_ACCESS_DENIED},
      {"the target is read-only and hidden", nullptr, 0,
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, false,
       ERROR_ACCESS_DENIED},
      {"the target is a directory named like a file", nullptr, 0, 0, true,
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    const std::string src = Native(dir / "SRC.TXT");
    const std::string old = Native(dir / "OLD.TXT");
    test::WriteFile(src, "new text", srcTime);
    if (c.oldIsDirectory) {
      ASSERT_TRUE(fs::create_directory(old));
      test::WriteFile(old + "\\INNER.TXT", "inner", oldTime);
    } else {
      test::WriteFile(old, "old", oldTime);
    }
    if (c.attributes != 0) {
      ASSERT_TRUE(test::ChangeAttributes(old, c.attributes));
    }
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (c.held != nullptr) {
      holder = CreateFileW(test::Wide(dir / c.held).c_str(), GENERIC_WRITE,
                           c.heldShare, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    }
    const auto before = test::Snapshot(dir.path());

    EXPECT_EQ(c.result, DosCopy(src.c_str(), old.c_str(), 1, 0));
    if (c.held != nullptr) {
      // Answered without an open; the open at the first read finds it.
      HFILE handle = kNoHandle;
      ASSERT_EQ(NO_ERROR, OpenExisting(kModeReadDenyWrite, &handle,
                                       Native(dir / c.held).c_str()));
      char byte = 0;
      USHORT got = 0;
      EXPECT_EQ(ERROR_SHARING_VIOLATION, DosRead(handle, &byte, 1, &got))
          << "a read that denies writing cannot share with a writer";
      EXPECT_EQ(NO_ERROR, CloseFile(handle));
      CloseHandle(holder);
    }
    EXPECT_EQ(before, test::Snapshot(dir.path()))
        << "nothing copied, nothing left behind";
    if (c.attributes != 0) {
      EXPECT_EQ(c.attributes, test::AttributesOf(old) & c.attributes);
    }
  }
}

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
  for (const Case& c : cases) {
    const std::string path = Native(Path(c.name));
    std::string read[2];
    for (const bool lazy : {false, true}) {
      SCOPED_TRACE(c.name + (lazy ? " answered" : " opened"));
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
      read[lazy] = std::string(buffer, got) + " " +
                   std::to_string(status.cbFile) + " " +
                   std::to_string(status.fdateLastWrite.word) + ":" +
                   std::to_string(status.ftimeLastWrite.word) + " " +
                   std::to_string(status.attrFile);
      EXPECT_EQ(NO_ERROR, CloseFile(handle));
    }
    EXPECT_EQ(read[0], read[1]) << c.name;
  }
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

TEST_F(WindowsPlatformTest, ReadOnlyAttributeRefusesEveryWrite) {
  // Under wine an administrator (root) may write such a file: the layer
  // must look at the attribute itself.
  const std::string name = Native(Path("RO.TXT"));
  test::WriteFile(name, "keep", test::Utc(2020, 1, 1, 0, 0, 0));
  ASSERT_TRUE(test::ChangeAttributes(name, FILE_ATTRIBUTE_READONLY));
  HFILE handle = kNoHandle;
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            OpenExisting(kModeReadWriteDenyWrite, &handle, name.c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            CreateOrReplace(kModeReadWriteDenyWrite, &handle, name.c_str()));
  EXPECT_EQ("keep", test::ReadWide(name));
  EXPECT_EQ(test::Utc(2020, 1, 1, 0, 0, 0), test::ModTime(name));
  ASSERT_EQ(NO_ERROR, OpenExisting(kModeReadDenyWrite, &handle, name.c_str()));
  FILESTATUS status{};
  EXPECT_EQ(NO_ERROR, DosQFileInfo(handle, 1, &status, sizeof status));
  EXPECT_EQ(1, status.attrFile);
  EXPECT_EQ(NO_ERROR, CloseFile(handle));
}

TEST_F(WindowsPlatformTest, DirectoriesNeverOpenAsFiles) {
  ASSERT_TRUE(fs::create_directory(Path("NOTES.TXT")));
  const std::string name = Native(Path("NOTES.TXT"));
  for (USHORT mode : {kModeReadDenyWrite, kModeReadWriteDenyWrite}) {
    SCOPED_TRACE(mode);
    HFILE handle = kNoHandle;
    EXPECT_EQ(ERROR_ACCESS_DENIED, OpenExisting(mode, &handle, name.c_str()));
    EXPECT_EQ(kNoHandle, handle);
  }
  HFILE handle = kNoHandle;
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            CreateOrReplace(kModeReadWriteDenyWrite, &handle, name.c_str()));
  USHORT first = NO_ERROR;
  EXPECT_EQ(std::vector<std::string>{}, test::Find(name, &first));
  EXPECT_EQ(ERROR_NO_MORE_FILES, first);
  EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"}, test::ListDir(dir_.path()));
}

// ---------------------------------------------------------------------------
// Searches

// A symbolic link, or a placeholder of cloud storage: wine makes neither.
DWORD MarkLinkAsReparsePoint(const wchar_t* name, DWORD attributes) {
  return std::wcscmp(name, L"LINK.TXT") == 0
             ? attributes | FILE_ATTRIBUTE_REPARSE_POINT
             : attributes;
}

TEST_F(WindowsPlatformTest, SearchLeavesOutWhatIsNoOrdinaryFile) {
  for (const char* name : {"A.TXT", "HIDDEN.TXT", "SYSTEM.TXT", "RO.TXT",
                           "ARCHIVE.TXT", "LINK.TXT", "page.html"})
    test::WriteFile(Path(name), name);
  ASSERT_TRUE(fs::create_directory(Path("DIR.TXT")));
  ASSERT_TRUE(
      test::ChangeAttributes(Path("HIDDEN.TXT"), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(
      test::ChangeAttributes(Path("SYSTEM.TXT"), FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(test::ChangeAttributes(Path("RO.TXT"), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(
      test::ChangeAttributes(Path("ARCHIVE.TXT"), FILE_ATTRIBUTE_ARCHIVE));
  const std::vector<std::string> ordinary = {"A.TXT", "ARCHIVE.TXT", "RO.TXT"};
  struct Case {
    const char* pattern;
    bool reparsePoints;  // the hook marks LINK.TXT
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.*",
       false,
       {"A.TXT", "ARCHIVE.TXT", "LINK.TXT", "RO.TXT", "page.html"}},
      {"*.*", true, {"A.TXT", "ARCHIVE.TXT", "RO.TXT", "page.html"}},
      {"*.TXT", true, ordinary},
      // The system's own matching would also take the name's 8.3 alias.
      {"*.HTM", false, {}},
      {"PAGE.HTML", false, {"page.html"}},
      {"HIDDEN.TXT", false, {}},
      {"LINK.TXT", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + (c.reparsePoints ? " (links)" : ""));
    test::HooksScope scope;
    if (c.reparsePoints)
      scope.hooks().listedAttributes = MarkLinkAsReparsePoint;
    EXPECT_EQ(c.names, test::Find(Path(c.pattern)));
  }
}

TEST_F(WindowsPlatformTest, NamesInEveryScriptRoundTrip) {
  const std::vector<std::string> names = {
      "R\xc3\xa9sum\xc3\xa9.txt",                              // Résumé
      "\xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1.TXT",  // Ελλάδα
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.doc",  // Привет
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",              // 日本語
      "\xf0\x9d\x84\x9e clef.txt",                             // beyond U+FFFF
  };
  ASSERT_TRUE(fs::create_directory(Path("OUT")));
  for (const std::string& name : names)
    ASSERT_TRUE(test::WriteWide(Native(Path(name)), "is " + name)) << name;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, test::Find(Path("*.*")));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string from = Native(Path(name));
    HFILE handle = kNoHandle;
    ASSERT_EQ(NO_ERROR,
              OpenExisting(kModeReadDenyWrite, &handle, from.c_str()));
    char buffer[64];
    USHORT got = 0;
    EXPECT_EQ(NO_ERROR, DosRead(handle, buffer, sizeof buffer, &got));
    EXPECT_EQ("is " + name, std::string(buffer, got));
    EXPECT_EQ(NO_ERROR, CloseFile(handle));
    EXPECT_EQ(NO_ERROR,
              DosCopy(from.c_str(), Native(Path("OUT/" + name)).c_str(), 1, 0));
    EXPECT_EQ("is " + name, test::ReadWide(Native(Path("OUT/" + name))));
  }
  EXPECT_EQ(sorted, test::ListWide(Native(Path("OUT"))));
}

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

// ---------------------------------------------------------------------------
// Keys

std::deque<INPUT_RECORD> gEvents;

bool NextTestEvent(INPUT_RECORD* event, bool) {
  if (gEvents.empty()) return false;  // the end of the input
  *event = gEvents.front();
  gEvents.pop_front();
  return true;
}

INPUT_RECORD Key(bool down, WORD vk, wchar_t character, DWORD state = 0) {
  INPUT_RECORD event{};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.wVirtualKeyCode = vk;
  event.Event.KeyEvent.uChar.UnicodeChar = character;
  event.Event.KeyEvent.dwControlKeyState = state;
  return event;
}
INPUT_RECORD Down(WORD vk, wchar_t character, DWORD state = 0) {
  return Key(true, vk, character, state);
}
INPUT_RECORD Up(WORD vk, wchar_t character, DWORD state = 0) {
  return Key(false, vk, character, state);
}

// A key that must never pass for an answer.
constexpr int kNoAnswer = -2;

TEST(WindowsKeyTest, EveryKeypressIsOneKey) {
  constexpr DWORD kAltGr = LEFT_CTRL_PRESSED | RIGHT_ALT_PRESSED;
  struct Case {
    const char* what;
    std::vector<INPUT_RECORD> events;
    std::vector<int> keys;  // what ReadKey gives, the end's N included
    std::string echo;
  };
  const Case cases[] = {
      {"a press and its release are one key",
       {Down('Y', L'y'), Up('Y', L'y'), Down('N', L'n'), Up('N', L'n')},
       {'y', 'n', 'N'},
       "ynN"},
      {"modifiers on their own are no keys",
       {Down(VK_SHIFT, 0, SHIFT_PRESSED), Down('Y', L'Y', SHIFT_PRESSED),
        Up('Y', L'Y', SHIFT_PRESSED), Up(VK_SHIFT, 0),
        Down(VK_CONTROL, 0, LEFT_CTRL_PRESSED), Up(VK_CONTROL, 0),
        Down(VK_MENU, 0, LEFT_ALT_PRESSED), Up(VK_MENU, 0),
        Down(VK_CAPITAL, 0, CAPSLOCK_ON)},
       {'Y', 'N'},
       "YN"},
      {"Esc without a character is a key",
       {Down(VK_ESCAPE, 0), Up(VK_ESCAPE, 0), Down('Y', L'y')},
       {0x1B, 'y', 'N'},
       "yN"},
      {"arrows and function keys are never an answer",
       {Down(VK_UP, 0, ENHANCED_KEY), Up(VK_UP, 0, ENHANCED_KEY),
        Down(VK_F1, 0), Down(VK_DELETE, 0, ENHANCED_KEY)},
       {kNoAnswer, kNoAnswer, kNoAnswer, 'N'},
       "N"},
      {"AltGr characters are keys",
       {Down(VK_CONTROL, 0, kAltGr), Down(VK_MENU, 0, kAltGr | ENHANCED_KEY),
        Down('Q', L'@', kAltGr), Up('Q', L'@', kAltGr),
        Down('E', L'\u20ac', kAltGr)},
       {'@', kNoAnswer, 'N'},
       "@\xe2\x82\xac"
       "N"},
      {"a character beyond U+FFFF is one key",
       {Down(0, L'\xd834'), Down(0, L'\xdd1e'), Down('N', L'n')},
       {kNoAnswer, 'n', 'N'},
       "\xf0\x9d\x84\x9e"
       "nN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::HooksScope scope;
    scope.hooks().nextKeyEvent = NextTestEvent;
    gEvents.assign(c.events.begin(), c.events.end());
    test::ScreenCapture screen;
    for (const int want : c.keys) {
      const int key = ReadKey(true);
      if (want == kNoAnswer) {
        EXPECT_GE(key, 256);
      } else {
        EXPECT_EQ(want, key);
      }
    }
    EXPECT_EQ(c.echo, screen.Take());
    EXPECT_TRUE(gEvents.empty());
  }
}

TEST(WindowsKeyTest, KeyWaitingSeesOnlyKeypresses) {
  test::HooksScope scope;
  scope.hooks().nextKeyEvent = NextTestEvent;
  gEvents = {Down(VK_SHIFT, 0, SHIFT_PRESSED), Up(VK_SHIFT, 0), Up('Y', L'y')};
  EXPECT_FALSE(KeyWaiting());
  gEvents = {Down(VK_SHIFT, 0, SHIFT_PRESSED), Down('Y', L'Y', SHIFT_PRESSED)};
  EXPECT_TRUE(KeyWaiting());
  EXPECT_TRUE(KeyWaiting()) << "looking does not take the key";
  EXPECT_EQ('Y', ReadKey(false));
  EXPECT_EQ('N', ReadKey(false));
}

// ---------------------------------------------------------------------------
// Ctrl-C

// Ended as Ctrl-C ends a program.
bool EndedByCtrlC(int status) {
  return static_cast<DWORD>(status) ==
         static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
}

std::string Variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = GetEnvironmentVariableW(name, value, 4096);
  return length == 0 || length >= 4096 ? "" : test::Utf8(value);
}

// Death tests run the test again in a new process, up to the statement: the
// directory that the first process made is passed on in the environment.
constexpr const wchar_t* kStopDirectory = L"TARNIS_TEST_STOP_DIRECTORY";

// A console of its own for the process, so that Ctrl-C can be sent to it
// (the suite's processes have none, or share wine's).
void OwnConsole() {
  FreeConsole();
  if (!AllocConsole()) std::_Exit(10);
}

void StopDuringCopy(const std::string& dir) {
  OwnConsole();
  os::Start(nullptr);
  // Ctrl-C once the temporary holds a part of the data.
  std::thread([dir] {
    for (int i = 0; i < 60000; ++i) {
      for (const std::string& name : test::ListWide(dir)) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (name[0] == '.' &&
            GetFileAttributesExW(test::Wide(dir + "\\" + name).c_str(),
                                 GetFileExInfoStandard, &data) &&
            data.nFileSizeLow >= (1u << 24)) {
          GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
          return;
        }
      }
      Sleep(1);
    }
  }).detach();
  DosCopy((dir + "\\BIG.DAT").c_str(), (dir + "\\OLD.DAT").c_str(), 1, 0);
  std::_Exit(3);  // the copy ended before Ctrl-C did
}

TEST(WindowsStopDeathTest, CtrlCDuringACopyLeavesNoTemporary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<test::TempDir> made;
  std::string dir = Variable(kStopDirectory);
  if (dir.empty()) {
    made.emplace();
    dir = Native(made->path());
    // Large enough that the copy is still under way when Ctrl-C arrives;
    // sparse, so that making it costs nothing.
    const HANDLE big =
        CreateFileW(test::Wide(dir + "\\BIG.DAT").c_str(), GENERIC_WRITE, 0,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, big);
    LARGE_INTEGER size;
    size.QuadPart = std::int64_t{2} << 30;
    EXPECT_TRUE(SetFilePointerEx(big, size, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(big));
    CloseHandle(big);
    test::WriteFile(dir + "\\OLD.DAT", "old", test::Utc(2020, 1, 1, 0, 0, 0));
    SetEnvironmentVariableW(kStopDirectory, test::Wide(dir).c_str());
  }
  EXPECT_EXIT(StopDuringCopy(dir), EndedByCtrlC, "");
  SetEnvironmentVariableW(kStopDirectory, nullptr);
  EXPECT_EQ((std::vector<std::string>{"BIG.DAT", "OLD.DAT"}),
            test::ListWide(dir))
      << "the temporary is removed";
  EXPECT_EQ("old", test::ReadWide(dir + "\\OLD.DAT"));
  EXPECT_EQ(test::Utc(2020, 1, 1, 0, 0, 0), test::ModTime(dir + "\\OLD.DAT"));
}

void StopDuringRewrite(const std::string& path) {
  OwnConsole();
  os::Start(nullptr);
  // What a copy in place does while it rewrites the file.
  const os::Stamp epoch = {
      UnpackTime(test::Date(1980, 1, 1), test::Time(0, 0, 0)), 0, true,
      test::Utc(1980, 1, 1, 0, 0, 0)};
  os::GuardInPlace(path.c_str(), epoch);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  Sleep(20000);
  std::_Exit(3);
}

TEST(WindowsStopDeathTest, CtrlCDuringARewriteInPlaceDatesThePart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::UseZone("UTC");
  std::optional<test::TempDir> made;
  std::string dir = Variable(kStopDirectory);
  if (dir.empty()) {
    made.emplace();
    dir = Native(made->path());
    test::WriteFile(dir + "\\PART.DAT", "half of the new",
                    test::Utc(2024, 6, 1, 9, 14, 0));
    SetEnvironmentVariableW(kStopDirectory, test::Wide(dir).c_str());
  }
  EXPECT_EXIT(StopDuringRewrite(dir + "\\PART.DAT"), EndedByCtrlC, "");
  SetEnvironmentVariableW(kStopDirectory, nullptr);
  EXPECT_EQ(test::Utc(1980, 1, 1, 0, 0, 0), test::ModTime(dir + "\\PART.DAT"))
      << "no run takes the part for a newer copy";
  EXPECT_EQ("half of the new", test::ReadWide(dir + "\\PART.DAT"));
}

// ---------------------------------------------------------------------------
// The progress line of a long copy

// The console's line under the cursor, without its trailing blanks, and the
// cursor's column after an "@".
std::string CursorLine(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return "no console";
  wchar_t text[256];
  DWORD got = 0;
  const COORD start = {0, info.dwCursorPosition.Y};
  ReadConsoleOutputCharacterW(
      console, text, std::min<DWORD>(256, static_cast<DWORD>(info.dwSize.X)),
      start, &got);
  std::string line;
  for (DWORD i = 0; i < got; ++i) line += static_cast<char>(text[i]);
  line.erase(line.find_last_not_of(' ') + 1);
  return line + "@" + std::to_string(info.dwCursorPosition.X);
}

// A clock on which a third of a second passes at every look, so that a copy
// of a few MiB shows its progress as a long one does; at each look it notes
// what the console shows, when there is one.
std::int64_t gSlowNow = 0;
HANDLE gWatched = INVALID_HANDLE_VALUE;
std::vector<std::string> gSeen;

std::int64_t SlowClock() {
  if (gWatched != INVALID_HANDLE_VALUE) {
    const std::string line = CursorLine(gWatched);
    if (gSeen.empty() || gSeen.back() != line) gSeen.push_back(line);
  }
  return gSlowNow += 300000;
}

// DosCopy of a sparse file of 8 MiB in `dir` on the slow clock, with
// standard error on `error` and progress allowed or not.
USHORT SlowCopy(const std::string& dir, HANDLE error, bool allowed) {
  const std::string from = dir + "\\NEW.DAT";
  const HANDLE big =
      CreateFileW(test::Wide(from).c_str(), GENERIC_WRITE, 0, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size;
  size.QuadPart = std::int64_t{8} << 20;
  EXPECT_TRUE(SetFilePointerEx(big, size, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(big));
  CloseHandle(big);
  test::HooksScope scope;
  scope.hooks().monotonicMicroseconds = SlowClock;
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, error);
  ShowCopyProgress(allowed);
  const USHORT result =
      DosCopy(from.c_str(), (dir + "\\OLD.DAT").c_str(), 1, 0);
  ShowCopyProgress(false);
  SetStdHandle(STD_ERROR_HANDLE, saved);
  return result;
}

TEST_F(WindowsPlatformTest, NoProgressOnStandardErrorThatIsAFile) {
  const std::string dir = Native(dir_.path());
  const HANDLE file =
      CreateFileW(test::Wide(dir + "\\err.txt").c_str(), GENERIC_WRITE, 0,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SlowCopy(dir, file, true), NO_ERROR);
  CloseHandle(file);
  EXPECT_EQ(test::ReadWide(dir + "\\err.txt"), "");
}

// Needs a real console: run the suite on a terminal, as
// scripts/console-run.py does, for wine to make one.
TEST_F(WindowsPlatformTest, ProgressShownOnAConsoleAndErased) {
  const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    GTEST_SKIP() << "no console to read the screen of";
  }
  const std::string dir = Native(dir_.path());
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "quiet");
    gWatched = console;
    gSeen.clear();
    EXPECT_EQ(SlowCopy(dir, console, allowed), NO_ERROR);
    gWatched = INVALID_HANDLE_VALUE;
    std::string seen;
    for (const std::string& line : gSeen) seen += line + "\n";
    const std::regex progress(
        "  [0-9.]+ MiB of 8\\.0 MiB, [0-9]+%, [0-9.]+ [KM]iB/s, [0-9:]+ "
        "left@[0-9]+");
    EXPECT_EQ(std::any_of(gSeen.begin(), gSeen.end(),
                          [&](const std::string& line) {
                            return std::regex_match(line, progress);
                          }),
              allowed)
        << seen;
    EXPECT_EQ(CursorLine(console), "@0")
        << "after the copy the line is blank, the cursor at its start";
  }
  CloseHandle(console);
}

}  // namespace
