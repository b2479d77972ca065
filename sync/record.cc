#include "sync/record.h"

#include <cstring>
#include <ctime>

#include "platform/rules.h"
#include "report/report.h"
#include "sync/pathlist.h"

// The file, little-endian throughout:
//   "TARNISK1"
//   per source:  u16 length, computer; u16 length, full path;
//                u32 count; that many entries of
//                u8 length, name; u16 date; u16 time; u64 size
//   u64 checksum of every byte before it
// The computer field holds the computer's name, a zero byte and its
// identity. Sections written before the identity was kept hold the name
// alone: such a section of this computer's name and path is taken for this
// source's once and written back with the identity. The layout is the one
// before, so that a run of the version before still reads the file, and
// keeps the new sections as other computers'.
//
// When the run opens a directory this source's entries are copied out of
// the file as read, and found through a hash table of their places: a
// lookup costs the same however many names the directory has. Entries of
// names left in step take their new stamps in place; names the record did
// not know go to a second area of the same layout. Other runs (another
// computer, another source on this one) may write the record meanwhile:
// it is written under a lock file beside it, read again under the lock,
// and made of everyone else's sections as they are then and this source's
// own, through a temporary whose name is the run's.

namespace {

constexpr char kMagic[8] = {'T', 'A', 'R', 'N', 'I', 'S', 'K', '1'};
constexpr std::size_t kMagicSize = sizeof kMagic;
constexpr std::size_t kChecksumSize = 8;
constexpr std::size_t kEntryFixed = 1 + 2 + 2 + 8;
constexpr std::size_t kMaxEntries = kRecordCapacity / (kEntryFixed + 1) + 1;
// At least twice the entries, so that a probe ends soon.
constexpr std::size_t kSlotCount = std::size_t{1} << 22;
static_assert(kSlotCount >= 2 * kMaxEntries);
constexpr std::size_t kNameSize = 256;  // a computer's name or identity
constexpr std::size_t kKeyPathSize = 4096;

// Beside the record, no longer than its name, so that wherever the record's
// path fits theirs does: the lock, the lock taken while a stale lock is
// broken, and the temporary, ".tarnis-" and the run's tag.
constexpr char kLockName[] = ".tarnis-lock";
constexpr char kBreakName[] = ".tarnis-break";
constexpr char kTemporaryStem[] = ".tarnis-";
constexpr std::size_t kTagDigits = 6;
static_assert(sizeof kLockName <= sizeof kRecordName);
static_assert(sizeof kBreakName <= sizeof kRecordName);
static_assert(sizeof kTemporaryStem - 1 + kTagDigits + 1 <= sizeof kRecordName);

// A lock's text: "tarnis lock", the run's tag, its process, its computer's
// identity and name, a line each.
constexpr std::size_t kLockTextSize = 12 + 8 + 24 + 2 * kNameSize + 8;
// The longest a lock is held is one record written whole; one that stays
// the same for longer, or was written long ago, was left by a run that was
// ended before it could take it away. One of this computer's whose process
// has ended is left at once.
constexpr int kLockPatienceSeconds = 30;
constexpr std::int64_t kLockOldSeconds = 10 * 60;
constexpr int kLockPollMilliseconds = 25;
// A stop at a question does not wait long for another run's lock.
constexpr int kStopPatienceSeconds = 2;
// A break lock is held for a moment only.
constexpr int kBreakPatienceSeconds = 5;

// Pages of these that a run does not reach are never part of its memory.
unsigned char gLoaded[kRecordCapacity];
unsigned char gMine[kRecordCapacity];
unsigned char gAdded[kRecordCapacity];
std::uint32_t gEntryAt[kMaxEntries];
unsigned char gEntryFlags[kMaxEntries];
std::uint32_t gSlots[kSlotCount];  // entry index + 1; 0 is free
// Less than the 65,535 bytes one write of the family takes.
unsigned char gOut[60 * 1024];

constexpr unsigned char kSeen = 1;
constexpr unsigned char kDropped = 2;

struct Record {
  bool open = false;
  bool changed = false;  // the file on the medium is not what it should be
  SyncOptions* options = nullptr;
  char path[kPathSize];
  char lockPath[kPathSize];
  char breakPath[kPathSize];
  char temporary[kPathSize];
  // The key: this computer's identity and the source's full path; the
  // name is kept beside them for messages and for sections without one.
  char identity[kNameSize];
  std::size_t identityLength = 0;
  char computer[kNameSize];
  std::size_t computerLength = 0;
  char keyPath[kKeyPathSize];
  std::size_t keyPathLength = 0;
  char keyFor[kPathSize];  // the source directory the key is of
  char tag[kTagDigits + 1];
  char lockText[kLockTextSize];
  std::size_t lockTextLength = 0;
  bool present = false;  // a record was there to read
  // The record is there but could not be read now (another user's, held by
  // another program, an I/O error): its other sources' entries may be
  // sound, so it is left as it is rather than written afresh.
  USHORT unreadable = NO_ERROR;
  std::size_t loadedLength = 0;  // 0: nothing usable was read
  // This source's section was one without an identity: it goes from the
  // file when the record is written.
  bool adopted = false;
  std::size_t mineLength = 0;  // bytes of this source's entries in gMine
  // Bytes of the other sources' sections in the file as read at the open.
  std::size_t othersLength = 0;
  std::uint32_t entryCount = 0;
  std::uint32_t slotMask = 0;
  std::size_t addedLength = 0;
  std::uint32_t addedCount = 0;
  std::uint32_t notRecorded = 0;
  char saidDamaged[kPathSize];  // the last record said to be damaged
  int emptied = -1;             // SourceEmptied's answer, -1 not asked yet
};
Record gRecord;

std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(Get16(p)) |
         (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
}
std::uint64_t Get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Get32(p)) |
         (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}
