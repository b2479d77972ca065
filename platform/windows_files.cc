// Only Windows primitives below the seam of os.h: opening, reading, writing,
// flushing and closing files, their status and times, replacing and
// removing, and directory listings. FILETIME and the file information
// records become the seam's records here and nowhere else, and here lives
// the rule that keeps dates put on volumes that store local time. Nothing
// else belongs here: errors, paths, volumes, the time zone and the text
// conversions are in windows_system.cc, the console in windows_console.cc.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>

#include "platform/os.h"
#include "platform/rules.h"
#include "platform/windows_internal.h"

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

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one call moves: some network redirectors refuse more.
constexpr DWORD kMaxTransfer = DWORD{1} << 24;
// Windows names no preferred transfer unit. The largest cluster of FAT
// keeps the copy's margin for a volume whose cluster is not known safe.
constexpr std::uint64_t kTransferUnit = 64 * 1024;

HANDLE HandleOf(File file) { return reinterpret_cast<HANDLE>(file); }
File FileOf(HANDLE handle) { return reinterpret_cast<File>(handle); }

DWORD Chunk(std::size_t count) {
  return count < kMaxTransfer ? static_cast<DWORD>(count) : kMaxTransfer;
}

// ---------------------------------------------------------------------------
// Paths in UTF-16

// A path shorter than this needs no prefix (248 is the limit for a
// directory).
constexpr std::size_t kShortPathLimit = MAX_PATH - 12;

// `path` in UTF-16 for the W functions; a longer one (a temporary's name
// beside a long one) is made absolute and given the prefix that lifts the
// old limit. False when it is not valid UTF-8 or does not fit: the caller
// reports both as a name too long.
bool WidePath(const char* path, wchar_t* out, std::size_t capacity) {
  if (!windows::ToWide(path, out, capacity)) return false;
  if (std::wcslen(out) < kShortPathLimit ||
      std::wcsncmp(out, L"\\\\?\\", 4) == 0)
    return true;
  wchar_t full[kWidePathSize];
  // One unit less than the buffer: wine takes its size in bytes as 16 bits.
  const DWORD length = GetFullPathNameW(out, kWidePathSize - 1, full, nullptr);
  if (length == 0 || length >= kWidePathSize - 1) return false;
  const bool share = full[0] == L'\\' && full[1] == L'\\';
  const wchar_t* prefix = share ? L"\\\\?\\UNC" : L"\\\\?\\";
  const wchar_t* rest = share ? full + 1 : full;
  const std::size_t prefixLength = std::wcslen(prefix);
  const std::size_t restLength = length - static_cast<std::size_t>(rest - full);
  if (prefixLength + restLength + 1 > capacity) return false;
  std::wmemcpy(out, prefix, prefixLength);
  std::wmemcpy(out + prefixLength, rest, restLength + 1);
  return true;
}

// The program's searches leave out names that start with a dot: such a file
// made here (the copy's temporary) is hidden from everyone else too.
bool HiddenName(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\' || *p == L'/' || *p == L':') name = p + 1;
  }
  return name[0] == L'.';
}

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
// Status

// The volume a file is known to be on, from the directory it was found or
// made in: its serial, and whether it keeps local time.
struct KnownVolume {
  DWORD serial;
  bool keepsLocal;
};

// Files that Open found or made in their directory, with its volume: no
// link was followed to another.
struct PlacedFile {
  HANDLE handle;
  KnownVolume volume;
};
constexpr int kPlacedSlots = 8;
PlacedFile gPlaced[kPlacedSlots];

// Files opened for appending (the journal of -n).
HANDLE gAppending[4];

const KnownVolume* VolumeOfHandle(HANDLE handle) {
  for (const PlacedFile& placed : gPlaced) {
    if (placed.handle == handle) return &placed.volume;
  }
  return nullptr;
}

FILETIME FileTimeOfLarge(const LARGE_INTEGER& time) {
  const auto bits = static_cast<std::uint64_t>(time.QuadPart);
  return {static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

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
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    facts->kind = Kind::kOther;
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Only a symbolic link is a link; junctions, placeholders of cloud
    // storage and the like are nothing the program may read or replace.
    FILE_ATTRIBUTE_TAG_INFO tag;
    facts->kind = !followed &&
                          GetFileInformationByHandleEx(
                              file, FileAttributeTagInfo, &tag, sizeof tag) &&
                          tag.ReparseTag == IO_REPARSE_TAG_SYMLINK
                      ? Kind::kLink
                      : Kind::kOther;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts->kind = Kind::kDirectory;
  } else {
    facts->kind = Kind::kRegular;
  }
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

// What a listing or GetFileAttributesExW tells of a file, as facts without
// its identity: `serial` and `keepsLocal` are those of its directory's
// volume, asked once for all of its names.
struct Answered {
  DWORD attributes;
  DWORD reparseTag;  // where the attributes say it is a reparse point
  DWORD sizeHigh;
  DWORD sizeLow;
  FILETIME write;
  FILETIME access;
};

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

}  // namespace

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

