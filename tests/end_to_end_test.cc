// The real binary on real directories: the shared scenes (scene_runner.h)
// through this edition's Edition, and what only POSIX can show: paths as
// people type them here, the system's own refusals, a full medium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "report/report.h"
#include "tests/histories.h"
#include "tests/posix_util.h"
#include "tests/scene_runner.h"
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
  // This edition for the shared runner: drive A: is the folder "disk"
  // beside "src", named by TARNIS_DRIVE_A.
  Edition Posix() const {
    Edition e;
    e.banner = kBanner;
    e.license = License();
    e.noDriveB = "Drive B: is not ready (TARNIS_DRIVE_B is not set)\n";
    e.home = dir_.path();
    e.homeHolds = {"disk", "src"};
    e.disk = [this](const std::string& name) {
      return dir_ / ("disk/" + name);
    };
    e.diskNames = [this] { return test::ListDir(dir_ / "disk"); };
    e.reset = [this] {
      for (const char* d : {"disk", "src"}) {
        std::filesystem::remove_all(dir_ / d);
        mkdir((dir_ / d).c_str(), 0755);
      }
      std::filesystem::remove(dir_ / "tarnis.jnl");
    };
    e.run = [this](const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::string& input) {
      std::vector<std::string> all = env;
      all.push_back("TARNIS_DRIVE_A=" + (dir_ / "disk"));
      return test::RunTarnis(dir_.path(), args, all, input);
    };
    e.makeReadOnly = [](const std::string& path) { chmod(path.c_str(), 0444); };
    return e;
  }
  test::TempDir dir_;
};

TEST_F(DriverTest, TextsAndEarlyEnds) { CheckTextsAndEarlyEnds(Posix()); }

// Every code that the program has words for can end a "Copy Error" line on
// either edition: each is explained in the manual page's list, the
// README's table and the Windows user's README.
TEST(DocsTest, EveryCopyErrorCodeIsExplained) {
  const std::string source = TARNIS_SOURCE_DIR;
  const std::string page = test::ReadFile(source + "/doc/tarnis.1");
  const std::string readme = test::ReadFile(source + "/README.md");
  const std::string windows =
      test::ReadFile(source + "/assets/README-windows.txt");
  const std::string diagnostics = page.substr(
      page.find(".SH DIAGNOSTICS"),
      page.find("A name that does not fit") - page.find(".SH DIAGNOSTICS"));
  int codes = 0;
  for (int code = 1; code < 65536; ++code) {
    if (MeaningOf(static_cast<USHORT>(code))[0] == '\0') continue;
    ++codes;
    const std::string n = std::to_string(code);
    SCOPED_TRACE(n);
    EXPECT_TRUE(diagnostics.find("\n.B " + n + "\n") != std::string::npos ||
                diagnostics.find("\n.BR " + n + " ") != std::string::npos ||
                diagnostics.find("\", \" " + n + "\n") != std::string::npos)
        << "the manual page's DIAGNOSTICS";
    EXPECT_TRUE(readme.find("\n| " + n + " |") != std::string::npos ||
                readme.find("\n| " + n + ", ") != std::string::npos ||
                readme.find(", " + n + " |") != std::string::npos)
        << "the table of README.md";
    EXPECT_TRUE(windows.find("\n" + std::string(4 - n.size(), ' ') + n +
                             "  ") != std::string::npos ||
                windows.find(", " + n + " it") != std::string::npos)
        << "README-windows.txt";
  }
  EXPECT_GT(codes, 10);
}

TEST_F(DriverTest, LongOptionsAreRefused) {
  CheckLongOptionsAreRefused(Posix());
}

TEST_F(DriverTest, ExcludeList) { CheckExcludeList(Posix()); }

TEST_F(DriverTest, ExcludedNamesLeaveTheRecord) {
  CheckExcludedNamesLeaveTheRecord(Posix());
}

TEST_F(DriverTest, SystemFoldersAreLeftAlone) {
  CheckSystemFoldersAreLeftAlone(Posix());
}

TEST_F(DriverTest, MissingSourceIsSaid) {
  CheckMissingSourceIsSaid(Posix(), 3);
}

TEST_F(DriverTest, JournalIsCreatedTruncatedOrAppended) {
  CheckJournalIsCreatedTruncatedOrAppended(Posix());
}

TEST_F(DriverTest, EveryKindOfCopyUnderEverySwitch) {
  CheckEveryKindOfCopy(Posix());
}

