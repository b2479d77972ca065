// The real tarnis.exe under wine with drive A: mapped to a folder of the
// build machine: the shared scenes (scene_runner.h) through this edition's
// Edition, and what only Windows can show: options as its users type them,
// files that another program holds open, reserved names, Ctrl-C, a full
// medium.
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
#include "tests/scene_runner.h"
#include "tests/scenes.h"
#include "tests/windows_util.h"
namespace {

using namespace scenes;

namespace fs = std::filesystem;

const std::string kBanner = test::BannerOf("Windows");

const std::string kDisk = "A:\\";

std::string License() {
  return test::ReadWide(test::DosPathOf(TARNIS_SOURCE_DIR) + "\\LICENSE") +
         "\n";
}

std::string Variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, 32768);
  return length == 0 || length >= 32768 ? "" : test::Utf8(value);
}

// Everything inside `directory` goes, read-only files included.
void Empty(const std::string& directory) {
  std::error_code error;
  for (const std::string& name : test::ListWide(directory)) {
    const std::string path = directory + "\\" + name;
    test::ChangeAttributes(path, 0,
                           FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM);
    if (test::FactsOf(path).kind == test::Facts::Kind::kDirectory) {
      Empty(path);
      RemoveDirectoryW(test::Wide(path).c_str());
    } else if (!DeleteFileW(test::Wide(path).c_str())) {
      // A name the system reserves ("nul", "dot.") goes by its whole path.
      DeleteFileW(test::Wide("\\\\?\\" + path).c_str());
    }
  }
}

// Runs on drive A:, the folder that TARNIS_TEST_DRIVE_A_UNIX names. The
// drive is one for every test process of the suite, so a test has it to
// itself for as long as it runs, and finds it empty.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string folder = Variable(L"TARNIS_TEST_DRIVE_A_UNIX");
    if (folder.empty())
      GTEST_SKIP() << "TARNIS_TEST_DRIVE_A_UNIX is not set: no folder is "
                      "mapped as drive A: (scripts/windows-test.sh maps one)";
    lock_ = CreateMutexW(nullptr, FALSE, L"tarnis-tests-drive-a");
    ASSERT_NE(nullptr, lock_);
    const DWORD waited = WaitForSingleObject(lock_, 300000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        << "drive A: stayed busy";
    locked_ = true;
    const DWORD attributes = test::AttributesOf(kDisk);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      GTEST_SKIP() << "drive A: is not ready (error " << GetLastError()
                   << "): it must be mapped to " << folder
                   << " before the wine session starts";
    // The drive is that folder: what is written through the one is seen
    // through the other.
    const std::string probe = "probe-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(test::WriteWide(kDisk + probe, "A:"));
    const std::string seen =
        test::ReadWide(test::DosPathOf(folder) + "\\" + probe);
    DeleteFileW(test::Wide(kDisk + probe).c_str());
    if (seen != "A:") GTEST_SKIP() << "drive A: is not the folder " << folder;
    test::UseZone("UTC");  // the dates below are UTC's
    Empty(kDisk);
    ASSERT_EQ(std::vector<std::string>{}, test::ListWide(kDisk));
  }
  void TearDown() override {
    if (!locked_) return;
    Empty(kDisk);
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }

  test::RunResult Run(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      const std::string& input = "") {
    return test::RunTarnis(dir_.path(), args, env, input);
  }
  std::string Src(const std::string& name) const {
    return dir_ / ("src\\" + name);
  }
  // This edition for the shared runner: drive A: is the folder that wine
  // maps, shared by every test process and emptied by each reset.
  Edition Win() const {
    Edition e;
    e.banner = kBanner;
    e.license = License();
    e.noDriveB = "Drive B: is not ready (no such drive)\n";
    e.home = dir_.path();
    e.homeHolds = {"src"};
    e.disk = [](const std::string& name) { return kDisk + name; };
    e.diskNames = [] { return test::ListWide(kDisk); };
    e.reset = [this] {
      Empty(kDisk);
      fs::remove_all(dir_ / "src");
      fs::remove(dir_ / "tarnis.jnl");
      fs::create_directory(dir_ / "src");
    };
    e.run = [this](const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::string& input) {
      return test::RunTarnis(dir_.path(), args, env, input);
    };
    e.makeReadOnly = [](const std::string& path) {
      test::ChangeAttributes(path, FILE_ATTRIBUTE_READONLY);
    };
    return e;
  }

  HANDLE lock_ = nullptr;
  bool locked_ = false;
  test::TempDir dir_;
};

TEST_F(DriveTest, TextsEarlyEndsAndExitStatuses) {
  CheckTextsAndEarlyEnds(Win());
}

