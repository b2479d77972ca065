// Only POSIX primitives below the seam of os.h: the table of system calls,
// what an errno means to the family, program paths and drive letters,
// the time zone and the clock, and the process. Nothing else belongs here:
// volumes, their room and their limits are in posix/volumes.cc, files in
// posix/files.cc, their status in posix/status.cc, listings in
// posix/listings.cc, the terminal, standard error and the signals in
// posix/console.cc.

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

#if TARNIS_HAVE_STATFS_TYPE
#include <sys/vfs.h>
#endif
#if TARNIS_HAVE_FAT_ATTRIBUTES
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#endif
#if TARNIS_HAVE_OPENAT2
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/posix/calls.h"
#include "platform/rules.h"

namespace os {
namespace {

// ---------------------------------------------------------------------------
// The table

constexpr PosixCalls kSystemCalls = {
    .open = [](const char* path, int flags,
               mode_t mode) { return ::open(path, flags, mode); },
    .openat =
        [](int directory, const char* path, int flags, mode_t mode) {
          return ::openat(directory, path, flags, mode);
        },
#if TARNIS_HAVE_OPENAT2
    .openat2 =
        [](int directory, const char* path, const open_how* how) {
          return static_cast<int>(
              ::syscall(SYS_openat2, directory, path, how, sizeof *how));
        },
#endif
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fcntl = [](int fd, int command,
                int argument) { return ::fcntl(fd, command, argument); },
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .faccessat = ::faccessat,
    .futimens = ::futimens,
    .utimensat = ::utimensat,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .rename = ::rename,
    .unlink = ::unlink,
    .mkdir = ::mkdir,
    .rmdir = ::rmdir,
    .renameat = ::renameat,
    .unlinkat = ::unlinkat,
    .mkdirat = ::mkdirat,
#if TARNIS_HAVE_COPY_FILE_RANGE
    .copy_file_range = ::copy_file_range,
#endif
#if TARNIS_HAVE_GETDENTS64
    .getdents64 = ::getdents64,
#else
    .readdir = ::readdir,
#endif
    .fsync = ::fsync,
#if TARNIS_HAVE_SYNCFS
    .syncfs = ::syncfs,
#endif
    .sync = ::sync,
    .statvfs = ::statvfs,
#if TARNIS_HAVE_STATFS_TYPE
    .statfs = ::statfs,
    .fstatfs = ::fstatfs,
#endif
#if TARNIS_HAVE_INOTIFY
    .inotify_init1 = ::inotify_init1,
    .inotify_add_watch = ::inotify_add_watch,
    .inotify_rm_watch = ::inotify_rm_watch,
#endif
    .getrlimit =
        [](int resource, struct rlimit* limit) {
          return ::getrlimit(resource, limit);
        },
    .poll = ::poll,
    .dup2 = ::dup2,
    .isatty = ::isatty,
    .ttyname_r = ::ttyname_r,
    .tcgetattr = ::tcgetattr,
    .tcsetattr = ::tcsetattr,
    .tcgetpgrp = ::tcgetpgrp,
    .sigaction = ::sigaction,
    .sigprocmask = ::sigprocmask,
    .kill = ::kill,
    .raise = ::raise,
#if TARNIS_HAVE_FAT_ATTRIBUTES
    .fatAttributes =
        [](int fd, std::uint32_t* attributes) {
          return ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, attributes);
        },
#endif
};

// Constant-initialised: the signal handlers may call through it at any time.
PosixCalls gCalls = kSystemCalls;

// Taken once: the temporary's name needs it for every copy.
const pid_t gProcessId = getpid();

int gUmask = -1;

}  // namespace

PosixCalls& Calls() { return gCalls; }

void ResetCalls() { gCalls = kSystemCalls; }

void ReadUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  gUmask = static_cast<int>(mask);
}

mode_t ProcessUmask() {
  if (gUmask < 0) ReadUmask();
  return static_cast<mode_t>(gUmask);
}

// ---------------------------------------------------------------------------
// Errors

