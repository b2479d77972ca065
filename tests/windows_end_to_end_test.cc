// The real tarnis.exe under wine with drive A: mapped to a folder of the
// build machine: the shared scenes (scene_runner.h) through this edition's
// Edition, and what only Windows can show of them: options as its users
// type them, files that another program holds open, the journal held open,
// the record of -k and runs appending to one journal at once. Names the
// system reserves or pairs without regard to case, other drives and -w are
// in windows_names_end_to_end_test.cc; a FAT drive, Ctrl-C at a piped
// question and a full medium in windows_media_end_to_end_test.cc; the runs
// of -k stopped or held at a question in
// windows_keep_track_end_to_end_test.cc; drive A: and its fixture in
// windows_drive.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/os.h"
#include "tests/histories.h"
#include "tests/scene.h"
#include "tests/scene_runner.h"
#include "tests/scene_runner_names.h"
#include "tests/scenes.h"
#include "tests/windows_drive.h"
#include "tests/windows_util.h"
namespace {

using namespace scenes;
using namespace drive;

namespace fs = std::filesystem;

TEST_F(DriveTest, TextsEarlyEndsAndExitStatuses) {
  CheckTextsAndEarlyEnds(Win());
}

TEST_F(DriveTest, LongOptionsAreRefused) { CheckLongOptionsAreRefused(Win()); }

TEST_F(DriveTest, ExcludeList) { CheckExcludeList(Win()); }

TEST_F(DriveTest, ExcludedNamesLeaveTheRecord) {
  CheckExcludedNamesLeaveTheRecord(Win());
}

TEST_F(DriveTest, SystemFoldersAreLeftAlone) {
  CheckSystemFoldersAreLeftAlone(Win());
}

TEST_F(DriveTest, MissingSourceIsSaid) { CheckMissingSourceIsSaid(Win(), 3); }

// Options as a Windows user types them: the command line as it stands,
// quotes and all, and the variable set in any case ("set tarnis=...").
TEST_F(DriveTest, OptionsAsPeopleTypeThem) {
  scene::Lay({{scene::Dir("My Work"), scene::File("A/NEW.TXT", "new", kNew)}},
             Win().Roots());
  const std::string absolute = dir_ / "My Work";
  struct Case {
    std::vector<std::string> args;  // pieces of the command line
    std::vector<std::string> env;
    std::string source;  // as the header shows it
  };
  const Case cases[] = {
      {{"-s", "\"My Work\"", "/v"}, {}, "My Work"},
      {{"-s\"My Work\"", "-v"}, {}, "My Work"},
      {{"/v", "/s\"" + absolute + "\""}, {}, absolute},
      {{}, {"tarnis=-s\"My Work\" -v"}, "My Work"},
      {{}, {"Tarnis=-v -sMy\" \"Work"}, "My Work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.env[0] : c.args[0]);
    const test::RunResult run = Run(c.args, c.env);
    EXPECT_EQ(test::OnScreen(kBanner + "\nupdate  A:\\*.*  <--  " + c.source +
                             "\\*.*\n"
                             "   fetching A:\\NEW.TXT, 1 Jun 124, 9:14, +3 "
                             "bytes\n\nreplaced 0 files...\n"),
              run.out);
    EXPECT_EQ(0, run.exitStatus);
  }
}

TEST_F(DriveTest, JournalIsCreatedTruncatedOrAppended) {
  CheckJournalIsCreatedTruncatedOrAppended(Win());
}

TEST_F(DriveTest, EveryKindOfCopyUnderEverySwitch) {
  CheckEveryKindOfCopy(Win());
}

TEST_F(DriveTest, EqualDatesAreLeftAloneWhateverTheSizes) {
  CheckEqualDatesAreLeftAlone(Win());
}

TEST_F(DriveTest, TheLaterOfOneDayWins) { CheckTheLaterOfOneDayWins(Win()); }

TEST_F(DriveTest, AnswersToTheQuestion) { CheckAnswersToTheQuestion(Win()); }

TEST_F(DriveTest, GroupsPatternsAndPairs) {
  CheckGroupsPatternsAndPairs(Win());
}

TEST_F(DriveTest, GroupsOverDirectories) { CheckGroupsOverDirectories(Win()); }

TEST_F(DriveTest, FailuresAreSaidAndEndWithStatusOne) {
  CheckFailuresAreSaid(Win());
}

// The devices of the machine under wine: a screen that cannot be written
// fails the run, an input without end answers no.
TEST_F(DriveTest, FullScreenAndEndlessInput) {
  Prepare(Win(), kTargetNewer);
  test::Invocation call;
  call.cwd = dir_.path();
  call.args = {"-ssrc"};
  call.timeoutSeconds = 20;
  call.outputFile = "Z:\\dev\\full";
  test::RunResult run = test::RunTarnis(call);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(1, run.exitStatus);
  call.outputFile = "";
  call.inputFile = "Z:\\dev\\zero";
  run = test::RunTarnis(call);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(test::OnScreen(kBanner + kHeader + kUpdateLine + kOk +
                           "\t\tDo this copy? (y/n) N\n" + kNone),
            run.out);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ("old", test::ReadFile(Src("NOTES.TXT")));
}

TEST_F(DriveTest, ReadOnlyTargetIsACopyError) {
  CheckReadOnlyTargetIsACopyError(Win());
}

// This test process stands for the other program: an editor or a logger
// that has the file open for writing and lets others only read it. The
// copy that would read or replace the held file fails; a held file that
// needs no copy is no concern of the run's.
TEST_F(DriveTest, FileThatAnotherProgramWritesIsNeverCopied) {
  struct Case {
    const char* what;
    bool sourceHeld;  // else the target's copy is held
    const char* sourceText;
    std::time_t sourceTime;
    const char* targetText;
    std::time_t targetTime;
    std::string screen;
    int exitStatus;
  };
  const Case cases[] = {
      {"the newer source's file", true, "newer text", kNew, "old", kOld,
       "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n"
       "Copy Error 32\n",
       1},
      {"the older target's file", false, "newer text", kNew, "old", kOld,
       "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n"
       "Copy Error 32\n",
       1},
      {"the older source's file", true, "old", kOld, "newer text", kNew,
       "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n"
       "Copy Error 32\n",
       1},
      {"the source's file in step", true, "same", kOld, "same", kOld, "", 0},
  };
  const Edition e = Win();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<scene::Entry> start = {
        scene::File("src/NOTES.TXT", c.sourceText, c.sourceTime),
        scene::File("A/NOTES.TXT", c.targetText, c.targetTime)};
    Prepare(e, {start});
    const std::string held =
        c.sourceHeld ? Src("NOTES.TXT") : kDisk + "NOTES.TXT";
    const HANDLE writer =
        CreateFileW(test::Wide(held).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    const test::RunResult run = Run({"-ssrc", "-a", "-j"});
    CloseHandle(writer);
    // Both copies as they were, and no temporary left.
    scene::Check(run,
                 {.screen = kBanner + kHeader + c.screen + kNone,
                  .status = c.exitStatus,
                  .journal = c.screen,
                  .tree = scene::Planned(start)},
                 e.Roots());
  }
}

// The run holds its journal open, and lets nobody write it: a journal
// found on either side is never copied, neither reported as a copy that
// fails for that hold ("Copy Error 32") nor copied over by a stale one.
TEST_F(DriveTest, TheOpenJournalIsNeverSynchronised) {
  // Newer than the journal that the run makes now.
  const std::time_t stale = test::Utc(2099, 7, 7, 7, 7, 8);
  struct Case {
    const char* what;
    bool inSource;  // run in the source directory, else above it
    std::vector<std::string> args;
    std::string journal;     // where the run writes it, as a scene names it
    std::string other;       // the journal's name on the other side
    bool hasStale;           // the other side holds a newer journal there
    std::string wantHeader;  // between banner and the line
  };
  const Case cases[] = {
      {"a journal on the target is not fetched",
       false,
       {"-ssrc", "-a", "-jA:\\tarnis.jnl"},
       "A/tarnis.jnl",
       "src/tarnis.jnl",
       false,
       kHeader},
      {"a journal in the source is not updated from the target",
       true,
       {"-a", "-j"},
       "src/tarnis.jnl",
       "A/tarnis.jnl",
       true,
       "\nupdate  A:\\*.*  <--  .\\*.*\n"},
  };
  const std::string line =
      "   fetching A:\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Empty(kDisk);
    const test::TempDir dir;
    scene::Roots roots = {dir.path(), kDisk, ""};
    roots.journal = roots.Path(c.journal);
    // The newer journal on the other side stays as it was, and nothing but
    // the fetch is copied.
    std::vector<scene::Entry> start = {scene::File("A/NEW.TXT", "new", kNew)};
    if (c.hasStale) start.push_back(scene::File(c.other, "stale\r\n", stale));
    scene::Lay({start}, roots);
    const test::RunResult run =
        test::RunTarnis(c.inSource ? dir / "src" : dir.path(), c.args);
    start.push_back(scene::File("src/NEW.TXT", "new", kNew));
    scene::Check(run,
                 {.screen = kBanner + c.wantHeader + line +
                            "\nreplaced 0 files...fetched 1 files...\n",
                  .journal = line,
                  .tree = scene::Planned(start)},
                 roots);
  }
}

TEST_F(DriveTest, HistoriesOfOneFileUnderKeepTrack) {
  const Edition e = Win();
  histories::CheckHistories(PlaceOf(e));
}

TEST_F(DriveTest, TwoRunsAtOnceUnderKeepTrackKeepBothEntries) {
  const Edition e = Win();
  histories::CheckRunsAtOnce(PlaceOf(e), 1000, 3);
}

TEST_F(DriveTest, ManyNamesUnderKeepTrack) {
  const Edition e = Win();
  histories::CheckManyNames(PlaceOf(e), 3000);
}

TEST_F(DriveTest, TwoComputersShareOneMediumUnderKeepTrack) {
  using histories::kT0, histories::kT1, histories::kT2;
  const Edition e = Win();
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
  const DWORD attributes = test::AttributesOf(kDisk + histories::kRecord);
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
  EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_HIDDEN)
      << "the record is hidden the way Windows hides";
}

