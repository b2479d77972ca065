// Directory searches and what they leave out, the same on every system: only
// visible regular files (or, when asked, real directories) whose names the
// program's path syntax reads back as they are, never the run's own journal.
// Where names pair with their namesakes without regard to letter case,
// which names are one file's.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/core.h"
#include "platform/run_state.h"

namespace {

// A walk of subdirectories keeps one search open on each level of its path:
// as many as the deepest path that fits the program's 256-byte buffers
// takes (a name and a separator a level), and one for its files.
constexpr int kSearchSlots = 129;

// A name of a directory: its letters folded to one case, and as it is, each
// reduced to a hash. A directory of 100,000 names takes 1.6 MB.
struct NameKey {
  std::uint64_t folded;
  std::uint64_t exact;
  bool searchable;  // a search may give it (known where kindKnown)
  bool said;        // the clash of its folded name has been told
  bool kindKnown;   // the listing told what it is
};
// No member initialisers here and in Search: the table of searches is zeros
// from the start, which a start-up that wrote each slot's fields would turn
// into pages in use. Made empty as NameIndex{}.
struct NameIndex {
  NameKey* keys;
  std::size_t count;
  std::size_t capacity;
};

struct Search {
  bool active;
  bool directories;  // real directories instead of regular files
  char pattern[core::kMaxNameLength + 1];
  // The program path of the directory, for what is said of its names.
  char directory[core::kNativePathSize];
  os::Listing* listing;  // in gListings, made when the search starts
  char native[core::kNativePathSize];  // the directory's native path
  // Set when names pair with their namesakes without regard to case.
  bool folding;
  bool unknown;  // an index could not be made: no name pairs
  char namesakes[core::kNativePathSize];
  NameIndex here;   // the search's directory
  NameIndex there;  // the namesakes' directory
  // The first status of a listed name that the system refused (a directory
  // that may be listed but not searched): said as the search's failure.
  os::Error refused;
};
// Neither table is written before a search needs its slot.
Search gSearches[kSearchSlots];
alignas(os::Listing) unsigned char gListings[kSearchSlots][sizeof(os::Listing)];
// The second look at a directory, for its index and for its names that
// differ from one only in case.
os::Listing gIndexListing;

void Clear(NameIndex& index) {
  std::free(index.keys);
  index = NameIndex{};
}

// The code point at `*p` (a lone byte as itself), `*p` moved past it.
std::uint32_t NextCodePoint(const unsigned char*& p) {
  const unsigned char lead = *p++;
  int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  std::uint32_t code = more == 3   ? lead & 0x07u
                       : more == 2 ? lead & 0x0Fu
                       : more == 1 ? lead & 0x1Fu
                                   : lead;
  const unsigned char* start = p;
  for (; more > 0; --more, ++p) {
    if ((*p & 0xC0) != 0x80) {
      p = start;  // not UTF-8: the byte stands for itself
      return lead;
    }
    code = (code << 6) | (*p & 0x3Fu);
  }
  return code;
}

// The upper-case letter of `code` in the scripts of the names sticks carry
// (Latin, Greek, Cyrillic), as the media that ignore case fold them.
std::uint32_t Folded(std::uint32_t code) {
  if (code >= 'a' && code <= 'z') return code - 0x20;
  if (code < 0x80) return code;
  if (code >= 0xE0 && code <= 0xFE && code != 0xF7) return code - 0x20;
  if (code == 0xFF) return 0x178;
  if ((code >= 0x100 && code <= 0x12F) || (code >= 0x132 && code <= 0x137) ||
      (code >= 0x14A && code <= 0x177))
    return code & ~1u;
  if (((code >= 0x139 && code <= 0x148) || (code >= 0x179 && code <= 0x17E)) &&
      code % 2 == 0)
    return code - 1;
  if (code == 0x3C2) return 0x3A3;  // final sigma
  if (code >= 0x3B1 && code <= 0x3C9) return code - 0x20;
  if (code >= 0x430 && code <= 0x44F) return code - 0x20;
  if (code >= 0x450 && code <= 0x45F) return code - 0x50;
  return code;
}

constexpr std::uint64_t kHashStart = 14695981039346656037ull;
std::uint64_t HashStep(std::uint64_t hash, std::uint32_t value) {
  for (int i = 0; i < 4; ++i, value >>= 8)
    hash = (hash ^ (value & 0xFF)) * 1099511628211ull;
  return hash;
}

NameKey KeyOf(const char* name) {
  NameKey key{kHashStart, kHashStart, false, false, false};
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0;) {
    const std::uint32_t code = NextCodePoint(p);
    key.folded = HashStep(key.folded, Folded(code));
    key.exact = HashStep(key.exact, code);
  }
  return key;
}

