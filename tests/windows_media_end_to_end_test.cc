// The real tarnis.exe under wine on what drive A: cannot show: a FAT image
// through the FUSE driver as drive F:, Ctrl-C at a question whose answers
// come from a pipe, a folder swapped for a link at a question, and a full
// medium. The runs of -k stopped or held at a question are in
// windows_keep_track_end_to_end_test.cc, the rest of the Windows end-to-end
// tests in windows_end_to_end_test.cc and windows_names_end_to_end_test.cc;
// drive A:, its fixture and KeepRunning in windows_drive.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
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
  scene::Lay({{scene::File("A/SMALL.TXT", "old", kOld),
               scene::File("A/ONLY.TXT", "only", kNew),
               scene::File("src/SMALL.TXT", "newer text", kNew)}},
             {dir.path(), drive, dir / "tarnis.jnl"});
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
  // The record of -k, new: the volume refuses its hidden attribute, which
  // is no failure of the write.
  std::vector<std::string> keep = args;
  keep.push_back("-k");
  run = test::RunTarnis(dir.path(), keep);
  EXPECT_EQ(test::OnScreen(kBanner + header + kNone), run.out);
  EXPECT_EQ(0, run.exitStatus);
  bool whole = false;
  EXPECT_EQ(1u, histories::ReadSections(
                    test::ReadFile(drive + histories::kRecord), &whole)
                    .size());
  EXPECT_TRUE(whole);
}

// ---------------------------------------------------------------------------
// Ctrl-C at a question whose answers come from a pipe
// What the pipe of answers does around the Ctrl-C.
enum class PipeEnd {
  kStaysOpen,   // its writer goes on
  kEndsBefore,  // its writer was ended by the same Ctrl-C, a moment before
  kEndsAfter,   // its writer ends a moment after
};

// tarnis.exe run in `dir` with `arguments`, its answers from a pipe and its
// screen into one, read up to its question.
struct AtQuestion {
  HANDLE process = nullptr;
  HANDLE toChild = nullptr;  ///< the answers' end; null once closed
  HANDLE fromChild = nullptr;
  std::string out;  ///< what it showed; why not, when it never started
};

AtQuestion StartToTheQuestion(const std::string& dir,
                              const std::wstring& arguments) {
  AtQuestion run;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE childIn = nullptr;
  HANDLE childOut = nullptr;
  if (!CreatePipe(&childIn, &run.toChild, &inherit, 0) ||
      !CreatePipe(&run.fromChild, &childOut, &inherit, 0)) {
    run.out = "no pipe";
    return run;
  }
  SetHandleInformation(run.toChild, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(run.fromChild, HANDLE_FLAG_INHERIT, 0);
  std::wstring line =
      L"\"" + test::Wide(test::DosPathOf(TARNIS_BINARY)) + L"\" " + arguments;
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
  if (!started) {
    CloseHandle(run.toChild);
    CloseHandle(run.fromChild);
    run = AtQuestion{};
    run.out = "not started";
    return run;
  }
  CloseHandle(process.hThread);
  run.process = process.hProcess;
  char buffer[4096];
  DWORD got = 0;
  while (run.out.find("(y/n)") == std::string::npos &&
         ReadFile(run.fromChild, buffer, sizeof buffer, &got, nullptr) &&
         got > 0)
    run.out.append(buffer, got);
  return run;
}

// Waits for the run (20 s at most) and reads what it showed after its
// question; its exit code.
DWORD FinishRun(AtQuestion& run) {
  if (WaitForSingleObject(run.process, 20000) != WAIT_OBJECT_0)
    TerminateProcess(run.process, 1);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(run.fromChild, buffer, sizeof buffer, &got, nullptr) &&
         got > 0)
    run.out.append(buffer, got);
  if (run.toChild != nullptr) CloseHandle(run.toChild);
  CloseHandle(run.fromChild);
  DWORD code = 0;
  GetExitCodeProcess(run.process, &code);
  CloseHandle(run.process);
  return code;
}

