// Tests of the platform layer through its public calls alone, on the real
// file system: what every edition must do alike. The copy service is tested
// in platform_copy_test.cc; the cases that need what only POSIX has (FIFOs,
// devices, links, the umask, errno, TARNIS_DRIVE_X, mounts, signals,
// terminals) are in posix_test.cc.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;

// The same fixture as posix_test.cc's, so that the two files share the suite.
using PlatformTest = test::DirTest;

using test::kReadOnly;
using test::Pack;
using test::Packed;

// ---------------------------------------------------------------------------
// Pure conversions

TEST(MatchWildcardTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.*", "NOTES.TXT", true},
      {"*.*", "README", true},  // ".*" stands for no extension too
      {"*.*", "a.b.c", true},
      {"NOTES.*", "NOTES", true},
      {"NOTES.*", "notes.txt", true},
      {"NOTES.*", "NOTESX", false},
      {"NOTES.*", "NOTE", false},
      {"NOTES.*", "NOTES.", true},
      {"*.TXT", "notes.txt", true},
      {"*.TXT", "notes.txt.bak", false},
      {"*.TXT", "TXT", false},
      {"NOTES.TXT", "notes.TXT", true},
      {"NOTES.TXT", "NOTES.TXTX", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"N?TES.TXT", "NOTES.TXT", true},
      {"N?TES.TXT", "NTES.TXT", false},
      {"??.*", "AB", true},
      {"??.*", "A", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*ab", "aab", true},  // needs the star widened after a false start
      {"*a", "*xa", true},   // a star in the name is just a character
      {"\xc3\xa9.txt", "\xc3\x89.txt", false},  // only ASCII folds
      {"[a].txt", "a.txt", false},              // no character classes
  };
  for (const Case& c : cases) {
    // The checks share one source line for the whole table, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match);
  }
}

// Guards the running time of the matcher as much as its answers: a version that retries every
// earlier star after a mismatch would hang here rather than fail.
TEST(MatchWildcardTest, HostilePatternsFinishQuickly) {
  // Exponential backtracking would not finish these within the test's life.
  const std::string name(255, 'a');
  std::string stars;
  for (int i = 0; i < 60; ++i) stars += "*a";
  // The name holds no 'b', so the match must fail. Plain recursion would first try every way of
  // spreading 255 letters over 60 stars.
  EXPECT_FALSE(MatchWildcard((stars + "b").c_str(), name.c_str()));
  // The 60 literal letters use up 60 of the 255 characters and the final star takes the other 195.
  EXPECT_TRUE(MatchWildcard((stars + "*").c_str(), name.c_str()));
  // A run of adjacent stars in front of a letter that is absent, together with the optional ".*"
  // ending, so that neither multiplies the work.
  EXPECT_FALSE(
      MatchWildcard((std::string(200, '*') + "b.*").c_str(), name.c_str()));
}

