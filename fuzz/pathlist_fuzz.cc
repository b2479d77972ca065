// The path lists walked as the pair walk walks them, on a fuzzed list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "options/options.h"
#include "sync/pathlist.h"

namespace {

void CheckPath(const char (&path)[kPathSize]) {
  if (std::memchr(path, '\0', kPathSize) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  char list[kTextFieldSize];
  const std::size_t length =
      size < kTextFieldSize - 1 ? size : kTextFieldSize - 1;
  std::memcpy(list, data, length);
  list[length] = '\0';

  char sourceDir[kPathSize];
  char targetSpec[kPathSize];
  char targetDir[kPathSize];
  USHORT sourcePosition = 0;
  USHORT targetPosition = 0;
  SyncOptions options = kDefaultOptions;
  // Each list is cut at its first zero, so the walk sees the same text.
  const std::size_t listLength = std::strlen(list);
  while (NextSourceDir(list, sourcePosition, sourceDir, options) != nullptr) {
    CheckPath(sourceDir);
    if (sourcePosition > listLength) std::abort();
  }
  int patterns = 0;
  while (NextTargetSpec(list, targetPosition, targetSpec, options) != nullptr) {
    do {
      CheckPath(targetSpec);
      DirPart(targetSpec, targetDir);
      CheckPath(targetDir);
      if (std::strncmp(targetDir, targetSpec, std::strlen(targetDir)) != 0)
        std::abort();
      if (targetPosition > listLength) std::abort();
      if (++patterns > kTextFieldSize) std::abort();  // the walk must end
    } while (NextTargetPattern(targetDir, list, targetPosition, targetSpec,
                               options));
  }
  FlushScreen();
  return 0;
}