void Put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v));
  Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
void Put64(unsigned char* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v));
  Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// A checksum of eight bytes a step: a record read whole at every run must
// cost little against the walk, and only damage has to show.
struct Checksum {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  unsigned char pending[8];
  std::size_t pendingLength = 0;
  std::uint64_t total = 0;

  void Mix(std::uint64_t word) {
    state ^= word * 0xC2B2AE3D27D4EB4Fu;
    state = (state << 31) | (state >> 33);
    state *= 0x9E3779B185EBCA87u;
  }
  void Add(const unsigned char* p, std::size_t n) {
    total += n;
    while (pendingLength > 0 && pendingLength < sizeof pending && n > 0) {
      pending[pendingLength++] = *p++;
      --n;
      if (pendingLength == 8) {
        Mix(Get64(pending));
        pendingLength = 0;
      }
    }
    for (; n >= 8; n -= 8, p += 8) Mix(Get64(p));
    while (n-- > 0) pending[pendingLength++] = *p++;
  }
  std::uint64_t End() {
    for (std::size_t i = pendingLength; i < 8; ++i) pending[i] = 0;
    Mix(Get64(pending) ^ (static_cast<std::uint64_t>(pendingLength) << 56));
    Mix(total);
    return state ^ (state >> 29);
  }
};

std::uint32_t HashName(const unsigned char* name, std::size_t length) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= name[i];
    hash *= 16777619u;
  }
  return hash;
}

std::size_t EntrySize(const unsigned char* entry) {
  return 1 + entry[0] + 2 + 2 + 8;
}

// Appends `text` at `n` of a buffer that has room for it; the new length.
std::size_t Append(char* out, std::size_t n, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out + n, text, length + 1);
  return n + length;
}

std::size_t AppendNumber(char* out, std::size_t n, std::uint64_t value) {
  n += rules::PutDecimal(value, out + n, rules::kDecimalDigits);
  out[n] = '\0';
  return n;
}

// The one limit of a record, for what is read and what is written.
bool FitsRecord(std::size_t bytes) { return bytes <= kRecordCapacity; }

