// The wildcard matcher of directory searches, the same on every system.

#include <cstring>

#include "platform/platform.h"

namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Classic two-pointer match: on a mismatch only the last '*' is widened, so
// the work stays near pattern length times name length.
bool MatchRange(const char* pattern, std::size_t patternLength,
                const char* name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = patternLength;  // none yet
  std::size_t resume = 0;
  while (name[n] != '\0') {
    if (p < patternLength && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < patternLength &&
               (pattern[p] == '?' ||
                LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (star != patternLength) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == '*') ++p;
  return p == patternLength;
}

}  // namespace

bool MatchWildcard(const char* pattern, const char* name) {
  // The patterns of nearly every run match every name.
  if (std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0)
    return true;
  const std::size_t length = std::strlen(pattern);
  if (MatchRange(pattern, length, name)) return true;
  // "NAME.*" also matches "NAME": "*.*" is how users say every file.
  return length >= 2 && pattern[length - 2] == '.' &&
         pattern[length - 1] == '*' && std::strchr(name, '.') == nullptr &&
         MatchRange(pattern, length - 2, name);
}
