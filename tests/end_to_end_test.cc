// The real binary on real directories: the driver's texts and the journal,
// and every kind of copy under every switch that changes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/histories.h"
#include "tests/posix_util.h"
#include "tests/scenes.h"
#include "tests/test_util.h"

namespace {

using namespace scenes;

using test::kBanner;

std::string License() {
  return test::ReadFile(std::string(TARNIS_SOURCE_DIR) + "/LICENSE") + "\n";
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "src").c_str(), 0755);
    mkdir((dir_ / "disk").c_str(), 0755);
  }
  test::RunResult Run(const std::vector<std::string>& args,
                      std::vector<std::string> env = {}) {
    env.push_back("TARNIS_DRIVE_A=" + (dir_ / "disk"));
    return test::RunTarnis(dir_.path(), args, env);
  }
  test::TempDir dir_;
};

const std::string kNoDriveB =
    "Drive B: is not ready (TARNIS_DRIVE_B is not set)\n";

TEST_F(DriverTest, TextsAndEarlyEnds) {
  const std::vector<TextCase> cases =
      TextsAndEarlyEnds(kBanner, License(), kNoDriveB);
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const test::RunResult run = Run(c.args, c.env);
    EXPECT_EQ(c.want, run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    const std::vector<std::string> untouched = {"disk", "src"};
    EXPECT_EQ(untouched, test::ListDir(dir_.path())) << "no journal is created";
  }
}

TEST_F(DriverTest, JournalIsCreatedTruncatedOrAppended) {
  const std::string journal = dir_ / "tarnis.jnl";
  test::WriteFile(dir_ / "disk/NEW.TXT", "12345",
                  test::Utc(2024, 1, 2, 3, 4, 6));
  const std::string line =
      "   fetching A:\\NEW.TXT, 2 Jan 124, 3:04, +5 bytes\n";
  const std::string journaled = test::CrLf(line);

  // -n on a journal that does not exist: none is made, nothing is said.
  test::RunResult run = Run({"-n", "-v"});
  EXPECT_EQ(kBanner + "\nupdate  A:\\*.*  <--  .\\*.*\n" + line +
                "\nreplaced 0 files...\n",
            run.out);
  EXPECT_EQ("<missing>", test::ReadFile(journal));

  test::WriteFile(journal, "old text\r\n");
  Run({"-j", "-v"});
  EXPECT_EQ(journaled, test::ReadFile(journal)) << "-j empties the journal";
  Run({"-v", "-n"});
  EXPECT_EQ(journaled + journaled, test::ReadFile(journal)) << "-n appends";
  Run({"-v", "-n", "-j"});
  EXPECT_EQ(journaled, test::ReadFile(journal)) << "the last of J and N wins";
  Run({"-v", "-jother.jnl"});
  EXPECT_EQ(journaled, test::ReadFile(dir_ / "other.jnl"));
}

class SceneTest : public DriverTest {
 protected:
  static void Prepare(const test::TempDir& dir, Scene scene) {
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "disk").c_str(), 0755);
    const std::string src = dir / "src/NOTES.TXT";
    const std::string disk = dir / "disk/NOTES.TXT";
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
};