// One section of the file in gLoaded.
struct Section {
  std::size_t start = 0;                // its first byte
  std::size_t end = 0;                  // past its last entry
  const unsigned char* name = nullptr;  // the computer's name
  std::size_t nameLength = 0;
  const unsigned char* identity = nullptr;  // nullptr: a section without
  std::size_t identityLength = 0;
  const unsigned char* path = nullptr;
  std::size_t pathLength = 0;
  std::size_t entries = 0;  // where its entries start
  std::uint32_t count = 0;
};

// Reads the section at `p` of the file's body, which ends at `end`; false
// when it is no section this program wrote.
bool ReadSection(std::size_t p, std::size_t end, Section* s) {
  s->start = p;
  if (end - p < 2) return false;
  const std::size_t fieldLength = Get16(gLoaded + p);
  p += 2;
  if (end - p < fieldLength + 2) return false;
  const unsigned char* field = gLoaded + p;
  p += fieldLength;
  s->pathLength = Get16(gLoaded + p);
  p += 2;
  if (end - p < s->pathLength + 4) return false;
  s->path = gLoaded + p;
  p += s->pathLength;
  s->count = Get32(gLoaded + p);
  p += 4;
  s->entries = p;
  for (std::uint32_t i = 0; i < s->count; ++i) {
    if (end - p < kEntryFixed || gLoaded[p] == 0 ||
        end - p < EntrySize(gLoaded + p))
      return false;
    p += EntrySize(gLoaded + p);
  }
  s->end = p;
  s->name = field;
  const void* zero = std::memchr(field, 0, fieldLength);
  if (zero == nullptr) {
    s->nameLength = fieldLength;
    s->identity = nullptr;
    s->identityLength = 0;
    return true;
  }
  s->nameLength =
      static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - field);
  s->identity = field + s->nameLength + 1;
  s->identityLength = fieldLength - s->nameLength - 1;
  // An empty identity or a second zero: not a field this program writes.
  return s->identityLength > 0 &&
         std::memchr(s->identity, 0, s->identityLength) == nullptr;
}

bool Equal(const unsigned char* a, std::size_t aLength, const char* b,
           std::size_t bLength) {
  return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// How a section stands to this source: its own by identity and path, one
// without an identity of this computer's name and path, or another's.
enum class Whose { kMine, kMineBefore, kOther };
Whose WhoseSection(const Section& s) {
  const Record& r = gRecord;
  if (!Equal(s.path, s.pathLength, r.keyPath, r.keyPathLength))
    return Whose::kOther;
  if (s.identity != nullptr)
    return Equal(s.identity, s.identityLength, r.identity, r.identityLength)
               ? Whose::kMine
               : Whose::kOther;
  return Equal(s.name, s.nameLength, r.computer, r.computerLength)
             ? Whose::kMineBefore
             : Whose::kOther;
}

// True when the file in gLoaded is a whole record of this program; where
// `found`, its section of this source, preferring one with the identity.
// Two of either kind are no file this program wrote.
bool CheckRecord(Section* found, bool* foundAny) {
  Record& r = gRecord;
  *foundAny = false;
  const std::size_t length = r.loadedLength;
  if (length == 0 && !r.present) return true;
  if (length < kMagicSize + kChecksumSize ||
      std::memcmp(gLoaded, kMagic, kMagicSize) != 0)
    return false;
  const std::size_t end = length - kChecksumSize;
  Checksum sum;
  sum.Add(gLoaded, end);
  if (sum.End() != Get64(gLoaded + end)) return false;
  bool mine = false;
  bool before = false;
  for (std::size_t p = kMagicSize; p < end;) {
    Section s;
    if (!ReadSection(p, end, &s)) return false;
    p = s.end;
    const Whose whose = WhoseSection(s);
    if (whose == Whose::kOther) continue;
    if (whose == Whose::kMine ? mine : before) return false;
    (whose == Whose::kMine ? mine : before) = true;
    if (whose == Whose::kMine || !mine) {
      *found = s;
      *foundAny = true;
    }
  }
  return true;
}

// True when the file in gLoaded is a whole record of this program.
bool CheckRecordWhole() {
  Section mine;
  bool found = false;
  return CheckRecord(&mine, &found);
}

// Checks the file in gLoaded and copies this source's entries out of it.
bool Parse() {
  Record& r = gRecord;
  Section mine;
  bool found = false;
  if (!CheckRecord(&mine, &found)) return false;
  if (r.loadedLength > 0)
    r.othersLength = r.loadedLength - kMagicSize - kChecksumSize;
  if (!found) return true;
  r.othersLength -= mine.end - mine.start;
  r.adopted = mine.identity == nullptr;
  // Written back with the identity, or with the computer's new name.
  if (r.adopted ||
      !Equal(mine.name, mine.nameLength, r.computer, r.computerLength))
    r.changed = true;
  r.mineLength = mine.end - mine.entries;
  std::memcpy(gMine, gLoaded + mine.entries, r.mineLength);
  r.entryCount = mine.count;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < mine.count; ++i) {
    gEntryAt[i] = static_cast<std::uint32_t>(at);
    at += EntrySize(gMine + at);
  }
  return true;
}

