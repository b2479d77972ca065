// The wildcard matcher on a fuzzed pattern and name (split at a zero byte).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  // Without a zero byte there is no name to match against.
  if (split == std::string::npos) return 0;
  const std::string pattern = input.substr(0, split);
  std::string name = input.substr(split + 1);
  // A second zero would cut the name short at c_str(), so such inputs are skipped, as are names
  // over 255 bytes.
  if (name.find('\0') != std::string::npos || name.size() > 255) return 0;

  const bool match = MatchWildcard(pattern.c_str(), name.c_str());
  if (!MatchWildcard("*", name.c_str())) std::abort();
  if (!MatchWildcard("*.*", name.c_str())) std::abort();
  // A name used as its own pattern must match, but only if it holds no "*" or "?", which would act
  // as wildcards there.
  if (name.find_first_of("*?") == std::string::npos &&
      !MatchWildcard(name.c_str(), name.c_str()))
    std::abort();
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Raising only the ASCII letters of the name must not change the verdict: "a.txt" and "A.TXT"
  // get the same answer.
  if (MatchWildcard(pattern.c_str(), upper.c_str()) != match) std::abort();
  return 0;
}
