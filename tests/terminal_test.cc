// The real binary on a pseudo-terminal: the question, its echo and the keys
// that answer it, keys typed before the walk, the terminal's settings after
// the run, and Ctrl-C or SIGTERM in the middle of a long copy. The runner on
// the pseudo-terminal (and the shell of a job in the background) is in
// tests/pty_run.h.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/posix_util.h"
#include "tests/pty_run.h"
#include "tests/scenes.h"
#include "tests/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using scenes::kHeader, scenes::kNew, scenes::kNone, scenes::kOld,
    scenes::kQuestion, scenes::kUpdated;
using test::ExpectSameSettings;
using test::kBanner;
using test::OnTerminal;
using test::PtyRun;
using test::PtySetup;
using test::WriteWhole;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "src").c_str(), 0755);
    mkdir((dir_ / "disk").c_str(), 0755);
    test::WriteFile(dir_ / "src/NOTES.TXT", "old", kOld);
    test::WriteFile(dir_ / "disk/NOTES.TXT", "newer text", kNew);
  }
  std::vector<std::string> Env() const {
    return {"TARNIS_DRIVE_A=" + (dir_ / "disk")};
  }
  test::TempDir dir_;
};

// The report line of the scene where the target's NOTES.TXT is newer.
const std::string kUpdateLine = scenes::kUpdateLine + scenes::kOk;

TEST_F(TerminalTest, QuestionEchoAndKeys) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string typedAhead;         // before the program starts
    std::vector<std::string> keys;  // one write each, after each question
    std::string shown;  // from the first question on, as the program wrote it
    bool copied;
  };
  const std::string q = kQuestion;
  const Case cases[] = {
      {"y", {}, "", {"y"}, q + "y\n" + kUpdated, true},
      {"N", {}, "", {"N"}, q + "N\n" + kNone, false},
      {"another key, then n",
       {},
       "",
       {"x", "n"},
       q + "x\n" + q + "n\n" + kNone,
       false},
      {"an arrow key is one key",
       {},
       "",
       {"\x1b[A", "y"},
       q + "\n" + q + "y\n" + kUpdated,
       true},
      {"a function key is one key",
       {},
       "",
       {"\x1b[15~", "n"},
       q + "\n" + q + "n\n" + kNone,
       false},
      {"Alt+y is one key, not a yes",
       {},
       "",
       {"\x1by", "n"},
       q + "\n" + q + "n\n" + kNone,
       false},
      {"a two-byte character is one key",
       {},
       "",
       {"\xc3\xa9", "y"},
       q + "\xc3\xa9\n" + q + "y\n" + kUpdated,
       true},
      {"keys typed ahead are dropped",
       {},
       "yyy",
       {"n"},
       q + "n\n" + kNone,
       false},
      {"quiet keeps the question", {"-q"}, "y", {"y"}, q + "y\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::vector<std::string> args = {"-ssrc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PtyRun run(dir_.path(), args, Env(), c.typedAhead);
    if (!c.typedAhead.empty()) {
      ASSERT_TRUE(run.typedAheadSeen());
    }
    for (std::size_t k = 0; k < c.keys.size(); ++k) {
      // Each key goes only once its question stands on the screen.
      ASSERT_TRUE(run.WaitForCount(OnTerminal(q), k + 1))
          << "no question for key " << k + 1 << "; shown: " << run.shown();
      run.Type(c.keys[k]);
    }
    const test::RunResult result = run.Finish();
    const std::string prefix =
        c.args.empty() ? kBanner + kHeader + kUpdateLine : std::string();
    EXPECT_EQ(OnTerminal(prefix + c.shown), result.out);
    EXPECT_EQ(0, result.exitStatus) << "signal " << result.signal;
    EXPECT_EQ(c.copied ? "newer text" : "old",
              test::ReadFile(dir_ / "src/NOTES.TXT"));
    ExpectSameSettings(run.before(), run.Settings());
  }
}