void Index() {
  Record& r = gRecord;
  std::size_t slots = 64;
  while (slots < 2 * static_cast<std::size_t>(r.entryCount)) slots *= 2;
  r.slotMask = static_cast<std::uint32_t>(slots - 1);
  std::memset(gSlots, 0, slots * sizeof gSlots[0]);
  std::memset(gEntryFlags, 0, r.entryCount);
  for (std::uint32_t i = 0; i < r.entryCount; ++i) {
    const unsigned char* entry = gMine + gEntryAt[i];
    std::uint32_t slot = HashName(entry + 1, entry[0]) & r.slotMask;
    bool twice = false;
    while (gSlots[slot] != 0) {
      const unsigned char* other = gMine + gEntryAt[gSlots[slot] - 1];
      if (other[0] == entry[0] &&
          std::memcmp(other + 1, entry + 1, entry[0]) == 0) {
        twice = true;
        break;
      }
      slot = (slot + 1) & r.slotMask;
    }
    if (twice) {
      // The first entry counts; the file is written without the second.
      gEntryFlags[i] = kDropped;
      r.changed = true;
      continue;
    }
    gSlots[slot] = i + 1;
  }
}

void Damaged(SyncOptions& options) {
  Record& r = gRecord;
  r.loadedLength = 0;
  r.changed = r.changed || r.unreadable == NO_ERROR;
  if (std::strcmp(r.saidDamaged, r.path) == 0) return;
  std::memcpy(r.saidDamaged, r.path, std::strlen(r.path) + 1);
  if (r.unreadable != NO_ERROR) {
    ReportRecordUnreadable(r.path, r.unreadable, options);
    return;
  }
  ReportRecordDamaged(r.path, options);
}

// Reads the whole small file `path` into `out` (room for `capacity` bytes);
// `length` receives how much. False, with the code, when it cannot be read
// or holds more.
USHORT ReadSmallFile(const char* path, unsigned char* out, std::size_t capacity,
                     std::size_t* length, FILESTATUS* status) {
  *length = 0;
  HFILE file = kNoHandle;
  USHORT result = OpenExisting(kModeReadDenyWrite, &file, path);
  if (result != NO_ERROR) return result;
  result = DosQFileInfo(file, 1, status, sizeof *status);
  bool whole = result == NO_ERROR && status->cbFile <= capacity;
  while (whole) {
    const std::size_t room = capacity - *length;
    unsigned char probe;
    // Full: one byte more tells a file that is larger.
    unsigned char* at = room > 0 ? out + *length : &probe;
    const USHORT ask = room == 0       ? 1
                       : room < 0xF000 ? static_cast<USHORT>(room)
                                       : 0xF000;
    USHORT got = 0;
    if (const USHORT read = ReadBlock(file, ask, at, &got); read != NO_ERROR) {
      result = read;
      whole = false;
    } else if (got == 0) {
      break;
    } else if (room == 0) {
      whole = false;
    } else {
      *length += got;
    }
  }
  CloseFile(file);
  if (result != NO_ERROR) return result;
  return whole ? NO_ERROR : ERROR_BUFFER_OVERFLOW;
}

