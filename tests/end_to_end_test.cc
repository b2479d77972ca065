// The real binary on real directories: the shared scenes (scene_runner.h)
// through this edition's Edition, and what only POSIX can show: paths as
// people type them here, the system's own refusals, a full medium.
// The runs under -k are in keep_track_end_to_end_test.cc, drive A: and
// DriverTest in posix_drive.h.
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
#include "tests/posix_drive.h"
#include "tests/posix_util.h"
#include "tests/scene.h"
#include "tests/scene_runner.h"
#include "tests/scene_runner_names.h"
#include "tests/scenes.h"
#include "tests/test_util.h"

namespace {

using namespace scenes;

using drive::DriverTest;
using test::kBanner;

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
  scene::Lay({{scene::Dir("My Work"), scene::File("A/NEW.TXT", "new", kNew)}},
             Posix().Roots());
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
  scene::Lay({{scene::File("A/sub/B.DOC", "bb", kNew),
               scene::File("A/sub/inner/W.DOC", "www", kNew)}},
             Posix().Roots());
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
    std::function<void(const scene::Roots&)> setup;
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
       [](const scene::Roots& r) {
         ASSERT_EQ(0, mkfifo(r.Path("FIFO.JNL").c_str(), 0644));
       },
       {"-qv", "-ssrc", "-jFIFO.JNL"},
       "",
       "",
       "The journal FIFO.JNL" + refused,
       1},
      {"a read-only file as the journal",
       [&notes](const scene::Roots& r) {
         scene::Lay({{scene::File("RO.JNL", notes, 0)}}, r);
         chmod(r.Path("RO.JNL").c_str(), 0444);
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
       [](const scene::Roots& r) { scene::Lay(kTargetNewer, r); },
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
    // No journal of the run's own is left out of its trees.
    const scene::Roots roots = {dir.path(), dir / "disk", ""};
    scene::Lay({}, roots);
    if (c.setup) c.setup(roots);
    const scene::Tree before = scene::TreeOf(roots);
    test::Invocation call;
    call.cwd = dir.path();
    call.args = c.args;
    call.env = {"TARNIS_DRIVE_A=" + (dir / "disk")};
    call.inputFile = c.inputFile;
    call.outputFile = c.outputFile;
    call.timeoutSeconds = 20;
    const test::RunResult run = test::RunTarnis(call);
    EXPECT_FALSE(run.timedOut);
    // Nothing was changed.
    scene::Check(run, {.screen = c.want, .status = c.status, .tree = before},
                 roots);
  }
}

// A journal on a medium that fills up: the lines it could not take are
// said to be missing, once, and the run goes on to its end.
TEST(JournalMediumTest, FullMediumIsSaidOnce) {
  const test::TempDir dir;
  test::Tmpfs medium;
  if (!medium.Mount(dir / "small", "size=64k"))
    GTEST_SKIP() << "no tmpfs for a full medium: " << medium.why();
  scene::Lay(
      {{scene::File("A/A.TXT", "a", kNew), scene::File("A/B.TXT", "b", kNew)}},
      {dir.path(), dir / "disk", dir / "small/tarnis.jnl"});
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

// Two runs in one process, the record of the run's state reset between
// them: the second shows and does what the first did, its drive that is not
// ready said again and its copy made again. (Without the reset the drive
// would go unsaid: the run would think it said already.) Each run in a
// child, so that this process keeps its own state and screen.
TEST_F(DriverTest, TwoRunsInOneProcessAreRunsOfTheirOwn) {
  scene::Lay({{scene::File("A/NEW.TXT", "new", kNew)}}, Posix().Roots());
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

}  // namespace
