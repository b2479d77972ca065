// Only Windows primitives below the seam of os.h: directory listings, and
// the status of their names as the listing tells it. Nothing else belongs
// here: the status of files is in windows_status.cc, opening and writing
// them in windows_files.cc.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/os.h"
#include "platform/windows_files.h"
#include "platform/windows_internal.h"

namespace os {

using windows::kWidePathSize;
using windows::LastError;

// ---------------------------------------------------------------------------
// Listings

namespace {

// What a listing keeps in its batch: the entry in hand, its name in UTF-8,
// and the directory, for the status of its names.
constexpr std::size_t kListedDirectorySize = 30000;
struct ListingState {
  WIN32_FIND_DATAW found;
  DWORD attributes;  // of `found`, as the test hook has them
  bool pending;      // `found` is the first entry, not yet given out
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

Error OpenListing(const char* directory, Listing* listing) {
  listing->handle = kNoFile;
  listing->position = listing->filled = 0;
  listing->error = 0;
  ListingState* state = new (listing->batch) ListingState;
  state->pending = state->volumeKnown = false;
  state->volumeAsked = true;  // until the listing has begun
  // Room for the "\*" of the pattern.
  if (!WidePath(directory, state->directory, kListedDirectorySize - 2))
    return ERROR_FILENAME_EXCED_RANGE;
  std::size_t length = std::wcslen(state->directory);
  // "X:" is the current directory of drive X, not its root.
  if (length > 0 && state->directory[length - 1] != L'\\' &&
      state->directory[length - 1] != L':')
    state->directory[length++] = L'\\';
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
  return 0;
}

bool NextName(Listing* listing, const char** name, Kind* kind) {
  if (listing->handle == kNoFile) return false;
  ListingState& state = StateOf(listing);
  for (;;) {
    if (state.pending)
      state.pending = false;
    else if (!FindNextFileW(HandleOf(listing->handle), &state.found)) {
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) listing->error = LastError();
      return false;
    }
    const wchar_t* wide = state.found.cFileName;
    if (wide[0] == L'.' &&
        (wide[1] == L'\0' || (wide[1] == L'.' && wide[2] == L'\0')))
      continue;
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
                           found.ftLastWriteTime, found.ftLastAccessTime};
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

// A listing here brings each file's status with its name: nothing to gain.
void LookAhead(Listing*, const char*) {}

void SetLookAheadHelpers(int) {}

void CloseListing(Listing* listing) {
  if (listing->handle != kNoFile) FindClose(HandleOf(listing->handle));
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

// What NtQueryDirectoryFile fills in for FileNamesInformation.
struct NamesEntry {
  ULONG next;  // bytes to the next entry; 0 for the last of the batch
  ULONG index;
  ULONG bytes;  // of the name, which has no terminator
  WCHAR name[1];
};
constexpr int kFileNamesInformation = 12;
constexpr LONG kNoMoreFiles = static_cast<LONG>(0x80000006);
constexpr LONG kNoSuchFile = static_cast<LONG>(0xC000000F);

}  // namespace

// The names alone: FindNextFileW fills in every entry's facts, which under
// wine costs a third more than NtQueryDirectoryFile asked for names only
// (looked up at run time, as no import library of ours has it). Where that
// cannot be had or fails before the first name, the Listing does it.
Error ListNames(const char* directory, Listing* room, NameVisitor visit,
                void* context) {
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
  struct {
    void* status;
    ULONG_PTR information;
  } done{};  // IO_STATUS_BLOCK
  bool first = true;
  bool going = true;
  while (going) {
    const LONG status =
        query(handle, nullptr, nullptr, nullptr, &done, room->batch,
              sizeof room->batch, kFileNamesInformation, FALSE, nullptr,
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
      const auto* entry = reinterpret_cast<const NamesEntry*>(room->batch + at);
      wchar_t wide[MAX_PATH];
      const std::size_t units = entry->bytes / sizeof(WCHAR);
      // FindNextFileW gives no longer name either.
      if (units < MAX_PATH) {
        std::wmemcpy(wide, entry->name, units);
        wide[units] = L'\0';
        char name[MAX_PATH * 3 + 1];
        const bool dots =
            wide[0] == L'.' &&
            (wide[1] == L'\0' || (wide[1] == L'.' && wide[2] == L'\0'));
        // A name that is not valid UTF-16 has no name in the program's text.
        if (!dots && windows::ToUtf8(wide, name, sizeof name))
          going = visit(context, name, Kind::kUnknown);
      }
      if (entry->next == 0) break;
      at += entry->next;
    }
  }
  CloseHandle(handle);
  return 0;
}

Error Hide(const char* path) {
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
