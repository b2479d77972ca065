/*
 * Checks the texts a run shows and journals about single files, by comparing whole strings. The
 * formatting tests call the formatters directly and need no screen or journal. The journal tests
 * share a fixture that opens a real file in a temporary directory, send lines through the
 * reporting calls, then compare the captured screen with the bytes read back from that file. The
 * question is tested with its answers fed through standard input.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/test_util.h"

namespace {

using test::Date;
using test::Time;

TEST(ReportLine, FormatsKindPathDateTimeAndSize) {
  struct Case {
    CopyKind kind;
    FDATE date;
    FTIME time;
    std::int64_t size;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {kKindReplacing, Date(1990, 11, 5), Time(14, 7, 58), 120,
       "A:\\SRC\\NOTES.TXT",
       "  replacing A:\\SRC\\NOTES.TXT, 5 Nov 90, 14:07, +120 bytes"},
      {kKindUpdating, Date(1999, 1, 31), Time(9, 14, 0), 0, ".\\A",
       "   updating .\\A, 31 Jan 99, 9:14, +0 bytes"},
      {kKindFetching, Date(2000, 12, 1), Time(0, 0, 0), -12, "B",
       "   fetching B, 1 Dec 100, 0:00, -12 bytes"},
      {kKindUpdating, Date(2107, 6, 15), Time(23, 59, 58), 5000000000LL, "big",
       "   updating big, 15 Jun 207, 23:59, +5000000000 bytes"},
      {kKindUpdating, FDATE{0}, Time(14, 5, 0), -2147483649LL, "z",
       "   updating z, 0 ??? 80, 14:05, -2147483649 bytes"},
      {kKindUpdating, FDATE{static_cast<USHORT>((13 << 5) | 3)}, Time(1, 1, 0),
       1, "z", "   updating z, 3 ??? 80, 1:01, +1 bytes"},
      {kKindReplacing, Date(2024, 2, 29), Time(12, 30, 0), 7, "100% %s%n.txt",
       "  replacing 100% %s%n.txt, 29 Feb 124, 12:30, +7 bytes"},
  };
  for (const Case& c : cases) {
    // All rows share the same checks, so the trace tells which row failed.
    SCOPED_TRACE(c.want);
    char buffer[kReportLineSize];
    EXPECT_EQ(std::strlen(c.want),
              FormatReportLine(buffer, c.kind, c.time, c.date, c.size, c.path));
    EXPECT_STREQ(c.want, buffer);
  }
}

// The longest line is 314 characters: 12 for the padded word and its space, 255 for the path, 12
// for the date, 7 for the time and 28 for the size with its separator. A longer word or another
// field has to fit in what remains of the 320 bytes.
TEST(ReportLine, LongestLineFits) {
  const std::string path(255, 'p');
  char buffer[kReportLineSize];
  const std::size_t length =
      FormatReportLine(buffer, kKindFetching, Time(23, 59, 58),
                       Date(2107, 12, 31), INT64_MIN, path.c_str());
  // Strictly less, because the terminating null needs a byte too.
  EXPECT_LT(length, kReportLineSize);
  EXPECT_EQ(length, std::strlen(buffer));
  EXPECT_NE(nullptr, std::strstr(buffer, "-9223372036854775808 bytes"));
}

TEST(CopyProgress, FormatsDoneTotalShareRateAndTimeLeft) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB << 10;
  constexpr std::uint64_t kGiB = kMiB << 10;
  struct Case {
    std::uint64_t done;
    std::uint64_t total;
    std::int64_t elapsed;  // microseconds
    const char* shown;
  };
  // The share is cut down, the time left rounded up: 12 MiB of 2048 is 0.58%, shown as 0%, and the
  // other 2036 MiB at 12 MiB/s take 169.7 seconds, shown as 2:50. Rows with nothing done, a total
  // of 0 or no elapsed time cover the divisions by zero.
  const Case cases[] = {
      {12 * kMiB, 2 * kGiB, 1000000,
       "  12.0 MiB of 2.0 GiB, 0%, 12.0 MiB/s, 2:50 left"},
      {500, 1000, 2000000, "  500 B of 1000 B, 50%, 250 B/s, 0:02 left"},
      // The unit changes where the rounded figure would reach 1024.
      {kMiB - 41, kMiB, 1000000,
       "  1.0 MiB of 1.0 MiB, 99%, 1.0 MiB/s, 0:01 left"},
      {kMiB - 52, kMiB, 1000000,
       "  1023.9 KiB of 1.0 MiB, 99%, 1023.9 KiB/s, 0:01 left"},
      {kMiB, 5 * kGiB, 1000000,
       "  1.0 MiB of 5.0 GiB, 0%, 1.0 MiB/s, 1:25:19 left"},
      // A file that grew while it was copied.
      {3000, 2000, 1000000, "  2.9 KiB of 2.0 KiB, 100%, 2.9 KiB/s, 0:00 left"},
      {0, kMiB, 1000000, "  0 B of 1.0 MiB, 0%, 0 B/s, -:-- left"},
      {1, kGiB << 10, 10000000, "  1 B of 1.0 TiB, 0%, 0 B/s, >99:59:59 left"},
      {UINT64_MAX, UINT64_MAX, 1,
       "  16.0 EiB of 16.0 EiB, 100%, 16000000.0 EiB/s, 0:00 left"},
      // Figures rounded as the double holds them, a tie to the even tenth.
      {1280, 2560, 1000000, "  1.2 KiB of 2.5 KiB, 50%, 1.2 KiB/s, 0:01 left"},
      {3840, kMiB, 1000000, "  3.8 KiB of 1.0 MiB, 0%, 3.8 KiB/s, 4:33 left"},
      // The tenth carries into the whole.
      {10 * kMiB - 40, 10 * kMiB, 500000,
       "  10.0 MiB of 10.0 MiB, 99%, 20.0 MiB/s, 0:01 left"},
      {1, 7200, 1000000, "  1 B of 7.0 KiB, 0%, 1 B/s, 1:59:59 left"},
      {0, 0, 0, "  0 B of 0 B, 100%, 0 B/s, 0:00 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    char text[kProgressLineSize];
    const std::size_t length =
        FormatCopyProgress(text, c.done, c.total, c.elapsed);
    EXPECT_EQ(std::string(text, length), c.shown);
    // The string above was built from the returned length, so this checks separately that the text
    // is terminated exactly there.
    EXPECT_EQ(length, std::strlen(text));
  }
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = kDefaultOptions;
    // A fatal check: without the journal file the test body would not run at all.
    ASSERT_EQ(NO_ERROR,
              CreateOrReplace(kModeReadWriteDenyWrite, &options_.journalHandle,
                              (dir_ / "j").c_str()));
  }
  // Ends the journal and returns its bytes, so a test calls it last. The unfinished line has to be
  // sent before the handle is closed, or text without a line end would be absent from the file.
  std::string Journal() {
    SendJournalLine(options_);
    CloseFile(options_.journalHandle);
    options_.journalHandle = kNoHandle;
    return test::ReadFile(dir_ / "j");
  }
  test::TempDir dir_;
  SyncOptions options_;
};

TEST_F(JournalTest, JournalGetsRawBytesScreenGetsSafeText) {
  char buffer[kReportLineSize];
  test::ScreenCapture screen;
  // The path holds an escape byte, which the screen shows as a question mark and the journal
  // keeps.
  ReportLine(buffer, kKindReplacing, options_, false, Time(1, 2, 0),
             Date(2001, 3, 4), 5, "A:\\x\x1by");
  ReportText("\r\n", true, options_);
  // Neither the argument nor fullJournal asks for this fetch to be journaled, so its line and
  // ending appear on the screen alone.
  ReportLine(buffer, kKindFetching, options_, false, Time(1, 2, 0),
             Date(2001, 3, 4), 5, "A:\\f");
  ReportText(", NOT ALLOWED\r\n", false, options_);
  ReportCopyError(112, options_);
  // The journal's line ends, but the screen's own.
  EXPECT_EQ(test::OnScreen(
                "  replacing A:\\x?y, 4 Mar 101, 1:02, +5 bytes\n"
                "   fetching A:\\f, 4 Mar 101, 1:02, +5 bytes, NOT ALLOWED\n"
                "Copy Error 112\n"),
            screen.Take());
  EXPECT_EQ(
      "  replacing A:\\x\x1by, 4 Mar 101, 1:02, +5 bytes\r\n"
      "Copy Error 112\r\n",
      Journal());
}

TEST_F(JournalTest, FetchLineIsJournaledWhenAskedOrFull) {
  char buffer[kReportLineSize];
  test::ScreenCapture screen;
  ReportLine(buffer, kKindFetching, options_, true, Time(0, 0, 0),
             Date(1980, 1, 1), 1, "a");
  // Set only after the first line, which therefore had to reach the journal through its argument
  // alone.
  options_.fullJournal = 1;
  ReportLine(buffer, kKindFetching, options_, false, Time(0, 0, 0),
             Date(1980, 1, 1), 2, "b");
  screen.Take();
  // The two lines run together because ReportLine writes no line end.
  EXPECT_EQ(
      "   fetching a, 1 Jan 80, 0:00, +1 bytes"
      "   fetching b, 1 Jan 80, 0:00, +2 bytes",
      Journal());
}

TEST_F(JournalTest, QuietKeepsTheScreenEmptyAndTheJournalFull) {
  options_.quiet = 1;
  char buffer[kReportLineSize];
  test::ScreenCapture screen;
  ReportLine(buffer, kKindUpdating, options_, false, Time(0, 0, 0),
             Date(1980, 1, 1), 1, "a");
  ReportText("\r\n", true, options_);
  // Called with quiet set, this must still reach the journal.
  ReportCopyError(5, options_);
  EXPECT_EQ("", screen.Take());
  EXPECT_EQ("   updating a, 1 Jan 80, 0:00, +1 bytes\r\nCopy Error 5\r\n",
            Journal());
}

TEST(Journal, WritesWithoutAnOpenJournalHaveNoEffect) {
  SyncOptions options = kDefaultOptions;
  test::ScreenCapture screen;
  ReportText("x", true, options);
  ReportCopyError(2, options);
  // The whole screen is compared, so an extra message about the journal would fail the test too.
  EXPECT_EQ(test::OnScreen("xCopy Error 2\n"), screen.Take());
}

// Answers come from a pipe on standard input here; the terminal is tested
// end to end through a pseudo-terminal.
TEST(AskCopy, TakesYesOrNoFromAPipe) {
  struct Case {
    const char* input;
    bool want;
    const char* screen;
  };
  // An accepted answer is echoed in the case it was typed. Empty input and anything other than y
  // or n count as no, shown as N; in the third-last sense, the Y after x is not taken as a second
  // answer.
  const Case cases[] = {
      {"y\n", true, "\t\tDo this copy? (y/n) y\n"},
      {"N\n", false, "\t\tDo this copy? (y/n) N\n"},
      {"", false, "\t\tDo this copy? (y/n) N\n"},
      // Nobody at a pipe could be asked again.
      {"x\nY\n", false, "\t\tDo this copy? (y/n) N\n"},
      {"\r\n\nq", false, "\t\tDo this copy? (y/n) N\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const test::PipedInput input(c.input);
    test::ScreenCapture screen;
    const bool got = AskCopy();
    // Taken before the checks, so that nothing they print can get into the compared text.
    const std::string shown = screen.Take();
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(test::OnScreen(c.screen), shown);
  }
}

}  // namespace