// Options as a Windows user types them: the command line as it stands,
// quotes and all, and the variable set in any case ("set tarnis=...").
TEST_F(DriveTest, OptionsAsPeopleTypeThem) {
  fs::create_directory(dir_ / "My Work");
  test::WriteFile(kDisk + "NEW.TXT", "new", kNew);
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
  Prepare(Win(), Scene::kTargetNewer);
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
  fs::create_directory(dir_ / "src");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Empty(kDisk);
    test::WriteFile(Src("NOTES.TXT"), c.sourceText, c.sourceTime);
    test::WriteFile(kDisk + "NOTES.TXT", c.targetText, c.targetTime);
    const std::string held =
        c.sourceHeld ? Src("NOTES.TXT") : kDisk + "NOTES.TXT";
    const HANDLE writer =
        CreateFileW(test::Wide(held).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    const test::RunResult run = Run({"-ssrc", "-a", "-j"});
    CloseHandle(writer);
    EXPECT_EQ(test::OnScreen(kBanner + kHeader + c.screen + kNone), run.out);
    EXPECT_EQ(c.exitStatus, run.exitStatus);
    EXPECT_EQ(test::CrLf(c.screen), test::ReadFile(dir_ / "tarnis.jnl"));
    EXPECT_EQ(c.sourceText, test::ReadFile(Src("NOTES.TXT")));
    EXPECT_EQ(c.sourceTime, test::ModTime(Src("NOTES.TXT")));
    EXPECT_EQ(c.targetText, test::ReadFile(kDisk + "NOTES.TXT"));
    EXPECT_EQ(c.targetTime, test::ModTime(kDisk + "NOTES.TXT"));
    EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"}, test::ListWide(kDisk))
        << "no temporary is left";
    EXPECT_EQ((std::vector<std::string>{"NOTES.TXT"}),
              test::ListWide(dir_ / "src"));
  }
}

// Names that the system reserves, as a stick written elsewhere holds them:
// no program can open them under those names, so each is left out, said
// once on the screen (also when quiet, and when two patterns list it), and
// the run ends with status 1. The other files are synchronised as ever.
TEST_F(DriveTest, NamesTheSystemReservesAreSaidOnceEach) {
  const std::vector<std::string> reserved = {"nul",      "con.txt", "aux.c",
                                             "com1.txt", "dot.",    "blank "};
  for (const std::string& name : reserved)
    ASSERT_TRUE(test::WriteWide("\\\\?\\" + kDisk + name, "kept")) << name;
  ASSERT_EQ(reserved.size(), test::ListWide(kDisk).size())
      << "every name is listed as it is";
  std::vector<std::string> said;
  for (const std::string& name : reserved)
    said.push_back("Name reserved by the system, file skipped: A:\\" + name);
  std::sort(said.begin(), said.end());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool quiet;
  };
  const Case cases[] = {
      {"one pattern", {"-ssrc", "-a", "-j"}, false},
      {"two patterns that list them, quiet",
       {"-ssrc", "-a", "-j", "-q", "-tA:\\*.*,*.*"},
       true},
  };
  fs::create_directory(dir_ / "src");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(kDisk + "NOTES.TXT", "newer text", kNew);
    const test::RunResult run = Run(c.args);
    EXPECT_EQ(1, run.exitStatus);
    // In the order of the listing, which is the file system's.
    std::vector<std::string> lines;
    std::string rest = run.out;
    std::string others;
    for (std::size_t end; (end = rest.find('\n')) != std::string::npos;
         rest.erase(0, end + 1)) {
      std::string line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("Name reserved"))
        lines.push_back(line);
      else
        others += line + "\n";
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(said, lines);
    EXPECT_EQ(c.quiet ? ""
                      : kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n" +
                            kFetchLine + "\n" + kFetched,
              others);
    EXPECT_EQ(test::CrLf(kFetchLine + "\n"),
              test::ReadFile(dir_ / "tarnis.jnl"))
        << "never journaled";
    EXPECT_EQ("newer text", test::ReadFile(Src("NOTES.TXT")));
    for (const std::string& name : reserved)
      EXPECT_EQ("kept", test::ReadWide("\\\\?\\" + kDisk + name)) << name;
    EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"},
              test::ListWide(dir_ / "src"));
    DeleteFileW(test::Wide(Src("NOTES.TXT")).c_str());
    DeleteFileW(test::Wide(kDisk + "NOTES.TXT").c_str());
  }
}

// A source on a drive that is not there: its copies fail with the code of
// a drive that is not there (15), as in the POSIX edition, never with what
// the system says of the path (3).
TEST_F(DriveTest, UnmappedSourceDriveGivesItsOwnCode) {
  fs::create_directory(dir_ / "src");
  test::WriteFile(kDisk + "NOTES.TXT", "newer text", kNew);
  const test::RunResult run = Run({"-sQ:\\WORK", "-a", "-j"});
  const std::string line =
      "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +10 bytes\n"
      "Copy Error 15\n";
  EXPECT_EQ(
      test::OnScreen(kBanner + "\nupdate  A:\\*.*  <--  Q:\\WORK\\*.*\n" +
                     "Drive Q: is not ready (no such drive)\n" + line + kNone),
      run.out);
  EXPECT_EQ(1, run.exitStatus);
  EXPECT_EQ(test::CrLf(line), test::ReadFile(dir_ / "tarnis.jnl"));
}

