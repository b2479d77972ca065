// The real binary on a pseudo-terminal for the tests of terminal_test.cc:
// the run as a foreground job, as a job in the background under a shell
// that reports its stops and continues it, or with keys typed ahead; what
// the terminal shows, and the terminal's settings compared before and after.
// POSIX alone; the tests themselves are in terminal_test.cc.
#pragma once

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

namespace test {

/// The clock of the runner's time-outs.
using Clock = std::chrono::steady_clock;

/// The settings of a terminal as text, to compare and show.
inline std::string Printable(const termios& t) {
  std::string text = "iflag " + std::to_string(t.c_iflag) + " oflag " +
                     std::to_string(t.c_oflag) + " cflag " +
                     std::to_string(t.c_cflag) + " lflag " +
                     std::to_string(t.c_lflag) + " cc";
  for (const cc_t c : t.c_cc) text += " " + std::to_string(c);
  return text;
}

/// How a run meets its terminal, where it differs from a plain foreground
/// run.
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

/// Writes all of `data` to `fd`, retrying interruptions; stops at a failure.
inline void WriteWhole(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

/// The shell of a job: starts it, reports its process id and then the signal
/// of every stop, and at each word from the test continues the job in the
/// foreground ('f', as `fg` does) or in the background ('b', as `bg`). Ends
/// as the job ends.
[[noreturn]] inline void RunAsShell(const std::string& binary, char** argv,
                                    char** envp, const PtySetup& how,
                                    int report, int resume) {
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

/// The binary with a pseudo-terminal as its controlling terminal and its
/// standard input and output.
class PtyRun {
 public:
  /// `typedAhead` is in the terminal's input before the program starts: the
  /// child waits to exec until the line discipline has echoed it.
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

  /// Waits for the background job to stop; its signal, or 0 when it did not
  /// stop in time.
  int WaitForStop(int milliseconds = 10000) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!halted_ && Running() && Clock::now() < deadline) Drain(20);
    return halted_ ? stops_.back() : 0;
  }

  /// Continues the stopped job in the foreground, as `fg` does.
  void Foreground() {
    halted_ = false;
    WriteWhole(resume_, "f", 1);
  }

  /// Continues the stopped job in the background, as `bg` does.
  void Background() {
    halted_ = false;
    WriteWhole(resume_, "b", 1);
  }

  /// Reads until everything shown so far holds `text`; false on time-out.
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

  /// Reads until `text` has been shown `count` times; false on time-out.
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

  /// True while the program runs.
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

  /// Waits for the end of the run and takes the rest of what it showed.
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

  /// What the terminal's line discipline holds for the next reader.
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
  /// Takes what the terminal has for us, waiting up to `milliseconds`;
  /// false when nothing came.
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

/// Expects the terminal's settings `after` the run to be those `before`.
inline void ExpectSameSettings(const termios& before, const termios& after) {
  EXPECT_EQ(Printable(before), Printable(after))
      << "the terminal's settings are restored";
}

}  // namespace test
