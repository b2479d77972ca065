#include <cstdio>
#include <cstring>

#include "report/report.h"
#include "sync/sync.h"

namespace {

void WriteHeader(const char* targetSpec, const char* sourceDir) {
  WriteScreen("\nupdate  ", 9);
  WriteScreenSafe(targetSpec, std::strlen(targetSpec));
  WriteScreen("  <--  ", 7);
  WriteScreenSafe(sourceDir, std::strlen(sourceDir));
  WriteScreen("*.*\n", 4);
}

void WriteSummary(const SyncOptions& options) {
  if (options.quiet == 0) {
    char line[128];
    int length = std::snprintf(line, sizeof line, "\nreplaced %i files...",
                               static_cast<int>(options.replacedCount));
    if (options.updatedCount > 0)
      length += std::snprintf(line + length, sizeof line - length,
                              "updated %i files...",
                              static_cast<int>(options.updatedCount));
    if (options.fetchedCount > 0)
      length += std::snprintf(line + length, sizeof line - length,
                              "fetched %i files...",
                              static_cast<int>(options.fetchedCount));
    line[length++] = '\n';
    WriteScreen(line, static_cast<std::size_t>(length));
  }
  if (options.beep != 0) WriteScreen("\a", 1);
}

void SearchPattern(const char* targetSpec, char (&sourceDir)[kPathSize],
                   char (&targetDir)[kPathSize], SyncOptions& options) {
  static FILEFINDBUF entry;
  HDIR dir = kNoHandle;
  USHORT count = 1;
  if (DosFindFirst(targetSpec, &dir, 0, &entry, sizeof entry, &count, 0) !=
      NO_ERROR)
    return;
  LookAhead(dir, sourceDir);
  do {
    SyncFile(entry, sourceDir, options, entry.achName, targetDir);
    count = 1;
  } while (DosFindNext(dir, &entry, sizeof entry, &count) == NO_ERROR);
  DosFindClose(dir);
}

}  // namespace

void SyncAll(SyncOptions& options) {
  char sourceDir[kPathSize];
  char targetSpec[kPathSize];
  char targetDir[kPathSize];
  USHORT sourcePosition = 0;
  USHORT targetPosition = 0;

  if (NextSourceDir(options.sourceList, sourcePosition, sourceDir) != nullptr) {
    do {
      if (NextTargetSpec(options.targetList, targetPosition, targetSpec) ==
          nullptr)
        break;
      do {
        if (options.quiet == 0) WriteHeader(targetSpec, sourceDir);
        DirPart(targetSpec, targetDir);
        SearchPattern(targetSpec, sourceDir, targetDir, options);
      } while (NextTargetPattern(targetDir, options.targetList, targetPosition,
                                 targetSpec));
    } while (NextSourceDir(options.sourceList, sourcePosition, sourceDir) !=
             nullptr);
  }
  // A removable medium may be taken out as soon as the summary shows.
  DosBufReset(kNoHandle);
  WriteSummary(options);
}