Error StatusOfFile(File file, Facts* facts) {
  const HANDLE handle = HandleOf(file);
  return FactsOfHandle(handle, true, nullptr, VolumeOfHandle(handle), facts);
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

Error ChangeOf(File file, Stamp* change) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(HandleOf(file), FileBasicInfo, &basic,
                                    sizeof basic))
    return LastError();
  *change = StampOfTicks(basic.ChangeTime.QuadPart);
  return 0;
}

// ---------------------------------------------------------------------------
// Open files

// Deleting or renaming a file is no change to its data, so no deny mode
// refuses it; that also lets the Ctrl-C handler remove the copy's temporary
// while it is still open here. In the order of Share.
constexpr DWORD kShareFlags[] = {kShareAll, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0};

// A regular file is answered by GetFileAttributesExW, which costs a
// fraction of an open; the open at its first use finds what the deny modes
// of other programs' opens say, so a file held open elsewhere that needs no
// copy is never opened, and a copy whose dates came right needs no second
// open to set them. The caller checks the read-only attribute. Anything
// else (a missing directory, an appending journal, a link, a device, a
// refusal) is left to the open.
bool Probe(const char* path, Access access, Facts* facts, Error* error) {
  if (access == Access::kAppend) return false;
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
    const DWORD failure = GetLastError();
    if (failure != ERROR_FILE_NOT_FOUND) return false;
    *error = static_cast<Error>(failure);
    return true;
  }
  constexpr DWORD kOnlyAnOpenTells = FILE_ATTRIBUTE_DIRECTORY |
                                     FILE_ATTRIBUTE_REPARSE_POINT |
                                     FILE_ATTRIBUTE_DEVICE;
  // A device under a reserved name has no write time.
  if ((data.dwFileAttributes & kOnlyAnOpenTells) != 0 ||
      (data.ftLastWriteTime.dwLowDateTime == 0 &&
       data.ftLastWriteTime.dwHighDateTime == 0))
    return false;
  const KnownVolume* volume = VolumeOfPath(wide);
  if (volume == nullptr) return false;
  const Answered answer = {data.dwFileAttributes, 0,
                           data.nFileSizeHigh,    data.nFileSizeLow,
                           data.ftLastWriteTime,  data.ftLastAccessTime};
  FactsOfAnswer(answer, volume->serial, volume->keepsLocal, facts);
  *error = 0;
  return true;
}

Error Open(const char* path, Access access, Disposition disposition, File* file,
           std::uint32_t, Share share) {
  *file = kNoFile;
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  // Its status is asked of every file opened, writers included.
  // Appending without the right to write elsewhere: each write goes to
  // the end, as the system finds it then. Reading lets it take the lock
  // that Write holds around each of its writes.
  DWORD desired = access == Access::kRead    ? GENERIC_READ
                  : access == Access::kWrite ? GENERIC_WRITE
                  : access == Access::kAppend
                      ? FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE
                      : GENERIC_READ | GENERIC_WRITE;
  desired |= FILE_READ_ATTRIBUTES;
  // CREATE_ALWAYS refuses an existing hidden file: a truncation opens or
  // creates, and cuts what it opened.
  DWORD creation = OPEN_ALWAYS;
  if (disposition == Disposition::kExisting ||
      disposition == Disposition::kExistingNoLink)
    creation = OPEN_EXISTING;
  if (disposition == Disposition::kCreateNew) creation = CREATE_NEW;
  if (disposition == Disposition::kTruncate) desired |= GENERIC_WRITE;
  DWORD flags =
      HiddenName(wide) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  if (access == Access::kRead) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  // The link itself, which its status then calls no regular file.
  if (disposition == Disposition::kExistingNoLink)
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle =
      CreateFileW(wide, desired, kShareFlags[static_cast<int>(share)], nullptr,
                  creation, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  // A directory fails above without backup semantics; devices, pipes and
  // consoles open, and are turned away here before anything waits on them.
  // GetFileType moves a file's access time under wine: only what may be no
  // file (no attributes, no write time) is asked.
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ||
      (basic.LastWriteTime.QuadPart == 0 &&
       GetFileType(handle) != FILE_TYPE_DISK)) {
    CloseHandle(handle);
    return ERROR_ACCESS_DENIED;
  }
  // Made here, or the name itself is no link and has the dates of the file
  // opened: the file is in the name's directory.
  bool placed = creation != OPEN_EXISTING && !existed;
  if (!placed) {
    WIN32_FILE_ATTRIBUTE_DATA named;
    placed = GetFileAttributesExW(wide, GetFileExInfoStandard, &named) &&
             (named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
             TicksOf(named.ftCreationTime) == basic.CreationTime.QuadPart &&
             TicksOf(named.ftLastWriteTime) == basic.LastWriteTime.QuadPart;
  }
  if (disposition == Disposition::kTruncate && existed) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end,
                                    sizeof end)) {
      const Error error = LastError();
      CloseHandle(handle);
      return error;
    }
  }
  if (placed) {
    for (PlacedFile& slot : gPlaced) {
      if (slot.handle != nullptr) continue;
      if (const KnownVolume* volume = VolumeOfPath(wide); volume != nullptr)
        slot = {handle, *volume};
      break;
    }
  }
  if (access == Access::kAppend) {
    for (HANDLE& slot : gAppending) {
      if (slot != nullptr) continue;
      slot = handle;
      break;
    }
  }
  *file = FileOf(handle);
  return 0;
}

