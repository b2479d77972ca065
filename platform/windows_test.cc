// Tests of the platform layer that only Windows has, through the family
// calls: share modes and the read-only attribute, what a search leaves out,
// names in every script and the computer's identity. The answers given
// without asking the system again (answered opens, a listing's answer, the
// cheaper ways of asking) are tested in windows_answers_test.cc, the dates
// of volumes that keep local time in windows_dates_test.cc, the console's
// keys, Ctrl-C and the progress line in windows_console_test.cc; the helpers
// they share are in tests/windows_platform_util.h. Where wine cannot make
// the case (reparse points) the hooks of the Windows primitives stand in
// for the system.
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
using test::TicksOfSeconds;

using WindowsPlatformTest = test::DirTest;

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

// A copy over a file takes its place by a rename: the file there keeps how
// the replaced one was shown, and is not hidden the way the copy's temporary
// was. (Its creation time is kept too, where the system keeps one: wine
// gives the last-write time for it.)
TEST_F(WindowsPlatformTest, AReplacementKeepsWhatTheReplacedFileShowed) {
  for (const DWORD shown : {DWORD{0}, DWORD{FILE_ATTRIBUTE_HIDDEN}}) {
    SCOPED_TRACE(shown == 0 ? "shown" : "hidden");
    const test::TempDir dir;
    const std::string src = Native(dir / "SRC.TXT");
    const std::string old = Native(dir / "OLD.TXT");
    test::WriteFile(src, "new text", test::Utc(2024, 6, 1, 9, 14, 0));
    test::WriteFile(old, "old", test::Utc(2024, 3, 5, 14, 7, 10));
    if (shown != 0) {
      ASSERT_TRUE(test::ChangeAttributes(old, shown));
    }
    ASSERT_EQ(NO_ERROR, DosCopy(src.c_str(), old.c_str(), 1, 0));
    EXPECT_EQ("new text", test::ReadFile(old));
    WIN32_FILE_ATTRIBUTE_DATA after;
    ASSERT_TRUE(GetFileAttributesExW(test::Wide(old).c_str(),
                                     GetFileExInfoStandard, &after));
    EXPECT_EQ(shown, after.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ((std::vector<std::string>{"OLD.TXT", "SRC.TXT"}),
              test::ListWide(dir.path()))
        << "no temporary is left";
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

// The search's listing also serves the index of its names, made once the
// search has begun: whatever it gave before, it gives every file once, each
// with its own facts.
TEST_F(WindowsPlatformTest, ASearchThatServesItsIndexGivesEachFileOnce) {
  const std::string target = Native(Path("T"));
  const std::string source = Native(Path("S")) + "\\";
  ASSERT_TRUE(fs::create_directory(target));
  ASSERT_TRUE(fs::create_directory(Path("S")));
  std::map<std::string, std::string> files;  // name, what a search gives
  const auto given = [](const FILEFINDBUF& entry) {
    return std::to_string(entry.cbFile) + " " +
           std::to_string(entry.fdateLastWrite.word) + ":" +
           std::to_string(entry.ftimeLastWrite.word) + " " +
           std::to_string(entry.attrFile);
  };
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%03d.TXT", i);
    test::WriteFile(target + "\\" + name, std::string(i % 7, 'x'),
                    test::Utc(2024, 1, 1, 0, 0, 0) + 2 * i);
    files[name] = given(test::EntryOf(target + "\\" + name));
  }
  for (const std::string pattern : {"*", "F29*"}) {
    SCOPED_TRACE(pattern);
    std::map<std::string, std::string> expected;
    for (const auto& [name, facts] : files) {
      if (pattern == "*" || name.rfind("F29", 0) == 0) expected[name] = facts;
    }
    std::map<std::string, std::string> found;
    FILEFINDBUF entry{};
    HDIR dir = kNoHandle;
    USHORT count = 1;
    ASSERT_EQ(NO_ERROR, DosFindFirst((target + "\\" + pattern).c_str(), &dir, 0,
                                     &entry, sizeof entry, &count, 0));
    LookAhead(dir, source.c_str());
    USHORT result = NO_ERROR;
    while (result == NO_ERROR) {
      EXPECT_TRUE(found.emplace(entry.achName, given(entry)).second)
          << entry.achName << " given twice";
      count = 1;
      result = DosFindNext(dir, &entry, sizeof entry, &count);
    }
    EXPECT_EQ(ERROR_NO_MORE_FILES, result);
    EXPECT_EQ(NO_ERROR, DosFindClose(dir));
    EXPECT_EQ(expected, found);
  }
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

// The computer's identity is the installation's MachineGuid, as the
// registry holds it; the variable for tests stands in for it.
TEST(ComputerIdentityTest, TheMachineGuidOrTheVariableForTests) {
  wchar_t guid[64];
  DWORD bytes = sizeof guid;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
                   L"MachineGuid", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                   nullptr, guid, &bytes) != ERROR_SUCCESS)
    GTEST_SKIP() << "no MachineGuid in this installation's registry";
  SetEnvironmentVariableW(L"TARNIS_COMPUTER_ID", nullptr);
  char out[256];
  ASSERT_EQ(NO_ERROR, ComputerIdentity(out, sizeof out));
  EXPECT_EQ(test::Utf8(guid), out);
  SetEnvironmentVariableW(L"TARNIS_COMPUTER_ID", L"id-test");
  ASSERT_EQ(NO_ERROR, ComputerIdentity(out, sizeof out));
  EXPECT_STREQ("id-test", out);
  SetEnvironmentVariableW(L"TARNIS_COMPUTER_ID", nullptr);
}

}  // namespace
