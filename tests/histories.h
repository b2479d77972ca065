// Histories of one file, NOTES.TXT, under -k: brought in step by a run,
// then changed on one side, the other, both, removed, declined, forbidden,
// failed, with a damaged record, or seen by a run with -v or without -k;
// and one medium shared by two computers. Each is checked for the screen,
// the journal, both trees and the record after. The end-to-end tests of
// every edition run them through their own Place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace histories {

/// Where a history happens: the edition's paths and its way of running.
struct Place {
  std::string banner;
  /// The target's path for `name` ("" for the directory itself).
  std::function<std::string(const std::string& name)> disk;
  /// The source directory "src" (in the run's current directory), and a
  /// name in it.
  std::function<std::string(const std::string& name)> src;
  /// Empties source and target.
  std::function<void()> reset;
  /// Runs the binary in the directory that holds "src", with drive A: as
  /// the target, `env` added and `input` piped in.
  std::function<test::RunResult(const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::string& input)>
      run;
  /// The journal a run writes with -j.
  std::string journal;
  /// Makes a file read-only (undone by reset).
  std::function<void(const std::string& path)> makeReadOnly;
};

inline const std::string kHeader = "\nupdate  A:\\*.*  <--  src\\*.*\n";
inline const std::string kRecord = ".tarnis-record";

/// One entry of a record: the packed date and time and the size.
struct Entry {
  USHORT date = 0;
  USHORT time = 0;
  std::uint64_t size = 0;
  bool operator==(const Entry&) const = default;
};

/// The entry a file of `size` bytes last written at `when` would have.
inline Entry EntryOf(std::time_t when, std::uint64_t size) {
  const test::Packed packed = test::Pack(when);
  return {packed.date, packed.time, size};
}

