// Histories of one file, NOTES.TXT, under -k: brought in step by a run, then
// changed on one side, the other, both, removed, declined, forbidden, failed,
// with a damaged record, or seen by a run with -v or without -k; and one medium
// shared by two computers. Each is checked for the screen, the journal, both
// trees and the record after. The end-to-end tests of every edition run them
// through their own Place. Here the checks; the table of histories is in
// history_table.h, what a history is and how the record is read in
// history_record.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/history_record.h"
#include "tests/history_table.h"
#include "tests/scene.h"
#include "tests/test_util.h"

namespace histories {

/// Runs every history at `place` and checks what each left.
inline void CheckHistories(const Place& place) {
  const std::vector<std::string>& home = kHome;
  for (const History& h : Histories()) {
    SCOPED_TRACE(h.story);
    place.reset();
    const std::string notes = "NOTES.TXT";
    if (h.startInStep) {
      scene::Lay(kInStep, place.roots);
      // A file found equal is recorded.
      scene::Check(place.run({"-ssrc", "-k", "-a"}, home, ""),
                   {.screen = place.banner + kHeader + kNone,
                    .record = {{{notes, EntryOf(kT0, 4)}}}},
                   place.roots);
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
        case What::kRecordOld:
        case What::kRecordOtherIdentity: {
          bool whole = false;
          std::vector<Section> sections =
              ReadSections(test::ReadFile(place.disk(kRecord)), &whole);
          EXPECT_TRUE(whole);
          for (Section& section : sections)
            if (c.what == What::kRecordOld)
              section.identity.clear();
            else if (section.computer == "home")
              section.identity = "id-other";
          test::WriteFile(place.disk(kRecord), MakeRecord(sections));
          break;
        }
      }
    }
    const std::string recordBefore = test::ReadFile(place.disk(kRecord));
    std::vector<std::string> args = {"-ssrc", "-j"};
    args.insert(args.end(), h.switches.begin(), h.switches.end());
    const test::RunResult run = place.run(args, home, h.input);
    scene::Expect want = {.screen = h.quiet
                                        ? h.said + h.line + h.question
                                        : place.banner + kHeader + h.said +
                                              h.line + h.question + h.summary,
                          .status = h.status,
                          .journal = h.journaled ? h.line : ""};
    bool whole = false;
    ReadRecord(recordBefore, &whole);
    // A damaged record that is to stay as it was holds no entries to check.
    if (!h.recordAsBefore || whole || recordBefore == "<missing>") {
      want.record = h.alsoRecorded;
      if (h.hasEntry) (*want.record)[notes] = h.entry;
    }
    scene::Check(run, want, place.roots);
    EXPECT_EQ(h.source, test::ReadFile(place.src(notes)));
    EXPECT_EQ(h.disk, test::ReadFile(place.disk(notes)));
    if (h.recordAsBefore) {
      EXPECT_EQ(recordBefore, test::ReadFile(place.disk(kRecord)))
          << "the record is as it was";
    }
    for (const auto& [name, content] : h.alsoInBoth) {
      EXPECT_EQ(content, test::ReadFile(place.src(name))) << name;
      EXPECT_EQ(content, test::ReadFile(place.disk(name))) << name;
    }
    bool wholeAfter = false;
    const std::vector<Section> after =
        ReadSections(test::ReadFile(place.disk(kRecord)), &wholeAfter);
    if (!h.sections.empty()) {
      std::vector<std::string> keys;
      for (const Section& section : after)
        keys.push_back(section.identity + "|" + section.computer);
      EXPECT_EQ(h.sections, keys);
    }
    // Other computers' sections stay as they were; this computer's one of
    // the version before is its own.
    bool wholeBefore = false;
    const std::vector<Section> before =
        ReadSections(recordBefore, &wholeBefore);
    for (const Section& section : wholeBefore ? before : after) {
      if (!wholeBefore) break;
      if (section.identity == "id-home" ||
          (section.identity.empty() && section.computer == "home"))
        continue;
      bool kept = false;
      for (const Section& now : after)
        kept = kept || (now.identity == section.identity &&
                        now.computer == section.computer &&
                        now.path == section.path && now.names == section.names);
      EXPECT_TRUE(kept) << "the section of " << section.identity << "|"
                        << section.computer << " is as it was";
    }
    if (h.thenSilent) {
      args.erase(args.begin() + 1);  // no journal
      const test::RunResult again = place.run(args, home, "");
      EXPECT_EQ(test::OnScreen(place.banner + kHeader + kNone), again.out)
          << "the next run finds both sides in step";
      EXPECT_EQ(0, again.exitStatus);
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
/// are the dates of the edits, in order. With `oneHostName` both computers
/// have the same name ("home", a system's default left as it was) and only
/// their identities tell them apart.
inline void CheckTwoComputers(const Place& place,
                              const std::vector<std::time_t>& t,
                              bool oneHostName = false) {
  namespace fs = std::filesystem;
  using W = What;
  place.reset();
  std::string src = place.src("x");
  src.resize(src.size() - 2);
  const std::string notes = "NOTES.TXT";
  const std::map<std::string, std::string> parked = {
      {"home", src + "-home"}, {"office", src + "-office"}};
  // Left by a story before.
  for (const auto& [computer, dir] : parked) fs::remove_all(dir);
  scene::Lay({{scene::File("A/NOTES.TXT", "draft", t[0]),
               scene::File("src/NOTES.TXT", "draft", t[0])}},
             place.roots);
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
      // Edited at home too before the medium came back, and later: the
      // home's edit takes the name, the office's is kept beside it.
      {"home",
       {{W::kSource, "home 3", t[3]}},
       "  replacing A:\\NOTES.TXT, 2 Jul 124, 10:20, -3 bytes, BOTH "
       "CHANGED\n    keeping A:\\" +
           ConflictOf(t[2]) + ", 2 Jul 124, 10:20, +9 bytes\n",
       1,
       "home 3",
       "home 3"},
      // The user merges them on both sides and removes the copy kept: in
      // step again.
      {"home",
       {{W::kSource, "merged", t[4]},
        {W::kDisk, "merged", t[4]},
        {W::kGoneSource, "", 0, ConflictOf(t[2])},
        {W::kGoneDisk, "", 0, ConflictOf(t[2])}},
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
      const std::string name = c.name.empty() ? notes : c.name;
      if (c.what == W::kGoneSource || c.what == W::kGoneDisk) {
        std::remove(c.what == W::kGoneSource ? place.src(name).c_str()
                                             : place.disk(name).c_str());
        continue;
      }
      const std::string path =
          c.what == W::kSource ? place.src(name) : place.disk(name);
      // Written anew: the FUSE FAT driver does not always cut a file that
      // is opened to be emptied.
      std::remove(path.c_str());
      test::WriteFile(path, c.content, c.when);
    }
    const std::string name = oneHostName ? "home" : turn.computer;
    const test::RunResult run =
        place.run({"-ssrc", "-k", "-a", "-j"},
                  {"TARNIS_COMPUTER=" + name,
                   std::string("TARNIS_COMPUTER_ID=id-") + turn.computer},
                  "");
    const std::string summary = turn.line.empty()     ? kNone
                                : turn.line[2] == 'r' ? kReplaced
                                                      : kUpdated;
    scene::Check(run,
                 {.screen = place.banner + kHeader + turn.line + summary,
                  .status = turn.status,
                  .journal = turn.line},
                 place.roots);
    EXPECT_EQ(turn.tree, test::ReadFile(place.src(notes)));
    EXPECT_EQ(turn.disk, test::ReadFile(place.disk(notes)));
    fs::rename(src, parked.at(turn.computer));
  }
  const Entry merged = EntryOf(t[4], 6);
  fs::rename(parked.at("home"), src);
  EXPECT_EQ((std::map<std::string, Entry>{{notes, merged}}),
            EntriesOf(place, "home", "id-home"));
  EXPECT_EQ((std::map<std::string, Entry>{{notes, merged}}),
            EntriesOf(place, oneHostName ? "home" : "office", "id-office"));
}

/// A directory of `count` names (more than one write of the record takes):
/// all recorded, one of them changed on both sides found among them, and a
/// run that changes nothing leaves the record as it was.
inline void CheckManyNames(const Place& place, int count) {
  place.reset();
  std::map<std::string, Entry> want;
  scene::Scene start;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%07d.TXT", i);
    start.entries.push_back(scene::File("A/" + std::string(name), kBase, kT0));
    start.entries.push_back(
        scene::File("src/" + std::string(name), kBase, kT0));
    want[name] = EntryOf(kT0, 4);
  }
  scene::Lay(start, place.roots);
  const std::vector<std::string>& home = kHome;
  test::RunResult run = place.run({"-ssrc", "-k", "-a"}, home, "");
  EXPECT_EQ(test::OnScreen(place.banner + kHeader + kNone), run.out);
  EXPECT_EQ(want, EntriesOf(place, "home", "id-home"));

  test::WriteFile(place.src("F0001234.TXT"), "home edit", kT1);
  test::WriteFile(place.disk("F0001234.TXT"), "office edit!", kT2);
  run = place.run({"-ssrc", "-k", "-a"}, home, "");
  EXPECT_EQ(test::OnScreen(place.banner + kHeader +
                           "   updating src\\F0001234.TXT, 1 Jun 124, 9:14, "
                           "+3 bytes, BOTH CHANGED\n"
                           "    keeping A:\\F0001234.conflict-20240601-091400"
                           ".TXT, 1 Jun 124, 9:14, +9 bytes\n" +
                           kUpdated),
            run.out);
  EXPECT_EQ(1, run.exitStatus);
  const std::string before = test::ReadFile(place.disk(kRecord));
  run = place.run({"-ssrc", "-k", "-a"}, home, "");
  EXPECT_EQ(before, test::ReadFile(place.disk(kRecord)))
      << "nothing changed: the record is not written again";
}

/// Two computers' runs at once on one medium, `rounds` times, each over
/// `count` names in step and a record that is not there yet: both runs'
/// entries are in the record after, whichever wrote it last, and neither
/// left a lock or a temporary.
inline void CheckRunsAtOnce(const Place& place, int count, int rounds) {
  place.reset();
  std::map<std::string, Entry> want;
  scene::Scene start;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%05d.TXT", i);
    start.entries.push_back(scene::File("A/" + std::string(name), kBase, kT0));
    start.entries.push_back(
        scene::File("src/" + std::string(name), kBase, kT0));
    want[name] = EntryOf(kT0, 4);
  }
  scene::Lay(start, place.roots);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::remove(place.disk(kRecord).c_str());
    test::RunResult runs[2];
    std::thread other([&] {
      runs[1] = place.run(
          {"-ssrc", "-k", "-a"},
          {"TARNIS_COMPUTER=office", "TARNIS_COMPUTER_ID=id-office"}, "");
    });
    runs[0] = place.run({"-ssrc", "-k", "-a"}, kHome, "");
    other.join();
    for (const test::RunResult& run : runs) {
      EXPECT_EQ(test::OnScreen(place.banner + kHeader + kNone), run.out);
      EXPECT_EQ(0, run.exitStatus);
    }
    EXPECT_EQ(want, EntriesOf(place, "home", "id-home"));
    EXPECT_EQ(want, EntriesOf(place, "office", "id-office"));
    EXPECT_EQ(std::vector<std::string>{kRecord}, test::Hidden(place.disk("")))
        << "no lock or temporary is left";
  }
}

}  // namespace histories