bool Before(const NameKey& a, const NameKey& b) {
  return a.folded != b.folded ? a.folded < b.folded : a.exact < b.exact;
}

// The keys of `index` whose names fold to `key`'s.
std::pair<NameKey*, NameKey*> Namesakes(const NameIndex& index,
                                        const NameKey& key) {
  NameKey* end = index.keys + index.count;
  NameKey* first = std::lower_bound(
      index.keys, end, key.folded,
      [](const NameKey& k, std::uint64_t folded) { return k.folded < folded; });
  NameKey* last = first;
  while (last != end && last->folded == key.folded) ++last;
  return {first, last};
}

// Names that the system reserves, said once each: a directory searched for
// several patterns lists them again. Past the table's end one may be said
// twice, never left unsaid.
using core::kSaidSlots;
auto& gSaid = core::gRun.said;
int& gSaidCount = core::gRun.saidCount;
int& gReservedSkipped = core::gRun.reservedSkipped;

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

// A file whose name the system reserves cannot be opened under it: it is
// left out of the search, and the run says so, also when quiet.
void SayReserved(const Search& search, const char* name) {
  ++gReservedSkipped;
  const std::uint64_t hash = HashOf(search.directory, name);
  for (int i = 0; i < gSaidCount; ++i) {
    if (gSaid[i] == hash) return;
  }
  if (gSaidCount < kSaidSlots) gSaid[gSaidCount++] = hash;
  if (Sayings().reservedName != nullptr)
    Sayings().reservedName(search.directory, name);
}

HDIR HandleOf(int slot) { return static_cast<HDIR>(slot + 1); }

Search* SearchOf(HDIR dir) {
  if (dir == 0 || dir > kSearchSlots) return nullptr;
  return &gSearches[dir - 1];
}

void EndSearch(Search& search) {
  if (search.active) os::CloseListing(search.listing);
  search.active = false;
  search.folding = search.unknown = false;
  search.refused = 0;
  Clear(search.here);
  Clear(search.there);
}

bool Candidate(const char* name, os::Kind kind, const Search& search) {
  if (name[0] == '.') return false;  // hidden, and "." and ".."
  const os::Kind wanted =
      search.directories ? os::Kind::kDirectory : os::Kind::kRegular;
  if (kind != wanted && kind != os::Kind::kUnknown) return false;
  // The program's path syntax would misread these when it rebuilds the path:
  // a backslash splits the name, a colon makes "a:X" a drive.
  if (std::strpbrk(name, "\\:") != nullptr) return false;
  // A medium's folders that the systems keep for themselves; a file of such
  // a name is the user's.
  if (search.directories && rules::SystemFolder(name)) return false;
  return MatchWildcard(search.pattern, name);
}

// What MakeIndex gathers while a directory's names are listed.
struct Indexing {
  const Search* every;  // what Candidate asks of the search: kind and "*"
  NameIndex* index;
  char* sample;
  bool fits;
};

