// The lock beside the record that -k keeps, and nothing else: this run's
// tag and its lock's text, taking the lock (waiting for a run that holds
// it, breaking one that a run left), and letting it go. The public calls
// are in record.cc, the file format in record_format.cc, reading and
// storing on the medium in record_store.cc, what they share in
// record_internal.h.
#include <cstring>
#include <ctime>

#include "sync/record_internal.h"

namespace record {
namespace {

std::uint64_t Fnv(std::uint64_t hash, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= p[i];
    hash *= 1099511628211u;
  }
  return hash;
}

}  // namespace

// This run's tag and its lock's text: made once, with the identity.
void MakeTag() {
  Record& r = gRecord;
  const std::uint64_t process = ProcessNumber();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::uint64_t hash = 14695981039346656037u;
  hash = Fnv(hash, r.identity, r.identityLength);
  hash = Fnv(hash, &process, sizeof process);
  hash = Fnv(hash, &now, sizeof now);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kTagDigits; ++i)
    r.tag[i] = kHex[(hash >> (4 * i)) & 15];
  r.tag[kTagDigits] = '\0';
  std::size_t n = Append(r.lockText, 0, "tarnis lock\n");
  n = Append(r.lockText, n, r.tag);
  n = Append(r.lockText, n, "\n");
  n = AppendNumber(r.lockText, n, process);
  n = Append(r.lockText, n, "\n");
  n = Append(r.lockText, n, r.identity);
  n = Append(r.lockText, n, "\n");
  n = Append(r.lockText, n, r.computer);
  r.lockTextLength = Append(r.lockText, n, "\n");
}

// `path` with the record's directory and `name` in place of the record's
// name, which is no shorter.
void Beside(char (&out)[kPathSize], const char* name) {
  const Record& r = gRecord;
  const std::size_t dir = std::strlen(r.path) - (sizeof kRecordName - 1);
  std::memcpy(out, r.path, dir);
  std::memcpy(out + dir, name, std::strlen(name) + 1);
}

namespace {

// What a lock file says: its text and when it was last written.
struct LockSeen {
  bool there = false;
  char text[kLockTextSize];
  std::size_t length = 0;
  FDATE date{};
  FTIME time{};
};

void LookAtLock(const char* path, LockSeen* seen) {
  FILESTATUS status{};
  const USHORT read =
      ReadSmallFile(path, reinterpret_cast<unsigned char*>(seen->text),
                    sizeof seen->text - 1, &seen->length, &status);
  seen->there = read != ERROR_FILE_NOT_FOUND && read != ERROR_PATH_NOT_FOUND;
  if (read != NO_ERROR) seen->length = 0;
  seen->text[seen->length] = '\0';
  seen->date = status.fdateLastWrite;
  seen->time = status.ftimeLastWrite;
}

bool SameLock(const LockSeen& a, const LockSeen& b) {
  return a.there == b.there && a.length == b.length &&
         std::memcmp(a.text, b.text, a.length) == 0 &&
         a.date.word == b.date.word && a.time.word == b.time.word;
}

// The `index`-th line of a lock's text (from 0), in `out`; false past the
// last.
bool LockLine(const LockSeen& seen, int index, char* out,
              std::size_t capacity) {
  const char* p = seen.text;
  for (int i = 0; i < index; ++i) {
    p = std::strchr(p, '\n');
    if (p == nullptr) return false;
    ++p;
  }
  const char* end = std::strchr(p, '\n');
  if (end == nullptr) return false;
  const std::size_t length = static_cast<std::size_t>(end - p);
  if (length >= capacity) return false;
  std::memcpy(out, p, length);
  out[length] = '\0';
  return true;
}

// True when a run of this computer whose process has ended left the lock.
bool LeftByEndedRun(const LockSeen& seen) {
  const Record& r = gRecord;
  char process[24];
  char identity[kNameSize];
  if (!LockLine(seen, 2, process, sizeof process) ||
      !LockLine(seen, 3, identity, sizeof identity) ||
      std::strcmp(identity, r.identity) != 0 || process[0] == '\0')
    return false;
  std::uint64_t id = 0;
  for (const char* c = process; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || id > 0xFFFFFFFFFFFu) return false;
    id = id * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return id != ProcessNumber() && !ProcessRunning(id);
}

std::int64_t SecondsNow() {
  FDATE date{};
  FTIME time{};
  PackTime(static_cast<std::int64_t>(std::time(nullptr)), &date, &time);
  return UnpackTime(date, time);
}

// A lock made long before now, by the clock of the medium's file system.
bool LongAgo(const LockSeen& seen) {
  return seen.date.word != 0 &&
         SecondsNow() - UnpackTime(seen.date, seen.time) > kLockOldSeconds;
}

// How a stale lock's breaking went.
enum class Broken { kGone, kBusy, kStays };

// Takes away the stale lock `stale` when it is still there as seen: one
// run at a time does, under a lock of its own, so that a lock made anew
// meanwhile is never taken for the stale one. Its run's temporary goes too.
// kBusy: another run breaks it; kStays, with `why`: it cannot be taken away.
Broken BreakLock(const LockSeen& stale, USHORT* why) {
  Record& r = gRecord;
  *why = CreateLock(r.breakPath, r.lockText, r.lockTextLength);
  if (*why != NO_ERROR) {
    // Held by another run that breaks it; or left by one ended meanwhile.
    LockSeen breaking;
    LookAtLock(r.breakPath, &breaking);
    if (!breaking.there) return Broken::kStays;
    if (LeftByEndedRun(breaking) || LongAgo(breaking))
      DosDelete(r.breakPath, 0);
    return Broken::kBusy;
  }
  LockSeen now;
  LookAtLock(r.lockPath, &now);
  if (SameLock(now, stale)) {
    char tag[kTagDigits + 1];
    if (LockLine(stale, 1, tag, sizeof tag) && std::strlen(tag) == kTagDigits) {
      char stem[sizeof kRecordName];
      std::size_t n = Append(stem, 0, kTemporaryStem);
      Append(stem, n, tag);
      char temporary[kPathSize];
      Beside(temporary, stem);
      DosDelete(temporary, 0);
    }
    *why = DosDelete(r.lockPath, 0);
  }
  DropLock(r.breakPath);
  return *why == NO_ERROR ? Broken::kGone : Broken::kStays;
}

}  // namespace

