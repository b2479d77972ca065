// Only POSIX primitives below the seam of os.h: opening, reading, writing
// and closing files, setting their times, the kernel's copy, replacing and
// removing, and flushes. Every call on a
// path starts where Locate says: below a held directory from it, with the
// *at calls. Nothing else belongs here: the status of files and the
// records made of struct stat are in posix/status.cc, listings in
// posix/listings.cc, the held and kept directories in posix/held.cc, the
// threads that look ahead of a scan in posix/ahead.cc, paths, errors and
// the time zone in posix/system.cc, volumes in posix/volumes.cc, the
// terminal and the signals in posix/console.cc.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/os.h"
#include "platform/posix/ahead.h"
#include "platform/posix/calls.h"

namespace os {
namespace {

timespec TimespecOf(const Stamp& stamp) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(stamp.seconds);
  t.tv_nsec = stamp.nanos;
  return t;
}

timespec Omitted() {
  timespec t{};
  t.tv_nsec = UTIME_OMIT;
  return t;
}

// Descriptors still open with O_NONBLOCK, which only guards the open
// against a FIFO or device. Most files are opened only to be queried (the
// compare step), so the flag is cleared at their first transfer, not at the
// open.
constexpr int kTracked = 1 << 16;
std::uint64_t gNonBlocking[kTracked / 64];
// Of those, the ones opened for appending: clearing the flag must keep
// O_APPEND, or another run's lines in the same journal get overwritten.
std::uint64_t gAppending[kTracked / 64];

std::uint64_t BitOf(int fd) { return std::uint64_t{1} << (fd % 64); }

void MarkNonBlocking(int fd, bool appending) {
  if (fd < kTracked) {
    gNonBlocking[fd / 64] |= BitOf(fd);
    if (appending)
      gAppending[fd / 64] |= BitOf(fd);
    else
      gAppending[fd / 64] &= ~BitOf(fd);
    return;
  }
  // Past the bitmap (the family's handles never get there): blocking now.
  Calls().fcntl(fd, F_SETFL, appending ? O_APPEND : 0);
}

void ClearNonBlocking(int fd) {
  if (fd < 0 || fd >= kTracked) return;
  if ((gNonBlocking[fd / 64] & BitOf(fd)) == 0) return;
  gNonBlocking[fd / 64] &= ~BitOf(fd);
  Calls().fcntl(fd, F_SETFL,
                (gAppending[fd / 64] & BitOf(fd)) != 0 ? O_APPEND : 0);
}

void IgnoreFailure(int) {}

}  // namespace

// ---------------------------------------------------------------------------
// Open files

