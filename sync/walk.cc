#include <cstdio>
#include <cstring>

#include "report/report.h"
#include "sync/record.h"
#include "sync/sync.h"

namespace {

// A target that names a file is searched as a directory ('A:\\NOTES.TXT'
// as 'A:\\NOTES.TXT\\*.*'): its failure is no missing path. True when that
// was said.
bool TargetIsAFile(const char* targetSpec, USHORT result,
                   SyncOptions& options) {
  char dir[kPathSize];
  DirPart(targetSpec, dir);
  std::size_t length = std::strlen(dir);
  if (length < 2 || !IsSeparator(dir[length - 1])) return false;
  dir[--length] = '\0';
  PathKind kind = PathKind::kOther;
  FILEID id;
  if (IdentifyPath(dir, &kind, &id) != NO_ERROR || kind != PathKind::kFile)
    return false;
  ReportNotADirectory(dir, result, options);
  return true;
}

// A pattern that cannot be searched, or whose listing breaks off, would
// otherwise look like a target in step. A drive found not ready has said
// so already.
void SearchFailed(const char* targetSpec, USHORT result, SyncOptions& options) {
  if (result == ERROR_NO_MORE_FILES || DriveNotReadyFor(targetSpec)) return;
  if (TargetIsAFile(targetSpec, result, options)) return;
  ReportSearchFailed(targetSpec, result, options);
}

// Whether `dir` holds `name` as a file apart from `mine`, the one found:
// the same file under another spelling of its directory is no second
// version of it.
bool HeldApart(const char* dir, const char* name, const char* mine,
               char (&path)[2 * kPathSize]) {
  std::snprintf(path, sizeof path, "%s%s", dir, name);
  FILEFINDBUF found;
  if (FindFile(path, &found) != NO_ERROR) return false;
  PathKind kind = PathKind::kOther;
  FILEID theirs;
  FILEID ours;
  return IdentifyPath(path, &kind, &theirs) != NO_ERROR ||
         IdentifyPath(mine, &kind, &ours) != NO_ERROR ||
         !SameFileId(theirs, ours);
}

// Every file of a group's patterns is paired with its one source directory:
// a name held by two of the directories they search would have one version
// copied over the other. It is left out in each, said once, where the
// first of the group's patterns to find it finds it. True when `name`,
// found in `targetDir` by the group's pattern, is to be synchronised.
bool OnlyOneOfItsName(const PatternGroup& group, const char* targetDir,
                      const char* name, SyncOptions& options) {
  if (!group.several) return true;
  char mine[2 * kPathSize];
  std::snprintf(mine, sizeof mine, "%s%s", targetDir, name);
  char patternSpec[kPathSize];
  char dir[kPathSize];
  char path[2 * kPathSize];
  char other[2 * kPathSize] = "";
  bool before = false;  // an earlier pattern of the group finds it too
  // Fits: the first pattern was searched.
  std::snprintf(patternSpec, sizeof patternSpec, "%s%s", group.base,
                group.firstName);
  USHORT position = group.start;
  int index = 0;
  do {
    if (index != group.index) {
      DirPart(patternSpec, dir);
      if (MatchWildcard(patternSpec + std::strlen(dir), name)) {
        if (std::strcmp(dir, targetDir) == 0) {
          before = before || index < group.index;
        } else if (HeldApart(dir, name, mine, path)) {
          before = before || index < group.index;
          if (other[0] == '\0') std::memcpy(other, path, sizeof other);
        }
      }
    }
    ++index;
    // A holder found after all patterns before this one were asked, or by
    // one of them: nothing more to learn.
  } while (other[0] == '\0' && NextGroupPattern(group.base, options.targetList,
                                                position, patternSpec));
  if (other[0] == '\0') return true;
  if (!before) ReportPairedTwice(mine, other, options);
  return false;
}

}  // namespace

bool PairedByCase(HDIR dir, const char* name, const char* sourceDir,
                  const char* targetDir, bool folder, CasePairing* pairing,
                  SyncOptions& options) {
  PairOf(dir, name, pairing);
  if (pairing->here <= 1 && pairing->there <= 1) return true;
  char path[kPathSize + 256];
  if (pairing->here > 1) {
    std::snprintf(path, sizeof path, "%s%s", targetDir, name);
    ReportCaseTwin(path, folder, options);
  }
  if (pairing->there > 1 && pairing->thereFirst) {
    char twin[256];
    for (int i = 0; CaseTwin(dir, name, i, twin); ++i) {
      std::snprintf(path, sizeof path, "%s%s", sourceDir, twin);
      ReportCaseTwin(path, folder, options);
    }
  }
  return false;
}

