// Only Windows primitives below the seam of os.h: the status of files and
// their times, in the order of posix/status.cc (the stamps, the kind and
// facts of a file, then the seam's status calls). FILETIME and the file
// information records become the seam's records here and nowhere else, and
// here lives the rule that keeps dates put on volumes that store local
// time, with the volumes of open files and of directories that it needs
// (POSIX has no such rule). Nothing else belongs here: opening, reading,
// writing and replacing files are in windows/files.cc, listings and the
// names of listed files in windows/listings.cc, errors, paths and the time
// zone in windows/system.cc, volumes' room and the watch of a copy's input
// in windows/volumes.cc, the console in windows/console.cc.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/os.h"
#include "platform/rules.h"
#include "platform/windows/files.h"
#include "platform/windows/internal.h"

namespace os {
namespace {

using windows::kWidePathSize;
using windows::VolumeKind;

using windows::FileTimeOf;
using windows::kTicksPerSecond;
using windows::LastError;
using windows::SecondsOfTicks;
using windows::TicksOf;
using windows::TicksOfReading;

// ---------------------------------------------------------------------------
// How each volume keeps times

// FAT keeps local clock readings and Windows turns them into UTC with
// today's offset, so a file's UTC there moves by an hour when summer time
// begins or ends. Each volume is asked once; a slot holds its serial number
// in the high half, 0x100 and the kind in the low bits. Atomic, since the
// Ctrl-C handler dates a file in place from another thread.
constexpr int kVolumeSlots = 64;
std::atomic<std::uint64_t> gVolumeKinds[kVolumeSlots];

// Whether the volume of `file` (serial `serial`, named by `path` when
// known) keeps local time. A volume that cannot be asked, or that the test
// hook calls unknown, counts as keeping UTC.
bool KeepsLocalTime(HANDLE file, DWORD serial, const wchar_t* path) {
  constexpr auto kLocal = static_cast<std::uint64_t>(VolumeKind::kKeepsLocal);
  if (const auto hook = windows::TestHooks().volumeKind) {
    wchar_t named[kWidePathSize] = L"";
    if (path == nullptr)
      GetFinalPathNameByHandleW(file, named, kWidePathSize, 0);
    return hook(path != nullptr ? path : named) == VolumeKind::kKeepsLocal;
  }
  const std::uint64_t key = std::uint64_t{serial} << 32 | 0x100;
  std::atomic<std::uint64_t>& slot = gVolumeKinds[serial % kVolumeSlots];
  const std::uint64_t held = slot.load(std::memory_order_relaxed);
  if ((held & ~std::uint64_t{0xFF}) == key) return (held & 0xFF) == kLocal;
  wchar_t system[MAX_PATH + 1];
  // FAT, FAT12, FAT16 and FAT32; exFAT keeps UTC.
  const bool local =
      GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr,
                                    system, MAX_PATH + 1) &&
      std::wcsncmp(system, L"FAT", 3) == 0;
  slot.store(key | (local ? kLocal
                          : static_cast<std::uint64_t>(VolumeKind::kKeepsUtc)),
             std::memory_order_relaxed);
  return local;
}

Stamp StampOfTicks(std::int64_t ticks) {
  Stamp stamp;
  stamp.seconds = SecondsOfTicks(ticks);
  stamp.nanos = static_cast<std::int32_t>(
      (ticks - rules::FloorDiv(ticks, kTicksPerSecond) * kTicksPerSecond) *
      100);
  return stamp;
}

// The local reading of a UTC time by today's bias, as the FAT driver makes
// it, and back.
std::int64_t LocalTicks(const FILETIME& utc) {
  if (const auto bias = windows::TestHooks().todaysBias)
    return TicksOf(utc) + std::int64_t{bias()} * kTicksPerSecond;
  FILETIME local;
  return FileTimeToLocalFileTime(&utc, &local) ? TicksOf(local) : TicksOf(utc);
}

std::int64_t UtcTicks(std::int64_t localTicks) {
  if (const auto bias = windows::TestHooks().todaysBias)
    return localTicks - std::int64_t{bias()} * kTicksPerSecond;
  const FILETIME local = FileTimeOf(localTicks);
  FILETIME utc;
  return LocalFileTimeToFileTime(&local, &utc) ? TicksOf(utc) : localTicks;
}

Stamp StampOf(const FILETIME& time, bool keepsLocal) {
  Stamp stamp = StampOfTicks(TicksOf(time));
  if (keepsLocal) {
    stamp.hasLocal = true;
    stamp.local = SecondsOfTicks(LocalTicks(time));
  }
  return stamp;
}

// What SetFileTime is given for `stamp`, so that a volume that keeps local
// time stores the stamp's local reading (that of its instant by the rule of
// its own date when it has none), and one that keeps UTC stores the instant
// (that of its local reading by the rule of its date when it has one).
FILETIME FileTimeToSet(const Stamp& stamp, bool keepsLocal) {
  if (keepsLocal) {
    std::int64_t reading = stamp.local;
    if (!stamp.hasLocal) {
      long offset = 0;
      bool summer = false;
      if (!OffsetAt(stamp.seconds, &offset, &summer))
        return FileTimeOf(TicksOfReading(stamp.seconds, stamp.nanos));
      reading = stamp.seconds + offset;
    }
    // Turned back with today's bias, so that the driver stores the reading.
    return FileTimeOf(UtcTicks(TicksOfReading(reading, stamp.nanos)));
  }
  if (!stamp.hasLocal)
    return FileTimeOf(TicksOfReading(stamp.seconds, stamp.nanos));
  const FILETIME reading = FileTimeOf(TicksOfReading(stamp.local, 0));
  SYSTEMTIME fields;
  if (!FileTimeToSystemTime(&reading, &fields))
    return FileTimeOf(TicksOfReading(stamp.seconds, stamp.nanos));
  const std::int64_t instant =
      InstantOfLocal(fields.wYear, fields.wMonth, fields.wDay, fields.wHour,
                     fields.wMinute, fields.wSecond);
  return FileTimeOf(TicksOfReading(instant, stamp.nanos));
}

// ---------------------------------------------------------------------------
// The kind and facts of a file, and the volumes they are told by

// Files that Open found or made in their directory, with its volume: no
// link was followed to another.
struct PlacedFile {
  HANDLE handle;
  KnownVolume volume;
};
constexpr int kPlacedSlots = 8;
PlacedFile gPlaced[kPlacedSlots];

// The file index as NtQueryInformationFile gives it, which asks nothing of
// the volume: GetFileInformationByHandle asks for its serial every time,
// and under wine that costs an answer of its mount manager.
bool FileIndexOf(HANDLE file, std::uint64_t* index) {
  using Query = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int);
  static const auto query =
      reinterpret_cast<Query>(reinterpret_cast<void (*)()>(GetProcAddress(
          GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return false;
  struct {
    void* status;
    ULONG_PTR information;
  } done{};  // IO_STATUS_BLOCK
  LARGE_INTEGER internal{};
  constexpr int kFileInternalInformation = 6;
  if (query(file, &done, &internal, sizeof internal, kFileInternalInformation) <
      0)
    return false;
  *index = static_cast<std::uint64_t>(internal.QuadPart);
  return true;
}

}  // namespace

const KnownVolume* VolumeOfHandle(HANDLE handle) {
  for (const PlacedFile& placed : gPlaced) {
    if (placed.handle == handle) return &placed.volume;
  }
  return nullptr;
}

void PlaceFile(HANDLE handle, const wchar_t* path) {
  for (PlacedFile& slot : gPlaced) {
    if (slot.handle != nullptr) continue;
    if (const KnownVolume* volume = VolumeOfPath(path); volume != nullptr)
      slot = {handle, *volume};
    break;
  }
}

void Unplace(HANDLE handle) {
  for (PlacedFile& placed : gPlaced) {
    if (placed.handle == handle) placed.handle = nullptr;
  }
}

namespace {

// What the open `file` with `attributes` is; `followed` says whether a
// final link was followed when it was opened.
Kind KindOfOpen(HANDLE file, DWORD attributes, bool followed) {
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return Kind::kOther;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Only a symbolic link is a link; junctions, placeholders of cloud
    // storage and the like are nothing the program may read or replace.
    FILE_ATTRIBUTE_TAG_INFO tag;
    return !followed &&
                   GetFileInformationByHandleEx(file, FileAttributeTagInfo,
                                                &tag, sizeof tag) &&
                   tag.ReparseTag == IO_REPARSE_TAG_SYMLINK
               ? Kind::kLink
               : Kind::kOther;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::kDirectory;
  return Kind::kRegular;
}

}  // namespace

// The facts of an open `file`; `followed` says whether a final link was
// followed when it was opened, `path` names it when known, `volume` is its
// volume where known (no final link followed to another).
Error FactsOfHandle(HANDLE file, bool followed, const wchar_t* path,
                    const KnownVolume* volume, Facts* facts) {
  *facts = Facts{};
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  std::uint64_t index = 0;
  if (volume != nullptr &&
      GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
      GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                   sizeof standard) &&
      FileIndexOf(file, &index) && index != 0) {
    info.dwFileAttributes = basic.FileAttributes;
    info.ftLastWriteTime = FileTimeOfLarge(basic.LastWriteTime);
    info.ftLastAccessTime = FileTimeOfLarge(basic.LastAccessTime);
    info.ftCreationTime = FileTimeOfLarge(basic.CreationTime);
    const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.dwVolumeSerialNumber = volume->serial;
    info.nFileIndexHigh = static_cast<DWORD>(index >> 32);
    info.nFileIndexLow = static_cast<DWORD>(index);
  } else if (volume = nullptr; !GetFileInformationByHandle(file, &info)) {
    const Error error = LastError();
    // A device or a pipe: no file to speak of.
    if (GetFileType(file) != FILE_TYPE_DISK) return 0;
    return error;
  }
  const DWORD attributes = info.dwFileAttributes;
  facts->kind = KindOfOpen(file, attributes, followed);
  facts->size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  facts->footprint =
      volume != nullptr ||
              GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                           sizeof standard)
          ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart)
          : facts->size;
  facts->ioBlock = kTransferUnit;
  const bool keepsLocal =
      volume != nullptr ? volume->keepsLocal
                        : KeepsLocalTime(file, info.dwVolumeSerialNumber, path);
  facts->write = StampOf(info.ftLastWriteTime, keepsLocal);
  facts->access = StampOf(info.ftLastAccessTime, keepsLocal);
  facts->device = info.dwVolumeSerialNumber;
  facts->inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  // Wine lets even root write such a file: the portable code checks this.
  facts->readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  facts->permissions = attributes & kKeptAttributes;
  facts->created = TicksOf(info.ftCreationTime);
  return 0;
}

