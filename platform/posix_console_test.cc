// The console on a real pseudo-terminal: one key per keypress, whatever the
// terminal sends for it, and the terminal's settings given back when a
// signal ends the run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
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

}  // namespace
