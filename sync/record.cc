// The public calls of the record that -k keeps (record.h), and nothing
// else: the record in hand and its buffers, this computer and the source's
// key, opening a directory's record, looking names up, noting them in step
// or gone, and closing it. The file format is in record_format.cc, the lock
// beside the record in record_lock.cc, reading and storing it on the medium
// in record_store.cc, what they share (and the layout) in
// record_internal.h.
#include "sync/record.h"

#include <cstring>
#include <ctime>

#include "platform/rules.h"
#include "report/report.h"
#include "sync/pathlist.h"
#include "sync/record_internal.h"

namespace record {

// Pages of these that a run does not reach are never part of its memory.
unsigned char gLoaded[kRecordCapacity];
unsigned char gMine[kRecordCapacity];
unsigned char gAdded[kRecordCapacity];
std::uint32_t gEntryAt[kMaxEntries];
unsigned char gEntryFlags[kMaxEntries];
std::uint32_t gSlots[kSlotCount];  // entry index + 1; 0 is free
// Less than the 65,535 bytes one write of the family takes.
unsigned char gOut[60 * 1024];

Record gRecord;

namespace {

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

}  // namespace
}  // namespace record

using record::Damaged;
using record::FitsRecord;
using record::gAdded;
using record::gEntryAt;
using record::gEntryFlags;
using record::Get16;
using record::Get64;
using record::gMine;
using record::gRecord;
using record::gSlots;
using record::HashName;
using record::Index;
using record::kChecksumSize;
using record::kDropped;
using record::kEntryFixed;
using record::kLockPatienceSeconds;
using record::kMagicSize;
using record::kSeen;
using record::Load;
using record::MakeKey;
using record::Parse;
using record::Put16;
using record::Put64;
using record::Record;
using record::Store;
using record::StoreAtStop;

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
