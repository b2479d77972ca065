// The console on a real pseudo-terminal: one key per keypress, whatever the
// terminal sends for it, the terminal's settings given back when a signal
// ends the run, and the progress line of a long copy on standard error.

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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"
#include "platform/posix/calls.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

// Starts the platform as a run without arguments in this process's
// environment.
void Start() {
  test::ExecList argv({"tarnis"});
  PlatformStart(argv.size(), argv.data(), environ);
}

// A new pseudo-terminal: the tests give its slave side to a child as
// standard input and type on the master side.
struct Terminal {
  int master = -1;
  int slave = -1;
  struct termios original {};
};

bool OpenTerminal(Terminal& terminal) {
  if (openpty(&terminal.master, &terminal.slave, nullptr, nullptr, nullptr) !=
      0)
    return false;
  tcgetattr(terminal.slave, &terminal.original);
  return true;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ConsoleTerminalTest, OneKeyPerKeypress) {
  Terminal terminal;
  if (!OpenTerminal(terminal)) GTEST_SKIP() << "no pseudo-terminal";
  int report[2];
  int echo[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(echo), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a key never read must not hang the parent
    dup2(terminal.slave, 0);
    dup2(echo[1], 1);
    close(echo[0]);
    close(echo[1]);
    close(report[0]);
    Start();
    char text[512];
    int length =
        std::snprintf(text, sizeof text, "waiting=%d ", KeyWaiting() ? 1 : 0);
    struct termios raw {};
    tcgetattr(0, &raw);
    length += std::snprintf(
        text + length, sizeof text - length,
        "icanon=%d echo=%d isig=%d opost=%d keys=", (raw.c_lflag & ICANON) != 0,
        (raw.c_lflag & ECHO) != 0, (raw.c_lflag & ISIG) != 0,
        (raw.c_oflag & OPOST) != 0);
    if (write(report[1], "R", 1) != 1) std::_Exit(2);
    for (int i = 0; i < 500 && !KeyWaiting(); ++i) usleep(10000);
    for (int i = 0; i < 9; ++i) {
      const int key = ReadKey(true);
      length += std::snprintf(text + length, sizeof text - length, "%d ",
                              key >= 256 ? 256 : key);
    }
    if (write(report[1], text, static_cast<std::size_t>(length)) != length)
      std::_Exit(2);
    std::exit(0);  // the exit handler puts the terminal back
  }
  close(report[1]);
  close(echo[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  const std::string keys =
      "\x1b[A"     // cursor up
      "\xc3\xa9"   // e acute in UTF-8
      "y"          //
      "\x1bOP"     // F1
      "\x1b[1;5C"  // Ctrl+Right
      "\x01";      // Ctrl+A
  ASSERT_EQ(write(terminal.master, keys.data(), keys.size()),
            static_cast<ssize_t>(keys.size()));
  usleep(100000);
  ASSERT_EQ(write(terminal.master, "\x1b", 1), 1);  // Escape on its own
  usleep(200000);
  ASSERT_EQ(write(terminal.master, "\x1bn", 2), 2);  // Alt+n
  usleep(100000);
  ASSERT_EQ(write(terminal.master, "n", 1), 1);
  const std::string text = ReadAll(report[0]);
  const std::string echoed = ReadAll(echo[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string opost =
      std::to_string((terminal.original.c_oflag & OPOST) != 0 ? 1 : 0);
  EXPECT_EQ(text, "waiting=0 icanon=0 echo=0 isig=1 opost=" + opost +
                      " keys=256 256 121 256 256 1 27 256 110 ");
  EXPECT_EQ(echoed, "\xc3\xa9yn");
  struct termios after {};
  ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, terminal.original.c_lflag);
  close(terminal.master);
  close(terminal.slave);
  close(report[0]);
  close(echo[0]);
}

TEST(ConsoleTerminalTest, SignalRestoresTerminal) {
  Terminal terminal;
  if (!OpenTerminal(terminal)) GTEST_SKIP() << "no pseudo-terminal";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a key never read must not hang the parent
    dup2(terminal.slave, 0);
    close(report[0]);
    Start();
    KeyWaiting();
    if (write(report[1], "R", 1) != 1) std::_Exit(2);
    for (;;) pause();
  }
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  struct termios during {};
  ASSERT_EQ(tcgetattr(terminal.slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  struct termios after {};
  ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, terminal.original.c_lflag);
  close(terminal.master);
  close(terminal.slave);
  close(report[0]);
}

// ---------------------------------------------------------------------------
// The progress line of a long copy

// The update of a sparse file of 64 MiB, which the kernel copies in 16
// pieces, each held up on purpose: the copy takes over a second and a half.
constexpr off_t kSlowCopySize = off_t{64} << 20;
constexpr useconds_t kPieceDelay = 100000;

// A tree whose one file the run copies from the medium into the source.
void MakeSlowCopyTree(const test::TempDir& dir) {
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "disk").c_str(), 0755);
  test::WriteFile(dir / "src/BIG.BIN", "the old copy",
                  test::Utc(2024, 3, 5, 14, 7, 10));
  const std::string big = dir / "disk/BIG.BIN";
  test::WriteFile(big, "", test::Utc(2024, 6, 1, 9, 14, 0));
  truncate(big.c_str(), kSlowCopySize);
  const struct timespec times[2] = {{test::Utc(2024, 6, 1, 9, 14, 0), 0},
                                    {test::Utc(2024, 6, 1, 9, 14, 0), 0}};
  utimensat(AT_FDCWD, big.c_str(), times, 0);
}

// In a child: the whole program on `args` in `dir`, the terminal
// `terminal` (or none, -1) its controlling one and its keyboard, standard
// error on `error`, standard output on the terminal too or into out.txt,
// and every piece of the kernel's copy slowed down. Returns the child's id.
pid_t StartSlowRun(const test::TempDir& dir,
                   const std::vector<std::string>& args, int terminal,
                   int error, bool outputOnTerminal = false) {
  const pid_t child = fork();
  if (child != 0) return child;
  alarm(20);  // a copy that never ends must not hang the suite
  for (const int number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP})
    signal(number, SIG_DFL);
  if (terminal >= 0) {
    if (login_tty(dup(terminal)) != 0) std::_Exit(126);
  } else {
    // Nothing of whatever terminal runs the tests.
    setsid();
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) != 0) std::_Exit(126);
  }
  if (!outputOnTerminal) {
    const int output =
        open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0 || dup2(output, 1) != 1) std::_Exit(126);
  }
  if (dup2(error, 2) != 2 || chdir(dir.path().c_str()) != 0) std::_Exit(126);
  setenv("TARNIS_DRIVE_A", (dir / "disk").c_str(), 1);
  unsetenv("TARNIS");
