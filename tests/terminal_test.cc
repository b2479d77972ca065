// The real binary on a pseudo-terminal: the question, its echo and the keys
// that answer it, keys typed before the walk, the terminal's settings after
// the run, and Ctrl-C or SIGTERM in the middle of a long copy.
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
#include "tests/scenes.h"
#include "tests/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using scenes::kHeader, scenes::kNew, scenes::kNone, scenes::kOld,
    scenes::kQuestion, scenes::kUpdated;
using test::kBanner;
using test::OnTerminal;

std::string Printable(const termios& t) {
  std::string text = "iflag " + std::to_string(t.c_iflag) + " oflag " +
                     std::to_string(t.c_oflag) + " cflag " +
                     std::to_string(t.c_cflag) + " lflag " +
                     std::to_string(t.c_lflag) + " cc";
  for (const cc_t c : t.c_cc) text += " " + std::to_string(c);
  return text;
}

// How a run meets its terminal, where it differs from a plain foreground run.
struct PtySetup {
  std::string outputFile;      // standard output goes to this file instead
  bool readOnlyInput = false;  // the terminal opened for reading only, as
                               // `< /dev/tty` gives it
  // A job in a process group of its own, as `&` starts it, under a shell
  // (the child) that reports each stop and waits for Foreground() or
  // Background().
  bool background = false;
  bool startInForeground = false;  // the job starts with the terminal
  bool ignoreTtin = false;         // the job starts with SIGTTIN ignored
};

void WriteWhole(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The shell of a job: starts it, reports its process id and then the signal
// of every stop, and at each word from the test continues the job in the
// foreground ('f', as `fg` does) or in the background ('b', as `bg`). Ends
// as the job ends.
[[noreturn]] void RunAsShell(const std::string& binary, char** argv,
                             char** envp, const PtySetup& how, int report,
                             int resume) {
  signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal on
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    if (how.startInForeground) tcsetpgrp(0, getpgrp());
    signal(SIGTTOU, SIG_DFL);
    signal(SIGTTIN, how.ignoreTtin ? SIG_IGN : SIG_DFL);
    execve(binary.c_str(), argv, envp);
    _exit(127);
  }
  setpgid(job, job);
  WriteWhole(report, &job, sizeof job);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      _exit(125);
    }
    if (WIFSTOPPED(status)) {
      const int number = WSTOPSIG(status);
      WriteWhole(report, &number, sizeof number);
      char byte = 0;
      while (read(resume, &byte, 1) < 0 && errno == EINTR) {
      }
      tcsetpgrp(0, byte == 'f' ? job : getpgrp());
      kill(-job, SIGCONT);
      continue;
    }
    if (WIFSIGNALED(status)) {
      signal(WTERMSIG(status), SIG_DFL);
      raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }
}

