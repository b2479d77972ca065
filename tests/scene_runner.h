// The end-to-end runner that every edition shares: the table of scenes.h
// run through the real binary, each case checked for the screen, the exit
// status, the journal and both trees. An edition gives only its Edition:
// where its target lives, how it empties it, how it runs the binary and
// how it makes a file read-only. What an edition alone can show stays in
// its own test file (end_to_end_test.cc, windows_end_to_end_test.cc).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/histories.h"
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
  return place;
}

/// NOTES.TXT in `scene`, after a reset.
inline void Prepare(const Edition& e, Scene scene) {
  e.reset();
  const std::string src = e.Src("NOTES.TXT");
  const std::string disk = e.disk("NOTES.TXT");
  switch (scene) {
    case Scene::kTargetNewer:
      test::WriteFile(src, "old", kOld);
      test::WriteFile(disk, "newer text", kNew);
      break;
    case Scene::kSourceNewer:
      test::WriteFile(src, "newer text", kNew);
      test::WriteFile(disk, "old", kOld);
      break;
    case Scene::kOnlyTarget:
      test::WriteFile(disk, "newer text", kNew);
      break;
    case Scene::kEqualDates:
      test::WriteFile(src, "short", kOld);
      test::WriteFile(disk, "much longer", kOld);
      break;
  }
}

inline void CheckTextsAndEarlyEnds(const Edition& e) {
  e.reset();
  for (const TextCase& c : TextsAndEarlyEnds(e.banner, e.license, e.noDriveB)) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const test::RunResult run = e.run(c.args, c.env, "");
    EXPECT_EQ(test::OnScreen(c.want), run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    EXPECT_EQ(e.homeHolds, test::ListDir(e.home)) << "no journal is created";
    EXPECT_EQ(std::vector<std::string>{}, e.diskNames());
  }
}

inline void CheckJournalIsCreatedTruncatedOrAppended(const Edition& e) {
  e.reset();
  const std::string journal = e.At("tarnis.jnl");
  test::WriteFile(e.disk("NEW.TXT"), "12345", test::Utc(2024, 1, 2, 3, 4, 6));
  const std::string line =
      "   fetching A:\\NEW.TXT, 2 Jan 124, 3:04, +5 bytes\n";
  const std::string journaled = test::CrLf(line);

  // -n on a journal that does not exist: none is made, nothing is said.
  const test::RunResult run = e.run({"-n", "-v"}, {}, "");
  EXPECT_EQ(test::OnScreen(e.banner + "\nupdate  A:\\*.*  <--  .\\*.*\n" +
                           line + kNone),
            run.out);
  EXPECT_EQ("<missing>", test::ReadFile(journal));

  test::WriteFile(journal, "old text\r\n");
  e.run({"-j", "-v"}, {}, "");
  EXPECT_EQ(journaled, test::ReadFile(journal)) << "-j empties the journal";
  e.run({"-v", "-n"}, {}, "");
  EXPECT_EQ(journaled + journaled, test::ReadFile(journal)) << "-n appends";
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
    std::string want;
    if (!quiet) want = e.banner + kHeader + c.line;
    if (c.asked) want += kQuestion + "y\n";
    if (!quiet) want += c.summary;
    if (beep) want += "\a";
    EXPECT_EQ(test::OnScreen(want), run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(c.journaled ? test::CrLf(c.line) : "",
              test::ReadFile(e.At("tarnis.jnl")));

    const std::string src = e.Src("NOTES.TXT");
    const std::string disk = e.disk("NOTES.TXT");
    if (c.copied) {
      EXPECT_EQ("newer text", test::ReadFile(src));
      EXPECT_EQ("newer text", test::ReadFile(disk));
      EXPECT_EQ(kNew, test::ModTime(src));
      EXPECT_EQ(kNew, test::ModTime(disk));
      const test::RunResult again = e.run({"-ssrc"}, {}, "");
      EXPECT_EQ(test::OnScreen(e.banner + kHeader + kNone), again.out)
          << "second run is silent";
    } else {
      const bool srcNewer = c.scene == Scene::kSourceNewer;
      EXPECT_EQ(c.scene == Scene::kOnlyTarget ? "<missing>"
                : srcNewer                    ? "newer text"
                                              : "old",
                test::ReadFile(src));
      EXPECT_EQ(srcNewer ? "old" : "newer text", test::ReadFile(disk));
      if (c.scene != Scene::kOnlyTarget) {
        EXPECT_EQ(srcNewer ? kNew : kOld, test::ModTime(src));
      }
      EXPECT_EQ(srcNewer ? kOld : kNew, test::ModTime(disk));
    }
    EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"}, e.diskNames());
    const bool inSource = c.copied || c.scene != Scene::kOnlyTarget;
    EXPECT_EQ(inSource ? std::vector<std::string>{"NOTES.TXT"}
                       : std::vector<std::string>{},
              test::ListDir(e.At("src")))
        << "no temporary is left";
  }
}