#if TARNIS_HAVE_COPY_FILE_RANGE
  os::Calls().copy_file_range = [](int in, off64_t* inOffset, int out,
                                   off64_t* outOffset, std::size_t length,
                                   unsigned flags) -> ssize_t {
    usleep(kPieceDelay);
    return ::copy_file_range(in, inOffset, out, outOffset, length, flags);
  };
#else
  // The copy's loop writes its pieces past the screen and its error.
  os::Calls().write = [](int fd, const void* data, std::size_t count) {
    if (fd > 2) usleep(kPieceDelay);
    return ::write(fd, data, count);
  };
#endif
  test::ExecList argv({"tarnis"}, args);
  PlatformStart(argv.size(), argv.data(), environ);
  SyncOptions options = kDefaultOptions;
  std::exit(RunProgramOn(options));  // the exit handler restores the terminal
}

// Everything the terminal's master side gets until `pid` ends; its status.
std::string ShownUntilEnd(int master, pid_t pid, int* status) {
  std::string shown;
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    char buffer[4096];
    const ssize_t n =
        poll(&ready, 1, 50) == 1 ? read(master, buffer, sizeof buffer) : 0;
    if (n > 0) {
      shown.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (waitpid(pid, status, WNOHANG) == pid) return shown;
  }
}

