#include "sync/record.h"

#include <cstring>

#include "platform/rules.h"
#include "report/report.h"
#include "sync/pathlist.h"

// The file, little-endian throughout:
//   "TARNISK1"
//   per source:  u16 length, computer name; u16 length, full path;
//                u32 count; that many entries of
//                u8 length, name; u16 date; u16 time; u64 size
//   u64 checksum of every byte before it
// In memory the file is held as read, and this source's entries are found
// through a hash table of their places: a lookup costs the same however
// many names the directory has. Entries of names left in step take their
// new stamps in place; names the record did not know go to a second area
// of the same layout. The other sources' entries are written back as read.

namespace {

constexpr char kMagic[8] = {'T', 'A', 'R', 'N', 'I', 'S', 'K', '1'};
constexpr std::size_t kMagicSize = sizeof kMagic;
constexpr std::size_t kChecksumSize = 8;
constexpr std::size_t kEntryFixed = 1 + 2 + 2 + 8;
constexpr std::size_t kMaxEntries = kRecordCapacity / (kEntryFixed + 1) + 1;
// At least twice the entries, so that a probe ends soon.
constexpr std::size_t kSlotCount = std::size_t{1} << 22;
static_assert(kSlotCount >= 2 * kMaxEntries);
constexpr std::size_t kComputerSize = 256;
constexpr std::size_t kKeyPathSize = 4096;

// Pages of these that a run does not reach are never part of its memory.
unsigned char gLoaded[kRecordCapacity];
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
  char path[kPathSize];
  char computer[kComputerSize];
  std::size_t computerLength = 0;
  char keyPath[kKeyPathSize];
  std::size_t keyPathLength = 0;
  char keyFor[kPathSize];  // the source directory the key is of
  bool present = false;    // a record was there to read
  // The record is there but could not be read now (another user's, held by
  // another program, an I/O error): its other sources' entries may be
  // sound, so it is left as it is rather than written afresh.
  USHORT unreadable = NO_ERROR;
  std::size_t loadedLength = 0;  // 0: nothing usable was read
  bool hasMine = false;
  std::size_t mineStart = 0;  // this source's section in gLoaded
  std::size_t mineEnd = 0;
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

std::size_t AppendNumber(char* out, std::size_t n, std::uint32_t value) {
  n += rules::PutDecimal(value, out + n, rules::kDecimalDigits);
  out[n] = '\0';
  return n;
}

// Checks the layout of the file in gLoaded and finds this source's section.
// False when it is not a record of this program as a whole.
bool Parse() {
  Record& r = gRecord;
  const std::size_t length = r.loadedLength;
  if (length == 0 && !r.present) return true;
  if (length < kMagicSize + kChecksumSize ||
      std::memcmp(gLoaded, kMagic, kMagicSize) != 0)
    return false;
  const std::size_t end = length - kChecksumSize;
  Checksum sum;
  sum.Add(gLoaded, end);
  if (sum.End() != Get64(gLoaded + end)) return false;
  std::size_t p = kMagicSize;
  while (p < end) {
    const std::size_t start = p;
    if (end - p < 2) return false;
    const std::size_t computerLength = Get16(gLoaded + p);
    p += 2;
    if (end - p < computerLength + 2) return false;
    const unsigned char* computer = gLoaded + p;
    p += computerLength;
    const std::size_t pathLength = Get16(gLoaded + p);
    p += 2;
    if (end - p < pathLength + 4) return false;
    const unsigned char* path = gLoaded + p;
    p += pathLength;
    const std::uint32_t count = Get32(gLoaded + p);
    p += 4;
    const std::size_t entries = p;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (end - p < kEntryFixed || gLoaded[p] == 0 ||
          end - p < EntrySize(gLoaded + p))
        return false;
      p += EntrySize(gLoaded + p);
    }
    const bool mine = computerLength == r.computerLength &&
                      pathLength == r.keyPathLength &&
                      std::memcmp(computer, r.computer, computerLength) == 0 &&
                      std::memcmp(path, r.keyPath, pathLength) == 0;
    if (!mine) continue;
    // Two sections of one source are no file this program wrote.
    if (r.hasMine) return false;
    r.hasMine = true;
    r.mineStart = start;
    r.mineEnd = p;
    r.entryCount = count;
    std::size_t at = entries;
    for (std::uint32_t i = 0; i < count; ++i) {
      gEntryAt[i] = static_cast<std::uint32_t>(at);
      at += EntrySize(gLoaded + at);
    }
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
    const unsigned char* entry = gLoaded + gEntryAt[i];
    std::uint32_t slot = HashName(entry + 1, entry[0]) & r.slotMask;
    bool twice = false;
    while (gSlots[slot] != 0) {
      const unsigned char* other = gLoaded + gEntryAt[gSlots[slot] - 1];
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
  r.hasMine = false;
  r.entryCount = 0;
  r.changed = r.unreadable == NO_ERROR;
  if (std::strcmp(r.saidDamaged, r.path) == 0) return;
  std::memcpy(r.saidDamaged, r.path, std::strlen(r.path) + 1);
  if (r.unreadable != NO_ERROR) {
    ReportFailure({.lead = "The record ",
                   .path = r.path,
                   .tail = " cannot be read",
                   .code = r.unreadable,
                   .then = "; it counts as empty and is left as it is"},
                  options);
    return;
  }
  ReportFailure({.lead = "The record ",
                 .path = r.path,
                 .tail = " cannot be read whole",
                 .then = options.visualize != 0
                             ? "; it counts as empty"
                             : "; it counts as empty and is written afresh"},
                options);
}

// Reads the record into gLoaded; false when there is one that cannot be
// read whole. A record that is not there is an empty one.
bool Load() {
  Record& r = gRecord;
  r.loadedLength = 0;
  r.present = false;
  r.unreadable = NO_ERROR;
  HFILE file = kNoHandle;
  const USHORT opened = OpenExisting(kModeReadDenyWrite, &file, r.path);
  if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND)
    return true;
  r.present = true;
  if (opened != NO_ERROR) {
    r.unreadable = opened;
    return false;
  }
  FILESTATUS status{};
  const USHORT query = DosQFileInfo(file, 1, &status, sizeof status);
  if (query != NO_ERROR) r.unreadable = query;
  bool whole = query == NO_ERROR && status.cbFile <= kRecordCapacity;
  std::size_t length = 0;
  while (whole) {
    const std::size_t room = kRecordCapacity - length;
    const USHORT ask = room < 0xF000 ? static_cast<USHORT>(room) : 0xF000;
    USHORT got = 0;
    if (const USHORT read = ReadBlock(file, ask, gLoaded + length, &got);
        read != NO_ERROR) {
      r.unreadable = read;
      whole = false;
    } else if (got == 0) {
      break;
    } else {
      length += got;
      // One byte more than room for it: too large.
      if (length == kRecordCapacity) whole = false;
    }
  }
  CloseFile(file);
  r.loadedLength = whole ? length : 0;
  return whole;
}

// The key of `sourceDir`: this computer's name and the directory's full
// path, made once for each source directory of the run.
bool MakeKey(const char* sourceDir) {
  Record& r = gRecord;
  if (r.keyPathLength > 0 && std::strcmp(r.keyFor, sourceDir) == 0) return true;
  r.keyPathLength = 0;
  // The computer's name stays for the run.
  if (r.computerLength == 0) {
    if (ComputerName(r.computer, sizeof r.computer) != NO_ERROR ||
        r.computer[0] == '\0')
      std::memcpy(r.computer, "?", 2);
    r.computerLength = std::strlen(r.computer);
  }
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

USHORT WriteRecord(HFILE file) {
  Record& r = gRecord;
  Writer out;
  out.file = file;
  out.Bytes(reinterpret_cast<const unsigned char*>(kMagic), kMagicSize);
  if (r.loadedLength > 0) {
    const std::size_t end = r.loadedLength - kChecksumSize;
    if (r.hasMine) {
      out.Bytes(gLoaded + kMagicSize, r.mineStart - kMagicSize);
      out.Bytes(gLoaded + r.mineEnd, end - r.mineEnd);
    } else {
      out.Bytes(gLoaded + kMagicSize, end - kMagicSize);
    }
  }
  std::uint32_t count = r.addedCount;
  for (std::uint32_t i = 0; i < r.entryCount; ++i)
    if ((gEntryFlags[i] & kDropped) == 0) ++count;
  out.U16(static_cast<std::uint16_t>(r.computerLength));
  out.Bytes(reinterpret_cast<const unsigned char*>(r.computer),
            r.computerLength);
  out.U16(static_cast<std::uint16_t>(r.keyPathLength));
  out.Bytes(reinterpret_cast<const unsigned char*>(r.keyPath), r.keyPathLength);
  out.U32(count);
  for (std::uint32_t i = 0; i < r.entryCount; ++i) {
    if ((gEntryFlags[i] & kDropped) != 0) continue;
    const unsigned char* entry = gLoaded + gEntryAt[i];
    out.Bytes(entry, EntrySize(entry));
  }
  out.Bytes(gAdded, r.addedLength);
  unsigned char trailer[kChecksumSize];
  Put64(trailer, out.sum.End());
  out.Bytes(trailer, sizeof trailer, false);
  out.Flush();
  return out.result;
}

// Writes the record through a temporary beside it, put in its place in one
// step: a run that breaks off leaves the one before.
void Store(SyncOptions& options) {
  Record& r = gRecord;
  char temporary[kPathSize];
  static constexpr char kSuffix[] = ".new";
  const std::size_t length = std::strlen(r.path);
  USHORT result = ERROR_FILENAME_EXCED_RANGE;
  if (length + sizeof kSuffix <= sizeof temporary) {
    std::memcpy(temporary, r.path, length);
    std::memcpy(temporary + length, kSuffix, sizeof kSuffix);
    HFILE file = kNoHandle;
    result = CreateTemporary(temporary, &file);
    if (result != NO_ERROR) {
      // One may be left by a run that was ended hard.
      DropTemporary(temporary);
      result = CreateTemporary(temporary, &file);
    }
    if (result == NO_ERROR) {
      result = WriteRecord(file);
      const USHORT closed = CloseFile(file);
      if (result == NO_ERROR) result = closed;
      if (result == NO_ERROR) result = PutInPlace(temporary, r.path, true);
      if (result != NO_ERROR) DropTemporary(temporary);
    }
  }
  if (result == NO_ERROR) return;
  ReportFailure({.lead = "The record ",
                 .path = r.path,
                 .tail = " cannot be written",
                 .code = result,
                 .then = "; the one before stays"},
                options);
}

}  // namespace

void OpenRecord(const char* targetDir, const char* sourceDir,
                SyncOptions& options) {
  Record& r = gRecord;
  r.open = false;
  r.changed = false;
  r.hasMine = false;
  r.entryCount = 0;
  r.addedLength = 0;
  r.addedCount = 0;
  r.notRecorded = 0;
  r.loadedLength = 0;
  r.emptied = -1;
  const std::size_t dirLength = std::strlen(targetDir);
  if (dirLength + sizeof kRecordName > sizeof r.path) {
    ReportTooLong("record skipped", targetDir, options);
    return;
  }
  std::memcpy(r.path, targetDir, dirLength);
  std::memcpy(r.path + dirLength, kRecordName, sizeof kRecordName);
  if (!MakeKey(sourceDir)) {
    ReportTooLong("record skipped", sourceDir, options);
    return;
  }
  r.open = true;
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
    const unsigned char* entry = gLoaded + gEntryAt[index];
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
        gLoaded + gEntryAt[mark.index] + 1 + gLoaded[gEntryAt[mark.index]];
    Put16(stamp, date.word);
    Put16(stamp + 2, time.word);
    Put64(stamp + 4, size);
    r.changed = true;
    return;
  }
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > 255) return;
  const std::size_t entrySize = kEntryFixed + length;
  // What the file would take at most, this source's section header
  // included: it must stay readable by the next run.
  const std::size_t header = 2 + r.computerLength + 2 + r.keyPathLength + 4;
  if (r.loadedLength + kMagicSize + kChecksumSize + header + r.addedLength +
          entrySize >
      kRecordCapacity) {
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
  if (!r.open) return;
  r.open = false;
  if (searchComplete) {
    char name[256];
    for (std::uint32_t i = 0; i < r.entryCount; ++i) {
      if (gEntryFlags[i] != 0) continue;
      const unsigned char* entry = gLoaded + gEntryAt[i];
      std::memcpy(name, entry + 1, entry[0]);
      name[entry[0]] = '\0';
      if (!MatchWildcard(pattern, name)) continue;
      gEntryFlags[i] = kDropped;
      r.changed = true;
    }
  }
  if (r.notRecorded > 0) {
    char tail[64];
    std::size_t n = Append(tail, 0, " is full: ");
    n = AppendNumber(tail, n, r.notRecorded);
    Append(tail, n, " names are not in it");
    ReportFailure({.lead = "The record ",
                   .path = r.path,
                   .tail = tail,
                   .then = "; they are compared as without -k"},
                  options);
  }
  if (options.visualize != 0 || !r.changed || r.unreadable != NO_ERROR) return;
  Store(options);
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
    const unsigned char* entry = gLoaded + gEntryAt[i];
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
