// Subdirectories (W): after the files of a listed target directory, each of
// its subdirectories in listing order, paired with the source's namesake
// and searched with the group's patterns, to any depth. The target decides,
// as it does for files: a subdirectory that only the source has is never
// looked at. One listing stays open per level of the current path, and each
// directory on it is held from its check on (HoldDirectory), so that every
// call below it goes through the held directory and never through its path
// again: one swapped for a link meanwhile is never followed. Nothing else is
// kept of the tree.

#include <cstring>

#include "report/report.h"
#include "sync/sync.h"

namespace {

// One pair of directories on the current path. A directory met again (a
// bind mount, a loop, a source inside its target) is not entered: the walk
// would never end, or synchronise a directory with itself.
struct Level {
  const Level* up;
  bool targetKnown;
  FILEID target;
  bool sourceKnown;
  FILEID source;
};

bool OnPath(const Level* level, const FILEID& id) {
  for (; level != nullptr; level = level->up) {
    if ((level->targetKnown && SameFileId(level->target, id)) ||
        (level->sourceKnown && SameFileId(level->source, id)))
      return true;
  }
  return false;
}

// What stays the same over the walk of one group.
struct Group {
  const char* firstName;  // the first pattern's last component
  USHORT start;           // the group's further patterns in the target list
  USHORT end;
  std::size_t longest;  // the longest pattern past the group's directory
  bool several;         // a further pattern has a directory of its own
  SyncOptions& options;
};

// The group's patterns after the first, one by one, as the target list gives
// them for the directory of the group but without that directory: each is
// `rel`, in the group's directory also after one with a directory part of
// its own. False when there is none left.
bool NextRelative(const Group& group, USHORT& position,
                  char (&rel)[kPathSize]) {
  return position < group.end &&
         NextTargetPattern("", group.options.targetList, position, rel,
                           group.options);
}

std::size_t Longest(const Group& group) {
  char rel[kPathSize];
  std::memcpy(rel, group.firstName, std::strlen(group.firstName) + 1);
  std::size_t longest = std::strlen(rel);
  USHORT position = group.start;
  while (NextRelative(group, position, rel)) {
    if (std::strlen(rel) > longest) longest = std::strlen(rel);
  }
  return longest;
}

// Searches the files of one subdirectory with each pattern of the group,
// each header held back until its first report. Returns the first search's
// failure, which SearchPattern has said.
USHORT SearchLevel(Group& group, char (&targetDir)[kPathSize],
                   char (&sourceDir)[kPathSize]) {
  char rel[kPathSize];
  char levelSpec[kPathSize];
  char dir[kPathSize];
  // The header's own copy: a file's work extends `sourceDir` in place.
  char shownSource[kPathSize];
  std::memcpy(shownSource, sourceDir, std::strlen(sourceDir) + 1);
  const std::size_t base = std::strlen(targetDir);
  std::memcpy(rel, group.firstName, std::strlen(group.firstName) + 1);
  USHORT position = group.start;
  PatternGroup patterns{targetDir, group.firstName, group.start, 0,
                        group.several};
  do {
    // Fits: the walk enters no directory where the longest would not.
    std::memcpy(levelSpec, targetDir, base);
    std::memcpy(levelSpec + base, rel, std::strlen(rel) + 1);
    if (group.options.quiet == 0) HoldHeader(levelSpec, shownSource);
    DirPart(levelSpec, dir);
    const USHORT result =
        SearchPattern(levelSpec, sourceDir, dir, patterns, group.options);
    HoldHeader(nullptr, nullptr);
    if (result != NO_ERROR) return result;
    ++patterns.index;
  } while (NextRelative(group, position, rel));
  return NO_ERROR;
}

void WalkLevel(Group& group, char (&targetDir)[kPathSize],
               char (&sourceDir)[kPathSize], const Level& here);

// Whether `sourceDir`, the source's namesake of the target's directory
// `here`, may be entered with it: a directory, not that same directory, not
// one on the path already. A missing one is entered too, and made at its
// first fetch. `held` says whether it is held now.
bool SourceEnterable(Level& here, const Level& up, const char* sourceDir,
                     std::size_t sourceLength, bool* held,
                     SyncOptions& options) {
  PathKind kind = PathKind::kOther;
  const USHORT result = HoldDirectory(sourceDir, false, &kind, &here.source);
  *held = result == NO_ERROR && kind == PathKind::kDirectory;
  if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
    // Made at its first fetch, so that a plan, a run without fetches or
    // one whose fetches fail leaves no empty directory behind.
    options.sourceMissingFrom = static_cast<std::uint16_t>(sourceLength);
    return true;
  }
  if (result != NO_ERROR) {
    ReportNotLookedAt(sourceDir, result, options);
    return false;
  }
  if (kind != PathKind::kDirectory) {
    ReportSourceNotADirectory(sourceDir, options);
    return false;
  }
  if (SameFileId(here.source, here.target) || OnPath(&up, here.source))
    return false;
  here.sourceKnown = true;
  return true;
}

