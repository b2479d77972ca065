// Only POSIX primitives below the seam of os.h: the table of system calls,
// what an errno means to the family, program paths and drive letters,
// volumes and their size limits, the time zone and the clock, and the
// process. Nothing else belongs here: files and listings are in
// posix_files.cc, the terminal, standard error and the signals in
// posix_console.cc.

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
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#if TARNIS_HAVE_FS_IOC_GETFLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if TARNIS_HAVE_MOUNTINFO
#include <sys/sysmacros.h>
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
#include "platform/posix_calls.h"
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
  std::size_t n = 0;
  bool fits = true;
  auto put = [&](char c) {
    if (n + 1 < capacity)
      out[n++] = c;
    else
      fits = false;
  };
  char name[] = "TARNIS_DRIVE_?";
  name[sizeof name - 2] = static_cast<char>(path[0] & ~0x20);
  const char* root = std::getenv(name);
  if (root == nullptr || root[0] == '\0') return PathResult::kNoDrive;
  for (const char* r = root; *r != '\0'; ++r) put(*r);
  const char* p = path + 2;
  const char* end = path + length;
  if (p < end) {
    const bool rootSlash = n > 0 && out[n - 1] == '/';
    const bool restSlash = *p == '\\' || *p == '/';
    if (!rootSlash && !restSlash) put('/');
    if (rootSlash && restSlash) ++p;
  }
  for (; p < end; ++p) put(*p == '\\' ? '/' : *p);
  if (!fits || capacity == 0) return PathResult::kTooLong;
  out[n] = '\0';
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
// Volumes

Error VolumeOf(const char* directory, Volume* volume) {
  struct statvfs st;
  if (RetryInterrupted([&] { return Calls().statvfs(directory, &st); }) != 0)
    return errno;
  const std::uint64_t unit = st.f_frsize > 0 ? st.f_frsize : st.f_bsize;
  volume->freeBytes = std::uint64_t{st.f_bfree} * unit;
  volume->unit = st.f_bsize;
  return 0;
}

std::uint64_t ProcessFileLimit() {
  constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();
  struct rlimit limit;
  if (Calls().getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<off_t>::max()))
    return kNoLimit;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

#if TARNIS_HAVE_STATFS_TYPE && TARNIS_HAVE_MOUNTINFO
namespace {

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
  const int fd = RetryInterrupted([] {
    return Calls().open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
  });
  if (fd < 0) return false;
  char buffer[4096];
  std::size_t held = 0;
  bool skipping = false;  // through the rest of a line too long to hold
  bool found = false;
  while (!found) {
    const ssize_t n = RetryInterrupted(
        [&] { return Calls().read(fd, buffer + held, sizeof buffer - held); });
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
  Calls().close(fd);
  return found;
}

}  // namespace
#endif

// Only file systems with a limit below what a copy may bring: FAT mounted
// by the kernel (4 GiB - 1) or by the FUSE FAT driver (2 GiB; it says EPERM
// past that, as it does when full). Where the type cannot be read, none.
std::uint64_t LargestFileOn(const char* directory) {
#if TARNIS_HAVE_STATFS_TYPE
  struct statfs volume;
  if (RetryInterrupted([&] { return Calls().statfs(directory, &volume); }) != 0)
    return 0;
  if (volume.f_type == MSDOS_SUPER_MAGIC) return (std::uint64_t{1} << 32) - 1;
#if TARNIS_HAVE_MOUNTINFO
  struct stat st;
  if (volume.f_type == FUSE_SUPER_MAGIC &&
      RetryInterrupted(
          [&] { return Calls().fstatat(AT_FDCWD, directory, &st, 0); }) == 0 &&
      MountTypeIs(st.st_dev, "fuse.fusefat"))
    return std::uint64_t{1} << 31;
#endif
  return 0;
#else
  // Not known. pathconf's _PC_FILESIZEBITS is no answer: glibc gives 32 bits
  // for file systems it does not know, tmpfs among them; and statvfs tells
  // the size of the medium, which a copy too large for it meets as a full
  // medium anyway.
  (void)directory;
  return 0;
#endif
}

// The file systems that sticks and shares come with find names whatever
// their case; a FUSE driver may do either. A directory of ext4, f2fs or
// tmpfs may have been made to ignore case on its own. Where the type
// cannot be read, the medium is asked.
CaseRule CaseRuleOf(const char* directory) {
#if TARNIS_HAVE_STATFS_TYPE
  constexpr long kIgnoring[] = {
      0x7366746E /* NTFS */, 0x5346544E /* NTFS, older driver */,
      SMB_SUPER_MAGIC, static_cast<long>(0xFE534D42u) /* SMB2 */,
      static_cast<long>(0xFF534D42u) /* CIFS */};
  struct statfs volume;
  if (RetryInterrupted([&] { return Calls().statfs(directory, &volume); }) != 0)
    return CaseRule::kTells;
  const long type = static_cast<long>(volume.f_type);
  // FAT and exFAT hold one name of each kind; the others may hold more.
  if (type == MSDOS_SUPER_MAGIC || type == 0x2011BAB0)
    return CaseRule::kIgnoresOne;
  for (const long ignoring : kIgnoring) {
    if (type == ignoring) return CaseRule::kIgnores;
  }
  if (type == FUSE_SUPER_MAGIC) return CaseRule::kAsk;
#if TARNIS_HAVE_FS_IOC_GETFLAGS
#ifndef FS_CASEFOLD_FL
  constexpr int FS_CASEFOLD_FL = 0x40000000;
#endif
  const int fd = RetryInterrupted([&] {
    return Calls().open(
        directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
        0);
  });
  if (fd < 0) return CaseRule::kTells;
  int flags = 0;
  const bool folding =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  Calls().close(fd);
  return folding ? CaseRule::kIgnores : CaseRule::kTells;
#else
  return CaseRule::kTells;
#endif
#else
  (void)directory;
  return CaseRule::kAsk;
#endif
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

bool ComputerName(char* out, std::size_t capacity) {
  const char* stand = std::getenv("TARNIS_COMPUTER");
  if (stand != nullptr && stand[0] != '\0') {
    const std::size_t length = std::strlen(stand);
    if (length >= capacity) return false;
    std::memcpy(out, stand, length + 1);
    return true;
  }
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  name[sizeof name - 1] = '\0';
  const std::size_t length = std::strlen(name);
  if (length == 0 || length >= capacity) return false;
  std::memcpy(out, name, length + 1);
  return true;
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