// Runs with standard error on a terminal show the copy's progress there,
// on the line below the report line, and take it away before anything
// else shows; standard output and the journal are as without a terminal; a
// quiet run shows none.
TEST(ProgressLineTest, ShownOnATerminalAndErased) {
  struct Case {
    const char* what;
    bool terminal;  // else standard error is a file
    bool quiet;
    bool outputOnTerminal;  // else standard output is a file
  };
  const Case cases[] = {
      {"standard error a file", false, false, false},
      {"standard error a terminal", true, false, false},
      {"quiet, on a terminal", true, true, false},
      {"standard output and error the terminal", true, false, true},
  };
  constexpr std::size_t kRuns = sizeof cases / sizeof cases[0];
  struct Run {
    test::TempDir dir;
    Terminal terminal;
    int error = -1;
    pid_t pid = -1;
    std::string shown;  // on standard error
  };
  // All at once: each takes its second and a half.
  Run runs[kRuns];
  for (std::size_t i = 0; i < kRuns; ++i) {
    const Case& c = cases[i];
    Run& run = runs[i];
    MakeSlowCopyTree(run.dir);
    if (c.terminal) {
      ASSERT_TRUE(OpenTerminal(run.terminal)) << "no pseudo-terminal";
      run.error = run.terminal.slave;
    } else {
      run.error = open((run.dir / "err.txt").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<std::string> args = {"-ssrc", "-a", "-j"};
    if (c.quiet) args.push_back("-q");
    run.pid = StartSlowRun(run.dir, args, c.terminal ? run.terminal.slave : -1,
                           run.error, c.outputOnTerminal);
    ASSERT_GT(run.pid, 0);
  }
  int firstStatus = 0;
  for (std::size_t i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(cases[i].what);
    Run& run = runs[i];
    int status = 0;
    if (cases[i].terminal) {
      run.shown = ShownUntilEnd(run.terminal.master, run.pid, &status);
      close(run.terminal.master);
      close(run.terminal.slave);
    } else {
      ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
      close(run.error);
      run.shown = test::ReadFile(run.dir / "err.txt");
    }
    // Drives found not ready by earlier tests of this process count too:
    // the status is the same as without a terminal, not always 0.
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    if (i == 0) firstStatus = status;
    EXPECT_EQ(status, firstStatus);
    struct stat st {};
    stat((run.dir / "src/BIG.BIN").c_str(), &st);
    EXPECT_EQ(st.st_size, kSlowCopySize) << "the copy was made";
  }
  EXPECT_EQ(runs[0].shown, "") << "nothing on standard error that is a file";
  EXPECT_EQ(runs[2].shown, "") << "nothing with -q";
  // Each refresh rewrites the line and clears what a longer one left; the
  // last write takes it away.
  const std::string progressLines =
      "(\r  [0-9.]+ [KMG]?i?B of 64\\.0 MiB, [0-9]+%, [0-9.]+ [KMG]?i?B/s, "
      "[0-9:]+ left\x1b\\[K)+\r\x1b\\[K";
  const std::string& progress = runs[1].shown;
  EXPECT_TRUE(std::regex_match(progress, std::regex(progressLines)))
      << "on the terminal: " << testing::PrintToString(progress);
  std::size_t lines = 0;
  for (std::size_t at = progress.find(" left"); at != std::string::npos;
       at = progress.find(" left", at + 1))
    ++lines;
  EXPECT_GE(lines, 2u) << "refreshed while the copy runs";
  const std::string plain = test::ReadFile(runs[0].dir / "out.txt");
  EXPECT_NE(plain.find("updated 1 files"), std::string::npos) << plain;
  for (const char* file : {"out.txt", "tarnis.jnl"}) {
    SCOPED_TRACE(file);
    EXPECT_NE(test::ReadFile(runs[0].dir / file)
                  .find("   updating src\\BIG.BIN, 5 Mar 124, 14:07, "),
              std::string::npos)
        << test::ReadFile(runs[0].dir / file);
    EXPECT_EQ(test::ReadFile(runs[1].dir / file),
              test::ReadFile(runs[0].dir / file));
  }
  // Sharing the terminal with the screen: the line comes right after the
  // report line and is gone before the summary.
  const std::string reportEnd = " bytes\n";
  const std::size_t reported = plain.find(reportEnd);
  ASSERT_NE(reported, std::string::npos) << plain;
  const std::size_t split = reported + reportEnd.size();
  const std::string before = test::OnTerminal(plain.substr(0, split));
  const std::string after = test::OnTerminal(plain.substr(split));
  const std::string& both = runs[3].shown;
  ASSERT_GT(both.size(), before.size() + after.size())
      << testing::PrintToString(both);
  EXPECT_EQ(both.substr(0, before.size()), before);
  EXPECT_EQ(both.substr(both.size() - after.size()), after);
  const std::string between =
      both.substr(before.size(), both.size() - before.size() - after.size());
  EXPECT_TRUE(std::regex_match(between, std::regex(progressLines)))
      << "between the report line and the summary: "
      << testing::PrintToString(between);
}

// Ctrl-C while the line shows: the line is erased, the temporary removed
// and the terminal's settings given back.
TEST(ProgressLineTest, CtrlCErasesTheLine) {
  const test::TempDir dir;
  MakeSlowCopyTree(dir);
  // Long enough that only the Ctrl-C ends it.
  truncate((dir / "disk/BIG.BIN").c_str(), off_t{4} << 30);
  const struct timespec times[2] = {{test::Utc(2024, 6, 1, 9, 14, 0), 0},
                                    {test::Utc(2024, 6, 1, 9, 14, 0), 0}};
  utimensat(AT_FDCWD, (dir / "disk/BIG.BIN").c_str(), times, 0);
  Terminal terminal;
  if (!OpenTerminal(terminal)) GTEST_SKIP() << "no pseudo-terminal";
  fcntl(terminal.master, F_SETFL, O_NONBLOCK);
  const pid_t child =
      StartSlowRun(dir, {"-ssrc", "-a"}, terminal.slave, terminal.slave);
  ASSERT_GT(child, 0);
  std::string shown;
  for (int i = 0; i < 400 && shown.find(" left\x1b[K") == std::string::npos;
       ++i) {
    pollfd ready{terminal.master, POLLIN, 0};
    if (poll(&ready, 1, 25) != 1) continue;
    char buffer[4096];
    const ssize_t n = read(terminal.master, buffer, sizeof buffer);
    if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(shown.find(" left\x1b[K"), std::string::npos)
      << "the progress line shows: " << testing::PrintToString(shown);
  ASSERT_EQ(write(terminal.master, "\x03", 1), 1);
  int status = 0;
  shown += ShownUntilEnd(terminal.master, child, &status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      << "status " << status;
  const std::string end = "left\x1b[K\r\x1b[K";
  EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), end.size())),
            end)
      << "the line is erased last: " << testing::PrintToString(shown);
  EXPECT_EQ(test::ListDir(dir / "src"), std::vector<std::string>{"BIG.BIN"})
      << "no temporary is left";
  EXPECT_EQ(test::ReadFile(dir / "src/BIG.BIN"), "the old copy");
  struct termios after {};
  ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, terminal.original.c_lflag);
  close(terminal.master);
  close(terminal.slave);
}