// Drive T: is a file system of its own (a tmpfs that the test script mounts
// and maps), so a temporary that is not made where the system puts a
// drive-relative name ("T:NAME", in T:'s current directory) cannot be
// renamed onto it: the old copy must stay whole whatever fails.
TEST_F(DriveTest, DriveRelativeNamesOnAnotherFileSystem) {
  const std::string folder = Variable(L"TARNIS_TEST_DRIVE_T_UNIX");
  if (folder.empty())
    GTEST_SKIP() << "TARNIS_TEST_DRIVE_T_UNIX is not set: no tmpfs is mapped "
                    "as drive T: (scripts/windows-test.sh maps one)";
  const std::string drive = "T:\\";
  const DWORD attributes = test::AttributesOf(drive);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    GTEST_SKIP() << "drive T: is not ready: it must be mapped to " << folder
                 << " before the wine session starts";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string where;  // T:'s folder that the name resolves to
    bool oldCopy;       // T: holds the older copy, else A: the only one
    std::string screen;
  };
  const Case cases[] = {
      {"replace in the drive's root",
       {"-ssrc", "-tT:NOTES.*"},
       {},
       drive,
       true,
       "\nupdate  T:NOTES.*  <--  src\\*.*\n"
       "  replacing T:NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n" +
           kReplaced},
      {"replace in the drive's current directory",
       {"-ssrc", "-tT:"},
       {"=T:=T:\\SUB"},
       drive + "SUB\\",
       true,
       "\nupdate  T:*.*  <--  src\\*.*\n"
       "  replacing T:NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n" +
           kReplaced},
      {"fetch into a drive-relative source",
       {"-sT:", "-a", "-tA:\\*.*"},
       {},
       drive,
       false,
       "\nupdate  A:\\*.*  <--  T:*.*\n"
       "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +10 bytes\n" +
           kFetched},
  };
  fs::create_directory(dir_ / "src");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Empty(drive);
    ASSERT_TRUE(CreateDirectoryW(L"T:\\SUB", nullptr));
    Empty(kDisk);
    const std::string newer =
        c.oldCopy ? Src("NOTES.TXT") : kDisk + "NOTES.TXT";
    test::WriteFile(newer, "newer text", kNew);
    if (c.oldCopy) test::WriteFile(c.where + "NOTES.TXT", "old", kOld);
    const test::RunResult run = Run(c.args, c.env);
    EXPECT_EQ(test::OnScreen(kBanner + c.screen), run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ("newer text", test::ReadFile(c.where + "NOTES.TXT"));
    EXPECT_EQ(kNew, test::ModTime(c.where + "NOTES.TXT"));
    EXPECT_EQ(c.where == drive ? (std::vector<std::string>{"NOTES.TXT", "SUB"})
                               : std::vector<std::string>{"SUB"},
              test::ListWide(drive))
        << "no temporary is left";
    EXPECT_EQ((std::vector<std::string>{"src"}), test::ListDir(dir_.path()))
        << "no temporary in the current directory";
    Empty(dir_ / "src");
  }

  // A rename onto another file system fails; the file it was to replace
  // must stay as it was, and the replacement too.
  Empty(drive);
  test::WriteFile(drive + "NOTES.TXT", "old", kOld);
  test::WriteFile(Src("NEW.TMP"), "newer text", kNew);
  EXPECT_NE(0, os::Replace(Src("NEW.TMP").c_str(), "T:NOTES.TXT"));
  EXPECT_EQ("old", test::ReadFile(drive + "NOTES.TXT"));
  EXPECT_EQ(kOld, test::ModTime(drive + "NOTES.TXT"));
  EXPECT_EQ("newer text", test::ReadFile(Src("NEW.TMP")));
  Empty(drive);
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
    std::string journal;     // where the run writes it
    std::string other;       // the journal's name on the other side
    bool hasStale;           // the other side holds a newer journal there
    std::string wantHeader;  // between banner and the line
  };
  const Case cases[] = {
      {"a journal on the target is not fetched",
       false,
       {"-ssrc", "-a", "-jA:\\tarnis.jnl"},
       kDisk + "tarnis.jnl",
       "src\\tarnis.jnl",
       false,
       kHeader},
      {"a journal in the source is not updated from the target",
       true,
       {"-a", "-j"},
       "src\\tarnis.jnl",
       kDisk + "tarnis.jnl",
       true,
       "\nupdate  A:\\*.*  <--  .\\*.*\n"},
  };
  const std::string line =
      "   fetching A:\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Empty(kDisk);
    const test::TempDir dir;
    fs::create_directory(dir / "src");
    // A name on A: as it stands, one in the run's folder below it.
    const auto at = [&dir](const std::string& name) {
      return name.starts_with(kDisk) ? name : dir / name;
    };
    test::WriteFile(kDisk + "NEW.TXT", "new", kNew);
    if (c.hasStale) test::WriteFile(at(c.other), "stale\r\n", stale);
    const test::RunResult run =
        test::RunTarnis(c.inSource ? dir / "src" : dir.path(), c.args);
    EXPECT_EQ(test::OnScreen(kBanner + c.wantHeader + line +
                             "\nreplaced 0 files...fetched 1 files...\n"),
              run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(test::CrLf(line), test::ReadFile(at(c.journal)))
        << "the journal is whole";
    EXPECT_EQ("new", test::ReadFile(dir / "src\\NEW.TXT"));
    EXPECT_EQ(kNew, test::ModTime(dir / "src\\NEW.TXT"));
    if (c.hasStale) {
      EXPECT_EQ("stale\r\n", test::ReadFile(at(c.other)));
      EXPECT_EQ(stale, test::ModTime(at(c.other)));
    } else {
      EXPECT_EQ("<missing>", test::ReadFile(at(c.other)));
    }
    EXPECT_EQ((std::vector<std::string>{"NEW.TXT", "tarnis.jnl"}),
              test::ListWide(kDisk))
        << "no temporary is left";
    EXPECT_EQ(c.inSource ? (std::vector<std::string>{"NEW.TXT", "tarnis.jnl"})
                         : std::vector<std::string>{"NEW.TXT"},
              test::ListWide(dir / "src"));
  }
}

