// The file format of the record that -k keeps, and nothing else: checking a
// file read whole (its sections, whose each is, its checksum), copying this
// source's entries out of it and indexing them, and writing the layout back
// with the other sources' sections. The layout itself is described in
// record_internal.h; the public calls are in record.cc, the lock in
// record_lock.cc, reading and storing on the medium in record_store.cc.
#include <cstring>

#include "sync/record_internal.h"

namespace record {
namespace {

bool Equal(const unsigned char* a, std::size_t aLength, const char* b,
           std::size_t bLength) {
  return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace record
