// Tests of the copy service through the family calls, on the real file
// system: what every edition must do alike. A copy carries data and dates,
// a copy after a comparison copies the file that was found or nothing, a
// failed copy leaves the target as it was, and a long name keeps its
// temporary within the name limit. The rest of the platform layer is tested
// in platform_test.cc, what a copy does after its temporary failed in
// copy_test.cc, the copy service on POSIX in posix_copy_test.cc.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;

// The same fixture as posix_test.cc's, so that the files share the suite.
using PlatformTest = test::DirTest;

using test::kReadOnly;

// ---------------------------------------------------------------------------
// The copy service

TEST_F(PlatformTest, CopyCarriesDataAndDates) {
  const std::string from = Path("FROM.TXT");
  const std::string to = Path("TO.TXT");
  test::WriteFile(from, std::string(3 << 20, 'n') + "end");
  const test::Instant accessed = {test::Utc(2003, 3, 3, 3, 3, 3), 250000000};
  const test::Instant written = {test::Utc(2004, 4, 4, 4, 4, 5), 750000000};
  ASSERT_TRUE(test::SetTimes(from, accessed, written));
  test::WriteFile(to, "old content that is longer than nothing");

  ASSERT_EQ(DosCopy(from.c_str(), to.c_str(), 1, 0), NO_ERROR);
  // Taken before reading moves the access time.
  const test::Facts facts = test::FactsOf(to);
  EXPECT_EQ(test::ReadFile(to), test::ReadFile(from));
  EXPECT_EQ(facts.written, written.seconds);
  EXPECT_EQ(facts.accessed, accessed.seconds);
  EXPECT_TRUE(test::Hidden(dir_.path()).empty());

  // Both sides now look the same to the comparison.
  ASSERT_TRUE(fs::create_directory(Path("A")));
  ASSERT_EQ(DosCopy(from.c_str(), Path("A/TO.TXT").c_str(), 1, 0), NO_ERROR);
  FILEFINDBUF left{};
  FILEFINDBUF right{};
  HDIR dir = kNoHandle;
  USHORT count = 1;
  ASSERT_EQ(DosFindFirst(to.c_str(), &dir, 0, &left, sizeof left, &count, 0),
            NO_ERROR);
  DosFindClose(dir);
  dir = kNoHandle;
  ASSERT_EQ(DosFindFirst(Path("A/TO.TXT").c_str(), &dir, 0, &right,
                         sizeof right, &count, 0),
            NO_ERROR);
  DosFindClose(dir);
  EXPECT_EQ(left.fdateLastWrite.word, right.fdateLastWrite.word);
  EXPECT_EQ(left.ftimeLastWrite.word, right.ftimeLastWrite.word);
  EXPECT_EQ(left.cbFile, right.cbFile);
}

// The path of `name` in the directory of `path`.
std::string Beside(const std::string& path, const char* name) {
  return path.substr(0, path.find_last_of("/\\") + 1) + name;
}

