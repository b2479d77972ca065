#include <cstring>

#include "report/report.h"
#include "sync/decide.h"
#include "sync/record.h"
#include "sync/sync.h"

// Carries out what Decide says of one pair: the facts are gathered here,
// the line is said, the question asked, the files looked at again and the
// copy made, counted and noted in the record.

namespace {

// Length of `dir` after `name` was appended, or 0 when it does not fit.
std::size_t AppendName(char (&dir)[kPathSize], std::size_t dirLength,
                       const char* name, std::size_t nameLength) {
  if (dirLength + nameLength >= kPathSize) return 0;
  std::memcpy(dir + dirLength, name, nameLength + 1);
  return dirLength + nameLength;
}

// A file that the question kept waiting may have changed meanwhile; its
// old decision must not be carried out on the new content. One that changes
// while it is copied is taken up afresh once.
enum class Outcome { kDone, kChangedMeanwhile, kChangedWhileCopied };

void CopyFailed(USHORT result, SyncOptions& options) {
  ReportCopyError(result, options);
  ++options.failedCount;
}

bool IdentityKnown(const FILESTATUS& status) {
  return status.idVolume != 0 || status.idFile != 0;
}

// The same of the target's file, which its search found without following
// a link: one put in its place while the question waited is no such file.
bool StillAsFound(const char* targetPath, const FILEFINDBUF& entry) {
  FILEFINDBUF now{};
  return FindFile(targetPath, &now) == NO_ERROR && SameFileState(entry, now);
}

// True when the source still has no file by the name.
bool StillMissing(const char* sourcePath) {
  HFILE source = kNoHandle;
  const USHORT now = OpenExisting(kModeReadDenyWrite, &source, sourcePath);
  if (now == NO_ERROR) CloseFile(source);
  return MissingName(now);
}

// A search may give no identity (a listing on Windows has none): the file
// about to be asked about is identified now, so that a yes is held to that
// very file. False when it is no longer the file the search found.
bool Identify(const char* targetPath, FILEFINDBUF& entry) {
  if (IdentityKnown(entry)) return true;
  FILEFINDBUF now{};
  if (FindFile(targetPath, &now) != NO_ERROR || !SameFileState(entry, now))
    return false;
  entry.idVolume = now.idVolume;
  entry.idFile = now.idFile;
  return true;
}

// What a copy's result means for the file: done, or to be taken up afresh
// because it was not, or no longer, the file compared. A second change
// says that it is being written: the file is in use.
Outcome CopyDone(USHORT result, bool retried, SyncOptions& options,
                 std::int32_t& counter) {
  if (result == kFileChanged && !retried) return Outcome::kChangedWhileCopied;
  if (result == kFileChanged)
    CopyFailed(ERROR_SHARING_VIOLATION, options);
  else if (result != NO_ERROR)
    CopyFailed(result, options);
  else
    ++counter;
  return Outcome::kDone;
}

FileFacts FactsOf(const FILESTATUS& status) {
  return {.present = true,
          .date = status.fdateLastWrite,
          .time = status.ftimeLastWrite,
          .size = status.cbFile};
}

// One pair in hand: both paths, what was found of each side, what the
// record says, and the decision taken on them.
struct Pair {
  FILEFINDBUF& entry;  // the target's file as found
  FILESTATUS status;   // the source's, when it was opened
  const char* targetPath;
  const char* sourcePath;
  bool retried;
  const RecordMark& mark;
  Decision decision;
};

// How a planned copy's line ends.
LineEnding EndOf(const Decision& decision) {
  switch (decision.hold) {
    case Hold::kNotAllowed:
      return LineEnding::kNotAllowed;
    case Hold::kBothChanged:
      return LineEnding::kBothChanged;
    case Hold::kRemovedHere:
      return LineEnding::kRemovedHere;
    case Hold::kNone:
      break;
  }
  return decision.keepBoth ? LineEnding::kBothChanged : LineEnding::kDone;
}

// The pair's line and its end, on the screen and in the journal as each
// kind of line goes there. A pair changed on both sides is said even when
// quiet: the user has something to look at.
void SayLine(const Pair& pair, SyncOptions& options) {
  const Decision& d = pair.decision;
  const FILEFINDBUF& entry = pair.entry;
  const bool loud = d.keepBoth || d.hold == Hold::kBothChanged;
  const std::int64_t delta = static_cast<std::int64_t>(pair.status.cbFile) -
                             static_cast<std::int64_t>(entry.cbFile);
  char line[kReportLineSize];
  switch (d.action) {
    case Action::kFetch: {
      if (d.hold == Hold::kNone && d.failure == NO_ERROR)
        SayIfSourceMissing(pair.sourcePath, options);
      const bool journaled =
          d.hold == Hold::kRemovedHere || options.fetchNew != 0;
      ReportLine(line, kKindFetching, options, journaled, entry.ftimeLastWrite,
                 entry.fdateLastWrite, static_cast<std::int64_t>(entry.cbFile),
                 pair.targetPath);
      ReportLineEnd(EndOf(d),
                    d.hold != Hold::kNotAllowed || options.fullJournal != 0,
                    options);
      return;
    }
    case Action::kReplace:
      ReportLine(line, kKindReplacing, options, true, entry.ftimeLastWrite,
                 entry.fdateLastWrite, delta, pair.targetPath, loud);
      break;
    case Action::kUpdate:
      ReportLine(line, kKindUpdating, options, true, pair.status.ftimeLastWrite,
                 pair.status.fdateLastWrite, -delta, pair.sourcePath, loud);
      break;
    case Action::kRemove:
      ReportLine(line, kKindRemoving, options, true, entry.ftimeLastWrite,
                 entry.fdateLastWrite, -static_cast<std::int64_t>(entry.cbFile),
                 pair.targetPath);
      break;
    default:
      return;
  }
  ReportLineEnd(EndOf(d), true, options, loud);
}

// Asks before a change of the source, or a removal, where the options say
// so; true to go on. `changed` says whether either file changed while the
// question waited, so that the pair is taken up afresh.
bool Confirm(Pair& pair, bool removal, SyncOptions& options, bool* changed) {
  *changed = false;
  if (options.ask == 0) return true;
  if (!Identify(pair.targetPath, pair.entry)) {
    *changed = true;
    return false;
  }
  if (!(removal ? AskRemoval() : AskCopy())) return false;
  const bool sourceSame = pair.decision.action == Action::kFetch ||
                                  pair.decision.action == Action::kRemove
                              ? StillMissing(pair.sourcePath)
                              : StillAsCompared(pair.sourcePath, pair.status);
  *changed = !sourceSame || !StillAsFound(pair.targetPath, pair.entry);
  return !*changed;
}

Outcome Fetch(Pair& pair, SyncOptions& options) {
  FILEFINDBUF& entry = pair.entry;
  if (pair.decision.failure != NO_ERROR) {
    CopyFailed(pair.decision.failure, options);
    return Outcome::kDone;
  }
  bool changed = false;
  if (!Confirm(pair, false, options, &changed))
    return changed ? Outcome::kChangedMeanwhile : Outcome::kDone;
  const USHORT result =
      CopyIntoSource(pair.targetPath, pair.sourcePath, options, &entry, &entry);
  if (result == NO_ERROR)
    NoteInStep(pair.mark, entry.achName, entry.fdateLastWrite,
               entry.ftimeLastWrite, entry.cbFile);
  return CopyDone(result, pair.retried, options, options.fetchedCount);
}

// The source's removal carried to the medium, once the target's copy is
// still what was found and the source still lacks it.
Outcome Remove(Pair& pair, SyncOptions& options) {
  bool changed = false;
  if (!Confirm(pair, true, options, &changed))
    return changed ? Outcome::kChangedMeanwhile : Outcome::kDone;
  if (options.ask == 0 && (!StillMissing(pair.sourcePath) ||
                           !StillAsFound(pair.targetPath, pair.entry)))
    return Outcome::kChangedMeanwhile;
  const USHORT result = DosDelete(pair.targetPath, 0);
  if (result != NO_ERROR) {
    CopyFailed(result, options);
    return Outcome::kDone;
  }
  ForgetInRecord(pair.mark);
  ++options.removedCount;
  return Outcome::kDone;
}

// The conflict copies of a pair changed on both sides: the older version's
// name with its own last-write time, on each side.
struct ConflictCopies {
  char target[kPathSize];
  char source[kPathSize];
  const char* from;         // the older version
  const FILESTATUS* dates;  // its facts
  FileFacts facts;
};

// `path` with its last name replaced by that name's conflict name for a
// version last written at `date` and `time`; false when it does not fit.
bool ConflictPath(const char* path, FDATE date, FTIME time,
                  char (&out)[kPathSize]) {
  char dir[kPathSize];
  DirPart(path, dir);
  const std::size_t dirLength = std::strlen(dir);
  char name[256];
  if (!ConflictName(path + dirLength, date, time, name)) return false;
  const std::size_t nameLength = std::strlen(name);
  if (dirLength + nameLength >= kPathSize) return false;
  std::memcpy(out, dir, dirLength);
  std::memcpy(out + dirLength, name, nameLength + 1);
  return true;
}

// How a conflict copy's name stands on one side: free, already the older
// version (a run cut short made it), or another file that must not be
// overwritten.
enum class Room { kFree, kKept, kTaken };

Room RoomFor(const char* path, const FileFacts& older) {
  FILEFINDBUF found{};
  const USHORT result = FindFile(path, &found);
  if (MissingName(result)) return Room::kFree;
  if (result != NO_ERROR) return Room::kTaken;
  const FileFacts there = FactsOf(found);
  return there.date.word == older.date.word &&
                 there.time.word == older.time.word && there.size == older.size
             ? Room::kKept
             : Room::kTaken;
}

// Names a medium may refuse that a computer takes: no room for a long name
// (8.3 only), a character it does not allow.
bool NameRefused(USHORT result) {
  return result == ERROR_FILENAME_EXCED_RANGE ||
         result == ERROR_INVALID_PARAMETER;
}

// Writes the older version under its conflict name wherever it must
// appear, before the newer takes the name. True when the newer may go on;
// `onBoth` says whether the copy stands on both sides, for the record.
bool KeepOlder(const ConflictCopies& copies, bool* onBoth,
               SyncOptions& options) {
  *onBoth = false;
  const Room inSource = RoomFor(copies.source, copies.facts);
  const Room inTarget = RoomFor(copies.target, copies.facts);
  if (inSource == Room::kTaken || inTarget == Room::kTaken) {
    ReportConflictNotKept(
        inSource == Room::kTaken ? copies.source : copies.target, NO_ERROR,
        options);
    return false;
  }
  if (inSource == Room::kFree) {
    const USHORT result = CopyFile(copies.from, copies.source, options,
                                   copies.dates, copies.dates);
    if (result != NO_ERROR) {
      ReportConflictNotKept(copies.source, result, options);
      return false;
    }
  }
  if (inTarget == Room::kFree) {
    const USHORT result = CopyFile(copies.from, copies.target, options,
                                   copies.dates, copies.dates);
    if (NameRefused(result)) {
      // The source keeps it: nothing is lost, and the medium has the name.
      ReportConflictInSourceOnly(copies.source, result, options);
      return true;
    }
    if (result != NO_ERROR) {
      ReportConflictNotKept(copies.target, result, options);
      return false;
    }
  }
  *onBoth = true;
  return true;
}

// The newer source, with `status` its dates, replaces the target.
Outcome CopyToTarget(Pair& pair, SyncOptions& options) {
  const USHORT result = CopyFile(pair.sourcePath, pair.targetPath, options,
                                 &pair.status, &pair.status, &pair.entry);
  if (result == NO_ERROR)
    NoteInStep(pair.mark, pair.entry.achName, pair.status.fdateLastWrite,
               pair.status.ftimeLastWrite, pair.status.cbFile);
  return CopyDone(result, pair.retried, options, options.replacedCount);
}

// The newer target updates the source, which must still be as compared.
Outcome CopyToSource(Pair& pair, SyncOptions& options) {
  FILEFINDBUF& entry = pair.entry;
  const USHORT result = CopyFile(pair.targetPath, pair.sourcePath, options,
                                 &entry, &entry, &pair.status);
  if (result == NO_ERROR)
    NoteInStep(pair.mark, entry.achName, entry.fdateLastWrite,
               entry.ftimeLastWrite, entry.cbFile);
  return CopyDone(result, pair.retried, options, options.updatedCount);
}

// A replace or an update, and with both sides changed the older version
// kept first under its conflict name.
Outcome Copy(Pair& pair, SyncOptions& options) {
  const Decision& d = pair.decision;
  const bool toTarget = d.action == Action::kReplace;
  ConflictCopies copies{};
  if (d.keepBoth) {
    copies.from = toTarget ? pair.targetPath : pair.sourcePath;
    copies.dates =
        toTarget ? static_cast<const FILESTATUS*>(&pair.entry) : &pair.status;
    copies.facts = FactsOf(*copies.dates);
    if (!ConflictPath(pair.targetPath, copies.facts.date, copies.facts.time,
                      copies.target) ||
        !ConflictPath(pair.sourcePath, copies.facts.date, copies.facts.time,
                      copies.source)) {
      ReportTooLong(TooLong::kConflictCopy, pair.targetPath, options);
      return Outcome::kDone;
    }
    char line[kReportLineSize];
    ReportLine(line, kKindKeeping, options, true, copies.facts.time,
               copies.facts.date, static_cast<std::int64_t>(copies.facts.size),
               copies.target, true);
    ReportLineEnd(LineEnding::kDone, true, options, true);
  }
  if (options.visualize != 0) return Outcome::kDone;
  // A change of the source is asked; so is any step of a pair changed on
  // both sides, which adds a file to the source.
  if (!toTarget || d.keepBoth) {
    bool changed = false;
    if (!Confirm(pair, false, options, &changed))
      return changed ? Outcome::kChangedMeanwhile : Outcome::kDone;
  }
  // The source's file is about to be overwritten, and its facts may have
  // been told a moment before they were asked: one saved since is no older
  // copy. A yes has looked at it already; the copy itself looks at it again
  // just before it takes its place, so only the older version's copies,
  // made first, need a look now.
  if (!toTarget && options.ask == 0 && d.keepBoth &&
      !StillAsCompared(pair.sourcePath, pair.status))
    return CopyDone(kFileChanged, pair.retried, options, options.updatedCount);
  if (d.keepBoth) {
    bool onBoth = false;
    if (!KeepOlder(copies, &onBoth, options)) return Outcome::kDone;
    if (onBoth) {
      const char* name = copies.target + std::strlen(pair.targetPath) -
                         std::strlen(pair.entry.achName);
      NoteInStep(LookUpRecord(name), name, copies.facts.date, copies.facts.time,
                 copies.facts.size);
    }
  }
  return toTarget ? CopyToTarget(pair, options) : CopyToSource(pair, options);
}

// Gathers the facts of the pair, decides and carries the decision out.
Outcome Synchronise(FILEFINDBUF& entry, USHORT opened, HFILE source,
                    const char* targetPath, const char* sourcePath,
                    bool retried, const RecordMark& mark,
                    SyncOptions& options) {
  Pair pair{entry, {}, targetPath, sourcePath, retried, mark, {}};
  PairFacts facts;
  facts.target = FactsOf(entry);
  facts.sourceOpen = opened;
  if (opened == NO_ERROR) {
    facts.sourceQuery =
        DosQFileInfo(source, 1, &pair.status, sizeof pair.status);
    CloseFile(source);
    if (facts.sourceQuery == NO_ERROR) facts.source = FactsOf(pair.status);
  }
  if (mark.Found()) {
    facts.entry = {.present = true,
                   .date = mark.date,
                   .time = mark.time,
                   .size = mark.size};
    // Asked only where it decides something: a removal. A source that is
    // not there at all (moved, or its drive not mounted) tells nothing of
    // what the user removed.
    if (MissingName(opened)) {
      char dir[kPathSize];
      facts.sourceDirThere = SourceDirThere(sourcePath, options, dir);
      facts.sourceDirEmptied = facts.sourceDirThere && SourceEmptied();
      char part[256];
      facts.sourceInterrupted =
          facts.sourceDirThere && ClearPartsOf(sourcePath, part);
      if (facts.sourceInterrupted) ReportCutShort(sourcePath, part);
    }
  }
  pair.decision = Decide(facts, options);
  const Decision& d = pair.decision;
  switch (d.action) {
    case Action::kNone:
      return Outcome::kDone;
    case Action::kInStep:
      NoteInStep(mark, entry.achName, pair.status.fdateLastWrite,
                 pair.status.ftimeLastWrite, pair.status.cbFile);
      return Outcome::kDone;
    case Action::kFail:
      CopyFailed(d.failure, options);
      return Outcome::kDone;
    default:
      break;
  }
  SayLine(pair, options);
  if (d.hold == Hold::kBothChanged) {
    ++options.conflictCount;
    return Outcome::kDone;
  }
  if (d.hold != Hold::kNone) return Outcome::kDone;
  if (d.keepBoth) ++options.conflictCount;
  if (d.action == Action::kReplace || d.action == Action::kUpdate)
    return Copy(pair, options);
  if (options.visualize != 0) return Outcome::kDone;
  return d.action == Action::kFetch ? Fetch(pair, options)
                                    : Remove(pair, options);
}

}  // namespace

