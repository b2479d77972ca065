// The end-to-end runner that every edition shares: the table of scenes.h
// run through the real binary, each case checked for the screen, the exit
// status, the journal and both trees. An edition gives only its Edition:
// where its target lives, how it empties it, how it runs the binary and
// how it makes a file read-only. Here the texts, the journal, the copies
// and their questions, failures and long options; which names a run takes
// up (groups of patterns, -i, the systems' folders, a missing source) is in
// scene_runner_names.h. What an edition alone can show stays in its own
// test file (end_to_end_test.cc, windows_end_to_end_test.cc).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/histories.h"
#include "tests/scene.h"
#include "tests/scenes.h"
#include "tests/test_util.h"

namespace scenes {

/// What differs between the editions' end-to-end runs.
struct Edition {
  std::string banner;
  std::string license;   ///< as -l shows it
  std::string noDriveB;  ///< the line for a drive B: that is not there
  /// The code of a search of a file's name as a directory.
  int notADirectory = 3;
  /// The directory the binary runs in, which holds "src" and the journal.
  std::string home;
  /// What `home` holds after `reset`, sorted ("src" and perhaps the
  /// folder behind drive A:).
  std::vector<std::string> homeHolds;
  /// Drive A:'s path for `name`.
  std::function<std::string(const std::string& name)> disk;
  /// The names on drive A:, sorted.
  std::function<std::vector<std::string>()> diskNames;
  /// Leaves an empty "src" in `home`, an empty drive A: and no journal.
  std::function<void()> reset;
  /// Runs the binary in `home` with drive A: as the target, `env` added
  /// and `input` piped in.
  std::function<test::RunResult(const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::string& input)>
      run;
  /// Makes a file read-only (undone by reset).
  std::function<void(const std::string& path)> makeReadOnly;

