// Reading the record that -k keeps from the medium and storing it there,
// and nothing else: a small file read whole, the record loaded, a damaged
// one said once, and the record written under its lock, merged with the
// other sources' entries as they are then, through a temporary of the
// run's own. The public calls are in record.cc, the file format in
// record_format.cc, the lock in record_lock.cc, what they share in
// record_internal.h.
#include <cstring>

#include "report/report.h"
#include "sync/record_internal.h"

namespace record {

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

}  // namespace record
