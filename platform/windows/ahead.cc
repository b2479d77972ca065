// Only Windows primitives below the seam of os.h: looking ahead of the
// probes, as posix/ahead.cc does for POSIX with its helper threads. A
// listing here brings each file's status with its name, but the source's
// namesake of each is probed on its own, at about twice the cost of a listed
// entry. Where the namesakes' directory is listed anyway (for the pairing of
// names that differ only in case), that listing keeps what it tells of each
// name, and a probe of that very name is answered from it: once, within a
// moment of the listing, and only while the run has changed nothing since
// (a name may be another name of a file just copied). Anything else, and
// every name asked again, goes to the system. Also what the run keeps of
// it (ForgetRun). In the order of posix/ahead.cc: what the other Windows
// files ask (a change of the run's own forgets what a listing told, where
// POSIX counts it), then the seam's calls. Nothing else belongs here: the
// listings themselves are in windows/listings.cc, the directories held for
// the walk in windows/held.cc.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/os.h"
#include "platform/windows/files.h"
#include "platform/windows/internal.h"

namespace os {
namespace {

// ---------------------------------------------------------------------------
// Looking ahead

// How long what a listing told may stand for the file: a file saved
// meanwhile is missed as by a scan a moment earlier, and every copy looks
// at its files again before it begins.
constexpr std::int64_t kAheadFreshness = 2000000;  // microseconds

// A native path of the program's, as the seam's calls are given them.
constexpr std::size_t kListedPathSize = 4096;

struct AheadEntry {
  std::uint64_t hash;    // of the name's units
  std::uint32_t nameAt;  // in gAhead.names
  std::uint32_t nameLength;
  bool used;
  DWORD attributes;
  std::uint64_t size;
  FILETIME write;
  FILETIME access;
  FILETIME creation;
};

struct Ahead {
  bool noted;  // `listed` and `prefix` name the namesakes' directory
  bool held;   // `entries` hold what its listing told
  std::int64_t takenAt;
  // The directory as ListNames is given it, and as the paths of its names
  // begin in UTF-16 ("" for the current directory).
  char listed[kListedPathSize];
  std::size_t prefixLength;
  wchar_t prefix[kListedDirectorySize];
  AheadEntry* entries;  // sorted by hash once held
  std::size_t count;
  std::size_t capacity;
  wchar_t* names;
  std::size_t namesUsed;
  std::size_t namesCapacity;
};
// Zeros until a look-ahead is noted: nothing of it in use before.
Ahead gAhead;

std::uint64_t HashOfUnits(const wchar_t* units, std::size_t length) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < length; ++i)
    hash = (hash ^ static_cast<std::uint16_t>(units[i])) * 1099511628211ull;
  return hash;
}

bool ByHash(const AheadEntry& a, const AheadEntry& b) {
  return a.hash < b.hash;
}

}  // namespace

// ---------------------------------------------------------------------------
// What the other Windows files ask

void ForgetAhead() { gAhead.held = false; }

bool BeginAhead(const char* directory) {
  const bool keeping =
      gAhead.noted && std::strcmp(directory, gAhead.listed) == 0;
  if (keeping) {
    gAhead.held = false;
    gAhead.count = gAhead.namesUsed = 0;
    gAhead.takenAt = MonotonicMicroseconds();
  }
  return keeping;
}

// Keeps what the listing of the namesakes' directory told of one name;
// false (the rest left out) when there is no room.
bool KeepAhead(const wchar_t* name, std::size_t length, DWORD attributes,
               std::uint64_t size, const FILETIME& write,
               const FILETIME& access, const FILETIME& creation) {
  if (!Room(&gAhead.entries, &gAhead.capacity, gAhead.count + 1) ||
      !Room(&gAhead.names, &gAhead.namesCapacity, gAhead.namesUsed + length))
    return false;
  std::wmemcpy(gAhead.names + gAhead.namesUsed, name, length);
  gAhead.entries[gAhead.count++] = {
      HashOfUnits(name, length),
      static_cast<std::uint32_t>(gAhead.namesUsed),
      static_cast<std::uint32_t>(length),
      false,
      attributes,
      size,
      write,
      access,
      creation};
  gAhead.namesUsed += length;
  return true;
}

void HoldAhead() {
  std::sort(gAhead.entries, gAhead.entries + gAhead.count, ByHash);
  gAhead.held = true;
}

bool AnsweredAhead(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  if (!gAhead.held) return false;
  if (MonotonicMicroseconds() - gAhead.takenAt > kAheadFreshness) {
    gAhead.held = false;
    return false;
  }
  const std::size_t prefixLength = gAhead.prefixLength;
  if (std::wcsncmp(path, gAhead.prefix, prefixLength) != 0) return false;
  const wchar_t* name = path + prefixLength;
  const std::size_t length = std::wcslen(name);
  if (length == 0 || std::wcspbrk(name, L"\\/:") != nullptr) return false;
  const AheadEntry key = {
      HashOfUnits(name, length), 0, 0, false, 0, 0, {}, {}, {}};
  AheadEntry* const end = gAhead.entries + gAhead.count;
  for (AheadEntry* entry = std::lower_bound(gAhead.entries, end, key, ByHash);
       entry != end && entry->hash == key.hash; ++entry) {
    if (entry->nameLength != length ||
        std::wmemcmp(gAhead.names + entry->nameAt, name, length) != 0)
      continue;
    if (entry->used) return false;
    entry->used = true;
    *data = WIN32_FILE_ATTRIBUTE_DATA{};
    data->dwFileAttributes = entry->attributes;
    data->ftLastAccessTime = entry->access;
    data->ftLastWriteTime = entry->write;
    data->ftCreationTime = entry->creation;
    data->nFileSizeHigh = static_cast<DWORD>(entry->size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(entry->size);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The seam's calls

// Only notes the directory: a probe is answered from its listing where
// ListNames lists it for the pairing of its names, and from the system
// otherwise (a listing of its own could cost more than the probes, where it
// holds many more files than the target).
void LookAhead(Listing*, const char* directory) {
  gAhead.noted = gAhead.held = false;
  if (directory == nullptr) return;
  const std::size_t given = std::strlen(directory);
  if (given + 2 > sizeof gAhead.listed) return;
  std::memcpy(gAhead.listed, given == 0 ? "." : directory,
              given == 0 ? 2 : given + 1);
  // The paths of its names begin so as Probe is given them.
  if (!WidePath(directory, gAhead.prefix, kListedDirectorySize - 2)) return;
  gAhead.prefixLength = AsDirectory(gAhead.prefix);
  gAhead.noted = true;
}

void SetLookAheadHelpers(int) {}

// What a listing told is all that is kept of the run: the console's handles
// and the end of the input are the process's.
void ForgetRun() {
  gAhead.noted = gAhead.held = false;
  LetGoOfAllDirectories();
}

}  // namespace os
