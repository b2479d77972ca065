// The real binary on real directories under -k: the histories of one file
// and the runs at once (histories.h), computers sharing a medium, the
// record of each subdirectory under -w, the record that is damaged, cannot
// be read or would lose an emptied folder, and the hidden parts of killed
// copies. The other end-to-end tests are in end_to_end_test.cc, drive A:
// and DriverTest in posix_drive.h.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/histories.h"
#include "tests/posix_drive.h"
#include "tests/posix_util.h"
#include "tests/scene.h"
#include "tests/scene_runner.h"
#include "tests/scenes.h"
#include "tests/test_util.h"

namespace {

using namespace scenes;

using drive::DriverTest;
using scene::File;
using test::kBanner;

TEST_F(DriverTest, HistoriesOfOneFileUnderKeepTrack) {
  const Edition e = Posix();
  histories::CheckHistories(PlaceOf(e));
}

TEST_F(DriverTest, TwoRunsAtOnceUnderKeepTrackKeepBothEntries) {
  const Edition e = Posix();
  histories::CheckRunsAtOnce(PlaceOf(e), 2000, 6);
}

TEST_F(DriverTest, ManyNamesUnderKeepTrack) {
  const Edition e = Posix();
  histories::CheckManyNames(PlaceOf(e), 3000);
}

TEST_F(DriverTest, TwoComputersShareOneMediumUnderKeepTrack) {
  using histories::kT0, histories::kT1, histories::kT2;
  const Edition e = Posix();
  // Told apart by their names and identities, then by their identities
  // alone.
  for (const bool oneHostName : {false, true}) {
    SCOPED_TRACE(oneHostName ? "one host name" : "two names");
    histories::CheckTwoComputers(
        PlaceOf(e),
        {kT0, kT1, kT2, test::Utc(2024, 7, 20, 8, 0, 0),
         test::Utc(2024, 8, 9, 11, 0, 0)},
        oneHostName);
  }
}

// With -w each subdirectory keeps its own record, keyed by the source's
// namesake.
TEST_F(DriverTest, KeepTrackInSubdirectories) {
  using histories::kT0, histories::kT1, histories::kT2;
  const Edition e = Posix();
  Prepare(e, {{File("A/NOTES.TXT", "base", kT0),
               File("A/SUB/NOTES.TXT", "base", kT0),
               File("src/NOTES.TXT", "base", kT0),
               File("src/SUB/NOTES.TXT", "base", kT0)}});
  const std::vector<std::string> env = {"TARNIS_COMPUTER=home"};
  test::RunResult run = Run({"-ssrc", "-w", "-k", "-a"}, env);
  EXPECT_EQ(kBanner + kHeader + kNone, run.out);
  bool whole = false;
  const auto record = histories::ReadRecord(
      test::ReadFile(dir_ / "disk/SUB/.tarnis-record"), &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(1u, record.size());
  const std::string key = record.begin()->first;
  EXPECT_EQ("home|", key.substr(0, 5));
  EXPECT_EQ("/src/SUB", key.substr(key.size() - 8)) << key;
  EXPECT_EQ((std::map<std::string, histories::Entry>{
                {"NOTES.TXT", histories::EntryOf(kT0, 4)}}),
            record.begin()->second);

  scene::Lay({{File("src/SUB/NOTES.TXT", "home edit", kT1),
               File("A/SUB/NOTES.TXT", "office edit!", kT2)}},
             e.Roots());
  run = Run({"-ssrc", "-w", "-k", "-a", "-j"}, env);
  const std::string line =
      "   updating src\\SUB\\NOTES.TXT, 1 Jun 124, 9:14, +3 bytes, BOTH "
      "CHANGED\n"
      "    keeping A:\\SUB\\NOTES.conflict-20240601-091400.TXT, 1 Jun 124, "
      "9:14, +9 bytes\n";
  const std::string conflict = "SUB/NOTES.conflict-20240601-091400.TXT";
  scene::Check(
      run,
      {.screen = kBanner + kHeader +
                 "\nupdate  A:\\SUB\\*.*  <--  src\\SUB\\*.*\n" + line +
                 "\nreplaced 0 files...updated 1 files...\n",
       .status = 1,
       .journal = line,
       .tree = scene::Planned({File("A/NOTES.TXT", "base", kT0),
                               File("src/NOTES.TXT", "base", kT0),
                               File("A/SUB/NOTES.TXT", "office edit!", kT2),
                               File("src/SUB/NOTES.TXT", "office edit!", kT2),
                               File("A/" + conflict, "home edit", kT1),
                               File("src/" + conflict, "home edit", kT1)})},
      e.Roots());
}

// A subdirectory that a fetch makes is known by the same key before it is
// there and after, however the source is named: an edit on both sides
// before the next run is still told.
TEST_F(DriverTest, KeepTrackOfASubdirectoryMadeByAFetch) {
  using histories::kT0, histories::kT1, histories::kT2;
  const Edition e = Posix();
  scene::Lay({{scene::Link("lnk", "src")}}, e.Roots());
  for (const std::string source : {"src", "./src", "lnk", "lnk/"}) {
    SCOPED_TRACE(source);
    Prepare(e, {{File("A/NEW/NOTES.TXT", "base", kT0)}});
    const std::vector<std::string> env = {"TARNIS_COMPUTER=home"};
    test::RunResult run = Run({"-s" + source, "-w", "-k", "-a"}, env);
    EXPECT_EQ(0, run.exitStatus) << run.out;
    EXPECT_EQ("base", test::ReadFile(dir_ / "src/NEW/NOTES.TXT"));

    test::WriteFile(dir_ / "src/NEW/NOTES.TXT", "home edit", kT1);
    test::WriteFile(dir_ / "disk/NEW/NOTES.TXT", "office edit!", kT2);
    run = Run({"-s" + source, "-w", "-k", "-a"}, env);
    EXPECT_NE(std::string::npos,
              run.out.find("NEW\\NOTES.TXT, 1 Jun 124, 9:14, +3 bytes, BOTH "
                           "CHANGED\n"))
        << run.out;
    EXPECT_EQ(1, run.exitStatus);
    for (const char* side : {"src", "disk"}) {
      EXPECT_EQ("office edit!",
                test::ReadFile(dir_ / (std::string(side) + "/NEW/NOTES.TXT")));
      EXPECT_EQ(
          "home edit",
          test::ReadFile(dir_ / (std::string(side) +
                                 "/NEW/NOTES.conflict-20240601-091400.TXT")));
    }
    bool whole = false;
    EXPECT_EQ(1u, histories::ReadRecord(
                      test::ReadFile(dir_ / "disk/NEW/.tarnis-record"), &whole)
                      .size())
        << "one section for the one source";
  }
}

// A subdirectory removed from the source was removed here, and so goes its
// file on the medium; a source that is not there at all (moved, its drive
// not mounted) is a failure, as without -k.
TEST_F(DriverTest, KeepTrackOfASubdirectoryRemovedFromTheSource) {
  using histories::kT0;
  const std::vector<std::string> env = {"TARNIS_COMPUTER=home"};
  const std::string header =
      kHeader + "\nupdate  A:\\SUB\\*.*  <--  src\\SUB\\*.*\n";
  const std::string fetch =
      "   fetching A:\\SUB\\NOTES.TXT, 5 Mar 124, 14:07, +4 bytes";
  struct Case {
    const char* gone;
    std::string line;
    int status;
    std::string disk;  // the medium's file after
  };
  for (const Case& c :
       {Case{"src/SUB",
             "   removing A:\\SUB\\NOTES.TXT, 5 Mar 124, 14:07, -4 bytes\n"
             "\nreplaced 0 files...removed 1 files...\n",
             0, "<missing>"},
        Case{
            "src",
            scenes::MissingSource("src\\") + fetch + "\nCopy Error 3\n" + kNone,
            1, "base"}}) {
    SCOPED_TRACE(c.gone);
    scene::Lay({{File("A/SUB/NOTES.TXT", "base", kT0),
                 File("src/SUB/NOTES.TXT", "base", kT0)}},
               Posix().Roots());
    test::RunResult run = Run({"-ssrc", "-w", "-k", "-a"}, env);
    EXPECT_EQ(kBanner + kHeader + kNone, run.out);

    std::filesystem::remove_all(dir_ / c.gone);
    run = Run({"-ssrc", "-w", "-k", "-a"}, env);
    EXPECT_EQ(kBanner + header + c.line, run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    EXPECT_EQ("<missing>", test::ReadFile(dir_ / "src/SUB/NOTES.TXT"));
    EXPECT_EQ(c.disk, test::ReadFile(dir_ / "disk/SUB/NOTES.TXT"));
  }
}

// A damaged record is written afresh even when the run notes no name in it:
// left as it is, every later run would say so again and end with status 1.
TEST_F(DriverTest, DamagedRecordIsWrittenAfreshWhenNoNameIsNoted) {
  struct Case {
    const char* what;
    std::vector<std::string> switches;  // besides -ssrc -k
    std::string input;
    std::string line;  // what the run says of A:\NEW.TXT, "" for nothing
  };
  const std::string fetch =
      "   fetching A:\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes";
  const Case cases[] = {
      {"no file in the target", {"-a"}, "", ""},
      {"its one copy declined",
       {},
       "n",
       fetch + "\n" + histories::kAsk + "n\n"},
      {"its one copy not allowed", {"-a", "-c"}, "", fetch + ", NOT ALLOWED\n"},
  };
  const std::string record = dir_ / "disk/.tarnis-record";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene::Scene start = {{File("src/OLD.TXT", "only here", kOld)}};
    if (!c.line.empty())
      start.entries.push_back(File("A/NEW.TXT", "new", kNew));
    start.record = "TARNISK1 not a record at all";
    Prepare(Posix(), start);
    std::vector<std::string> args = {"-ssrc", "-k"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    const std::vector<std::string> env = {"TARNIS_DRIVE_A=" + (dir_ / "disk"),
                                          "TARNIS_COMPUTER=home"};
    const test::RunResult first =
        test::RunTarnis(dir_.path(), args, env, c.input);
    EXPECT_EQ(kBanner + kHeader + histories::kDamaged + c.line + kNone,
              first.out);
    EXPECT_EQ(1, first.exitStatus) << "a damaged record is a failure";
    bool whole = false;
    const auto entries = histories::ReadRecord(test::ReadFile(record), &whole);
    EXPECT_TRUE(whole) << "written afresh";
    for (const auto& [key, names] : entries)
      EXPECT_TRUE(names.empty()) << key << " holds no name";
    const test::RunResult second =
        test::RunTarnis(dir_.path(), args, env, c.input);
    EXPECT_EQ(kBanner + kHeader + c.line + kNone, second.out);
    EXPECT_EQ(0, second.exitStatus) << "nothing is left damaged";
    EXPECT_EQ("<missing>", test::ReadFile(dir_ / "src/NEW.TXT"));
  }
}

// A record that is there but cannot be read now (another user's, here root's
// own with mode 0600) may hold other computers' entries: it counts as empty,
// as a damaged one, but is left as it is rather than written afresh.
// A source folder that holds none of the files its entries list (another
// disk at the same path, a reinstalled computer) is no removal of them all:
// they are fetched, said once. One file still there makes the others'
// absence the user's removals, carried to the medium.
TEST_F(DriverTest, KeepTrackFetchesAnEmptiedFolderRatherThanRemovingIt) {
  using histories::kT0;
  const std::vector<std::string> env = {"TARNIS_COMPUTER=home"};
  const std::vector<std::string> names = {"A.TXT", "B.TXT", "C.TXT"};
  struct Case {
    const char* story;
    std::vector<std::string> kept;  // left in the source
    std::vector<std::string> disk;  // the medium's files after
    const char* summary;
  };
  const Case cases[] = {
      {"all gone", {}, names, "fetched 3 files..."},
      {"one left", {"B.TXT"}, {"B.TXT"}, "removed 2 files..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.story);
    scene::Scene start;
    for (const std::string& n : names) {
      start.entries.push_back(File("A/" + n, n, kT0));
      start.entries.push_back(File("src/" + n, n, kT0));
    }
    Prepare(Posix(), start);
    test::RunResult run = Run({"-ssrc", "-k", "-a"}, env);
    ASSERT_EQ(0, run.exitStatus) << run.out;
    for (const std::string& n : names) {
      if (std::find(c.kept.begin(), c.kept.end(), n) == c.kept.end())
        std::filesystem::remove(dir_ / ("src/" + n));
    }
    run = Run({"-ssrc", "-k", "-a"}, env);
    EXPECT_EQ(0, run.exitStatus) << run.out;
    const std::string said =
        "src\\ holds none of the 3 files it had when last in step; they are "
        "fetched, not removed from the medium\n";
    const std::size_t at = run.out.find(said);
    EXPECT_EQ(c.kept.empty(), at != std::string::npos) << run.out;
    if (at != std::string::npos) {
      EXPECT_EQ(std::string::npos, run.out.find(said, at + 1)) << "said once";
    }
    EXPECT_NE(std::string::npos, run.out.find(c.summary)) << run.out;
    std::vector<std::string> onDisk = test::ListDir(dir_ / "disk");
    std::erase(onDisk, ".tarnis-record");
    EXPECT_EQ(c.disk, onDisk);
    EXPECT_EQ(c.disk, test::ListDir(dir_ / "src"));
    run = Run({"-ssrc", "-k", "-a"}, env);
    EXPECT_EQ(kBanner + kHeader + kNone, run.out) << "in step after";
  }
}

// A name missing from the source beside a hidden part of ours is a copy
// cut short (a rewrite in place killed while the file had the part's
// name), never the user's removal: said, the part removed where it is older
// than the run, and the file fetched again. Another name's part tells
// nothing of it.
TEST_F(DriverTest, KeepTrackTakesACutShortCopyForNoRemoval) {
  using histories::kT0;
  const std::vector<std::string> env = {"TARNIS_COMPUTER=home"};
  struct Case {
    const char* story;
    const char* part;
    std::time_t written;  // 0: now
    bool fetched;
    bool partStays;
  };
  const Case cases[] = {
      {"a part of it, left by a run before", ".NOTES.TXT.tarnis-4242-0", kT0,
       true, false},
      {"a part of it written just now: another run's at work",
       ".NOTES.TXT.tarnis-4242-1", 0, true, true},
      {"another name's part", ".NOTES.TX.tarnis-4242-0", kT0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.story);
    Prepare(Posix(), {{File("A/NOTES.TXT", "base", kT0),
                       File("src/NOTES.TXT", "base", kT0)}});
    test::RunResult run = Run({"-ssrc", "-k", "-a"}, env);
    ASSERT_EQ(0, run.exitStatus) << run.out;
    std::filesystem::remove(dir_ / "src/NOTES.TXT");
    const std::string part = dir_ / (std::string("src/") + c.part);
    if (c.written != 0) {
      test::WriteFile(part, "ba", c.written);
    } else {
      test::WriteFile(part, "ba");
    }
    run = Run({"-ssrc", "-k", "-a"}, env);
    const std::string line =
        c.fetched
            ? "The copy into src\\NOTES.TXT was cut short by an earlier run (" +
                  std::string(c.part) +
                  " beside it is its part); it is taken up again, not "
                  "removed\n   fetching A:\\NOTES.TXT, 5 Mar 124, 14:07, +4 "
                  "bytes\n\nreplaced 0 files...fetched 1 files...\n"
            : "   removing A:\\NOTES.TXT, 5 Mar 124, 14:07, -4 bytes\n"
              "\nreplaced 0 files...removed 1 files...\n";
    EXPECT_EQ(kBanner + kHeader + line, run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(c.fetched ? "base" : "<missing>",
              test::ReadFile(dir_ / "src/NOTES.TXT"));
    EXPECT_EQ(c.fetched ? "base" : "<missing>",
              test::ReadFile(dir_ / "disk/NOTES.TXT"));
    EXPECT_EQ(c.partStays ? "ba" : "<missing>", test::ReadFile(part));
  }
}

// Hidden parts that killed copies left in a directory the run searches go,
// by their exact form and only when written before the run began; other
// hidden names and a part another run may be writing now stay.
TEST_F(DriverTest, PartsOfKilledCopiesAreClearedWhereTheyAreFound) {
  const std::time_t old = test::Utc(2024, 3, 5, 14, 7, 10);
  struct Name {
    const char* name;
    bool old;
    bool stays;
  };
  const Name names[] = {
      {".NOTES.TXT.tarnis-4242-0", true, false},
      {".Gone.txt.tarnis-7-12", true, false},
      {".NOTES.TXT.tarnis-4242-1", false, true},  // written now
      {".NOTES.TXT.tarnis-42x-0", true, true},
      {".NOTES.TXT.tarnis-4242-", true, true},
      {".tarnis-4242-0", true, true},
      {".profile", true, true},
  };
  scene::Scene start = {
      {File("A/NOTES.TXT", "base", old), File("src/NOTES.TXT", "base", old)}};
  for (const Name& n : names) {
    for (const char* side : {"A/", "src/"})
      start.entries.push_back(
          File(side + std::string(n.name), "part", n.old ? old : 0));
  }
  scene::Lay(start, Posix().Roots());
  const test::RunResult run = Run({"-ssrc", "-a"});
  EXPECT_EQ(kBanner + kHeader + kNone, run.out);
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.stays ? "part" : "<missing>",
              test::ReadFile(dir_ / (std::string("disk/") + n.name)));
    EXPECT_EQ("part", test::ReadFile(dir_ / (std::string("src/") + n.name)))
        << "the source is not searched";
  }
}

TEST_F(DriverTest, KeepTrackLeavesARecordItCannotReadAsItIs) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to run as another user";
  const std::string why = test::CannotRunAs(test::kNobody, dir_.path());
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string record = dir_ / "disk/.tarnis-record";
  const std::string others = "another computer's entries";
  scene::Lay({{File("A/NOTES.TXT", "base", histories::kT0),
               File("src/NOTES.TXT", "base", histories::kT0),
               File("A/.tarnis-record", others, histories::kT0)}},
             Posix().Roots());
  test::GiveTree(dir_.path(), test::kNobody);
  ASSERT_EQ(chown(record.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(record.c_str(), 0600), 0);
  test::Invocation call;
  call.cwd = dir_.path();
  call.args = {"-ssrc", "-k", "-a"};
  call.env = {"TARNIS_DRIVE_A=" + (dir_ / "disk"), "TARNIS_COMPUTER=home"};
  call.uid = test::kNobody;
  const test::RunResult run = test::RunTarnis(call);
  EXPECT_EQ(kBanner + kHeader +
                "The record A:\\.tarnis-record cannot be read (5: access is "
                "denied); it counts as empty and is left as it is\n" +
                kNone,
            run.out);
  EXPECT_EQ(1, run.exitStatus);
  EXPECT_EQ(others, test::ReadFile(record));
  EXPECT_EQ("base", test::ReadFile(dir_ / "src/NOTES.TXT"));
}

}  // namespace
