// Only POSIX primitives below the seam of os.h: opening, reading, writing
// and closing files, their status and times, the kernel's copy, replacing
// and removing, flushes, directory listings and the threads that look
// ahead of a scan; struct stat and timespec become the seam's records here
// and nowhere else. Nothing else belongs
// here: paths, errors, volumes and the time zone are in posix_system.cc.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/os.h"
#include "platform/posix_calls.h"

namespace os {
namespace {

constexpr std::size_t kNativePathSize = 4096;

int Fd(File file) { return static_cast<int>(file); }

Stamp StampOf(const timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec),
          static_cast<std::int32_t>(t.tv_nsec)};
}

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

Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISDIR(mode)) return Kind::kDirectory;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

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
}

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

// The directory to reach `path` from as `*name`: a kept one, or AT_FDCWD
// with the whole path. `keep` keeps the directory when it is not yet kept.
int DirectoryOf(const char* path, const char** name, bool keep = true) {
  *name = path;
  const char* slash = std::strrchr(path, '/');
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
  const int fd = RetryOpen(oldest->path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return AT_FDCWD;
  oldest->fd = fd;
  oldest->length = length;
  oldest->lastUse = ++gKeptClock;
  *name = slash + 1;
  return fd;
}

int OpenForReading(const char* path, int flags) {
  const char* name = path;
  const int directory = DirectoryOf(path, &name);
  if (directory == AT_FDCWD) return RetryOpen(path, flags);
  return RetryInterrupted(
      [&] { return Calls().openat(directory, name, flags, 0); });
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

// ---------------------------------------------------------------------------
// Looking ahead
//
// A scan spends nearly all its time in two status calls and an access check
// per file, each waiting on the kernel alone. Helper threads make them for
// the names of a listing ahead of the walk, which takes their results in
// its own order; the walk still does everything else itself. Helpers only
// ask: they never write, open or print anything. A result is used once,
// and only while it is fresh and no change of the run's own came after
// the helper began it: a name may be a link to the file just copied, so
// after any change the walk asks again itself.

constexpr int kAheadEntries = 512;
// Older results are asked again: a file may have been saved meanwhile.
constexpr std::int64_t kAheadFreshness = 20000;  // microseconds
constexpr int kMaxHelpers = 2;

// Each entry's state, tagged with its batch so that a helper late from an
// earlier batch can never take an entry of a later one.
enum : int { kFree = 0, kWorking = 1, kDone = 2, kSkipped = 3 };
int Tag(unsigned batch, int state) {
  return static_cast<int>((batch & 0x1FFFFFFFu) << 2) | state;
}

// Plain records without initialisers: the table stays in zeroed memory,
// whose pages count only once used.
struct AheadResult {
  const char* name;
  std::int64_t at;        // when the first call was made
  std::uint64_t changes;  // gChanges then
  Error targetError;
  struct stat target;
  bool probed;  // the source's status and check were made
  bool answered;
  Error sourceError;
  struct stat source;
};

std::atomic<int> gAheadState[kAheadEntries];
AheadResult gAheadResults[kAheadEntries];
std::atomic<int> gAheadNext{0};

// What the helpers work on, published under the lock.
pthread_mutex_t gAheadLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gAheadWork = PTHREAD_COND_INITIALIZER;
std::atomic<unsigned> gPublished{0};  // the batch, counted
int gPublishedCount = 0;
int gPublishedListing = -1;
int gPublishedSource = -1;

// The walk's side, which only its thread touches.
struct Ahead {
  Listing* listing = nullptr;
  int sourceFd = -1;
  char source[kNativePathSize];  // without a final '/'
  std::size_t sourceLength = 0;
  unsigned batch = 0;
  int count = 0;     // entries published
  int current = -1;  // the entry NextName gave last
  bool sourceTaken = false;
};
Ahead gAhead;
int gHelpersWanted = -1;
int gHelpers = 0;  // started

// Counts the run's changes of files: created, written, cut, dated, given
// other permissions, renamed or removed. Each is counted once its call has
// returned, so an answer begun at the same count saw it already.
std::atomic<std::uint64_t> gChanges{0};

// Counts the change that the calls of the function holding it make.
struct Changing {
  Changing() = default;
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;
  ~Changing() { gChanges.fetch_add(1); }
};

// True when a result was begun before the run's last change.
bool Outdated(const AheadResult& result) {
  return result.changes != gChanges.load() ||
         MonotonicMicroseconds() - result.at > kAheadFreshness;
}

void LookAt(AheadResult& result, int listingFd, int sourceFd) {
  result.changes = gChanges.load();
  result.at = MonotonicMicroseconds();
  result.probed = result.answered = false;
  struct stat st;
  if (RetryInterrupted([&] {
        return Calls().fstatat(listingFd, result.name, &st,
                               AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    result.targetError = errno;
    return;
  }
  result.targetError = 0;
  result.target = st;
  if (!S_ISREG(st.st_mode)) return;  // the walk leaves it out
  result.probed = true;
  if (RetryInterrupted([&] {
        return Calls().fstatat(sourceFd, result.name, &st, 0);
      }) != 0) {
    result.answered = true;
    result.sourceError = errno;
    return;
  }
  if (!S_ISREG(st.st_mode)) return;  // only an open tells
  result.answered = true;
  if (RetryInterrupted([&] {
        return Calls().faccessat(sourceFd, result.name, R_OK, AT_EACCESS);
      }) != 0) {
    result.sourceError = errno;
    return;
  }
  result.sourceError = 0;
  result.source = st;
}

void* Helper(void*) {
  unsigned seen = 0;
  for (;;) {
    pthread_mutex_lock(&gAheadLock);
    while (gPublished.load(std::memory_order_relaxed) == seen)
      pthread_cond_wait(&gAheadWork, &gAheadLock);
    seen = gPublished.load(std::memory_order_relaxed);
    const int count = gPublishedCount;
    const int listingFd = gPublishedListing;
    const int sourceFd = gPublishedSource;
    pthread_mutex_unlock(&gAheadLock);
    // A later batch ends this one: its entries are not this batch's.
    while (gPublished.load(std::memory_order_relaxed) == seen) {
      const int i = gAheadNext.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) break;
      int expected = Tag(seen, kFree);
      if (!gAheadState[i].compare_exchange_strong(expected, Tag(seen, kWorking),
                                                  std::memory_order_acquire))
        continue;
      LookAt(gAheadResults[i], listingFd, sourceFd);
      gAheadState[i].store(Tag(seen, kDone), std::memory_order_release);
    }
  }
  return nullptr;
}

// A forked child has no helpers: it looks at everything itself.
void NoHelpersInChild() {
  gHelpers = 0;
  gAhead = Ahead{};
  pthread_mutex_init(&gAheadLock, nullptr);
  pthread_cond_init(&gAheadWork, nullptr);
}

// One helper fewer than the processors this process may run on, two at
// most: beyond that the kernel's own locks take the gain.
void StartHelpers() {
  int wanted = gHelpersWanted;
  if (wanted < 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    wanted = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                 ? CPU_COUNT(&cpus) - 1
                 : 0;
  }
  if (wanted > kMaxHelpers) wanted = kMaxHelpers;
  if (gHelpers >= wanted) return;
  static bool forkHandled = false;
  if (!forkHandled) pthread_atfork(nullptr, nullptr, NoHelpersInChild);
  forkHandled = true;
  // Signals stay with the walk's thread, whose handlers clean up.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  while (gHelpers < wanted) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, Helper, nullptr) != 0) break;
    ++gHelpers;
  }
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Waits for the helper that is on entry `i` (a few system calls).
void WaitWhileWorking(int i, int working) {
  for (int spins = 0; gAheadState[i].load(std::memory_order_acquire) == working;
       ++spins) {
    if (spins > 64) sched_yield();
  }
}

// Takes the unstarted entries back and waits for those a helper is on, so
// that the batch may be refilled or the listing closed.
void Retire() {
  if (gAhead.count == 0) return;
  gAheadNext.store(INT_MAX / 2, std::memory_order_relaxed);
  const int free = Tag(gAhead.batch, kFree);
  const int working = Tag(gAhead.batch, kWorking);
  for (int i = 0; i < gAhead.count; ++i) {
    int expected = free;
    if (gAheadState[i].compare_exchange_strong(
            expected, Tag(gAhead.batch, kSkipped), std::memory_order_acquire))
      continue;
    WaitWhileWorking(i, working);
  }
  gAhead.count = 0;
  gAhead.current = -1;
}

// Hands the helpers the names of the batch from its current position on.
void Publish(Listing* listing) {
  ++gAhead.batch;
  const unsigned batch = gAhead.batch;
  int count = 0;
  for (std::size_t at = listing->position;
       at < listing->filled && count < kAheadEntries; ++count) {
    const auto* entry =
        reinterpret_cast<const struct dirent64*>(listing->batch + at);
    at += entry->d_reclen;
    gAheadResults[count].name = entry->d_name;
    // Only what a search can deliver: visible, regular or not told.
    const bool wanted =
        entry->d_name[0] != '.' &&
        (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN);
    gAheadState[count].store(Tag(batch, wanted ? kFree : kSkipped),
                             std::memory_order_relaxed);
  }
  gAhead.count = count;
  gAhead.current = -1;
  gAheadNext.store(0, std::memory_order_relaxed);
  pthread_mutex_lock(&gAheadLock);
  gPublished.store(batch, std::memory_order_relaxed);
  gPublishedCount = count;
  gPublishedListing = Fd(listing->handle);
  gPublishedSource = gAhead.sourceFd;
  pthread_cond_broadcast(&gAheadWork);
  pthread_mutex_unlock(&gAheadLock);
}

// A FUSE driver answers in a daemon that may take one request at a time,
// or not expect several at once: helpers would gain nothing there and
// could meet its faults.
bool WorthLookingAhead(int fd) {
#ifdef __linux__
  constexpr long kFuseMagic = 0x65735546;
  struct statfs volume;
  if (Calls().fstatfs(fd, &volume) != 0) return false;
  return static_cast<long>(volume.f_type) != kFuseMagic;
#else
  (void)fd;
  return true;
#endif
}

void StopLookingAhead() {
  if (gAhead.listing == nullptr) return;
  Retire();
  if (gAhead.sourceFd >= 0) Calls().close(gAhead.sourceFd);
  gAhead.sourceFd = -1;
  gAhead.listing = nullptr;
}

// The current entry's result once a helper has it, if it is still fresh;
// null when the walk must ask itself (it then takes the entry).
const AheadResult* Taken(const char* name) {
  const int i = gAhead.current;
  if (i < 0 || i >= gAhead.count || gAheadResults[i].name != name)
    return nullptr;
  int expected = Tag(gAhead.batch, kFree);
  if (gAheadState[i].compare_exchange_strong(
          expected, Tag(gAhead.batch, kSkipped), std::memory_order_acquire))
    return nullptr;
  const int working = Tag(gAhead.batch, kWorking);
  WaitWhileWorking(i, working);
  if (gAheadState[i].load(std::memory_order_acquire) !=
      Tag(gAhead.batch, kDone))
    return nullptr;
  const AheadResult& result = gAheadResults[i];
  if (Outdated(result)) return nullptr;
  return &result;
}

// The result of the source's probe of the current entry, if `path` names it.
const AheadResult* TakenProbe(const char* path) {
  if (gAhead.listing == nullptr || gAhead.sourceTaken) return nullptr;
  const int i = gAhead.current;
  if (i < 0 || i >= gAhead.count) return nullptr;
  const char* name = gAheadResults[i].name;
  const std::size_t length = gAhead.sourceLength;
  if (std::strncmp(path, gAhead.source, length) != 0 || path[length] != '/' ||
      std::strcmp(path + length + 1, name) != 0)
    return nullptr;
  if (gAheadState[i].load(std::memory_order_acquire) !=
      Tag(gAhead.batch, kDone))
    return nullptr;
  const AheadResult& result = gAheadResults[i];
  if (!result.probed || Outdated(result)) return nullptr;
  gAhead.sourceTaken = true;
  return &result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status

Error StatusOf(const char* path, bool followLinks, Facts* facts) {
  struct stat st;
  const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  // A status changes nothing: a kept directory spares the walk of the path.
  const char* name = path;
  const int directory = DirectoryOf(path, &name, false);
  if (RetryInterrupted(
          [&] { return Calls().fstatat(directory, name, &st, flags); }) != 0)
    return errno;
  FactsFromStat(st, facts);
  return 0;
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

// ---------------------------------------------------------------------------
// Open files

// The status and an access check with the open's own rules (effective ids,
// capabilities, ACLs, a read-only file system, a running program) cost less
// than an open, a status and a close, and say the same of a regular file.
// Anything else may answer an open in its own way (a FIFO, a device without
// a driver): only an open tells.
bool Probe(const char* path, Access access, Facts* facts, Error* error) {
  if (access == Access::kRead) {
    if (const AheadResult* ahead = TakenProbe(path); ahead != nullptr) {
      if (!ahead->answered) return false;
      *error = ahead->sourceError;
      if (*error == 0) FactsFromStat(ahead->source, facts);
      return true;
    }
  }
  const char* name = path;
  const int directory = DirectoryOf(path, &name);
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
  int fd = -1;
  switch (disposition) {
    case Disposition::kExisting:
      fd = access == Access::kRead ? OpenForReading(path, flags)
                                   : RetryOpen(path, flags);
      break;
    case Disposition::kExistingNoLink:
      flags |= O_NOFOLLOW;
      fd = access == Access::kRead ? OpenForReading(path, flags)
                                   : RetryOpen(path, flags);
      break;
    case Disposition::kTruncate:
      fd = RetryOpen(path, flags | O_CREAT | O_TRUNC, mode);
      break;
    case Disposition::kCreateNew:
      fd = RetryOpen(path, flags | O_CREAT | O_EXCL, mode);
      break;
    case Disposition::kOpenOrCreate:
      fd = RetryOpen(path, flags);
      if (fd < 0 && errno == ENOENT)
        fd = RetryOpen(path, flags | O_CREAT | O_EXCL, mode);
      break;
  }
  // Any open but a reading one may have made or cut a file.
  if (access != Access::kRead || disposition != Disposition::kExisting)
    gChanges.fetch_add(1);
  if (fd < 0) return errno;
  MarkNonBlocking(fd, access == Access::kAppend);
  *file = fd;
  return 0;
}

Error Close(File file) {
  const int fd = Fd(file);
  if (fd >= 0 && fd < kTracked) gNonBlocking[fd / 64] &= ~BitOf(fd);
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
  if (RetryInterrupted([&] {
        return Calls().utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return errno;
  return 0;
}

// ---------------------------------------------------------------------------
// Copies and replacements

Error KernelCopy(File in, File out, std::uint64_t size, std::size_t piece,
                 CopyProgress progress, bool* unsupported) {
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
}

void KeepOwnerAndPermissions(File file, const Facts& replaced) {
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
}

Error Replace(const char* from, const char* to) {
  const Changing changing;
  if (RetryInterrupted([&] { return Calls().rename(from, to); }) != 0)
    return errno;
  return 0;
}

Error Remove(const char* path) {
  const Changing changing;
  if (RetryInterrupted([&] { return Calls().unlink(path); }) != 0) return errno;
  return 0;
}

Error MakeDir(const char* path) {
  if (RetryInterrupted([&] { return Calls().mkdir(path, 0777); }) != 0)
    return errno;
  return 0;
}

Error RemoveDir(const char* path) {
  if (RetryInterrupted([&] { return Calls().rmdir(path); }) != 0) return errno;
  return 0;
}

// ---------------------------------------------------------------------------
// Flushes

Error FlushFile(File file) {
  if (RetryInterrupted([&] { return Calls().fsync(Fd(file)); }) != 0)
    return errno;
  return 0;
}

Error FlushFileSystemOf(const char* directory) {
  const int fd = RetryOpen(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Error error = 0;
  if (RetryInterrupted([&] { return Calls().syncfs(fd); }) != 0) error = errno;
  Calls().close(fd);
  return error;
}

void FlushAll() { Calls().sync(); }

// ---------------------------------------------------------------------------
// Listings

Error OpenListing(const char* directory, Listing* listing) {
  if (gAhead.listing == listing) StopLookingAhead();
  listing->position = listing->filled = 0;
  listing->error = 0;
  const int fd = RetryOpen(
      directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    listing->handle = kNoFile;
    return errno;
  }
  listing->handle = fd;
  return 0;
}

bool NextName(Listing* listing, const char** name, Kind* kind) {
  static_assert(alignof(Listing) >= alignof(struct dirent64) &&
                offsetof(Listing, batch) % alignof(struct dirent64) == 0);
  const bool ahead = gAhead.listing == listing;
  if (listing->position >= listing->filled) {
    if (ahead) Retire();
    const int fd = Fd(listing->handle);
    const ssize_t n = RetryInterrupted([&] {
      return Calls().getdents64(fd, listing->batch, sizeof listing->batch);
    });
    // A directory that fails to list has nothing more to give.
    if (n < 0) listing->error = errno;
    if (n <= 0) return false;
    listing->position = 0;
    listing->filled = static_cast<std::size_t>(n);
    if (ahead) Publish(listing);
  } else if (ahead && gAhead.current + 1 >= gAhead.count) {
    Retire();
    Publish(listing);
  }
  if (ahead) {
    ++gAhead.current;
    gAhead.sourceTaken = false;
  }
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
}

Error StatusInListing(const Listing& listing, const char* name, Facts* facts) {
  if (gAhead.listing == &listing) {
    if (const AheadResult* ahead = Taken(name); ahead != nullptr) {
      if (ahead->targetError == 0) FactsFromStat(ahead->target, facts);
      return ahead->targetError;
    }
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

void LookAhead(Listing* listing, const char* directory) {
  StopLookingAhead();
  if (directory == nullptr || listing->handle == kNoFile || gHelpersWanted == 0)
    return;
  StartHelpers();
  if (gHelpers <= 0) return;
  std::size_t length = std::strlen(directory);
  while (length > 0 && directory[length - 1] == '/') --length;
  if (length == 0 || length >= sizeof gAhead.source) return;
  std::memcpy(gAhead.source, directory, length);
  gAhead.source[length] = '\0';
  const int fd = RetryOpen(gAhead.source, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the walk's own calls will say why
  if (!WorthLookingAhead(fd) || !WorthLookingAhead(Fd(listing->handle))) {
    Calls().close(fd);
    return;
  }
  gAhead.sourceFd = fd;
  gAhead.sourceLength = length;
  gAhead.listing = listing;
  Publish(listing);
}

void SetLookAheadHelpers(int helpers) { gHelpersWanted = helpers; }

void CloseListing(Listing* listing) {
  if (gAhead.listing == listing) StopLookingAhead();
  if (listing->handle != kNoFile) Calls().close(Fd(listing->handle));
  listing->handle = kNoFile;
  listing->position = listing->filled = 0;
}

}  // namespace os