std::uint16_t ResultOf(Error error, Op op) {
  switch (op) {
    case Op::kOpen:
      // A FIFO without a reader, a socket: not a file either.
      if (error == ENXIO || error == ENODEV) return ERROR_ACCESS_DENIED;
      break;
    case Op::kCreate:
      // A new file's directory is missing.
      if (error == ENOENT) return ERROR_PATH_NOT_FOUND;
      break;
    case Op::kList:
      // The directory to list is missing.
      if (error == ENOENT || error == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      break;
    default:
      break;
  }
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

Room RoomOf(Error error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return Room::kFull;
    case EFBIG:
      return Room::kSizeLimit;
    case EPERM:
      // The FUSE FAT driver's answer both when full and past its 2 GiB.
      return Room::kFullOrLimit;
    default:
      return Room::kOther;
  }
}

bool NameTaken(Error error) { return error == EEXIST; }

// ---------------------------------------------------------------------------
// Paths

namespace {

// `subject` and `tail` into `why` when both fit, else `fallback` (shorter:
// the variable's name) in place of the subject: a reason is never cut.
void PutReason(char* why, std::size_t capacity, const char* subject,
               const char* tail, const char* fallback) {
  if (capacity == 0) return;
  const std::size_t tailLength = std::strlen(tail);
  std::size_t subjectLength = std::strlen(subject);
  if (subjectLength + tailLength >= capacity) {
    subject = fallback;
    subjectLength = std::strlen(fallback);
  }
  if (subjectLength + tailLength >= capacity) {
    why[0] = '\0';
    return;
  }
  std::memcpy(why, subject, subjectLength);
  std::memcpy(why + subjectLength, tail, tailLength + 1);
}

}  // namespace

PathResult NativePath(const char* path, std::size_t length, char* out,
                      std::size_t capacity) {
  if (!rules::HasDrive(path, length)) {
    // Every file of a walk comes this way: one tight pass.
    if (length >= capacity) return PathResult::kTooLong;
    for (std::size_t i = 0; i < length; ++i)
      out[i] = path[i] == '\\' ? '/' : path[i];
    out[length] = '\0';
    return PathResult::kOk;
  }
  char name[] = "TARNIS_DRIVE_?";
  name[sizeof name - 2] = static_cast<char>(path[0] & ~0x20);
  const char* root = std::getenv(name);
  if (root == nullptr || root[0] == '\0') return PathResult::kNoDrive;
  const std::size_t rootLength = std::strlen(root);
  const char* p = path + 2;
  const char* end = path + length;
  bool slash = false;  // one between the root and the rest
  if (p < end) {
    const bool rootSlash = root[rootLength - 1] == '/';
    const bool restSlash = *p == '\\' || *p == '/';
    slash = !rootSlash && !restSlash;
    if (rootSlash && restSlash) ++p;
  }
  const std::size_t n =
      rootLength + (slash ? 1 : 0) + static_cast<std::size_t>(end - p);
  if (n >= capacity) return PathResult::kTooLong;
  std::memcpy(out, root, rootLength);
  char* o = out + rootLength;
  if (slash) *o++ = '/';
  for (; p < end; ++p) *o++ = *p == '\\' ? '/' : *p;
  *o = '\0';
  return PathResult::kOk;
}

// The old systems said so themselves when a drive had no disk; here an
// unmapped letter or a stick that is not mounted would otherwise look like
// a pair in step.
bool DriveNotReady(char letter, PathResult mapping, char* why,
                   std::size_t capacity) {
  char name[] = "TARNIS_DRIVE_?";
  name[sizeof name - 2] = letter;
  if (mapping == PathResult::kNoDrive) {
    PutReason(why, capacity, name, " is not set", name);
    return true;
  }
  const char* root = std::getenv(name);
  if (root == nullptr) return false;
  struct stat st;
  if (RetryInterrupted(
          [&] { return Calls().fstatat(AT_FDCWD, root, &st, 0); }) != 0) {
    // Any other refusal is the call's own to report.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    PutReason(why, capacity, root, " does not exist", name);
    return true;
  }
  if (S_ISDIR(st.st_mode)) return false;
  PutReason(why, capacity, root, " is not a directory", name);
  return true;
}

char NativeSeparator() { return '/'; }

// Every name but "." and ".." opens as it stands.
bool NameReserved(const char*) { return false; }

// A path is taken as it stands: its directory is what precedes its name.
bool SplitFilePath(const char* path, char* directory, std::size_t capacity,
                   const char** name) {
  const std::size_t length = rules::NameStart(path, std::strlen(path));
  if (length >= capacity) return false;
  std::memcpy(directory, path, length);
  directory[length] = '\0';
  *name = path + length;
  return true;
}

// ---------------------------------------------------------------------------
// Time zone

namespace {

bool gZoneRead = false;
const char* gZoneNames[2];
long gZoneOffset;
int gZoneDaylight;
std::uint64_t gZoneGeneration = 0;

// The C library reads TZ once; a test that changes it calls tzset itself.
void ReadZoneOnce() {
  if (gZoneRead) return;
  tzset();
  gZoneRead = true;
}

}  // namespace

std::uint64_t ZoneGeneration() {
  ReadZoneOnce();
  if (gZoneGeneration == 0 || tzname[0] != gZoneNames[0] ||
      tzname[1] != gZoneNames[1] || timezone != gZoneOffset ||
      daylight != gZoneDaylight) {
    gZoneNames[0] = tzname[0];
    gZoneNames[1] = tzname[1];
    gZoneOffset = timezone;
    gZoneDaylight = daylight;
    ++gZoneGeneration;
  }
  return gZoneGeneration;
}

bool OffsetAt(std::int64_t utcSeconds, long* offset, bool* summer) {
  ReadZoneOnce();
  const time_t when = static_cast<time_t>(utcSeconds);
  struct tm local {};
  if (localtime_r(&when, &local) == nullptr) return false;
  *offset = local.tm_gmtoff;
  *summer = local.tm_isdst > 0;
  return true;
}

std::int64_t InstantOfLocal(int year, int month, int day, int hour, int minute,
                            int second) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&local));
}