// Reads the record into gLoaded; false when there is one that cannot be
// read whole. A record that is not there is an empty one.
bool Load() {
  Record& r = gRecord;
  r.loadedLength = 0;
  r.present = false;
  r.unreadable = NO_ERROR;
  FILESTATUS status{};
  std::size_t length = 0;
  const USHORT read =
      ReadSmallFile(r.path, gLoaded, kRecordCapacity, &length, &status);
  if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND) return true;
  r.present = true;
  if (read == ERROR_BUFFER_OVERFLOW) return false;  // too large: damaged
  if (read != NO_ERROR) {
    r.unreadable = read;
    return false;
  }
  r.loadedLength = length;
  return true;
}

std::uint64_t Fnv(std::uint64_t hash, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= p[i];
    hash *= 1099511628211u;
  }
  return hash;
}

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

// Who this computer is, made once for the run.
void KnowComputer() {
  Record& r = gRecord;
  if (r.computerLength != 0) return;
  if (ComputerName(r.computer, sizeof r.computer) != NO_ERROR ||
      r.computer[0] == '\0')
    std::memcpy(r.computer, "?", 2);
  r.computerLength = std::strlen(r.computer);
  if (ComputerIdentity(r.identity, sizeof r.identity) != NO_ERROR ||
      r.identity[0] == '\0')
    std::memcpy(r.identity, r.computer, r.computerLength + 1);
  r.identityLength = std::strlen(r.identity);
  // Neither holds a line end: the lock's text has a line of each.
  for (char* c = r.computer; *c != '\0'; ++c)
    if (*c == '\n' || *c == '\r') *c = '?';
  for (char* c = r.identity; *c != '\0'; ++c)
    if (*c == '\n' || *c == '\r') *c = '?';
  MakeTag();
}

// The key of `sourceDir`: this computer's identity and the directory's full
// path, made once for each source directory of the run.
bool MakeKey(const char* sourceDir) {
  Record& r = gRecord;
  KnowComputer();
  if (r.keyPathLength > 0 && std::strcmp(r.keyFor, sourceDir) == 0) return true;
  r.keyPathLength = 0;
  // The pair walk's directories end in a separator; "" is the current one.
  char directory[kPathSize];
  std::size_t length = std::strlen(sourceDir);
  std::memcpy(directory, sourceDir, length + 1);
  if (length == 0) std::memcpy(directory, ".", 2);
  if (FullPathOf(directory, r.keyPath, sizeof r.keyPath) != NO_ERROR)
    return false;
  r.keyPathLength = std::strlen(r.keyPath);
  if (r.keyPathLength > 0xFFFF) {
    r.keyPathLength = 0;
    return false;
  }
  std::memcpy(r.keyFor, sourceDir, std::strlen(sourceDir) + 1);
  return r.keyPathLength > 0;
}

// Stages output in gOut and hands it on to the temporary a block at a time.
struct Writer {
  HFILE file = kNoHandle;
  std::size_t used = 0;
  USHORT result = NO_ERROR;
  Checksum sum;

  void Flush() {
    if (used == 0 || result != NO_ERROR) {
      used = 0;
      return;
    }
    USHORT written = 0;
    result = WriteBlock(file, static_cast<USHORT>(used), gOut, &written);
    if (result == NO_ERROR && written != used) result = ERROR_DISK_FULL;
    used = 0;
  }
  void Bytes(const unsigned char* p, std::size_t n, bool summed = true) {
    if (summed) sum.Add(p, n);
    while (n > 0) {
      if (used == sizeof gOut) Flush();
      const std::size_t step = n < sizeof gOut - used ? n : sizeof gOut - used;
      std::memcpy(gOut + used, p, step);
      used += step;
      p += step;
      n -= step;
    }
  }
  void U16(std::uint16_t v) {
    unsigned char b[2];
    Put16(b, v);
    Bytes(b, 2);
  }
  void U32(std::uint32_t v) {
    unsigned char b[4];
    Put32(b, v);
    Bytes(b, 4);
  }
};