/// A record as written, read independently of the program: per source
/// ("computer|path"), per name, its entry. Sets `whole` false when the
/// bytes are no record.
inline std::map<std::string, std::map<std::string, Entry>> ReadRecord(
    const std::string& bytes, bool* whole) {
  std::map<std::string, std::map<std::string, Entry>> record;
  *whole = false;
  auto u = [&](std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  if (bytes.size() < 16 || bytes.compare(0, 8, "TARNISK1") != 0) return record;
  const std::size_t end = bytes.size() - 8;
  std::size_t p = 8;
  while (p < end) {
    if (end - p < 2) return record;
    const std::size_t computer = u(p, 2);
    if (end - p < 4 + computer) return record;
    const std::size_t pathLength = u(p + 2 + computer, 2);
    if (end - p < 4 + computer + pathLength) return record;
    const std::string key = bytes.substr(p + 2, computer) + "|" +
                            bytes.substr(p + 4 + computer, pathLength);
    p += 4 + computer + pathLength;
    if (end - p < 4) return record;
    const std::uint64_t count = u(p, 4);
    p += 4;
    auto& names = record[key];
    for (std::uint64_t i = 0; i < count; ++i) {
      if (end - p < 1) return record;
      const std::size_t length = u(p, 1);
      if (end - p < 13 + length) return record;
      names[bytes.substr(p + 1, length)] = {
          static_cast<USHORT>(u(p + 1 + length, 2)),
          static_cast<USHORT>(u(p + 3 + length, 2)), u(p + 5 + length, 8)};
      p += 13 + length;
    }
  }
  *whole = p == end;
  return record;
}

/// The entries of computer `computer` for the source directory "src".
inline std::map<std::string, Entry> EntriesOf(const Place& place,
                                              const std::string& computer) {
  const std::string bytes = test::ReadFile(place.disk(kRecord));
  if (bytes == "<missing>") return {};
  bool whole = false;
  const auto record = ReadRecord(bytes, &whole);
  EXPECT_TRUE(whole) << "the record is not whole";
  std::map<std::string, Entry> found;
  for (const auto& [key, names] : record) {
    if (key.rfind(computer + "|", 0) != 0) continue;
    const std::string path = key.substr(computer.size() + 1);
    // In capitals on Windows, whose names ignore case.
    const std::string last = path.substr(path.size() < 3 ? 0 : path.size() - 3);
    EXPECT_TRUE(last == "src" || last == "SRC")
        << "the key holds the source's full path: " << path;
    EXPECT_TRUE(found.empty()) << "one section per source";
    found = names;
  }
  return found;
}

inline const std::time_t kT0 = test::Utc(2024, 3, 5, 14, 7, 10);
inline const std::time_t kT1 = test::Utc(2024, 6, 1, 9, 14, 0);
inline const std::time_t kT2 = test::Utc(2024, 7, 2, 10, 20, 30);

inline const std::string kBase = "base";  // in step at kT0 before each story

enum class What {
  kSource,         ///< the source's NOTES.TXT becomes `content` at `when`
  kDisk,           ///< the target's
  kGoneSource,     ///< removed from the source
  kGoneSourceDir,  ///< the source directory itself gone (moved, not mounted)
  kGoneDisk,       ///< removed from the target
  kReadOnlyDisk,   ///< the target's made read-only
  kRecordBytes,    ///< the record replaced by `content`
  kRecordCut,      ///< the record cut to half its length
};

struct Change {
  What what;
  std::string content;
  std::time_t when = 0;
};

struct History {
  const char* story;
  bool startInStep;  ///< a first run with -k brings NOTES.TXT in step
  std::vector<Change> changes;
  std::vector<std::string> switches;  ///< besides -ssrc and -j
  std::string input;                  ///< the answers
  std::string said;                   ///< what the run says before the line
  std::string line;                   ///< the line and its suffix
  bool journaled;                     ///< the line is in the journal
  std::string question;               ///< the question and its echo, if asked
  std::string summary;
  int status;
  std::string source;  ///< the trees' NOTES.TXT after ("<missing>")
  std::string disk;
  bool hasEntry;  ///< what the record says of NOTES.TXT after
  Entry entry;
  bool recordAsBefore;  ///< the record's bytes are not touched
};

inline const std::string kNone = "\nreplaced 0 files...\n";
inline const std::string kReplaced = "\nreplaced 1 files...\n";
inline const std::string kUpdated = "\nreplaced 0 files...updated 1 files...\n";
inline const std::string kAsk = "\t\tDo this copy? (y/n) ";
inline const std::string kDamaged =
    "The record A:\\.tarnis-record cannot be read whole; it counts as empty "
    "and is written afresh\n";

inline std::vector<Change> With(std::vector<Change> changes, Change more) {
  changes.push_back(std::move(more));
  return changes;
}

/// Every history of the one file.
inline std::vector<History> Histories() {
  using W = What;
  const Entry base = EntryOf(kT0, 4);
  const std::string replacing =
      "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes";
  const std::string updating =
      "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes";
  const std::string removed =
      "   fetching A:\\NOTES.TXT, 5 Mar 124, 14:07, +4 bytes, REMOVED HERE\n";
  // Edited on both: at home (9 bytes, kT1) and at the office (12, kT2).
  const std::vector<Change> both = {{W::kSource, "home edit", kT1},
                                    {W::kDisk, "office edit!", kT2}};
  const std::string bothLine =
      "   updating src\\NOTES.TXT, 1 Jun 124, 9:14, +3 bytes, BOTH CHANGED\n";
  const std::string newestWins =
      "   updating src\\NOTES.TXT, 1 Jun 124, 9:14, +3 bytes\n";
  return {
      {"edited in the source",
       true,
       {{W::kSource, "source edit", kT1}},
       {"-k", "-a"},
       "",
       "",
       replacing + "\n",
       true,
       "",
       kReplaced,
       0,
       "source edit",
       "source edit",
       true,
       EntryOf(kT1, 11),
       false},
      {"edited on the medium",
       true,
       {{W::kDisk, "medium edit", kT1}},
       {"-k"},
       "y\n",
       "",
       updating + "\n",
       true,
       kAsk + "y\n",
       kUpdated,
       0,
       "medium edit",
       "medium edit",
       true,
       EntryOf(kT1, 11),
       false},
      {"edited on both, the medium's later: nothing asked or copied",
       true,
       both,
       {"-k"},
       "y\n",
       "",
       bothLine,
       true,
       "",
       kNone,
       1,
       "home edit",
       "office edit!",
       true,
       base,
       true},
      {"edited on both, the source's later, with -r",
       true,
       {{W::kSource, "home edit", kT2}, {W::kDisk, "office edit!", kT1}},
       {"-k", "-r"},
       "",
       "",
       "  replacing A:\\NOTES.TXT, 1 Jun 124, 9:14, -3 bytes, BOTH "
       "CHANGED\n",
       true,
       "",
       kNone,
       1,
       "home edit",
       "office edit!",
       true,
       base,
       true},
      {"edited on both to the same bytes and date",
       true,
       {{W::kSource, "same edit", kT1}, {W::kDisk, "same edit", kT1}},
       {"-k"},
       "",
       "",
       "",
       false,
       "",
       kNone,
       0,
       "same edit",
       "same edit",
       true,
       EntryOf(kT1, 9),
       false},
      {"edited on both to the same date, not the same size",
       true,
       {{W::kSource, "edit", kT1}, {W::kDisk, "longer edit", kT1}},
       {"-k"},
       "",
       "",
       "",
       false,
       "",
       kNone,
       0,
       "edit",
       "longer edit",
       true,
       base,
       true},
      {"removed from the source: not fetched, nothing asked",
       true,
       {{W::kGoneSource, "", 0}},
       {"-k"},
       "y\n",
       "",
       removed,
       true,
       "",
       kNone,
       0,
       "<missing>",
       kBase,
       true,
       base,
       true},
      {"removed from the source, with -c",
       true,
       {{W::kGoneSource, "", 0}},
       {"-k", "-c"},
       "",
       "",
       removed,
       true,
       "",
       kNone,
       0,
       "<missing>",
       kBase,
       true,
       base,
       true},
      // Nothing tells that the user removed the file: it fails as without
      // -k.
      {"the source directory is not there at all: no removal, a failure",
       true,
       {{W::kGoneSourceDir, "", 0}},
       {"-k", "-a"},
       "",
       "",
       "   fetching A:\\NOTES.TXT, 5 Mar 124, 14:07, +4 bytes\nCopy Error 3\n",
       true,
       "",
       kNone,
       1,
       "<missing>",
       kBase,
       true,
       base,
       true},
      {"removed from the medium: the entry goes",
       true,
       {{W::kGoneDisk, "", 0}},
       {"-k", "-a"},
       "",
       "",
       "",
       false,
       "",
       kNone,
       0,
       kBase,
       "<missing>",
       false,
       {},
       false},
      {"new on the medium: fetched and recorded",
       false,
       {{W::kDisk, "medium only", kT1}},
       {"-k", "-a"},
       "",
       "",
       "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +11 bytes\n",
       true,
       "",
       "\nreplaced 0 files...fetched 1 files...\n",
       0,
       "medium only",
       "medium only",
       true,
       EntryOf(kT1, 11),
       false},
      {"new on the medium, forbidden with -c",
       false,
       {{W::kDisk, "medium only", kT1}},
       {"-k", "-c"},
       "",
       "",
       "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +11 bytes, NOT "
       "ALLOWED\n",
       false,
       "",
       kNone,
       0,
       "<missing>",
       "medium only",
       false,
       {},
       true},
      {"edited on the medium, declined",
       true,
       {{W::kDisk, "medium edit", kT1}},
       {"-k"},
       "n\n",
       "",
       updating + "\n",
       true,
       kAsk + "n\n",
       kNone,
       0,
       kBase,
       "medium edit",
       true,
       base,
       true},
      {"edited on the medium, forbidden with -u",
       true,
       {{W::kDisk, "medium edit", kT1}},
       {"-k", "-u"},
       "",
       "",
       updating + ", NOT ALLOWED\n",
       true,
       "",
       kNone,
       0,
       kBase,
       "medium edit",
       true,
       base,
       true},
      {"edited in the source, the copy fails",
       true,
       {{W::kSource, "source edit", kT1}, {W::kReadOnlyDisk, "", 0}},
       {"-k", "-a"},
       "",
       "",
       replacing + "\nCopy Error 5\n",
       true,
       "",
       kNone,
       1,
       "source edit",
       kBase,
       true,
       base,
       true},
      {"a damaged record counts as empty and is written afresh",
       true,
       With(both, {W::kRecordBytes, "TARNISK1 not a record at all", 0}),
       {"-k", "-a"},
       "",
       kDamaged,
       newestWins,
       true,
       "",
       kUpdated,
       1,
       "office edit!",
       "office edit!",
       true,
       EntryOf(kT2, 12),
       false},
      {"a record cut short is damaged too",
       true,
       With(both, {W::kRecordCut, "", 0}),
       {"-k", "-a"},
       "",
       kDamaged,
       newestWins,
       true,
       "",
       kUpdated,
       1,
       "office edit!",
       "office edit!",
       true,
       EntryOf(kT2, 12),
       false},
      {"a file larger than 16 MiB in its place is said and read no further",
       true,
       With(both, {W::kRecordBytes,
                   "TARNISK1" + std::string(std::size_t{16} << 20, '\0'), 0}),
       {"-k", "-a"},
       "",
       kDamaged,
       newestWins,
       true,
       "",
       kUpdated,
       1,
       "office edit!",
       "office edit!",
       true,
       EntryOf(kT2, 12),
       false},
      {"-v shows the conflict and writes nothing",
       true,
       both,
       {"-k", "-v"},
       "",
       "",
       bothLine,
       true,
       "",
       kNone,
       1,
       "home edit",
       "office edit!",
       true,
       base,
       true},
      {"-v after a change on one side writes nothing",
       true,
       {{W::kSource, "source edit", kT1}},
       {"-k", "-v"},
       "",
       "",
       replacing + "\n",
       true,
       "",
       kNone,
       0,
       "source edit",
       kBase,
       true,
       base,
       true},
      {"-v with a damaged record says so and writes nothing",
       true,
       With(both, {W::kRecordBytes, "TARNISK1 not a record at all", 0}),
       {"-k", "-v"},
       "",
       "The record A:\\.tarnis-record cannot be read whole; it counts as "
       "empty\n",
       newestWins,
       true,
       "",
       kNone,
       1,
       "home edit",
       "office edit!",
       false,
       {},
       true},
      {"-v on a file in step that has no entry writes no record",
       false,
       {{W::kSource, kBase, kT0}, {W::kDisk, kBase, kT0}},
       {"-k", "-v"},
       "",
       "",
       "",
       false,
       "",
       kNone,
       0,
       kBase,
       kBase,
       false,
       {},
       true},
      {"without -k, newest wins and the record is not touched",
       true,
       both,
       {"-a"},
       "",
       "",
       newestWins,
       true,
       "",
       kUpdated,
       0,
       "office edit!",
       "office edit!",
       true,
       base,
       true},
  };
}

/// Runs every history at `place` and checks what each left.
inline void CheckHistories(const Place& place) {
  const std::vector<std::string> home = {"TARNIS_COMPUTER=home"};
  for (const History& h : Histories()) {
    SCOPED_TRACE(h.story);
    place.reset();
    const std::string notes = "NOTES.TXT";
    test::WriteFile(place.disk(notes), kBase, kT0);
    if (h.startInStep) {
      test::WriteFile(place.src(notes), kBase, kT0);
      const test::RunResult first = place.run({"-ssrc", "-k", "-a"}, home, "");
      EXPECT_EQ(test::OnScreen(place.banner + kHeader + kNone), first.out);
      EXPECT_EQ(0, first.exitStatus);
      EXPECT_EQ((std::map<std::string, Entry>{{notes, EntryOf(kT0, 4)}}),
                EntriesOf(place, "home"))
          << "a file found equal is recorded";
    } else {
      std::remove(place.disk(notes).c_str());
    }
    for (const Change& c : h.changes) {
      switch (c.what) {
        case What::kSource:
          test::WriteFile(place.src(notes), c.content, c.when);
          break;
        case What::kDisk:
          test::WriteFile(place.disk(notes), c.content, c.when);
          break;
        case What::kGoneSource:
          std::remove(place.src(notes).c_str());
          break;
        case What::kGoneSourceDir: {
          std::string dir = place.src("x");
          dir.resize(dir.size() - 2);
          std::filesystem::remove_all(dir);
          break;
        }
        case What::kGoneDisk:
          std::remove(place.disk(notes).c_str());
          break;
        case What::kReadOnlyDisk:
          place.makeReadOnly(place.disk(notes));
          break;
        case What::kRecordBytes:
          test::WriteFile(place.disk(kRecord), c.content);
          break;
        case What::kRecordCut: {
          const std::string bytes = test::ReadFile(place.disk(kRecord));
          test::WriteFile(place.disk(kRecord),
                          bytes.substr(0, bytes.size() / 2));
          break;
        }
      }
    }
    const std::string recordBefore = test::ReadFile(place.disk(kRecord));
    std::vector<std::string> args = {"-ssrc", "-j"};
    args.insert(args.end(), h.switches.begin(), h.switches.end());
    const test::RunResult run = place.run(args, home, h.input);
    EXPECT_EQ(test::OnScreen(place.banner + kHeader + h.said + h.line +
                             h.question + h.summary),
              run.out);
    EXPECT_EQ(h.status, run.exitStatus);
    EXPECT_EQ(h.journaled ? test::CrLf(h.line) : "",
              test::ReadFile(place.journal));
    EXPECT_EQ(h.source, test::ReadFile(place.src(notes)));
    EXPECT_EQ(h.disk, test::ReadFile(place.disk(notes)));
    if (h.recordAsBefore) {
      EXPECT_EQ(recordBefore, test::ReadFile(place.disk(kRecord)))
          << "the record is as it was";
    }
    bool whole = false;
    ReadRecord(recordBefore, &whole);
    // A damaged record that is to stay as it was holds no entries to check.
    if (!h.recordAsBefore || whole || recordBefore == "<missing>") {
      const std::map<std::string, Entry> entries = EntriesOf(place, "home");
      if (h.hasEntry) {
        EXPECT_EQ((std::map<std::string, Entry>{{notes, h.entry}}), entries);
      } else {
        EXPECT_EQ((std::map<std::string, Entry>{}), entries);
      }
    }
    const bool recorded = test::ReadFile(place.disk(kRecord)) != "<missing>";
    EXPECT_EQ(recorded ? std::vector<std::string>{kRecord}
                       : std::vector<std::string>{},
              test::Hidden(place.disk("")))
        << "no temporary is left";
  }
}

/// One run of a story of two computers: whose it is, what changed on that
/// computer or the medium before it, and what it shows and leaves.
struct Turn {
  const char* computer;
  std::vector<Change> changes;
  std::string line;
  int status;
  std::string tree;  ///< that computer's NOTES.TXT after
  std::string disk;
};

/// Home and office, each with its tree at the same path ("src"), share one
/// medium: a file edited on both before the medium came back is told from
/// one edited on the other computer, however the dates fall. `t0` to `t4`
/// are the dates of the edits, in order.
inline void CheckTwoComputers(const Place& place,
                              const std::vector<std::time_t>& t) {
  namespace fs = std::filesystem;
  using W = What;
  place.reset();
  std::string src = place.src("x");
  src.resize(src.size() - 2);
  const std::string notes = "NOTES.TXT";
  const std::map<std::string, std::string> parked = {
      {"home", src + "-home"}, {"office", src + "-office"}};
  test::WriteFile(place.disk(notes), "draft", t[0]);
  test::WriteFile(place.src(notes), "draft", t[0]);
  fs::copy(src, parked.at("office"));
  fs::last_write_time(parked.at("office") + "/" + notes,
                      fs::last_write_time(place.src(notes)));
  fs::rename(src, parked.at("home"));
  // The packed date of a run's line, as the test's zone (UTC) shows it.
  const std::vector<Turn> turns = {
      {"home", {}, "", 0, "draft", "draft"},
      {"office", {}, "", 0, "draft", "draft"},
      {"home",
       {{W::kSource, "home 1", t[1]}},
       "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, +1 bytes\n",
       0,
       "home 1",
       "home 1"},
      {"office",
       {},
       "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +1 bytes\n",
       0,
       "home 1",
       "home 1"},
      {"office",
       {{W::kSource, "office 2!", t[2]}},
       "  replacing A:\\NOTES.TXT, 1 Jun 124, 9:14, +3 bytes\n",
       0,
       "office 2!",
       "office 2!"},
      // Edited at home too before the medium came back, and later: newest
      // wins would replace the office's edit.
      {"home",
       {{W::kSource, "home 3", t[3]}},
       "  replacing A:\\NOTES.TXT, 2 Jul 124, 10:20, -3 bytes, BOTH "
       "CHANGED\n",
       1,
       "home 3",
       "office 2!"},
      // The user merges them on both sides: in step again.
      {"home",
       {{W::kSource, "merged", t[4]}, {W::kDisk, "merged", t[4]}},
       "",
       0,
       "merged",
       "merged"},
      {"office",
       {},
       "   updating src\\NOTES.TXT, 2 Jul 124, 10:20, -3 bytes\n",
       0,
       "merged",
       "merged"},
  };
  int step = 0;
  for (const Turn& turn : turns) {
    SCOPED_TRACE(std::string("turn ") + std::to_string(++step) + " at " +
                 turn.computer);
    fs::rename(parked.at(turn.computer), src);
    for (const Change& c : turn.changes) {
      const std::string path =
          c.what == W::kSource ? place.src(notes) : place.disk(notes);
      // Written anew: the FUSE FAT driver does not always cut a file that
      // is opened to be emptied.
      std::remove(path.c_str());
      test::WriteFile(path, c.content, c.when);
    }
    const test::RunResult run =
        place.run({"-ssrc", "-k", "-a", "-j"},
                  {std::string("TARNIS_COMPUTER=") + turn.computer}, "");
    const std::string summary = turn.line.empty() || turn.status != 0 ? kNone
                                : turn.line[2] == 'r' ? kReplaced
                                                      : kUpdated;
    EXPECT_EQ(test::OnScreen(place.banner + kHeader + turn.line + summary),
              run.out);
    EXPECT_EQ(turn.status, run.exitStatus);
    EXPECT_EQ(test::CrLf(turn.line), test::ReadFile(place.journal));
    EXPECT_EQ(turn.tree, test::ReadFile(place.src(notes)));
    EXPECT_EQ(turn.disk, test::ReadFile(place.disk(notes)));
    fs::rename(src, parked.at(turn.computer));
  }
  const Entry merged = EntryOf(t[4], 6);
  fs::rename(parked.at("home"), src);
  EXPECT_EQ((std::map<std::string, Entry>{{notes, merged}}),
            EntriesOf(place, "home"));
  EXPECT_EQ((std::map<std::string, Entry>{{notes, merged}}),
            EntriesOf(place, "office"));
}

/// A directory of `count` names (more than one write of the record takes):
/// all recorded, one of them changed on both sides found among them, and a
/// run that changes nothing leaves the record as it was.
inline void CheckManyNames(const Place& place, int count) {
  place.reset();
  std::map<std::string, Entry> want;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%07d.TXT", i);
    test::WriteFile(place.disk(name), kBase, kT0);
    test::WriteFile(place.src(name), kBase, kT0);
    want[name] = EntryOf(kT0, 4);
  }
  const std::vector<std::string> home = {"TARNIS_COMPUTER=home"};
  test::RunResult run = place.run({"-ssrc", "-k", "-a"}, home, "");
  EXPECT_EQ(test::OnScreen(place.banner + kHeader + kNone), run.out);
  EXPECT_EQ(want, EntriesOf(place, "home"));

  test::WriteFile(place.src("F0001234.TXT"), "home edit", kT1);
  test::WriteFile(place.disk("F0001234.TXT"), "office edit!", kT2);
  run = place.run({"-ssrc", "-k", "-a"}, home, "");
  EXPECT_EQ(test::OnScreen(place.banner + kHeader +
                           "   updating src\\F0001234.TXT, 1 Jun 124, 9:14, "
                           "+3 bytes, BOTH CHANGED\n" +
                           kNone),
            run.out);
  EXPECT_EQ(1, run.exitStatus);
  const std::string before = test::ReadFile(place.disk(kRecord));
  run = place.run({"-ssrc", "-k", "-a"}, home, "");
  EXPECT_EQ(before, test::ReadFile(place.disk(kRecord)))
      << "nothing changed: the record is not written again";
}

}  // namespace histories
