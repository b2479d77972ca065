// The real tarnis.exe under wine with drive A: mapped to a folder of the
// build machine, for the names of Windows: names the system reserves, an
// unmapped source drive, drive-relative names on another file system,
// subdirectories with -w and names equal but for letter case. The rest of
// the Windows end-to-end tests is in windows_end_to_end_test.cc,
// windows_media_end_to_end_test.cc and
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
#include "tests/scenes.h"
#include "tests/windows_drive.h"
#include "tests/windows_util.h"
namespace {

using namespace scenes;
using namespace drive;

namespace fs = std::filesystem;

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene::Lay(kOnlyTarget, Win().Roots());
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
  scene::Lay(kOnlyTarget, Win().Roots());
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

TEST_F(DriveTest, SubdirectoriesWithW) {
  scene::Lay({{scene::File("A/SUB/B.TXT", "bb", kNew),
               scene::File("A/SUB/DEEP/C.TXT", "ccc", kNew),
               scene::File("A/HID/H.TXT", "h", kNew),
               scene::File("A/SYS/S.TXT", "s", kNew),
               scene::File("outside/O.TXT", "o", kNew)}},
             Win().Roots());
  ASSERT_TRUE(test::ChangeAttributes(kDisk + "HID", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(test::ChangeAttributes(kDisk + "SYS", FILE_ATTRIBUTE_SYSTEM));
  // A link to a directory outside the drive, which must not be entered.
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
  const std::string kFolderTwin =
      " left out with all it holds: another name there differs from it only "
      "in letter case";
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
      // Two folders would be merged into one: each is left out with all
      // it holds.
      {"two folders on the target",
       {{"sub/t.txt", "source"}},
       {{"SUB/t.txt", "upper, newer"}, {"Sub/t.txt", "mixed, newer"}},
       true,
       {"-w"},
       {header, "A:\\t\\SUB" + kFolderTwin, "A:\\t\\Sub" + kFolderTwin,
        "replaced 0 files..."},
       1,
       {{"sub", "<folder>"}, {"sub/t.txt", "source"}},
       {{"SUB", "<folder>"},
        {"SUB/t.txt", "upper, newer"},
        {"Sub", "<folder>"},
        {"Sub/t.txt", "mixed, newer"}}},
      {"two folders in the source",
       {{"Sub/a.txt", "mixed"}, {"sub/b.txt", "lower"}},
       {{"SUB/t.txt", "drive, newer"}},
       true,
       {"-w"},
       {header, "A:\\s\\Sub" + kFolderTwin, "A:\\s\\sub" + kFolderTwin,
        "replaced 0 files..."},
       1,
       {{"Sub", "<folder>"},
        {"Sub/a.txt", "mixed"},
        {"sub", "<folder>"},
        {"sub/b.txt", "lower"}},
       {{"SUB", "<folder>"}, {"SUB/t.txt", "drive, newer"}}},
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
        script += " && mkdir -p $(dirname " + path + ") && printf %s '" +
                  content + "' > " + path + " && touch -d @" +
                  std::to_string(newer ? kNew : kOld) + " " + path;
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
                       "for f in $(find s t -mindepth 1); do "
                       "printf '%s=%s|' \"$f\" "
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

}  // namespace