bool IndexName(void* context, const char* name, os::Kind kind) {
  auto& indexing = *static_cast<Indexing*>(context);
  NameIndex& index = *indexing.index;
  if (index.count == index.capacity) {
    const std::size_t more = index.capacity == 0 ? 256 : index.capacity * 2;
    void* keys = std::realloc(index.keys, more * sizeof(NameKey));
    if (keys == nullptr) {
      indexing.fits = false;
      return false;
    }
    index.keys = static_cast<NameKey*>(keys);
    index.capacity = more;
  }
  NameKey key = KeyOf(name);
  key.searchable = Candidate(name, kind, *indexing.every);
  key.kindKnown = kind != os::Kind::kUnknown;
  index.keys[index.count++] = key;
  const std::size_t length = std::strlen(name);
  if (indexing.sample[0] == '\0' && length <= core::kMaxNameLength &&
      std::find_if(name, name + length, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      }) != name + length)
    std::memcpy(indexing.sample, name, length + 1);
  return true;
}

// Whether `key` folds as another key of the sorted `index` does.
bool Folds(const NameIndex& index, const NameKey* key) {
  return (key != index.keys && key[-1].folded == key->folded) ||
         (key + 1 != index.keys + index.count && key[1].folded == key->folded);
}

// Only names that fold together are counted by their kind: where the names
// came without one, those are listed once more with what each is.
void SettleKinds(const char* directory, const Search& every, NameIndex& index) {
  bool unsettled = false;
  for (const NameKey* k = index.keys; k != index.keys + index.count; ++k)
    unsettled = unsettled || (!k->kindKnown && Folds(index, k));
  if (!unsettled || os::OpenListing(directory, &gIndexListing) != 0) return;
  const char* name = nullptr;
  os::Kind kind = os::Kind::kUnknown;
  while (os::NextName(&gIndexListing, &name, &kind)) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const NameKey key = KeyOf(name);
    auto [first, last] = Namesakes(index, key);
    if (last - first < 2) continue;
    for (NameKey* k = first; k != last; ++k) {
      if (k->exact != key.exact || k->kindKnown) continue;
      k->searchable = Candidate(name, kind, every);
      k->kindKnown = true;
      break;
    }
  }
  os::CloseListing(&gIndexListing);
}

// Every name of `directory` but "." and ".." into `index`, sorted, those a
// search like `search` may give marked where they fold as another does,
// and the first that holds an ASCII letter into `sample` ("" when none);
// false when there is no room for them. A directory that cannot be listed
// has none.
bool MakeIndex(const char* directory, const Search& search, NameIndex& index,
               char (&sample)[core::kMaxNameLength + 1]) {
  static Search every;
  every.directories = search.directories;
  std::memcpy(every.pattern, "*", 2);
  sample[0] = '\0';
  Indexing indexing{&every, &index, sample, true};
  os::ListNames(directory, &gIndexListing, IndexName, &indexing);
  if (!indexing.fits) return false;
  std::sort(index.keys, index.keys + index.count, Before);
  SettleKinds(directory, every, index);
  return true;
}

// Whether `directory` finds `sample`, one of its names, under another
// case of its letters that it does not hold as a name of its own.
bool FindsAnyCase(const char* directory, const NameIndex& index,
                  const char* sample) {
  if (sample[0] == '\0') return false;
  char path[core::kNativePathSize];
  const std::size_t length = std::strlen(directory);
  const std::size_t nameLength = std::strlen(sample);
  if (length + 1 + nameLength >= sizeof path) return false;
  std::memcpy(path, directory, length);
  path[length] = os::NativeSeparator();
  char* flipped = path + length + 1;
  for (std::size_t i = 0; i <= nameLength; ++i) {
    const char c = sample[i];
    flipped[i] = c >= 'A' && c <= 'Z'   ? static_cast<char>(c + 0x20)
                 : c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20)
                                        : c;
  }
  const NameKey key = KeyOf(flipped);
  const auto [first, last] = Namesakes(index, key);
  for (const NameKey* k = first; k != last; ++k) {
    if (k->exact == key.exact) return false;  // both are names there
  }
  os::Facts facts;
  return os::StatusOf(path, false, &facts) == 0;
}