Error Close(File file) {
  const HANDLE handle = HandleOf(file);
  for (PlacedFile& placed : gPlaced) {
    if (placed.handle == handle) placed.handle = nullptr;
  }
  for (HANDLE& appending : gAppending) {
    if (appending == handle) appending = nullptr;
  }
  return CloseHandle(handle) ? 0 : LastError();
}

Error Read(File file, void* buffer, std::size_t count, std::size_t* got) {
  *got = 0;
  DWORD done = 0;
  if (!ReadFile(HandleOf(file), buffer, Chunk(count), &done, nullptr)) {
    const DWORD error = GetLastError();
    // A pipe whose writer has gone has simply ended.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return LastError();
  }
  *got = done;
  return 0;
}

Error Write(File file, const void* buffer, std::size_t count,
            std::size_t* put) {
  *put = 0;
  if (count == 0) return 0;
  const HANDLE handle = HandleOf(file);
  // A file this process found or made is no console: the question costs a
  // call of the system's own per write.
  if (VolumeOfHandle(handle) == nullptr && windows::IsConsole(handle)) {
    const DWORD error = windows::WriteConsoleUtf8(
        handle, static_cast<const char*>(buffer), count, put);
    if (error != 0) return static_cast<Error>(error);
    return *put > 0 ? 0 : ERROR_WRITE_FAULT;
  }
  DWORD done = 0;
  const bool appending = std::find(std::begin(gAppending), std::end(gAppending),
                                   handle) != std::end(gAppending);
  // Where appends are not one step (wine's are a move to the end and a
  // write), runs appending to one journal would overwrite each other's
  // lines: a lock of a byte far past any end makes each write one step
  // among them. A lock refused leaves the write as the system makes it.
  OVERLAPPED lock{};
  lock.Offset = 0xFFFFFFFE;
  lock.OffsetHigh = 0x7FFFFFFF;
  const bool locked =
      appending && LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock);
  const bool written =
      WriteFile(handle, buffer, Chunk(count), &done, nullptr) != 0;
  const Error failure = written ? 0 : LastError();
  if (locked) {
    OVERLAPPED unlock = lock;
    UnlockFileEx(handle, 0, 1, 0, &unlock);
  }
  if (!written) return failure;
  // Stored nothing and said no more: the medium is full.
  if (done == 0) return ERROR_DISK_FULL;
  *put = done;
  return 0;
}

Error Seek(File file, std::int64_t distance, int method,
           std::uint64_t* position) {
  static constexpr DWORD kMethods[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  if (method < 0 || method > 2) return ERROR_INVALID_PARAMETER;
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER at;
  if (!SetFilePointerEx(HandleOf(file), move, &at, kMethods[method]))
    return LastError();
  if (position != nullptr) *position = static_cast<std::uint64_t>(at.QuadPart);
  return 0;
}

// The position stays where it was, as with ftruncate.
Error Truncate(File file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return ERROR_FILE_TOO_LARGE;
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(HandleOf(file), FileEndOfFileInfo, &end,
                                  sizeof end))
    return LastError();
  return 0;
}

Error SetTimes(File file, const Stamp* access, const Stamp* write) {
  return SetTimesOfHandle(HandleOf(file), nullptr, access, write);
}

Error SetTimesOf(const char* path, const Stamp& access, const Stamp& write) {
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  const HANDLE file =
      OpenToQuery(wide, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, false);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  const Error error = SetTimesOfHandle(file, wide, &access, &write);
  CloseHandle(file);
  return error;
}

// ---------------------------------------------------------------------------
// Copies and replacements

// The copy loop above the seam copies, so that progress and cancelling work.
Error KernelCopy(File, File, std::uint64_t, std::size_t, CopyProgress,
                 bool* unsupported) {
  *unsupported = true;
  return 0;
}