// The binary with a pseudo-terminal as its controlling terminal and its
// standard input and output.
class PtyRun {
 public:
  // `typedAhead` is in the terminal's input before the program starts: the
  // child waits to exec until the line discipline has echoed it.
  PtyRun(const std::string& cwd, const std::vector<std::string>& args,
         const std::vector<std::string>& env,
         const std::string& typedAhead = "", const PtySetup& how = {}) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    const std::string slaveName = ttyname(slave_);
    int go[2];
    int report[2];
    int resume[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
        pipe2(resume, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    test::ExecList argv({TARNIS_BINARY}, args);
    test::ExecList envp({"TZ=UTC", "TERM=vt100"}, env);

    pid_ = fork();
    if (pid_ == 0) {
      close(master_);
      close(go[1]);
      // As started from an interactive shell, whatever ran the tests (a
      // background job ignores SIGINT).
      for (const int number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP,
                               SIGPIPE, SIGTTIN, SIGTTOU})
        signal(number, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (login_tty(slave_) != 0) _exit(126);
      if (how.readOnlyInput) {
        const int input = open(slaveName.c_str(), O_RDONLY);
        if (input < 0 || dup2(input, 0) != 0) _exit(126);
        close(input);
      }
      if (!how.outputFile.empty()) {
        const int output =
            open(how.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (output < 0 || dup2(output, 1) != 1) _exit(126);
        close(output);
      }
      char byte;
      while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (chdir(cwd.c_str()) != 0) _exit(127);
      if (how.background)
        RunAsShell(argv[0], argv.data(), envp.data(), how, report[1],
                   resume[0]);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(go[0]);
    close(report[1]);
    close(resume[0]);
    report_ = report[0];
    resume_ = resume[1];
    fcntl(master_, F_SETFL, O_NONBLOCK);
    before_ = Settings();
    if (!typedAhead.empty()) {
      Type(typedAhead);
      // The echo shows the keys have reached the terminal's input queue.
      typedAheadSeen_ = WaitFor(typedAhead, 5000);
      out_.clear();
    }
    close(go[1]);
    if (how.background) {
      pollfd started{report_, POLLIN, 0};
      if (poll(&started, 1, 5000) != 1 ||
          read(report_, &job_, sizeof job_) != sizeof job_)
        job_ = -1;
    }
    fcntl(report_, F_SETFL, O_NONBLOCK);
  }

  ~PtyRun() {
    if (job_ > 0) kill(-job_, SIGKILL);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
    close(report_);
    close(resume_);
  }

  // Waits for the background job to stop; its signal, or 0 when it did not
  // stop in time.
  int WaitForStop(int milliseconds = 10000) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!halted_ && Running() && Clock::now() < deadline) Drain(20);
    return halted_ ? stops_.back() : 0;
  }

  // Continues the stopped job in the foreground, as `fg` does.
  void Foreground() {
    halted_ = false;
    WriteWhole(resume_, "f", 1);
  }

  // Continues the stopped job in the background, as `bg` does.
  void Background() {
    halted_ = false;
    WriteWhole(resume_, "b", 1);
  }

  // Reads until everything shown so far holds `text`; false on time-out.
  bool WaitFor(const std::string& text, int milliseconds = 10000) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      if (out_.find(text) != std::string::npos) return true;
      if (Clock::now() >= deadline) {
        Drain(0);
        return out_.find(text) != std::string::npos;
      }
      Drain(milliseconds < 20 ? milliseconds : 20);
    }
  }

  // Reads until `text` has been shown `count` times; false on time-out.
  bool WaitForCount(const std::string& text, std::size_t count,
                    int milliseconds = 10000) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      std::size_t seen = 0;
      for (std::size_t at = out_.find(text); at != std::string::npos;
           at = out_.find(text, at + text.size()))
        ++seen;
      if (seen >= count) return true;
      if (Clock::now() > deadline) return false;
      Drain(20);
    }
  }

  void Type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
      const ssize_t n = write(master_, keys.data() + done, keys.size() - done);
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (errno != EINTR && errno != EAGAIN)
        break;
    }
  }

  // True while the program runs.
  bool Running() {
    int number = 0;
    while (read(report_, &number, sizeof number) == sizeof number) {
      stops_.push_back(number);
      halted_ = true;
    }
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    Record(status);
    return false;
  }

  // Waits for the end of the run and takes the rest of what it showed.
  test::RunResult Finish(int milliseconds = 20000) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(milliseconds);
    // A stopped job would wait for Foreground() until the time-out.
    while (Running() && !halted_) {
      if (Clock::now() > deadline) {
        result_.timedOut = true;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        Record(status);
        break;
      }
      Drain(20);
    }
    if (pid_ > 0) {
      if (job_ > 0) kill(-job_, SIGKILL);
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      Record(status);
    }
    while (Drain(100)) {
    }
    result_.out = out_;
    return result_;
  }

  // What the terminal's line discipline holds for the next reader.
  std::string Pending() {
    std::string text;
    pollfd ready{slave_, POLLIN, 0};
    char buffer[256];
    while (poll(&ready, 1, 200) == 1) {
      const ssize_t n = read(slave_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  termios Settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

  /// True once the run reads its keys one at a time (within five seconds).
  bool WaitForRaw() const {
    for (int i = 0; i < 500; ++i) {
      if ((Settings().c_lflag & ICANON) == 0) return true;
      usleep(10000);
    }
    return false;
  }

  pid_t pid() const { return pid_; }
  const std::vector<int>& stops() const { return stops_; }
  const termios& before() const { return before_; }
  bool typedAheadSeen() const { return typedAheadSeen_; }
  const std::string& shown() const { return out_; }

 private:
  // Takes what the terminal has for us, waiting up to `milliseconds`;
  // false when nothing came.
  bool Drain(int milliseconds) {
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    bool any = false;
    for (;;) {
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out_.append(buffer, static_cast<std::size_t>(n));
      any = true;
    }
    return any;
  }

  void Record(int status) {
    if (WIFEXITED(status)) result_.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    pid_ = -1;
  }

  int master_ = -1;
  int slave_ = -1;
  int report_ = -1;
  int resume_ = -1;
  pid_t pid_ = -1;
  pid_t job_ = -1;
  std::vector<int> stops_;
  bool halted_ = false;  // stopped, waiting for Foreground()
  termios before_{};
  bool typedAheadSeen_ = false;
  std::string out_;
  test::RunResult result_;
};

void ExpectSameSettings(const termios& before, const termios& after) {
  EXPECT_EQ(Printable(before), Printable(after))
      << "the terminal's settings are restored";
}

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
