// Directory searches and what they leave out, the same on every system: only
// visible regular files whose names the program's path syntax reads back as
// they are, never the run's own journal.

#include <cstring>

#include "platform/core.h"

namespace {

constexpr int kSearchSlots = 16;

struct Search {
  bool active = false;
  char pattern[core::kMaxNameLength + 1];
  os::Listing listing;
};
Search gSearches[kSearchSlots];

HDIR HandleOf(int slot) { return static_cast<HDIR>(slot + 1); }

Search* SearchOf(HDIR dir) {
  if (dir == 0 || dir > kSearchSlots) return nullptr;
  return &gSearches[dir - 1];
}

void EndSearch(Search& search) {
  if (search.active) os::CloseListing(&search.listing);
  search.active = false;
}

bool Candidate(const char* name, os::Kind kind, const char* pattern) {
  if (name[0] == '.') return false;  // hidden, and "." and ".."
  if (kind != os::Kind::kRegular && kind != os::Kind::kUnknown) return false;
  // The program's path syntax would misread these when it rebuilds the path:
  // a backslash splits the name, a colon makes "a:X" a drive.
  if (std::strpbrk(name, "\\:") != nullptr) return false;
  return MatchWildcard(pattern, name);
}

// The next regular file of the search that matches, into `buffer`.
USHORT NextEntry(Search& search, FILEFINDBUF* buffer) {
  const char* name = nullptr;
  os::Kind kind = os::Kind::kUnknown;
  while (os::NextName(&search.listing, &name, &kind)) {
    if (!Candidate(name, kind, search.pattern)) continue;
    const std::size_t length = std::strlen(name);
    if (length > core::kMaxNameLength) continue;
    os::Facts facts;
    if (os::StatusInListing(search.listing, name, &facts) != 0) continue;
    if (facts.kind != os::Kind::kRegular || core::KeptOut(facts)) continue;
    core::StatusFromFacts(facts, buffer);
    buffer->cchName = static_cast<UCHAR>(length);
    std::memcpy(buffer->achName, name, length + 1);
    return NO_ERROR;
  }
  return ERROR_NO_MORE_FILES;
}

}  // namespace

USHORT DosFindFirst(const char* pattern, HDIR* dir, USHORT, FILEFINDBUF* buffer,
                    USHORT bufferLength, USHORT* count, ULONG) {
  *count = 0;
  if (bufferLength < sizeof(FILEFINDBUF)) return ERROR_BUFFER_OVERFLOW;
  Search* search = nullptr;
  if (*dir == kNoHandle) {
    for (int i = 0; i < kSearchSlots && search == nullptr; ++i) {
      if (!gSearches[i].active) {
        search = &gSearches[i];
        *dir = HandleOf(i);
      }
    }
    if (search == nullptr) return ERROR_TOO_MANY_OPEN_FILES;
  } else {
    search = SearchOf(*dir);
    if (search == nullptr) return ERROR_INVALID_HANDLE;
    EndSearch(*search);  // a handle given again starts over
  }

  const std::size_t length = std::strlen(pattern);
  std::size_t split = core::HasDrive(pattern, length) ? 2 : 0;
  for (std::size_t i = split; i < length; ++i) {
    if (pattern[i] == '\\' || pattern[i] == '/') split = i + 1;
  }
  if (length - split > core::kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
  char directory[core::kNativePathSize];
  USHORT result =
      core::ResolvePath(pattern, split, directory, sizeof directory);
  if (result != NO_ERROR) return result;
  if (directory[0] == '\0') std::memcpy(directory, ".", 2);

  const os::Error error = os::OpenListing(directory, &search->listing);
  if (error != 0) return os::ResultOf(error, os::Op::kList);
  search->active = true;
  std::memcpy(search->pattern, pattern + split, length - split + 1);
  result = NextEntry(*search, buffer);
  if (result != NO_ERROR) {
    EndSearch(*search);
    return result;
  }
  *count = 1;
  return NO_ERROR;
}

USHORT DosFindNext(HDIR dir, FILEFINDBUF* buffer, USHORT bufferLength,
                   USHORT* count) {
  *count = 0;
  Search* search = SearchOf(dir);
  if (search == nullptr || !search->active) return ERROR_INVALID_HANDLE;
  if (bufferLength < sizeof(FILEFINDBUF)) return ERROR_BUFFER_OVERFLOW;
  const USHORT result = NextEntry(*search, buffer);
  if (result == NO_ERROR) *count = 1;
  return result;
}

void LookAhead(HDIR dir, const char* namesakes) {
  Search* search = SearchOf(dir);
  if (search == nullptr || !search->active) return;
  char directory[core::kNativePathSize];
  if (os::NativePath(namesakes, std::strlen(namesakes), directory,
                     sizeof directory) != os::PathResult::kOk ||
      directory[0] == '\0')
    return;
  os::LookAhead(&search->listing, directory);
}

USHORT DosFindClose(HDIR dir) {
  Search* search = SearchOf(dir);
  if (search == nullptr || !search->active) return ERROR_INVALID_HANDLE;
  EndSearch(*search);
  return NO_ERROR;
}
