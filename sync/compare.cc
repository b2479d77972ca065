#include <cstring>

#include "report/report.h"
#include "sync/record.h"
#include "sync/sync.h"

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

// Only these say that the source really has no such file; any other failure
// of the open (no access, too many open files) hides a file that a fetch
// would overwrite.
bool Missing(USHORT openResult) {
  return openResult == ERROR_FILE_NOT_FOUND ||
         openResult == ERROR_PATH_NOT_FOUND;
}

void CopyFailed(USHORT result, SyncOptions& options) {
  ReportCopyError(result, options);
  ++options.failedCount;
}

bool IdentityKnown(const FILESTATUS& status) {
  return status.idVolume != 0 || status.idFile != 0;
}

// True when two records describe one file in one state; its identity
// counts where both know it.
bool Same(const FILESTATUS& now, const FILESTATUS& status) {
  return now.fdateLastWrite.word == status.fdateLastWrite.word &&
         now.ftimeLastWrite.word == status.ftimeLastWrite.word &&
         now.cbFile == status.cbFile &&
         (!IdentityKnown(now) || !IdentityKnown(status) ||
          (now.idVolume == status.idVolume && now.idFile == status.idFile));
}

// True when `sourcePath` is still the file, with the date, time and size,
// that `status` was taken of.
bool StillAsCompared(const char* sourcePath, const FILESTATUS& status) {
  HFILE source = kNoHandle;
  if (OpenExisting(kModeReadDenyWrite, &source, sourcePath) != NO_ERROR)
    return false;
  FILESTATUS now{};
  const USHORT result = DosQFileInfo(source, 1, &now, sizeof now);
  CloseFile(source);
  return result == NO_ERROR && Same(now, status);
}

// The same of the target's file, which its search found without following
// a link: one put in its place while the question waited is no such file.
bool StillAsFound(const char* targetPath, const FILEFINDBUF& entry) {
  FILEFINDBUF now{};
  return FindFile(targetPath, &now) == NO_ERROR && Same(now, entry);
}