TEST_F(SceneTest, EveryKindOfCopyUnderEverySwitch) {
  const std::string q = "\t\tDo this copy? (y/n) y\n";
  const std::vector<SceneCase> cases = EveryKindOfCopy();
  const std::string header = "\nupdate  A:\\*.*  <--  src\\*.*\n";
  for (const SceneCase& c : cases) {
    SCOPED_TRACE(c.line + " with '" + c.switches + "'");
    const test::TempDir dir;
    Prepare(dir, c.scene);
    std::vector<std::string> args = {"-ssrc", "-j"};
    if (!c.switches.empty()) args.push_back(c.switches);
    const bool quiet = c.switches == "-q";
    const bool beep = c.switches == "-b";

    const test::RunResult run = test::RunTarnis(
        dir.path(), args, {"TARNIS_DRIVE_A=" + (dir / "disk")}, "y\n");
    std::string want;
    if (!quiet) want = kBanner + header + c.line;
    if (c.asked) want += q;
    if (!quiet) want += c.summary;
    if (beep) want += "\a";
    EXPECT_EQ(want, run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(c.journaled ? test::CrLf(c.line) : "",
              test::ReadFile(dir / "tarnis.jnl"));

    const std::string src = dir / "src/NOTES.TXT";
    const std::string disk = dir / "disk/NOTES.TXT";
    if (c.copied) {
      EXPECT_EQ("newer text", test::ReadFile(src));
      EXPECT_EQ("newer text", test::ReadFile(disk));
      EXPECT_EQ(kNew, test::ModTime(src));
      EXPECT_EQ(kNew, test::ModTime(disk));
      const test::RunResult again = test::RunTarnis(
          dir.path(), {"-ssrc"}, {"TARNIS_DRIVE_A=" + (dir / "disk")});
      EXPECT_EQ(kBanner + header + kNone, again.out) << "second run is silent";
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
    EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"},
              test::ListDir(dir / "disk"));
  }
}

TEST_F(SceneTest, EqualDatesAreLeftAloneWhateverTheSizes) {
  for (const char* switches : {"-a", "-c", "-u", "-r", "-v", "-f", "-b"}) {
    SCOPED_TRACE(switches);
    Prepare(dir_, Scene::kEqualDates);
    const test::RunResult run =
        test::RunTarnis(dir_.path(), {"-ssrc", "-j", switches},
                        {"TARNIS_DRIVE_A=" + (dir_ / "disk")});
    std::string want = kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n" + kNone;
    if (std::string(switches) == "-b") want += "\a";
    EXPECT_EQ(want, run.out);
    EXPECT_EQ("", test::ReadFile(dir_ / "tarnis.jnl"));
    EXPECT_EQ("short", test::ReadFile(dir_ / "src/NOTES.TXT"));
    EXPECT_EQ("much longer", test::ReadFile(dir_ / "disk/NOTES.TXT"));
  }
}

TEST_F(SceneTest, AnswersToTheQuestion) {
  struct Case {
    const char* input;
    const char* screen;
    bool copied;
  };
  const Case cases[] = {
      {"n\n", "\t\tDo this copy? (y/n) n\n", false},
      {"x\ny\n", "\t\tDo this copy? (y/n) N\n", false},
      {"", "\t\tDo this copy? (y/n) N\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Prepare(dir_, Scene::kTargetNewer);
    const test::RunResult run =
        test::RunTarnis(dir_.path(), {"-ssrc", "-j"},
                        {"TARNIS_DRIVE_A=" + (dir_ / "disk")}, c.input);
    EXPECT_EQ(kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n" + kUpdateLine +
                  kOk + c.screen + (c.copied ? kUpdated : kNone),
              run.out);
    EXPECT_EQ(test::CrLf(kUpdateLine + kOk),
              test::ReadFile(dir_ / "tarnis.jnl"));
    EXPECT_EQ(c.copied ? "newer text" : "old",
              test::ReadFile(dir_ / "src/NOTES.TXT"));
  }
}

// Paths as people type them: a folder with a blank in its name, absolute
// paths, the variable's name in another case (not the variable here).
TEST_F(DriverTest, OptionsAsPeopleTypeThem) {
  mkdir((dir_ / "My Work").c_str(), 0755);
  test::WriteFile(dir_ / "disk/NEW.TXT", "new", kNew);
  const std::string fetch =
      "   fetching A:\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes\n";
  const std::string myWork = "\nupdate  A:\\*.*  <--  My Work\\*.*\n" + fetch;
  const std::string plan = "\nreplaced 0 files...\n";
  const std::string absolute = dir_ / "My Work";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string screen;   // after the banner
    const char* journal;  // where the run writes one, or nullptr
  };
  const Case cases[] = {
      {{"-s", "My Work", "-v"}, {}, myWork + plan, nullptr},
      {{"-sMy Work", "-v"}, {}, myWork + plan, nullptr},
      {{}, {"TARNIS=-s\"My Work\" -v"}, myWork + plan, nullptr},
      {{"-s" + absolute, "-t" + (dir_ / "disk"), "-v"},
       {},
       "\nupdate  " + (dir_ / "disk") + "\\*.*  <--  " + absolute + "\\*.*\n" +
           "   fetching " + (dir_ / "disk") +
           "\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes\n" + plan,
       nullptr},
      {{"-s", absolute, "-j", dir_ / "My Work/x.jnl", "-v"},
       {},
       "\nupdate  A:\\*.*  <--  " + absolute + "\\*.*\n" + fetch + plan,
       "My Work/x.jnl"},
      {{},
       {"tarnis=-s\"My Work\" -v"},
       "\nupdate  A:\\*.*  <--  .\\*.*\n" + fetch +
           "\t\tDo this copy? (y/n) N\n" + plan,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.env[0] : c.args[0]);
    const test::RunResult run = Run(c.args, c.env);
    EXPECT_EQ(kBanner + c.screen, run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(c.journal == nullptr ? "<missing>" : test::CrLf(fetch),
              test::ReadFile(dir_ / (c.journal == nullptr ? "x" : c.journal)));
    EXPECT_EQ((std::vector<std::string>{"My Work", "disk", "src"}),
              test::ListDir(dir_.path()))
        << "no journal or copy in the wrong place";
    std::remove((dir_ / "My Work/x.jnl").c_str());
  }
}

TEST_F(DriverTest, GroupsPatternsAndPairs) {
  mkdir((dir_ / "disk/sub").c_str(), 0755);
  mkdir((dir_ / "lib").c_str(), 0755);
  test::WriteFile(dir_ / "disk/sub/A.TXT", "a", kNew);
  test::WriteFile(dir_ / "disk/sub/B.DOC", "bb", kNew);
  test::WriteFile(dir_ / "disk/sub/C.BIN", "ccc", kNew);
  test::WriteFile(dir_ / "disk/sub/README", "read me", kNew);
  test::WriteFile(dir_ / "disk/L.TXT", "l", kNew);
  const test::RunResult run =
      Run({"-a", "-ssrc;lib;none", "-tA:\\sub\\*.txt,*.DOC,README,*.BIN;A:"});
  EXPECT_EQ(kBanner +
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
            run.out)
      << "README names one file, and the list goes on to the next pair";
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ("a", test::ReadFile(dir_ / "src/A.TXT"));
  EXPECT_EQ("bb", test::ReadFile(dir_ / "src/B.DOC"));
  EXPECT_EQ("read me", test::ReadFile(dir_ / "src/README"));
  EXPECT_EQ("ccc", test::ReadFile(dir_ / "src/C.BIN"));
  EXPECT_EQ(std::vector<std::string>{"L.TXT"}, test::ListDir(dir_ / "lib"))
      << "the second group is paired with the second source";
}

TEST_F(DriverTest, FailuresAreSaidAndEndWithStatusOne) {
  test::WriteFile(dir_ / "disk/NOTES.TXT", "notes", kNew);
  for (const FailureCase& c : FailuresSaid()) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const test::RunResult run = Run(c.args);
    EXPECT_EQ((c.quiet ? "" : kBanner) + c.want, run.out);
    EXPECT_EQ(1, run.exitStatus);
    EXPECT_EQ((std::vector<std::string>{"disk", "src"}),
              test::ListDir(dir_.path()));
    EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"},
              test::ListDir(dir_ / "disk"));
  }
}

