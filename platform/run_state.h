// All that the platform keeps for a run from one call to the next, in one
// record: the handle table of the family's file calls, the journal kept out
// of the walk, the file systems written to, the drives already looked at
// (files.cc); the names the system reserves already said (search.cc); the
// dates' caches (dates.cc); the screen's buffer and the progress line
// (console.cc). ResetRun (platform.h) closes what a run left open and
// empties the record, so that a second run in one process is a run of its
// own; it also has the primitives let go of what they keep (os::ForgetRun:
// the POSIX files' kept directories and look-ahead).
//
// Left outside, and why: scratch buffers that every call fills before it
// reads them (the copy's bounce buffer and temporary paths in copy.cc,
// replace.cc's guarded name, the search slots and their listings, which
// each search opens and closes); the arguments and the environment, which
// are the process's (start.cc), as are the Windows console's handles and
// the end of its input (windows/console.cc); the SyncOptions record, which
// a run is given; and the record of -k (sync/record.cc), loaded afresh for
// each directory but for the name of the last damaged one said, which a
// second run in the process would not say again. Nothing outside platform/
// includes this file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core.h"

namespace core {

/// An open file of the family calls. The facts fetched at the open are kept
/// for the query that nearly always follows (the compare step), used once,
/// and dropped by anything that may change the file.
///
/// Most existing files are opened only to be queried and closed. Where the
/// system can tell from a file's status that its open would succeed, the
/// handle is "deferred": it holds the native path and the facts, and the
/// file itself is opened at its first read, write, positioning or change.
struct OpenFile {
  bool used = false;
  bool deferred = false;
  bool factsFresh = false;
  os::File file = os::kNoFile;
  os::Access access = os::Access::kRead;
  os::Share share = os::Share::kDenyWrite;
  os::Facts facts;
  char* path = nullptr;  // a deferred one's, in RunState::paths
};
/// The run holds few files at once: the journal, a source, a copy's two.
inline constexpr int kHandleSlots = 64;
/// A directory holds few parts of killed copies, if any.
inline constexpr int kPartSlots = 16;

/// A written-to directory of the run, one per file system, for the flush
/// at the end. A removable medium must not be held busy, so paths are kept
/// rather than open directories.
struct WrittenFileSystem {
  std::uint64_t device;
  char directory[kNativePathSize];
};
inline constexpr int kWrittenSlots = 8;

/// A file system the copies wrote to, and whether stamps given to a copy
/// are lost when it is put in place there (a driver that dates a file at
/// its rename).
struct DatesInPlace {
  std::uint64_t device;
  bool lost;
};

/// A stamp packed lately, with the generation of the zone it was packed in
/// (never 0 for a real one).
struct PackedStamp {
  std::uint64_t generation;
  std::int64_t seconds;
  FDATE date;
  FTIME time;
};
inline constexpr int kPackedSlots = 4;

/// The offset of a UTC day that has one offset from its first second to
/// its last.
struct DayOffset {
  bool used;
  std::int64_t day;
  long offset;
};
inline constexpr std::size_t kDaySlots = 4096;

/// The progress line of a long copy.
struct Progress {
  bool allowed = false;  // asked for, and standard error is a terminal
  bool shown = false;    // the line is on standard error now
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::int64_t start = 0;
  std::int64_t next = 0;  // when the line is shown or refreshed next
};

/// Names the system reserves, said once each.
inline constexpr int kSaidSlots = 256;
/// The files whose facts a copy over them finds kept (both sides of a pair,
/// and a little more).
inline constexpr int kComparedSlots = 4;

/// The record. The program's own is made at start-up over memory that is
/// zeros already, by a constructor (not constexpr) that writes only the
/// members with values of their own: pages of the large tables count as
/// memory in use only once a run uses them. ResetRun makes a fresh one by
/// value-initialisation, which zeroes every member as part of its making.
struct RunState {
  struct StartUp {};
  explicit RunState(StartUp);
  RunState() = default;

  // files.cc
  OpenFile files[kHandleSlots];
  // Apart from the slots, and never written before a deferred open needs
  // it.
  char paths[kHandleSlots][kNativePathSize];
  bool lazyOpens = true;
  // parts.cc: when the run began, as the system's clock counts (0 until a
  // part of a cut-short copy was first found).
  std::int64_t began = 0;
  // parts.cc: the parts of ours the source directory last looked at holds
  // (`partsDirectory`), listed once for all its names; `partsListed` false
  // while none was, or when it held more than the slots.
  bool partsListed = false;
  char partsDirectory[kNativePathSize];
  int partsCount = 0;
  char parts[kPartSlots][kMaxNameLength + 1];
  // The run's journal: never a file to synchronise. Where facts may come
  // without identity, the name it is listed under tells which names could
  // be it; without one (`keptNamed` false) any name could.
  bool keptOut;
  os::Facts kept;
  bool keptNamed;
  char keptName[kMaxNameLength + 1];
  WrittenFileSystem written[kWrittenSlots];
  int writtenCount;
  bool writtenOverflow;
  // Letters already looked at in this run: a drive that is not there is
  // reported once, not for every file.
  bool driveChecked[26];
  bool driveNotReady[26];
  int drivesNotReady;
  // copy.cc: the file systems whose copies showed what being put in place
  // does to their stamps; past the table, each copy looks.
  DatesInPlace datesInPlace[kWrittenSlots];
  int datesInPlaceCount;
  // The facts of the files last described to the sync code, by identity,
  // so that a copy over one of them need not ask them again.
  os::Facts compared[kComparedSlots];
  int comparedNext;

  // search.cc: past the table's end one may be said twice, never left
  // unsaid.
  std::uint64_t said[kSaidSlots];
  int saidCount;
  int reservedSkipped;

  // dates.cc: the offset of each day seen (a new zone empties the table),
  // and the last day turned into a date, since files of one directory are
  // often of one day.
  DayOffset dayOffsets[kDaySlots];
  std::uint64_t zoneGeneration;
  bool zoneKnown;
  bool lastDayKnown;
  std::int64_t lastDays;
  std::int64_t lastYear;
  unsigned lastMonth;
  unsigned lastDay;
  PackedStamp packed[kPackedSlots];
  int packedNext;

  // console.cc
  char screen[65536];
  std::size_t screenLength;
  bool screenFailed;
  Progress progress;
};

/// The one record of the run.
extern RunState gRun;

}  // namespace core