inline void CheckEqualDatesAreLeftAlone(const Edition& e) {
  for (const char* switches : {"-a", "-c", "-u", "-r", "-v", "-f", "-b"}) {
    SCOPED_TRACE(switches);
    Prepare(e, Scene::kEqualDates);
    const test::RunResult run = e.run({"-ssrc", "-j", switches}, {}, "");
    std::string want = e.banner + kHeader + kNone;
    if (std::string(switches) == "-b") want += "\a";
    EXPECT_EQ(test::OnScreen(want), run.out);
    EXPECT_EQ("", test::ReadFile(e.At("tarnis.jnl")));
    EXPECT_EQ("short", test::ReadFile(e.Src("NOTES.TXT")));
    EXPECT_EQ("much longer", test::ReadFile(e.disk("NOTES.TXT")));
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
    e.reset();
    test::WriteFile(e.Src("NOTES.TXT"), "source", c.source);
    test::WriteFile(e.disk("NOTES.TXT"), "medium", c.disk);
    const test::RunResult run = e.run({"-ssrc", "-a"}, {}, "");
    EXPECT_EQ(test::OnScreen(e.banner + kHeader + c.line +
                             (c.sourceWins ? kReplaced : kUpdated)),
              run.out);
    EXPECT_EQ(0, run.exitStatus);
    const char* kept = c.sourceWins ? "source" : "medium";
    EXPECT_EQ(kept, test::ReadFile(e.Src("NOTES.TXT")));
    EXPECT_EQ(kept, test::ReadFile(e.disk("NOTES.TXT")));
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
    Prepare(e, Scene::kTargetNewer);
    const test::RunResult run = e.run({"-ssrc", "-j"}, {}, c.input);
    EXPECT_EQ(
        test::OnScreen(e.banner + kHeader + kUpdateLine + kOk + kQuestion +
                       c.answer + (c.copied ? kUpdated : kNone)),
        run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(test::CrLf(kUpdateLine + kOk),
              test::ReadFile(e.At("tarnis.jnl")));
    EXPECT_EQ(c.copied ? "newer text" : "old",
              test::ReadFile(e.Src("NOTES.TXT")));
  }
}

inline void CheckGroupsPatternsAndPairs(const Edition& e) {
  e.reset();
  ASSERT_TRUE(std::filesystem::create_directory(e.disk("sub")));
  ASSERT_TRUE(std::filesystem::create_directory(e.At("lib")));
  test::WriteFile(e.disk("sub/A.TXT"), "a", kNew);
  test::WriteFile(e.disk("sub/B.DOC"), "bb", kNew);
  test::WriteFile(e.disk("sub/C.BIN"), "ccc", kNew);
  test::WriteFile(e.disk("sub/README"), "read me", kNew);
  test::WriteFile(e.disk("L.TXT"), "l", kNew);
  const test::RunResult run =
      e.run({"-a", "-ssrc;lib;none", "-tA:\\sub\\*.txt,*.DOC,README,*.BIN;A:"},
            {}, "");
  EXPECT_EQ(
      test::OnScreen(e.banner +
                     "\nupdate  A:\\sub\\*.txt  <--  src\\*.*\n"
                     "   fetching A:\\sub\\A.TXT, 1 Jun 124, 9:14, +1 bytes\n"
                     "\nupdate  A:\\sub\\*.DOC  <--  src\\*.*\n"
                     "   fetching A:\\sub\\B.DOC, 1 Jun 124, 9:14, +2 bytes\n"
                     "\nupdate  A:\\sub\\README  <--  src\\*.*\n"
                     "   fetching A:\\sub\\README, 1 Jun 124, 9:14, +7 bytes\n"
                     "\nupdate  A:\\sub\\*.BIN  <--  src\\*.*\n"
                     "   fetching A:\\sub\\C.BIN, 1 Jun 124, 9:14, +3 bytes\n"
                     "\nupdate  A:*.*  <--  lib\\*.*\n"
                     "   fetching A:L.TXT, 1 Jun 124, 9:14, +1 bytes\n"
                     "\nreplaced 0 files...fetched 5 files...\n"),
      run.out)
      << "README names one file, and the list goes on to the next pair";
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ("a", test::ReadFile(e.Src("A.TXT")));
  EXPECT_EQ("bb", test::ReadFile(e.Src("B.DOC")));
  EXPECT_EQ("read me", test::ReadFile(e.Src("README")));
  EXPECT_EQ("ccc", test::ReadFile(e.Src("C.BIN")));
  EXPECT_EQ(std::vector<std::string>{"L.TXT"}, test::ListDir(e.At("lib")))
      << "the second group is paired with the second source";
  std::filesystem::remove_all(e.At("lib"));
}

inline void CheckFailuresAreSaid(const Edition& e) {
  e.reset();
  test::WriteFile(e.disk("NOTES.TXT"), "notes", kNew);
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
  e.reset();
  test::WriteFile(e.Src("RO.TXT"), "new", kNew);
  test::WriteFile(e.disk("RO.TXT"), "old", kOld);
  e.makeReadOnly(e.disk("RO.TXT"));
  const test::RunResult run = e.run({"-ssrc", "-j"}, {}, "");
  const std::string line =
      "  replacing A:\\RO.TXT, 5 Mar 124, 14:07, +0 bytes\nCopy Error 5\n";
  EXPECT_EQ(test::OnScreen(e.banner + kHeader + line + kNone), run.out)
      << "a failed replace does not count";
  EXPECT_EQ(1, run.exitStatus) << "a script can tell that a copy failed";
  EXPECT_EQ(test::CrLf(line), test::ReadFile(e.At("tarnis.jnl")));
  EXPECT_EQ("old", test::ReadFile(e.disk("RO.TXT")));
  EXPECT_EQ(kOld, test::ModTime(e.disk("RO.TXT")));
}

/// Where `path` of a group case lies for edition `e`.
inline std::string GroupPath(const Edition& e, const std::string& path) {
  return path.rfind("A/", 0) == 0 ? e.disk(path.substr(2)) : e.At(path);
}

inline void CheckGroupsOverDirectories(const Edition& e) {
  for (const GroupCase& c : GroupsOverDirectories()) {
    SCOPED_TRACE(c.what);
    e.reset();
    for (const Placed& f : c.files) {
      const std::filesystem::path path = GroupPath(e, f.path);
      std::filesystem::create_directories(path.parent_path());
      if (f.content == "/")
        std::filesystem::create_directory(path);
      else
        test::WriteFile(path.string(), f.content, f.time);
    }
    std::vector<Placed> want = c.files;
    for (const Placed& changed : c.after) {
      auto same = std::find_if(want.begin(), want.end(), [&](const Placed& f) {
        return f.path == changed.path;
      });
      if (same == want.end())
        want.push_back(changed);
      else
        *same = changed;
    }
    std::vector<std::string> args = {"-a", "-j", "-ssrc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("run " + std::to_string(round));
      const test::RunResult run = e.run(args, {}, "");
      EXPECT_EQ(test::OnScreen((quiet ? "" : e.banner) +
                               (round == 1 ? c.screen : c.again)),
                run.out);
      EXPECT_EQ(c.status, run.exitStatus);
      EXPECT_EQ(test::CrLf(round == 1 ? c.journal : ""),
                test::ReadFile(e.At("tarnis.jnl")));
      for (const Placed& f : want) {
        if (f.content == "/") continue;
        EXPECT_EQ(f.content, test::ReadFile(GroupPath(e, f.path))) << f.path;
        EXPECT_EQ(f.time, test::ModTime(GroupPath(e, f.path))) << f.path;
      }
    }
    std::vector<std::string> inSource;
    for (const Placed& f : want) {
      if (f.path.rfind("src/", 0) != 0) continue;
      const std::string top = f.path.substr(4, f.path.find('/', 4) - 4);
      if (std::find(inSource.begin(), inSource.end(), top) == inSource.end())
        inSource.push_back(top);
    }
    std::sort(inSource.begin(), inSource.end());
    EXPECT_EQ(inSource, test::ListDir(e.At("src"))) << "nothing else fetched";
  }
}

/// Files placed for a case of edition `e` ("A/..." on drive A:, else under
/// `home`; content "/" makes a directory).
inline void Place(const Edition& e, const std::vector<Placed>& files) {
  for (const Placed& f : files) {
    const std::filesystem::path path = GroupPath(e, f.path);
    std::filesystem::create_directories(path.parent_path());
    if (f.content == "/")
      std::filesystem::create_directory(path);
    else
      test::WriteFile(path.string(), f.content, f.time);
  }
}

/// Every path under `root`, sorted, directories with a final "/".
inline std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(root)) return names;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    std::string name =
        std::filesystem::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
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
    e.reset();
    test::WriteFile(e.disk("NOTES.TXT"), "newer text", kNew);
    const test::RunResult run = e.run(c.args, c.env, "y\n");
    EXPECT_EQ(test::OnScreen(c.want), run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    EXPECT_EQ(e.homeHolds, test::ListDir(e.home)) << "no journal";
    EXPECT_EQ(std::vector<std::string>{}, test::ListDir(e.At("src")));
    EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"}, e.diskNames());
  }
  // "--" and a long option inside a quoted value are as they were.
  e.reset();
  test::WriteFile(e.disk("NOTES.TXT"), "newer text", kNew);
  const test::RunResult run = e.run({"-a", "--", "-ssrc"}, {}, "");
  EXPECT_EQ(test::OnScreen(e.banner + kHeader + kFetchLine + kOk + kFetched),
            run.out);
  EXPECT_EQ(0, run.exitStatus);
}

