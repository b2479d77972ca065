// The path lists walked by the real walk (WalkPairs) on a fuzzed list, as
// both the source and the target list: every pattern handed to a search,
// its directory and its source must be terminated within their buffers,
// the directory must begin the pattern, and the walk must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "options/options.h"
#include "sync/pathlist.h"
#include "sync/sync.h"

namespace {

int gSearches = 0;

void CheckPath(const char (&path)[kPathSize]) {
  if (std::memchr(path, '\0', kPathSize) == nullptr) std::abort();
}

USHORT Check(const char* targetSpec, char (&sourceDir)[kPathSize],
             char (&targetDir)[kPathSize], const PatternGroup&, SyncOptions&) {
  CheckPath(sourceDir);
  CheckPath(targetDir);
  if (std::strlen(targetSpec) >= kPathSize) std::abort();
  if (std::strncmp(targetDir, targetSpec, std::strlen(targetDir)) != 0)
    std::abort();
  if (++gSearches > kTextFieldSize) std::abort();  // the walk must end
  return NO_ERROR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  SyncOptions options = kDefaultOptions;
  const std::size_t length =
      size < kTextFieldSize - 1 ? size : kTextFieldSize - 1;
  // Each list is cut at its first zero, as the parser's fields are.
  std::memcpy(options.sourceList, data, length);
  options.sourceList[length] = '\0';
  std::memcpy(options.targetList, options.sourceList, length + 1);
  options.quiet = 1;
  gSearches = 0;
  WalkPairs(options, Check);
  FlushScreen();
  return 0;
}
