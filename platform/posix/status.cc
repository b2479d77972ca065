// Only POSIX primitives below the seam of os.h: the status of files and
// their times, in the order of windows/status.cc (the stamps, the kind and
// facts of a file, then the seam's status calls); struct stat and timespec
// become the seam's records here (StampOf, FactsFromStat, which the other
// POSIX files call through posix/calls.h) and nowhere else. Nothing else
// belongs here: opening, reading, writing and replacing files are in
// posix/files.cc, listings, the status of their names and the names of
// listed files in posix/listings.cc, the held and kept directories in
// posix/held.cc, the threads that look ahead of a scan in posix/ahead.cc,
// errors, paths and the time zone in posix/system.cc, volumes and the watch
// of a copy's input in posix/volumes.cc, the terminal in posix/console.cc.
// Unlike Windows, no volume here needs its dates kept put.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include "platform/os.h"
#include "platform/posix/ahead.h"
#include "platform/posix/calls.h"

namespace os {

Stamp StampOf(const timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec),
          static_cast<std::int32_t>(t.tv_nsec)};
}

namespace {

Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISDIR(mode)) return Kind::kDirectory;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

}  // namespace

void FactsFromStat(const struct stat& st, Facts* facts) {
  facts->kind = KindOf(st.st_mode);
  facts->size = static_cast<std::uint64_t>(st.st_size);
  facts->footprint = static_cast<std::uint64_t>(st.st_blocks) * 512;
  facts->ioBlock = static_cast<std::uint64_t>(st.st_blksize);
  facts->write = StampOf(st.st_mtim);
  facts->access = StampOf(st.st_atim);
  facts->device = static_cast<std::uint64_t>(st.st_dev);
  facts->inode = static_cast<std::uint64_t>(st.st_ino);
  // No write bit at all: read-only, for root as well.
  facts->readOnly = (st.st_mode & 0222) == 0;
  facts->permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
  facts->owner = static_cast<std::uint32_t>(st.st_uid);
  facts->group = static_cast<std::uint32_t>(st.st_gid);
  facts->change = StampOf(st.st_ctim);
  facts->changeKnown = true;
  facts->links = static_cast<std::uint32_t>(st.st_nlink);
}

// ---------------------------------------------------------------------------
// Status

Error StatusOf(const char* path, bool followLinks, Facts* facts) {
  struct stat st;
  const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  // A status changes nothing: a kept directory spares the walk of the path.
  At at;
  Locate(path, &at);
  if (at.error != 0) return at.error;
  if (RetryInterrupted([&] {
        return Calls().fstatat(at.directory, at.name, &st, flags);
      }) != 0)
    return errno;
  FactsFromStat(st, facts);
  return 0;
}

// One call tells it all here.
Error QuickStatusOf(const char* path, Facts* facts) {
  return StatusOf(path, false, facts);
}

Error StatusOfFile(File file, Facts* facts) {
  struct stat st;
  if (RetryInterrupted([&] { return Calls().fstat(Fd(file), &st); }) != 0)
    return errno;
  FactsFromStat(st, facts);
  return 0;
}

Error ChangeOf(File file, Stamp* change) {
  struct stat st;
  if (RetryInterrupted([&] { return Calls().fstat(Fd(file), &st); }) != 0)
    return errno;
  *change = StampOf(st.st_ctim);
  return 0;
}

}  // namespace os