// A replacement made in the same directory has the directory's inherited
// ACL, as the file it replaces nearly always has.
void KeepOwnerAndPermissions(File, const Facts&) {}

namespace {

// Gives `replacement` its `attributes` and, unless null, the creation time
// of the file it replaces, which a move would lose: in one open. The time
// alone may fail (some media keep none); the attributes must not.
Error TakeOver(const wchar_t* replacement, DWORD attributes,
               const FILETIME* creation) {
  const HANDLE file = OpenToQuery(replacement, FILE_WRITE_ATTRIBUTES, false);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = attributes;
  if (creation != nullptr)
    basic.CreationTime.QuadPart = static_cast<LONGLONG>(TicksOf(*creation));
  Error error =
      SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)
          ? 0
          : LastError();
  if (error != 0 && creation != nullptr) {
    // One of the two refused: each on its own.
    basic.CreationTime.QuadPart = 0;
    error =
        SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)
            ? 0
            : LastError();
    if (error != 0) {
      basic.FileAttributes = 0;
      basic.CreationTime.QuadPart = static_cast<LONGLONG>(TicksOf(*creation));
      SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
  }
  CloseHandle(file);
  return error;
}

}  // namespace

// One rename over `to`, which stays as it was until the new data takes its
// place. Never ReplaceFileW: when it cannot rename the replacement it has
// removed the replaced file already (ERROR_UNABLE_TO_MOVE_REPLACEMENT), so
// that a failure there leaves neither version under the name.
Error Replace(const char* from, const char* to) {
  wchar_t wideFrom[kWidePathSize];
  wchar_t wideTo[kWidePathSize];
  if (!WidePath(from, wideFrom, kWidePathSize) ||
      !WidePath(to, wideTo, kWidePathSize))
    return ERROR_FILENAME_EXCED_RANGE;
  // The temporary is hidden; what it becomes must not be. It takes the
  // attributes of the file it replaces, since a move keeps its own.
  WIN32_FILE_ATTRIBUTE_DATA replaced;
  const bool exists =
      GetFileAttributesExW(wideTo, GetFileExInfoStandard, &replaced) != 0;
  const DWORD old = exists ? replaced.dwFileAttributes : 0;
  const DWORD kept = old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  // A link is replaced itself, never the file it names.
  const bool replacesFile = exists && (old & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  // What stayed hidden would be left out of every later search. Some
  // volumes keep no attributes and refuse to be given any (wine makes a
  // chmod of them, which the FUSE FAT driver does not implement): what
  // counts is the file in place, looked at after the move.
  const DWORD wanted = kept | FILE_ATTRIBUTE_ARCHIVE;
  const Error refused = TakeOver(
      wideFrom, wanted, replacesFile ? &replaced.ftCreationTime : nullptr);
  if (!MoveFileExW(wideFrom, wideTo,
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const Error error = LastError();
    // Another program has it open without letting it go: no replacement
    // can take its place, and the move says only "access denied". Asked
    // once the move failed, which left both files as they were.
    if (replacesFile && error == ERROR_ACCESS_DENIED) {
      const HANDLE held = CreateFileW(wideTo, DELETE, kShareAll, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
      if (held == INVALID_HANDLE_VALUE &&
          GetLastError() == ERROR_SHARING_VIOLATION)
        return ERROR_SHARING_VIOLATION;
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    }
    return error;
  }
  if (refused == 0) return 0;
  constexpr DWORD kHiding = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const DWORD now = GetFileAttributesW(wideTo);
  if (now == INVALID_FILE_ATTRIBUTES || (now & kHiding & ~kept) == 0 ||
      SetFileAttributesW(wideTo, wanted))
    return 0;
  // In place, with the new data, but hidden from every search.
  return refused;
}

Error Remove(const char* path) {
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  return DeleteFileW(wide) ? 0 : LastError();
}

Error MakeDir(const char* path) {
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  return CreateDirectoryW(wide, nullptr) ? 0 : LastError();
}

Error RemoveDir(const char* path) {
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  return RemoveDirectoryW(wide) ? 0 : LastError();
}

Error FlushFile(File file) {
  return FlushFileBuffers(HandleOf(file)) ? 0 : LastError();
}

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
  bool volumeKnown;  // the two below hold: the entries tell their facts
  bool keepsLocal;
  DWORD serial;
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
  gDirectoriesKnown = 0;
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
  state->volumeKnown =
      VolumeOfDirectory(state->directory, &state->serial, &state->keepsLocal);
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
  if (name != state.name || !state.volumeKnown)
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
  const KnownVolume volume = {state.serial, state.keepsLocal};
  const Error error = FactsOfHandle(
      file, false, path, state.volumeKnown ? &volume : nullptr, facts);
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
