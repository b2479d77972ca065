// The real tarnis.exe under wine, the record of -k at a question: Ctrl-C
// there with the answers from a pipe records the copies made before, two
// computers' runs at once while one is held at its question keep both
// computers' entries, and the lock beside the record is waited for while
// its process runs and taken over once it was left behind. The rest of the
// Windows end-to-end tests is in windows_end_to_end_test.cc,
// windows_names_end_to_end_test.cc and windows_media_end_to_end_test.cc;
// drive A:, its fixture and KeepRunning in windows_drive.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "tests/histories.h"
#include "tests/scene.h"
#include "tests/windows_drive.h"
#include "tests/windows_util.h"

namespace {

using namespace scenes;
using namespace drive;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The record of -k: runs at a question, stopped or held there

// tarnis.exe in `dir` with `args` and `env` (besides TZ=UTC), its answers
// from a pipe that the test writes when it likes; it shares this process's
// console, if any, so that a Ctrl-C reaches it.
class HeldRun {
 public:
  HeldRun(const std::string& dir, const std::string& args,
          const std::vector<std::string>& env) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    if (!CreatePipe(&childIn, &toChild_, &inherit, 0) ||
        !CreatePipe(&fromChild_, &childOut, &inherit, 0))
      return;
    SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + test::Wide(test::DosPathOf(TARNIS_BINARY)) +
                        L"\" " + test::Wide(args);
    std::wstring environment = std::wstring(L"TZ=UTC") + L'\0';
    for (const std::string& variable : env)
      environment += test::Wide(variable) + L'\0';
    environment += L'\0';
    const std::wstring cwd = test::Wide(dir);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childOut;
    PROCESS_INFORMATION process{};
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                              CREATE_UNICODE_ENVIRONMENT, environment.data(),
                              cwd.c_str(), &startup, &process) != 0;
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!started_) return;
    CloseHandle(process.hThread);
    process_ = process.hProcess;
  }
  ~HeldRun() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
    if (toChild_ != nullptr) CloseHandle(toChild_);
    if (fromChild_ != nullptr) CloseHandle(fromChild_);
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  /// Reads what the run shows until its question; false when it ended first.
  bool WaitForQuestion() {
    char buffer[4096];
    DWORD got = 0;
    while (started_ && out_.find("(y/n)") == std::string::npos &&
           ReadFile(fromChild_, buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
      out_.append(buffer, got);
    return out_.find("(y/n)") != std::string::npos;
  }
  void Answer(const std::string& text) {
    DWORD put = 0;
    ::WriteFile(toChild_, text.data(), static_cast<DWORD>(text.size()), &put,
                nullptr);
  }
  /// Waits for the end (20 s at most): its exit code and all it showed.
  std::pair<DWORD, std::string> Finish() {
    if (!started_) return {0, "not started"};
    if (WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0)
      TerminateProcess(process_, 1);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(fromChild_, buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
      out_.append(buffer, got);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return {code, out_};
  }

 private:
  bool started_ = false;
  HANDLE process_ = nullptr;
  HANDLE toChild_ = nullptr;
  HANDLE fromChild_ = nullptr;
  std::string out_;
};

// The runs here have drive A: in the folder "disk" beside "src" (-tdisk\\).
scene::Roots RootsOf(const test::TempDir& dir) {
  return {dir.path(), dir / "disk", dir / "tarnis.jnl"};
}

const std::vector<std::string> kHomeEnv = {"TARNIS_COMPUTER=home",
                                           "TARNIS_COMPUTER_ID=id-home"};

// The entries of `identity` in the record of `dir`\disk, checked whole.
std::map<std::string, histories::Entry> EntriesIn(const std::string& dir,
                                                  const std::string& identity) {
  bool whole = false;
  const auto sections = histories::ReadSections(
      test::ReadFile(dir + "\\disk\\" + histories::kRecord), &whole);
  EXPECT_TRUE(whole) << "the record is whole";
  for (const histories::Section& s : sections)
    if (s.identity == identity) return s.names;
  return {};
}

// Ctrl-C at a question, the answers from a pipe: the run records what it
// copied before it asked, so that a second edit of that file afterwards is
// an edit on one side, not on both.
TEST(KeepTrackStopTest, CtrlCAtAQuestionRecordsTheCopiesMadeBefore) {
  using histories::EntryOf, histories::kT0, histories::kT1, histories::kT2;
  test::UseZone("UTC");
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  SetConsoleCtrlHandler(KeepRunning, TRUE);
  const test::TempDir dir;
  const scene::Roots roots = RootsOf(dir);
  scene::Lay({{scene::File("src/A.TXT", "base", kT0),
               scene::File("A/A.TXT", "base", kT0),
               scene::File("src/B.TXT", "base", kT0),
               scene::File("A/B.TXT", "base", kT0)}},
             roots);
  const std::vector<std::string> args = {"-ssrc", "-tdisk\\", "-k"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), args.begin(), args.end());
    return more;
  };
  ASSERT_EQ(0, test::RunTarnis(dir.path(), with({"-a"}), kHomeEnv).exitStatus);
  // Which comes first is the listing's order.
  test::WriteFile(dir / "src\\A.TXT", "edit", kT1);
  test::WriteFile(dir / "disk\\B.TXT", "edit", kT1);
  const std::string order =
      test::RunTarnis(dir.path(), with({"-v"}), kHomeEnv).out;
  ASSERT_NE(std::string::npos, order.find("B.TXT")) << order;
  const bool aFirst = order.find("A.TXT") < order.find("B.TXT");
  const std::string first = aFirst ? "A.TXT" : "B.TXT";
  const std::string second = aFirst ? "B.TXT" : "A.TXT";
  test::WriteFile(dir / "src\\A.TXT", "base", kT0);
  test::WriteFile(dir / "disk\\B.TXT", "base", kT0);
  test::WriteFile(dir / ("src\\" + first), "home 1", kT1);
  test::WriteFile(dir / ("disk\\" + second), "office 1", kT1);
  {
    HeldRun run(dir.path(), "-ssrc -tdisk\\ -k", kHomeEnv);
    ASSERT_TRUE(run.WaitForQuestion());
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    const auto [code, out] = run.Finish();
    EXPECT_EQ(static_cast<DWORD>(STATUS_CONTROL_C_EXIT), code) << out;
  }
  SetConsoleCtrlHandler(KeepRunning, FALSE);
  FreeConsole();
  EXPECT_EQ("home 1", test::ReadFile(dir / ("disk\\" + first)));
  EXPECT_EQ(EntryOf(kT1, 6), EntriesIn(dir.path(), "id-home")[first])
      << "the copy made before the stop is recorded";
  EXPECT_EQ(std::vector<std::string>{histories::kRecord},
            test::Hidden(dir / "disk"))
      << "no lock or temporary is left";
  test::WriteFile(dir / ("src\\" + first), "home 2!", kT2);
  const test::RunResult next =
      test::RunTarnis(dir.path(), with({"-a", "-u"}), kHomeEnv);
  EXPECT_NE(std::string::npos, next.out.find("  replacing disk\\" + first +
                                             ", 1 Jun 124, 9:14, +1 bytes"))
      << next.out;
  EXPECT_EQ(std::string::npos, next.out.find("BOTH CHANGED")) << next.out;
}