  /// `name` in `home` ("src/NOTES.TXT").
  std::string At(const std::string& name) const { return home + "/" + name; }
  /// `name` in the source.
  std::string Src(const std::string& name) const { return At("src/" + name); }
  /// Where a scene is laid out and looked at.
  scene::Roots Roots() const { return {home, disk(""), At("tarnis.jnl")}; }
};

/// The place of the histories of -k, from an edition.
inline histories::Place PlaceOf(const Edition& e) {
  histories::Place place;
  place.banner = e.banner;
  place.disk = e.disk;
  place.src = [&e](const std::string& name) { return e.Src(name); };
  place.reset = e.reset;
  place.run = e.run;
  place.journal = e.At("tarnis.jnl");
  place.makeReadOnly = e.makeReadOnly;
  place.roots = e.Roots();
  return place;
}

/// `start` laid out after a reset.
inline void Prepare(const Edition& e, const scene::Scene& start) {
  e.reset();
  scene::Lay(start, e.Roots());
}

// Resets once, before the loop: no case may leave anything in `home` or on drive A:, and the two
// listings after each run check that.
inline void CheckTextsAndEarlyEnds(const Edition& e) {
  e.reset();
  for (const TextCase& c : TextsAndEarlyEnds(e.banner, e.license, e.noDriveB)) {
    // An empty argument list is a case of its own, and args[0] may not be read there.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const test::RunResult run = e.run(c.args, c.env, "");
    EXPECT_EQ(test::OnScreen(c.want), run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    EXPECT_EQ(e.homeHolds, test::ListDir(e.home)) << "no journal is created";
    EXPECT_EQ(std::vector<std::string>{}, e.diskNames());
  }
}

// Goes through the journal's life in one chain of runs, each starting from the file that the last
// one left. -v shows the fetch without doing it, so NEW.TXT stays unfetched, each run has the same
// line to write, and the number of lines tells whether the journal was emptied or appended to.
inline void CheckJournalIsCreatedTruncatedOrAppended(const Edition& e) {
  e.reset();
  const std::string journal = e.At("tarnis.jnl");
  test::WriteFile(e.disk("NEW.TXT"), "12345", test::Utc(2024, 1, 2, 3, 4, 6));
  // The year is counted from 1900, so 2024 shows as 124. The whole length of a fetched file counts
  // as gained, here 5 bytes.
  const std::string line =
      "   fetching A:\\NEW.TXT, 2 Jan 124, 3:04, +5 bytes\n";
  const std::string journaled = test::CrLf(line);

  // -n on a journal that does not exist: none is made, nothing is said.
  const test::RunResult run = e.run({"-n", "-v"}, {}, "");
  EXPECT_EQ(test::OnScreen(e.banner + "\nupdate  A:\\*.*  <--  .\\*.*\n" +
                           line + kNone),
            run.out);
  // ReadFile gives "<missing>" for a file that is not there and "" for an empty one; the checks of
  // this file depend on the difference.
  EXPECT_EQ("<missing>", test::ReadFile(journal));

  // Old content makes the emptying visible: had -j appended, the text would still stand before the
  // new line.
  test::WriteFile(journal, "old text\r\n");
  e.run({"-j", "-v"}, {}, "");
  EXPECT_EQ(journaled, test::ReadFile(journal)) << "-j empties the journal";
  e.run({"-v", "-n"}, {}, "");
  EXPECT_EQ(journaled + journaled, test::ReadFile(journal)) << "-n appends";
  // The journal holds two lines by now. With -j last it is emptied and gets one; had -n won, there
  // would be three.
  e.run({"-v", "-n", "-j"}, {}, "");
  EXPECT_EQ(journaled, test::ReadFile(journal)) << "the last of J and N wins";
  e.run({"-v", "-jother.jnl"}, {}, "");
  EXPECT_EQ(journaled, test::ReadFile(e.At("other.jnl")));
}

inline void CheckEveryKindOfCopy(const Edition& e) {
  for (const SceneCase& c : EveryKindOfCopy()) {
    SCOPED_TRACE(c.line + " with '" + c.switches + "'");
    Prepare(e, c.scene);
    std::vector<std::string> args = {"-ssrc", "-j"};
    if (!c.switches.empty()) args.push_back(c.switches);
    const bool quiet = c.switches == "-q";
    const bool beep = c.switches == "-b";

    const test::RunResult run = e.run(args, {}, "y\n");
    scene::Expect want;
    if (!quiet) want.screen = e.banner + kHeader + c.line;
    if (c.asked) want.screen += kQuestion + "y\n";
    if (!quiet) want.screen += c.summary;
    if (beep) want.screen += "\a";
    want.journal = c.journaled ? c.line : "";
    // No temporary is left beside either copy.
    want.tree = scene::Planned(c.copied ? kNewerOnBoth : c.scene.entries);
    scene::Check(run, want, e.Roots());
    if (c.copied) {
      const test::RunResult again = e.run({"-ssrc"}, {}, "");
      EXPECT_EQ(test::OnScreen(e.banner + kHeader + kNone), again.out)
          << "second run is silent";
    }
  }
}

inline void CheckEqualDatesAreLeftAlone(const Edition& e) {
  for (const char* switches : {"-a", "-c", "-u", "-r", "-v", "-f", "-b"}) {
    SCOPED_TRACE(switches);
    Prepare(e, kEqualDates);
    const test::RunResult run = e.run({"-ssrc", "-j", switches}, {}, "");
    scene::Expect want;
    want.screen = e.banner + kHeader + kNone;
    if (std::string(switches) == "-b") want.screen += "\a";
    want.journal = "";
    want.tree = scene::Planned(kEqualDates.entries);
    scene::Check(run, want, e.Roots());
  }
}

// Newer wins to the 2-second step, the date first: a save later on the
// same day, or just after midnight, is the newer copy.
inline void CheckTheLaterOfOneDayWins(const Edition& e) {
  struct Case {
    const char* story;
    std::time_t source;
    std::time_t disk;
    std::string line;
    bool sourceWins;
  };
  const std::time_t morning = test::Utc(2024, 6, 1, 9, 14, 0);
  const std::time_t noon = test::Utc(2024, 6, 1, 12, 14, 0);
  const std::time_t beforeMidnight = test::Utc(2024, 6, 1, 23, 59, 58);
  const std::time_t midnight = test::Utc(2024, 6, 2, 0, 0, 0);
  const Case cases[] = {
      {"the source saved three hours later", noon, morning,
       "  replacing A:\\NOTES.TXT, 1 Jun 124, 9:14, +0 bytes\n", true},
      {"the medium saved three hours later", morning, noon,
       "   updating src\\NOTES.TXT, 1 Jun 124, 9:14, +0 bytes\n", false},
      {"the source saved just after midnight", midnight, beforeMidnight,
       "  replacing A:\\NOTES.TXT, 1 Jun 124, 23:59, +0 bytes\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.story);
    Prepare(e, {{scene::File("src/NOTES.TXT", "source", c.source),
                 scene::File("A/NOTES.TXT", "medium", c.disk)}});
    const test::RunResult run = e.run({"-ssrc", "-a"}, {}, "");
    const char* kept = c.sourceWins ? "source" : "medium";
    const std::time_t when = c.sourceWins ? c.source : c.disk;
    scene::Check(
        run,
        {.screen = e.banner + kHeader + c.line +
                   (c.sourceWins ? kReplaced : kUpdated),
         .tree = scene::Planned({scene::File("src/NOTES.TXT", kept, when),
                                 scene::File("A/NOTES.TXT", kept, when)})},
        e.Roots());
  }
}

inline void CheckAnswersToTheQuestion(const Edition& e) {
  struct Case {
    const char* input;
    const char* answer;  // as the screen shows it after the question
    bool copied;
  };
  const Case cases[] = {
      {"n\n", "n\n", false},
      {"x\ny\n", "N\n", false},
      {"\r\ny\r\n", "y\n", true},
      {"", "N\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Prepare(e, kTargetNewer);
    const test::RunResult run = e.run({"-ssrc", "-j"}, {}, c.input);
    scene::Check(run,
                 {.screen = e.banner + kHeader + kUpdateLine + kOk + kQuestion +
                            c.answer + (c.copied ? kUpdated : kNone),
                  .journal = kUpdateLine + kOk,
                  .tree = scene::Planned(c.copied ? kNewerOnBoth
                                                  : kTargetNewer.entries)},
                 e.Roots());
  }
}

inline void CheckFailuresAreSaid(const Edition& e) {
  Prepare(e, {{scene::File("A/NOTES.TXT", "notes", kNew)}});
  for (const FailureCase& c : FailuresSaid(e.notADirectory)) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const test::RunResult run = e.run(c.args, {}, "");
    EXPECT_EQ(test::OnScreen((c.quiet ? "" : e.banner) + c.want), run.out);
    EXPECT_EQ(1, run.exitStatus);
    EXPECT_EQ(e.homeHolds, test::ListDir(e.home));
    EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"}, e.diskNames());
  }
}

inline void CheckReadOnlyTargetIsACopyError(const Edition& e) {
  const std::vector<scene::Entry> start = {
      scene::File("src/RO.TXT", "new", kNew),
      scene::File("A/RO.TXT", "old", kOld)};
  Prepare(e, {start});
  e.makeReadOnly(e.disk("RO.TXT"));
  const test::RunResult run = e.run({"-ssrc", "-j"}, {}, "");
  const std::string line =
      "  replacing A:\\RO.TXT, 5 Mar 124, 14:07, +0 bytes\nCopy Error 5\n";
  // A failed replace does not count, and a script can tell that it failed.
  scene::Check(run,
               {.screen = e.banner + kHeader + line + kNone,
                .status = 1,
                .journal = line,
                .tree = scene::Planned(start)},
               e.Roots());
}

/// A long option anywhere, on the command line or in TARNIS, ends the run
/// before anything is read or written: its one line, status 2.
inline void CheckLongOptionsAreRefused(const Edition& e) {
  const TextCase cases[] = {
      {{"-sw", "-a", "--dry-run"}, {}, LongOption("--dry-run"), 2},
      {{"--verbose"}, {}, LongOption("--verbose"), 2},
      {{"-a", "-j", "--Quiet", "--dry-run"}, {}, LongOption("--Quiet"), 2},
      {{"--help", "-a"}, {}, LongOption("--help"), 2},
      {{"-a", "--version"}, {}, LongOption("--version"), 2},
      {{}, {"TARNIS=-a -j --dry-run"}, LongOption("--dry-run"), 2},
      {{"-e", "-a"}, {"TARNIS=-j --verbose"}, LongOption("--verbose"), 2},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.env[0] : c.args.back());
    Prepare(e, kOnlyTarget);
    const test::RunResult run = e.run(c.args, c.env, "y\n");
    EXPECT_EQ(test::OnScreen(c.want), run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    EXPECT_EQ(e.homeHolds, test::ListDir(e.home)) << "no journal";
    EXPECT_EQ(std::vector<std::string>{}, test::ListDir(e.At("src")));
    EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"}, e.diskNames());
  }
  // "--" and a long option inside a quoted value are as they were.
  Prepare(e, kOnlyTarget);
  const test::RunResult run = e.run({"-a", "--", "-ssrc"}, {}, "");
  EXPECT_EQ(test::OnScreen(e.banner + kHeader + kFetchLine + kOk + kFetched),
            run.out);
  EXPECT_EQ(0, run.exitStatus);
}

}  // namespace scenes