// ---------------------------------------------------------------------------
// A FAT image through the FUSE driver

// TARNIS_TEST_DRIVE_F_UNIX names the mount of a new FAT image, mapped as
// drive F:. The driver takes no attributes (wine makes a chmod of them,
// which it does not implement), and can hang for good on the unlink of a
// file rewritten before: the case only creates files on a fresh image and
// deletes none.
TEST(FatDriveTest, ReplaceAndFetchOnAFuseFatDrive) {
  const std::string folder = Variable(L"TARNIS_TEST_DRIVE_F_UNIX");
  if (folder.empty())
    GTEST_SKIP() << "TARNIS_TEST_DRIVE_F_UNIX is not set: no FAT image is "
                    "mapped as drive F: (scripts/windows-test.sh maps one "
                    "where fusefat can mount it)";
  const std::string drive = "F:\\";
  const DWORD attributes = test::AttributesOf(drive);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    GTEST_SKIP() << "drive F: is not ready: it must be mapped to " << folder
                 << " before the wine session starts";
  if (!test::ListWide(drive).empty())
    GTEST_SKIP() << "drive F: is not a new image (the script makes one for "
                    "every run; files on it are never rewritten or deleted)";
  test::UseZone("UTC");
  const test::TempDir dir;
  fs::create_directory(dir / "src");
  test::WriteFile(drive + "SMALL.TXT", "old", kOld);
  test::WriteFile(drive + "ONLY.TXT", "only", kNew);
  test::WriteFile(dir / "src\\SMALL.TXT", "newer text", kNew);
  const std::vector<std::string> args = {"-ssrc", "-a", "-tF:\\*.*"};
  const std::string header = "\nupdate  F:\\*.*  <--  src\\*.*\n";
  // In the order of the listing: the names sorted.
  test::RunResult run = test::RunTarnis(dir.path(), args);
  EXPECT_EQ(
      test::OnScreen(kBanner + header +
                     "   fetching F:\\ONLY.TXT, 1 Jun 124, 9:14, +4 bytes\n"
                     "  replacing F:\\SMALL.TXT, 5 Mar 124, 14:07, +7 bytes\n"
                     "\nreplaced 1 files...fetched 1 files...\n"),
      run.out);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ("newer text", test::ReadFile(drive + "SMALL.TXT"));
  EXPECT_EQ(kNew, test::ModTime(drive + "SMALL.TXT"));
  EXPECT_EQ((std::vector<std::string>{"ONLY.TXT", "SMALL.TXT"}),
            test::ListWide(drive))
      << "no temporary is left";
  EXPECT_EQ("only", test::ReadFile(dir / "src\\ONLY.TXT"));
  run = test::RunTarnis(dir.path(), args);
  EXPECT_EQ(test::OnScreen(kBanner + header + kNone), run.out)
      << "second run is silent";
}

// ---------------------------------------------------------------------------
// Ctrl-C at a question whose answers come from a pipe

BOOL WINAPI KeepRunning(DWORD) { return TRUE; }

// What the pipe of answers does around the Ctrl-C.
enum class PipeEnd {
  kStaysOpen,   // its writer goes on
  kEndsBefore,  // its writer was ended by the same Ctrl-C, a moment before
  kEndsAfter,   // its writer ends a moment after
};

