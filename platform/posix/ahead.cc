// Only POSIX primitives below the seam of os.h: the helper threads that
// look ahead of a listing, the count of the run's own changes, and what the
// run keeps of them and of the held directories (ForgetRun). The other
// POSIX files ask them through posix/ahead.h. In the order of
// windows/ahead.cc, which answers probes from a listing without threads:
// the look-ahead itself, what the other POSIX files ask, then the seam's
// calls. Nothing else belongs here: the held and kept directories are in
// posix/held.cc, the files, their status and the listings themselves in
// posix/files.cc, posix/status.cc and posix/listings.cc.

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
// Looking ahead
//
// A scan spends nearly all its time in two status calls and an access check
// per file, each waiting on the kernel alone. Helper threads make them for
// the names of a listing ahead of the walk, which takes their results in
// its own order; the walk still does everything else itself. Helpers only
// ask: they never write, open or print anything. A result is used once,
// and only while it is fresh. The run's own changes (a copy, a removal)
// touch only names the walk has passed and its hidden temporaries, and
// reach another name only through a link: a result stands through them
// when it found both files regular, no link, and of one name each
// (steady); any other begun before a change is asked again by the walk.

constexpr int kAheadEntries = 512;
// Older results are asked again: a file may have been saved meanwhile.
constexpr std::int64_t kAheadFreshness = 20000;  // microseconds
constexpr int kMaxHelpers = 2;
// Threads of its own cost every call of the process a little: they are
// started only once a walk has passed this many entries of one listing.
constexpr int kEntriesBeforeHelpers = 16;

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
  int given = 0;  // entries given before the helpers run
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

// True when a result is too old, or was begun before one of the run's
// changes that it may not have seen.
bool Outdated(const AheadResult& result) {
  return (!result.steady && result.changes != gChanges.load()) ||
         MonotonicMicroseconds() - result.at > kAheadFreshness;
}

// A regular file that no other name shares: no change to another name
// reaches it.
bool OneName(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

void LookAt(AheadResult& result, int listingFd, int sourceFd) {
  result.changes = gChanges.load();
  result.at = MonotonicMicroseconds();
  result.probed = result.answered = result.steady = false;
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
  // The source's links are compared through; a link is followed only once
  // it shows as one, which costs a regular file nothing.
  bool link = false;
  int error = RetryInterrupted([&] {
    return Calls().fstatat(sourceFd, result.name, &st, AT_SYMLINK_NOFOLLOW);
  });
  if (error == 0 && S_ISLNK(st.st_mode)) {
    link = true;
    error = RetryInterrupted(
        [&] { return Calls().fstatat(sourceFd, result.name, &st, 0); });
  }
  if (error != 0) {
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
  result.steady = !link && OneName(result.target) && OneName(st);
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
// What the other POSIX files ask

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
  if (gAhead.resting && ++gAhead.given >= kEntriesBeforeHelpers) {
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
  gAhead.given = 0;
  // Until helpers run, the walk rests them.
  gAhead.resting = gHelpers <= 0;
  if (!gAhead.resting) Publish(listing);
}

void SetLookAheadHelpers(int helpers) { gHelpersWanted = helpers; }

void ForgetRun() {
  StopLookingAhead();
  ForgetMarkedVolume();
  LetGoOfAllDirectories();
}

}  // namespace os
