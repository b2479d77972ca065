// What the run says about single files: report lines, their suffixes,
// copy errors and the question before a change of the source. Screen text
// goes out unless quiet; journal text is the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "options/options.h"

/// Room for the longest report line: a 255-byte path and a 64-bit size.
inline constexpr std::size_t kReportLineSize = 320;

/// Kinds of copy; the value is the index of their word.
enum CopyKind {
  kKindUpdating = 0,
  kKindReplacing = 1,
  kKindFetching = 2,
  kKindRemoving = 3,  ///< a removal carried to the target (-k)
  kKindKeeping = 4,   ///< a version kept under its conflict name (-k)
};

/// Formats the line for one planned copy into `buffer` and writes it to the
/// journal (unless a fetch that is not journaled) and to the screen, there
/// also when quiet if `evenQuiet`.
void ReportLine(char (&buffer)[kReportLineSize], CopyKind kind,
                SyncOptions& options, bool journalAnyway, FTIME time,
                FDATE date, std::int64_t size, const char* path,
                bool evenQuiet = false);

/// Formats a report line without writing it; returns its length.
std::size_t FormatReportLine(char (&buffer)[kReportLineSize], CopyKind kind,
                             FTIME time, FDATE date, std::int64_t size,
                             const char* path);

/// Writes into `out` the progress line of a copy that has moved `done` of
/// its `total` bytes in `elapsedMicroseconds`: the bytes done and expected,
/// the share done, the rate and the time left; its length. The platform
/// shows it (PlatformSayings) while a long copy runs.
std::size_t FormatCopyProgress(char (&out)[kProgressLineSize],
                               std::uint64_t done, std::uint64_t total,
                               std::int64_t elapsedMicroseconds);

/// Writes `text` to the screen unless quiet (also then if `evenQuiet`),
/// and to the journal when asked.
void ReportText(const char* text, bool toJournal, SyncOptions& options,
                bool evenQuiet = false);

/// Sends on what the journal was given after its last line end; the rest
/// goes out as each line is complete, in one write.
void SendJournalLine(SyncOptions& options);

/// Reports a failed copy with its result code, always in the journal.
void ReportCopyError(USHORT code, SyncOptions& options);

/// Says that the journal could not be written, once, when a write failed
/// and it was not said yet. ReportText and ReportCopyError call it when
/// their line has ended; the driver once more at the end.
void ReportJournalError(SyncOptions& options);

/// Asks "Do this copy?" until the answer is y or n; true for yes.
bool AskCopy();

/// Asks the same before a removal is carried to the target.
bool AskRemoval();

/// Says that a pair changed on both sides keeps the version it had under
/// its name, because its older version could not be kept at `path` (`code`
/// the failure, NO_ERROR when another file has that name). Counted as a
/// failure.
void ReportConflictNotKept(const char* path, USHORT code, SyncOptions& options);

/// Says that the conflict copy `path` stands in the source alone, because
/// the medium refused its name (`code`). Counted as a failure: the medium
/// does not show both versions.
void ReportConflictInSourceOnly(const char* path, USHORT code,
                                SyncOptions& options);

/// Says that the copy into `path` was cut short by an earlier run, whose
/// hidden part `part` was found beside it (and removed), so that the file
/// is taken up again as without -k rather than as a removal.
void ReportCutShort(const char* path, const char* part);

/// Says once for a source directory that holds none of the `count` names
/// that the record knew there, that they are fetched as without -k (a
/// reinstalled computer, another disk at the same path), not removed.
void ReportSourceEmptied(const char* sourceDir, std::uint32_t count);

/// What was left out because its path does not fit a path buffer.
enum class TooLong {
  kFile,          ///< a file of the walk
  kDirectory,     ///< a subdirectory of -w
  kRecord,        ///< the record of -k of a directory
  kConflictCopy,  ///< the conflict copy of a pair changed on both sides
  kSourceList,    ///< an entry of the source list, which ends there
  kTargetList,    ///< an entry of the target list, which ends there
};

/// Tells the user that `text` (a name, a path or a list entry) was left out
/// because it does not fit a path buffer. Shown even when quiet: something
/// was not synchronised, and the run ends with status 1.
void ReportTooLong(TooLong what, const char* text, SyncOptions& options);

/// A failure of the run that is no copy's: what was being done, where, and
/// the platform's code, shown as "<lead><path><tail> (<code>: <meaning>)
/// <then>" on one line.
struct Failure {
  const char* lead = "";
  const char* path = "";  ///< names from the user or the disk, shown safely
  const char* tail = "";
  USHORT code = NO_ERROR;  ///< NO_ERROR: no code is shown
  const char* then = "";
  /// The code alone, where the tail says what it means here better than
  /// MeaningOf would.
  bool codeOnly = false;
};

