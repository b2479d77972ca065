// Only Windows primitives below the seam of os.h: directory listings, the
// status of their names as the listing tells it and the name an open file
// is listed under. Nothing else belongs here: the status of files is in
// windows/status.cc, opening and writing them in windows/files.cc, what a
// listing keeps for the probes of the namesakes' directory in
// windows/ahead.cc.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/os.h"
#include "platform/windows/files.h"
#include "platform/windows/internal.h"

namespace os {

using windows::kWidePathSize;
using windows::LastError;

// ---------------------------------------------------------------------------
// Listings

namespace {

// "." and "..", which every listing but a root's gives.
bool IsDots(const wchar_t* name) {
  return name[0] == L'.' &&
         (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// An entry as FindNextFileW gave it, with its name in `KeptEntries::names`.
struct KeptEntry {
  DWORD attributes;
  DWORD reserved0;
  DWORD sizeHigh;
  DWORD sizeLow;
  FILETIME write;
  FILETIME access;
  FILETIME creation;
  std::uint32_t nameAt;
  std::uint32_t nameLength;
};
struct KeptEntries {
  KeptEntry* entries;
  std::size_t count;
  std::size_t capacity;
  wchar_t* names;
  std::size_t namesUsed;
  std::size_t namesCapacity;
};

// What a listing keeps in its batch: the entry in hand, its name in UTF-8,
// and the directory, for the status of its names.
struct ListingState {
  WIN32_FIND_DATAW found;
  DWORD attributes;  // of `found`, as the test hook has them
  bool pending;      // `found` is the first entry, not yet given out
  // The search's listing is the one a search's index lists again for its
  // names, a moment after it was opened: it keeps every entry it gives
  // until then (`recording`). ListNames then reads the rest into `kept` and
  // the listing gives it from there (`replaying`, from `replayAt` on, and
  // `drainError` at its end).
  bool recording;
  bool replaying;
  std::size_t replayAt;
  Error drainError;
  KeptEntries kept;
  // The volume of the directory, asked at the first status asked in it.
  mutable bool volumeAsked;
  mutable bool volumeKnown;  // the two below hold: entries tell their facts
  mutable bool keepsLocal;
  mutable DWORD serial;
  std::size_t directoryLength;
  wchar_t directory[kListedDirectorySize];  // ends in a separator or colon
  char name[MAX_PATH * 3 + 1];
};
static_assert(sizeof(ListingState) <= sizeof(Listing::batch) &&
              alignof(ListingState) <= alignof(Listing));

ListingState& StateOf(Listing* listing) {
  return *std::launder(reinterpret_cast<ListingState*>(listing->batch));
}

// The listing opened last, while it keeps what it gives.
Listing* gRecording = nullptr;

void Forget(KeptEntries& kept) {
  std::free(kept.entries);
  std::free(kept.names);
  kept = KeptEntries{};
}

void StopRecording(ListingState& state) {
  state.recording = false;
  if (!state.replaying) Forget(state.kept);
}

// Keeps `found` at the end of `kept`; false without room.
bool Keep(KeptEntries& kept, const WIN32_FIND_DATAW& found) {
  const std::size_t length = std::wcslen(found.cFileName);
  if (!Room(&kept.entries, &kept.capacity, kept.count + 1) ||
      !Room(&kept.names, &kept.namesCapacity, kept.namesUsed + length))
    return false;
  std::wmemcpy(kept.names + kept.namesUsed, found.cFileName, length);
  kept.entries[kept.count++] = {found.dwFileAttributes,
                                found.dwReserved0,
                                found.nFileSizeHigh,
                                found.nFileSizeLow,
                                found.ftLastWriteTime,
                                found.ftLastAccessTime,
                                found.ftCreationTime,
                                static_cast<std::uint32_t>(kept.namesUsed),
                                static_cast<std::uint32_t>(length)};
  kept.namesUsed += length;
  return true;
}

// The kept entry `entry` as FindNextFileW gave it.
void Restore(const KeptEntries& kept, const KeptEntry& entry,
             WIN32_FIND_DATAW* found) {
  *found = WIN32_FIND_DATAW{};
  found->dwFileAttributes = entry.attributes;
  found->dwReserved0 = entry.reserved0;
  found->nFileSizeHigh = entry.sizeHigh;
  found->nFileSizeLow = entry.sizeLow;
  found->ftLastWriteTime = entry.write;
  found->ftLastAccessTime = entry.access;
  found->ftCreationTime = entry.creation;
  std::wmemcpy(found->cFileName, kept.names + entry.nameAt, entry.nameLength);
  found->cFileName[entry.nameLength] = L'\0';
}

const ListingState& StateOf(const Listing& listing) {
  return *std::launder(reinterpret_cast<const ListingState*>(listing.batch));
}

// Whether the volume of the listed directory is known, asked once: a
// listing read for its names alone (a search's index) asks nothing of it.
// The volumes of directories asked before are asked again from then on, so
// that a medium changed between two pairs is seen.
bool VolumeKnown(const ListingState& state) {
  if (!state.volumeAsked) {
    state.volumeAsked = true;
    ForgetDirectoryVolumes();
    state.volumeKnown =
        VolumeOfDirectory(state.directory, &state.serial, &state.keepsLocal);
  }
  return state.volumeKnown;
}

// Entries a search of ordinary files never returns.
constexpr DWORD kNotOrdinary =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
    FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

}  // namespace

// Ends the directory `wide` (as WidePath gives it) so that a name can follow
// it: "X:" is the current directory of drive X and takes "X:NAME", "" the
// current one. Its length.
std::size_t AsDirectory(wchar_t* wide) {
  std::size_t length = std::wcslen(wide);
  if (length > 0 && wide[length - 1] != L'\\' && wide[length - 1] != L':')
    wide[length++] = L'\\';
  wide[length] = L'\0';
  return length;
}

Error OpenListing(const char* directory, Listing* listing) {
  listing->handle = kNoFile;
  listing->position = listing->filled = 0;
  listing->error = 0;
  // Only the listing opened last may be listed again for its names.
  if (gRecording != nullptr) StopRecording(StateOf(gRecording));
  gRecording = nullptr;
  ListingState* state = new (listing->batch) ListingState;
  state->pending = state->volumeKnown = false;
  state->recording = state->replaying = false;
  state->replayAt = 0;
  state->drainError = 0;
  state->kept = KeptEntries{};
  state->volumeAsked = true;  // until the listing has begun
  // Room for the "\*" of the pattern.
  if (!WidePath(directory, state->directory, kListedDirectorySize - 2))
    return ERROR_FILENAME_EXCED_RANGE;
  const std::size_t length = AsDirectory(state->directory);
  state->directoryLength = length;
  state->directory[length] = L'*';
  state->directory[length + 1] = L'\0';
  const HANDLE find = FindFirstFileExW(state->directory, FindExInfoBasic,
                                       &state->found, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
  state->directory[length] = L'\0';
  if (find == INVALID_HANDLE_VALUE) {
    // An empty root directory: not even "." and "..".
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return 0;
    return LastError();
  }
  listing->handle = FileOf(find);
  state->pending = true;
  state->volumeAsked = false;
  state->recording = true;
  gRecording = listing;
  return 0;
}

// Hidden and system entries are none of an ordinary search's already
// (kNotOrdinary): their listing says so.
bool MarkedHidden(const Listing&, const char*, const Facts&) { return false; }

bool NextName(Listing* listing, const char** name, Kind* kind) {
  if (listing->handle == kNoFile) return false;
  ListingState& state = StateOf(listing);
  for (;;) {
    if (state.pending) {
      state.pending = false;
    } else if (state.replaying) {
      if (state.replayAt == state.kept.count) {
        listing->error = state.drainError;
        return false;
      }
      Restore(state.kept, state.kept.entries[state.replayAt++], &state.found);
    } else if (!FindNextFileW(HandleOf(listing->handle), &state.found)) {
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) listing->error = LastError();
      return false;
    }
    if (state.recording && !Keep(state.kept, state.found)) StopRecording(state);
    const wchar_t* wide = state.found.cFileName;
    if (IsDots(wide)) continue;
    // A name that is not valid UTF-16 has no name in the program's text.
    if (!windows::ToUtf8(wide, state.name, sizeof state.name)) continue;
    DWORD attributes = state.found.dwFileAttributes;
    if (const auto hook = windows::TestHooks().listedAttributes)
      attributes = hook(wide, attributes);
    state.attributes = attributes;
    // A directory counts only when nothing but that bit is set: hidden and
    // system ones, junctions and links are none to walk into.
    const DWORD notOrdinary = attributes & kNotOrdinary;
    *kind = notOrdinary == 0                          ? Kind::kRegular
            : notOrdinary == FILE_ATTRIBUTE_DIRECTORY ? Kind::kDirectory
                                                      : Kind::kOther;
    *name = state.name;
    return true;
  }
}

// The entry in hand tells its facts itself, all but the file index.
Error StatusInListing(const Listing& listing, const char* name, Facts* facts) {
  const ListingState& state = StateOf(listing);
  if (name != state.name || !VolumeKnown(state))
    return IdentityInListing(listing, name, facts);
  const WIN32_FIND_DATAW& found = state.found;
  const Answered answer = {state.attributes,      found.dwReserved0,
                           found.nFileSizeHigh,   found.nFileSizeLow,
                           found.ftLastWriteTime, found.ftLastAccessTime,
                           found.ftCreationTime};
  FactsOfAnswer(answer, state.serial, state.keepsLocal, facts);
  return 0;
}

// Opened for its attributes alone, which every share mode allows.
Error IdentityInListing(const Listing& listing, const char* name,
                        Facts* facts) {
  const ListingState& state = StateOf(listing);
  wchar_t path[kWidePathSize];
  std::wmemcpy(path, state.directory, state.directoryLength);
  wchar_t* tail = path + state.directoryLength;
  const std::size_t room = kWidePathSize - state.directoryLength;
  if (name == state.name) {
    const std::size_t length = std::wcslen(state.found.cFileName);
    if (length >= room) return ERROR_FILENAME_EXCED_RANGE;
    std::wmemcpy(tail, state.found.cFileName, length + 1);
  } else if (!windows::ToWide(name, tail, room)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  const HANDLE file = OpenToQuery(path, FILE_READ_ATTRIBUTES, false);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  const bool known = VolumeKnown(state);
  const KnownVolume volume = {state.serial, state.keepsLocal};
  const Error error =
      FactsOfHandle(file, false, path, known ? &volume : nullptr, facts);
  CloseHandle(file);
  return error;
}

bool ListedNameOf(File file, char* name, std::size_t capacity) {
  const HANDLE handle = HandleOf(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) || info.nNumberOfLinks != 1)
    return false;
  wchar_t path[kWidePathSize];
  const DWORD length = GetFinalPathNameByHandleW(handle, path, kWidePathSize,
                                                 FILE_NAME_NORMALIZED);
  if (length == 0 || length >= kWidePathSize) return false;
  const wchar_t* last = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\') last = p + 1;
  }
  return last[0] != L'\0' && windows::ToUtf8(last, name, capacity);
}

void CloseListing(Listing* listing) {
  if (gRecording == listing) gRecording = nullptr;
  if (listing->handle != kNoFile) {
    ListingState& state = StateOf(listing);
    state.recording = state.replaying = false;
    Forget(state.kept);
    FindClose(HandleOf(listing->handle));
  }
  listing->handle = kNoFile;
  listing->position = listing->filled = 0;
}

namespace {

// The names of a Listing, each with the kind it tells.
Error ListNamesWithFacts(const char* directory, Listing* room,
                         NameVisitor visit, void* context) {
  if (const Error error = OpenListing(directory, room); error != 0)
    return error;
  const char* name = nullptr;
  Kind kind = Kind::kUnknown;
  while (NextName(room, &name, &kind)) {
    if (!visit(context, name, kind)) break;
  }
  const Error error = room->error;
  CloseListing(room);
  return error;
}

// What NtQueryDirectoryFile fills in for FileDirectoryInformation: under
// wine it costs no more than the names alone.
struct DirectoryEntry {
  ULONG next;  // bytes to the next entry; 0 for the last of the batch
  ULONG index;
  LARGE_INTEGER creation;
  LARGE_INTEGER access;
  LARGE_INTEGER write;
  LARGE_INTEGER change;
  LARGE_INTEGER endOfFile;
  LARGE_INTEGER allocation;
  ULONG attributes;
  ULONG bytes;  // of the name, which has no terminator
  WCHAR name[1];
};
constexpr int kFileDirectoryInformation = 1;
constexpr LONG kNoMoreFiles = static_cast<LONG>(0x80000006);
constexpr LONG kNoSuchFile = static_cast<LONG>(0xC000000F);

// The listing opened last, where it lists `directory` and has kept every
// entry it gave; else null.
Listing* Recording(const char* directory) {
  if (gRecording == nullptr) return nullptr;
  const ListingState& state = StateOf(gRecording);
  if (!state.recording || gRecording->handle == kNoFile) return nullptr;
  wchar_t wide[kListedDirectorySize];
  if (!WidePath(directory, wide, kListedDirectorySize - 2)) return nullptr;
  const std::size_t length = AsDirectory(wide);
  return length == state.directoryLength &&
                 std::wmemcmp(wide, state.directory, length) == 0
             ? gRecording
             : nullptr;
}

// The names of `listing`'s directory, from the entries it has given, the
// one in hand and the rest, which it keeps to give from then on: the
// directory is read once for both.
Error NamesOfListing(Listing* listing, NameVisitor visit, void* context) {
  ListingState& state = StateOf(listing);
  gRecording = nullptr;
  state.recording = false;
  state.replaying = true;
  state.replayAt = state.kept.count;
  bool fits = !state.pending || Keep(state.kept, state.found);
  state.pending = false;
  WIN32_FIND_DATAW next;
  while (fits && FindNextFileW(HandleOf(listing->handle), &next))
    fits = Keep(state.kept, next);
  if (!fits) {
    // What could not be kept is lost to the search: it breaks off, said.
    state.drainError = ERROR_NOT_ENOUGH_MEMORY;
  } else if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) {
    state.drainError = LastError();
  }
  for (std::size_t i = 0; i < state.kept.count; ++i) {
    const KeptEntry& entry = state.kept.entries[i];
    wchar_t wide[MAX_PATH];
    std::wmemcpy(wide, state.kept.names + entry.nameAt, entry.nameLength);
    wide[entry.nameLength] = L'\0';
    char name[MAX_PATH * 3 + 1];
    if (!IsDots(wide) && windows::ToUtf8(wide, name, sizeof name) &&
        !visit(context, name, Kind::kUnknown))
      break;
  }
  return state.drainError;
}

}  // namespace

// The names alone: FindNextFileW fills in every entry's facts, which under
// wine costs a third more than NtQueryDirectoryFile (looked up at run time,
// as no import library of ours has it). Where that cannot be had or fails
// before the first name, the Listing does it. The listing of the
// namesakes' directory keeps what it tells of each name for their probes.
Error ListNames(const char* directory, Listing* room, NameVisitor visit,
                void* context) {
  if (Listing* listing = Recording(directory); listing != nullptr)
    return NamesOfListing(listing, visit, context);
  using Query = LONG(WINAPI*)(HANDLE, HANDLE, void*, void*, void*, void*, ULONG,
                              int, BOOLEAN, void*, BOOLEAN);
  static const auto query =
      reinterpret_cast<Query>(reinterpret_cast<void (*)()>(GetProcAddress(
          GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile")));
  wchar_t path[kWidePathSize];
  if (query == nullptr || !WidePath(directory, path, kWidePathSize - 1))
    return ListNamesWithFacts(directory, room, visit, context);
  // "X:" is the current directory of drive X, as in OpenListing.
  if (const std::size_t length = std::wcslen(path);
      length > 0 && path[length - 1] == L':') {
    path[length] = L'.';
    path[length + 1] = L'\0';
  }
  const HANDLE handle =
      CreateFileW(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return ListNamesWithFacts(directory, room, visit, context);
  const bool keeping = BeginAhead(directory);
  bool kept = keeping;
  struct {
    void* status;
    ULONG_PTR information;
  } done{};  // IO_STATUS_BLOCK
  bool first = true;
  bool going = true;
  while (going) {
    const LONG status =
        query(handle, nullptr, nullptr, nullptr, &done, room->batch,
              sizeof room->batch, kFileDirectoryInformation, FALSE, nullptr,
              first ? TRUE : FALSE);
    if (status == kNoMoreFiles || (first && status == kNoSuchFile)) break;
    if (status < 0) {
      CloseHandle(handle);
      if (first) return ListNamesWithFacts(directory, room, visit, context);
      // Why it broke off, as the system's other calls say it.
      using ToError = ULONG(WINAPI*)(LONG);
      static const auto toError =
          reinterpret_cast<ToError>(reinterpret_cast<void (*)()>(GetProcAddress(
              GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
      const ULONG code = toError != nullptr ? toError(status) : 0;
      return code != 0 ? static_cast<Error>(code) : ERROR_GEN_FAILURE;
    }
    first = false;
    for (std::size_t at = 0; going;) {
      const auto* entry =
          reinterpret_cast<const DirectoryEntry*>(room->batch + at);
      wchar_t wide[MAX_PATH];
      const std::size_t units = entry->bytes / sizeof(WCHAR);
      // FindNextFileW gives no longer name either.
      if (units < MAX_PATH) {
        std::wmemcpy(wide, entry->name, units);
        wide[units] = L'\0';
        char name[MAX_PATH * 3 + 1];
        const bool dots = IsDots(wide);
        if (kept && !dots)
          kept = KeepAhead(
              wide, units, entry->attributes,
              static_cast<std::uint64_t>(entry->endOfFile.QuadPart),
              FileTimeOfLarge(entry->write), FileTimeOfLarge(entry->access),
              FileTimeOfLarge(entry->creation));
        // A name that is not valid UTF-16 has no name in the program's text.
        if (!dots && windows::ToUtf8(wide, name, sizeof name))
          going = visit(context, name, Kind::kUnknown);
      }
      if (entry->next == 0) break;
      at += entry->next;
    }
  }
  CloseHandle(handle);
  // What was kept holds; names it left out (no room) go to the system.
  if (keeping) HoldAhead();
  return 0;
}

Error Hide(const char* path) {
  ForgetAhead();
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  const DWORD attributes = GetFileAttributesW(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  if ((attributes & FILE_ATTRIBUTE_HIDDEN) != 0) return 0;
  return SetFileAttributesW(wide, attributes | FILE_ATTRIBUTE_HIDDEN)
             ? 0
             : LastError();
}

}  // namespace os