// Enters the subdirectory `name` of the target directory and its namesake
// in the source, and walks it.
void Enter(Group& group, char (&targetDir)[kPathSize],
           char (&sourceDir)[kPathSize], const char* name,
           const char* sourceName, const Level& up) {
  SyncOptions& options = group.options;
  const std::size_t targetLength = std::strlen(targetDir);
  const std::size_t sourceLength = std::strlen(sourceDir);
  const std::size_t nameLength = std::strlen(name);
  const std::size_t sourceNameLength = std::strlen(sourceName);
  if (targetLength + nameLength + 1 + group.longest >= kPathSize ||
      sourceLength + sourceNameLength + 1 >= kPathSize) {
    // Never cut short: a shorter path names another directory.
    char shown[2 * kPathSize];
    std::memcpy(shown, targetDir, targetLength);
    std::memcpy(shown + targetLength, name, nameLength + 1);
    ReportTooLong(TooLong::kDirectory, shown, options);
    return;
  }
  std::memcpy(targetDir + targetLength, name, nameLength + 1);
  std::memcpy(sourceDir + sourceLength, sourceName, sourceNameLength + 1);
  const std::uint16_t missingBefore = options.sourceMissingFrom;
  Level here{&up, false, {}, false, {}};
  PathKind kind = PathKind::kOther;
  bool enter = true;
  // Asked again, from the directory above: what the listing found may have
  // become a link. From here on it is the directory held.
  const USHORT result = HoldDirectory(targetDir, false, &kind, &here.target);
  const bool targetHeld = result == NO_ERROR && kind == PathKind::kDirectory;
  bool sourceHeld = false;
  if (result != NO_ERROR) {
    ReportNotLookedAt(targetDir, result, options);
    enter = false;
  } else if (kind != PathKind::kDirectory || OnPath(&up, here.target)) {
    enter = false;
  }
  here.targetKnown = true;
  if (enter && missingBefore == 0)
    enter = SourceEnterable(here, up, sourceDir, sourceLength, &sourceHeld,
                            options);
  if (enter) {
    targetDir[targetLength + nameLength] = '\\';
    targetDir[targetLength + nameLength + 1] = '\0';
    sourceDir[sourceLength + sourceNameLength] = '\\';
    sourceDir[sourceLength + sourceNameLength + 1] = '\0';
    if (SearchLevel(group, targetDir, sourceDir) == NO_ERROR)
      WalkLevel(group, targetDir, sourceDir, here);
  }
  // What a fetch made below stays made; otherwise the source lacks what it
  // lacked before.
  if (options.sourceMissingFrom != 0) options.sourceMissingFrom = missingBefore;
  if (sourceHeld) LetGoOfDirectory(sourceDir);
  if (targetHeld) LetGoOfDirectory(targetDir);
  targetDir[targetLength] = '\0';
  sourceDir[sourceLength] = '\0';
}

// Starts the search of the subdirectories of `targetDir`, for `pattern`.
USHORT FirstSubdirectory(const char* targetDir, char (&pattern)[kPathSize],
                         HDIR* dir, FILEFINDBUF* entry) {
  const std::size_t length = std::strlen(targetDir);
  // Fits: the longest pattern is at least one character.
  std::memcpy(pattern, targetDir, length);
  std::memcpy(pattern + length, "*", 2);
  USHORT count = 1;
  return DosFindFirst(pattern, dir, FILE_DIRECTORY | MUST_HAVE_DIRECTORY, entry,
                      sizeof *entry, &count, 0);
}