// A search may give no identity (a listing on Windows has none): the file
// about to be asked about is identified now, so that a yes is held to that
// very file. False when it is no longer the file the search found.
bool Identify(const char* targetPath, FILEFINDBUF& entry) {
  if (IdentityKnown(entry)) return true;
  FILEFINDBUF now{};
  if (FindFile(targetPath, &now) != NO_ERROR || !Same(now, entry)) return false;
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

// True when the source's directory of `sourcePath` is there, or, below a
// level that the walk found missing, the level above it: a source that is
// not there at all (moved, or its drive not mounted) tells nothing of what
// the user removed.
bool SourceThere(const char* sourcePath, const SyncOptions& options) {
  char dir[kPathSize];
  DirPart(sourcePath, dir);
  if (options.sourceMissingFrom != 0 &&
      options.sourceMissingFrom < std::strlen(dir))
    dir[options.sourceMissingFrom] = '\0';
  if (dir[0] == '\0') return true;
  PathKind kind = PathKind::kOther;
  FILEID id{};
  return IdentifyPath(dir, &kind, &id) == NO_ERROR &&
         kind == PathKind::kDirectory;
}

Outcome Fetch(FILEFINDBUF& entry, const char* targetPath,
              const char* sourcePath, USHORT openResult, bool retried,
              const RecordMark& mark, SyncOptions& options) {
  char line[kReportLineSize];
  if (mark.Found() && Missing(openResult) && SourceThere(sourcePath, options)) {
    // It was in step with this source, so the user removed it here: a fetch
    // would undo that.
    ReportLine(line, kKindFetching, options, true, entry.ftimeLastWrite,
               entry.fdateLastWrite, static_cast<std::int64_t>(entry.cbFile),
               targetPath);
    ReportText(", REMOVED HERE\r\n", true, options);
    return Outcome::kDone;
  }
  ReportLine(line, kKindFetching, options, options.fetchNew != 0,
             entry.ftimeLastWrite, entry.fdateLastWrite,
             static_cast<std::int64_t>(entry.cbFile), targetPath);
  if (options.fetchNew == 0) {
    ReportText(", NOT ALLOWED\r\n", options.fullJournal != 0, options);
    return Outcome::kDone;
  }
  ReportText("\r\n", true, options);
  if (options.visualize != 0) return Outcome::kDone;
  if (!Missing(openResult)) {
    CopyFailed(openResult, options);
    return Outcome::kDone;
  }
  if (options.ask != 0) {
    if (!Identify(targetPath, entry)) return Outcome::kChangedMeanwhile;
    if (!AskCopy()) return Outcome::kDone;
    HFILE source = kNoHandle;
    const USHORT now = OpenExisting(kModeReadDenyWrite, &source, sourcePath);
    if (now == NO_ERROR) CloseFile(source);
    if (!Missing(now) || !StillAsFound(targetPath, entry))
      return Outcome::kChangedMeanwhile;
  }
  const USHORT result =
      CopyIntoSource(targetPath, sourcePath, options, &entry, &entry);
  if (result == NO_ERROR)
    NoteInStep(mark, entry.achName, entry.fdateLastWrite, entry.ftimeLastWrite,
               entry.cbFile);
  return CopyDone(result, retried, options, options.fetchedCount);
}

// How a planned copy's line ends: whether both sides changed, or the copy
// is not allowed.
const char* LineEnd(bool bothChanged, bool allowed) {
  return bothChanged ? ", BOTH CHANGED\r\n"
         : allowed   ? "\r\n"
                     : ", NOT ALLOWED\r\n";
}

// True when the source's last write is later than the target's.
bool SourceNewer(const FILESTATUS& status, const FILEFINDBUF& entry) {
  return status.fdateLastWrite.word > entry.fdateLastWrite.word ||
         (status.fdateLastWrite.word == entry.fdateLastWrite.word &&
          status.ftimeLastWrite.word > entry.ftimeLastWrite.word);
}

// The newer source, with `status` its dates, replaces the target.
Outcome CopyToTarget(FILEFINDBUF& entry, FILESTATUS& status,
                     const char* targetPath, const char* sourcePath,
                     bool retried, const RecordMark& mark,
                     SyncOptions& options) {
  const USHORT result =
      CopyFile(sourcePath, targetPath, options, &status, &status);
  if (result == NO_ERROR)
    NoteInStep(mark, entry.achName, status.fdateLastWrite,
               status.ftimeLastWrite, status.cbFile);
  return CopyDone(result, retried, options, options.replacedCount);
}

// The newer target updates the source.
Outcome CopyToSource(FILEFINDBUF& entry, const char* targetPath,
                     const char* sourcePath, bool retried,
                     const RecordMark& mark, SyncOptions& options) {
  const USHORT result =
      CopyFile(targetPath, sourcePath, options, &entry, &entry);
  if (result == NO_ERROR)
    NoteInStep(mark, entry.achName, entry.fdateLastWrite, entry.ftimeLastWrite,
               entry.cbFile);
  return CopyDone(result, retried, options, options.updatedCount);
}

Outcome Compare(FILEFINDBUF& entry, HFILE source, const char* targetPath,
                const char* sourcePath, bool retried, const RecordMark& mark,
                SyncOptions& options) {
  FILESTATUS status{};
  const USHORT query = DosQFileInfo(source, 1, &status, sizeof status);
  CloseFile(source);
  if (query != NO_ERROR) {
    // Without the source's date either copy could be the wrong way round.
    CopyFailed(query, options);
    return Outcome::kDone;
  }
  if (status.fdateLastWrite.word == entry.fdateLastWrite.word &&
      status.ftimeLastWrite.word == entry.ftimeLastWrite.word) {
    // Only the same size makes them the same file for the record.
    if (status.cbFile == entry.cbFile)
      NoteInStep(mark, entry.achName, status.fdateLastWrite,
                 status.ftimeLastWrite, status.cbFile);
    return Outcome::kDone;
  }
  // Both changed since they were last in step: either copy would lose an
  // edit.
  const bool bothChanged =
      mark.Found() && !mark.Same(status) && !mark.Same(entry);
  const bool sourceNewer = SourceNewer(status, entry);
  const std::int64_t delta = static_cast<std::int64_t>(status.cbFile) -
                             static_cast<std::int64_t>(entry.cbFile);
  char line[kReportLineSize];
  if (sourceNewer) {
    ReportLine(line, kKindReplacing, options, true, entry.ftimeLastWrite,
               entry.fdateLastWrite, delta, targetPath);
    ReportText(LineEnd(bothChanged, options.updateTarget != 0), true, options);
  } else {
    ReportLine(line, kKindUpdating, options, true, status.ftimeLastWrite,
               status.fdateLastWrite, -delta, sourcePath);
    ReportText(LineEnd(bothChanged, options.updateSource != 0), true, options);
    if (!bothChanged && options.updateSource != 0 && options.ask != 0 &&
        options.visualize == 0) {
      if (!Identify(targetPath, entry)) return Outcome::kChangedMeanwhile;
      if (!AskCopy()) return Outcome::kDone;
      if (!StillAsCompared(sourcePath, status) ||
          !StillAsFound(targetPath, entry))
        return Outcome::kChangedMeanwhile;
    }
  }
  if (bothChanged) {
    ++options.conflictCount;
    return Outcome::kDone;
  }
  if (options.visualize != 0) return Outcome::kDone;
  if ((sourceNewer ? options.updateTarget : options.updateSource) == 0)
    return Outcome::kDone;
  // The source's file is about to be overwritten, and its facts may have
  // been told a moment before they were asked: one saved since is no older
  // copy. A yes has looked at it already.
  if (!sourceNewer && options.ask == 0 && !StillAsCompared(sourcePath, status))
    return CopyDone(kFileChanged, retried, options, options.updatedCount);
  return sourceNewer ? CopyToTarget(entry, status, targetPath, sourcePath,
                                    retried, mark, options)
                     : CopyToSource(entry, targetPath, sourcePath, retried,
                                    mark, options);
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
    ReportTooLong("file skipped", name, options);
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
    if (opened != NO_ERROR) {
      // The journal itself, where the run's own hold on it refuses the open.
      if (!Missing(opened) && IsKeptOutName(sourceDir)) break;
      outcome =
          Fetch(current, targetDir, sourceDir, opened, retried, mark, options);
    } else if (IsKeptOut(source)) {
      CloseFile(source);  // the run's own journal
    } else {
      outcome = Compare(current, source, targetDir, sourceDir, retried, mark,
                        options);
    }
    if (outcome == Outcome::kDone) break;
    if (outcome == Outcome::kChangedWhileCopied) retried = true;
    if (FindFile(targetDir, &current) != NO_ERROR) break;
  }
  targetDir[targetLength] = '\0';
  sourceDir[sourceLength] = '\0';
}