// Two computers' runs at once on one medium: the one held at its question
// while the other runs through writes its entries into the record as the
// other left it.
TEST(KeepTrackAtOnceTest,
     ARunHeldAtItsQuestionKeepsTheEntriesWrittenMeanwhile) {
  using histories::EntryOf, histories::kT0, histories::kT1;
  test::UseZone("UTC");
  const test::TempDir dir;
  scene::Lay({{scene::File("src/NOTES.TXT", "old", kT0),
               scene::File("A/NOTES.TXT", "newer", kT1),
               scene::File("src/OTHER.TXT", "same", kT0),
               scene::File("A/OTHER.TXT", "same", kT0)}},
             RootsOf(dir));
  HeldRun held(dir.path(), "-ssrc -tdisk\\ -k",
               {"TARNIS_COMPUTER=office", "TARNIS_COMPUTER_ID=id-office"});
  ASSERT_TRUE(held.WaitForQuestion());
  const test::RunResult other = test::RunTarnis(
      dir.path(), {"-ssrc", "-tdisk\\", "-k", "-a", "-u"}, kHomeEnv);
  EXPECT_EQ(0, other.exitStatus) << other.out;
  const auto written = EntriesIn(dir.path(), "id-home");
  EXPECT_EQ(EntryOf(kT0, 4), written.at("OTHER.TXT"));
  held.Answer("n\n");
  const auto [code, out] = held.Finish();
  EXPECT_EQ(0u, code) << out;
  EXPECT_EQ(written, EntriesIn(dir.path(), "id-home"))
      << "the other run's entries are as it wrote them";
  EXPECT_EQ(EntryOf(kT0, 4),
            EntriesIn(dir.path(), "id-office").at("OTHER.TXT"));
  EXPECT_EQ(std::vector<std::string>{histories::kRecord},
            test::Hidden(dir / "disk"));
}

// The lock beside the record: one held by a process that runs is waited
// for; one left by a process of this computer that has ended is taken over
// at once, with its run's temporary.
TEST(KeepTrackAtOnceTest, ARunWaitsForALockHeldAndTakesOverOneLeftBehind) {
  using histories::EntryOf, histories::kT0;
  test::UseZone("UTC");
  // A process that has ended: its number names none now.
  std::wstring line =
      L"\"" + test::Wide(test::DosPathOf(TARNIS_BINARY)) + L"\" -q -l";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &process));
  WaitForSingleObject(process.hProcess, 20000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const auto text = [](DWORD id) {
    return "tarnis lock\nabcdef\n" + std::to_string(id) + "\nid-home\nhome\n";
  };
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "left behind");
    const test::TempDir dir;
    const std::string lock = dir / "disk\\.tarnis-lock";
    const std::string temporary = dir / "disk\\.tarnis-abcdef";
    scene::Lay(
        {{scene::File("src/NOTES.TXT", "base", kT0),
          scene::File("A/NOTES.TXT", "base", kT0),
          scene::File("A/.tarnis-lock",
                      text(held ? GetCurrentProcessId() : process.dwProcessId),
                      0),
          scene::File("A/.tarnis-abcdef", "half a record", 0)}},
        RootsOf(dir));
    const DWORD start = GetTickCount();
    test::RunResult run;
    std::thread running([&] {
      run = test::RunTarnis(dir.path(), {"-ssrc", "-tdisk\\", "-k", "-a"},
                            kHomeEnv);
    });
    if (held) {
      Sleep(1500);
      EXPECT_EQ("<missing>",
                test::ReadFile(dir / ("disk\\" + histories::kRecord)))
          << "the run waits while the lock is held";
      DeleteFileW(test::Wide(lock).c_str());
    }
    running.join();
    EXPECT_EQ(0, run.exitStatus) << run.out;
    if (!held) {
      EXPECT_LT(GetTickCount() - start, 10000u)
          << "a lock left behind is taken over at once";
    }
    EXPECT_EQ(EntryOf(kT0, 4),
              EntriesIn(dir.path(), "id-home").at("NOTES.TXT"));
    EXPECT_EQ("<missing>", test::ReadFile(lock));
    EXPECT_EQ(held ? "half a record" : "<missing>", test::ReadFile(temporary));
  }
}
}  // namespace