TEST_F(DriverTest, EqualDatesAreLeftAloneWhateverTheSizes) {
  CheckEqualDatesAreLeftAlone(Posix());
}

TEST_F(DriverTest, TheLaterOfOneDayWins) { CheckTheLaterOfOneDayWins(Posix()); }

TEST_F(DriverTest, AnswersToTheQuestion) { CheckAnswersToTheQuestion(Posix()); }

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
  CheckGroupsPatternsAndPairs(Posix());
}

// A name that two directories of one group hold is left out in both.
TEST_F(DriverTest, GroupsOverDirectories) {
  CheckGroupsOverDirectories(Posix());
}

// Every further pattern of a group lies in the group's directory, also one
// after a pattern with a directory part of its own.
TEST_F(DriverTest, FurtherPatternsAreSearchedInTheGroupsDirectory) {
  mkdir((dir_ / "disk/sub").c_str(), 0755);
  mkdir((dir_ / "disk/sub/inner").c_str(), 0755);
  test::WriteFile(dir_ / "disk/sub/B.DOC", "bb", kNew);
  test::WriteFile(dir_ / "disk/sub/inner/W.DOC", "www", kNew);
  const test::RunResult run =
      Run({"-v", "-ssrc", "-tA:\\sub\\*.TXT,inner\\W.DOC,*.DOC"});
  EXPECT_EQ(kBanner +
                "\nupdate  A:\\sub\\*.TXT  <--  src\\*.*\n"
                "\nupdate  A:\\sub\\inner\\W.DOC  <--  src\\*.*\n"
                "   fetching A:\\sub\\inner\\W.DOC, 1 Jun 124, 9:14, +3 bytes\n"
                "\nupdate  A:\\sub\\*.DOC  <--  src\\*.*\n"
                "   fetching A:\\sub\\B.DOC, 1 Jun 124, 9:14, +2 bytes\n" +
                kNone,
            run.out)
      << "*.DOC is searched in A:\\sub, not in A:\\sub\\inner";
  EXPECT_EQ(0, run.exitStatus);
}

TEST_F(DriverTest, FailuresAreSaidAndEndWithStatusOne) {
  CheckFailuresAreSaid(Posix());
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
  CheckReadOnlyTargetIsACopyError(Posix());
}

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

// Two runs in one process, the record of the run's state reset between
// them: the second shows and does what the first did, its drive that is not
// ready said again and its copy made again. (Without the reset the drive
// would go unsaid: the run would think it said already.) Each run in a
// child, so that this process keeps its own state and screen.
TEST_F(DriverTest, TwoRunsInOneProcessAreRunsOfTheirOwn) {
  test::WriteFile(dir_ / "disk/NEW.TXT", "new", kNew);
  const std::string want =
      kBanner + kHeader +
      "   fetching A:\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes\n" +
      "\nupdate  B:*.*  <--  src\\*.*\n"
      "Drive B: is not ready (TARNIS_DRIVE_B is not set)\n" +
      kFetched;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("TARNIS_DRIVE_A", (dir_ / "disk").c_str(), 1);
    unsetenv("TARNIS_DRIVE_B");
    unsetenv("TARNIS");
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    for (const char* screen : {"first.out", "second.out"}) {
      const int out = open(screen, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) != 1) _exit(126);
      close(out);
      test::ExecList argv({"tarnis", "-a", "-ssrc;src", "-tA:\\;B:"});
      PlatformStartFromArguments(argv.size(), argv.data(), environ);
      SyncOptions options = kDefaultOptions;
      const int status = RunProgramOn(options);
      const std::string name = std::string(screen) + ".status";
      test::WriteFile(name, std::to_string(status));
      ResetRun();
      unlink("src/NEW.TXT");
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const char* screen : {"first.out", "second.out"}) {
    SCOPED_TRACE(screen);
    EXPECT_EQ(want, test::ReadFile(dir_ / screen));
    EXPECT_EQ("1", test::ReadFile(dir_ / (std::string(screen) + ".status")))
        << "a drive that is not ready fails the run";
  }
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

  test::WriteFile(dir_ / "src/SUB/NOTES.TXT", "home edit", kT1);
  test::WriteFile(dir_ / "disk/SUB/NOTES.TXT", "office edit!", kT2);
  run = Run({"-ssrc", "-w", "-k", "-a", "-j"}, env);
  const std::string line =
      "   updating src\\SUB\\NOTES.TXT, 1 Jun 124, 9:14, +3 bytes, BOTH "
      "CHANGED\n"
      "    keeping A:\\SUB\\NOTES.conflict-20240601-091400.TXT, 1 Jun 124, "
      "9:14, +9 bytes\n";
  EXPECT_EQ(kBanner + kHeader + "\nupdate  A:\\SUB\\*.*  <--  src\\SUB\\*.*\n" +
                line + "\nreplaced 0 files...updated 1 files...\n",
            run.out);
  EXPECT_EQ(1, run.exitStatus);
  EXPECT_EQ(test::CrLf(line), test::ReadFile(dir_ / "tarnis.jnl"));
  for (const char* side : {"src", "disk"}) {
    EXPECT_EQ("office edit!",
              test::ReadFile(dir_ / (std::string(side) + "/SUB/NOTES.TXT")));
    EXPECT_EQ(
        "home edit",
        test::ReadFile(dir_ / (std::string(side) +
                               "/SUB/NOTES.conflict-20240601-091400.TXT")));
  }
}

