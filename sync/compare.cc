#include <cstring>

#include "report/report.h"
#include "sync/sync.h"

namespace {

// Length of `dir` after `name` was appended, or 0 when it does not fit.
std::size_t AppendName(char (&dir)[kPathSize], std::size_t dirLength,
                       const char* name, std::size_t nameLength) {
  if (dirLength + nameLength >= kPathSize) return 0;
  std::memcpy(dir + dirLength, name, nameLength + 1);
  return dirLength + nameLength;
}

void Fetch(const FILEFINDBUF& entry, const char* targetPath,
           const char* sourcePath, SyncOptions& options) {
  char line[kReportLineSize];
  ReportLine(line, kKindFetching, options, options.fetchNew,
             entry.ftimeLastWrite, entry.fdateLastWrite,
             static_cast<std::int64_t>(entry.cbFile), targetPath);
  if (options.fetchNew == 0) {
    ReportText(", NOT ALLOWED\r\n", options.fullJournal, options);
    return;
  }
  ReportText("\r\n", 1, options);
  if (options.visualize != 0) return;
  if (options.ask != 0 && !AskCopy()) return;
  const USHORT result = CopyFile(targetPath, sourcePath, options, &entry);
  if (result != NO_ERROR)
    ReportCopyError(result, options);
  else
    ++options.fetchedCount;
}

void Compare(const FILEFINDBUF& entry, HFILE source, const char* targetPath,
             const char* sourcePath, SyncOptions& options) {
  FILESTATUS status{};
  DosQFileInfo(source, 1, &status, sizeof status);
  CloseFile(source);
  if (status.fdateLastWrite.word == entry.fdateLastWrite.word &&
      status.ftimeLastWrite.word == entry.ftimeLastWrite.word)
    return;
  const bool sourceNewer =
      status.fdateLastWrite.word > entry.fdateLastWrite.word ||
      (status.fdateLastWrite.word == entry.fdateLastWrite.word &&
       status.ftimeLastWrite.word > entry.ftimeLastWrite.word);
  const std::int64_t delta = static_cast<std::int64_t>(status.cbFile) -
                             static_cast<std::int64_t>(entry.cbFile);
  char line[kReportLineSize];
  if (sourceNewer) {
    ReportLine(line, kKindReplacing, options, 1, entry.ftimeLastWrite,
               entry.fdateLastWrite, delta, targetPath);
    ReportText(options.updateTarget != 0 ? "\r\n" : ", NOT ALLOWED\r\n", 1,
               options);
  } else {
    ReportLine(line, kKindUpdating, options, 1, status.ftimeLastWrite,
               status.fdateLastWrite, -delta, sourcePath);
    ReportText(options.updateSource != 0 ? "\r\n" : ", NOT ALLOWED\r\n", 1,
               options);
    if (options.updateSource != 0 && options.ask != 0 &&
        options.visualize == 0 && !AskCopy())
      return;
  }
  if (options.visualize != 0) return;
  if ((sourceNewer ? options.updateTarget : options.updateSource) == 0) return;
  USHORT result = NO_ERROR;
  if (sourceNewer) {
    result = CopyFile(sourcePath, targetPath, options, &status);
    ++options.replacedCount;
  } else {
    result = CopyFile(targetPath, sourcePath, options, &entry);
    ++options.updatedCount;
  }
  if (result != NO_ERROR) ReportCopyError(result, options);
}

}  // namespace

void SyncFile(const FILEFINDBUF& entry, char (&sourceDir)[kPathSize],
              SyncOptions& options, const char* name,
              char (&targetDir)[kPathSize]) {
  const std::size_t sourceLength = std::strlen(sourceDir);
  const std::size_t targetLength = std::strlen(targetDir);
  const std::size_t nameLength = std::strlen(name);
  if (AppendName(targetDir, targetLength, name, nameLength) == 0 ||
      AppendName(sourceDir, sourceLength, name, nameLength) == 0) {
    // Never cut a name short: it would name another file.
    targetDir[targetLength] = '\0';
    sourceDir[sourceLength] = '\0';
    ReportTooLong("file skipped", name);
    return;
  }
  HFILE source = kNoHandle;
  if (OpenExisting(kModeReadDenyWrite, &source, sourceDir) != NO_ERROR)
    Fetch(entry, targetDir, sourceDir, options);
  else
    Compare(entry, source, targetDir, sourceDir, options);
  targetDir[targetLength] = '\0';
  sourceDir[sourceLength] = '\0';
}
