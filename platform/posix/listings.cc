// Only POSIX primitives below the seam of os.h: directory listings, the
// status of their names as the listing's directory tells it and the name
// an open file is listed under (never needed here). Nothing else belongs
// here: the status of files is in posix/status.cc, opening and writing
// them in posix/files.cc, the helper threads that look ahead of a listing
// in posix/ahead.cc.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/os.h"
#include "platform/posix/ahead.h"
#include "platform/posix/calls.h"

namespace os {

Error OpenListing(const char* directory, Listing* listing) {
  StopLookingAheadOf(listing);
  listing->stream = nullptr;
  listing->position = listing->filled = 0;
  listing->error = 0;
  const int fd =
      OpenDirectory(directory, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    listing->handle = kNoFile;
    return errno;
  }
  listing->handle = fd;
  return 0;
}

bool NextName(Listing* listing, const char** name, Kind* kind) {
#if !TARNIS_HAVE_GETDENTS64
  // Name by name through the system's stream, which takes over the
  // descriptor; what each entry is stays to be asked.
  if (listing->handle == kNoFile) return false;
  if (listing->stream == nullptr) {
    listing->stream = fdopendir(Fd(listing->handle));
    if (listing->stream == nullptr) {
      listing->error = errno;
      return false;
    }
  }
  errno = 0;
  const dirent* entry = Calls().readdir(static_cast<DIR*>(listing->stream));
  if (entry == nullptr) {
    listing->error = errno;
    return false;
  }
  *name = entry->d_name;
  *kind = Kind::kUnknown;
  return true;
#else
  static_assert(alignof(Listing) >= alignof(struct dirent64) &&
                offsetof(Listing, batch) % alignof(struct dirent64) == 0);
  const bool refill = listing->position >= listing->filled;
  if (refill) {
    BatchEnds(listing);
    const int fd = Fd(listing->handle);
    const ssize_t n = RetryInterrupted([&] {
      return Calls().getdents64(fd, listing->batch, sizeof listing->batch);
    });
    // A directory that fails to list has nothing more to give.
    if (n < 0) listing->error = errno;
    if (n <= 0) return false;
    listing->position = 0;
    listing->filled = static_cast<std::size_t>(n);
  }
  EntryGiven(listing, refill);
  const auto* entry = reinterpret_cast<const struct dirent64*>(
      listing->batch + listing->position);
  listing->position += entry->d_reclen;
  *name = entry->d_name;
  switch (entry->d_type) {
    case DT_REG:
      *kind = Kind::kRegular;
      break;
    case DT_DIR:
      *kind = Kind::kDirectory;
      break;
    case DT_LNK:
      *kind = Kind::kLink;
      break;
    case DT_UNKNOWN:
      *kind = Kind::kUnknown;
      break;
    default:
      *kind = Kind::kOther;
      break;
  }
  return true;
#endif
}

Error StatusInListing(const Listing& listing, const char* name, Facts* facts) {
  if (const AheadResult* ahead = AnsweredStatus(listing, name);
      ahead != nullptr) {
    if (ahead->targetError == 0) FactsFromStat(ahead->target, facts);
    return ahead->targetError;
  }
  struct stat st;
  const int fd = Fd(listing.handle);
  if (RetryInterrupted([&] {
        return Calls().fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return errno;
  FactsFromStat(st, facts);
  return 0;
}

// A listing's status here has the identity already.
Error IdentityInListing(const Listing& listing, const char* name,
                        Facts* facts) {
  return StatusInListing(listing, name, facts);
}

// Every status here has the identity: names need not say which file is
// which.
bool ListedNameOf(File, char*, std::size_t) { return false; }

void CloseListing(Listing* listing) {
  StopLookingAheadOf(listing);
  if (listing->stream != nullptr)
    closedir(static_cast<DIR*>(listing->stream));
  else if (listing->handle != kNoFile)
    Calls().close(Fd(listing->handle));
  listing->stream = nullptr;
  listing->handle = kNoFile;
  listing->position = listing->filled = 0;
}

// A listing here tells names and kinds in one read: nothing cheaper.
Error ListNames(const char* directory, Listing* room, NameVisitor visit,
                void* context) {
  if (const Error error = OpenListing(directory, room); error != 0)
    return error;
  const char* name = nullptr;
  Kind kind = Kind::kUnknown;
  while (NextName(room, &name, &kind)) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!visit(context, name, kind)) break;
  }
  const Error error = room->error;
  CloseListing(room);
  return error;
}

}  // namespace os