// How the names of `search` pair with those of `namesakes`.
void LearnPairing(Search& search, const char* namesakes) {
  search.folding = search.unknown = false;
  Clear(search.here);
  Clear(search.there);
  const os::CaseRule here = os::CaseRuleOf(search.native);
  const os::CaseRule there = os::CaseRuleOf(namesakes);
  if (here == os::CaseRule::kTells && there == os::CaseRule::kTells) return;
  // The system pairs the names itself, and neither side holds two of a kind.
  if (here == os::CaseRule::kIgnoresOne && there == os::CaseRule::kIgnoresOne)
    return;
  const std::size_t length = std::strlen(namesakes);
  if (length >= sizeof search.namesakes) return;
  std::memcpy(search.namesakes, namesakes, length + 1);
  char hereSample[core::kMaxNameLength + 1];
  char thereSample[core::kMaxNameLength + 1];
  const bool made = MakeIndex(search.native, search, search.here, hereSample) &&
                    MakeIndex(namesakes, search, search.there, thereSample);
  const auto ignores = [](os::CaseRule rule) {
    return rule == os::CaseRule::kIgnores || rule == os::CaseRule::kIgnoresOne;
  };
  search.folding = ignores(here) || ignores(there) ||
                   (made && here == os::CaseRule::kAsk &&
                    FindsAnyCase(search.native, search.here, hereSample)) ||
                   (made && there == os::CaseRule::kAsk &&
                    FindsAnyCase(namesakes, search.there, thereSample)) ||
                   !made;
  search.unknown = !made;
  if (!search.folding || !made) {
    Clear(search.here);
    Clear(search.there);
  }
}

// The `index`-th name of `directory` that folds as `key` does.
bool FindTwin(const char* directory, const NameKey& key, int index,
              char (&twin)[core::kMaxNameLength + 1]) {
  if (os::OpenListing(directory, &gIndexListing) != 0) return false;
  bool found = false;
  const char* name = nullptr;
  os::Kind kind = os::Kind::kUnknown;
  while (!found && os::NextName(&gIndexListing, &name, &kind)) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (KeyOf(name).folded != key.folded || index-- > 0) continue;
    const std::size_t length = std::strlen(name);
    if (length > core::kMaxNameLength) continue;
    std::memcpy(twin, name, length + 1);
    found = true;
  }
  os::CloseListing(&gIndexListing);
  return found;
}