// The rows equate UTC seconds with the local date and time that PackTime yields, so they hold only
// while the local zone is UTC.
TEST_F(PlatformTest, PackTimeTable) {
  struct Case {
    const char* what;
    std::int64_t seconds;
    USHORT date;
    USHORT time;
  };
  // Seconds are stored halved: 31 becomes 15 and reads back as 30, and 59 becomes 29 and reads
  // back as 58. The lower clamp packs to date word 33 (year 0, month 1, day 1) and time 0, the
  // upper one to 127 * 512 + 12 * 32 + 31 = 65439. The INT64 extremes check that clamping copes
  // with values far outside what calendar conversion can represent.
  const Case cases[] = {
      {"ordinary", test::Utc(1990, 11, 5, 14, 7, 30),
       test::Date(1990, 11, 5).word, test::Time(14, 7, 30).word},
      {"odd second truncated", test::Utc(1990, 11, 5, 14, 7, 31),
       test::Date(1990, 11, 5).word, test::Time(14, 7, 30).word},
      {"leap day", test::Utc(2024, 2, 29, 23, 59, 59),
       test::Date(2024, 2, 29).word, test::Time(23, 59, 58).word},
      {"first moment", test::Utc(1980, 1, 1, 0, 0, 0),
       test::Date(1980, 1, 1).word, 0},
      {"before 1980", test::Utc(1979, 12, 31, 23, 59, 59),
       test::Date(1980, 1, 1).word, 0},
      {"epoch", 0, test::Date(1980, 1, 1).word, 0},
      {"far past", INT64_MIN, test::Date(1980, 1, 1).word, 0},
      {"last moment", test::Utc(2107, 12, 31, 23, 59, 59),
       test::Date(2107, 12, 31).word, test::Time(23, 59, 58).word},
      {"after 2107", test::Utc(2108, 1, 1, 0, 0, 0),
       test::Date(2107, 12, 31).word, test::Time(23, 59, 58).word},
      {"far future", INT64_MAX, test::Date(2107, 12, 31).word,
       test::Time(23, 59, 58).word},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Packed packed = Pack(c.seconds);
    EXPECT_EQ(packed.date, c.date);
    EXPECT_EQ(packed.time, c.time);
  }
}

TEST_F(PlatformTest, UnpackTimeInvertsPackTime) {
  // The samples have even seconds, so they survive packing exactly. 2038-01-19 03:14:08 is the
  // first second that a signed 32-bit count can't hold.
  const std::int64_t samples[] = {
      test::Utc(1980, 1, 1, 0, 0, 0),      test::Utc(1990, 11, 5, 14, 7, 30),
      test::Utc(1999, 12, 31, 23, 59, 58), test::Utc(2038, 1, 19, 3, 14, 8),
      test::Utc(2107, 12, 31, 23, 59, 58),
  };
  for (std::int64_t seconds : samples) {
    SCOPED_TRACE(seconds);
    const Packed packed = Pack(seconds);
    EXPECT_EQ(UnpackTime(FDATE{packed.date}, FTIME{packed.time}), seconds);
    // The added second is lost again, so the result is the even second below it. For the last
    // sample this is 23:59:59 in 2107, still inside the range.
    const Packed odd = Pack(seconds + 1);  // seconds are stored halved
    EXPECT_EQ(UnpackTime(FDATE{odd.date}, FTIME{odd.time}), seconds);
  }
}