TEST_F(TerminalTest, CtrlCAtTheQuestion) {
  const auto before = test::Snapshot(dir_.path());
  PtyRun run(dir_.path(), {"-ssrc"}, Env());
  ASSERT_TRUE(run.WaitFor(OnTerminal(kQuestion))) << run.shown();
  run.Type("\x03");
  const test::RunResult result = run.Finish();
  EXPECT_EQ(SIGINT, result.signal) << "exit " << result.exitStatus;
  EXPECT_EQ(OnTerminal(kBanner + kHeader + kUpdateLine + kQuestion),
            result.out);
  ExpectSameSettings(run.before(), run.Settings());
  EXPECT_EQ(before, test::Snapshot(dir_.path())) << "nothing was copied";
}

// Here the run has no shell to stop it for (its process group is orphaned),
// so Ctrl-Z is dropped; the terminal must still give keys one at a time.
TEST_F(TerminalTest, CtrlZAtTheQuestionLeavesKeysRaw) {
  PtyRun run(dir_.path(), {"-ssrc"}, Env());
  ASSERT_TRUE(run.WaitFor(OnTerminal(kQuestion))) << run.shown();
  run.Type("\x1a");
  usleep(200 * 1000);
  run.Type("y");
  const test::RunResult result = run.Finish(5000);
  EXPECT_FALSE(result.timedOut) << "the key waited for a line end";
  EXPECT_EQ(0, result.exitStatus) << "signal " << result.signal;
  EXPECT_EQ(OnTerminal(kBanner + kHeader + kUpdateLine + kQuestion + "y\n" +
                       kUpdated),
            result.out);
  EXPECT_EQ("newer text", test::ReadFile(dir_ / "src/NOTES.TXT"));
  ExpectSameSettings(run.before(), run.Settings());
}