// The next regular file of the search that matches, into `buffer`.
USHORT NextEntry(Search& search, FILEFINDBUF* buffer) {
  const char* name = nullptr;
  os::Kind kind = os::Kind::kUnknown;
  while (os::NextName(search.listing, &name, &kind)) {
    // Parts that killed copies left are cleared where they are found.
    if (name[0] == '.')
      core::ClearIfCutShort(*search.listing, search.native, name);
    if (!Candidate(name, kind, search)) continue;
    if (!search.directories && os::NameReserved(name)) {
      SayReserved(search, name);
      continue;
    }
    const std::size_t length = std::strlen(name);
    if (length > core::kMaxNameLength) continue;
    os::Facts facts;
    if (const os::Error error =
            os::StatusInListing(*search.listing, name, &facts);
        error != 0) {
      // A name gone since it was listed is no file of the directory.
      if (search.refused == 0 &&
          os::ResultOf(error, os::Op::kStatus) != ERROR_FILE_NOT_FOUND)
        search.refused = error;
      continue;
    }
    // What the medium marks hidden or system, as Windows leaves it out.
    if (os::MarkedHidden(*search.listing, name, facts)) continue;
    if (search.directories) {
      if (facts.kind != os::Kind::kDirectory) continue;
    } else {
      if (facts.kind != os::Kind::kRegular) continue;
      // A listing without identities asks one only of a name the run's
      // journal may have.
      if (core::MayBeKeptOut(name, facts)) {
        if (!facts.identified &&
            os::IdentityInListing(*search.listing, name, &facts) != 0)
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
  if (search.listing->error != 0)
    return os::ResultOf(search.listing->error, os::Op::kList);
  if (search.refused != 0) return os::ResultOf(search.refused, os::Op::kStatus);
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
  std::memcpy(search->native, directory, std::strlen(directory) + 1);
  // Never entered, also when listed as a target.
  if (rules::InSystemFolder(pattern, split)) return ERROR_NO_MORE_FILES;

  search->listing = new (gListings[search - gSearches]) os::Listing;
  const os::Error error = os::OpenListing(directory, search->listing);
  if (error != 0) return os::ResultOf(error, os::Op::kList);
  search->active = true;
  search->refused = 0;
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

namespace {

// The search `dir` and the native path of `namesakes` ("" for the current
// directory); null when it is no search or the path has no native form.
Search* WithNamesakes(HDIR dir, const char* namesakes,
                      char (&native)[core::kNativePathSize]) {
  Search* search = SearchOf(dir);
  if (search == nullptr || !search->active) return nullptr;
  if (os::NativePath(namesakes, std::strlen(namesakes), native,
                     sizeof native) != os::PathResult::kOk)
    return nullptr;
  return search;
}

}  // namespace

void LookAhead(HDIR dir, const char* namesakes) {
  char directory[core::kNativePathSize];
  Search* search = WithNamesakes(dir, namesakes, directory);
  if (search == nullptr) return;
  // Told before the pairing is learnt: the listing of the namesakes that it
  // may make can then answer what is asked of them next.
  os::LookAhead(search->listing, directory);
  LearnPairing(*search, directory[0] == '\0' ? "." : directory);
}

void PairNames(HDIR dir, const char* namesakes) {
  char directory[core::kNativePathSize];
  Search* search = WithNamesakes(dir, namesakes, directory);
  if (search != nullptr)
    LearnPairing(*search, directory[0] == '\0' ? "." : directory);
}

int ReservedNamesSkipped() { return gReservedSkipped; }

USHORT FindFile(const char* path, FILEFINDBUF* buffer) {
  const std::size_t length = std::strlen(path);
  const std::size_t split = rules::NameStart(path, length);
  const char* name = path + split;
  const std::size_t nameLength = length - split;
  // What a search leaves out, as Candidate says.
  if (nameLength == 0 || nameLength > core::kMaxNameLength || name[0] == '.' ||
      std::strpbrk(name, "\\:") != nullptr ||
      rules::InSystemFolder(path, split))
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

void PairOf(HDIR dir, const char* name, CasePairing* pairing) {
  const std::size_t length = std::strlen(name);
  std::memcpy(pairing->namesake, name,
              std::min(length, sizeof pairing->namesake - 1) + 1);
  pairing->namesake[sizeof pairing->namesake - 1] = '\0';
  pairing->here = 1;
  pairing->there = 0;
  pairing->thereFirst = false;
  Search* search = SearchOf(dir);
  if (search == nullptr || !search->active || !search->folding) return;
  if (search->unknown) {
    // Nothing tells which names are one file's: none is taken for another.
    pairing->here = 2;
    return;
  }
  const NameKey key = KeyOf(name);
  const auto [hereFirst, hereLast] = Namesakes(search->here, key);
  pairing->here = static_cast<int>(std::count_if(
      hereFirst, hereLast, [](const NameKey& k) { return k.searchable; }));
  // A search gives only names that its directory holds.
  if (pairing->here == 0) pairing->here = 1;
  const auto [first, last] = Namesakes(search->there, key);
  pairing->there = static_cast<int>(last - first);
  if (pairing->there == 1 && first->exact != key.exact &&
      !FindTwin(search->namesakes, key, 0, pairing->namesake))
    pairing->there = 2;  // gone meanwhile, or out of reach: no pair
  if (pairing->there > 1) {
    pairing->thereFirst = !first->said;
    first->said = true;
  }
}

bool CaseTwin(HDIR dir, const char* name, int index,
              char (&twin)[core::kMaxNameLength + 1]) {
  Search* search = SearchOf(dir);
  if (search == nullptr || !search->active || !search->folding) return false;
  return FindTwin(search->namesakes, KeyOf(name), index, twin);
}

USHORT DosFindClose(HDIR dir) {
  Search* search = SearchOf(dir);
  if (search == nullptr || !search->active) return ERROR_INVALID_HANDLE;
  EndSearch(*search);
  return NO_ERROR;
}