// Journals, screens and answers that only the system can spoil, spoilt for
// real: a FIFO, a read-only file and a device as the journal, a full device
// as the screen, an input that never ends.
TEST_F(DriverTest, WhatTheSystemRefusesIsSaidOrEnds) {
  struct Case {
    const char* what;
    std::function<void(const test::TempDir&)> setup;
    std::vector<std::string> args;
    std::string inputFile;
    std::string outputFile;
    std::string want;
    int status;
  };
  const std::string refused =
      " cannot be created (5: access is denied); the run goes on without it\n";
  const std::string notes = "old notes";
  const Case cases[] = {
      {"a FIFO as the journal",
       [](const test::TempDir& d) {
         ASSERT_EQ(0, mkfifo((d / "FIFO.JNL").c_str(), 0644));
       },
       {"-qv", "-ssrc", "-jFIFO.JNL"},
       "",
       "",
       "The journal FIFO.JNL" + refused,
       1},
      {"a read-only file as the journal",
       [&notes](const test::TempDir& d) {
         test::WriteFile(d / "RO.JNL", notes);
         chmod((d / "RO.JNL").c_str(), 0444);
       },
       {"-qv", "-ssrc", "-jRO.JNL"},
       "",
       "",
       "The journal RO.JNL" + refused,
       1},
      {"a device as the journal",
       nullptr,
       {"-qv", "-ssrc", "-j\\dev\\full"},
       "",
       "",
       "The journal \\dev\\full" + refused,
       1},
      {"a screen that cannot be written",
       nullptr,
       {"-ssrc", "-v"},
       "",
       "/dev/full",
       "",
       1},
      {"an input that never ends answers no",
       [](const test::TempDir& d) {
         test::WriteFile(d / "src/NOTES.TXT", "old", kOld);
         test::WriteFile(d / "disk/NOTES.TXT", "newer text", kNew);
       },
       {"-ssrc"},
       "/dev/zero",
       "",
       kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n" + kUpdateLine + kOk +
           "\t\tDo this copy? (y/n) N\n" + kNone,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "disk").c_str(), 0755);
    if (c.setup) c.setup(dir);
    const auto before = test::Snapshot(dir.path());
    test::Invocation call;
    call.cwd = dir.path();
    call.args = c.args;
    call.env = {"TARNIS_DRIVE_A=" + (dir / "disk")};
    call.inputFile = c.inputFile;
    call.outputFile = c.outputFile;
    call.timeoutSeconds = 20;
    const test::RunResult run = test::RunTarnis(call);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(c.want, run.out);
    EXPECT_EQ(c.status, run.exitStatus);
    EXPECT_EQ(before, test::Snapshot(dir.path())) << "nothing was changed";
  }
}