// The status and an access check with the open's own rules (effective ids,
// capabilities, ACLs, a read-only file system, a running program) cost less
// than an open, a status and a close, and say the same of a regular file.
// Anything else may answer an open in its own way (a FIFO, a device without
// a driver): only an open tells.
bool Probe(const char* path, Access access, Facts* facts, Error* error) {
  if (access == Access::kRead) {
    if (const AheadResult* ahead = AnsweredProbe(path); ahead != nullptr) {
      if (!ahead->answered) return false;
      *error = ahead->sourceError;
      if (*error == 0) FactsFromStat(ahead->source, facts);
      return true;
    }
  }
  At at;
  Locate(path, &at, true);
  if (at.error != 0) {
    *error = at.error;
    return true;
  }
  const int directory = at.directory;
  const char* name = at.name;
  struct stat st;
  if (RetryInterrupted(
          [&] { return Calls().fstatat(directory, name, &st, 0); }) != 0) {
    *error = errno;
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  const int wanted = access == Access::kRead        ? R_OK
                     : access == Access::kReadWrite ? R_OK | W_OK
                                                    : W_OK;
  if (RetryInterrupted([&] {
        return Calls().faccessat(directory, name, wanted, AT_EACCESS);
      }) != 0) {
    *error = errno;
    return true;
  }
  FactsFromStat(st, facts);
  *error = 0;
  return true;
}

// POSIX has no share modes: `Share` is the other editions' concern.
Error Open(const char* path, Access access, Disposition disposition, File* file,
           std::uint32_t permissions, Share) {
  *file = kNoFile;
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (access) {
    case Access::kRead:
      flags |= O_RDONLY;
      break;
    case Access::kWrite:
      flags |= O_WRONLY;
      break;
    case Access::kReadWrite:
      flags |= O_RDWR;
      break;
    case Access::kAppend:
      flags |= O_WRONLY | O_APPEND;
      break;
  }
  const auto mode = static_cast<mode_t>(permissions);
  switch (disposition) {
    case Disposition::kExisting:
      break;
    case Disposition::kExistingNoLink:
      flags |= O_NOFOLLOW;
      break;
    case Disposition::kTruncate:
      flags |= O_CREAT | O_TRUNC;
      break;
    case Disposition::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  // Only a read keeps its directory for the files read next. A write in a
  // directory kept already goes through it too: a copy's temporary is then
  // made where its destination was read and looked at, with no walk of the
  // whole path again.
  const bool reading = access == Access::kRead && (flags & O_CREAT) == 0;
  At at;
  Locate(path, &at, reading);
  int fd = -1;
  if (at.error != 0)
    errno = at.error;
  else if (at.directory == AT_FDCWD)
    fd = RetryOpen(path, flags, mode);
  else
    fd = RetryInterrupted(
        [&] { return Calls().openat(at.directory, at.name, flags, mode); });
  // Any open but a reading one may have made or cut a file.
  if (access != Access::kRead || disposition != Disposition::kExisting)
    CountChange();
  if (fd < 0) return errno;
  MarkNonBlocking(fd, access == Access::kAppend);
  *file = fd;
  return 0;
}

Error Close(File file) {
  const int fd = Fd(file);
  if (fd >= 0 && fd < kTracked) gNonBlocking[fd / 64] &= ~BitOf(fd);
#if !TARNIS_HAVE_SYNCFS
  // Without a flush of a whole file system, each written file is flushed
  // as it is closed (a flush that fails shows in the one of its directory).
  const int mode = Calls().fcntl(fd, F_GETFL, 0);
  if (mode >= 0 && (mode & O_ACCMODE) != O_RDONLY)
    IgnoreFailure(RetryInterrupted([&] { return Calls().fsync(fd); }));
#endif
  // Linux frees the descriptor even when close reports EINTR; never retry.
  return Calls().close(fd) == 0 ? 0 : errno;
}

Error Read(File file, void* buffer, std::size_t count, std::size_t* got) {
  *got = 0;
  const int fd = Fd(file);
  ClearNonBlocking(fd);
  const ssize_t n =
      RetryInterrupted([&] { return Calls().read(fd, buffer, count); });
  if (n < 0) return errno;
  *got = static_cast<std::size_t>(n);
  return 0;
}

Error Write(File file, const void* buffer, std::size_t count,
            std::size_t* put) {
  const Changing changing;
  *put = 0;
  if (count == 0) return 0;
  const int fd = Fd(file);
  ClearNonBlocking(fd);
  for (;;) {
    const ssize_t n = Calls().write(fd, buffer, count);
    if (n > 0) {
      *put = static_cast<std::size_t>(n);
      return 0;
    }
    // Stored nothing and said no more: some media say so when full.
    if (n == 0) return ENOSPC;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return error;
    // Made non-blocking by someone else (a terminal, a pipe of the shell):
    // wait until it takes more.
    pollfd output{fd, POLLOUT, 0};
    if (Calls().poll(&output, 1, -1) < 0 && errno != EINTR) return error;
  }
}

Error Seek(File file, std::int64_t distance, int method,
           std::uint64_t* position) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (method < 0 || method > 2) return EINVAL;
  const off_t at =
      Calls().lseek(Fd(file), static_cast<off_t>(distance), kWhence[method]);
  if (at < 0) return errno;
  if (position != nullptr) *position = static_cast<std::uint64_t>(at);
  return 0;
}

Error Truncate(File file, std::uint64_t size) {
  const Changing changing;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return EFBIG;
  const auto length = static_cast<off_t>(size);
  if (RetryInterrupted([&] { return Calls().ftruncate(Fd(file), length); }) !=
      0)
    return errno;
  return 0;
}

Error SetTimes(File file, const Stamp* access, const Stamp* write) {
  const Changing changing;
  if (access == nullptr && write == nullptr) return 0;
  const timespec times[2] = {
      access != nullptr ? TimespecOf(*access) : Omitted(),
      write != nullptr ? TimespecOf(*write) : Omitted()};
  if (RetryInterrupted([&] { return Calls().futimens(Fd(file), times); }) != 0)
    return errno;
  return 0;
}

Error SetTimesOf(const char* path, const Stamp& access, const Stamp& write) {
  const Changing changing;
  const timespec times[2] = {TimespecOf(access), TimespecOf(write)};
  At at;
  Locate(path, &at);
  if (at.error != 0) return at.error;
  if (RetryInterrupted([&] {
        return Calls().utimensat(at.directory, at.name, times,
                                 AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return errno;
  return 0;
}

// ---------------------------------------------------------------------------
// Copies and replacements

Error KernelCopy(File in, File out, std::uint64_t size, std::size_t piece,
                 CopyProgress progress, bool* unsupported) {
#if !TARNIS_HAVE_COPY_FILE_RANGE
  // No copy in the kernel: the caller's read/write loop copies.
  (void)in, (void)out, (void)size, (void)piece, (void)progress;
  *unsupported = true;
  return 0;
#else
  const Changing changing;
  *unsupported = false;
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n =
        Calls().copy_file_range(Fd(in), nullptr, Fd(out), nullptr, piece, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      progress(static_cast<std::uint64_t>(n));
      // The size is known: no further call just to meet the end.
      if (copied >= size) return 0;
      continue;
    }
    if (n == 0) {
      if (copied >= size) return 0;
      // Some file systems answer 0 where they cannot copy.
      *unsupported = true;
      return 0;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EXDEV || error == ENOSYS || error == EINVAL ||
        error == EOPNOTSUPP) {
      *unsupported = true;
      return 0;
    }
    return error;
  }
#endif
}

bool KeepOwnerAndPermissions(File file, const Facts& replaced) {
  const Changing changing;
  const int fd = Fd(file);
  // Root replacing someone's file hands it back to its owner. Media without
  // owners and permissions (FAT) refuse both; their made-up values are not
  // worth keeping anyway.
  static const uid_t kUser = geteuid();
  static const gid_t kGroup = getegid();
  if (kUser == 0 && (replaced.owner != kUser || replaced.group != kGroup))
    IgnoreFailure(Calls().fchown(fd, replaced.owner, replaced.group));
  // The file was made with these bits: only the mask can have taken some.
  const auto wanted = static_cast<mode_t>(replaced.permissions & 0777);
  if ((wanted & ~ProcessUmask()) != wanted)
    IgnoreFailure(Calls().fchmod(fd, wanted));
  return true;  // a rename keeps what the file has
}

#if !TARNIS_HAVE_SYNCFS
namespace {

// Flushes the directory that holds `path`; best effort, as the flush at the
// end of the run says what failed.
void FlushDirectoryOf(const char* path) {
  char directory[kNativePathSize];
  const char* slash = std::strrchr(path, '/');
  std::size_t length = slash == nullptr ? 0 : slash - path;
  if (length >= sizeof directory) return;
  if (slash == path) length = 1;  // the root
  if (length == 0) {
    directory[0] = '.';
    length = 1;
  } else {
    std::memcpy(directory, path, length);
  }
  directory[length] = '\0';
  const int fd = RetryOpen(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  IgnoreFailure(RetryInterrupted([&] { return Calls().fsync(fd); }));
  Calls().close(fd);
}

}  // namespace
#endif

Error Replace(const char* from, const char* to, bool, bool) {
  const Changing changing;
  At old;
  At now;
  Locate(to, &now);
  if (now.error != 0) return now.error;
  // A copy's temporary lies beside its destination: one directory found
  // serves both names.
  const char* fromSlash = std::strrchr(from, '/');
  const char* toSlash = std::strrchr(to, '/');
  const bool beside =
      fromSlash != nullptr && toSlash != nullptr &&
      fromSlash - from == toSlash - to && fromSlash[1] != '\0' &&
      toSlash[1] != '\0' &&
      std::memcmp(from, to, static_cast<std::size_t>(fromSlash - from)) == 0;
  int oldDirectory = now.directory;
  const char* oldName = from + (now.name - to);
  if (!beside) {
    Locate(from, &old);
    if (old.error != 0) return old.error;
    oldDirectory = old.directory;
    oldName = old.name;
  }
  if (RetryInterrupted([&] {
        return oldDirectory != AT_FDCWD || now.directory != AT_FDCWD
                   ? Calls().renameat(oldDirectory, oldName, now.directory,
                                      now.name)
                   : Calls().rename(from, to);
      }) != 0)
    return errno;
#if !TARNIS_HAVE_SYNCFS
  // The new name on the medium too, as a flush of the file system would.
  FlushDirectoryOf(to);
#endif
  return 0;
}

Error Remove(const char* path) {
  const Changing changing;
  At at;
  Locate(path, &at);
  if (at.error != 0) return at.error;
  if (RetryInterrupted([&] {
        return at.beneath ? Calls().unlinkat(at.directory, at.name, 0)
                          : Calls().unlink(path);
      }) != 0)
    return errno;
  return 0;
}

Error MakeDir(const char* path) {
  At at;
  Locate(path, &at);
  if (at.error != 0) return at.error;
  if (RetryInterrupted([&] {
        return at.beneath ? Calls().mkdirat(at.directory, at.name, 0777)
                          : Calls().mkdir(path, 0777);
      }) != 0)
    return errno;
  return 0;
}

Error RemoveDir(const char* path) {
  At at;
  Locate(path, &at);
  if (at.error != 0) return at.error;
  if (RetryInterrupted([&] {
        return at.beneath
                   ? Calls().unlinkat(at.directory, at.name, AT_REMOVEDIR)
                   : Calls().rmdir(path);
      }) != 0)
    return errno;
  return 0;
}

// ---------------------------------------------------------------------------
// Flushes

Error FlushFile(File file) {
  if (RetryInterrupted([&] { return Calls().fsync(Fd(file)); }) != 0)
    return errno;
  return 0;
}

// Without syncfs the written files were flushed as they were closed, and
// each new name as it was given: the directory itself is what is left.
Error FlushFileSystemOf(const char* directory) {
  const int fd = RetryOpen(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Error error = 0;
#if TARNIS_HAVE_SYNCFS
  if (RetryInterrupted([&] { return Calls().syncfs(fd); }) != 0) error = errno;
#else
  if (RetryInterrupted([&] { return Calls().fsync(fd); }) != 0) error = errno;
#endif
  Calls().close(fd);
  return error;
}

void FlushAll() { Calls().sync(); }

}  // namespace os