// One source directory spelled in another case is the same directory, and
// keeps its entries: an edit on both sides is still told.
TEST_F(DriveTest, KeepTrackOfASourceSpelledInAnotherCase) {
  using histories::kT0, histories::kT1, histories::kT2;
  const std::vector<std::string> env = {"TARNIS_COMPUTER=home"};
  const scene::Roots roots = Win().Roots();
  scene::Lay(histories::kInStep, roots);
  test::RunResult run = Run({"-ssrc", "-k", "-a"}, env);
  EXPECT_EQ(0, run.exitStatus) << run.out;

  scene::Lay({{scene::File("src/NOTES.TXT", "home edit", kT1),
               scene::File("A/NOTES.TXT", "office edit!", kT2)}},
             roots);
  run = Run({"-sSRC", "-k", "-a"}, env);
  const std::string conflict = "NOTES.conflict-20240601-091400.TXT";
  scene::Check(
      run,
      {.screen = kBanner + "\nupdate  A:\\*.*  <--  SRC\\*.*\n"
                           "   updating SRC\\NOTES.TXT, 1 Jun 124, 9:14, +3 "
                           "bytes, BOTH CHANGED\n"
                           "    keeping A:\\NOTES.conflict-20240601-091400.TXT"
                           ", 1 Jun 124, 9:14, +9 bytes\n"
                           "\nreplaced 0 files...updated 1 files...\n",
       .status = 1,
       .tree =
           scene::Planned({scene::File("src/NOTES.TXT", "office edit!", kT2),
                           scene::File("A/NOTES.TXT", "office edit!", kT2),
                           scene::File("src/" + conflict, "home edit", kT1),
                           scene::File("A/" + conflict, "home edit", kT1)})},
      roots);
}