TEST(PlatformStartDeathTest, NoEnvironmentBeforeStart) {
  // "threadsafe" runs the test in a fresh process, before any start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check runs in the child process, which reports through its exit status: 0 when DosGetEnv
  // refused, 1 when it answered. _Exit ends the child at once, without exit handlers or static
  // destructors.
  EXPECT_EXIT(
      {
        const char* environment = nullptr;
        const char* commandLine = nullptr;
        std::_Exit(DosGetEnv(&environment, &commandLine) != NO_ERROR ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Searches

TEST_F(PlatformTest, SearchReturnsOnlyVisibleRegularFiles) {
  test::WriteFile(Path("A.TXT"), "a");
  test::WriteFile(Path("b.doc"), "b");
  test::WriteFile(Path(".HIDDEN"), "h");
  ASSERT_TRUE(fs::create_directory(Path("SUB")));
  // A directory with a file's kind of name matches both patterns, so it has to be left out for
  // what it is and not for how it is spelled.
  ASSERT_TRUE(fs::create_directory(Path("DIR.TXT")));
  const std::vector<std::string> expected = {"A.TXT", "b.doc"};
  EXPECT_EQ(test::Find(Path("*.*")), expected);
  EXPECT_EQ(test::Find(Path("*")), expected);
}

TEST_F(PlatformTest, SearchMatchesPatternWithoutCase) {
  // The names differ in more than letter case, so they can exist side by side even on a file
  // system that ignores case.
  test::WriteFile(Path("NOTES.TXT"), "n");
  test::WriteFile(Path("notes"), "n");
  test::WriteFile(Path("report.doc"), "r");
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.txt", {"NOTES.TXT"}},
      {"NOTES.*", {"NOTES.TXT", "notes"}},
      {"REPORT.DOC", {"report.doc"}},
      {"?otes", {"notes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(test::Find(Path(c.pattern)), c.names);
  }
}

TEST_F(PlatformTest, SearchEntryCarriesDatesAndSize) {
  test::WriteFile(Path("F.TXT"), "twelve bytes",
                  test::Utc(1990, 11, 5, 14, 7, 31));
  FILEFINDBUF entry{};
  // This value asks DosFindFirst for a new handle, which is why it is set before the call and
  // compared with the result after it.
  HDIR dir = kNoHandle;
  USHORT count = 1;
  ASSERT_EQ(DosFindFirst(Path("*.*").c_str(), &dir, 0, &entry, sizeof entry,
                         &count, 0),
            NO_ERROR);
  EXPECT_NE(dir, kNoHandle);
  EXPECT_EQ(entry.fdateLastWrite.word, test::Date(1990, 11, 5).word);
  // The file was stamped at second 31; the packed time keeps 30.
  EXPECT_EQ(entry.ftimeLastWrite.word, test::Time(14, 7, 30).word);
  EXPECT_EQ(entry.cbFile, 12u);
  EXPECT_STREQ(entry.achName, "F.TXT");
  EXPECT_EQ(entry.cchName, 5);
  // The directory holds one file, so the second request already meets the end, and the count must
  // drop to 0 along with the code.
  EXPECT_EQ(DosFindNext(dir, &entry, sizeof entry, &count),
            ERROR_NO_MORE_FILES);
  EXPECT_EQ(count, 0);
  // Reaching the end doesn't close the search: the handle stays valid until this call, and a
  // second close is refused.
  EXPECT_EQ(DosFindClose(dir), NO_ERROR);
  EXPECT_EQ(DosFindClose(dir), ERROR_INVALID_HANDLE);
}

// Interleaves two searches to show that each handle keeps its own position. Both fill the same
// entry buffer, so a name is copied out before the next call overwrites it.
TEST_F(PlatformTest, TwoSearchesOpenInTurn) {
  ASSERT_TRUE(fs::create_directory(Path("ONE")));
  ASSERT_TRUE(fs::create_directory(Path("TWO")));
  for (const char* name : {"A", "B", "C"})
    test::WriteFile(Path("ONE/") + name, "");
  for (const char* name : {"X", "Y"}) test::WriteFile(Path("TWO/") + name, "");
  HDIR one = kNoHandle;
  HDIR two = kNoHandle;
  FILEFINDBUF entry{};
  USHORT count = 1;
  std::vector<std::string> seenOne;
  std::vector<std::string> seenTwo;
  ASSERT_EQ(DosFindFirst(Path("ONE/*").c_str(), &one, 0, &entry, sizeof entry,
                         &count, 0),
            NO_ERROR);
  seenOne.emplace_back(entry.achName);
  ASSERT_EQ(DosFindFirst(Path("TWO/*").c_str(), &two, 0, &entry, sizeof entry,
                         &count, 0),
            NO_ERROR);
  seenTwo.emplace_back(entry.achName);
  EXPECT_NE(one, two);
  bool moreOne = true;
  bool moreTwo = true;
  // TWO runs out in the second round and ONE in the third. The flags keep a finished search from
  // being asked again while the other goes on.
  while (moreOne || moreTwo) {
    if (moreOne) {
      moreOne = DosFindNext(one, &entry, sizeof entry, &count) == NO_ERROR;
      if (moreOne) seenOne.emplace_back(entry.achName);
    }
    if (moreTwo) {
      moreTwo = DosFindNext(two, &entry, sizeof entry, &count) == NO_ERROR;
      if (moreTwo) seenTwo.emplace_back(entry.achName);
    }
  }
  EXPECT_EQ(DosFindClose(one), NO_ERROR);
  EXPECT_EQ(DosFindClose(two), NO_ERROR);
  // Directory order is up to the file system, so the names are sorted before they are compared.
  std::sort(seenOne.begin(), seenOne.end());
  std::sort(seenTwo.begin(), seenTwo.end());
  EXPECT_EQ(seenOne, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(seenTwo, (std::vector<std::string>{"X", "Y"}));
}

TEST_F(PlatformTest, SearchReadsLargeDirectoriesWhole) {
  // Far more entries than one batch of directory reading holds.
  constexpr int kFiles = 3000;
  // Long names make the entries larger, so that a batch measured in bytes fills up sooner as well.
  const std::string padding(60, 'p');
  for (int i = 0; i < kFiles; ++i) {
    test::WriteFile(Path(padding + std::to_string(i) + ".TXT"), "");
  }
  const std::vector<std::string> names = test::Find(Path("*.TXT"));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
  // A batch boundary could drop entries or repeat them. The size alone would miss one of each
  // cancelling out; this finds the repeat, provided Find returns its names sorted, since
  // adjacent_find compares neighbours.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// ---------------------------------------------------------------------------
// Opening, reading and writing

TEST_F(PlatformTest, ReadOnlyFilesRefuseWritingEvenForRoot) {
  test::WriteFile(Path("RO.TXT"), "keep");
  fs::permissions(Path("RO.TXT"), kReadOnly);
  HFILE handle = kNoHandle;
  // On POSIX the permission bits don't stop root, so the refusal has to come from the platform
  // layer itself.
  EXPECT_EQ(
      CreateOrReplace(kModeReadWriteDenyWrite, &handle, Path("RO.TXT").c_str()),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      OpenExisting(kModeReadWriteDenyWrite, &handle, Path("RO.TXT").c_str()),
      ERROR_ACCESS_DENIED);
  // The refused create must fail before it truncates anything.
  EXPECT_EQ(test::ReadFile(Path("RO.TXT")), "keep");
  ASSERT_EQ(OpenExisting(kModeReadDenyWrite, &handle, Path("RO.TXT").c_str()),
            NO_ERROR);
  FILESTATUS status{};
  EXPECT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
  // The whole attribute word is compared, so no other bit may be set beside the read-only one.
  EXPECT_EQ(status.attrFile, 1);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
}

TEST_F(PlatformTest, OpenActionsReadAndWrite) {
  HFILE handle = kNoHandle;
  USHORT action = 0;
  const std::string name = Path("NEW.TXT");
  // Opening an existing file must not create a missing one, which the action 2 of the next open
  // confirms.
  EXPECT_EQ(DosOpen(name.c_str(), &handle, &action, 0, 0, kOpenExisting,
                    kModeReadDenyWrite, 0),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(DosOpen(name.c_str(), &handle, &action, 0, 0, kCreateOrTruncate,
                    kModeReadWriteDenyWrite, 0),
            NO_ERROR);
  EXPECT_EQ(action, 2);
  USHORT written = 0;
  EXPECT_EQ(DosWrite(handle, "hello world", 11, &written), NO_ERROR);
  EXPECT_EQ(written, 11);
  std::uint64_t end = 0;
  // Method 2 with distance 0 moves nowhere past the end, so the new position is the file's size.
  EXPECT_EQ(SeekFile(handle, 2, &end, 0), NO_ERROR);
  EXPECT_EQ(end, 11u);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);

  ASSERT_EQ(DosOpen(name.c_str(), &handle, &action, 0, 0, kOpenExisting,
                    kModeReadDenyWrite, 0),
            NO_ERROR);
  EXPECT_EQ(action, 1);
  char buffer[100];
  USHORT got = 0;
  EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
  EXPECT_EQ(std::string(buffer, got), "hello world");
  // The end of the file is a successful read of 0 bytes, not an error; a reading loop has to test
  // the count.
  EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);

  ASSERT_EQ(DosOpen(name.c_str(), &handle, &action, 0, 0, kCreateOrTruncate,
                    kModeReadWriteDenyWrite, 0),
            NO_ERROR);
  EXPECT_EQ(action, 3);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
  // Nothing was written through the last handle, so the opening itself emptied the file.
  EXPECT_EQ(test::ReadFile(name), "");
}

TEST(HandleTest, NoHandleIsNeverUsed) {
  // Starts at a value that isn't 0, so the later check proves that the failing call set the count
  // itself.
  USHORT written = 7;
  EXPECT_EQ(DosWrite(kNoHandle, "x", 1, &written), ERROR_INVALID_HANDLE);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(WriteBlock(kNoHandle, 1, "x", &written), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosClose(kNoHandle), ERROR_INVALID_HANDLE);
  char buffer[4];
  USHORT got = 7;
  EXPECT_EQ(DosRead(kNoHandle, buffer, sizeof buffer, &got),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(got, 0);
}

TEST_F(PlatformTest, SetFileInfoLeavesZeroStampsAlone) {
  const std::string name = Path("F.TXT");
  const std::int64_t before = test::Utc(2001, 1, 1, 0, 0, 0);
  const std::int64_t wanted = test::Utc(1995, 6, 15, 10, 20, 30);
  struct Case {
    const char* what;
    bool setWrite;
    bool setAccess;
  };
  const Case cases[] = {
      {"last-write only", true, false},
      {"last-access only", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewriting the file puts both stamps back to the starting time, so no row inherits what the
    // one before it set.
    test::WriteFile(name, "x", before);
    // Fields left at zero mean "leave this stamp alone". A real date can't be mistaken for that,
    // since the earliest one packs to 33.
    FILESTATUS dates{};
    if (c.setWrite)
      PackTime(wanted, &dates.fdateLastWrite, &dates.ftimeLastWrite);
    if (c.setAccess)
      PackTime(wanted, &dates.fdateLastAccess, &dates.ftimeLastAccess);
    HFILE handle = kNoHandle;
    ASSERT_EQ(OpenExisting(kModeReadWriteDenyWrite, &handle, name.c_str()),
              NO_ERROR);
    EXPECT_EQ(DosSetFileInfo(handle, 1, &dates, sizeof dates), NO_ERROR);
    // The stamps are read once through the open handle and again by name after the close, so a
    // close that restamped the file would show up.
    FILESTATUS status{};
    EXPECT_EQ(DosQFileInfo(handle, 1, &status, sizeof status), NO_ERROR);
    EXPECT_EQ(CloseFile(handle), NO_ERROR);
    const test::Facts facts = test::FactsOf(name);
    EXPECT_EQ(facts.written, c.setWrite ? wanted : before);
    EXPECT_EQ(facts.accessed, c.setAccess ? wanted : before);
    EXPECT_EQ(status.fdateLastWrite.word, Pack(facts.written).date);
  }
}

TEST_F(PlatformTest, DeleteTable) {
  test::WriteFile(Path("GONE.TXT"), "x");
  ASSERT_TRUE(fs::create_directory(Path("DIR")));
  struct Case {
    const char* name;
    USHORT result;
  };
  // The order of the rows matters: the second one expects the file to be missing because the first
  // removed it.
  const Case cases[] = {
      {"GONE.TXT", NO_ERROR},
      {"GONE.TXT", ERROR_FILE_NOT_FOUND},
      {"DIR", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DosDelete(Path(c.name).c_str(), 0), c.result);
  }
  EXPECT_EQ(test::ListDir(dir_.path()), std::vector<std::string>{"DIR"});
}

// ---------------------------------------------------------------------------
// Console

// Names from the disk or the user reach the terminal through one rule:
// every control it would obey shows as one '?', whatever its encoding; the
// rest, also bytes that are no UTF-8, passes as it is.
TEST(ConsoleTest, ControlsInNamesShowAsQuestionMarks) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A sequence that isn't valid UTF-8 is judged byte by byte: in "\xe2\x82" the first byte lies
  // above 0x9F and passes, the second lies in 0x80..0x9F and becomes '?'. The overlong forms would
  // decode to 0x1B and 0x9B, controls that a lenient decoder might let through. Line ends count as
  // controls too, so a name can't start a new line.
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"", ""},
      {"a\x1b[2Jb", "a?[2Jb"},
      {"tab\there\x7f", "tab?here?"},
      {"line\r\nend\n", "line??end?"},
      // C1 in UTF-8: one character, one '?'.
      {"c1 \xc2\x80 \xc2\x9b"
       "x \xc2\x9f",
       "c1 ? ?x ?"},
      // C1 as lone bytes, as a terminal of 8-bit controls reads them.
      {"lone \x80 \x9b"
       "x \x9f",
       "lone ? ?x ?"},
      {"\x9b", "?"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Letters of an 8-bit code page, and the first character past C1.
      {"latin \xe9t\xe9 \xa0\xff", "latin \xe9t\xe9 \xa0\xff"},
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
      // No UTF-8: each byte stands for itself.
      {"cut \xe2\x82", "cut \xe2?"},
      {"overlong \xc0\x9b \xe0\x82\x9b", "overlong \xc0? \xe0??"},
      {"surrogate \xed\xa0\x80", "surrogate \xed\xa0?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh capture for each row, so Take returns that row's output alone.
    test::ScreenCapture screen;
    WriteScreenSafe(c.in.data(), c.in.size());
    EXPECT_EQ(test::OnScreen(c.want), screen.Take());
  }
}

TEST(ConsoleTest, ScreenOutputWaitsForFlushOrKey) {
  test::PipedInput input("y");
  test::ScreenCapture capture;
  WriteScreen("Do it? ", 7);
  EXPECT_EQ(capture.SoFar(), "");  // still buffered
  // Reading a key first sends the waiting question on, then echoes the answer, which puts "y"
  // right behind the prompt.
  EXPECT_EQ(ReadKey(true), 'y');
  const std::string big(100000, 'b');
  WriteScreen(big.data(), big.size());  // more than the buffer holds
  WriteScreen("end", 3);
  EXPECT_EQ(capture.Take(), "Do it? y" + big + "end");
}

TEST(ConsoleTest, PipedAnswersSkipLineEndsAndAnythingElseSaysNo) {
  // The explicit length keeps the zero byte and the 'n' behind it; built from the literal alone,
  // the string would end after 'q'.
  test::PipedInput input(std::string("\r\ny\r\nq\0n", 8));
  test::ScreenCapture capture;
  EXPECT_FALSE(KeyWaiting());  // typed-ahead lines are answers, not keys
  EXPECT_EQ(ReadKey(true), 'y');
  // The line end left over from the first answer is passed over here, and 'q' then counts as a no.
  EXPECT_EQ(ReadKey(true), 'N') << "q";
  EXPECT_EQ(ReadKey(false), 'N') << "a zero byte";
  EXPECT_EQ(ReadKey(false), 'n');
  EXPECT_EQ(ReadKey(true), 'N') << "the end";
  // The end of the input can be read repeatedly and gives the same answer, so a caller that asks
  // again doesn't block.
  EXPECT_EQ(ReadKey(false), 'N');
  // The three calls with echo produce this: 'y', then 'N' for 'q', then 'N' for the end. The echo
  // shows the answer taken, not the byte that was read.
  EXPECT_EQ(capture.Take(), "yNN");
}

TEST(ConsoleTest, ReadsNoFurtherThanTheAnswer) {
  test::PipedInput input("y\nrest");
  EXPECT_EQ(ReadKey(false), 'y');
  // The line end stays unread as well: it is skipped at the start of the next ReadKey, so whatever
  // reads the same input afterwards loses nothing.
  EXPECT_EQ(input.Rest(), "\nrest");
}

}  // namespace