// A journal on a medium that fills up: the lines it could not take are
// said to be missing, once, and the run goes on to its end.
TEST(JournalMediumTest, FullMediumIsSaidOnce) {
  const test::TempDir dir;
  test::Tmpfs medium;
  if (!medium.Mount(dir / "small", "size=64k"))
    GTEST_SKIP() << "no tmpfs for a full medium: " << medium.why();
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "disk").c_str(), 0755);
  test::WriteFile(dir / "disk/A.TXT", "a", kNew);
  test::WriteFile(dir / "disk/B.TXT", "b", kNew);
  test::WriteFile(dir / "small/FILL", std::string(medium.FreeBytes(), 'f'));
  ASSERT_EQ(0u, medium.FreeBytes());
  const test::RunResult run =
      test::RunTarnis(dir.path(), {"-ssrc", "-a", "-jsmall\\tarnis.jnl"},
                      {"TARNIS_DRIVE_A=" + (dir / "disk")});
  const auto fetch = [](const char* name) {
    return std::string("   fetching A:\\") + name +
           ", 1 Jun 124, 9:14, +1 bytes\n";
  };
  // The listing's order is the file system's.
  const auto shown = [&](const char* first, const char* second) {
    return kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n" + fetch(first) +
           "The journal small\\tarnis.jnl cannot be written (112: the medium "
           "is full); it is not complete\n" +
           fetch(second) + "\nreplaced 0 files...fetched 2 files...\n";
  };
  EXPECT_EQ(run.out.find("B.TXT") < run.out.find("A.TXT")
                ? shown("B.TXT", "A.TXT")
                : shown("A.TXT", "B.TXT"),
            run.out);
  EXPECT_EQ(1, run.exitStatus);
  EXPECT_EQ("a", test::ReadFile(dir / "src/A.TXT"));
  EXPECT_EQ("b", test::ReadFile(dir / "src/B.TXT"));
}