// The size of this source's section as it would be written, `added` bytes
// of new entries included.
std::size_t MySectionSize(std::size_t added) {
  const Record& r = gRecord;
  std::size_t size = 2 + r.computerLength + 1 + r.identityLength + 2 +
                     r.keyPathLength + 4 + added;
  for (std::uint32_t i = 0; i < r.entryCount; ++i)
    if ((gEntryFlags[i] & kDropped) == 0)
      size += EntrySize(gMine + gEntryAt[i]);
  return size;
}

// True when the section is the one this source's replaces: its own, and
// the one without an identity that it was taken from.
bool Replaced(const Section& s) {
  const Whose whose = WhoseSection(s);
  return whose == Whose::kMine ||
         (whose == Whose::kMineBefore && gRecord.adopted);
}

// The bytes of the other sources' sections in gLoaded (read whole).
std::size_t OthersSize() {
  const Record& r = gRecord;
  if (r.loadedLength == 0) return 0;
  const std::size_t end = r.loadedLength - kChecksumSize;
  std::size_t size = 0;
  for (std::size_t p = kMagicSize; p < end;) {
    Section s;
    ReadSection(p, end, &s);
    p = s.end;
    if (!Replaced(s)) size += s.end - s.start;
  }
  return size;
}

// Leaves out new entries past those that fit beside `others` bytes of the
// other sources; false when even the entries the record had do not fit.
bool TrimToFit(std::size_t others) {
  Record& r = gRecord;
  const std::size_t fixed =
      kMagicSize + others + MySectionSize(0) + kChecksumSize;
  if (!FitsRecord(fixed)) return false;
  std::size_t kept = 0;
  std::uint32_t count = 0;
  while (kept < r.addedLength &&
         FitsRecord(fixed + kept + EntrySize(gAdded + kept))) {
    kept += EntrySize(gAdded + kept);
    ++count;
  }
  r.notRecorded += r.addedCount - count;
  r.addedLength = kept;
  r.addedCount = count;
  return true;
}

USHORT WriteRecord(HFILE file) {
  Record& r = gRecord;
  Writer out;
  out.file = file;
  out.Bytes(reinterpret_cast<const unsigned char*>(kMagic), kMagicSize);
  if (r.loadedLength > 0) {
    const std::size_t end = r.loadedLength - kChecksumSize;
    for (std::size_t p = kMagicSize; p < end;) {
      Section s;
      ReadSection(p, end, &s);
      p = s.end;
      if (!Replaced(s)) out.Bytes(gLoaded + s.start, s.end - s.start);
    }
  }
  std::uint32_t count = r.addedCount;
  for (std::uint32_t i = 0; i < r.entryCount; ++i)
    if ((gEntryFlags[i] & kDropped) == 0) ++count;
  out.U16(static_cast<std::uint16_t>(r.computerLength + 1 + r.identityLength));
  out.Bytes(reinterpret_cast<const unsigned char*>(r.computer),
            r.computerLength);
  const unsigned char zero = 0;
  out.Bytes(&zero, 1);
  out.Bytes(reinterpret_cast<const unsigned char*>(r.identity),
            r.identityLength);
  out.U16(static_cast<std::uint16_t>(r.keyPathLength));
  out.Bytes(reinterpret_cast<const unsigned char*>(r.keyPath), r.keyPathLength);
  out.U32(count);
  for (std::uint32_t i = 0; i < r.entryCount; ++i) {
    if ((gEntryFlags[i] & kDropped) != 0) continue;
    const unsigned char* entry = gMine + gEntryAt[i];
    out.Bytes(entry, EntrySize(entry));
  }
  out.Bytes(gAdded, r.addedLength);
  unsigned char trailer[kChecksumSize];
  Put64(trailer, out.sum.End());
  out.Bytes(trailer, sizeof trailer, false);
  out.Flush();
  return out.result;
}