// Opens `path` only to ask about it or date it: any file, directory or
// link, whoever else holds it open and however.
HANDLE OpenToQuery(const wchar_t* path, DWORD access, bool followLinks) {
  return CreateFileW(path, access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS |
                         (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

Error SetTimesOfHandle(HANDLE file, const wchar_t* path, const Stamp* access,
                       const Stamp* write) {
  if (access == nullptr && write == nullptr) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  bool keepsLocal = false;
  FILE_BASIC_INFO basic;
  if (const KnownVolume* volume = VolumeOfHandle(file);
      volume != nullptr &&
      GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    keepsLocal = volume->keepsLocal;
    info.ftLastWriteTime = FileTimeOfLarge(basic.LastWriteTime);
    info.ftLastAccessTime = FileTimeOfLarge(basic.LastAccessTime);
  } else if (!GetFileInformationByHandle(file, &info)) {
    return LastError();
  } else {
    keepsLocal = KeepsLocalTime(file, info.dwVolumeSerialNumber, path);
  }
  // The FUSE FAT driver ignores a call that sets the write time alone: both
  // always go, the one not asked for as it is.
  const FILETIME writeTime = write != nullptr
                                 ? FileTimeToSet(*write, keepsLocal)
                                 : info.ftLastWriteTime;
  FILETIME accessTime = access != nullptr ? FileTimeToSet(*access, keepsLocal)
                                          : info.ftLastAccessTime;
  if (TicksOf(accessTime) == 0) accessTime = writeTime;
  if (!SetFileTime(file, nullptr, &accessTime, &writeTime)) return LastError();
  return 0;
}

void FactsOfAnswer(const Answered& answer, DWORD serial, bool keepsLocal,
                   Facts* facts) {
  *facts = Facts{};
  const DWORD attributes = answer.attributes;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
    facts->kind = Kind::kOther;
  else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    facts->kind = answer.reparseTag == IO_REPARSE_TAG_SYMLINK ? Kind::kLink
                                                              : Kind::kOther;
  else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    facts->kind = Kind::kDirectory;
  else
    facts->kind = Kind::kRegular;
  facts->size = std::uint64_t{answer.sizeHigh} << 32 | answer.sizeLow;
  // The allocation is not told: nothing that decides a copy reads it.
  facts->footprint = facts->size;
  facts->ioBlock = kTransferUnit;
  facts->write = StampOf(answer.write, keepsLocal);
  facts->access = StampOf(answer.access, keepsLocal);
  facts->device = serial;
  facts->identified = false;
  facts->readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  facts->permissions = attributes & kKeptAttributes;
  facts->created = TicksOf(answer.creation);
}

// The volume of `directory` (a native path ending in a separator or a
// colon, or empty for the current directory): its serial and whether it
// keeps local time. One open of the directory; the kind itself is asked
// once per volume.
bool VolumeOfDirectory(const wchar_t* directory, DWORD* serial,
                       bool* keepsLocal) {
  const wchar_t* name = directory[0] != L'\0' ? directory : L".";
  const HANDLE handle = OpenToQuery(name, FILE_READ_ATTRIBUTES, true);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  if (known) {
    *serial = info.dwVolumeSerialNumber;
    *keepsLocal = KeepsLocalTime(handle, *serial, name);
  }
  CloseHandle(handle);
  return known;
}

namespace {

// The directories asked about last, and their volumes: the namesakes of
// one listing all lie in one directory, and a copy's files in two. A new
// listing asks again, so that a medium changed between two pairs is seen.
struct DirectoryVolume {
  std::size_t length;
  KnownVolume volume;
  wchar_t path[MAX_PATH];
};
constexpr int kDirectorySlots = 4;
DirectoryVolume gDirectories[kDirectorySlots];
int gDirectoriesKnown = 0;
int gNextDirectory = 0;

}  // namespace

void ForgetDirectoryVolumes() { gDirectoriesKnown = 0; }

// The volume of the directory that holds `path` (as WidePath gives it);
// null when it cannot be asked.
const KnownVolume* VolumeOfPath(const wchar_t* path) {
  std::size_t length = 0;
  for (std::size_t i = 0; path[i] != L'\0'; ++i) {
    if (path[i] == L'\\' || path[i] == L'/' || path[i] == L':') length = i + 1;
  }
  if (length >= MAX_PATH) return nullptr;
  for (int i = 0; i < gDirectoriesKnown; ++i) {
    const DirectoryVolume& known = gDirectories[i];
    if (known.length == length && std::wmemcmp(known.path, path, length) == 0)
      return &known.volume;
  }
  DirectoryVolume& slot = gDirectories[gNextDirectory];
  std::wmemcpy(slot.path, path, length);
  slot.path[length] = L'\0';
  slot.length = length;
  if (!VolumeOfDirectory(slot.path, &slot.volume.serial,
                         &slot.volume.keepsLocal)) {
    slot.length = MAX_PATH;  // matches no directory
    return nullptr;
  }
  gNextDirectory = (gNextDirectory + 1) % kDirectorySlots;
  if (gDirectoriesKnown < kDirectorySlots) ++gDirectoriesKnown;
  return &slot.volume;
}

// ---------------------------------------------------------------------------
// Status

Error StatusOf(const char* path, bool followLinks, Facts* facts) {
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  const HANDLE file = OpenToQuery(wide, FILE_READ_ATTRIBUTES, followLinks);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  // Without a final link followed, the file is where its directory is.
  const Error error =
      FactsOfHandle(file, followLinks, wide,
                    followLinks ? nullptr : VolumeOfPath(wide), facts);
  CloseHandle(file);
  return error;
}

// A regular file is told by its attributes, which cost a fraction of an
// open; a missing one is missing to an open too. Anything else (a link, a
// directory, a device, a refusal) is left to StatusOf.
Error QuickStatusOf(const char* path, Facts* facts) {
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND)
      return static_cast<Error>(failure);
    return StatusOf(path, false, facts);
  }
  return FactsOfAttributes(wide, data, facts) ? 0
                                              : StatusOf(path, false, facts);
}

bool FactsOfAttributes(const wchar_t* path,
                       const WIN32_FILE_ATTRIBUTE_DATA& data, Facts* facts) {
  constexpr DWORD kOnlyAnOpenTells = FILE_ATTRIBUTE_DIRECTORY |
                                     FILE_ATTRIBUTE_REPARSE_POINT |
                                     FILE_ATTRIBUTE_DEVICE;
  // A device under a reserved name has no write time.
  if ((data.dwFileAttributes & kOnlyAnOpenTells) != 0 ||
      (data.ftLastWriteTime.dwLowDateTime == 0 &&
       data.ftLastWriteTime.dwHighDateTime == 0))
    return false;
  const KnownVolume* volume = VolumeOfPath(path);
  if (volume == nullptr) return false;
  const Answered answer = {data.dwFileAttributes, 0,
                           data.nFileSizeHigh,    data.nFileSizeLow,
                           data.ftLastWriteTime,  data.ftLastAccessTime,
                           data.ftCreationTime};
  FactsOfAnswer(answer, volume->serial, volume->keepsLocal, facts);
  return true;
}

Error StatusOfFile(File file, Facts* facts) {
  const HANDLE handle = HandleOf(file);
  return FactsOfHandle(handle, true, nullptr, VolumeOfHandle(handle), facts);
}

Error ChangeOf(File file, Stamp* change) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(HandleOf(file), FileBasicInfo, &basic,
                                    sizeof basic))
    return LastError();
  *change = StampOfTicks(basic.ChangeTime.QuadPart);
  return 0;
}

}  // namespace os