// Takes the record's lock: made anew by this run, or taken over from one
// that a run left behind when it was ended; waits for a run that holds it,
// up to `patience` seconds of it unchanged. The code of why not.
USHORT TakeLock(int patience) {
  Record& r = gRecord;
  LockSeen last;
  int unchanged = 0;  // milliseconds the lock has been seen as `last`
  int vanished = 0;   // times the lock was gone when looked at
  for (;;) {
    const USHORT made = CreateLock(r.lockPath, r.lockText, r.lockTextLength);
    if (made == NO_ERROR) return NO_ERROR;
    LockSeen seen;
    LookAtLock(r.lockPath, &seen);
    // Gone meanwhile: made again at once. Not made for another reason: the
    // record cannot be written there.
    if (!seen.there) {
      if (++vanished > 20) return made;
      continue;
    }
    vanished = 0;
    if (!SameLock(seen, last)) {
      last = seen;
      unchanged = 0;
    }
    const bool stale = LeftByEndedRun(seen) || LongAgo(seen) ||
                       unchanged >= kLockPatienceSeconds * 1000;
    if (stale) {
      USHORT why = NO_ERROR;
      const Broken broken = BreakLock(seen, &why);
      // One that cannot be taken away (another user's, a medium that takes
      // no change) leaves the record as it is.
      if (broken == Broken::kStays) return why;
      if (broken == Broken::kBusy) {
        Pause(kLockPollMilliseconds);
        unchanged += kLockPollMilliseconds;
        // A break lock that stays is one a run was ended with.
        if (unchanged >= (kLockPatienceSeconds + kBreakPatienceSeconds) * 1000)
          DosDelete(r.breakPath, 0);
      }
      continue;
    }
    if (unchanged >= patience * 1000) return ERROR_SHARING_VIOLATION;
    Pause(kLockPollMilliseconds);
    unchanged += kLockPollMilliseconds;
  }
}

// Lets the lock go, unless another run has taken it over meanwhile.
void LetLockGo() {
  Record& r = gRecord;
  LockSeen seen;
  LookAtLock(r.lockPath, &seen);
  const bool mine = seen.length == r.lockTextLength &&
                    std::memcmp(seen.text, r.lockText, seen.length) == 0;
  DropLock(mine ? r.lockPath : nullptr);
}

}  // namespace record