std::int64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// ---------------------------------------------------------------------------
// The process

std::uint64_t ProcessId() { return static_cast<std::uint64_t>(gProcessId); }

const char* EditionName() { return "POSIX"; }

const char* TextLineEnd() { return "\n"; }

bool VariableNamesAnyCase() { return false; }

// The arguments given to main are the command line here.
bool NativeCommandLine(char**, char**) { return false; }

namespace {

// `text` whole into `out`; false when it is empty or does not fit.
bool CopyWhole(const char* text, char* out, std::size_t capacity) {
  const std::size_t length = std::strlen(text);
  if (length == 0 || length >= capacity) return false;
  std::memcpy(out, text, length + 1);
  return true;
}

// The value of the variable `name` that tests set in place of what the
// system tells, or null when it is not set.
const char* StandIn(const char* name) {
  const char* stand = std::getenv(name);
  return stand != nullptr && stand[0] != '\0' ? stand : nullptr;
}

bool HostName(char* out, std::size_t capacity) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  name[sizeof name - 1] = '\0';
  return CopyWhole(name, out, capacity);
}

}  // namespace

bool ComputerName(char* out, std::size_t capacity) {
  if (const char* stand = StandIn("TARNIS_COMPUTER"))
    return CopyWhole(stand, out, capacity);
  return HostName(out, capacity);
}

namespace {

// The first line of the small text file `path`: 1 when it has one, 0 when
// it has none (or is not there), -1 when it does not fit.
int FirstLineOf(const char* path, char* out, std::size_t capacity) {
  const int fd = RetryOpen(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  char text[256];
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = RetryInterrupted(
        [&] { return Calls().read(fd, text + length, sizeof text - length); });
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
    if (length == sizeof text) break;
  }
  Calls().close(fd);
  std::size_t end = 0;
  while (end < length && text[end] != '\n' && text[end] != '\r') ++end;
  if (end == 0) return 0;
  if (end == sizeof text || end >= capacity) return -1;
  std::memcpy(out, text, end);
  out[end] = '\0';
  return 1;
}

}  // namespace

bool ComputerIdentity(char* out, std::size_t capacity) {
  if (const char* stand = StandIn("TARNIS_COMPUTER_ID"))
    return CopyWhole(stand, out, capacity);
  // A host name is often left at the system's default on many computers;
  // the machine id is made once for each installation.
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
    if (const int found = FirstLineOf(file, out, capacity); found != 0)
      return found > 0;
  return HostName(out, capacity);
}

bool ProcessRunning(std::uint64_t id) {
  if (id == 0 || id > static_cast<std::uint64_t>(INT_MAX)) return false;
  return Calls().kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

void Pause(int milliseconds) {
  timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

namespace {

// `path` (absolute) named by its nearest directory that is there, resolved,
// and the names below it that are not there yet: a directory that a fetch
// makes keeps the name it had before it was made.
Error FullPathOfMissing(char* path, char* out, std::size_t capacity) {
  char resolved[PATH_MAX];
  std::size_t cut = std::strlen(path);
  for (;;) {
    while (cut > 1 && path[cut - 1] == '/') --cut;
    while (cut > 0 && path[cut - 1] != '/') --cut;
    if (cut <= 1) {
      std::memcpy(resolved, "/", 2);
      break;
    }
    path[cut - 1] = '\0';
    const bool found = realpath(path, resolved) != nullptr;
    path[cut - 1] = '/';
    if (found) break;
    if (errno != ENOENT && errno != ENOTDIR) return errno;
    --cut;
  }
  std::size_t length = std::strlen(resolved);
  if (length >= capacity) return ENAMETOOLONG;
  std::memcpy(out, resolved, length + 1);
  char* state = nullptr;
  for (char* name = strtok_r(path + cut, "/", &state); name != nullptr;
       name = strtok_r(nullptr, "/", &state)) {
    if (std::strcmp(name, ".") == 0) continue;
    const std::size_t rest = std::strlen(name);
    if (length + 1 + rest >= capacity) return ENAMETOOLONG;
    if (length > 1) out[length++] = '/';
    std::memcpy(out + length, name, rest + 1);
    length += rest;
  }
  return 0;
}

}  // namespace

Error FullPath(const char* path, char* out, std::size_t capacity) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) return errno;
    char whole[PATH_MAX];
    std::size_t length = 0;
    if (path[0] != '/') {
      if (getcwd(whole, sizeof whole) == nullptr) return errno;
      length = std::strlen(whole);
      whole[length++] = '/';
    }
    const std::size_t rest = std::strlen(path);
    if (length + rest >= sizeof whole) return ENAMETOOLONG;
    std::memcpy(whole + length, path, rest + 1);
    return FullPathOfMissing(whole, out, capacity);
  }
  const std::size_t length = std::strlen(resolved);
  if (length >= capacity) return ENAMETOOLONG;
  std::memcpy(out, resolved, length + 1);
  return 0;
}

Error Hide(const char*) { return 0; }

}  // namespace os