// A copy after a comparison copies the file that was found or nothing:
// another file put at its name meanwhile (of the same date and size), one
// saved since, or none at all is a change. The same of the file it
// overwrites, looked at just before the copy takes its place, and of a name
// that had no file.
TEST_F(PlatformTest, CopyComparedCopiesOnlyTheFileFound) {
  struct Case {
    const char* what;
    void (*change)(const std::string& from, const std::string& other);
    USHORT expected;
  };
  const std::time_t when = test::Utc(2010, 1, 1, 0, 0, 0);
  const Case cases[] = {
      {"the file found", [](const std::string&, const std::string&) {},
       NO_ERROR},
      {"another file of that date and size renamed over it",
       [](const std::string& from, const std::string& other) {
         fs::rename(other, from);
       },
       kFileChanged},
      {"saved with another date",
       [](const std::string& from, const std::string&) {
         test::WriteFile(from, "data", test::Utc(2011, 1, 1, 0, 0, 0));
       },
       kFileChanged},
      {"gone",
       [](const std::string& from, const std::string&) { fs::remove(from); },
       kFileChanged},
      {"the file overwritten saved with another date",
       [](const std::string& from, const std::string&) {
         test::WriteFile(Beside(from, "TO.TXT"), "old",
                         test::Utc(1991, 1, 1, 0, 0, 0));
       },
       kFileChanged},
      {"the file overwritten saved at another size",
       [](const std::string& from, const std::string&) {
         test::WriteFile(Beside(from, "TO.TXT"), "edit",
                         test::Utc(1990, 1, 1, 0, 0, 0));
       },
       kFileChanged},
      {"the file overwritten replaced by another of that date and size",
       [](const std::string& from, const std::string& other) {
         test::WriteFile(other, "new", test::Utc(1990, 1, 1, 0, 0, 0));
         fs::rename(other, Beside(from, "TO.TXT"));
       },
       kFileChanged},
  };
  const std::string from = Path("FROM.TXT");
  const std::string other = Path("OTHER.TXT");
  const std::string to = Path("TO.TXT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(from, "data", when);
    test::WriteFile(other, "priv", when);
    test::WriteFile(to, "old", test::Utc(1990, 1, 1, 0, 0, 0));
    // As the run holds it once it asks about the file: with its identity,
    // which a listing alone may not give.
    FILEFINDBUF found{};
    ASSERT_EQ(FindFile(from.c_str(), &found), NO_ERROR);
    FILEFINDBUF overwritten{};
    ASSERT_EQ(FindFile(to.c_str(), &overwritten), NO_ERROR);
    const std::string before = test::ReadFile(to);
    c.change(from, other);
    const std::string changed = test::ReadFile(to);
    EXPECT_EQ(
        CopyCompared(from.c_str(), found, to.c_str(), &overwritten, nullptr),
        c.expected);
    EXPECT_EQ(test::ReadFile(to), c.expected == NO_ERROR ? "data" : changed);
    EXPECT_TRUE(test::Hidden(dir_.path()).empty());
    fs::remove(other);
  }
  // A name that had no file when compared: one made there since stays.
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "a file made where none was" : "still none");
    fs::remove(to);
    test::WriteFile(from, "data", when);
    FILEFINDBUF found{};
    ASSERT_EQ(FindFile(from.c_str(), &found), NO_ERROR);
    if (made) test::WriteFile(to, "mine", test::Utc(1990, 1, 1, 0, 0, 0));
    EXPECT_EQ(CopyCompared(from.c_str(), found, to.c_str(), nullptr, nullptr),
              made ? kFileChanged : NO_ERROR);
    EXPECT_EQ(test::ReadFile(to), made ? "mine" : "data");
    EXPECT_TRUE(test::Hidden(dir_.path()).empty());
  }
}

TEST_F(PlatformTest, FailedCopiesLeaveTargetsAsTheyWere) {
  test::WriteFile(Path("SRC.TXT"), "new");
  test::WriteFile(Path("OLD.TXT"), "old", test::Utc(1990, 1, 1, 0, 0, 0));
  test::WriteFile(Path("RO.TXT"), "read-only", test::Utc(1990, 1, 1, 0, 0, 0));
  fs::permissions(Path("RO.TXT"), kReadOnly);
  ASSERT_TRUE(fs::create_directory(Path("DIR")));
  struct Case {
    const char* from;
    const char* to;
    USHORT result;
  };
  const Case cases[] = {
      {"MISSING.TXT", "OLD.TXT", ERROR_FILE_NOT_FOUND},
      {"DIR", "OLD.TXT", ERROR_ACCESS_DENIED},
      {"SRC.TXT", "RO.TXT", ERROR_ACCESS_DENIED},
      {"SRC.TXT", "DIR", ERROR_ACCESS_DENIED},
      {"SRC.TXT", "NOWHERE/OLD.TXT", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(DosCopy(Path(c.from).c_str(), Path(c.to).c_str(), 1, 0),
              c.result);
    EXPECT_EQ(test::ReadFile(Path("OLD.TXT")), "old");
    EXPECT_EQ(test::ModTime(Path("OLD.TXT")), test::Utc(1990, 1, 1, 0, 0, 0));
    EXPECT_EQ(test::ReadFile(Path("RO.TXT")), "read-only");
    EXPECT_EQ(test::ModTime(Path("RO.TXT")), test::Utc(1990, 1, 1, 0, 0, 0));
    EXPECT_TRUE(test::Hidden(dir_.path()).empty());
    EXPECT_TRUE(test::ListDir(Path("DIR")).empty());
  }
  EXPECT_EQ(test::ListDir(dir_.path()),
            (std::vector<std::string>{"DIR", "OLD.TXT", "RO.TXT", "SRC.TXT"}));
}

TEST_F(PlatformTest, CopyWithLongNameKeepsTemporaryWithinNameLimit) {
  // The temporary adds a prefix and a suffix to the name it stands in for.
  const std::string longName(250, 'L');
  test::WriteFile(Path("SRC.TXT"), "new");
  test::WriteFile(Path(longName), "old");
  EXPECT_EQ(DosCopy(Path("SRC.TXT").c_str(), Path(longName).c_str(), 1, 0),
            NO_ERROR);
  EXPECT_EQ(test::ReadFile(Path(longName)), "new");
  EXPECT_TRUE(test::Hidden(dir_.path()).empty());
}

}  // namespace