// `path` with the record's directory and `name` in place of the record's
// name, which is no shorter.
void Beside(char (&out)[kPathSize], const char* name) {
  const Record& r = gRecord;
  const std::size_t dir = std::strlen(r.path) - (sizeof kRecordName - 1);
  std::memcpy(out, r.path, dir);
  std::memcpy(out + dir, name, std::strlen(name) + 1);
}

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

// Writes this source's entries into the record as it is now, the other
// sources' entries as they are then: under the lock, read again, through
// a temporary of the run's own beside it, put in its place in one step. A
// run that breaks off leaves the one before. `patience`: how long another
// run's lock is waited for.
void Store(SyncOptions& options, int patience) {
  Record& r = gRecord;
  Beside(r.lockPath, kLockName);
  Beside(r.breakPath, kBreakName);
  char stem[sizeof kRecordName];
  Append(stem, Append(stem, 0, kTemporaryStem), r.tag);
  Beside(r.temporary, stem);
  USHORT result = TakeLock(patience);
  if (result == NO_ERROR) {
    if (!Load() || !CheckRecordWhole()) {
      if (r.unreadable != NO_ERROR) {
        result = r.unreadable;
      } else {
        Damaged(options);
      }
    }
    if (result == NO_ERROR && !TrimToFit(OthersSize()))
      result = ERROR_DISK_FULL;
    HFILE file = kNoHandle;
    if (result == NO_ERROR) {
      result = CreateTemporary(r.temporary, &file);
      if (result != NO_ERROR) {
        // One may be left by a run of the same tag that was ended hard.
        DropTemporary(r.temporary);
        result = CreateTemporary(r.temporary, &file);
      }
    }
    if (result == NO_ERROR) {
      result = WriteRecord(file);
      const USHORT closed = CloseFile(file);
      if (result == NO_ERROR) result = closed;
      if (result == NO_ERROR) result = PutInPlace(r.temporary, r.path, true);
      if (result != NO_ERROR) DropTemporary(r.temporary);
    }
    LetLockGo();
  }
  if (result == NO_ERROR) return;
  ReportRecordNotWritten(r.path, result, options);
}

// A stop at a question: the copies made so far are recorded, as the end
// of the directory would, but no entry goes for a name not seen yet.
void StoreAtStop() {
  Record& r = gRecord;
  if (!r.open || r.options == nullptr) return;
  r.open = false;
  SyncOptions& options = *r.options;
  if (options.visualize == 0 && r.changed && r.unreadable == NO_ERROR)
    Store(options, kStopPatienceSeconds);
  FlushScreen();
}

}  // namespace

void OpenRecord(const char* targetDir, const char* sourceDir,
                SyncOptions& options) {
  Record& r = gRecord;
  r.open = false;
  r.changed = false;
  r.adopted = false;
  r.options = &options;
  r.mineLength = 0;
  r.othersLength = 0;
  r.entryCount = 0;
  r.addedLength = 0;
  r.addedCount = 0;
  r.notRecorded = 0;
  r.loadedLength = 0;
  r.emptied = -1;
  const std::size_t dirLength = std::strlen(targetDir);
  if (dirLength + sizeof kRecordName > sizeof r.path) {
    ReportTooLong(TooLong::kRecord, targetDir, options);
    return;
  }
  std::memcpy(r.path, targetDir, dirLength);
  std::memcpy(r.path + dirLength, kRecordName, sizeof kRecordName);
  if (!MakeKey(sourceDir)) {
    ReportTooLong(TooLong::kRecord, sourceDir, options);
    return;
  }
  r.open = true;
  AtStopWhileAsking(StoreAtStop);
  if (!Load() || !Parse()) {
    Damaged(options);
    return;
  }
  Index();
}