// A subdirectory that a fetch makes is known by the same key before it is
// there and after, however the source is named: an edit on both sides
// before the next run is still told.
TEST_F(DriverTest, KeepTrackOfASubdirectoryMadeByAFetch) {
  using histories::kT0, histories::kT1, histories::kT2;
  symlink("src", (dir_ / "lnk").c_str());
  for (const std::string source : {"src", "./src", "lnk", "lnk/"}) {
    SCOPED_TRACE(source);
    std::filesystem::remove_all(dir_ / "src/NEW");
    std::filesystem::remove_all(dir_ / "disk/NEW");
    mkdir((dir_ / "disk/NEW").c_str(), 0755);
    test::WriteFile(dir_ / "disk/NEW/NOTES.TXT", "base", kT0);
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
        Case{"src",
             scenes::MissingSource("src\\") + fetch + "\nCopy Error 3\n" +
                 kNone,
             1, "base"}}) {
    SCOPED_TRACE(c.gone);
    for (const char* d : {"disk/SUB", "src", "src/SUB"})
      mkdir((dir_ / d).c_str(), 0755);
    for (const char* f : {"disk/SUB/NOTES.TXT", "src/SUB/NOTES.TXT"})
      test::WriteFile(dir_ / f, "base", kT0);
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
    std::filesystem::remove(dir_ / "disk/NEW.TXT");
    if (!c.line.empty()) test::WriteFile(dir_ / "disk/NEW.TXT", "new", kNew);
    test::WriteFile(dir_ / "src/OLD.TXT", "only here", kOld);
    test::WriteFile(record, "TARNISK1 not a record at all", kOld);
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
    for (const char* d : {"disk", "src"}) {
      std::filesystem::remove_all(dir_ / d);
      mkdir((dir_ / d).c_str(), 0755);
    }
    for (const std::string& n : names) {
      test::WriteFile(dir_ / ("disk/" + n), n, kT0);
      test::WriteFile(dir_ / ("src/" + n), n, kT0);
    }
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
    for (const char* d : {"disk", "src"}) {
      std::filesystem::remove_all(dir_ / d);
      mkdir((dir_ / d).c_str(), 0755);
    }
    test::WriteFile(dir_ / "disk/NOTES.TXT", "base", kT0);
    test::WriteFile(dir_ / "src/NOTES.TXT", "base", kT0);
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
  test::WriteFile(dir_ / "disk/NOTES.TXT", "base", old);
  test::WriteFile(dir_ / "src/NOTES.TXT", "base", old);
  for (const Name& n : names) {
    for (const char* side : {"disk/", "src/"}) {
      const std::string path = dir_ / (std::string(side) + n.name);
      if (n.old) {
        test::WriteFile(path, "part", old);
      } else {
        test::WriteFile(path, "part");
      }
    }
  }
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
  for (const char* d : {"disk", "src"}) mkdir((dir_ / d).c_str(), 0755);
  test::WriteFile(dir_ / "disk/NOTES.TXT", "base", histories::kT0);
  test::WriteFile(dir_ / "src/NOTES.TXT", "base", histories::kT0);
  const std::string record = dir_ / "disk/.tarnis-record";
  const std::string others = "another computer's entries";
  test::WriteFile(record, others, histories::kT0);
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