/// A case of -i: the files before, the arguments (the source is src unless
/// they say otherwise), what the run shows after the banner, and the trees
/// of the source and of drive A: after it.
struct ExcludeCase {
  const char* what;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<Placed> files;
  std::string screen;
  std::vector<std::string> source;
  std::string journal;
};

inline std::vector<ExcludeCase> ExcludeCases() {
  const std::string notes = kFetchLine + kOk;
  const std::vector<Placed> mixed = {
      {"A/NOTES.TXT", "newer text", kNew},
      {"A/A.TMP", "tmp", kNew},
      {"A/b.tmp", "tmp", kNew},
      {"A/~$NOTES.TXT", "lock", kNew},
      {"A/Thumbs.db", "newer", kNew},
      {"src/Thumbs.db", "old", kOld},
  };
  const std::string sub = "\nupdate  A:\\D\\*.*  <--  src\\D\\*.*\n";
  const std::string d = "   fetching A:\\D\\Y.TXT, 1 Jun 124, 9:14, +1 bytes\n";
  return {
      {"wildcards and a name, with , and ; and in any case",
       {"-a", "-i*.TMP;~$*,THUMBS.DB"},
       {},
       mixed,
       kHeader + notes + kFetched,
       {"NOTES.TXT", "Thumbs.db"},
       notes},
      {"the same from TARNIS",
       {"-e"},
       {"TARNIS=-a -ssrc -i*.tmp,~$*;thumbs.db"},
       mixed,
       kHeader + notes + kFetched,
       {"NOTES.TXT", "Thumbs.db"},
       notes},
      {"-v: what is left out is not in the plan",
       {"-v", "-i*.tmp,~$*,thumbs.db"},
       {},
       mixed,
       kHeader + notes + kNone,
       {"Thumbs.db"},
       notes},
      {"a name on the source's side only is left alone as ever",
       {"-a", "-i*.TMP"},
       {},
       {{"A/NOTES.TXT", "newer text", kNew}, {"src/OWN.TMP", "own", kOld}},
       kHeader + notes + kFetched,
       {"NOTES.TXT", "OWN.TMP"},
       notes},
      {"-w: a folder whose name matches is not entered",
       {"-a", "-w", "-ibuild"},
       {},
       {{"A/BUILD/X.TXT", "x", kNew}, {"A/D/Y.TXT", "y", kNew}},
       kHeader + sub + d + kFetched,
       {"D/", "D/Y.TXT"},
       d},
      {"-w: a file of a subdirectory whose name matches",
       {"-a", "-w", "-i*.TMP"},
       {},
       {{"A/D/Y.TXT", "y", kNew}, {"A/D/Z.TMP", "z", kNew}},
       kHeader + sub + d + kFetched,
       {"D/", "D/Y.TXT"},
       d},
      {"without -w a folder's name leaves its files as they are",
       {"-a", "-tA:\\D\\", "-id"},
       {},
       {{"A/D/Y.TXT", "y", kNew}},
       "\nupdate  A:\\D\\*.*  <--  src\\*.*\n" + d + kFetched,
       {"Y.TXT"},
       d},
  };
}

