// The POSIX primitives make their system calls through the table, so that a
// fault put there reaches the caller as that call's errno.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/posix/calls.h"
#include "tests/test_util.h"

namespace {

// State of the faulty calls: captureless lambdas cannot hold their own.
int gInterrupts = 0;
bool gCloseFailed = false;

// Opens `path`, asks its status, moves one byte and closes it: the first
// error on the way, 0 when there is none.
os::Error UseFile(const std::string& path, os::Access access) {
  os::File file = os::kNoFile;
  os::Error error =
      os::Open(path.c_str(), access, os::Disposition::kExisting, &file);
  if (error != 0) return error;
  os::Facts facts;
  error = os::StatusOfFile(file, &facts);
  char byte = 'x';
  std::size_t moved = 0;
  if (error == 0 && access == os::Access::kRead)
    error = os::Read(file, &byte, 1, &moved);
  if (error == 0 && access == os::Access::kWrite)
    error = os::Write(file, &byte, 1, &moved);
  if (error == 0 && moved != 1) error = -1;
  const os::Error closed = os::Close(file);
  return error != 0 ? error : closed;
}

TEST(PosixCallsTest, AFaultInTheTableReachesTheCaller) {
  struct Case {
    const char* what;
    void (*install)(os::PosixCalls& calls);
    os::Access access;
    os::Error expected;
  };
  const Case cases[] = {
      {"open fails",
       [](os::PosixCalls& calls) {
         calls.open = [](const char*, int, mode_t) {
           errno = EMFILE;
           return -1;
         };
       },
       os::Access::kWrite, EMFILE},
      {"openat fails (the kept directory)",
       [](os::PosixCalls& calls) {
         calls.openat = [](int, const char*, int, mode_t) {
           errno = EACCES;
           return -1;
         };
       },
       os::Access::kRead, EACCES},
      {"fstat fails",
       [](os::PosixCalls& calls) {
         calls.fstat = [](int, struct stat*) {
           errno = EIO;
           return -1;
         };
       },
       os::Access::kRead, EIO},
      {"read fails",
       [](os::PosixCalls& calls) {
         calls.read = [](int, void*, std::size_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       os::Access::kRead, EIO},
      {"read is interrupted once: retried",
       [](os::PosixCalls& calls) {
         gInterrupts = 1;
         calls.read = [](int fd, void* buffer, std::size_t count) -> ssize_t {
           if (gInterrupts-- > 0) {
             errno = EINTR;
             return -1;
           }
           return ::read(fd, buffer, count);
         };
       },
       os::Access::kRead, 0},
      {"write stores nothing: the medium is full",
       [](os::PosixCalls& calls) {
         calls.write = [](int, const void*, std::size_t) -> ssize_t {
           return 0;
         };
       },
       os::Access::kWrite, ENOSPC},
      // As Linux does: the descriptor is gone all the same, so a retry
      // would report EBADF instead.
      {"close is interrupted: never retried",
       [](os::PosixCalls& calls) {
         gCloseFailed = false;
         calls.close = [](int fd) {
           if (gCloseFailed) return ::close(fd);
           gCloseFailed = true;
           ::close(fd);
           errno = EINTR;
           return -1;
         };
       },
       os::Access::kWrite, EINTR},
  };
  test::TempDir dir;
  const std::string path = dir / "FILE.TXT";
  test::WriteFile(path, "content");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.install(os::Calls());
    const os::Error error = UseFile(path, c.access);
    os::ResetCalls();
    EXPECT_EQ(error, c.expected) << std::strerror(error);
    // The system's own calls are back.
    EXPECT_EQ(UseFile(path, c.access), 0);
  }
}

}  // namespace
