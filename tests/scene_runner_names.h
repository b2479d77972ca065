// The end-to-end runner that every edition shares, for which names a run
// takes up: groups of patterns and their pairs, patterns over directories,
// the exclude list of -i (and the record's entries of names it leaves out),
// the folders that systems keep on a medium, and a source directory that is
// not there. The Edition, the other scenes and the runner's helpers are in
// scene_runner.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/scene_runner.h"
#include "tests/scenes.h"
#include "tests/test_util.h"

namespace scenes {

inline void CheckGroupsPatternsAndPairs(const Edition& e) {
  using scene::File;
  const std::vector<scene::Entry> start = {
      scene::Dir("lib"),
      File("A/sub/A.TXT", "a", kNew),
      File("A/sub/B.DOC", "bb", kNew),
      File("A/sub/C.BIN", "ccc", kNew),
      File("A/sub/README", "read me", kNew),
      File("A/L.TXT", "l", kNew)};
  Prepare(e, {start});
  const test::RunResult run =
      e.run({"-a", "-ssrc;lib;none", "-tA:\\sub\\*.txt,*.DOC,README,*.BIN;A:"},
            {}, "");
  // README names one file, and the list goes on to the next pair; the
  // second group is paired with the second source.
  scene::Check(
      run,
      {.screen = e.banner +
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
                 "\nreplaced 0 files...fetched 5 files...\n",
       .tree = scene::With(
           scene::Planned(start),
           {File("src/A.TXT", "a", kNew), File("src/B.DOC", "bb", kNew),
            File("src/README", "read me", kNew), File("src/C.BIN", "ccc", kNew),
            File("lib/L.TXT", "l", kNew)})},
      e.Roots());
  std::filesystem::remove_all(e.At("lib"));
}

inline void CheckGroupsOverDirectories(const Edition& e) {
  for (const GroupCase& c : GroupsOverDirectories()) {
    SCOPED_TRACE(c.what);
    Prepare(e, {c.files});
    std::vector<std::string> args = {"-a", "-j", "-ssrc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
    // Nothing but what `after` says is fetched or changed.
    const scene::Tree tree = scene::With(scene::Planned(c.files), c.after);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("run " + std::to_string(round));
      const test::RunResult run = e.run(args, {}, "");
      scene::Check(run,
                   {.screen = (quiet ? "" : e.banner) +
                              (round == 1 ? c.screen : c.again),
                    .status = c.status,
                    .journal = round == 1 ? c.journal : "",
                    .tree = tree},
                   e.Roots());
    }
  }
}

/// A case of -i: the files before, the arguments (the source is src unless
/// they say otherwise), what the run shows after the banner, and what it
/// fetches (drive A: stays as it was).
struct ExcludeCase {
  const char* what;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<scene::Entry> files;
  std::string screen;
  std::vector<scene::Entry> fetched;
  std::string journal;
};

inline std::vector<ExcludeCase> ExcludeCases() {
  const std::string notes = kFetchLine + kOk;
  const scene::Entry fetched = {"src/NOTES.TXT", "newer text", kNew};
  const std::vector<scene::Entry> mixed = {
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
       {fetched},
       notes},
      {"the same from TARNIS",
       {"-e"},
       {"TARNIS=-a -ssrc -i*.tmp,~$*;thumbs.db"},
       mixed,
       kHeader + notes + kFetched,
       {fetched},
       notes},
      {"-v: what is left out is not in the plan",
       {"-v", "-i*.tmp,~$*,thumbs.db"},
       {},
       mixed,
       kHeader + notes + kNone,
       {},
       notes},
      {"a name on the source's side only is left alone as ever",
       {"-a", "-i*.TMP"},
       {},
       {{"A/NOTES.TXT", "newer text", kNew}, {"src/OWN.TMP", "own", kOld}},
       kHeader + notes + kFetched,
       {fetched},
       notes},
      {"-w: a folder whose name matches is not entered",
       {"-a", "-w", "-ibuild"},
       {},
       {{"A/BUILD/X.TXT", "x", kNew}, {"A/D/Y.TXT", "y", kNew}},
       kHeader + sub + d + kFetched,
       {{"src/D/Y.TXT", "y", kNew}},
       d},
      {"-w: a file of a subdirectory whose name matches",
       {"-a", "-w", "-i*.TMP"},
       {},
       {{"A/D/Y.TXT", "y", kNew}, {"A/D/Z.TMP", "z", kNew}},
       kHeader + sub + d + kFetched,
       {{"src/D/Y.TXT", "y", kNew}},
       d},
      {"without -w a folder's name leaves its files as they are",
       {"-a", "-tA:\\D\\", "-id"},
       {},
       {{"A/D/Y.TXT", "y", kNew}},
       "\nupdate  A:\\D\\*.*  <--  src\\*.*\n" + d + kFetched,
       {{"src/Y.TXT", "y", kNew}},
       d},
  };
}

