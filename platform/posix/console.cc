// Only POSIX primitives below the seam of os.h: standard input, output and
// error, the terminal (raw keys, the foreground, the terminal that shows
// the question when standard output goes elsewhere, the progress line on
// standard error) and the signals that stop or end the run, with what they
// must undo (by the directories held for the walk, where the names lie
// below one). Nothing else belongs here. The stop and the signals share the
// terminal's state here, so POSIX has no stop.cc; Windows keeps its stop in
// windows/stop.cc.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "platform/posix/ahead.h"
#include "platform/posix/calls.h"
#include "platform/rules.h"

namespace os {
namespace {

// The terminal holds gRawTerminal now: put back at the end, at a stop and
// by a fatal signal.
volatile sig_atomic_t gTerminalRaw = 0;
// Keys are read raw: after a stop the run takes raw mode back, once in the
// foreground again.
volatile sig_atomic_t gKeysRaw = 0;
volatile sig_atomic_t gContinued = 0;  // SIGCONTs received
struct termios gSavedTerminal;
struct termios gRawTerminal;
int gPendingByte = -1;  // read from the terminal but not yet a key
int gPromptFd = -2;     // see PromptTerminal; -2 until first asked

// A guarded name as the signal handlers reach it: below a directory held
// for the walk, from that directory (never by its path again), else by its
// path. `owned` is a directory opened for the guard alone.
struct Reach {
  int directory = AT_FDCWD;
  const char* name = nullptr;
  bool beneath = false;
  int owned = -1;
};

// Where `path` is to be reached from now on, while it is guarded.
void ReachFor(const char* path, Reach* reach) {
  if (reach->owned >= 0) Calls().close(reach->owned);
  *reach = Reach{};
  reach->name = path;
  if (path == nullptr) return;
  At at;
  Locate(path, &at);
  if (!at.beneath || at.error != 0) return;
  reach->directory = at.directory;
  reach->name = at.name;
  reach->beneath = true;
  reach->owned = at.opened;
  at.opened = -1;
}

// The temporary of the copy under way, removed by the signal handlers.
Reach gTemp;
volatile sig_atomic_t gTempActive = 0;

// A file being rewritten in place (a full medium), which the signal handlers
// date 1980-01-01 so that no later run takes the part written for a
// complete, newer copy.
Reach gInPlace;
Reach gInPlaceName;  // where it goes back to, if anywhere
timespec gInPlaceEpoch[2];
volatile sig_atomic_t gInPlaceActive = 0;

// The lock file the run holds, removed by the signal handlers.
Reach gLock;
volatile sig_atomic_t gLockActive = 0;

// What a stop while the run waits for a key does first, and whether it
// waits now. Signals come to the walk's thread only (posix/ahead.cc), the
// one that waits: the handler runs the hook while that thread is inside the
// wait, in none of the run's other work.
void (*gStopHook)() = nullptr;
volatile sig_atomic_t gWaitingForKey = 0;

// A line of ShowErrorLine is on standard error: the signal handlers erase
// it, so that the shell's prompt starts on a clean line.
volatile sig_atomic_t gErrorLineShown = 0;
constexpr char kEraseLine[] = "\r\x1b[K";

void (*gAtEnd)() = nullptr;
bool gStarted = false;

// The fences keep the path (and the epoch) written before the flag says a
// handler may use them, and the flag down before they change.
void SetInPlaceActive(bool active) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gInPlaceActive = active ? 1 : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void SetTempActive(bool active) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTempActive = active ? 1 : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// True when the run may use the terminal on fd 0: its process group is the
// terminal's foreground, or the terminal is not the run's controlling one
// (or has no foreground), where job control does not apply.
bool InForeground() {
  const pid_t owner = Calls().tcgetpgrp(0);
  return owner <= 0 || owner == getpgrp();
}

void RestoreTerminal() {
  if (gTerminalRaw == 0) return;
  Calls().tcsetattr(0, TCSANOW, &gSavedTerminal);
  gTerminalRaw = 0;
}

// Raw keys again after a stop, once the run is back in the foreground:
// changing the settings from the background would stop it again.
void TakeRawBack() {
  if (gKeysRaw != 0 && gTerminalRaw == 0 && InForeground() &&
      Calls().tcsetattr(0, TCSANOW, &gRawTerminal) == 0)
    gTerminalRaw = 1;
}

void InstallHandler(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  Calls().sigaction(signalNumber, &action, nullptr);
}

// One write: nothing else is safe in a signal handler.
void EraseErrorLine() {
  if (gErrorLineShown == 0) return;
  Calls().write(2, kEraseLine, sizeof kEraseLine - 1);
  gErrorLineShown = 0;
}

void OnFatalSignal(int signalNumber) {
  EraseErrorLine();
  // Once: a second signal while the hook runs ends the run as any other.
  if (gWaitingForKey != 0 && gStopHook != nullptr) {
    gWaitingForKey = 0;
    const int savedErrno = errno;
    gStopHook();
    errno = savedErrno;
  }
  for (const Reach* reach : {&gTemp, &gLock}) {
    if ((reach == &gTemp ? gTempActive : gLockActive) == 0) continue;
    if (reach->beneath)
      Calls().unlinkat(reach->directory, reach->name, 0);
    else
      Calls().unlink(reach->name);
  }
  if (gInPlaceActive != 0) {
    Calls().utimensat(gInPlace.directory, gInPlace.name, gInPlaceEpoch,
                      AT_SYMLINK_NOFOLLOW);
    if (gInPlaceName.name != nullptr) {
      if (gInPlace.beneath || gInPlaceName.beneath)
        Calls().renameat(gInPlace.directory, gInPlace.name,
                         gInPlaceName.directory, gInPlaceName.name);
      else
        Calls().rename(gInPlace.name, gInPlaceName.name);
    }
  }
  RestoreTerminal();
  InstallHandler(signalNumber, SIG_DFL);
  // Still blocked inside the handler; it ends the run as soon as we return.
  Calls().raise(signalNumber);
}

void OnStop(int) {
  const int savedErrno = errno;
  // The shell reports the stop on this line; the next refresh after `fg`
  // shows the progress again.
  EraseErrorLine();
  RestoreTerminal();
  InstallHandler(SIGTSTP, SIG_DFL);
  Calls().raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  // Stops here until continued.
  Calls().sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  InstallHandler(SIGTSTP, OnStop);
  // Also when the stop was dropped (a process group that no shell controls
  // cannot stop), and so never saw a SIGCONT.
  TakeRawBack();
  errno = savedErrno;
}

void OnContinue(int) {
  const int savedErrno = errno;
  gContinued = gContinued + 1;
  TakeRawBack();
  errno = savedErrno;
}

// A signal the run was started with ignored (nohup, background jobs) stays
// ignored.
void InstallUnlessIgnored(int signalNumber, void (*handler)(int)) {
  struct sigaction old {};
  if (Calls().sigaction(signalNumber, nullptr, &old) == 0 &&
      old.sa_handler == SIG_IGN)
    return;
  InstallHandler(signalNumber, handler);
}

void AtExit() {
  if (gAtEnd != nullptr) gAtEnd();
  RestoreTerminal();
}

// ---------------------------------------------------------------------------
// Keyboard

// False, with errno, when the terminal did not take the raw settings.
bool EnterRawMode() {
  if (gTerminalRaw != 0) return true;
  // The settings are taken once: after that the signal handlers use them.
  if (gKeysRaw == 0) {
    if (Calls().tcgetattr(0, &gSavedTerminal) != 0) return false;
    gRawTerminal = gSavedTerminal;
    // Keys one at a time, unechoed; Ctrl-C still interrupts and output
    // processing is left alone.
    gRawTerminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    gRawTerminal.c_lflag |= ISIG;
    gRawTerminal.c_cc[VMIN] = 1;
    gRawTerminal.c_cc[VTIME] = 0;
  }
  gKeysRaw = 1;
  gTerminalRaw = 1;  // first, so that a stop in between puts the settings back
  if (Calls().tcsetattr(0, TCSANOW, &gRawTerminal) == 0) return true;
  const int error = errno;
  gTerminalRaw = 0;
  errno = error;
  return false;
}

// Waits until the run is in the terminal's foreground, stopped by SIGTTIN as
// the system stops any reader in the background; the shell's `fg` brings it
// back. False when that can never happen: SIGTTIN ignored or blocked (the
// system then fails a background read), or a process group that no shell
// controls (the system drops its stops).
bool AwaitForeground() {
  while (!InForeground()) {
    struct sigaction action {};
    sigset_t blocked;
    sigemptyset(&blocked);
    if (Calls().sigaction(SIGTTIN, nullptr, &action) != 0 ||
        action.sa_handler != SIG_DFL ||
        Calls().sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0 ||
        sigismember(&blocked, SIGTTIN) == 1)
      return false;
    const sig_atomic_t continued = gContinued;
    Calls().kill(0, SIGTTIN);  // the whole job, as the system does
    if (gContinued == continued) return false;  // the stop was dropped
  }
  return true;
}

// Raw keys, set only from the foreground: a key never comes from a line
// typed to the shell. False when the run can never have the terminal.
bool TakeTerminal() {
  while (gTerminalRaw == 0) {
    if (!AwaitForeground()) return false;
    if (EnterRawMode()) break;
    // Sent to the background in between: wait again. Any other refusal
    // leaves the keys as the terminal gives them.
    if (errno != EINTR) break;
  }
  return true;
}

// Where the question is shown besides standard output: the terminal that
// the keys come from, when standard output goes elsewhere (a file, a pipe);
// -1 for nowhere.
int PromptTerminal() {
  if (gPromptFd != -2) return gPromptFd;
  gPromptFd = -1;
  if (Calls().isatty(1) || !Calls().isatty(0)) return gPromptFd;
  const int flags = Calls().fcntl(0, F_GETFL, 0);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
    gPromptFd = 0;
    return gPromptFd;
  }
  // Opened for reading only (`< /dev/tty`): the same terminal by its name.
  char name[kNativePathSize];
  if (Calls().ttyname_r(0, name, sizeof name) == 0)
    gPromptFd = RetryOpen(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return gPromptFd;
}

// One byte from fd 0, or -1 at the end of the input or on an error.
int ReadByte() {
  unsigned char byte = 0;
  const ssize_t n = RetryInterrupted([&] { return Calls().read(0, &byte, 1); });
  return n == 1 ? byte : -1;
}

// A byte that follows within a moment, as the bytes of one key do; -1 if
// none comes.
int FollowingByte() {
  pollfd input{0, POLLIN, 0};
  const int ready =
      RetryInterrupted([&] { return Calls().poll(&input, 1, 30); });
  if (ready <= 0) return -1;
  return ReadByte();
}

int TerminalByte() {
  if (gPendingByte >= 0) {
    const int byte = gPendingByte;
    gPendingByte = -1;
    return byte;
  }
  return ReadByte();
}

bool Utf8Lead(int byte) {
  return byte >= 0 && byte <= 0xFF &&
         rules::Utf8LeadOf(static_cast<unsigned char>(byte)).length > 0;
}

// The continuation bytes of the UTF-8 character that `lead` starts, into
// `text`; its length, or 0 for a broken character (the stray byte is kept
// for the next key).
int Utf8Rest(int lead, char (&text)[4], int* codePoint) {
  const rules::Utf8Lead rule =
      rules::Utf8LeadOf(static_cast<unsigned char>(lead));
  const int length = static_cast<int>(rule.length);
  text[0] = static_cast<char>(lead);
  *codePoint = lead & (0x3F >> (length - 1));
  for (int i = 1; i < length; ++i) {
    const int byte = FollowingByte();
    if (byte < (i == 1 ? rule.low : 0x80) ||
        byte > (i == 1 ? rule.high : 0xBF)) {
      gPendingByte = byte;
      return 0;
    }
    text[i] = static_cast<char>(byte);
    *codePoint = (*codePoint << 6) | (byte & 0x3F);
  }
  return length;
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard input and output

File StandardOutput() { return 1; }

bool ErrorIsTerminal() { return Calls().isatty(2) != 0; }

void ShowErrorLine(const char* text, std::size_t length) {
  if (length == 0) {
    EraseErrorLine();
    return;
  }
  // From the background the line would be drawn over what is typed to the
  // shell, and its erasing would wipe that.
  const pid_t owner = Calls().tcgetpgrp(2);
  if (owner > 0 && owner != getpgrp()) return;
  // One write, the old line's rest cleared after the new text: the line
  // never flickers.
  char line[128];
  if (length > sizeof line - 4) length = sizeof line - 4;
  line[0] = '\r';
  std::memcpy(line + 1, text, length);
  std::memcpy(line + 1 + length, "\x1b[K", 3);
  // First, so that a signal in the middle of the write erases its part.
  gErrorLineShown = 1;
  // A closed pipe or a lost terminal: nobody is reading.
  WriteAll(2, line, length + 4);
}

bool InputIsTerminal() {
  if (Calls().isatty(0)) return true;
  gPendingByte = -1;  // of a terminal that no longer gives the keys
  return false;
}

int ReadInputByte() { return ReadByte(); }

bool TerminalKeyWaiting() {
  // The keys typed in the background are the shell's, and changing the
  // settings from there would stop the run.
  if (!InForeground()) return false;
  EnterRawMode();
  if (gPendingByte >= 0) return true;
  pollfd input{0, POLLIN, 0};
  const int ready =
      RetryInterrupted([&] { return Calls().poll(&input, 1, 0); });
  return ready > 0;
}

// Keys that come as several bytes get values of 256 and above: escape
// sequences and Alt combinations 0x100 plus their last byte, UTF-8
// characters 0x10000 plus the code point.
int ReadTerminalKey(char (&text)[4], int* length) {
  *length = 0;
  if (!TakeTerminal()) return -1;
  const int first = TerminalByte();
  if (first < 0) return -1;
  int codePoint = 0;
  if (first == 0x1B) {
    int next = FollowingByte();
    if (next < 0) return first;  // Escape on its own
    // Alt with a key sends Escape and the key: together one key, never an
    // answer. Alt with an arrow doubles the Escape.
    for (int i = 0; next == 0x1B && i < 8; ++i) next = FollowingByte();
    if (next == '[' || next == 'O') {
      for (int i = 0; i < 32; ++i) {
        next = FollowingByte();
        if (next < 0 || (next >= 0x40 && next <= 0x7E)) break;
      }
    } else if (Utf8Lead(next)) {
      Utf8Rest(next, text, &codePoint);
    }
    return 0x100 + (next < 0 ? 0 : next);
  }
  if (Utf8Lead(first)) {
    const int utf8Length = Utf8Rest(first, text, &codePoint);
    if (utf8Length == 0) return 0x10000 + first;  // broken, still not a letter
    *length = utf8Length;
    return 0x10000 + codePoint;
  }
  if (first >= 32 && first <= 126) {
    text[0] = static_cast<char>(first);
    *length = 1;
  }
  return first;
}

void ShowOnKeyTerminal(const char* text, std::size_t length) {
  const int fd = PromptTerminal();
  if (fd >= 0) WriteAll(fd, text, length);
}

// ---------------------------------------------------------------------------
// Start and the stop hooks

void Start(void (*atEnd)()) {
  // A standard handle closed at the start (`>&-`) would be the next file
  // opened, and the screen's text would go into the journal.
  for (int fd = 0; fd <= 2; ++fd) {
    if (Calls().fcntl(fd, F_GETFD, 0) >= 0 || errno != EBADF) continue;
    const int null = RetryOpen("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null > fd) {
      Calls().dup2(null, fd);
      Calls().close(null);
    }
  }
  ReadUmask();
  gAtEnd = atEnd;
  if (!gStarted) {
    gStarted = true;
    std::atexit(AtExit);
  }
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
    InstallUnlessIgnored(signalNumber, OnFatalSignal);
  // Past a file size limit a write then fails with EFBIG, which the copy
  // handles like a full medium, instead of the run being killed mid-copy.
  InstallHandler(SIGXFSZ, SIG_IGN);
  InstallUnlessIgnored(SIGTSTP, OnStop);
  InstallHandler(SIGCONT, OnContinue);
}

void GuardTemporary(const char* path) {
  SetTempActive(false);
  ReachFor(path, &gTemp);
  if (path != nullptr) SetTempActive(true);
}

void GuardLock(const char* path) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gLockActive = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ReachFor(path, &gLock);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (path != nullptr) gLockActive = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void AtStopWhileWaiting(void (*hook)()) { gStopHook = hook; }

void WaitingForKey(bool waiting) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gWaitingForKey = waiting ? 1 : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void GuardInPlace(const char* path, const Stamp& epoch, const char* name) {
  SetInPlaceActive(false);
  ReachFor(path, &gInPlace);
  ReachFor(path != nullptr ? name : nullptr, &gInPlaceName);
  timespec stamp{};
  stamp.tv_sec = static_cast<time_t>(epoch.seconds);
  stamp.tv_nsec = epoch.nanos;
  gInPlaceEpoch[0] = gInPlaceEpoch[1] = stamp;
  if (path != nullptr) SetInPlaceActive(true);
}

}  // namespace os