// `tarnis ... &`: the terminal belongs to the shell, so the run leaves its
// settings and its typed keys alone and is never stopped for its output.
TEST_F(TerminalTest, BackgroundRunLeavesTheTerminalAlone) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool ignoreTtin;
    std::string shown;  // from the update line on
    bool copied;
  };
  const Case cases[] = {
      {"no question", {"-a"}, false, kUpdateLine + kUpdated, true},
      // A reader in the background that cannot be stopped gets no input.
      {"a question with SIGTTIN ignored is answered as at the end of input",
       {},
       true,
       kUpdateLine + kQuestion + "N\n" + kNone,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    PtySetup how;
    how.background = true;
    how.ignoreTtin = c.ignoreTtin;
    std::vector<std::string> args = {"-ssrc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PtyRun run(dir_.path(), args, Env(), "keep", how);
    ASSERT_TRUE(run.typedAheadSeen());
    const test::RunResult result = run.Finish();
    EXPECT_EQ(std::vector<int>{}, run.stops()) << "stopped by the terminal";
    EXPECT_EQ(0, result.exitStatus) << "signal " << result.signal;
    EXPECT_EQ(OnTerminal(kBanner + kHeader + c.shown), result.out);
    EXPECT_EQ(c.copied ? "newer text" : "old",
              test::ReadFile(dir_ / "src/NOTES.TXT"));
    ExpectSameSettings(run.before(), run.Settings());
    run.Type("\n");
    EXPECT_EQ("keep\n", run.Pending()) << "the shell's typed keys are kept";
  }
}

// A question in the background waits, stopped as any reader there is, and
// takes its key raw once the run is in the foreground: never a line typed
// to the shell, never the settings changed behind the shell's back.
TEST_F(TerminalTest, BackgroundQuestionWaitsForTheForeground) {
  PtySetup how;
  how.background = true;
  PtyRun run(dir_.path(), {"-ssrc"}, Env(), "", how);
  ASSERT_EQ(SIGTTIN, run.WaitForStop()) << run.shown();
  EXPECT_EQ(OnTerminal(kBanner + kHeader + kUpdateLine + kQuestion),
            run.shown());
  ExpectSameSettings(run.before(), run.Settings());
  run.Foreground();
  ASSERT_TRUE(run.WaitForRaw()) << "keys one at a time in the foreground";
  run.Type("y");
  const test::RunResult result = run.Finish(5000);
  EXPECT_FALSE(result.timedOut) << "the key waited for a line end";
  EXPECT_EQ(0, result.exitStatus) << "signal " << result.signal;
  EXPECT_EQ(std::vector<int>{SIGTTIN}, run.stops());
  EXPECT_EQ(OnTerminal(kBanner + kHeader + kUpdateLine + kQuestion + "y\n" +
                       kUpdated),
            result.out);
  EXPECT_EQ("newer text", test::ReadFile(dir_ / "src/NOTES.TXT"));
  ExpectSameSettings(run.before(), run.Settings());
}

// Ctrl-Z at the question, `bg`, `fg`: the shell gets its settings back at the
// stop, the job waits in the background without taking them, and has its
// keys raw again in the foreground.
TEST_F(TerminalTest, StoppedAtTheQuestionThenBackgroundThenForeground) {
  PtySetup how;
  how.background = true;
  how.startInForeground = true;
  PtyRun run(dir_.path(), {"-ssrc"}, Env(), "", how);
  ASSERT_TRUE(run.WaitFor(OnTerminal(kQuestion))) << run.shown();
  run.Type("\x1a");
  ASSERT_EQ(SIGTSTP, run.WaitForStop()) << run.shown();
  ExpectSameSettings(run.before(), run.Settings());
  run.Background();
  ASSERT_EQ(SIGTTIN, run.WaitForStop()) << run.shown();
  ExpectSameSettings(run.before(), run.Settings());
  run.Foreground();
  ASSERT_TRUE(run.WaitForRaw()) << "keys one at a time in the foreground";
  run.Type("y");
  const test::RunResult result = run.Finish(5000);
  EXPECT_EQ(0, result.exitStatus) << "signal " << result.signal;
  EXPECT_EQ(OnTerminal(kBanner + kHeader + kUpdateLine + kQuestion + "y\n" +
                       kUpdated),
            result.out);
  ExpectSameSettings(run.before(), run.Settings());
}

// Standard output to a file, keys from the terminal: the question, its echo
// and its line end also show on the terminal, where they are answered.
TEST_F(TerminalTest, QuestionShownWhereItIsAnswered) {
  struct Case {
    const char* what;
    bool readOnlyInput;
    std::vector<std::string> keys;
    std::string asked;  // the questions and their answers
    bool copied;
  };
  const std::string q = kQuestion;
  const Case cases[] = {
      {"y", false, {"y"}, q + "y\n", true},
      {"an arrow key, then n",
       false,
       {"\x1b[A", "n"},
       q + "\n" + q + "n\n",
       false},
      {"the terminal opened for reading only", true, {"y"}, q + "y\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    PtySetup how;
    how.outputFile = dir_ / "out.txt";
    how.readOnlyInput = c.readOnlyInput;
    PtyRun run(dir_.path(), {"-ssrc"}, Env(), "", how);
    for (std::size_t k = 0; k < c.keys.size(); ++k) {
      ASSERT_TRUE(run.WaitForCount(OnTerminal(q), k + 1))
          << "no question for key " << k + 1 << "; shown: " << run.shown();
      run.Type(c.keys[k]);
    }
    const test::RunResult result = run.Finish();
    EXPECT_EQ(0, result.exitStatus) << "signal " << result.signal;
    EXPECT_EQ(OnTerminal(c.asked), result.out);
    EXPECT_EQ(kBanner + kHeader + kUpdateLine + c.asked +
                  (c.copied ? kUpdated : kNone),
              test::ReadFile(dir_ / "out.txt"));
    EXPECT_EQ(c.copied ? "newer text" : "old",
              test::ReadFile(dir_ / "src/NOTES.TXT"));
    ExpectSameSettings(run.before(), run.Settings());
  }
}

// The binary with the given standard handles closed and the others pipes:
// "y" on standard input, what it writes taken.
test::RunResult RunClosed(const std::string& cwd,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env,
                          const std::vector<int>& closed) {
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  WriteWhole(input[1], "y", 1);
  close(input[1]);
  const test::ExecList argv({TARNIS_BINARY}, args);
  const test::ExecList envp({"TZ=UTC"}, env);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    dup2(input[0], 0);
    dup2(output[1], 1);
    dup2(output[1], 2);
    for (const int fd : closed) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  test::RunResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(output[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// A run started with `>&-`, `<&-` or `2>&-`: the journal must not take a
// standard handle's number, or the screen's text would end up in it.
TEST_F(TerminalTest, ClosedStandardHandles) {
  struct Case {
    const char* what;
    std::vector<int> closed;
    std::string shown;  // on standard output, when it is open
    bool copied;
  };
  const std::string screen = kBanner + kHeader + kUpdateLine + kQuestion;
  const Case cases[] = {
      {">&-", {1}, "", true},
      {"<&- answers as at the end of input",
       {0},
       screen + "N\n" + kNone,
       false},
      {"2>&-", {2}, screen + "y\n" + kUpdated, true},
      {"all three", {0, 1, 2}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const test::RunResult result =
        RunClosed(dir_.path(), {"-ssrc", "-j"}, Env(), c.closed);
    EXPECT_EQ(0, result.exitStatus) << "signal " << result.signal;
    EXPECT_EQ(c.shown, result.out);
    EXPECT_EQ(test::CrLf(kUpdateLine), test::ReadFile(dir_ / "tarnis.jnl"))
        << "the journal holds the report lines alone";
    EXPECT_EQ(c.copied ? "newer text" : "old",
              test::ReadFile(dir_ / "src/NOTES.TXT"));
  }
}

// A copy long enough to be interrupted: a sparse file of 2 GiB.
TEST(InterruptedCopyTest, SignalInTheMiddleOfALongCopy) {
  struct Case {
    const char* what;
    bool replace;  // else an update of the source
    bool ctrlC;    // else SIGTERM from outside
  };
  const Case cases[] = {
      {"replace, Ctrl-C", true, true},
      {"replace, SIGTERM", true, false},
      {"update, Ctrl-C", false, true},
      {"update, SIGTERM", false, false},
  };
  constexpr off_t kSize = off_t{2} << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "disk").c_str(), 0755);
    const std::string big = dir / (c.replace ? "src/BIG.BIN" : "disk/BIG.BIN");
    const std::string to = dir / (c.replace ? "disk/BIG.BIN" : "src/BIG.BIN");
    const std::string toDir = dir / (c.replace ? "disk" : "src");
    test::WriteFile(big, "", 0);
    ASSERT_EQ(0, truncate(big.c_str(), kSize));
    const struct timespec times[2] = {{kNew, 0}, {kNew, 0}};
    utimensat(AT_FDCWD, big.c_str(), times, 0);
    test::WriteFile(to, "the old copy", kOld);
    const std::string toBefore = test::FileSummary(to);

    PtyRun run(dir.path(), {"-ssrc", "-a"},
               {"TARNIS_DRIVE_A=" + (dir / "disk")});
    const std::string line = OnTerminal(
        c.replace
            ? "  replacing A:\\BIG.BIN, 5 Mar 124, 14:07, +2147483636 bytes"
            : "   updating src\\BIG.BIN, 5 Mar 124, 14:07, +2147483636 bytes");
    // The copy is under way once its hidden temporary shows up.
    bool copying = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!copying && run.Running() && Clock::now() < deadline) {
      for (const std::string& name : test::ListDir(toDir))
        copying = copying || name[0] == '.';
      if (!copying) run.WaitFor(line, 0);
    }
    ASSERT_TRUE(copying) << "the copy ended or never began; shown: "
                         << run.shown();
    // A short look only: the copy must still be running when the signal
    // comes.
    EXPECT_TRUE(run.WaitFor(line, 50))
        << "the line of the copy under way is on the screen while it runs; "
           "shown: "
        << run.shown();
    if (c.ctrlC)
      run.Type("\x03");
    else
      kill(run.pid(), SIGTERM);
    const test::RunResult result = run.Finish();
    EXPECT_EQ(c.ctrlC ? SIGINT : SIGTERM, result.signal)
        << "exit " << result.exitStatus;
    EXPECT_EQ(toBefore, test::FileSummary(to)) << "the old copy is intact";
    EXPECT_EQ(std::vector<std::string>{"BIG.BIN"}, test::ListDir(dir / "src"))
        << "no temporary is left";
    EXPECT_EQ(std::vector<std::string>{"BIG.BIN"}, test::ListDir(dir / "disk"))
        << "no temporary is left";
    struct stat st {};
    stat(big.c_str(), &st);
    EXPECT_EQ(kSize, st.st_size);
    EXPECT_EQ(kNew, st.st_mtime);
    ExpectSameSettings(run.before(), run.Settings());
  }
}

}  // namespace