// SIGTERM during a copy into a folder that was moved away and replaced by a
// link to a folder outside while the copy ran: the temporary is removed
// from the folder the run holds, and nothing outside is touched, not even
// a file there under the temporary's very name.
TEST(ProgressLineTest, SignalRemovesTheTemporaryFromTheFolderHeld) {
  const test::TempDir dir;
  MakeSlowCopyTree(dir);
  mkdir((dir / "src/SUB").c_str(), 0755);
  mkdir((dir / "disk/SUB").c_str(), 0755);
  mkdir((dir / "outside").c_str(), 0755);
  ASSERT_EQ(0, rename((dir / "src/BIG.BIN").c_str(),
                      (dir / "src/SUB/BIG.BIN").c_str()));
  ASSERT_EQ(0, rename((dir / "disk/BIG.BIN").c_str(),
                      (dir / "disk/SUB/BIG.BIN").c_str()));
  // Long enough that only the signal ends it.
  truncate((dir / "disk/SUB/BIG.BIN").c_str(), off_t{4} << 30);
  const struct timespec times[2] = {{test::Utc(2024, 6, 1, 9, 14, 0), 0},
                                    {test::Utc(2024, 6, 1, 9, 14, 0), 0}};
  utimensat(AT_FDCWD, (dir / "disk/SUB/BIG.BIN").c_str(), times, 0);
  const int error = open("/dev/null", O_WRONLY);
  const pid_t child = StartSlowRun(dir, {"-ssrc", "-a", "-w"}, -1, error);
  ASSERT_GT(child, 0);
  close(error);
  std::string temporary;
  for (int i = 0; i < 400 && temporary.empty(); ++i) {
    usleep(10000);
    for (const std::string& name : test::ListDir(dir / "src/SUB"))
      if (name != "BIG.BIN") temporary = name;
  }
  ASSERT_FALSE(temporary.empty()) << "the copy began";
  ASSERT_EQ(0,
            rename((dir / "src/SUB").c_str(), (dir / "src/SUB.moved").c_str()));
  ASSERT_EQ(0, symlink((dir / "outside").c_str(), (dir / "src/SUB").c_str()));
  test::WriteFile(dir / ("outside/" + temporary), "not the run's", 0);
  ASSERT_EQ(0, kill(child, SIGTERM));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "status " << status;
  EXPECT_EQ(test::ListDir(dir / "src/SUB.moved"),
            std::vector<std::string>{"BIG.BIN"})
      << "no temporary is left";
  EXPECT_EQ(test::ReadFile(dir / "src/SUB.moved/BIG.BIN"), "the old copy");
  EXPECT_EQ(test::ListDir(dir / "outside"),
            std::vector<std::string>{temporary});
  EXPECT_EQ(test::ReadFile(dir / ("outside/" + temporary)), "not the run's");
}

// A signal that ends the run removes the lock it holds; one it has let go
// of (taken over by another run) stays.
TEST(StopTest, ASignalRemovesTheLockTheRunHolds) {
  for (const bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "held" : "let go of");
    const test::TempDir dir;
    const std::string lock = dir / ".tarnis-lock";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      close(report[0]);
      Start();
      if (CreateLock(lock.c_str(), "mine\n", 5) != NO_ERROR) std::_Exit(2);
      if (!holds) DropLock(nullptr);
      if (write(report[1], "R", 1) != 1) std::_Exit(2);
      for (;;) pause();
    }
    close(report[1]);
    char ready = 0;
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    close(report[0]);
    EXPECT_EQ("mine\n", test::ReadFile(lock));
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(holds ? "<missing>" : "mine\n", test::ReadFile(lock));
  }
}

}  // namespace
