// The system calls of the POSIX primitives, gathered in one table so that a
// test can make a chosen call fail with a chosen errno: it puts a
// captureless lambda in place of the call and ResetCalls puts the system's
// own back. Also what every POSIX file shares besides: the native path size,
// descriptors from the seam's files, and the retried open. Only the POSIX
// files below the seam of os.h include this.
#pragma once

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

// TARNIS_HAVE_...: the calls of one system that CMake found (1) or left
// out (0, TARNIS_PORTABLE_POSIX), each with a plain POSIX way beside it.
#if TARNIS_HAVE_STATFS_TYPE
#include <sys/vfs.h>
#endif
#if TARNIS_HAVE_OPENAT2
#include <linux/openat2.h>
#endif
#if TARNIS_HAVE_INOTIFY
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <cstddef>

#include "platform/os.h"

namespace os {

/// The longest native path the POSIX files hold, with its terminator.
inline constexpr std::size_t kNativePathSize = 4096;

/// How a directory is opened only to reach its files: without the right to
/// read it where the system can (O_PATH), for reading elsewhere.
#if TARNIS_HAVE_O_PATH
inline constexpr int kDirectoryOnly = O_PATH;
#else
inline constexpr int kDirectoryOnly = O_RDONLY;
#endif

/// The descriptor of a file of the seam.
inline int Fd(File file) { return static_cast<int>(file); }

/// Every system call of the POSIX primitives that can fail with an errno,
/// with the system's signature (the variadic ones with their optional
/// argument always given).
struct PosixCalls {
  /// open(2); `mode` matters only with O_CREAT.
  int (*open)(const char* path, int flags, mode_t mode);
  /// openat(2).
  int (*openat)(int directory, const char* path, int flags, mode_t mode);
#if TARNIS_HAVE_OPENAT2
  /// openat2(2), which the C library may not wrap.
  int (*openat2)(int directory, const char* path, const open_how* how);
#endif
  /// close(2).
  int (*close)(int fd);
  /// read(2).
  ssize_t (*read)(int fd, void* buffer, std::size_t count);
  /// write(2).
  ssize_t (*write)(int fd, const void* buffer, std::size_t count);
  /// lseek(2).
  off_t (*lseek)(int fd, off_t offset, int whence);
  /// ftruncate(2).
  int (*ftruncate)(int fd, off_t size);
  /// fcntl(2) with an int argument.
  int (*fcntl)(int fd, int command, int argument);
  /// fstat(2).
  int (*fstat)(int fd, struct stat* status);
  /// fstatat(2), also for stat and lstat (AT_FDCWD).
  int (*fstatat)(int directory, const char* path, struct stat* status,
                 int flags);
  /// faccessat(2); with AT_EACCESS, the checks an open would make.
  int (*faccessat)(int directory, const char* path, int mode, int flags);
  /// futimens(2).
  int (*futimens)(int fd, const timespec times[2]);
  /// utimensat(2).
  int (*utimensat)(int directory, const char* path, const timespec times[2],
                   int flags);
  /// fchown(2).
  int (*fchown)(int fd, uid_t owner, gid_t group);
  /// fchmod(2).
  int (*fchmod)(int fd, mode_t mode);
  /// rename(2).
  int (*rename)(const char* from, const char* to);
  /// unlink(2).
  int (*unlink)(const char* path);
  /// mkdir(2).
  int (*mkdir)(const char* path, mode_t mode);
  /// rmdir(2).
  int (*rmdir)(const char* path);
  /// renameat(2), unlinkat(2) and mkdirat(2): below a held directory.
  int (*renameat)(int fromDirectory, const char* from, int toDirectory,
                  const char* to);
  int (*unlinkat)(int directory, const char* path, int flags);
  int (*mkdirat)(int directory, const char* path, mode_t mode);
#if TARNIS_HAVE_COPY_FILE_RANGE
  /// copy_file_range(2), positions taken from the descriptors when null.
  ssize_t (*copy_file_range)(int in, off64_t* inOffset, int out,
                             off64_t* outOffset, std::size_t length,
                             unsigned flags);
#endif
#if TARNIS_HAVE_GETDENTS64
  /// getdents64(2).
  ssize_t (*getdents64)(int fd, void* buffer, std::size_t size);
#else
  /// readdir(3): null with errno at a failure, null without at the end.
  dirent* (*readdir)(DIR* stream);
#endif
  /// fsync(2).
  int (*fsync)(int fd);
#if TARNIS_HAVE_SYNCFS
  /// syncfs(2).
  int (*syncfs)(int fd);
#endif
  /// sync(2), which cannot fail; here so that a test sees it called.
  void (*sync)();
  /// statvfs(3).
  int (*statvfs)(const char* path, struct statvfs* volume);
#if TARNIS_HAVE_STATFS_TYPE
  /// statfs(2), for the file system's type.
  int (*statfs)(const char* path, struct statfs* volume);
  /// fstatfs(2).
  int (*fstatfs)(int fd, struct statfs* volume);
#endif
#if TARNIS_HAVE_INOTIFY
  /// inotify_init1(2).
  int (*inotify_init1)(int flags);
  /// inotify_add_watch(2).
  int (*inotify_add_watch)(int fd, const char* path, std::uint32_t mask);
  /// inotify_rm_watch(2).
  int (*inotify_rm_watch)(int fd, int watch);
#endif
  /// getrlimit(2).
  int (*getrlimit)(int resource, struct rlimit* limit);
  /// poll(2).
  int (*poll)(pollfd* fds, nfds_t count, int timeout);
  /// dup2(2).
  int (*dup2)(int from, int to);
  /// isatty(3): 0 with errno when `fd` is no terminal.
  int (*isatty)(int fd);
  /// ttyname_r(3): returns the error number itself.
  int (*ttyname_r)(int fd, char* name, std::size_t size);
  /// tcgetattr(3).
  int (*tcgetattr)(int fd, termios* settings);
  /// tcsetattr(3).
  int (*tcsetattr)(int fd, int when, const termios* settings);
  /// tcgetpgrp(3).
  pid_t (*tcgetpgrp)(int fd);
  /// sigaction(2).
  int (*sigaction)(int signalNumber, const struct sigaction* action,
                   struct sigaction* old);
  /// sigprocmask(2).
  int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old);
  /// kill(2).
  int (*kill)(pid_t process, int signalNumber);
  /// raise(3).
  int (*raise)(int signalNumber);
#if TARNIS_HAVE_FAT_ATTRIBUTES
  /// ioctl(2) FAT_IOCTL_GET_ATTRIBUTES: the FAT attribute byte of `fd`.
  int (*fatAttributes)(int fd, std::uint32_t* attributes);
#endif
};

/// The table the POSIX primitives call through; the system's own calls
/// until a test changes a member.
PosixCalls& Calls();
/// Puts the system's own calls back into the table.
void ResetCalls();
/// Forgets which volume MarkedHidden asked last, so that the next name is
/// asked of its volume afresh (at the start of a run, and for tests).
void ForgetMarkedVolume();

/// Calls `call` again for as long as it fails with EINTR (never for close:
/// Linux frees the descriptor even then).
template <typename Call>
auto RetryInterrupted(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

/// open(2) through the table, again for as long as it is interrupted.
inline int RetryOpen(const char* path, int flags, mode_t mode = 0) {
  return RetryInterrupted([&] { return Calls().open(path, flags, mode); });
}

/// The seam's time of a timespec (posix/status.cc).
Stamp StampOf(const timespec& t);
/// The seam's facts of a struct stat (posix/status.cc).
void FactsFromStat(const struct stat& st, Facts* facts);

/// The process's file mode mask. Reading it means setting it, so it is read
/// once, at the start of the run, and kept.
mode_t ProcessUmask();
/// Reads the mask afresh (at the start of a run).
void ReadUmask();

}  // namespace os