TEST_F(DriverTest, CopyErrorIsReportedAndJournaled) {
  test::WriteFile(dir_ / "src/RO.TXT", "new", kNew);
  test::WriteFile(dir_ / "disk/RO.TXT", "old", kOld);
  chmod((dir_ / "disk/RO.TXT").c_str(), 0444);
  const test::RunResult run = Run({"-ssrc", "-j"});
  const std::string line =
      "  replacing A:\\RO.TXT, 5 Mar 124, 14:07, +0 bytes\nCopy Error 5\n";
  EXPECT_EQ(kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n" + line + kNone,
            run.out)
      << "a failed replace does not count";
  EXPECT_EQ(1, run.exitStatus) << "a script can tell that a copy failed";
  EXPECT_EQ(test::CrLf(line), test::ReadFile(dir_ / "tarnis.jnl"));
  EXPECT_EQ("old", test::ReadFile(dir_ / "disk/RO.TXT"));
}

histories::Place PlaceIn(const test::TempDir& dir_) {
  histories::Place place;
  place.banner = kBanner;
  place.disk = [&](const std::string& name) { return dir_ / ("disk/" + name); };
  place.src = [&](const std::string& name) { return dir_ / ("src/" + name); };
  place.journal = dir_ / "tarnis.jnl";
  place.reset = [&] {
    std::filesystem::remove_all(dir_ / "disk");
    std::filesystem::remove_all(dir_ / "src");
    std::filesystem::remove(dir_ / "tarnis.jnl");
    mkdir((dir_ / "src").c_str(), 0755);
    mkdir((dir_ / "disk").c_str(), 0755);
  };
  place.run = [&](const std::vector<std::string>& args,
                  const std::vector<std::string>& env,
                  const std::string& input) {
    std::vector<std::string> all = env;
    all.push_back("TARNIS_DRIVE_A=" + (dir_ / "disk"));
    return test::RunTarnis(dir_.path(), args, all, input);
  };
  place.makeReadOnly = [](const std::string& path) {
    chmod(path.c_str(), 0444);
  };
  return place;
}

TEST_F(DriverTest, HistoriesOfOneFileUnderKeepTrack) {
  histories::CheckHistories(PlaceIn(dir_));
}

TEST_F(DriverTest, TwoComputersShareOneMediumUnderKeepTrack) {
  using histories::kT0, histories::kT1, histories::kT2;
  histories::CheckTwoComputers(PlaceIn(dir_),
                               {kT0, kT1, kT2, test::Utc(2024, 7, 20, 8, 0, 0),
                                test::Utc(2024, 8, 9, 11, 0, 0)});
}

// With -w each subdirectory keeps its own record, keyed by the source's
// namesake.
TEST_F(DriverTest, KeepTrackInSubdirectories) {
  using histories::kT0, histories::kT1, histories::kT2;
  for (const char* d : {"disk/SUB", "src/SUB"}) mkdir((dir_ / d).c_str(), 0755);
  for (const char* f : {"disk/NOTES.TXT", "disk/SUB/NOTES.TXT", "src/NOTES.TXT",
                        "src/SUB/NOTES.TXT"})
    test::WriteFile(dir_ / f, "base", kT0);
  const std::vector<std::string> env = {"TARNIS_COMPUTER=home"};
  const std::string header = "\nupdate  A:\\*.*  <--  src\\*.*\n";
  test::RunResult run = Run({"-ssrc", "-w", "-k", "-a"}, env);
  EXPECT_EQ(kBanner + header + kNone, run.out);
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

  test::WriteFile(dir_ / "src/SUB/NOTES.TXT", "home edit", kT1);
  test::WriteFile(dir_ / "disk/SUB/NOTES.TXT", "office edit!", kT2);
  run = Run({"-ssrc", "-w", "-k", "-a", "-j"}, env);
  const std::string line =
      "   updating src\\SUB\\NOTES.TXT, 1 Jun 124, 9:14, +3 bytes, BOTH "
      "CHANGED\n";
  EXPECT_EQ(kBanner + header + "\nupdate  A:\\SUB\\*.*  <--  src\\SUB\\*.*\n" +
                line + kNone,
            run.out);
  EXPECT_EQ(1, run.exitStatus);
  EXPECT_EQ(test::CrLf(line), test::ReadFile(dir_ / "tarnis.jnl"));
  EXPECT_EQ("home edit", test::ReadFile(dir_ / "src/SUB/NOTES.TXT"));
  EXPECT_EQ("office edit!", test::ReadFile(dir_ / "disk/SUB/NOTES.TXT"));
}

}  // namespace