void SyncFile(const FILEFINDBUF& entry, char (&sourceDir)[kPathSize],
              SyncOptions& options, const char* name,
              char (&targetDir)[kPathSize]) {
  const std::size_t sourceLength = std::strlen(sourceDir);
  const std::size_t targetLength = std::strlen(targetDir);
  const std::size_t nameLength = std::strlen(name);
  if (AppendName(targetDir, targetLength, entry.achName,
                 std::strlen(entry.achName)) == 0 ||
      AppendName(sourceDir, sourceLength, name, nameLength) == 0) {
    // Never cut a name short: it would name another file.
    targetDir[targetLength] = '\0';
    sourceDir[sourceLength] = '\0';
    ReportTooLong(TooLong::kFile, name, options);
    return;
  }
  // A file that changed while its question waited or while it was copied is
  // taken up afresh, on both sides as if just found: a new line, and a new
  // question where one applies. A target that a search would no longer
  // give is left out.
  FILEFINDBUF current = entry;
  bool retried = false;
  // The record knows each name as the target spells it, whatever the
  // source's spelling of its namesake.
  const RecordMark mark =
      options.keepTrack != 0 ? LookUpRecord(entry.achName) : RecordMark{};
  for (;;) {
    HFILE source = kNoHandle;
    const USHORT opened = OpenExisting(kModeReadDenyWrite, &source, sourceDir);
    Outcome outcome = Outcome::kDone;
    if (opened != NO_ERROR && !MissingName(opened) && IsKeptOutName(sourceDir))
      break;  // the journal itself, where the run's own hold refuses the open
    if (opened == NO_ERROR && IsKeptOut(source)) {
      CloseFile(source);  // the run's own journal
      break;
    }
    outcome = Synchronise(current, opened, source, targetDir, sourceDir,
                          retried, mark, options);
    if (outcome == Outcome::kDone) break;
    if (outcome == Outcome::kChangedWhileCopied) retried = true;
    if (FindFile(targetDir, &current) != NO_ERROR) break;
  }
  targetDir[targetLength] = '\0';
  sourceDir[sourceLength] = '\0';
}