inline void CheckExcludeList(const Edition& e) {
  for (const ExcludeCase& c : ExcludeCases()) {
    SCOPED_TRACE(c.what);
    Prepare(e, {c.files});
    std::vector<std::string> args = {"-j"};
    if (c.env.empty()) args.push_back("-ssrc");
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::RunResult run = e.run(args, c.env, "");
    scene::Check(run,
                 {.screen = e.banner + c.screen,
                  .journal = c.journal,
                  .tree = scene::With(scene::Planned(c.files), c.fetched)},
                 e.Roots());
  }
}

/// With -k a name left out is not in the record: one that was in it goes.
inline void CheckExcludedNamesLeaveTheRecord(const Edition& e) {
  Prepare(e, {{{"A/NOTES.TXT", "same", kOld},
               {"src/NOTES.TXT", "same", kOld},
               {"A/A.TMP", "same", kOld},
               {"src/A.TMP", "same", kOld}}});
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
    std::vector<scene::Entry> fetched;
  };
  const std::string sub = "\nupdate  A:\\D\\*.*  <--  src\\D\\*.*\n";
  const std::string d =
      "   fetching A:\\D\\NOTES.TXT, 1 Jun 124, 9:14, +5 bytes\n";
  const std::vector<scene::Entry> start = {
      {"A/$RECYCLE.BIN/S-1-5-21-1000/$RX1Y2Z.txt", "gone", kNew},
      {"A/$RECYCLE.BIN/$IX1Y2Z.txt", "gone", kNew},
      {"A/System Volume Information/WPSettings.dat", "w", kNew},
      {"A/RECYCLER/NOTES.TXT", "gone", kNew},
      {"A/D/$recycle.bin/GONE.TXT", "gone", kNew},
      {"A/D/NOTES.TXT", "notes", kNew},
      // Where the medium's folder is never met, no file of the source
      // stands in its way.
      {"src/RECYCLER", "mine", kOld}};
  const Case cases[] = {
      {{"-w"},
       kHeader + sub + d + kFetched,
       {{"src/D/NOTES.TXT", "notes", kNew}}},
      {{"-tA:\\$RECYCLE.BIN\\"},
       "\nupdate  A:\\$RECYCLE.BIN\\*.*  <--  src\\*.*\n" + kNone,
       {}},
      {{"-w", "-tA:\\recycler\\*.TXT"},
       "\nupdate  A:\\recycler\\*.TXT  <--  src\\*.*\n" + kNone,
       {}},
      {{"-tA:\\D\\$Recycle.Bin\\*.TXT"},
       "\nupdate  A:\\D\\$Recycle.Bin\\*.TXT  <--  src\\*.*\n" + kNone,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Prepare(e, {start});
    std::vector<std::string> args = {"-a", "-ssrc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::RunResult run = e.run(args, {}, "");
    scene::Check(run,
                 {.screen = e.banner + c.screen,
                  .tree = scene::With(scene::Planned(start), c.fetched)},
                 e.Roots());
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
  const scene::Scene onTarget = {
      {{"A/A.TXT", "a", kNew}, {"A/SUB/B.TXT", "b", kNew}}};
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
    Prepare(e, onTarget);
    std::vector<std::string> args = {"-snew"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::RunResult run = e.run(args, {}, "");
    EXPECT_EQ(test::OnScreen(c.screen), run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    EXPECT_EQ(e.homeHolds, test::ListDir(e.home)) << "nothing made";
  }
  // A source that is there, with a subdirectory to be made: no word.
  Prepare(e, onTarget);
  const test::RunResult run = e.run({"-ssrc", "-a", "-w"}, {}, "");
  EXPECT_EQ(test::OnScreen(e.banner + kHeader + a + kOk +
                           "\nupdate  A:\\SUB\\*.*  <--  src\\SUB\\*.*\n" + b +
                           kOk + "\nreplaced 0 files...fetched 2 files...\n"),
            run.out);
  EXPECT_EQ(0, run.exitStatus);
}

}  // namespace scenes
