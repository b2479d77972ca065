/*
 * Checks the decision for a pair of files and the making of conflict names, with facts built in
 * memory and no disk touched. Small helpers pack dates and times into 16-bit words, build file
 * facts and turn switch letters into options. The main test is a table: each row becomes a
 * PairFacts, goes through Decide, and the four fields of the result are compared with the row's
 * expectation. The second test feeds names and one packed stamp to ConflictName and compares the
 * text, including the longest name that still fits.
 */
#include "sync/decide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Packs a date as FDATE does: years since 1980 from bit 9, the month from bit 5, the day below.
// Day(2024, 6, 1) is 44 << 9 | 6 << 5 | 1 = 22721. Nothing is range-checked, so a year outside
// 1980 to 2107 gives a wrong word.
constexpr USHORT Day(int year, int month, int day) {
  return static_cast<USHORT>((year - 1980) << 9 | month << 5 | day);
}
// Seconds are halved to fit five bits, so an odd second is lost: Clock(9, 0, 1) equals Clock(9, 0,
// 0), while Clock(9, 0, 2) is one higher.
constexpr USHORT Clock(int hour, int minute, int second) {
  return static_cast<USHORT>(hour << 11 | minute << 5 | second / 2);
}

// The default size lets two files of equal date and time count as the same state; a case about
// sizes must pass its own.
FileFacts File(USHORT date, USHORT time, std::uint64_t size = 10) {
  return {.present = true, .date = {date}, .time = {time}, .size = size};
}

// Serves as a source that is missing or could not be read. Its `present` is false, as in the `{}`
// that stands for a missing entry.
const FileFacts kNoFile{};
// Carries the date a cut-short copy is left with. It counts as a part only against an entry that
// is present and has another date or time; the size of 3 plays no role in that test.
const FileFacts kEpochPart = File(Day(1980, 1, 1), Clock(0, 0, 0), 3);

// Switches as the letters give them; "k" keeps the record.
SyncOptions Switches(const std::string& letters) {
  // Cases with no letters rest on these defaults permitting fetches and both directions of
  // copying, and on the record being off.
  SyncOptions options = kDefaultOptions;
  // A letter not listed here is ignored without complaint, so a mistyped switch would quietly test
  // the defaults.
  for (char c : letters) {
    if (c == 'r') options.updateTarget = 0;
    if (c == 'u') options.updateSource = 0;
    if (c == 'c') options.fetchNew = 0;
    if (c == 'k') options.keepTrack = 1;
  }
  return options;
}

// Rows fill these fields by position, so reordering them or inserting one in the middle changes
// the meaning of the rows below. The trailing fields have defaults, and a row names them only as
// far as the last one it needs.
struct Case {
  const char* story;
  FileFacts source;
  FileFacts target;
  FileFacts entry;
  std::string switches;
  Decision want;
  USHORT open = NO_ERROR;  // the source's open
  // Has an effect only while `open` is NO_ERROR, since Decide turns to the failed open first.
  USHORT query = NO_ERROR;
  // This and the two flags after it matter only for a missing source name that the record knows,
  // with -k on; each can turn a removal into a fetch.
  bool dirThere = true;
  bool emptied = false;
  bool interrupted = false;
};

// Leaves `keepBoth` false and `failure` NO_ERROR, and both are checked too. Rows that expect a
// failure code spell the Decision out instead.
constexpr Decision Do(Action action, Hold hold = Hold::kNone) {
  return {.action = action, .hold = hold};
}
constexpr Decision KeepBoth(Action action) {
  return {.action = action, .keepBoth = true};
}

