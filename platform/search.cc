// Directory searches and what they leave out, the same on every system: only
// visible regular files (or, when asked, real directories) whose names the
// program's path syntax reads back as they are, never the run's own journal.

#include <cstring>

#include "platform/core.h"

namespace {

// A walk of subdirectories keeps one search open on each level of its path.
constexpr int kSearchSlots = 32;

struct Search {
  bool active = false;
  bool directories = false;  // real directories instead of regular files
  char pattern[core::kMaxNameLength + 1];
  // The program path of the directory, for what is said of its names.
  char directory[core::kNativePathSize];
  os::Listing listing;
};
Search gSearches[kSearchSlots];

// Names that the system reserves, said once each: a directory searched for
// several patterns lists them again. Past the table's end one may be said
// twice, never left unsaid.
constexpr int kSaidSlots = 256;
std::uint64_t gSaid[kSaidSlots];
int gSaidCount = 0;
int gReservedSkipped = 0;

// Of the path as the system compares names: letters in either case alike.
std::uint64_t HashOf(const char* directory, const char* name) {
  std::uint64_t hash = 14695981039346656037u;
  const char* const parts[] = {directory, name};
  for (const char* part : parts) {
    for (const char* p = part; *p != '\0'; ++p) {
      const char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 32) : *p;
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
  }
  return hash;
}

// Controls of a name from the disk never reach the terminal as they are.
void WriteShown(const char* text) {
  char shown[core::kNativePathSize];
  std::size_t length = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text);
       *p != '\0' && length < sizeof shown; ++p) {
    const bool c1 = *p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F;
    shown[length++] = *p < 32 || *p == 127 || c1 ? '?' : static_cast<char>(*p);
    if (c1) ++p;
  }
  WriteScreen(shown, length);
}

// A file whose name the system reserves cannot be opened under it: it is
// left out of the search, and the run says so, also when quiet.
void SayReserved(const Search& search, const char* name) {
  ++gReservedSkipped;
  const std::uint64_t hash = HashOf(search.directory, name);
  for (int i = 0; i < gSaidCount; ++i) {
    if (gSaid[i] == hash) return;
  }
  if (gSaidCount < kSaidSlots) gSaid[gSaidCount++] = hash;
  static constexpr char kLead[] = "Name reserved by the system, file skipped: ";
  WriteScreen(kLead, sizeof kLead - 1);
  WriteShown(search.directory);
  WriteShown(name);
  WriteScreen("\n", 1);
}

HDIR HandleOf(int slot) { return static_cast<HDIR>(slot + 1); }

Search* SearchOf(HDIR dir) {
  if (dir == 0 || dir > kSearchSlots) return nullptr;
  return &gSearches[dir - 1];
}

void EndSearch(Search& search) {
  if (search.active) os::CloseListing(&search.listing);
  search.active = false;
}

bool Candidate(const char* name, os::Kind kind, const Search& search) {
  if (name[0] == '.') return false;  // hidden, and "." and ".."
  const os::Kind wanted =
      search.directories ? os::Kind::kDirectory : os::Kind::kRegular;
  if (kind != wanted && kind != os::Kind::kUnknown) return false;
  // The program's path syntax would misread these when it rebuilds the path:
  // a backslash splits the name, a colon makes "a:X" a drive.
  if (std::strpbrk(name, "\\:") != nullptr) return false;
  return MatchWildcard(search.pattern, name);
}

// The next regular file of the search that matches, into `buffer`.
USHORT NextEntry(Search& search, FILEFINDBUF* buffer) {
  const char* name = nullptr;
  os::Kind kind = os::Kind::kUnknown;
  while (os::NextName(&search.listing, &name, &kind)) {
    if (!Candidate(name, kind, search)) continue;
    if (!search.directories && os::NameReserved(name)) {
      SayReserved(search, name);
      continue;
    }
    const std::size_t length = std::strlen(name);
    if (length > core::kMaxNameLength) continue;
    os::Facts facts;
    if (os::StatusInListing(search.listing, name, &facts) != 0) continue;
    if (search.directories) {
      if (facts.kind != os::Kind::kDirectory) continue;
    } else {
      if (facts.kind != os::Kind::kRegular) continue;
      // A listing without identities asks one only of a name the run's
      // journal may have.
      if (core::MayBeKeptOut(name, facts)) {
        if (!facts.identified &&
            os::IdentityInListing(search.listing, name, &facts) != 0)
          continue;
        if (facts.kind != os::Kind::kRegular || core::KeptOut(facts)) continue;
      }
    }
    core::StatusFromFacts(facts, buffer);
    if (search.directories) buffer->attrFile |= FILE_DIRECTORY;
    buffer->cchName = static_cast<UCHAR>(length);
    std::memcpy(buffer->achName, name, length + 1);
    return NO_ERROR;
  }
  // A listing that broke off is not a directory that has no more files.
  if (search.listing.error != 0)
    return os::ResultOf(search.listing.error, os::Op::kList);
  return ERROR_NO_MORE_FILES;
}

}  // namespace

USHORT DosFindFirst(const char* pattern, HDIR* dir, USHORT attribute,
                    FILEFINDBUF* buffer, USHORT bufferLength, USHORT* count,
                    ULONG) {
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
  const std::size_t split = rules::NameStart(pattern, length);
  if (length - split > core::kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
  char directory[core::kNativePathSize];
  USHORT result =
      core::ResolvePath(pattern, split, directory, sizeof directory);
  if (result != NO_ERROR) return result;
  if (directory[0] == '\0') std::memcpy(directory, ".", 2);

  const os::Error error = os::OpenListing(directory, &search->listing);
  if (error != 0) return os::ResultOf(error, os::Op::kList);
  search->active = true;
  search->directories = (attribute & (FILE_DIRECTORY | MUST_HAVE_DIRECTORY)) ==
                        (FILE_DIRECTORY | MUST_HAVE_DIRECTORY);
  std::memcpy(search->pattern, pattern + split, length - split + 1);
  const std::size_t shown =
      split < sizeof search->directory ? split : sizeof search->directory - 1;
  std::memcpy(search->directory, pattern, shown);
  search->directory[shown] = '\0';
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

int ReservedNamesSkipped() { return gReservedSkipped; }

USHORT FindFile(const char* path, FILEFINDBUF* buffer) {
  const std::size_t length = std::strlen(path);
  const std::size_t split = rules::NameStart(path, length);
  const char* name = path + split;
  const std::size_t nameLength = length - split;
  // What a search leaves out, as Candidate says.
  if (nameLength == 0 || nameLength > core::kMaxNameLength || name[0] == '.' ||
      std::strpbrk(name, "\\:") != nullptr)
    return ERROR_FILE_NOT_FOUND;
  char native[core::kNativePathSize];
  const USHORT result = core::ResolvePath(path, native, sizeof native);
  if (result != NO_ERROR) return result;
  os::Facts facts;
  const os::Error error = os::StatusOf(native, false, &facts);
  if (error != 0) return os::ResultOf(error, os::Op::kStatus);
  if (facts.kind != os::Kind::kRegular || core::KeptOut(facts))
    return ERROR_FILE_NOT_FOUND;
  core::StatusFromFacts(facts, buffer);
  buffer->cchName = static_cast<UCHAR>(nameLength);
  std::memcpy(buffer->achName, name, nameLength + 1);
  return NO_ERROR;
}

USHORT DosFindClose(HDIR dir) {
  Search* search = SearchOf(dir);
  if (search == nullptr || !search->active) return ERROR_INVALID_HANDLE;
  EndSearch(*search);
  return NO_ERROR;
}
