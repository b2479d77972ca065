// The record that -k keeps in each target directory it searches: for each
// source directory (this computer's identity and its full path) how every name
// looked when a run left it in step, so that a file changed on both sides
// since, or removed from the source, can be told from one changed on one
// side or never there. One directory's record is held at a time.
#pragma once

#include <cstdint>

#include "options/options.h"

/// The record's name in a target directory: hidden on every edition (the
/// leading dot keeps it out of every search, as the copies' temporaries).
inline constexpr char kRecordName[] = ".tarnis-record";

/// The most a record of one directory may take, in the file and in memory;
/// a name takes 13 bytes and its own length.
inline constexpr std::uint32_t kRecordCapacity = 16u << 20;

/// What the record says of one name of the directory in hand.
struct RecordMark {
  std::int32_t index = -1;  ///< the entry's place, -1 for none
  FDATE date{};             ///< as it was when last in step
  FTIME time{};
  std::uint64_t size = 0;
  /// True when the record knows the name for this source.
  bool Found() const { return index >= 0; }
  /// True when `status` still has the entry's date, time and size (the one
  /// rule, SameFileState; the record keeps no identity).
  bool Same(const FILESTATUS& status) const {
    FILESTATUS inStep{};
    inStep.fdateLastWrite = date;
    inStep.ftimeLastWrite = time;
    inStep.cbFile = size;
    return SameFileState(inStep, status);
  }
};

/// Reads the record of `targetDir` (a program directory ending in a
/// separator, or empty) and finds the entries of `sourceDir` of this
/// computer in it. A record that cannot be read whole is said and counts
/// as empty. Until CloseRecord, LookUpRecord and NoteInStep work on it.
void OpenRecord(const char* targetDir, const char* sourceDir,
                SyncOptions& options);

/// The entry of `name` in the record in hand (none when no record is open).
RecordMark LookUpRecord(const char* name);

/// `name` was left in step, both sides with this date, time and size: its
/// entry takes them. `mark` is what LookUpRecord gave for it.
void NoteInStep(const RecordMark& mark, const char* name, FDATE date,
                FTIME time, std::uint64_t size);

/// The entry `mark` goes: its file is gone from the target by this run's
/// doing (a removal carried there).
void ForgetInRecord(const RecordMark& mark);

/// True when the source directory of the record in hand holds none of the
/// names that this source's entries list, and they list more than one:
/// the files are not the user's removals (another disk, a reinstalled
/// computer). Looked at once a directory, and said once when true.
bool SourceEmptied();

/// Ends the directory in hand. When the search that matched `pattern` went
/// through to its end, entries of names it matches and did not find (gone
/// from the target) go. When this source's entries changed the record is
/// written, never by a run with -v: under a lock beside it, read again and
/// merged with the other sources' entries as they are then, through a
/// temporary of the run's own. A stop while the run waits for an answer
/// writes it too, as far as it got.
void CloseRecord(const char* pattern, bool searchComplete,
                 SyncOptions& options);