TEST(DecideTest, EveryRuleAtTheDatesThatMatter) {
  const USHORT june1 = Day(2024, 6, 1);
  // The state both sides had when last in step, in most of the -k rows; the other facts below are
  // departures from it.
  const FileFacts base = File(june1, Clock(9, 0, 0));
  const FileFacts later = File(june1, Clock(12, 0, 0));
  // Older than `base` yet a change from it: by dates alone it loses, by the record it wins.
  const FileFacts restored = File(Day(2023, 1, 10), Clock(8, 0, 0), 8);
  // Differs from `base` in size only: without a record that gives kNone, with one it is a change.
  const FileFacts otherSize = File(june1, Clock(9, 0, 0), 11);
  const USHORT missing = ERROR_FILE_NOT_FOUND;
  // Rows worth tracing: across midnight the source's time word is 0 against 49021, yet its higher
  // date word decides first. With parts on both sides neither is simply retaken; both differ from
  // the entry, their sizes 3 and 5 differ, and the equal stamps favour the source, but a part in
  // the source holds the replace.
  const std::vector<Case> cases = {
      // Newer wins, without a record: the date first, then the time.
      {"same day, the source three hours later",
       later,
       base,
       {},
       "",
       Do(Action::kReplace)},
      {"same day, the target three hours later",
       base,
       later,
       {},
       "",
       Do(Action::kUpdate)},
      {"within one 2-second step: one state",
       File(june1, Clock(9, 0, 1)),
       base,
       {},
       "",
       Do(Action::kInStep)},
      {"one 2-second step apart",
       File(june1, Clock(9, 0, 2)),
       base,
       {},
       "",
       Do(Action::kReplace)},
      {"an hour apart",
       base,
       File(june1, Clock(10, 0, 0)),
       {},
       "",
       Do(Action::kUpdate)},
      {"across midnight: the later day has the smaller time",
       File(Day(2024, 6, 2), Clock(0, 0, 0)),
       File(june1, Clock(23, 59, 58)),
       {},
       "",
       Do(Action::kReplace)},
      {"across a month end",
       File(Day(2024, 6, 30), Clock(23, 59, 58)),
       File(Day(2024, 7, 1), Clock(0, 0, 0)),
       {},
       "",
       Do(Action::kUpdate)},
      {"across a year end",
       File(Day(2025, 1, 1), Clock(0, 0, 0)),
       File(Day(2024, 12, 31), Clock(23, 59, 58)),
       {},
       "",
       Do(Action::kReplace)},
      {"the ends of the packed range",
       File(Day(1980, 1, 1), Clock(0, 0, 0)),
       File(Day(2107, 12, 31), Clock(23, 59, 58)),
       {},
       "",
       Do(Action::kUpdate)},
      {"equal dates, other sizes: nothing at all",
       otherSize,
       base,
       {},
       "",
       Do(Action::kNone)},
      // What the switches forbid.
      {"-r: a replace not allowed",
       later,
       base,
       {},
       "r",
       Do(Action::kReplace, Hold::kNotAllowed)},
      {"-u: an update not allowed",
       base,
       later,
       {},
       "u",
       Do(Action::kUpdate, Hold::kNotAllowed)},
      {"-u does not forbid a replace",
       later,
       base,
       {},
       "u",
       Do(Action::kReplace)},
      {"a fetch", kNoFile, base, {}, "", Do(Action::kFetch), missing},
      {"a fetch with the source's directory missing",
       kNoFile,
       base,
       {},
       "",
       Do(Action::kFetch),
       ERROR_PATH_NOT_FOUND},
      {"-c: a fetch not allowed",
       kNoFile,
       base,
       {},
       "c",
       Do(Action::kFetch, Hold::kNotAllowed),
       missing},
      {"a source that is there but cannot be opened: the fetch fails",
       kNoFile,
       base,
       {},
       "",
       {.action = Action::kFetch, .failure = ERROR_ACCESS_DENIED},
       ERROR_ACCESS_DENIED},
      {"a source whose date cannot be asked: no copy either way",
       kNoFile,
       base,
       {},
       "",
       {.action = Action::kFail, .failure = ERROR_READ_FAULT},
       NO_ERROR,
       ERROR_READ_FAULT},
      // -k: the side that changed since the two were last in step wins.
      {"-k, neither changed", base, base, base, "k", Do(Action::kInStep)},
      {"-k, no entry: newer wins", later, base, {}, "k", Do(Action::kReplace)},
      {"an entry without -k counts for nothing", restored, base, base, "",
       Do(Action::kUpdate)},
      {"-k, restored older in the source: it wins", restored, base, base, "k",
       Do(Action::kReplace)},
      {"-k, restored older on the target: it wins", base, restored, base, "k",
       Do(Action::kUpdate)},
      {"-k, only the size changed in the source", otherSize, base, base, "k",
       Do(Action::kReplace)},
      {"-k, the source changed, -r", restored, base, base, "kr",
       Do(Action::kReplace, Hold::kNotAllowed)},
      {"-k, the target changed, -u", base, restored, base, "ku",
       Do(Action::kUpdate, Hold::kNotAllowed)},
      {"-k, both changed to the same", later, later, base, "k",
       Do(Action::kInStep)},
      {"-k, both changed, the target later", later,
       File(june1, Clock(13, 0, 0), 12), base, "k", KeepBoth(Action::kUpdate)},
      {"-k, both changed, the source later", File(june1, Clock(13, 0, 0)),
       later, base, "k", KeepBoth(Action::kReplace)},
      {"-k, both changed in one 2-second step, other sizes: the source's",
       File(june1, Clock(12, 0, 1), 4), File(june1, Clock(12, 0, 0), 11), base,
       "k", KeepBoth(Action::kReplace)},
      {"-k, both changed, -r: held", later, File(june1, Clock(13, 0, 0), 12),
       base, "kr", Do(Action::kUpdate, Hold::kBothChanged)},
      {"-k, both changed, -u: held", File(june1, Clock(13, 0, 0)), later, base,
       "ku", Do(Action::kReplace, Hold::kBothChanged)},
      // A part of a cut-short copy is never the user's change.
      {"-k, a part in the source, the target changed", kEpochPart, later, base,
       "k", Do(Action::kUpdate)},
      {"-k, a part on the target, the source changed", later, kEpochPart, base,
       "k", Do(Action::kReplace)},
      {"-k, a part on the target, the source unchanged", base, kEpochPart, base,
       "k", Do(Action::kReplace)},
      {"-k, parts on both sides: nothing", kEpochPart,
       File(Day(1980, 1, 1), Clock(0, 0, 0), 5), base, "k",
       Do(Action::kReplace, Hold::kBothChanged)},
      {"-k, a file dated 1980 as the record knew it is no part",
       File(Day(1980, 1, 1), Clock(0, 0, 0)),
       File(Day(1980, 1, 1), Clock(0, 0, 0), 12),
       File(Day(1980, 1, 1), Clock(0, 0, 0)), "k", Do(Action::kUpdate)},
      {"-k, a file dated 1980 where the record knew 1980 is the user's",
       File(Day(1980, 1, 1), Clock(0, 0, 0), 5), later,
       File(Day(1980, 1, 1), Clock(0, 0, 0)), "k", KeepBoth(Action::kUpdate)},
      {"-k, dated 1 Jan 1980 but not at midnight: the user's",
       File(Day(1980, 1, 1), Clock(0, 0, 2), 3), later, base, "k",
       KeepBoth(Action::kUpdate)},
      // -k: a removal from the source.
      {"-k, removed from the source, the target unchanged: removed there",
       kNoFile, base, base, "k", Do(Action::kRemove), missing},
      {"-k, a removal with -r: not allowed", kNoFile, base, base, "kr",
       Do(Action::kRemove, Hold::kNotAllowed), missing},
      {"-k, a removal with -c: a removal is no copy", kNoFile, base, base, "kc",
       Do(Action::kRemove), missing},
      {"-k, removed from the source, edited on the target: fetched", kNoFile,
       restored, base, "k", Do(Action::kFetch), missing},
      {"-k, removed from the source, a part on the target: left", kNoFile,
       kEpochPart, base, "k", Do(Action::kFetch, Hold::kRemovedHere), missing},
      {"-k, the source's directory not there: a fetch", kNoFile, base, base,
       "k", Do(Action::kFetch), missing, NO_ERROR, false},
      {"-k, the source's directory emptied: a fetch", kNoFile, base, base, "k",
       Do(Action::kFetch), missing, NO_ERROR, true, true},
      {"-k, a copy of ours cut short beside the name: a fetch", kNoFile, base,
       base, "k", Do(Action::kFetch), missing, NO_ERROR, true, false, true},
      {"-k, a source that cannot be opened is no removal",
       kNoFile,
       base,
       base,
       "k",
       {.action = Action::kFetch, .failure = ERROR_ACCESS_DENIED},
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    // Puts the row's story into the message of a failed check; without it a failure would not tell
    // which row it came from.
    SCOPED_TRACE(c.story);
    const PairFacts facts = {.target = c.target,
                             .source = c.source,
                             .sourceOpen = c.open,
                             .sourceQuery = c.query,
                             .entry = c.entry,
                             .sourceDirThere = c.dirThere,
                             .sourceDirEmptied = c.emptied,
                             .sourceInterrupted = c.interrupted};
    const Decision got = Decide(facts, Switches(c.switches));
    // Field by field, so that a failure shows which part is wrong. The casts give plain numbers to
    // print, as an enum class does not convert by itself. A field added to Decision needs its own
    // check here.
    EXPECT_EQ(static_cast<int>(c.want.action), static_cast<int>(got.action));
    EXPECT_EQ(static_cast<int>(c.want.hold), static_cast<int>(got.hold));
    EXPECT_EQ(c.want.keepBoth, got.keepBoth);
    EXPECT_EQ(c.want.failure, got.failure);
  }
}

TEST(DecideTest, ConflictNames) {
  const FDATE date{Day(2024, 6, 1)};
  // An even second survives packing: 58 is stored as 29 and doubled again for the name.
  const FTIME time{Clock(9, 14, 58)};
  struct Name {
    std::string name;
    std::string want;  // "" when it cannot be made
  };
  // The stamp takes 25 characters. With 226 letters and ".txt" the result is 230 + 25 = 255 and
  // fits; one letter more makes 256 and is refused. Only the last dot splits a name, and a dot in
  // first place does not.
  const std::vector<Name> names = {
      {"NOTES.TXT", "NOTES.conflict-20240601-091458.TXT"},
      {"Makefile", "Makefile.conflict-20240601-091458"},
      {".profile", ".profile.conflict-20240601-091458"},
      {"a.tar.gz", "a.tar.conflict-20240601-091458.gz"},
      {"trailing.", "trailing.conflict-20240601-091458."},
      // A name takes 255 bytes at most.
      {std::string(226, 'n') + ".txt",
       std::string(226, 'n') + ".conflict-20240601-091458.txt"},
      {std::string(227, 'n') + ".txt", ""},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    // Holds 255 characters and the terminator. ConflictName writes nothing when it refuses, so the
    // content may be read only after it returned true.
    char out[256];
    const bool made = ConflictName(n.name.c_str(), date, time, out);
    EXPECT_EQ(!n.want.empty(), made);
    if (made) {
      EXPECT_EQ(n.want, out);
    }
  }
  char out[256];
  // The highest year the seven bits hold, 1980 + 127. The assertion ends the test on failure,
  // before `out` would be read unset.
  ASSERT_TRUE(ConflictName("X", FDATE{Day(2107, 12, 31)},
                           FTIME{Clock(23, 59, 58)}, out));
  EXPECT_STREQ("X.conflict-21071231-235958", out);
}

}  // namespace
