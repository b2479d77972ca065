// The family-API services, console and keyboard on POSIX systems (Linux
// first). Everything that touches a system header lives in this file: the
// translation of program paths, errno values, struct stat and timespec into
// the program's terms, the copy service, directory searches and the terminal.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "platform/platform.h"

namespace {

// Host paths may be far longer than the program's 256-byte buffers once a
// drive is mapped to a deep directory.
constexpr std::size_t kHostPathSize = 4096;
constexpr std::size_t kMaxNameLength = 255;

int RetryOpen(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The directory of the last file opened for reading stays open, so that
// the next file there (the walk opens every source file of one directory in
// turn) is found without walking the whole path again. Only reads go this
// way; everything that writes names its file by path.
char gReadDir[kHostPathSize];
std::size_t gReadDirLength = 0;
int gReadDirFd = -1;

int OpenForReading(const char* path, int flags) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return RetryOpen(path, flags);
  const std::size_t length = static_cast<std::size_t>(slash - path);
  if (gReadDirFd < 0 || length != gReadDirLength ||
      std::memcmp(gReadDir, path, length) != 0) {
    if (gReadDirFd >= 0) close(gReadDirFd);
    gReadDirFd = -1;
    std::memcpy(gReadDir, path, length);
    gReadDir[length] = '\0';
    int dirFd;
    do {
      dirFd = open(gReadDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (dirFd < 0 && errno == EINTR);
    if (dirFd < 0) return RetryOpen(path, flags);
    gReadDirFd = dirFd;
    gReadDirLength = length;
  }
  int fd;
  do {
    fd = openat(gReadDirFd, slash + 1, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// ---------------------------------------------------------------------------
// Paths

bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool HasDrive(const char* path, std::size_t length) {
  return length >= 2 && IsDriveLetter(path[0]) && path[1] == ':';
}

// HostPath over the first `length` bytes of `path`.
USHORT HostPathOf(const char* path, std::size_t length, char* out,
                  std::size_t capacity) {
  if (!HasDrive(path, length)) {
    // Every file of a walk comes this way: one tight pass.
    if (length >= capacity) return ERROR_FILENAME_EXCED_RANGE;
    for (std::size_t i = 0; i < length; ++i)
      out[i] = path[i] == '\\' ? '/' : path[i];
    out[length] = '\0';
    return NO_ERROR;
  }
  std::size_t n = 0;
  bool fits = true;
  auto put = [&](char c) {
    if (n + 1 < capacity)
      out[n++] = c;
    else
      fits = false;
  };
  const char* p = path;
  const char* end = path + length;
  if (HasDrive(path, length)) {
    char name[] = "TARNIS_DRIVE_?";
    name[sizeof name - 2] = static_cast<char>(path[0] & ~0x20);
    const char* root = std::getenv(name);
    if (root == nullptr || root[0] == '\0') return ERROR_INVALID_DRIVE;
    for (const char* r = root; *r != '\0'; ++r) put(*r);
    p += 2;
    if (p < end) {
      const bool rootSlash = n > 0 && out[n - 1] == '/';
      const bool restSlash = *p == '\\' || *p == '/';
      if (!rootSlash && !restSlash) put('/');
      if (rootSlash && restSlash) ++p;
    }
  }
  for (; p < end; ++p) put(*p == '\\' ? '/' : *p);
  if (!fits || capacity == 0) return ERROR_FILENAME_EXCED_RANGE;
  out[n] = '\0';
  return NO_ERROR;
}

// Letters already looked at in this run: a drive that is not there is
// reported once, not for every file.
bool gDriveChecked[26];
int gDrivesNotReady = 0;

void SayNotReady(char letter, const char* before, const char* detail,
                 const char* after) {
  char lead[] = "Drive ?: is not ready (";
  lead[6] = letter;
  WriteScreen(lead, sizeof lead - 1);
  WriteScreen(before, std::strlen(before));
  WriteScreen(detail, std::strlen(detail));
  WriteScreen(after, std::strlen(after));
  ++gDrivesNotReady;
}

// The old systems said so themselves when a drive had no disk; here an
// unmapped letter or a stick that is not mounted would otherwise look like
// a pair in step. The call itself goes on and fails with its own code.
void CheckDrive(const char* path, std::size_t length, USHORT hostResult) {
  if (!HasDrive(path, length)) return;
  const char letter = static_cast<char>(path[0] & ~0x20);
  if (gDriveChecked[letter - 'A']) return;
  gDriveChecked[letter - 'A'] = true;
  char name[] = "TARNIS_DRIVE_?";
  name[sizeof name - 2] = letter;
  if (hostResult == ERROR_INVALID_DRIVE) {
    SayNotReady(letter, name, "", " is not set)\n");
    return;
  }
  const char* root = std::getenv(name);
  if (root == nullptr) return;
  struct stat st;
  if (stat(root, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      SayNotReady(letter, "", root, " does not exist)\n");
  } else if (!S_ISDIR(st.st_mode)) {
    SayNotReady(letter, "", root, " is not a directory)\n");
  }
}

// HostPath for a path the run is about to use.
USHORT ResolvePath(const char* path, char* out, std::size_t capacity) {
  const std::size_t length = std::strlen(path);
  const USHORT result = HostPathOf(path, length, out, capacity);
  CheckDrive(path, length, result);
  return result;
}

// ---------------------------------------------------------------------------
// Records

bool ReadOnlyMode(mode_t mode) { return (mode & 0222) == 0; }

// Local 1980-01-01 00:00:00, the oldest stamp a packed date can hold.
std::int64_t EpochSeconds() {
  return UnpackTime(FDATE{(1 << 5) | 1}, FTIME{0});
}

void StatusFromStat(const struct stat& st, FILESTATUS* status) {
  PackTime(st.st_mtim.tv_sec, &status->fdateLastWrite, &status->ftimeLastWrite);
  if (st.st_atim.tv_sec == st.st_mtim.tv_sec) {
    status->fdateLastAccess = status->fdateLastWrite;
    status->ftimeLastAccess = status->ftimeLastWrite;
  } else {
    PackTime(st.st_atim.tv_sec, &status->fdateLastAccess,
             &status->ftimeLastAccess);
  }
  // Linux keeps no reliable creation date.
  status->fdateCreation = status->fdateLastWrite;
  status->ftimeCreation = status->ftimeLastWrite;
  status->cbFile = static_cast<std::uint64_t>(st.st_size);
  status->cbFileAlloc = static_cast<std::uint64_t>(st.st_blocks) * 512;
  status->attrFile = ReadOnlyMode(st.st_mode) ? 1 : 0;
}

timespec StampFrom(FDATE date, FTIME time) {
  timespec stamp{};
  if (date.word == 0 && time.word == 0) {
    stamp.tv_nsec = UTIME_OMIT;
  } else {
    stamp.tv_sec = static_cast<time_t>(UnpackTime(date, time));
  }
  return stamp;
}

// ---------------------------------------------------------------------------
// Open files

// The status fetched when a file was opened, so that the query that nearly
// always follows (the compare step) costs no second fstat. Used once, and
// dropped by anything that may change the file.
int gOpenedFd = -1;
struct stat gOpenedStat;

void ForgetStat(int fd) {
  if (fd == gOpenedFd) gOpenedFd = -1;
}

// The run's journal: never a file to synchronise.
bool gKeptOut = false;
dev_t gKeptDevice;
ino_t gKeptInode;

bool KeptOut(const struct stat& st) {
  return gKeptOut && st.st_dev == gKeptDevice && st.st_ino == gKeptInode;
}

// Handles still open with O_NONBLOCK, which only guards the open against a
// FIFO or device. Most files are opened only to be queried (the compare
// step), so the flag is cleared at their first transfer, not at the open.
std::uint64_t gNonBlocking[(kNoHandle + 63) / 64];

void MarkNonBlocking(int fd) {
  gNonBlocking[fd / 64] |= std::uint64_t{1} << (fd % 64);
}

void ClearNonBlocking(int fd) {
  if (fd < 0 || fd >= kNoHandle) return;
  const std::uint64_t bit = std::uint64_t{1} << (fd % 64);
  if ((gNonBlocking[fd / 64] & bit) == 0) return;
  gNonBlocking[fd / 64] &= ~bit;
  fcntl(fd, F_SETFL, 0);
}

int CloseFd(int fd) {
  ForgetStat(fd);
  if (fd >= 0 && fd < kNoHandle)
    gNonBlocking[fd / 64] &= ~(std::uint64_t{1} << (fd % 64));
  // Linux frees the descriptor even when close reports EINTR; never retry.
  return close(fd);
}

// The written-to directories of the run, one per file system, for the flush
// at the end. A removable medium must not be held busy, so paths are kept
// rather than open descriptors.
struct WrittenFileSystem {
  dev_t device;
  char directory[kHostPathSize];
};
constexpr int kWrittenSlots = 8;
WrittenFileSystem gWritten[kWrittenSlots];
int gWrittenCount = 0;
bool gWrittenOverflow = false;

void RecordWritten(dev_t device, const char* directory) {
  for (int i = 0; i < gWrittenCount; ++i) {
    if (gWritten[i].device == device) return;
  }
  if (gWrittenCount == kWrittenSlots ||
      std::strlen(directory) >= kHostPathSize) {
    gWrittenOverflow = true;
    return;
  }
  gWritten[gWrittenCount].device = device;
  std::strcpy(gWritten[gWrittenCount].directory, directory);
  ++gWrittenCount;
}

// ---------------------------------------------------------------------------
// Environment and start

bool gStarted = false;
char* gEnvironmentBlock = nullptr;
const char* gCommandLine = nullptr;
int gUmask = -1;

// Taken once: the temporary's name needs it for every copy.
const pid_t gProcessId = getpid();

mode_t Umask() {
  if (gUmask < 0) {
    const mode_t mask = umask(0);
    umask(mask);
    gUmask = static_cast<int>(mask);
  }
  return static_cast<mode_t>(gUmask);
}

// ---------------------------------------------------------------------------
// Console state shared with the signal handlers

char gScreen[65536];
std::size_t gScreenLength = 0;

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

// The temporary of the copy under way, removed by the signal handlers.
char gTempPath[kHostPathSize];
volatile sig_atomic_t gTempActive = 0;

// A file being rewritten in place (a full medium), which the signal handlers
// date 1980-01-01 so that no later run takes the part written for a
// complete, newer copy.
char gInPlacePath[kHostPathSize];
timespec gInPlaceEpoch[2];
volatile sig_atomic_t gInPlaceActive = 0;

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

void WriteTo(int fd, const char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd output{fd, POLLOUT, 0};
      if (poll(&output, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // a closed pipe or a lost terminal: nobody is reading
  }
}

void WriteOut(const char* data, std::size_t length) {
  WriteTo(1, data, length);
}

// True when the run may use the terminal on fd 0: its process group is the
// terminal's foreground, or the terminal is not the run's controlling one
// (or has no foreground), where job control does not apply.
bool InForeground() {
  const pid_t owner = tcgetpgrp(0);
  return owner <= 0 || owner == getpgrp();
}

void RestoreTerminal() {
  if (gTerminalRaw == 0) return;
  tcsetattr(0, TCSANOW, &gSavedTerminal);
  gTerminalRaw = 0;
}

// Raw keys again after a stop, once the run is back in the foreground:
// changing the settings from the background would stop it again.
void TakeRawBack() {
  if (gKeysRaw != 0 && gTerminalRaw == 0 && InForeground() &&
      tcsetattr(0, TCSANOW, &gRawTerminal) == 0)
    gTerminalRaw = 1;
}

void InstallHandler(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

void OnFatalSignal(int signalNumber) {
  if (gTempActive != 0) unlink(gTempPath);
  if (gInPlaceActive != 0)
    utimensat(AT_FDCWD, gInPlacePath, gInPlaceEpoch, AT_SYMLINK_NOFOLLOW);
  RestoreTerminal();
  InstallHandler(signalNumber, SIG_DFL);
  // Still blocked inside the handler; it ends the run as soon as we return.
  raise(signalNumber);
}

void OnStop(int) {
  const int savedErrno = errno;
  RestoreTerminal();
  InstallHandler(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until continued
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
  if (sigaction(signalNumber, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
    return;
  InstallHandler(signalNumber, handler);
}

void AtExit() {
  FlushScreen();
  RestoreTerminal();
}

// ---------------------------------------------------------------------------
// Keyboard

// False, with errno, when the terminal did not take the raw settings.
bool EnterRawMode() {
  if (gTerminalRaw != 0) return true;
  // The settings are taken once: after that the signal handlers use them.
  if (gKeysRaw == 0) {
    if (tcgetattr(0, &gSavedTerminal) != 0) return false;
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
  if (tcsetattr(0, TCSANOW, &gRawTerminal) == 0) return true;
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
    if (sigaction(SIGTTIN, nullptr, &action) != 0 ||
        action.sa_handler != SIG_DFL ||
        sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0 ||
        sigismember(&blocked, SIGTTIN) == 1)
      return false;
    const sig_atomic_t continued = gContinued;
    kill(0, SIGTTIN);  // the whole job, as the system does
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
  if (isatty(1) || !isatty(0)) return gPromptFd;
  const int flags = fcntl(0, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
    gPromptFd = 0;
    return gPromptFd;
  }
  // Opened for reading only (`< /dev/tty`): the same terminal by its name.
  char name[kHostPathSize];
  if (ttyname_r(0, name, sizeof name) == 0)
    gPromptFd = RetryOpen(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return gPromptFd;
}

void ShowOnPromptTerminal(const char* text, std::size_t length) {
  const int fd = PromptTerminal();
  if (fd >= 0) WriteTo(fd, text, length);
}

// One byte from fd 0, or -1 at the end of the input or on an error.
int ReadByte() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = read(0, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// A byte that follows within a moment, as the bytes of one key do; -1 if
// none comes.
int FollowingByte() {
  pollfd input{0, POLLIN, 0};
  int ready;
  do {
    ready = poll(&input, 1, 30);
  } while (ready < 0 && errno == EINTR);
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

void Echo(const char* text, std::size_t length) {
  WriteScreen(text, length);
  FlushScreen();
  ShowOnPromptTerminal(text, length);
}

bool Utf8Lead(int byte) { return byte >= 0xC2 && byte <= 0xF4; }

// The continuation bytes of the UTF-8 character that `lead` starts, into
// `text`; its length, or 0 for a broken character (the stray byte is kept
// for the next key).
int Utf8Rest(int lead, char (&text)[4], int* codePoint) {
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  text[0] = static_cast<char>(lead);
  *codePoint = lead & (0x3F >> (length - 1));
  for (int i = 1; i < length; ++i) {
    const int byte = FollowingByte();
    if (byte < 0x80 || byte > 0xBF) {
      gPendingByte = byte;
      return 0;
    }
    text[i] = static_cast<char>(byte);
    *codePoint = (*codePoint << 6) | (byte & 0x3F);
  }
  return length;
}

// Keys that come as several bytes get values of 256 and above: escape
// sequences and Alt combinations 0x100 plus their last byte, UTF-8
// characters 0x10000 plus the code point.
int ReadTerminalKey(bool echo) {
  const int first = TerminalByte();
  if (first < 0) {
    if (echo) Echo("N", 1);
    return 'N';
  }
  char text[4];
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
    const int length = Utf8Rest(first, text, &codePoint);
    if (length == 0) return 0x10000 + first;  // broken, still not a letter
    if (echo) Echo(text, static_cast<std::size_t>(length));
    return 0x10000 + codePoint;
  }
  if (echo && first >= 32 && first <= 126) {
    const char c = static_cast<char>(first);
    Echo(&c, 1);
  }
  return first;
}

// Answers from a pipe or a file: line ends are not keys, and the end of the
// input says no.
int ReadPipedKey(bool echo) {
  for (;;) {
    const int byte = ReadByte();
    if (byte < 0) {
      if (echo) Echo("N", 1);
      return 'N';
    }
    if (byte == '\r' || byte == '\n') continue;
    if (echo && byte >= 32 && byte <= 126) {
      const char c = static_cast<char>(byte);
      Echo(&c, 1);
    }
    return byte;
  }
}

// ---------------------------------------------------------------------------
// Searches

constexpr int kSearchSlots = 16;
constexpr std::size_t kDirectoryBatch = 64 * 1024;

struct Search {
  int fd = -1;
  std::size_t position = 0;
  std::size_t filled = 0;
  char pattern[kMaxNameLength + 1];
  alignas(struct dirent64) char batch[kDirectoryBatch];
};
Search gSearches[kSearchSlots];

HDIR HandleOf(int slot) { return static_cast<HDIR>(slot + 1); }

Search* SearchOf(HDIR dir) {
  if (dir == 0 || dir > kSearchSlots) return nullptr;
  return &gSearches[dir - 1];
}

void EndSearch(Search& search) {
  if (search.fd >= 0) close(search.fd);
  search.fd = -1;
  search.position = search.filled = 0;
}

bool Candidate(const char* name, unsigned char type, const char* pattern) {
  if (name[0] == '.') return false;  // hidden, and "." and ".."
  if (type != DT_REG && type != DT_UNKNOWN) return false;
  // The program's path syntax would misread these when it rebuilds the path:
  // a backslash splits the name, a colon makes "a:X" a drive.
  if (std::strpbrk(name, "\\:") != nullptr) return false;
  return MatchWildcard(pattern, name);
}

// The next regular file of the search that matches, into `buffer`.
USHORT NextEntry(Search& search, FILEFINDBUF* buffer) {
  for (;;) {
    if (search.position >= search.filled) {
      ssize_t n;
      do {
        n = getdents64(search.fd, search.batch, sizeof search.batch);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return ERROR_NO_MORE_FILES;
      search.position = 0;
      search.filled = static_cast<std::size_t>(n);
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(
        search.batch + search.position);
    search.position += entry->d_reclen;
    const char* name = entry->d_name;
    if (!Candidate(name, entry->d_type, search.pattern)) continue;
    const std::size_t length = std::strlen(name);
    if (length > kMaxNameLength) continue;
    struct stat st;
    if (fstatat(search.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || KeptOut(st)) continue;
    StatusFromStat(st, buffer);
    buffer->cchName = static_cast<UCHAR>(length);
    std::memcpy(buffer->achName, name, length + 1);
    return NO_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Copying

constexpr std::size_t kRangeChunk = std::size_t{1} << 30;
char gCopyBuffer[1 << 20];

// A write refused for its size: no room left, or a size limit (EFBIG: the
// process's or the file system's largest file). The FUSE FAT driver says
// EPERM for both, a full medium and a file past its 2 GiB.
bool MediumFull(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EPERM;
}

struct CopyOutcome {
  int error = 0;  // errno of the failure, 0 when all was copied
  bool full = false;  // refused for its size, as MediumFull says
};

// Writes all of `data`, looping on short writes; `stored` (when given)
// receives how much was written.
CopyOutcome WriteAll(int out, const char* data, std::size_t length,
                     std::size_t* stored = nullptr) {
  std::size_t done = 0;
  CopyOutcome outcome;
  while (done < length) {
    const ssize_t n = write(out, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n == 0 ? ENOSPC : errno;
    outcome = {error, MediumFull(error)};
    break;
  }
  if (stored != nullptr) *stored = done;
  return outcome;
}

// Copies from the current position of `in` to its end, at the current
// position of `out`.
CopyOutcome CopyData(int in, int out, off_t expected) {
  off_t copied = 0;
  for (;;) {
    const ssize_t n =
        copy_file_range(in, nullptr, out, nullptr, kRangeChunk, 0);
    if (n > 0) {
      copied += n;
      // The size is known: no further call just to meet the end.
      if (copied >= expected) return {};
      continue;
    }
    if (n == 0) {
      if (copied >= expected) return {};
      break;  // some file systems answer 0 where they cannot copy
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
        errno == EOPNOTSUPP)
      break;
    return {errno, MediumFull(errno)};
  }
  for (;;) {
    const ssize_t n = read(in, gCopyBuffer, sizeof gCopyBuffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, false};
    }
    const CopyOutcome written =
        WriteAll(out, gCopyBuffer, static_cast<std::size_t>(n));
    if (written.error != 0) return written;
  }
}

USHORT CopyResult(const CopyOutcome& outcome) {
  if (!outcome.full || outcome.error == EFBIG)
    return ErrorFromErrno(outcome.error);
  return ERROR_DISK_FULL;
}

// Builds the temporary's path in gTempPath: a hidden name beside `to` that
// no search returns, within the 255 bytes a name may have.
bool BuildTempPath(const char* directory, std::size_t directoryLength,
                   const char* name, unsigned counter) {
  char suffix[48];
  const int suffixLength =
      std::snprintf(suffix, sizeof suffix, ".tarnis-%ld-%u",
                    static_cast<long>(gProcessId), counter);
  std::size_t nameLength = std::strlen(name);
  const std::size_t room =
      kMaxNameLength - 1 - static_cast<std::size_t>(suffixLength);
  if (nameLength > room) {
    nameLength = room;
    // Never cut inside a UTF-8 character: the medium may refuse the name.
    while (nameLength > 0 &&
           (static_cast<unsigned char>(name[nameLength]) & 0xC0) == 0x80)
      --nameLength;
  }
  const std::size_t total =
      directoryLength + 1 + nameLength + static_cast<std::size_t>(suffixLength);
  if (total >= sizeof gTempPath) return false;
  char* p = gTempPath;
  std::memcpy(p, directory, directoryLength);
  p += directoryLength;
  *p++ = '.';
  std::memcpy(p, name, nameLength);
  p += nameLength;
  std::memcpy(p, suffix, static_cast<std::size_t>(suffixLength) + 1);
  return true;
}

void DropTemp(int fd) {
  if (fd >= 0) close(fd);
  unlink(gTempPath);
  SetTempActive(false);
}

// Opens `to` for writing if it is still the file `toStat` describes.
int OpenSame(const char* to, const struct stat& toStat) {
  const int fd =
      RetryOpen(to, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != toStat.st_dev ||
      st.st_ino != toStat.st_ino || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EACCES;  // changed under us: leave it alone
    return -1;
  }
  return fd;
}

// Dates a partly written `to` older than any source, so that no later run
// takes it for a complete newer copy.
void MarkPartial(int fd, const char* to) {
  const timespec epoch = {static_cast<time_t>(EpochSeconds()), 0};
  const timespec times[2] = {epoch, epoch};
  if (fd >= 0)
    futimens(fd, times);
  else
    utimensat(AT_FDCWD, to, times, AT_SYMLINK_NOFOLLOW);
}

USHORT RewriteInPlace(int in, const struct stat& fromStat, const char* to,
                      const struct stat& toStat);

// Rewrites an existing `to` in place when the medium has no room for a
// second copy beside it. Returns 0 or the failure's code.
USHORT CopyInPlace(int in, const struct stat& fromStat, const char* to,
                   const struct stat& toStat) {
  const std::size_t toLength = std::strlen(to);
  if (toLength >= sizeof gInPlacePath) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(gInPlacePath, to, toLength + 1);
  const timespec epoch = {static_cast<time_t>(EpochSeconds()), 0};
  gInPlaceEpoch[0] = gInPlaceEpoch[1] = epoch;
  SetInPlaceActive(true);
  const USHORT result = RewriteInPlace(in, fromStat, to, toStat);
  SetInPlaceActive(false);
  return result;
}

USHORT RewriteInPlace(int in, const struct stat& fromStat, const char* to,
                      const struct stat& toStat) {
  int out = OpenSame(to, toStat);
  if (out < 0) return ErrorFromErrno(errno);
  if (ftruncate(out, 0) != 0) {
    const int error = errno;
    close(out);
    return ErrorFromErrno(error);
  }
  // The FUSE FAT driver frees the old clusters only when the file is closed.
  close(out);
  out = OpenSame(to, toStat);
  if (out < 0) {
    const int error = errno;
    MarkPartial(-1, to);
    return ErrorFromErrno(error);
  }
  CopyOutcome outcome;
  if (lseek(in, 0, SEEK_SET) != 0)
    outcome = {errno, false};
  else
    outcome = CopyData(in, out, fromStat.st_size);
  if (outcome.error == 0) {
    const timespec times[2] = {fromStat.st_atim, fromStat.st_mtim};
    if (futimens(out, times) != 0) outcome = {errno, false};
  }
  if (outcome.error != 0) {
    MarkPartial(out, to);
    close(out);
    return CopyResult(outcome);
  }
  if (close(out) != 0) {
    outcome = {errno, MediumFull(errno)};
    MarkPartial(-1, to);
    return CopyResult(outcome);
  }
  return NO_ERROR;
}

void IgnoreFailure(int) {}

// Room a file takes on its medium.
off_t Footprint(const struct stat& st) { return st.st_blocks * 512; }

// True when the medium of `directory` has `size` bytes free: a write
// refused there was refused at a size limit, not for want of room.
bool RoomFor(const char* directory, off_t size) {
  struct statvfs volume;
  if (statvfs(directory, &volume) != 0) return false;
  const std::uint64_t unit =
      volume.f_frsize > 0 ? volume.f_frsize : volume.f_bsize;
  return std::uint64_t{volume.f_bfree} * unit >=
         static_cast<std::uint64_t>(size);
}

// The largest file the process may write (RLIMIT_FSIZE).
off_t ProcessFileLimit() {
  constexpr off_t kNoLimit = std::numeric_limits<off_t>::max();
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(kNoLimit))
    return kNoLimit;
  return static_cast<off_t>(limit.rlim_cur);
}

// Every file system known here takes files of 2 GiB.
constexpr off_t kLargestFileEverywhere = off_t{1} << 31;

#ifdef __linux__
// True when the mount line `line` of /proc/self/mountinfo ("ID PARENT
// MAJOR:MINOR ROOT POINT OPTIONS [TAGS] - TYPE SOURCE OPTIONS") is of
// `device` and `type`.
bool MountLineIs(std::string_view line, dev_t device, std::string_view type) {
  for (int field = 0; field < 2; ++field) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    line.remove_prefix(space + 1);
  }
  const char* end = line.data() + line.size();
  unsigned major = 0;
  unsigned minor = 0;
  auto parsed = std::from_chars(line.data(), end, major);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ':')
    return false;
  parsed = std::from_chars(parsed.ptr + 1, end, minor);
  if (parsed.ec != std::errc() || makedev(major, minor) != device) return false;
  // Paths in the line have their spaces escaped, so " - " is the separator.
  const std::size_t separator = line.find(" - ");
  if (separator == std::string_view::npos) return false;
  line.remove_prefix(separator + 3);
  return line.substr(0, line.find(' ')) == type;
}

// True when the mount of `device` has the file system type `type` as
// /proc/self/mountinfo names it. A line too long for the buffer is passed
// over: what cannot be read is not known.
bool MountTypeIs(dev_t device, std::string_view type) {
  const int fd = RetryOpen("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  std::size_t held = 0;
  bool skipping = false;  // through the rest of a line too long to hold
  bool found = false;
  while (!found) {
    const ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::string_view rest(buffer, held);
    for (std::size_t end = rest.find('\n');
         !found && end != std::string_view::npos; end = rest.find('\n')) {
      if (!skipping) found = MountLineIs(rest.substr(0, end), device, type);
      skipping = false;
      rest.remove_prefix(end + 1);
    }
    if (rest.size() == sizeof buffer) {
      skipping = true;
      held = 0;
    } else {
      std::memmove(buffer, rest.data(), rest.size());
      held = rest.size();
    }
  }
  close(fd);
  return found;
}
#endif

// The largest file that the file system of `directory` takes, where the
// file system is known and has a limit below what a copy may bring: FAT,
// mounted by the kernel (4 GiB - 1) or by the FUSE FAT driver (2 GiB; it
// says EPERM past that, as it does when full). 0 when not known.
off_t LargestFile(const char* directory) {
#ifdef __linux__
  struct statfs volume;
  if (statfs(directory, &volume) != 0) return 0;
  if (volume.f_type == MSDOS_SUPER_MAGIC) return (off_t{1} << 32) - 1;
  struct stat st;
  if (volume.f_type == FUSE_SUPER_MAGIC && stat(directory, &st) == 0 &&
      MountTypeIs(st.st_dev, "fuse.fusefat"))
    return off_t{1} << 31;
#else
  (void)directory;
#endif
  return 0;
}

USHORT CopyFileOver(int in, const struct stat& fromStat, const char* to) {
  struct stat toStat {};
  const bool exists = lstat(to, &toStat) == 0;
  if (!exists && errno != ENOENT) return ErrorFromErrno(errno);
  bool regular = false;
  if (exists) {
    // A symlink at `to` is replaced, never written through.
    if (S_ISREG(toStat.st_mode)) {
      if (ReadOnlyMode(toStat.st_mode)) return ERROR_ACCESS_DENIED;
      regular = true;
    } else if (!S_ISLNK(toStat.st_mode)) {
      return ERROR_ACCESS_DENIED;
    }
  }

  const char* slash = std::strrchr(to, '/');
  const std::size_t directoryLength =
      slash == nullptr ? 0 : static_cast<std::size_t>(slash - to) + 1;
  const char* name = to + directoryLength;
  if (name[0] == '\0') return ERROR_ACCESS_DENIED;
  char directory[kHostPathSize];
  if (directoryLength == 0) {
    std::strcpy(directory, ".");
  } else {
    std::memcpy(directory, to, directoryLength);
    directory[directoryLength] = '\0';
  }

  // What the medium can never hold is refused before anything is written.
  if (fromStat.st_size > kLargestFileEverywhere) {
    const off_t largest = LargestFile(directory);
    if (largest > 0 && fromStat.st_size > largest) return ERROR_FILE_TOO_LARGE;
  }

  // A replaced file keeps its permission bits, a new one gets the default
  // ones; the temporary is made with them, so no fchmod is needed as a rule.
  const mode_t wantedMode = regular ? (toStat.st_mode & 0777) : 0666;
  int out = -1;
  int createError = 0;
  for (unsigned counter = 0; out < 0; ++counter) {
    if (!BuildTempPath(to, directoryLength, name, counter))
      return ERROR_FILENAME_EXCED_RANGE;
    SetTempActive(true);
    out = RetryOpen(gTempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    wantedMode);
    if (out >= 0) break;
    createError = errno;
    SetTempActive(false);
    if (createError != EEXIST || counter == 100) break;
  }

  CopyOutcome outcome;
  off_t tempFootprint = 0;
  if (out < 0) {
    if (createError == EROFS) return ERROR_WRITE_PROTECT;
    if (createError == ENOENT) return ERROR_PATH_NOT_FOUND;
    if (!MediumFull(createError) || createError == EPERM)
      return ErrorFromErrno(createError);
    outcome = {createError, true};
  } else {
    outcome = CopyData(in, out, fromStat.st_size);
    struct stat tempStat;
    if (outcome.error == 0) {
      if (!exists && fstat(out, &tempStat) == 0)
        toStat.st_dev = tempStat.st_dev;
      // Root replacing someone's file hands it back to its owner. Media
      // without owners and permissions (FAT) refuse both; their made-up
      // values are not worth keeping anyway.
      static const uid_t kUser = geteuid();
      static const gid_t kGroup = getegid();
      if (regular && kUser == 0 &&
          (toStat.st_uid != kUser || toStat.st_gid != kGroup))
        IgnoreFailure(fchown(out, toStat.st_uid, toStat.st_gid));
      if (regular && (wantedMode & ~Umask()) != wantedMode)
        IgnoreFailure(fchmod(out, wantedMode));
      const timespec times[2] = {fromStat.st_atim, fromStat.st_mtim};
      if (futimens(out, times) != 0) outcome = {errno, false};
    }
    if (outcome.full && fstat(out, &tempStat) == 0)
      tempFootprint = Footprint(tempStat);
    if (outcome.error != 0) {
      DropTemp(out);
    } else if (close(out) != 0) {
      outcome = {errno, MediumFull(errno)};
      if (outcome.full && stat(gTempPath, &tempStat) == 0)
        tempFootprint = Footprint(tempStat);
      DropTemp(-1);
    } else if (rename(gTempPath, to) != 0) {
      outcome = {errno, false};
      DropTemp(-1);
    } else {
      SetTempActive(false);
    }
  }

  if (outcome.error == 0) {
    RecordWritten(toStat.st_dev, directory);
    return NO_ERROR;
  }
  // Past a size limit a rewrite in place would stop at the same size and
  // leave a fragment of the new data where the old copy was.
  if (outcome.full &&
      (outcome.error == EFBIG ||
       (outcome.error == EPERM && RoomFor(directory, fromStat.st_size))))
    return ERROR_FILE_TOO_LARGE;
  if (!outcome.full || !regular) return CopyResult(outcome);

  // No room for the temporary beside the old copy. Rewriting the old copy in
  // place is worth the risk only when the data surely fits.
  if (toStat.st_dev == fromStat.st_dev && toStat.st_ino == fromStat.st_ino)
    return ERROR_DISK_FULL;
  // One allocation unit of margin. Drivers disagree on which figure is the
  // cluster (the FUSE FAT driver reports twice it as f_bsize), so take the
  // smaller.
  off_t block = toStat.st_blksize;
  struct statvfs volume;
  if (statvfs(directory, &volume) == 0 && volume.f_bsize > 0 &&
      static_cast<off_t>(volume.f_bsize) < block)
    block = static_cast<off_t>(volume.f_bsize);
  if (tempFootprint + Footprint(toStat) - block < fromStat.st_size)
    return ERROR_DISK_FULL;
  // The medium ran out of room first; the process's limit would stop the
  // rewrite all the same.
  if (fromStat.st_size > ProcessFileLimit()) return ERROR_FILE_TOO_LARGE;
  const USHORT result = CopyInPlace(in, fromStat, to, toStat);
  RecordWritten(toStat.st_dev, directory);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start

void PlatformStart(int argc, char** argv, char** envp) {
  // A standard handle closed at the start (`>&-`) would be the next file
  // opened, and the screen's text would go into the journal.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = RetryOpen("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null > fd) {
      dup2(null, fd);
      close(null);
    }
  }
  std::size_t size = 1;  // the empty string that ends the environment
  if (envp != nullptr) {
    for (char** e = envp; *e != nullptr; ++e) {
      if (**e != '\0') size += std::strlen(*e) + 1;
    }
  }
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  size += std::strlen(program) + 1;
  for (int i = 1; i < argc; ++i) size += std::strlen(argv[i]) + 1;
  size += 1;

  char* block = static_cast<char*>(std::malloc(size));
  std::free(gEnvironmentBlock);
  gEnvironmentBlock = block;
  gCommandLine = nullptr;
  if (block != nullptr) {
    char* p = block;
    if (envp != nullptr) {
      for (char** e = envp; *e != nullptr; ++e) {
        // An empty string inside would end the block early.
        if (**e == '\0') continue;
        const std::size_t length = std::strlen(*e) + 1;
        std::memcpy(p, *e, length);
        p += length;
      }
    }
    *p++ = '\0';
    gCommandLine = p;
    const std::size_t programLength = std::strlen(program) + 1;
    std::memcpy(p, program, programLength);
    p += programLength;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) *p++ = ' ';
      const std::size_t length = std::strlen(argv[i]);
      std::memcpy(p, argv[i], length);
      p += length;
    }
    *p = '\0';
  }

  gUmask = -1;
  Umask();

  if (!gStarted) {
    gStarted = true;
    std::atexit(AtExit);
  }
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
    InstallUnlessIgnored(signalNumber, OnFatalSignal);
  // Past a file size limit a write then fails with EFBIG, which the copy
  // handles like a full medium, instead of the run being killed mid-copy.
  signal(SIGXFSZ, SIG_IGN);
  InstallUnlessIgnored(SIGTSTP, OnStop);
  InstallHandler(SIGCONT, OnContinue);
}

USHORT DosGetEnv(const char** environment, const char** commandLine) {
  if (gEnvironmentBlock == nullptr)
    return gStarted ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
  if (environment != nullptr) *environment = gEnvironmentBlock;
  if (commandLine != nullptr) *commandLine = gCommandLine;
  return NO_ERROR;
}

USHORT DosGetVersion(USHORT* version) {
  if (version == nullptr) return ERROR_INVALID_PARAMETER;
  *version = 0x1400;
  return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Errors, names, dates

USHORT ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EINTR:
      return ERROR_INTERRUPT;
    default:
      return ERROR_GEN_FAILURE;
  }
}

USHORT HostPath(const char* path, char* out, std::size_t capacity) {
  return HostPathOf(path, std::strlen(path), out, capacity);
}

namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Classic two-pointer match: on a mismatch only the last '*' is widened, so
// the work stays near pattern length times name length.
bool MatchRange(const char* pattern, std::size_t patternLength,
                const char* name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = patternLength;  // none yet
  std::size_t resume = 0;
  while (name[n] != '\0') {
    if (p < patternLength && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < patternLength &&
               (pattern[p] == '?' ||
                LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (star != patternLength) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == '*') ++p;
  return p == patternLength;
}

}  // namespace

bool MatchWildcard(const char* pattern, const char* name) {
  // The patterns of nearly every run match every name.
  if (std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0)
    return true;
  const std::size_t length = std::strlen(pattern);
  if (MatchRange(pattern, length, name)) return true;
  // "NAME.*" also matches "NAME": "*.*" is how users say every file.
  return length >= 2 && pattern[length - 2] == '.' &&
         pattern[length - 1] == '*' && std::strchr(name, '.') == nullptr &&
         MatchRange(pattern, length - 2, name);
}

namespace {

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = FloorDiv(year, 400);
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month,
                   unsigned* day) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

// Converting to local time through the C library is most of a walk's own
// work. The offset from UTC is kept for each UTC day that has one offset
// from its first second to its last; a day with a change of offset always
// goes through the C library. A new zone (tzset) empties the table.
struct DayOffset {
  bool used;
  std::int64_t day;
  long offset;
};
constexpr std::size_t kDaySlots = 4096;
DayOffset gDayOffsets[kDaySlots];
const char* gZoneNames[2];
long gZoneOffset;
int gZoneDaylight;
bool gZoneKnown = false;

bool OffsetOfDay(std::int64_t seconds, long* offset) {
  if (!gZoneKnown) {
    tzset();
    gZoneKnown = true;
  }
  if (tzname[0] != gZoneNames[0] || tzname[1] != gZoneNames[1] ||
      timezone != gZoneOffset || daylight != gZoneDaylight) {
    for (DayOffset& slot : gDayOffsets) slot.used = false;
    gZoneNames[0] = tzname[0];
    gZoneNames[1] = tzname[1];
    gZoneOffset = timezone;
    gZoneDaylight = daylight;
  }
  const std::int64_t day = FloorDiv(seconds, 86400);
  DayOffset& slot =
      gDayOffsets[static_cast<std::size_t>(day) & (kDaySlots - 1)];
  if (slot.used && slot.day == day) {
    *offset = slot.offset;
    return true;
  }
  const time_t first = static_cast<time_t>(day * 86400);
  const time_t last = first + 86399;
  struct tm a {};
  struct tm b {};
  if (localtime_r(&first, &a) == nullptr || localtime_r(&last, &b) == nullptr ||
      a.tm_gmtoff != b.tm_gmtoff || a.tm_isdst != b.tm_isdst)
    return false;
  slot = {true, day, a.tm_gmtoff};
  *offset = a.tm_gmtoff;
  return true;
}

bool LocalFields(std::int64_t seconds, struct tm* local) {
  long offset = 0;
  if (!OffsetOfDay(seconds, &offset)) {
    const time_t when = static_cast<time_t>(seconds);
    return localtime_r(&when, local) != nullptr;
  }
  const std::int64_t shifted = seconds + offset;
  const std::int64_t days = FloorDiv(shifted, 86400);
  const auto inDay = static_cast<int>(shifted - days * 86400);
  // Files of one directory are often of one day.
  static std::int64_t lastDays = INT64_MIN;
  static std::int64_t year = 0;
  static unsigned month = 0;
  static unsigned day = 0;
  if (days != lastDays) {
    CivilFromDays(days, &year, &month, &day);
    lastDays = days;
  }
  local->tm_year = static_cast<int>(year - 1900);
  local->tm_mon = static_cast<int>(month) - 1;
  local->tm_mday = static_cast<int>(day);
  local->tm_hour = inDay / 3600;
  local->tm_min = inDay / 60 % 60;
  local->tm_sec = inDay % 60;
  return true;
}

}  // namespace

void PackTime(std::int64_t seconds, FDATE* date, FTIME* time) {
  // Two days beyond either end no zone can bring back into range; this also
  // keeps the arithmetic below far from overflowing.
  constexpr std::int64_t kSurelyEarly = 315360000;  // 1979-12-30 UTC
  constexpr std::int64_t kSurelyLate = 4354905600;  // 2108-01-02 UTC
  struct tm local {};
  bool known = true;
  if (seconds < kSurelyEarly)
    local.tm_year = 0;
  else if (seconds > kSurelyLate)
    local.tm_year = 300;
  else
    known = LocalFields(seconds, &local);
  if (!known || local.tm_year < 80 || local.tm_year > 207) {
    const bool late = known ? local.tm_year > 207 : seconds > 0;
    date->word = late ? static_cast<USHORT>((127 << 9) | (12 << 5) | 31)
                      : static_cast<USHORT>((1 << 5) | 1);
    time->word = late ? static_cast<USHORT>((23 << 11) | (59 << 5) | 29) : 0;
    return;
  }
  const int twoSeconds = (local.tm_sec > 59 ? 59 : local.tm_sec) / 2;
  date->word = static_cast<USHORT>(((local.tm_year - 80) << 9) |
                                   ((local.tm_mon + 1) << 5) | local.tm_mday);
  time->word = static_cast<USHORT>((local.tm_hour << 11) | (local.tm_min << 5) |
                                   twoSeconds);
}

std::int64_t UnpackTime(FDATE date, FTIME time) {
  const unsigned month = (date.word >> 5) & 0x0F;
  const unsigned day = date.word & 0x1F;
  const unsigned hour = time.word >> 11;
  const unsigned minute = (time.word >> 5) & 0x3F;
  const unsigned second = (time.word & 0x1F) * 2;
  if (month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 &&
      second < 60) {
    // The local clock reading as if it were UTC, then the offset that holds
    // at the instant found; checked, since a reading may fall into a change.
    const std::int64_t reading =
        DaysFromCivil(1980 + (date.word >> 9), month, day) * 86400 +
        hour * 3600 + minute * 60 + second;
    long offset = 0;
    if (OffsetOfDay(reading, &offset)) {
      const std::int64_t guess = reading - offset;
      long actual = 0;
      if (OffsetOfDay(guess, &actual) && guess + actual == reading)
        return guess;
    }
  }
  struct tm local {};
  local.tm_year = 80 + (date.word >> 9);
  local.tm_mon = static_cast<int>(month) - 1;
  local.tm_mday = static_cast<int>(day);
  local.tm_hour = static_cast<int>(hour);
  local.tm_min = static_cast<int>(minute);
  local.tm_sec = static_cast<int>(second);
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&local));
}

// ---------------------------------------------------------------------------
// Files

USHORT DosOpen(const char* name, HFILE* handle, USHORT* action, ULONG, USHORT,
               USHORT openFlag, USHORT openMode, ULONG) {
  *handle = kNoHandle;
  // Low nibble: what to do with an existing file (fail, open, truncate);
  // high nibble: with a missing one (fail, create).
  const unsigned ifExists = openFlag & 0x0F;
  const unsigned ifMissing = (openFlag >> 4) & 0x0F;
  if (ifExists > 2 || ifMissing > 1 || (ifExists == 0 && ifMissing == 0))
    return ERROR_INVALID_PARAMETER;
  static constexpr int kAccess[] = {O_RDONLY, O_WRONLY, O_RDWR};
  if ((openMode & 0x07) > 2) return ERROR_INVALID_PARAMETER;
  int flags = kAccess[openMode & 0x07] | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  char path[kHostPathSize];
  USHORT result = ResolvePath(name, path, sizeof path);
  if (result != NO_ERROR) return result;

  bool existed = true;
  int fd = -1;
  if (ifExists == 2) {
    // Truncation cannot wait for the checks after the open. A file without
    // any write bit is read-only, for root as well.
    struct stat st;
    if (stat(path, &st) == 0) {
      if (!S_ISREG(st.st_mode) || ReadOnlyMode(st.st_mode))
        return ERROR_ACCESS_DENIED;
      fd = RetryOpen(path, flags | O_TRUNC);
    } else if (errno == ENOENT && ifMissing == 1) {
      existed = false;
      fd = RetryOpen(path, flags | O_CREAT, 0666);
    } else {
      return ErrorFromErrno(errno);
    }
  } else if (ifExists == 0) {
    existed = false;
    fd = RetryOpen(path, flags | O_CREAT | O_EXCL, 0666);
  } else if (ifMissing == 0 && (openMode & 0x07) == 0) {
    fd = OpenForReading(path, flags);
  } else {
    fd = RetryOpen(path, flags);
    if (fd < 0 && errno == ENOENT && ifMissing == 1) {
      existed = false;
      fd = RetryOpen(path, flags | O_CREAT | O_EXCL, 0666);
    }
  }
  if (fd < 0) {
    // A FIFO without a reader or a socket: not a file either.
    if (errno == ENXIO || errno == ENODEV) return ERROR_ACCESS_DENIED;
    return ErrorFromErrno(errno);
  }
  if (fd >= kNoHandle) {
    close(fd);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    result = ErrorFromErrno(errno);
    close(fd);
    return result;
  }
  const bool writing = (openMode & 0x07) != 0;
  if (!S_ISREG(st.st_mode) ||
      (writing && existed && ifExists == 1 && ReadOnlyMode(st.st_mode))) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  MarkNonBlocking(fd);
  gOpenedFd = fd;
  gOpenedStat = st;
  *handle = static_cast<HFILE>(fd);
  if (action != nullptr) *action = !existed ? 2 : ifExists == 2 ? 3 : 1;
  return NO_ERROR;
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* actual) {
  *actual = 0;
  if (handle == kNoHandle) return ERROR_INVALID_HANDLE;
  ClearNonBlocking(handle);
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = read(handle, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    *actual = static_cast<USHORT>(done);
    return ErrorFromErrno(errno);
  }
  *actual = static_cast<USHORT>(done);
  return NO_ERROR;
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count,
                USHORT* written) {
  *written = 0;
  if (handle == kNoHandle) return ERROR_INVALID_HANDLE;
  ForgetStat(handle);
  ClearNonBlocking(handle);
  std::size_t done = 0;
  const CopyOutcome outcome =
      WriteAll(handle, static_cast<const char*>(buffer), count, &done);
  *written = static_cast<USHORT>(done);
  return outcome.error == 0 ? NO_ERROR : ErrorFromErrno(outcome.error);
}

USHORT DosChgFilePtr(HFILE handle, std::int64_t distance, USHORT method,
                     std::uint64_t* newPosition) {
  if (handle == kNoHandle) return ERROR_INVALID_HANDLE;
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (method > 2) return ERROR_INVALID_PARAMETER;
  const off_t position =
      lseek(handle, static_cast<off_t>(distance), kWhence[method]);
  if (position < 0) return ErrorFromErrno(errno);
  if (newPosition != nullptr)
    *newPosition = static_cast<std::uint64_t>(position);
  return NO_ERROR;
}

USHORT DosClose(HFILE handle) {
  if (handle == kNoHandle) return ERROR_INVALID_HANDLE;
  return CloseFd(handle) == 0 ? NO_ERROR : ErrorFromErrno(errno);
}

USHORT DosBufReset(HFILE handle) {
  if (handle != kNoHandle) {
    int rc;
    do {
      rc = fsync(handle);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? NO_ERROR : ErrorFromErrno(errno);
  }
  USHORT result = NO_ERROR;
  bool syncAll = gWrittenOverflow;
  for (int i = 0; i < gWrittenCount; ++i) {
    const int fd =
        RetryOpen(gWritten[i].directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      syncAll = true;  // the directory went; its file system may remain
      continue;
    }
    if (syncfs(fd) != 0 && result == NO_ERROR) result = ErrorFromErrno(errno);
    close(fd);
  }
  if (syncAll) sync();
  gWrittenCount = 0;
  gWrittenOverflow = false;
  return result;
}

USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* buffer,
                    USHORT bufferLength) {
  if (handle == kNoHandle) return ERROR_INVALID_HANDLE;
  if (level != 1) return ERROR_INVALID_PARAMETER;
  if (bufferLength < sizeof(FILESTATUS)) return ERROR_BUFFER_OVERFLOW;
  struct stat st;
  if (handle == gOpenedFd) {
    st = gOpenedStat;
    gOpenedFd = -1;
  } else if (fstat(handle, &st) != 0) {
    return ErrorFromErrno(errno);
  }
  StatusFromStat(st, buffer);
  return NO_ERROR;
}

USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* buffer,
                      USHORT bufferLength) {
  if (handle == kNoHandle) return ERROR_INVALID_HANDLE;
  if (level != 1) return ERROR_INVALID_PARAMETER;
  if (bufferLength < sizeof(FILESTATUS)) return ERROR_BUFFER_OVERFLOW;
  timespec times[2] = {
      StampFrom(buffer->fdateLastAccess, buffer->ftimeLastAccess),
      StampFrom(buffer->fdateLastWrite, buffer->ftimeLastWrite)};
  // A stamp that already reads as the record keeps its exact time: setting
  // it from two-second local steps would lose the fraction and, in the hour
  // that repeats when summer time ends, move it by an hour.
  struct stat st;
  bool known = handle == gOpenedFd;
  if (known)
    st = gOpenedStat;
  else
    known = fstat(handle, &st) == 0;
  ForgetStat(handle);
  if (known) {
    const timespec current[2] = {st.st_atim, st.st_mtim};
    for (int i = 0; i < 2; ++i) {
      if (times[i].tv_nsec == UTIME_OMIT) continue;
      FDATE date;
      FTIME time;
      PackTime(current[i].tv_sec, &date, &time);
      const FILESTATUS& b = *buffer;
      const FDATE wantDate = i == 0 ? b.fdateLastAccess : b.fdateLastWrite;
      const FTIME wantTime = i == 0 ? b.ftimeLastAccess : b.ftimeLastWrite;
      if (date.word == wantDate.word && time.word == wantTime.word)
        times[i].tv_nsec = UTIME_OMIT;
    }
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
      return NO_ERROR;
  }
  return futimens(handle, times) == 0 ? NO_ERROR : ErrorFromErrno(errno);
}

USHORT DosCopy(const char* from, const char* to, USHORT option, ULONG) {
  if ((option & ~1u) != 0) return ERROR_INVALID_PARAMETER;
  char fromPath[kHostPathSize];
  char toPath[kHostPathSize];
  USHORT result = ResolvePath(from, fromPath, sizeof fromPath);
  if (result == NO_ERROR) result = ResolvePath(to, toPath, sizeof toPath);
  if (result != NO_ERROR) return result;
  if ((option & 1) == 0) {
    struct stat st;
    if (lstat(toPath, &st) == 0) return ERROR_ACCESS_DENIED;
  }
  // O_NONBLOCK keeps a FIFO or device from holding up the open; it has no
  // effect on the regular file that is all we go on with.
  const int in =
      RetryOpen(fromPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) {
    if (errno == ENXIO || errno == ENODEV) return ERROR_ACCESS_DENIED;
    return ErrorFromErrno(errno);
  }
  struct stat fromStat;
  if (fstat(in, &fromStat) != 0) {
    result = ErrorFromErrno(errno);
  } else if (!S_ISREG(fromStat.st_mode)) {
    result = ERROR_ACCESS_DENIED;
  } else {
    result = CopyFileOver(in, fromStat, toPath);
  }
  close(in);
  return result;
}

USHORT DosDelete(const char* name, ULONG) {
  char path[kHostPathSize];
  const USHORT result = ResolvePath(name, path, sizeof path);
  if (result != NO_ERROR) return result;
  return unlink(path) == 0 ? NO_ERROR : ErrorFromErrno(errno);
}

// ---------------------------------------------------------------------------
// Searches

USHORT DosFindFirst(const char* pattern, HDIR* dir, USHORT, FILEFINDBUF* buffer,
                    USHORT bufferLength, USHORT* count, ULONG) {
  *count = 0;
  if (bufferLength < sizeof(FILEFINDBUF)) return ERROR_BUFFER_OVERFLOW;
  Search* search = nullptr;
  if (*dir == kNoHandle) {
    for (int i = 0; i < kSearchSlots && search == nullptr; ++i) {
      if (gSearches[i].fd < 0) {
        search = &gSearches[i];
        *dir = HandleOf(i);
      }
    }
    if (search == nullptr) return ERROR_TOO_MANY_OPEN_FILES;
  } else {
    search = SearchOf(*dir);
    if (search == nullptr) return ERROR_INVALID_HANDLE;
    EndSearch(*search);  // a handle given again starts over
  }

  const std::size_t length = std::strlen(pattern);
  std::size_t split = HasDrive(pattern, length) ? 2 : 0;
  for (std::size_t i = split; i < length; ++i) {
    if (pattern[i] == '\\' || pattern[i] == '/') split = i + 1;
  }
  if (length - split > kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
  char directory[kHostPathSize];
  USHORT result = HostPathOf(pattern, split, directory, sizeof directory);
  CheckDrive(pattern, split, result);
  if (result != NO_ERROR) return result;
  if (directory[0] == '\0') std::strcpy(directory, ".");

  const int fd = RetryOpen(
      directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return ErrorFromErrno(errno);
  }
  search->fd = fd;
  search->position = search->filled = 0;
  std::memcpy(search->pattern, pattern + split, length - split + 1);
  result = NextEntry(*search, buffer);
  if (result != NO_ERROR) {
    EndSearch(*search);
    return result;
  }
  *count = 1;
  return NO_ERROR;
}

USHORT DosFindNext(HDIR dir, FILEFINDBUF* buffer, USHORT bufferLength,
                   USHORT* count) {
  *count = 0;
  Search* search = SearchOf(dir);
  if (search == nullptr || search->fd < 0) return ERROR_INVALID_HANDLE;
  if (bufferLength < sizeof(FILEFINDBUF)) return ERROR_BUFFER_OVERFLOW;
  const USHORT result = NextEntry(*search, buffer);
  if (result == NO_ERROR) *count = 1;
  return result;
}

USHORT DosFindClose(HDIR dir) {
  Search* search = SearchOf(dir);
  if (search == nullptr || search->fd < 0) return ERROR_INVALID_HANDLE;
  EndSearch(*search);
  return NO_ERROR;
}

// ---------------------------------------------------------------------------
// The program's wrappers

USHORT OpenExisting(USHORT mode, HFILE* handle, const char* name) {
  USHORT action = 0;
  return DosOpen(name, handle, &action, 0, 0, kOpenExisting, mode, 0);
}

USHORT CreateOrReplace(USHORT mode, HFILE* handle, const char* name) {
  USHORT action = 0;
  return DosOpen(name, handle, &action, 0, 0, kCreateOrTruncate, mode, 0);
}

USHORT ReadBlock(HFILE handle, USHORT count, void* buffer, USHORT* actual) {
  return DosRead(handle, buffer, count, actual);
}

USHORT WriteBlock(HFILE handle, USHORT count, const void* buffer,
                  USHORT* written) {
  return DosWrite(handle, buffer, count, written);
}

USHORT SeekFile(HFILE handle, USHORT method, std::uint64_t* newPosition,
                std::int64_t distance) {
  return DosChgFilePtr(handle, distance, method, newPosition);
}

USHORT CloseFile(HFILE handle) { return DosClose(handle); }

void KeepOutOfSync(HFILE handle) {
  struct stat st;
  if (handle == kNoHandle || fstat(handle, &st) != 0) return;
  gKeptOut = true;
  gKeptDevice = st.st_dev;
  gKeptInode = st.st_ino;
}

bool IsKeptOut(HFILE handle) {
  if (!gKeptOut || handle == kNoHandle) return false;
  struct stat st;
  if (handle == gOpenedFd)
    st = gOpenedStat;  // the query that follows still finds it
  else if (fstat(handle, &st) != 0)
    return false;
  return KeptOut(st);
}

int DrivesNotReady() { return gDrivesNotReady; }

// ---------------------------------------------------------------------------
// Console

void FlushScreen() {
  WriteOut(gScreen, gScreenLength);
  gScreenLength = 0;
}

void WriteScreen(const char* text, std::size_t length) {
  if (length > sizeof gScreen - gScreenLength) FlushScreen();
  if (length >= sizeof gScreen) {
    WriteOut(text, length);
    return;
  }
  std::memcpy(gScreen + gScreenLength, text, length);
  gScreenLength += length;
}

bool KeyWaiting() {
  if (!isatty(0)) {
    gPendingByte = -1;
    return false;
  }
  // The keys typed in the background are the shell's, and changing the
  // settings from there would stop the run.
  if (!InForeground()) return false;
  EnterRawMode();
  if (gPendingByte >= 0) return true;
  pollfd input{0, POLLIN, 0};
  int ready;
  do {
    ready = poll(&input, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

int ReadKey(bool echo) {
  FlushScreen();
  if (!isatty(0)) {
    gPendingByte = -1;
    return ReadPipedKey(echo);
  }
  if (!TakeTerminal()) {
    if (echo) Echo("N", 1);
    return 'N';
  }
  return ReadTerminalKey(echo);
}

void WritePrompt(const char* text, std::size_t length) {
  WriteScreen(text, length);
  ShowOnPromptTerminal(text, length);
}