inline void CheckExcludeList(const Edition& e) {
  for (const ExcludeCase& c : ExcludeCases()) {
    SCOPED_TRACE(c.what);
    e.reset();
    Place(e, c.files);
    std::vector<std::string> args = {"-j"};
    if (c.env.empty()) args.push_back("-ssrc");
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::vector<std::string> diskBefore = TreeOf(e.disk(""));
    const test::RunResult run = e.run(args, c.env, "");
    EXPECT_EQ(test::OnScreen(e.banner + c.screen), run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(test::CrLf(c.journal), test::ReadFile(e.At("tarnis.jnl")));
    EXPECT_EQ(c.source, TreeOf(e.At("src")));
    EXPECT_EQ(diskBefore, TreeOf(e.disk("")));
  }
}

/// With -k a name left out is not in the record: one that was in it goes.
inline void CheckExcludedNamesLeaveTheRecord(const Edition& e) {
  e.reset();
  for (const char* name : {"NOTES.TXT", "A.TMP"}) {
    test::WriteFile(e.disk(name), "same", kOld);
    test::WriteFile(e.Src(name), "same", kOld);
  }
  const std::vector<std::string> home = {"TARNIS_COMPUTER=home"};
  const std::string record = e.disk(".tarnis-record");
  ASSERT_EQ(0, e.run({"-a", "-k", "-ssrc"}, home, "").exitStatus);
  ASSERT_NE(std::string::npos, test::ReadFile(record).find("A.TMP"))
      << "a name in step is in the record";
  test::WriteFile(e.disk("A.TMP"), "changed on the medium", kNew);
  const test::RunResult run = e.run({"-a", "-k", "-ssrc", "-i*.tmp"}, home, "");
  EXPECT_EQ(test::OnScreen(e.banner + kHeader + kNone), run.out);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ(std::string::npos, test::ReadFile(record).find("A.TMP"));
  EXPECT_NE(std::string::npos, test::ReadFile(record).find("NOTES.TXT"));
  EXPECT_EQ("same", test::ReadFile(e.Src("A.TMP")));
}

/// The folders that systems keep on a medium for themselves are never
/// entered or fetched, walked into or listed as a target alike; a folder
/// of the user beside them is walked as ever.
inline void CheckSystemFoldersAreLeftAlone(const Edition& e) {
  struct Case {
    std::vector<std::string> args;
    std::string screen;
    std::vector<std::string> source;
  };
  const std::string sub = "\nupdate  A:\\D\\*.*  <--  src\\D\\*.*\n";
  const std::string d =
      "   fetching A:\\D\\NOTES.TXT, 1 Jun 124, 9:14, +5 bytes\n";
  const Case cases[] = {
      {{"-w"}, kHeader + sub + d + kFetched, {"D/", "D/NOTES.TXT", "RECYCLER"}},
      {{"-tA:\\$RECYCLE.BIN\\"},
       "\nupdate  A:\\$RECYCLE.BIN\\*.*  <--  src\\*.*\n" + kNone,
       {"RECYCLER"}},
      {{"-w", "-tA:\\recycler\\*.TXT"},
       "\nupdate  A:\\recycler\\*.TXT  <--  src\\*.*\n" + kNone,
       {"RECYCLER"}},
      {{"-tA:\\D\\$Recycle.Bin\\*.TXT"},
       "\nupdate  A:\\D\\$Recycle.Bin\\*.TXT  <--  src\\*.*\n" + kNone,
       {"RECYCLER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    e.reset();
    Place(e, {{"A/$RECYCLE.BIN/S-1-5-21-1000/$RX1Y2Z.txt", "gone", kNew},
              {"A/$RECYCLE.BIN/$IX1Y2Z.txt", "gone", kNew},
              {"A/System Volume Information/WPSettings.dat", "w", kNew},
              {"A/RECYCLER/NOTES.TXT", "gone", kNew},
              {"A/D/$recycle.bin/GONE.TXT", "gone", kNew},
              {"A/D/NOTES.TXT", "notes", kNew},
              // Where the medium's folder is never met, no file of the
              // source stands in its way.
              {"src/RECYCLER", "mine", kOld}});
    std::vector<std::string> args = {"-a", "-ssrc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::RunResult run = e.run(args, {}, "");
    EXPECT_EQ(test::OnScreen(e.banner + c.screen), run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(c.source, TreeOf(e.At("src")));
  }
}

/// A source directory that is not there when a fetch into it is due is
/// said once, before its first fetch, also when quiet and in a plan; the
/// fetches' own lines and codes stay. `code` is the edition's for such a
/// fetch.
inline void CheckMissingSourceIsSaid(const Edition& e, int code) {
  struct Case {
    std::vector<std::string> args;
    std::string screen;  // all of it when quiet
    int status;
  };
  const std::string header = "\nupdate  A:\\*.*  <--  new\\*.*\n";
  const std::string sub = "\nupdate  A:\\SUB\\*.*  <--  new\\SUB\\*.*\n";
  const std::string a = "   fetching A:\\A.TXT, 1 Jun 124, 9:14, +1 bytes";
  const std::string b = "   fetching A:\\SUB\\B.TXT, 1 Jun 124, 9:14, +1 bytes";
  const std::string failed = "\nCopy Error " + std::to_string(code) + "\n";
  const std::string said = MissingSource("new\\");
  const Case cases[] = {
      {{"-a"}, e.banner + header + said + a + failed + kNone, 1},
      {{"-q", "-a"}, said, 1},
      {{"-v"}, e.banner + header + said + a + kOk + kNone, 0},
      {{"-c"}, e.banner + header + a + kNot + kNone, 0},
      {{"-a", "-w"},
       e.banner + header + said + a + failed + sub + b + failed + kNone,
       1},
      {{"-q", "-w", "-a"}, said, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    e.reset();
    Place(e, {{"A/A.TXT", "a", kNew}, {"A/SUB/B.TXT", "b", kNew}});
    std::vector<std::string> args = {"-snew"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::RunResult run = e.run(args, {}, "");
    EXPECT_EQ(test::OnScreen(c.screen), run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    EXPECT_EQ(e.homeHolds, test::ListDir(e.home)) << "nothing made";
  }
  // A source that is there, with a subdirectory to be made: no word.
  e.reset();
  Place(e, {{"A/A.TXT", "a", kNew}, {"A/SUB/B.TXT", "b", kNew}});
  const test::RunResult run = e.run({"-ssrc", "-a", "-w"}, {}, "");
  EXPECT_EQ(test::OnScreen(e.banner + kHeader + a + kOk +
                           "\nupdate  A:\\SUB\\*.*  <--  src\\SUB\\*.*\n" + b +
                           kOk + "\nreplaced 0 files...fetched 2 files...\n"),
            run.out);
  EXPECT_EQ(0, run.exitStatus);
}

}  // namespace scenes