// Runs tarnis.exe in `dir` on a console that it shares with this process,
// answers from a pipe, and once the question shows ends the pipe and sends
// Ctrl-C as `end` says. The program's exit code, and what it showed.
std::pair<DWORD, std::string> CtrlCAtTheQuestion(const std::string& dir,
                                                 PipeEnd end) {
  AtQuestion run = StartToTheQuestion(dir, L"-ssrc -tdisk\\NOTES.*,OTHER.*");
  if (run.process == nullptr) return {0, run.out};
  if (end == PipeEnd::kEndsBefore) {
    CloseHandle(run.toChild);
    run.toChild = nullptr;
    Sleep(50);
  }
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  if (end == PipeEnd::kEndsAfter) {
    CloseHandle(run.toChild);
    run.toChild = nullptr;
  }
  const DWORD code = FinishRun(run);
  return {code, run.out};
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
    // The question first; then, in a pattern of its own, a replace that
    // needs none.
    scene::Lay({{scene::File("src/NOTES.TXT", "old", kOld),
                 scene::File("A/NOTES.TXT", "newer text", kNew),
                 scene::File("src/OTHER.TXT", "newer text", kNew),
                 scene::File("A/OTHER.TXT", "old", kOld)}},
               {dir.path(), dir / "disk", dir / "tarnis.jnl"});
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
// A folder swapped for a link at a question

// Runs tarnis.exe in `dir` with `arguments`, answers from a pipe, and once
// the question shows calls `meanwhile` and answers y. What it showed.
std::string AnswerAfter(const std::string& dir, const std::wstring& arguments,
                        const std::function<void()>& meanwhile) {
  AtQuestion run = StartToTheQuestion(dir, arguments);
  if (run.process == nullptr) return run.out;
  meanwhile();
  DWORD put = 0;
  WriteFile(run.toChild, "y\n", 2, &put, nullptr);
  CloseHandle(run.toChild);
  run.toChild = nullptr;
  FinishRun(run);
  return run.out;
}

// While the question about a file in a subdirectory waits, another program
// tries to move that folder away and put a link to a folder outside in its
// place, on either side. The run holds the folders it is in so that the
// system refuses the move; nothing outside is read or written, and the
// copies land in the folders checked.
TEST(SwapTest, AFolderTheRunIsInCannotBeMovedAway) {
  test::UseZone("UTC");
  struct Case {
    const char* what;
    const char* swapped;  // the folder the other program moves
    std::vector<scene::Entry> files;
    std::string copied;  // what the yes copies, and what it holds then
    std::string content;
  };
  const Case cases[] = {
      // A replacement asks nothing: the question is an update's, and the
      // replacement is one level down, walked after the attempt.
      {"the target's folder",
       "disk\\SUB",
       {{"src/SUB/A.TXT", "a", kOld},
        {"A/SUB/A.TXT", "a, newer", kNew},
        {"src/SUB/DEEP/F.TXT", "source text", kNew},
        {"A/SUB/DEEP/F.TXT", "disk", kOld}},
       "disk\\SUB\\DEEP\\F.TXT",
       "source text"},
      {"the source's folder",
       "src\\SUB",
       {{"src/SUB/F.TXT", "source", kOld}, {"A/SUB/F.TXT", "disk text", kNew}},
       "src\\SUB\\F.TXT",
       "disk text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    scene::Scene start = {c.files};
    for (const char* name : {"F.TXT", "A.TXT", "DEEP/F.TXT"})
      start.entries.push_back(
          scene::File("outside/" + std::string(name), "outside", kOld));
    scene::Lay(start, {dir.path(), dir / "disk", dir / "tarnis.jnl"});
    const std::string folder = dir / c.swapped;
    DWORD refused = 0;
    const std::string out =
        AnswerAfter(dir.path(), L"-ssrc -tdisk\\*.* -w", [&] {
          if (MoveFileExW(test::Wide(folder).c_str(),
                          test::Wide(folder + ".moved").c_str(), 0)) {
            CreateSymbolicLinkW(test::Wide(folder).c_str(),
                                test::Wide(dir / "outside").c_str(),
                                SYMBOLIC_LINK_FLAG_DIRECTORY);
          } else {
            refused = GetLastError();
          }
        });
    EXPECT_NE(std::string::npos, out.find("(y/n)")) << out;
    EXPECT_TRUE(refused == ERROR_SHARING_VIOLATION ||
                refused == ERROR_ACCESS_DENIED)
        << "the move is refused (" << refused << ")";
    for (const char* name : {"F.TXT", "A.TXT", "DEEP\\F.TXT"}) {
      EXPECT_EQ("outside",
                test::ReadFile(dir / ("outside\\" + std::string(name))))
          << name;
    }
    EXPECT_EQ(4u, test::ListWide(dir / "outside").size() +
                      test::ListWide(dir / "outside\\DEEP").size())
        << "nothing made outside";
    EXPECT_EQ(c.content, test::ReadFile(dir / c.copied)) << out;
  }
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

}  // namespace