USHORT SearchPattern(const char* targetSpec, char (&sourceDir)[kPathSize],
                     char (&targetDir)[kPathSize], const PatternGroup& group,
                     SyncOptions& options) {
  // Filled by the search before it is read: nothing kept from a call.
  FILEFINDBUF entry;
  HDIR dir = kNoHandle;
  USHORT count = 1;
  USHORT result =
      DosFindFirst(targetSpec, &dir, 0, &entry, sizeof entry, &count, 0);
  if (result == NO_ERROR) {
    LookAhead(dir, sourceDir);
    // The record of the directory is read once its search has begun, and
    // written once its files are done.
    if (options.keepTrack != 0) OpenRecord(targetDir, sourceDir, options);
    do {
      CasePairing pairing;
      if (!Excluded(entry.achName, options.excludeList) &&
          OnlyOneOfItsName(group, targetDir, entry.achName, options) &&
          PairedByCase(dir, entry.achName, sourceDir, targetDir, false,
                       &pairing, options))
        SyncFile(entry, sourceDir, options, pairing.namesake, targetDir);
      count = 1;
      result = DosFindNext(dir, &entry, sizeof entry, &count);
    } while (result == NO_ERROR);
    DosFindClose(dir);
    if (options.keepTrack != 0)
      CloseRecord(targetSpec + std::strlen(targetDir),
                  result == ERROR_NO_MORE_FILES, options);
  } else if (options.keepTrack != 0 && result == ERROR_NO_MORE_FILES) {
    // A directory left with no file of the pattern keeps no entry for one.
    OpenRecord(targetDir, sourceDir, options);
    CloseRecord(targetSpec + std::strlen(targetDir), true, options);
  }
  SearchFailed(targetSpec, result, options);
  return result == ERROR_NO_MORE_FILES ? NO_ERROR : result;
}

void WalkPairs(SyncOptions& options, PatternSearch search) {
  char sourceDir[kPathSize];
  char targetSpec[kPathSize];
  char targetDir[kPathSize];
  char groupSpec[kPathSize];
  USHORT sourcePosition = 0;
  USHORT targetPosition = 0;

  if (NextSourceDir(options.sourceList, sourcePosition, sourceDir, options) !=
      nullptr) {
    do {
      if (NextTargetSpec(options.targetList, targetPosition, targetSpec,
                         options) == nullptr)
        break;
      std::memcpy(groupSpec, targetSpec, sizeof groupSpec);
      // Every further pattern lies in the group's directory, also after one
      // with a directory part of its own ('A:\X\*.TXT,SUB\,*.DOC').
      char groupDir[kPathSize];
      DirPart(groupSpec, groupDir);
      const USHORT groupStart = targetPosition;
      USHORT groupEnd = targetPosition;
      USHORT searched = NO_ERROR;
      PatternGroup group{
          groupDir, groupSpec + std::strlen(groupDir), groupStart, 0,
          GroupLeavesDirectory(groupDir, options.targetList, groupStart)};
      do {
        if (options.quiet == 0) ReportHeader(targetSpec, sourceDir);
        DirPart(targetSpec, targetDir);
        const USHORT result =
            search(targetSpec, sourceDir, targetDir, group, options);
        if (searched == NO_ERROR) searched = result;
        groupEnd = targetPosition;
        ++group.index;
      } while (NextTargetPattern(groupDir, options.targetList, targetPosition,
                                 targetSpec, options));
      // A directory that could not be searched has nothing to walk.
      if (options.walkTree != 0 && searched == NO_ERROR)
        WalkSubdirectories(groupSpec, groupStart, groupEnd, sourceDir, options);
    } while (NextSourceDir(options.sourceList, sourcePosition, sourceDir,
                           options) != nullptr);
  }
}

void SyncAll(SyncOptions& options) {
  WalkPairs(options, SearchPattern);
  // A removable medium may be taken out as soon as the summary shows: not
  // before all that was written is on it.
  const USHORT flushed = DosBufReset(kNoHandle);
  if (flushed != NO_ERROR) ReportFlushFailed(flushed, options);
  ReportSummary(options);
}
