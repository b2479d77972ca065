// Whether the source directory that a fetch goes into is there, and the
// word said once before the fetches into one that is not.

#include <cstring>

#include "report/report.h"
#include "sync/sync.h"

namespace {

// Of the path, for telling one directory from the next: 0 stands for none.
std::uint64_t HashOf(const char* text) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char* p = text; *p != '\0'; ++p)
    hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211u;
  return hash == 0 ? 1 : hash;
}

}  // namespace

bool SourceDirThere(const char* sourcePath, const SyncOptions& options,
                    char (&dir)[kPathSize]) {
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

void SayIfSourceMissing(const char* sourcePath, SyncOptions& options) {
  char dir[kPathSize];
  DirPart(sourcePath, dir);
  // Only a word for the user: a directory found there is not asked again
  // for each of its fetches.
  const std::uint64_t asked = HashOf(dir);
  if (asked == options.sourceFoundThere) return;
  if (SourceDirThere(sourcePath, options, dir)) {
    options.sourceFoundThere = asked;
    return;
  }
  const std::uint64_t hash = HashOf(dir);
  if (hash == options.missingSourceSaid) return;
  options.missingSourceSaid = hash;
  ReportSourceMissing(dir);
}
