// Only POSIX primitives below the seam of os.h, those that keep directories
// open for the calls on the paths in them: the walk's held directories
// (HoldDirectory, LetGoOfDirectory), through which every path below them
// resolves (so that a directory swapped for a link while the run is in it
// is never followed), and the two directories kept open for the files read
// next. The other POSIX files ask them through posix/ahead.h (Locate,
// OpenDirectory). Nothing else belongs here: the files are in
// posix/files.cc, the threads that look ahead of a listing in
// posix/ahead.cc. windows/held.cc is the twin.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/posix/ahead.h"

#if TARNIS_HAVE_OPENAT2
#include <linux/openat2.h>
#endif

#include "platform/os.h"
#include "platform/posix/calls.h"

namespace os {
namespace {

// ---------------------------------------------------------------------------
// Kept directories

// The directories of the last files opened or probed for reading stay
// open, so that the next file there (the walk looks at every source file of
// one directory in turn) is found without walking the whole path again. Two
// of them: a copy alternates between the source's and the target's
// directory. Only reads and probes go this way; everything that creates or
// writes names its file by path.
struct KeptDirectory {
  char path[kNativePathSize];
  std::size_t length = 0;
  int fd = -1;
  unsigned lastUse = 0;
};
KeptDirectory gKept[2];
unsigned gKeptClock = 0;

// ---------------------------------------------------------------------------
// Held directories
//
// Each directory the walk enters is opened from the one above it, a link
// not followed, and held from that check until the walk leaves it. A path
// below a held directory is never walked again by name: its calls start
// from the deepest held directory on it, and any directories between are
// opened from there, again without following a link. A directory that is
// moved away and replaced by a link meanwhile is then either still the one
// held or refused; nothing outside it is reached.
struct HeldDirectory {
  char path[kNativePathSize];
  std::size_t length;
  int fd;
  dev_t device;  // with `inode`, which directory it is
  ino_t inode;
};
// Two per level (the target's and the source's); a walk deeper than that
// says its directories cannot be looked at.
constexpr int kMaxHeld = 256;
HeldDirectory gHeld[kMaxHeld];
int gHeldCount = 0;

// The length of `path` without its final separators (a root keeps one).
std::size_t WithoutFinalSeparators(const char* path, std::size_t length) {
  while (length > 1 && path[length - 1] == '/') --length;
  return length;
}

// The deepest held directory that the directory `path[0, length)` is or
// lies in; null when none.
const HeldDirectory* HeldAbove(const char* path, std::size_t length) {
  const HeldDirectory* deepest = nullptr;
  for (int i = 0; i < gHeldCount; ++i) {
    const HeldDirectory& held = gHeld[i];
    if (held.length > length ||
        std::memcmp(held.path, path, held.length) != 0 ||
        (held.length < length && path[held.length] != '/' &&
         held.path[held.length - 1] != '/'))
      continue;
    if (deepest == nullptr || held.length > deepest->length) deepest = &held;
  }
  return deepest;
}

bool IsDirectory(int fd) {
  struct stat st;
  return Calls().fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the directories `rest` ('/'-separated, below `from`) one by one,
// none through a link and none above `from`; -1 with errno.
int OpenStepByStep(int from, char* rest) {
  int fd = from;
  char* step = rest;
  while (*step != '\0') {
    char* end = std::strchr(step, '/');
    if (end != nullptr) *end = '\0';
    int next = -2;  // nothing to open for this step
    if (std::strcmp(step, "..") == 0) {
      errno = EXDEV;
      next = -1;
    } else if (*step != '\0' && std::strcmp(step, ".") != 0) {
      next = RetryInterrupted([&] {
        return Calls().openat(
            fd, step, kDirectoryOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      });
      // O_PATH with O_NOFOLLOW may open a link as itself.
      if (next >= 0 && !IsDirectory(next)) {
        Calls().close(next);
        errno = ENOTDIR;
        next = -1;
      }
    }
    if (next != -2) {
      const int error = errno;
      if (fd != from) Calls().close(fd);
      if (next < 0) {
        errno = error;
        return -1;
      }
      fd = next;
    }
    if (end == nullptr) break;
    step = end + 1;
  }
  if (fd != from) return fd;
  return RetryInterrupted([&] {
    return Calls().openat(from, ".", kDirectoryOnly | O_DIRECTORY | O_CLOEXEC,
                          0);
  });
}

// The same in one call where the kernel resolves a path beneath a
// directory without links; per step where it cannot.
int OpenBelow(int from, char* rest) {
#if TARNIS_HAVE_OPENAT2
  open_how how{};
  how.flags = kDirectoryOnly | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const int beneath =
      RetryInterrupted([&] { return Calls().openat2(from, rest, &how); });
  if (beneath < 0 && errno == ELOOP) errno = ENOTDIR;
  if (beneath >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
    return beneath;
#endif
  // A link on the way is no directory of the walk's.
  const int fd = OpenStepByStep(from, rest);
  if (fd < 0 && errno == ELOOP) errno = ENOTDIR;
  return fd;
}

}  // namespace

namespace {

// The directory to reach `path`, whose last '/' is `slash` (or null), from
// as `*name`: a kept one, or AT_FDCWD with the whole path. `keep` keeps the
// directory when it is not yet kept.
int KeptDirectoryOf(const char* path, const char* slash, const char** name,
                    bool keep) {
  *name = path;
  // A directory named with its final slash is no name inside a kept one.
  if (slash == nullptr || slash == path || slash[1] == '\0') return AT_FDCWD;
  const std::size_t length = static_cast<std::size_t>(slash - path);
  if (length >= kNativePathSize) return AT_FDCWD;
  KeptDirectory* oldest = &gKept[0];
  for (KeptDirectory& kept : gKept) {
    if (kept.fd >= 0 && kept.length == length &&
        std::memcmp(kept.path, path, length) == 0) {
      kept.lastUse = ++gKeptClock;
      *name = slash + 1;
      return kept.fd;
    }
    if (kept.lastUse < oldest->lastUse) oldest = &kept;
  }
  if (!keep) return AT_FDCWD;
  if (oldest->fd >= 0) Calls().close(oldest->fd);
  oldest->fd = -1;
  std::memcpy(oldest->path, path, length);
  oldest->path[length] = '\0';
  const int fd =
      RetryOpen(oldest->path, kDirectoryOnly | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return AT_FDCWD;
  oldest->fd = fd;
  oldest->length = length;
  oldest->lastUse = ++gKeptClock;
  *name = slash + 1;
  return fd;
}

}  // namespace

At::~At() {
  if (opened >= 0) Calls().close(opened);
}

void Locate(const char* path, At* at, bool keep) {
  const std::size_t whole = std::strlen(path);
  const bool directory = whole > 0 && path[whole - 1] == '/';
  const char* slash = directory ? path + whole - 1 : std::strrchr(path, '/');
  std::size_t length =
      slash == nullptr ? 0 : WithoutFinalSeparators(path, slash - path + 1);
  if (slash == path) length = 1;  // in the root
  const HeldDirectory* held =
      gHeldCount == 0 || length == 0 ? nullptr : HeldAbove(path, length);
  if (held == nullptr) {
    at->name = path;
    at->directory =
        directory ? AT_FDCWD : KeptDirectoryOf(path, slash, &at->name, keep);
    return;
  }
  at->beneath = true;
  at->name = directory ? "." : slash + 1;
  at->directory = held->fd;
  if (length == held->length) return;
  char rest[kNativePathSize];
  const std::size_t restLength = length - held->length;
  std::memcpy(rest, path + held->length, restLength);
  rest[restLength] = '\0';
  at->opened = OpenBelow(held->fd, rest[0] == '/' ? rest + 1 : rest);
  if (at->opened < 0) {
    at->error = errno;
    at->directory = -1;
    return;
  }
  at->directory = at->opened;
}

int OpenDirectory(const char* path, int flags) {
  At at;
  Locate(path, &at);
  if (at.error != 0) {
    errno = at.error;
    return -1;
  }
  if (at.beneath) flags |= O_NOFOLLOW;
  const int fd = RetryInterrupted([&] {
    return Calls().openat(at.directory, at.name, flags | O_DIRECTORY, 0);
  });
  if (fd >= 0 || errno != EACCES || !at.beneath || at.opened >= 0 ||
      std::strcmp(at.name, ".") != 0)
    return fd;
  // A held directory that may be read but not searched: "." cannot be
  // looked up in it. It is opened by its name in the directory above, and
  // only if that is still the directory held.
  const std::size_t length = WithoutFinalSeparators(path, std::strlen(path));
  const HeldDirectory* held = HeldAbove(path, length);
  char own[kNativePathSize];
  if (held == nullptr || held->length != length || length >= sizeof own) {
    errno = EACCES;
    return -1;
  }
  std::memcpy(own, path, length);
  own[length] = '\0';
  const dev_t device = held->device;
  const ino_t inode = held->inode;
  At above;
  Locate(own, &above);
  if (above.error != 0) {
    errno = above.error;
    return -1;
  }
  const int again = RetryInterrupted([&] {
    return Calls().openat(
        above.directory, above.name,
        flags | O_DIRECTORY | (above.beneath ? O_NOFOLLOW : 0), 0);
  });
  struct stat st;
  if (again < 0 || (Calls().fstat(again, &st) == 0 && st.st_dev == device &&
                    st.st_ino == inode))
    return again;
  Calls().close(again);
  errno = ENOTDIR;
  return -1;
}

Error HoldDirectory(const char* path, bool followLinks, Facts* facts) {
  char own[kNativePathSize];
  std::size_t length = std::strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  if (length >= sizeof own) return ENAMETOOLONG;
  std::memcpy(own, path, length);
  own[length] = '\0';
  At at;
  if (!followLinks) {
    Locate(own, &at);
    if (at.error != 0) return at.error;
  } else {
    at.name = own;
  }
  const int fd = RetryInterrupted([&] {
    return Calls().openat(at.directory, at.name,
                          kDirectoryOnly | O_DIRECTORY | O_CLOEXEC |
                              (followLinks ? 0 : O_NOFOLLOW),
                          0);
  });
  if (fd < 0) {
    // A link or no directory, or one that only O_PATH could open without
    // the right to read it: what it is, as its status tells, not held. The
    // calls below it still start from the held directory above.
    const Error error = errno;
    if (error != ELOOP && error != ENOTDIR && error != EACCES) return error;
    struct stat st;
    if (RetryInterrupted([&] {
          return Calls().fstatat(at.directory, at.name, &st,
                                 followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
        }) != 0)
      return errno;
    FactsFromStat(st, facts);
    if (error != EACCES && facts->kind == Kind::kDirectory)
      facts->kind = Kind::kOther;
    return 0;
  }
  struct stat st;
  Error error = 0;
  if (RetryInterrupted([&] { return Calls().fstat(fd, &st); }) != 0) {
    error = errno;
  } else {
    FactsFromStat(st, facts);
    // O_PATH with O_NOFOLLOW opens a link as itself.
    if (facts->kind != Kind::kDirectory) {
      Calls().close(fd);
      return 0;
    }
    error = KeepHeld(own, fd, st);
  }
  if (error != 0) Calls().close(fd);
  return error;
}

Error KeepHeld(const char* path, int fd, const struct stat& status) {
  const std::size_t length = WithoutFinalSeparators(path, std::strlen(path));
  if (length >= kNativePathSize) return ENAMETOOLONG;
  if (gHeldCount == kMaxHeld) return EMFILE;
  HeldDirectory& held = gHeld[gHeldCount];
  std::memcpy(held.path, path, length);
  held.path[length] = '\0';
  held.length = length;
  held.fd = fd;
  held.device = status.st_dev;
  held.inode = status.st_ino;
  ++gHeldCount;
  return 0;
}

void LetGoOfDirectory(const char* path) {
  const std::size_t length = WithoutFinalSeparators(path, std::strlen(path));
  for (int i = gHeldCount; i-- > 0;) {
    if (gHeld[i].length != length ||
        std::memcmp(gHeld[i].path, path, length) != 0)
      continue;
    Calls().close(gHeld[i].fd);
    for (int j = i + 1; j < gHeldCount; ++j) {
      std::memcpy(gHeld[j - 1].path, gHeld[j].path, gHeld[j].length + 1);
      gHeld[j - 1].length = gHeld[j].length;
      gHeld[j - 1].fd = gHeld[j].fd;
      gHeld[j - 1].device = gHeld[j].device;
      gHeld[j - 1].inode = gHeld[j].inode;
    }
    --gHeldCount;
    return;
  }
}

void LetGoOfAllDirectories() {
  for (int i = 0; i < gHeldCount; ++i) Calls().close(gHeld[i].fd);
  gHeldCount = 0;
  for (KeptDirectory& kept : gKept) {
    if (kept.fd >= 0) Calls().close(kept.fd);
    kept.fd = -1;
    kept.length = 0;
    kept.lastUse = 0;
  }
  gKeptClock = 0;
}

}  // namespace os