/// Says `failure` on the screen, also when quiet and never in the journal,
/// and counts it: a run that said one ends with status 1.
void ReportFailure(const Failure& failure, SyncOptions& options);

/// Says that the listed target `path` (without its pattern) is a file, not
/// a directory, with the search's `code`, and what -t takes; counted as
/// ReportFailure counts.
void ReportNotADirectory(const char* path, USHORT code, SyncOptions& options);

/// Says, also when quiet and never in the journal, that the source
/// directory `dir` does not exist where files are to be fetched into it,
/// and what to do. Not counted: the fetches that fail are.
void ReportSourceMissing(const char* dir);

/// Says that `word` (`length` bytes), a long option, is none of this
/// program's, which are single letters, and what shows a plan instead.
void ReportLongOption(const char* word, std::size_t length);

/// Says that `path`, a file or (when `folder`) a directory with all it
/// holds, is left out because another name of its directory differs from it
/// only in letter case; as ReportFailure says it.
void ReportCaseTwin(const char* path, bool folder, SyncOptions& options);

/// What the platform's result `code` means, in a few words ("" when the
/// program has no words for it).
const char* MeaningOf(USHORT code);

/// True when the run said that something failed (a copy, a search, the
/// journal, the flush, a file left out, a drive not ready, a name the
/// system reserves) or could not write its screen, or found a file changed
/// on both sides (-k): it ends with status 1.
bool RunFailed(const SyncOptions& options);

/// How a planned copy's line ends: it is carried out (unless -v), or held
/// back for one of these reasons.
enum class LineEnding { kDone, kNotAllowed, kBothChanged, kRemovedHere };

/// Ends the line of a planned copy: ", NOT ALLOWED", ", BOTH CHANGED",
/// ", REMOVED HERE" or nothing, then the line end; to the screen as
/// ReportText does, to the journal when `toJournal`.
void ReportLineEnd(LineEnding ending, bool toJournal, SyncOptions& options,
                   bool evenQuiet = false);

/// The summary after the walk ("replaced N files..." and the counts that are
/// not 0), unless quiet, and the bell with -b.
void ReportSummary(const SyncOptions& options);

/// Says that the target pattern `targetSpec` could not be searched, or its
/// listing broke off, with the platform's `code`.
void ReportSearchFailed(const char* targetSpec, USHORT code,
                        SyncOptions& options);

/// Says that `path`, a directory of the walk, could not be looked at.
void ReportNotLookedAt(const char* path, USHORT code, SyncOptions& options);

/// Says that the source has a file where the target has the directory
/// `sourceDir`, which is skipped.
void ReportSourceNotADirectory(const char* sourceDir, SyncOptions& options);

/// Says that `mine` and `other`, two files of one target group, are left out
/// because both would be paired with the same source file.
void ReportPairedTwice(const char* mine, const char* other,
                       SyncOptions& options);

/// Says that what was copied could not be written out to its medium at the
/// end of the run (`code`): the medium must stay in.
void ReportFlushFailed(USHORT code, SyncOptions& options);

/// Says that the journal could not be created (or, with -n, opened) and the
/// run goes on without it.
void ReportJournalNotOpened(const char* name, bool appending, USHORT code,
                            SyncOptions& options);

/// Says that the record `path` of -k is there but cannot be read now
/// (`code`): it counts as empty and is left as it is, for the other
/// computers' entries in it.
void ReportRecordUnreadable(const char* path, USHORT code,
                            SyncOptions& options);

/// Says that the record `path` cannot be read whole: it counts as empty and,
/// unless the run only shows its plan, is written afresh.
void ReportRecordDamaged(const char* path, SyncOptions& options);

/// Says that the record `path` cannot be written (`code`); the one before
/// stays.
void ReportRecordNotWritten(const char* path, USHORT code,
                            SyncOptions& options);

/// Says that the record `path` had no room for `count` names, which are
/// compared as without -k.
void ReportRecordFull(const char* path, std::uint32_t count,
                      SyncOptions& options);

/// Writes the header of a pair ("update", its target pattern and source).
void ReportHeader(const char* targetSpec, const char* sourceDir);

/// Holds a pair's header back until the run first says something about a
/// file there (a report line, a failure), which it then precedes; nullptr
/// for both drops it. The texts must stay as they are while held.
void HoldHeader(const char* targetSpec, const char* sourceDir);

/// Shows the header held back, if any, now.
void ShowHeldHeader();