// Runs tarnis.exe in `dir` on a console that it shares with this process,
// answers from a pipe, and once the question shows ends the pipe and sends
// Ctrl-C as `end` says. The program's exit code, and what it showed.
std::pair<DWORD, std::string> CtrlCAtTheQuestion(const std::string& dir,
                                                 PipeEnd end) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE childIn = nullptr;
  HANDLE toChild = nullptr;
  HANDLE fromChild = nullptr;
  HANDLE childOut = nullptr;
  if (!CreatePipe(&childIn, &toChild, &inherit, 0) ||
      !CreatePipe(&fromChild, &childOut, &inherit, 0))
    return {0, "no pipe"};
  SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"" + test::Wide(test::DosPathOf(TARNIS_BINARY)) +
                      L"\" -ssrc -tdisk\\NOTES.*,OTHER.*";
  std::wstring environment = std::wstring(L"TZ=UTC") + L'\0' + L'\0';
  const std::wstring cwd = test::Wide(dir);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn;
  startup.hStdOutput = childOut;
  startup.hStdError = childOut;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
      environment.data(), cwd.c_str(), &startup, &process);
  CloseHandle(childIn);
  CloseHandle(childOut);
  if (!started) return {0, "not started"};
  CloseHandle(process.hThread);
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  while (out.find("(y/n)") == std::string::npos &&
         ReadFile(fromChild, buffer, sizeof buffer, &got, nullptr) && got > 0)
    out.append(buffer, got);
  if (end == PipeEnd::kEndsBefore) {
    CloseHandle(toChild);
    Sleep(50);
  }
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  if (end == PipeEnd::kEndsAfter) CloseHandle(toChild);
  if (WaitForSingleObject(process.hProcess, 20000) != WAIT_OBJECT_0)
    TerminateProcess(process.hProcess, 1);
  while (ReadFile(fromChild, buffer, sizeof buffer, &got, nullptr) && got > 0)
    out.append(buffer, got);
  if (end == PipeEnd::kStaysOpen) CloseHandle(toChild);
  CloseHandle(fromChild);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return {code, out};
}

