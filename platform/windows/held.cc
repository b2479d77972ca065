// Only Windows primitives below the seam of os.h: the directories held for
// the walk (HoldDirectory, LetGoOfDirectory), and the opens of the files in
// them by their names there (OpenInHeldDirectory, for windows/files.cc), as
// posix/held.cc does for POSIX. Nothing else belongs here: opening and
// writing files is in windows/files.cc, the status of files in
// windows/status.cc. Windows keeps no directories open for the files read
// next (POSIX: the kept directories of posix/held.cc).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/os.h"
#include "platform/windows/files.h"
#include "platform/windows/internal.h"

namespace os {

using windows::kWidePathSize;
using windows::LastError;

//
// Each directory the walk enters is opened without following a reparse
// point and held, from that check until the walk leaves it, without
// FILE_SHARE_DELETE: while the run is in it, the system refuses to move it
// away or remove it (and so every directory above it up to the listed
// one), so its path keeps naming the directory checked. The files of a
// held directory are opened from its handle all the same.

namespace {

struct HeldDirectory {
  char path[kWidePathSize];
  std::size_t length;
  HANDLE handle;
};
constexpr int kMaxHeld = 256;
HeldDirectory gHeld[kMaxHeld];
int gHeldCount = 0;

std::size_t WithoutFinalSeparators(const char* path) {
  std::size_t length = std::strlen(path);
  while (length > 1 && (path[length - 1] == '\\' || path[length - 1] == '/') &&
         path[length - 2] != ':')
    --length;
  return length;
}

// The native call that opens a name relative to a directory's handle,
// looked up at run time as no import library of ours has it.
struct UnicodeString {
  USHORT length;
  USHORT capacity;
  const wchar_t* buffer;
};
struct ObjectAttributes {
  ULONG length;
  HANDLE root;
  UnicodeString* name;
  ULONG attributes;
  void* security;
  void* quality;
};
struct IoStatus {
  void* status;
  ULONG_PTR information;
};
using NtCreate = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*,
                               IoStatus*, LARGE_INTEGER*, ULONG, ULONG, ULONG,
                               ULONG, void*, ULONG);
using ToError = ULONG(WINAPI*)(LONG);
constexpr ULONG kCaseInsensitive = 0x40;     // OBJ_CASE_INSENSITIVE
constexpr ULONG kOpen = 1;                   // FILE_OPEN
constexpr ULONG kCreate = 2;                 // FILE_CREATE
constexpr ULONG kOpenOrCreate = 3;           // FILE_OPEN_IF
constexpr ULONG kNoDirectory = 0x40;         // FILE_NON_DIRECTORY_FILE
constexpr ULONG kSynchronous = 0x20;         // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kSequential = 0x04;          // FILE_SEQUENTIAL_ONLY
constexpr ULONG kReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
constexpr ULONG_PTR kOpened = 1;             // FILE_OPENED
constexpr LONG kNameCollision = static_cast<LONG>(0xC0000035);

// The held directory that `path` names a file of, and where its name
// begins; null when none.
const HeldDirectory* HeldDirectoryOf(const char* path, const char** name) {
  const char* separator = std::strrchr(path, '\\');
  if (separator == nullptr) return nullptr;
  const auto length = static_cast<std::size_t>(separator - path);
  for (int i = gHeldCount; i-- > 0;) {
    if (gHeld[i].length == length &&
        std::memcmp(gHeld[i].path, path, length) == 0) {
      *name = separator + 1;
      return &gHeld[i];
    }
  }
  return nullptr;
}

}  // namespace