// Two runs appending to one journal at once: every line of each is there,
// whole, after the journal's earlier lines.
TEST_F(DriveTest, RunsAppendingToOneJournalAtOnceKeepEveryLine) {
  constexpr int kFiles = 1000;
  for (const char* side : {"A:\\ONE", "A:\\TWO"})
    ASSERT_TRUE(CreateDirectoryW(test::Wide(side).c_str(), nullptr));
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "F" + std::to_string(10000 + i) + ".TXT";
    ASSERT_TRUE(test::WriteWide(kDisk + "ONE\\" + name, "one"));
    ASSERT_TRUE(test::WriteWide(kDisk + "TWO\\" + name, "second"));
  }
  fs::create_directory(dir_ / "s1");
  fs::create_directory(dir_ / "s2");
  const std::string earlier = "an earlier run's line\r\n";
  test::WriteFile(dir_ / "shared.jnl", earlier);
  test::RunResult runs[2];
  {
    std::thread first([&] {
      runs[0] = Run({"-v", "-ss1", "-tA:\\ONE\\*.*", "-nshared.jnl"});
    });
    runs[1] = Run({"-v", "-ss2", "-tA:\\TWO\\*.*", "-nshared.jnl"});
    first.join();
  }
  std::vector<std::string> want;
  for (const test::RunResult& run : runs) {
    EXPECT_EQ(0, run.exitStatus) << run.out;
    std::istringstream text(run.out);
    for (std::string line; std::getline(text, line);) {
      if (line.rfind("   fetching ", 0) == 0) want.push_back(line + "\n");
    }
  }
  ASSERT_EQ(2u * kFiles, want.size());
  const std::string journal = test::ReadFile(dir_ / "shared.jnl");
  ASSERT_EQ(0u, journal.rfind(earlier, 0));
  std::vector<std::string> got;
  std::istringstream lines(journal.substr(earlier.size()));
  for (std::string line; std::getline(lines, line);) got.push_back(line + "\n");
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want.size(), got.size());
  EXPECT_TRUE(want == got) << "the journal's lines differ from the runs'";
}

}  // namespace