RecordMark LookUpRecord(const char* name) {
  Record& r = gRecord;
  RecordMark mark;
  if (!r.open || r.entryCount == 0) return mark;
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > 255) return mark;
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  std::uint32_t slot = HashName(bytes, length) & r.slotMask;
  while (gSlots[slot] != 0) {
    const std::uint32_t index = gSlots[slot] - 1;
    const unsigned char* entry = gMine + gEntryAt[index];
    if (entry[0] == length && std::memcmp(entry + 1, bytes, length) == 0) {
      gEntryFlags[index] |= kSeen;
      const unsigned char* stamp = entry + 1 + length;
      mark.index = static_cast<std::int32_t>(index);
      mark.date.word = Get16(stamp);
      mark.time.word = Get16(stamp + 2);
      mark.size = Get64(stamp + 4);
      return mark;
    }
    slot = (slot + 1) & r.slotMask;
  }
  return mark;
}

void NoteInStep(const RecordMark& mark, const char* name, FDATE date,
                FTIME time, std::uint64_t size) {
  Record& r = gRecord;
  if (!r.open) return;
  if (mark.Found()) {
    if (mark.date.word == date.word && mark.time.word == time.word &&
        mark.size == size)
      return;
    unsigned char* stamp =
        gMine + gEntryAt[mark.index] + 1 + gMine[gEntryAt[mark.index]];
    Put16(stamp, date.word);
    Put16(stamp + 2, time.word);
    Put64(stamp + 4, size);
    r.changed = true;
    return;
  }
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > 255) return;
  const std::size_t entrySize = kEntryFixed + length;
  // What the file would take, this source's section header included: it
  // must stay readable by the next run.
  const std::size_t header =
      2 + r.computerLength + 1 + r.identityLength + 2 + r.keyPathLength + 4;
  if (!FitsRecord(kMagicSize + r.othersLength + header + r.mineLength +
                  r.addedLength + entrySize + kChecksumSize)) {
    ++r.notRecorded;
    return;
  }
  unsigned char* entry = gAdded + r.addedLength;
  entry[0] = static_cast<unsigned char>(length);
  std::memcpy(entry + 1, name, length);
  Put16(entry + 1 + length, date.word);
  Put16(entry + 3 + length, time.word);
  Put64(entry + 5 + length, size);
  r.addedLength += entrySize;
  ++r.addedCount;
  r.changed = true;
}

void CloseRecord(const char* pattern, bool searchComplete,
                 SyncOptions& options) {
  Record& r = gRecord;
  AtStopWhileAsking(nullptr);
  if (!r.open) return;
  r.open = false;
  if (searchComplete) {
    char name[256];
    for (std::uint32_t i = 0; i < r.entryCount; ++i) {
      if (gEntryFlags[i] != 0) continue;
      const unsigned char* entry = gMine + gEntryAt[i];
      std::memcpy(name, entry + 1, entry[0]);
      name[entry[0]] = '\0';
      if (!MatchWildcard(pattern, name)) continue;
      gEntryFlags[i] = kDropped;
      r.changed = true;
    }
  }
  if (options.visualize == 0 && r.changed && r.unreadable == NO_ERROR)
    Store(options, kLockPatienceSeconds);
  if (r.notRecorded > 0) ReportRecordFull(r.path, r.notRecorded, options);
}

void ForgetInRecord(const RecordMark& mark) {
  Record& r = gRecord;
  if (!r.open || !mark.Found()) return;
  gEntryFlags[mark.index] = kDropped;
  r.changed = true;
}

bool SourceEmptied() {
  Record& r = gRecord;
  if (!r.open) return false;
  if (r.emptied >= 0) return r.emptied != 0;
  r.emptied = 0;
  if (r.entryCount < 2) return false;
  const std::size_t dirLength = std::strlen(r.keyFor);
  char path[kPathSize + 256];
  if (dirLength >= kPathSize) return false;
  std::memcpy(path, r.keyFor, dirLength);
  // Nearly always the first name is there and this costs one look.
  for (std::uint32_t i = 0; i < r.entryCount; ++i) {
    const unsigned char* entry = gMine + gEntryAt[i];
    std::memcpy(path + dirLength, entry + 1, entry[0]);
    path[dirLength + entry[0]] = '\0';
    FILEFINDBUF found;
    const USHORT result = FindFile(path, &found);
    if (result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND)
      return false;
  }
  r.emptied = 1;
  ReportSourceEmptied(r.keyFor, r.entryCount);
  return true;
}
