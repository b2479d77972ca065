// Only POSIX primitives below the seam of os.h, those that keep directories
// open for the calls on the paths in them: the walk's held directories,
// through which every path below them resolves (so that a directory swapped
// for a link while the run is in it is never followed), the two
// directories kept open for the files read next, and the helper threads
// that look ahead of a listing. posix/files.cc asks them through
// posix/ahead.h; the files, their status and the listings themselves live
// there.

#include "platform/posix/ahead.h"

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
// A walk that changes files outdates every answer found ahead of it: while
// it does, the helpers rest, until it has passed this many entries without
// a change.
constexpr int kQuietEntries = 16;

// Each entry's state, tagged with its batch so that a helper late from an
// earlier batch can never take an entry of a later one.
enum : int { kFree = 0, kWorking = 1, kDone = 2, kSkipped = 3 };
int Tag(unsigned batch, int state) {
  return static_cast<int>((batch & 0x1FFFFFFFu) << 2) | state;
}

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
  std::uint64_t changesSeen = 0;  // the count of changes at the last entry
  int quiet = 0;                  // entries given since the last change
  bool resting = false;
};
Ahead gAhead;
int gHelpersWanted = -1;
int gHelpers = 0;  // started

// The run's changes of files (CountChange). Each is counted once its call
// has returned, so an answer begun at the same count saw it already.
std::atomic<std::uint64_t> gChanges{0};

// How often the walk asked about the entry the helpers had in hand.
LookAheadMatches gMatches;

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
int HelpersWanted() {
  int wanted = gHelpersWanted;
  if (wanted < 0) {
#if TARNIS_HAVE_SCHED_GETAFFINITY
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    wanted = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                 ? CPU_COUNT(&cpus) - 1
                 : 0;
#else
    wanted = 0;   // with the processors unknown, helpers could only slow it
#endif
  }
  return wanted > kMaxHelpers ? kMaxHelpers : wanted;
}

void StartHelpers() {
  const int wanted = HelpersWanted();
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
#if TARNIS_HAVE_GETDENTS64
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
#else
  (void)listing;  // a listing read name by name has no batch to hand on
#endif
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
// Where a FUSE mount cannot be told, or names come one at a time, there is
// no looking ahead.
bool WorthLookingAhead(int fd) {
#if TARNIS_HAVE_STATFS_TYPE && TARNIS_HAVE_GETDENTS64
  constexpr long kFuseMagic = 0x65735546;
  struct statfs volume;
  if (Calls().fstatfs(fd, &volume) != 0) return false;
  return static_cast<long>(volume.f_type) != kFuseMagic;
#else
  (void)fd;
  return false;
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
  ++gMatches.statuses;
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
  ++gMatches.probes;
  // Asked once: the walk's own answer, or a second look before a copy,
  // must never be followed by an answer older than itself.
  gAhead.sourceTaken = true;
  if (gAheadState[i].load(std::memory_order_acquire) !=
      Tag(gAhead.batch, kDone))
    return nullptr;
  const AheadResult& result = gAheadResults[i];
  if (!result.probed || Outdated(result)) return nullptr;
  return &result;
}

}  // namespace

// ---------------------------------------------------------------------------
// What posix/files.cc asks

namespace {

// The directory to reach `path` from as `*name`: a kept one, or AT_FDCWD
// with the whole path. `keep` keeps the directory when it is not yet kept.
int KeptDirectoryOf(const char* path, const char** name, bool keep) {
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
        directory ? AT_FDCWD : KeptDirectoryOf(path, &at->name, keep);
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

void CountChange() { gChanges.fetch_add(1); }

void StopLookingAheadOf(const Listing* listing) {
  if (gAhead.listing == listing) StopLookingAhead();
}

void BatchEnds(const Listing* listing) {
  if (gAhead.listing == listing) Retire();
}

void EntryGiven(Listing* listing, bool refilled) {
  if (gAhead.listing != listing) return;
  gAhead.sourceTaken = false;
  bool resumed = false;
  const std::uint64_t changes = gChanges.load();
  if (changes != gAhead.changesSeen) {
    gAhead.changesSeen = changes;
    gAhead.quiet = 0;
    if (!gAhead.resting) Retire();
    gAhead.resting = true;
  } else if (gAhead.resting && ++gAhead.quiet >= kQuietEntries) {
    // Threads of its own cost every call of the process a little: they are
    // started only once a walk goes on without changes.
    StartHelpers();
    gAhead.resting = gHelpers <= 0;
    resumed = !gAhead.resting;
  }
  if (gAhead.resting) {
    if (refilled) Retire();
    return;
  }
  if (refilled) {
    Publish(listing);
  } else if (resumed || gAhead.current + 1 >= gAhead.count) {
    Retire();
    Publish(listing);
  }
  ++gAhead.current;
}

const AheadResult* AnsweredStatus(const Listing& listing, const char* name) {
  return gAhead.listing == &listing ? Taken(name) : nullptr;
}

const AheadResult* AnsweredProbe(const char* path) { return TakenProbe(path); }

LookAheadMatches MatchesSoFar() { return gMatches; }

// ---------------------------------------------------------------------------
// The seam's calls

void LookAhead(Listing* listing, const char* directory) {
  StopLookingAhead();
  if (directory == nullptr || listing->handle == kNoFile || gHelpersWanted == 0)
    return;
  if (HelpersWanted() <= 0) return;
  std::size_t length = std::strlen(directory);
  while (length > 0 && directory[length - 1] == '/') --length;
  if (length == 0 || length >= sizeof gAhead.source) return;
  std::memcpy(gAhead.source, directory, length);
  gAhead.source[length] = '\0';
  const int fd = OpenDirectory(gAhead.source, kDirectoryOnly | O_CLOEXEC);
  if (fd < 0) return;  // the walk's own calls will say why
  if (!WorthLookingAhead(fd) || !WorthLookingAhead(Fd(listing->handle))) {
    Calls().close(fd);
    return;
  }
  gAhead.sourceFd = fd;
  gAhead.sourceLength = length;
  gAhead.listing = listing;
  gAhead.changesSeen = gChanges.load();
  gAhead.quiet = 0;
  // Until helpers run, the walk rests them as it would after a change.
  gAhead.resting = gHelpers <= 0;
  if (!gAhead.resting) Publish(listing);
}

void SetLookAheadHelpers(int helpers) { gHelpersWanted = helpers; }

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

void ForgetRun() {
  StopLookingAhead();
  ForgetMarkedVolume();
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