// Opens `path` as CreateFileW would with these arguments, but by its name
// in the held directory that holds it: `opened` false where it lies in none
// (or the system lacks the call), and the caller opens it by its path.
HANDLE OpenInHeldDirectory(const char* path, DWORD desired, DWORD share,
                           DWORD creation, DWORD flags, bool* opened) {
  static const auto create =
      reinterpret_cast<NtCreate>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
  static const auto toError =
      reinterpret_cast<ToError>(reinterpret_cast<void (*)()>(GetProcAddress(
          GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
  *opened = false;
  const char* name = nullptr;
  const HeldDirectory* held = HeldDirectoryOf(path, &name);
  wchar_t wide[MAX_PATH];
  if (held == nullptr || create == nullptr || toError == nullptr ||
      !windows::ToWide(name, wide, MAX_PATH))
    return INVALID_HANDLE_VALUE;
  *opened = true;
  UnicodeString text{static_cast<USHORT>(std::wcslen(wide) * sizeof(wchar_t)),
                     static_cast<USHORT>(sizeof wide), wide};
  ObjectAttributes object{sizeof object,    held->handle, &text,
                          kCaseInsensitive, nullptr,      nullptr};
  IoStatus done{};
  ULONG options = kNoDirectory | kSynchronous;
  if ((flags & FILE_FLAG_SEQUENTIAL_SCAN) != 0) options |= kSequential;
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) options |= kReparsePoint;
  const ULONG disposition = creation == OPEN_EXISTING ? kOpen
                            : creation == CREATE_NEW  ? kCreate
                                                      : kOpenOrCreate;
  HANDLE handle = INVALID_HANDLE_VALUE;
  const LONG status = create(
      &handle, desired | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &object, &done,
      nullptr, flags & 0xFFFF, share, disposition, options, nullptr, 0);
  if (status < 0) {
    // As CreateFileW says it.
    SetLastError(status == kNameCollision ? ERROR_FILE_EXISTS
                                          : toError(status));
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(creation == OPEN_ALWAYS && done.information == kOpened
                   ? ERROR_ALREADY_EXISTS
                   : 0);
  return handle;
}

Error HoldDirectory(const char* path, bool followLinks, Facts* facts) {
  const std::size_t length = WithoutFinalSeparators(path);
  if (length >= kWidePathSize) return ERROR_FILENAME_EXCED_RANGE;
  if (gHeldCount == kMaxHeld) return ERROR_TOO_MANY_OPEN_FILES;
  HeldDirectory& held = gHeld[gHeldCount];
  std::memcpy(held.path, path, length);
  held.path[length] = '\0';
  wchar_t wide[kWidePathSize];
  if (!WidePath(held.path, wide, kWidePathSize))
    return ERROR_FILENAME_EXCED_RANGE;
  const HANDLE handle = CreateFileW(
      wide,
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS |
          (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Not to be listed by this user: what it is, as a status tells, not
    // held (its search fails as ever). Otherwise, as where another program
    // holds it open to move or remove it, it cannot be looked at.
    const Error error = LastError();
    if (error != ERROR_ACCESS_DENIED) return error;
    const HANDLE query = OpenToQuery(wide, FILE_READ_ATTRIBUTES, followLinks);
    if (query == INVALID_HANDLE_VALUE) return error;
    const Error asked = FactsOfHandle(query, followLinks, wide, nullptr, facts);
    CloseHandle(query);
    return asked;
  }
  const Error error = FactsOfHandle(handle, followLinks, wide, nullptr, facts);
  if (error != 0 || facts->kind != Kind::kDirectory) {
    CloseHandle(handle);
    return error;
  }
  held.length = length;
  held.handle = handle;
  ++gHeldCount;
  return 0;
}

void LetGoOfDirectory(const char* path) {
  const std::size_t length = WithoutFinalSeparators(path);
  for (int i = gHeldCount; i-- > 0;) {
    if (gHeld[i].length != length ||
        std::memcmp(gHeld[i].path, path, length) != 0)
      continue;
    CloseHandle(gHeld[i].handle);
    for (int j = i + 1; j < gHeldCount; ++j) {
      std::memcpy(gHeld[j - 1].path, gHeld[j].path, gHeld[j].length + 1);
      gHeld[j - 1].length = gHeld[j].length;
      gHeld[j - 1].handle = gHeld[j].handle;
    }
    --gHeldCount;
    return;
  }
}

void LetGoOfAllDirectories() {
  for (int i = 0; i < gHeldCount; ++i) CloseHandle(gHeld[i].handle);
  gHeldCount = 0;
}

}  // namespace os
