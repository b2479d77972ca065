// What the Windows files of files, their status and listings
// (windows/files.cc, windows/status.cc, windows/listings.cc,
// windows/ahead.cc) share among themselves below the seam of os.h. Only
// those files include this.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/os.h"

namespace os {

/// The handle of a file of the seam, and back.
inline HANDLE HandleOf(File file) { return reinterpret_cast<HANDLE>(file); }
inline File FileOf(HANDLE handle) { return reinterpret_cast<File>(handle); }

/// Every share mode: what opens that only ask or date a file allow.
inline constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
/// Windows names no preferred transfer unit. The largest cluster of FAT
/// keeps the copy's margin for a volume whose cluster is not known safe.
inline constexpr std::uint64_t kTransferUnit = 64 * 1024;

/// `path` in UTF-16 for the W functions, made absolute with the prefix
/// that lifts the old length limit where it is long; false when it is not
/// valid UTF-8 or does not fit (a name too long to the caller).
bool WidePath(const char* path, wchar_t* out, std::size_t capacity);

/// The volume a file is known to be on, from the directory it was found or
/// made in: its serial, and whether it keeps local time.
struct KnownVolume {
  DWORD serial;
  bool keepsLocal;
};
/// The volume of an open file that Open placed, or null.
const KnownVolume* VolumeOfHandle(HANDLE handle);
/// Notes that Open found or made `handle` at `path` in its directory (no
/// link followed to another volume).
void PlaceFile(HANDLE handle, const wchar_t* path);
/// Forgets what PlaceFile noted of `handle`, which is being closed.
void Unplace(HANDLE handle);
/// The volume of the directory that holds `path` (as WidePath gives it);
/// null when it cannot be asked.
const KnownVolume* VolumeOfPath(const wchar_t* path);
/// The volume of `directory` (a native path ending in a separator or a
/// colon, or empty for the current directory).
bool VolumeOfDirectory(const wchar_t* directory, DWORD* serial,
                       bool* keepsLocal);
/// A new listing asks the volumes of directories again, so that a medium
/// changed between two pairs is seen.
void ForgetDirectoryVolumes();

/// Closes every directory HoldDirectory holds (ForgetRun).
void LetGoOfAllDirectories();
/// Opens `path` as CreateFileW would with these arguments, but by its name
/// in the held directory that holds it: `opened` false where it lies in
/// none (or the system lacks the call), and the caller opens it by its path.
HANDLE OpenInHeldDirectory(const char* path, DWORD desired, DWORD share,
                           DWORD creation, DWORD flags, bool* opened);

/// The facts of an open `file`; `followed` says whether a final link was
/// followed when it was opened, `path` names it when known, `volume` is its
/// volume where known.
Error FactsOfHandle(HANDLE file, bool followed, const wchar_t* path,
                    const KnownVolume* volume, Facts* facts);
/// Opens `path` only to ask about it or date it: any file, directory or
/// link, whoever else holds it open and however.
HANDLE OpenToQuery(const wchar_t* path, DWORD access, bool followLinks);
/// Sets the times of an open file; nullptr leaves one as it is.
Error SetTimesOfHandle(HANDLE file, const wchar_t* path, const Stamp* access,
                       const Stamp* write);

/// The FILETIME of a time that the native calls give as 64 bits.
inline FILETIME FileTimeOfLarge(const LARGE_INTEGER& time) {
  const auto bits = static_cast<std::uint64_t>(time.QuadPart);
  return {static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

/// What a listing or GetFileAttributesExW tells of a file, as facts without
/// its identity.
struct Answered {
  DWORD attributes;
  DWORD reparseTag;  ///< where the attributes say it is a reparse point
  DWORD sizeHigh;
  DWORD sizeLow;
  FILETIME write;
  FILETIME access;
  FILETIME creation;  ///< zero where not told
};
/// The attributes a replacement keeps of the file it replaces.
inline constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN |
                                         FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
/// The facts of the regular file at `path` (as WidePath gives it) from what
/// GetFileAttributesExW or a listing told of it; false where only an open
/// tells what it is (a directory, a reparse point, a device) or its
/// directory's volume cannot be asked.
bool FactsOfAttributes(const wchar_t* path,
                       const WIN32_FILE_ATTRIBUTE_DATA& data, Facts* facts);
/// The facts of `answer`; `serial` and `keepsLocal` are those of its
/// directory's volume, asked once for all of its names.
void FactsOfAnswer(const Answered& answer, DWORD serial, bool keepsLocal,
                   Facts* facts);

/// The longest directory a listing keeps, in UTF-16 units.
inline constexpr std::size_t kListedDirectorySize = 30000;
/// Ends the directory `wide` (as WidePath gives it) so that a name can follow
/// it: "X:" is the current directory of drive X and takes "X:NAME", "" the
/// current one. Its length.
std::size_t AsDirectory(wchar_t* wide);

/// Grows `*block` of `*capacity` items to hold `needed`; false without room.
template <typename T>
inline bool Room(T** block, std::size_t* capacity, std::size_t needed) {
  if (needed <= *capacity) return true;
  std::size_t more = *capacity == 0 ? 1024 : *capacity * 2;
  while (more < needed) more *= 2;
  void* grown = std::realloc(*block, more * sizeof(T));
  if (grown == nullptr) return false;
  *block = static_cast<T*>(grown);
  *capacity = more;
  return true;
}

/// Called by every call that may change a file: what a listing told before
/// answers nothing from then on.
void ForgetAhead();
/// Whether the listing of `directory` about to begin is that of the
/// namesakes' directory, whose names it keeps then (KeepAhead, and
/// HoldAhead once it ends).
bool BeginAhead(const char* directory);
/// Keeps what the listing of the namesakes' directory told of one name;
/// false (the rest left out) when there is no room.
bool KeepAhead(const wchar_t* name, std::size_t length, DWORD attributes,
               std::uint64_t size, const FILETIME& write,
               const FILETIME& access, const FILETIME& creation);
/// The listing begun with BeginAhead has ended: what it kept answers now.
void HoldAhead();
/// What the listing of the namesakes' directory told of `path` (as
/// WidePath gives it), where it holds that very name and may still answer
/// for it: each name once, within a moment of the listing, and only while
/// the run has changed nothing since. False when the system must be asked.
bool AnsweredAhead(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data);

}  // namespace os