// One Ctrl-C at the terminal ends the program that writes the answers too,
// and the end of its pipe may reach the run first: the run never takes that
// end for an answer and goes on. On every path it ends at once as Ctrl-C
// ends a program, and copies nothing more.
TEST(CtrlCTest, AtAPipedQuestionTheRunEndsAsCtrlCEndsIt) {
  test::UseZone("UTC");
  // A console of this process's own, shared with the program, that a
  // Ctrl-C can be sent to; this process lives on.
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  SetConsoleCtrlHandler(KeepRunning, TRUE);
  const struct {
    const char* what;
    PipeEnd end;
  } cases[] = {
      {"the pipe stays open", PipeEnd::kStaysOpen},
      {"the pipe ended a moment before", PipeEnd::kEndsBefore},
      {"the pipe ends a moment after", PipeEnd::kEndsAfter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    fs::create_directory(dir / "src");
    fs::create_directory(dir / "disk");
    // The question first; then, in a pattern of its own, a replace that
    // needs none.
    test::WriteFile(dir / "src\\NOTES.TXT", "old", kOld);
    test::WriteFile(dir / "disk\\NOTES.TXT", "newer text", kNew);
    test::WriteFile(dir / "src\\OTHER.TXT", "newer text", kNew);
    test::WriteFile(dir / "disk\\OTHER.TXT", "old", kOld);
    const auto [code, out] = CtrlCAtTheQuestion(dir.path(), c.end);
    EXPECT_EQ(static_cast<DWORD>(STATUS_CONTROL_C_EXIT), code) << out;
    EXPECT_EQ(std::string::npos, out.find("replaced ")) << out;
    EXPECT_EQ("old", test::ReadFile(dir / "src\\NOTES.TXT"));
    EXPECT_EQ("old", test::ReadFile(dir / "disk\\OTHER.TXT"))
        << "nothing is copied after Ctrl-C";
    EXPECT_EQ(kOld, test::ModTime(dir / "disk\\OTHER.TXT"));
  }
  SetConsoleCtrlHandler(KeepRunning, FALSE);
  FreeConsole();
}

// ---------------------------------------------------------------------------
// A full medium

// The free bytes of the volume that holds `directory`.
std::uint64_t FreeBytes(const std::string& directory) {
  ULARGE_INTEGER free{};
  if (!GetDiskFreeSpaceExW(test::Wide(directory + "\\").c_str(), &free, nullptr,
                           nullptr))
    return 0;
  return free.QuadPart;
}

// TARNIS_TEST_SMALL_VOLUME_UNIX names an empty folder on a small volume of
// its own (a tmpfs of 64 KiB, mounted by the test script when it can): the
// medium, named by its path under wine.
TEST(SmallVolumeTest, FullMediumAsOnPosix) {
  const std::string folder = Variable(L"TARNIS_TEST_SMALL_VOLUME_UNIX");
  if (folder.empty())
    GTEST_SKIP() << "TARNIS_TEST_SMALL_VOLUME_UNIX is not set: no small "
                    "volume is mapped for the full-medium case";
  const std::string medium = test::DosPathOf(folder);
  test::UseZone("UTC");
  struct Case {
    const char* what;
    bool mediumIsTarget;    // else the medium is the source
    std::size_t oldSize;    // 0: no old copy on the medium
    std::size_t freePages;  // of 4 KiB, left after the filler
    std::string body;
    std::string summary;
    bool copied;
  };
  const Case cases[] = {
      {"replace that does not fit", true, 4000, 1,
       "  replacing " + medium +
           "\\NOTES.TXT, 5 Mar 124, 14:07, +26000 bytes\n"
           "Copy Error 112\n",
       "\nreplaced 0 files...\n", false},
      {"replace that only fits in place", true, 36000, 2,
       "  replacing " + medium + "\\NOTES.TXT, 5 Mar 124, 14:07, -6000 bytes\n",
       "\nreplaced 1 files...\n", true},
      {"fetch that does not fit", false, 0, 1,
       "   fetching other\\NOTES.TXT, 1 Jun 124, 9:14, +30000 bytes\n"
       "Copy Error 112\n",
       "\nreplaced 0 files...\n", false},
  };
  const std::string newText(30000, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Empty(medium);
    ASSERT_EQ(std::vector<std::string>{}, test::ListWide(medium));
    const test::TempDir dir;
    // The new copy always lies in "other": the source of a replace, the
    // target of a fetch.
    fs::create_directory(dir / "other");
    if (c.oldSize > 0)
      test::WriteFile(medium + "\\NOTES.TXT", std::string(c.oldSize, 'o'),
                      kOld);
    const std::uint64_t free = FreeBytes(medium);
    ASSERT_GT(free, c.freePages * 4096) << "the volume is too small";
    ASSERT_LT(free, 1u << 20) << "the volume is not small: " << free;
    test::WriteFile(medium + "\\FILL.BIN",
                    std::string(free - c.freePages * 4096, 'f'));
    ASSERT_EQ(c.freePages * 4096, FreeBytes(medium));
    test::WriteFile(dir / "other\\NOTES.TXT", newText, kNew);
    const std::string oldContent = test::ReadFile(medium + "\\NOTES.TXT");

    const std::string source = c.mediumIsTarget ? "other" : medium;
    const std::string target =
        (c.mediumIsTarget ? medium : std::string("other")) + "\\*.TXT";
    const test::RunResult run =
        test::RunTarnis(dir.path(), {"-s" + source, "-a", "-t" + target});
    EXPECT_EQ(test::OnScreen(kBanner + "\nupdate  " + target + "  <--  " +
                             source + "\\*.*\n" + c.body + c.summary),
              run.out);
    EXPECT_EQ(c.copied ? 0 : 1, run.exitStatus);
    EXPECT_EQ(c.copied ? newText : oldContent,
              test::ReadFile(medium + "\\NOTES.TXT"));
    if (c.copied) {
      EXPECT_EQ(kNew, test::ModTime(medium + "\\NOTES.TXT"));
    }
    EXPECT_EQ(newText, test::ReadFile(dir / "other\\NOTES.TXT"));
    std::vector<std::string> names = {"FILL.BIN"};
    if (c.oldSize > 0) names.push_back("NOTES.TXT");
    EXPECT_EQ(names, test::ListWide(medium)) << "nothing is left behind";
  }
  Empty(medium);
}

TEST_F(DriveTest, SubdirectoriesWithW) {
  fs::create_directory(dir_ / "src");
  for (const wchar_t* name :
       {L"A:\\SUB", L"A:\\SUB\\DEEP", L"A:\\HID", L"A:\\SYS"})
    ASSERT_TRUE(CreateDirectoryW(name, nullptr));
  test::WriteFile(kDisk + "SUB\\B.TXT", "bb", kNew);
  test::WriteFile(kDisk + "SUB\\DEEP\\C.TXT", "ccc", kNew);
  test::WriteFile(kDisk + "HID\\H.TXT", "h", kNew);
  test::WriteFile(kDisk + "SYS\\S.TXT", "s", kNew);
  ASSERT_TRUE(test::ChangeAttributes(kDisk + "HID", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(test::ChangeAttributes(kDisk + "SYS", FILE_ATTRIBUTE_SYSTEM));
  // A link to a directory outside the drive, which must not be entered.
  fs::create_directory(dir_ / "outside");
  test::WriteFile(dir_ / "outside\\O.TXT", "o", kNew);
  ASSERT_TRUE(CreateSymbolicLinkW(L"A:\\LINK",
                                  test::Wide(dir_ / "outside").c_str(),
                                  SYMBOLIC_LINK_FLAG_DIRECTORY))
      << "error " << GetLastError();
  // The link goes itself, never what it names, whatever the test's end.
  struct Unlink {
    ~Unlink() {
      if (!RemoveDirectoryW(L"A:\\LINK")) DeleteFileW(L"A:\\LINK");
    }
  } unlinkAtEnd;
  const std::string lines =
      "\nupdate  A:\\SUB\\*.*  <--  src\\SUB\\*.*\n"
      "   fetching A:\\SUB\\B.TXT, 1 Jun 124, 9:14, +2 bytes\n"
      "\nupdate  A:\\SUB\\DEEP\\*.*  <--  src\\SUB\\DEEP\\*.*\n"
      "   fetching A:\\SUB\\DEEP\\C.TXT, 1 Jun 124, 9:14, +3 bytes\n";

  test::RunResult run = Run({"-ssrc", "-w", "-v"});
  EXPECT_EQ(test::OnScreen(kBanner + kHeader + lines + kNone), run.out);
  EXPECT_EQ(std::vector<std::string>{}, test::ListWide(dir_ / "src"))
      << "a plan makes no directory";

  run = Run({"-ssrc", "-w", "-a", "-j"});
  EXPECT_EQ(test::OnScreen(kBanner + kHeader + lines +
                           "\nreplaced 0 files...fetched 2 files...\n"),
            run.out);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ(
      test::CrLf(
          "   fetching A:\\SUB\\B.TXT, 1 Jun 124, 9:14, +2 bytes\n"
          "   fetching A:\\SUB\\DEEP\\C.TXT, 1 Jun 124, 9:14, +3 bytes\n"),
      test::ReadFile(dir_ / "tarnis.jnl"));
  EXPECT_EQ(std::vector<std::string>{"SUB"}, test::ListWide(dir_ / "src"))
      << "hidden and system directories and links are not entered";
  EXPECT_EQ((std::vector<std::string>{"B.TXT", "DEEP"}),
            test::ListWide(Src("SUB")));
  EXPECT_EQ("ccc", test::ReadFile(Src("SUB\\DEEP\\C.TXT")));
  EXPECT_EQ(kNew, test::ModTime(Src("SUB\\DEEP\\C.TXT")));

  run = Run({"-ssrc", "-w", "-a"});
  EXPECT_EQ(test::OnScreen(kBanner + kHeader + kNone), run.out)
      << "the second run";

  // A file in the source where the target has a directory.
  test::WriteFile(Src("SUB\\DEEP\\NAME"), "a file", kOld);
  ASSERT_TRUE(CreateDirectoryW(L"A:\\SUB\\DEEP\\NAME", nullptr));
  test::WriteFile(kDisk + "SUB\\DEEP\\NAME\\F.TXT", "f", kNew);
  run = Run({"-ssrc", "-w", "-a"});
  EXPECT_EQ(test::OnScreen(kBanner + kHeader +
                           "Not a directory in the source, directory skipped: "
                           "src\\SUB\\DEEP\\NAME\n" +
                           kNone),
            run.out);
  EXPECT_EQ(1, run.exitStatus);
  EXPECT_EQ("a file", test::ReadFile(Src("SUB\\DEEP\\NAME")));
}

// Runs `script` in `folder`, the build machine's folder of drive A:, in
// its shell (wine starts the build machine's programs too), where names of
// one folder may differ only in letter case: through the system, a second
// name of that kind opens the file that is there. The script goes through
// a file, the one way past the command line's quoting; wine does not wait
// for such a program, so the script says when it is done, and how it ended.
int Shell(const std::string& folder, const std::string& script) {
  const std::string done = kDisk + "done";
  DeleteFileW(test::Wide(done).c_str());
  if (!test::WriteWide(kDisk + "script",
                       "cd '" + folder + "' || exit 9\n(" + script +
                           ")\necho $? > done.part && mv done.part done\n"))
    return -1;
  std::wstring line = test::Wide("/bin/sh " + folder + "/script");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process))
    return -1;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::string status = "<missing>";
  for (int i = 0; i < 3000 && status == "<missing>"; ++i) {
    Sleep(10);
    status = test::ReadWide(done);
  }
  DeleteFileW(test::Wide(done).c_str());
  DeleteFileW(test::Wide(kDisk + "script").c_str());
  return status == "<missing>" ? -1 : std::atoi(status.c_str());
}

// The system pairs names without regard to letter case: two names of one
// folder equal but for case are left out, each said, also with -q, and
// the run ends with status 1; one name on each side is a pair whatever
// the case of each.
TEST_F(DriveTest, NamesEqualButForLetterCase) {
  const std::string folder = Variable(L"TARNIS_TEST_DRIVE_A_UNIX");
  using Files = std::map<std::string, std::string>;  // name: content
  struct Case {
    const char* what;
    Files source;  // in A:\s
    Files disk;    // in A:\t
    bool diskNewer;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // what the run shows, sorted
    int status;
    Files sourceAfter;
    Files diskAfter;                   // a folder's content shown as "<folder>"
    const char* diskFolder = nullptr;  // also made in A:\t
  };
  const std::string kTwin =
      " left out: another name there differs from it only in letter case";
  const std::string header = "update  A:\\t\\*.*  <--  A:\\s\\*.*";
  const Case cases[] = {
      {"two names on the target",
       {{"main.c", "source"}},
       {{"MAIN.C", "upper"}, {"main.c", "lower"}},
       false,
       {"-q"},
       {"A:\\t\\MAIN.C" + kTwin, "A:\\t\\main.c" + kTwin},
       1,
       {{"main.c", "source"}},
       {{"MAIN.C", "upper"}, {"main.c", "lower"}}},
      {"two names in the source, the newest of them upper case",
       {{"README.TXT", "newest"}, {"readme.txt", "lower"}},
       {{"Readme.txt", "drive"}},
       false,
       {},
       {header, "A:\\s\\README.TXT" + kTwin, "A:\\s\\readme.txt" + kTwin,
        "replaced 0 files..."},
       1,
       {{"README.TXT", "newest"}, {"readme.txt", "lower"}},
       {{"Readme.txt", "drive"}}},
      {"one name on each side",
       {{"NOTES.TXT", "source"}},
       {{"notes.txt", "drive, newer"}},
       true,
       {},
       {header, "   updating A:\\s\\NOTES.TXT, 5 Mar 124, 14:07, +6 bytes",
        "replaced 0 files...updated 1 files..."},
       0,
       {{"NOTES.TXT", "drive, newer"}},
       {{"notes.txt", "drive, newer"}}},
      // Only files of a kind the search gives are names of one file.
      {"a folder on the target named as its file but for case",
       {{"main.c", "source"}},
       {{"MAIN.C", "upper, newer"}},
       true,
       {},
       {header, "   updating A:\\s\\main.c, 5 Mar 124, 14:07, +6 bytes",
        "replaced 0 files...updated 1 files..."},
       0,
       {{"main.c", "upper, newer"}},
       {{"MAIN.C", "upper, newer"}, {"main.c", "<folder>"}},
       "main.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Empty(kDisk);
    std::string script = "rm -rf s t list && mkdir s t";
    for (const auto& [side, files, newer] :
         {std::tuple{"s", &c.source, !c.diskNewer},
          std::tuple{"t", &c.disk, c.diskNewer}}) {
      for (const auto& [name, content] : *files) {
        const std::string path = std::string(side) + "/" + name;
        script += " && printf %s '" + content + "' > " + path +
                  " && touch -d @" + std::to_string(newer ? kNew : kOld) + " " +
                  path;
      }
    }
    if (c.diskFolder != nullptr)
      script += std::string(" && mkdir t/") + c.diskFolder;
    ASSERT_EQ(0, Shell(folder, script));
    ASSERT_EQ(c.disk.size() + (c.diskFolder != nullptr ? 1 : 0),
              test::ListWide(kDisk + "t").size());
    std::vector<std::string> args = {"-sA:\\s", "-tA:\\t\\*.*", "-a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::RunResult run = test::RunTarnis(dir_.path(), args);
    EXPECT_EQ(c.status, run.exitStatus) << run.out;
    const std::string banner = test::OnScreen(kBanner);
    std::istringstream text(run.out.rfind(banner, 0) == 0
                                ? run.out.substr(banner.size())
                                : run.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, lines) << run.out;
    // The contents as the build machine reads them, name by name.
    ASSERT_EQ(0, Shell(folder,
                       "for f in s/* t/*; do printf '%s=%s|' \"$f\" "
                       "\"$(if [ -d \"$f\" ]; then echo '<folder>'; "
                       "else cat \"$f\"; fi)\"; done > list"));
    Files source;
    Files disk;
    std::istringstream listed(test::ReadWide(kDisk + "list"));
    for (std::string item; std::getline(listed, item, '|');) {
      const std::size_t equals = item.find('=');
      Files& side = item[0] == 's' ? source : disk;
      side[item.substr(2, equals - 2)] = item.substr(equals + 1);
    }
    EXPECT_EQ(c.sourceAfter, source);
    EXPECT_EQ(c.diskAfter, disk);
  }
  // Twins the system could not tell apart to remove.
  EXPECT_EQ(0, Shell(folder, "rm -rf s t list"));
}

TEST_F(DriveTest, HistoriesOfOneFileUnderKeepTrack) {
  const Edition e = Win();
  histories::CheckHistories(PlaceOf(e));
}

TEST_F(DriveTest, ManyNamesUnderKeepTrack) {
  const Edition e = Win();
  histories::CheckManyNames(PlaceOf(e), 3000);
}

TEST_F(DriveTest, TwoComputersShareOneMediumUnderKeepTrack) {
  using histories::kT0, histories::kT1, histories::kT2;
  const Edition e = Win();
  histories::CheckTwoComputers(PlaceOf(e),
                               {kT0, kT1, kT2, test::Utc(2024, 7, 20, 8, 0, 0),
                                test::Utc(2024, 8, 9, 11, 0, 0)});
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
  fs::create_directory(dir_ / "src");
  test::WriteFile(kDisk + "NOTES.TXT", "base", kT0);
  test::WriteFile(Src("NOTES.TXT"), "base", kT0);
  test::RunResult run = Run({"-ssrc", "-k", "-a"}, env);
  EXPECT_EQ(0, run.exitStatus) << run.out;

  test::WriteFile(Src("NOTES.TXT"), "home edit", kT1);
  test::WriteFile(kDisk + "NOTES.TXT", "office edit!", kT2);
  run = Run({"-sSRC", "-k", "-a"}, env);
  EXPECT_EQ(test::OnScreen(kBanner +
                           "\nupdate  A:\\*.*  <--  SRC\\*.*\n"
                           "   updating SRC\\NOTES.TXT, 1 Jun 124, 9:14, +3 "
                           "bytes, BOTH CHANGED\n\nreplaced 0 files...\n"),
            run.out);
  EXPECT_EQ(1, run.exitStatus);
  EXPECT_EQ("home edit", test::ReadFile(Src("NOTES.TXT")));
  EXPECT_EQ("office edit!", test::ReadFile(kDisk + "NOTES.TXT"));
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
