// What the files of the record that -k keeps share, and nothing else: the
// layout's constants, the record in hand with its buffers, the byte and
// text helpers, a section of the file, and the calls each file makes of the
// others. The public face is record.h; the public calls are in record.cc,
// the file format (checking, parsing, indexing and writing the layout) in
// record_format.cc, the lock beside the record in record_lock.cc, reading
// and storing the record on the medium in record_store.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/rules.h"
#include "sync/pathlist.h"
#include "sync/record.h"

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

namespace record {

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
extern unsigned char gLoaded[kRecordCapacity];
extern unsigned char gMine[kRecordCapacity];
extern unsigned char gAdded[kRecordCapacity];
extern std::uint32_t gEntryAt[kMaxEntries];
extern unsigned char gEntryFlags[kMaxEntries];
extern std::uint32_t gSlots[kSlotCount];  // entry index + 1; 0 is free
// Less than the 65,535 bytes one write of the family takes.
extern unsigned char gOut[60 * 1024];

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
extern Record gRecord;

inline std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(Get16(p)) |
         (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
}
inline std::uint64_t Get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Get32(p)) |
         (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}
inline void Put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(unsigned char* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v));
  Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void Put64(unsigned char* p, std::uint64_t v) {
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

inline std::uint32_t HashName(const unsigned char* name, std::size_t length) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= name[i];
    hash *= 16777619u;
  }
  return hash;
}

inline std::size_t EntrySize(const unsigned char* entry) {
  return 1 + entry[0] + 2 + 2 + 8;
}

// Appends `text` at `n` of a buffer that has room for it; the new length.
inline std::size_t Append(char* out, std::size_t n, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out + n, text, length + 1);
  return n + length;
}

inline std::size_t AppendNumber(char* out, std::size_t n, std::uint64_t value) {
  n += rules::PutDecimal(value, out + n, rules::kDecimalDigits);
  out[n] = '\0';
  return n;
}

// The one limit of a record, for what is read and what is written.
inline bool FitsRecord(std::size_t bytes) { return bytes <= kRecordCapacity; }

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

// How a section stands to this source: its own by identity and path, one
// without an identity of this computer's name and path, or another's.
enum class Whose { kMine, kMineBefore, kOther };

// The file format (record_format.cc).

// Reads the section at `p` of the file's body, which ends at `end`; false
// when it is no section this program wrote.
bool ReadSection(std::size_t p, std::size_t end, Section* s);
Whose WhoseSection(const Section& s);
// True when the file in gLoaded is a whole record of this program.
bool CheckRecordWhole();
// Checks the file in gLoaded and copies this source's entries out of it.
bool Parse();
void Index();
// The bytes of the other sources' sections in gLoaded (read whole).
std::size_t OthersSize();
// Leaves out new entries past those that fit beside `others` bytes of the
// other sources; false when even the entries the record had do not fit.
bool TrimToFit(std::size_t others);
USHORT WriteRecord(HFILE file);

// The lock (record_lock.cc).

// This run's tag and its lock's text: made once, with the identity.
void MakeTag();
// `path` with the record's directory and `name` in place of the record's
// name, which is no shorter.
void Beside(char (&out)[kPathSize], const char* name);
// Takes the record's lock: made anew by this run, or taken over from one
// that a run left behind when it was ended; waits for a run that holds it,
// up to `patience` seconds of it unchanged. The code of why not.
USHORT TakeLock(int patience);
// Lets the lock go, unless another run has taken it over meanwhile.
void LetLockGo();

// Reading and storing (record_store.cc).

void Damaged(SyncOptions& options);
// Reads the whole small file `path` into `out` (room for `capacity` bytes);
// `length` receives how much. False, with the code, when it cannot be read
// or holds more.
USHORT ReadSmallFile(const char* path, unsigned char* out, std::size_t capacity,
                     std::size_t* length, FILESTATUS* status);
// Reads the record into gLoaded; false when there is one that cannot be
// read whole. A record that is not there is an empty one.
bool Load();
// Writes this source's entries into the record as it is now, the other
// sources' entries as they are then: under the lock, read again, through
// a temporary of the run's own beside it, put in its place in one step. A
// run that breaks off leaves the one before. `patience`: how long another
// run's lock is waited for.
void Store(SyncOptions& options, int patience);
// A stop at a question: the copies made so far are recorded, as the end
// of the directory would, but no entry goes for a name not seen yet.
void StoreAtStop();

}  // namespace record