void WalkLevel(Group& group, char (&targetDir)[kPathSize],
               char (&sourceDir)[kPathSize], const Level& here) {
  FILEFINDBUF entry;
  HDIR dir = kNoHandle;
  char pattern[kPathSize];
  USHORT result = FirstSubdirectory(targetDir, pattern, &dir, &entry);
  if (result == NO_ERROR) {
    // Where names pair without regard to case, the source may spell a
    // subdirectory otherwise ('sub' for the medium's 'SUB'): that one is
    // entered, never one made beside it.
    PairNames(dir, sourceDir);
    USHORT count = 1;
    do {
      // Two folders equal but for case would be merged into one: neither
      // is entered.
      CasePairing pairing;
      if (!Excluded(entry.achName, group.options.excludeList) &&
          PairedByCase(dir, entry.achName, sourceDir, targetDir, true, &pairing,
                       group.options))
        Enter(group, targetDir, sourceDir, entry.achName,
              pairing.there == 1 ? pairing.namesake : entry.achName, here);
      count = 1;
      result = DosFindNext(dir, &entry, sizeof entry, &count);
    } while (result == NO_ERROR);
    DosFindClose(dir);
  }
  // A listing that breaks off would leave the rest of the tree unsaid.
  if (result != ERROR_NO_MORE_FILES)
    ReportSearchFailed(pattern, result, group.options);
}

// Makes the directory `path` of the source; one that is there meanwhile is
// as good.
USHORT MakeSourceDir(const char* path) {
  const USHORT result = DosMkDir(path, 0);
  if (result == NO_ERROR) return NO_ERROR;
  PathKind kind = PathKind::kOther;
  FILEID id;
  if (IdentifyPath(path, &kind, &id) == NO_ERROR &&
      kind == PathKind::kDirectory)
    return NO_ERROR;
  return result;
}

}  // namespace

void WalkSubdirectories(const char* groupSpec, USHORT groupStart,
                        USHORT groupEnd, char (&sourceDir)[kPathSize],
                        SyncOptions& options) {
  char targetDir[kPathSize];
  DirPart(groupSpec, targetDir);
  Group group{groupSpec + std::strlen(targetDir),
              groupStart,
              groupEnd,
              0,
              GroupLeavesDirectory(targetDir, options.targetList, groupStart),
              options};
  group.longest = Longest(group);
  // The listed directories as their paths name them, links followed.
  Level root{nullptr, false, {}, false, {}};
  PathKind target = PathKind::kOther;
  PathKind source = PathKind::kOther;
  root.targetKnown =
      HoldDirectory(targetDir, true, &target, &root.target) == NO_ERROR;
  root.sourceKnown =
      HoldDirectory(sourceDir, true, &source, &root.source) == NO_ERROR;
  WalkLevel(group, targetDir, sourceDir, root);
  if (root.sourceKnown && source == PathKind::kDirectory)
    LetGoOfDirectory(sourceDir);
  if (root.targetKnown && target == PathKind::kDirectory)
    LetGoOfDirectory(targetDir);
}

USHORT CopyIntoSource(const char* targetPath, const char* sourcePath,
                      SyncOptions& options, const FILESTATUS* dates,
                      const FILESTATUS* compared) {
  const std::size_t from = options.sourceMissingFrom;
  if (from == 0)
    return CopyFile(targetPath, sourcePath, options, dates, compared);
  char dir[kPathSize];
  DirPart(sourcePath, dir);
  const std::size_t length = std::strlen(dir);
  // The missing levels, the outermost first; `made` marks the end of each
  // one this fetch made, so that a failure can take them away again.
  std::size_t firstMade = length;
  std::size_t lastMade = 0;
  USHORT result = NO_ERROR;
  for (std::size_t i = from; i < length && result == NO_ERROR; ++i) {
    if (!IsSeparator(dir[i])) continue;
    const char separator = dir[i];
    dir[i] = '\0';
    result = MakeSourceDir(dir);
    dir[i] = separator;
    if (result == NO_ERROR) {
      if (firstMade == length) firstMade = i;
      lastMade = i;
    }
  }
  if (result == NO_ERROR)
    result = CopyFile(targetPath, sourcePath, options, dates, compared);
  if (result == NO_ERROR) {
    options.sourceMissingFrom = 0;
    return NO_ERROR;
  }
  // A fetch that failed leaves no empty directory behind; one that holds
  // something stays.
  for (std::size_t i = lastMade + 1; i-- > firstMade;) {
    if (!IsSeparator(dir[i])) continue;
    dir[i] = '\0';
    DosRmDir(dir, 0);
  }
  return result;
}
