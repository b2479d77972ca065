// Only Windows primitives below the seam of os.h: opening, reading, writing,
// flushing and closing files, replacing and removing them, making and
// removing directories. Nothing else belongs here: the directories held
// for the walk are in windows/held.cc, the status of files and their times are
// in windows/status.cc, listings in windows/listings.cc, errors, paths, the
// time zone and the text conversions in windows/system.cc, volumes in
// windows/volumes.cc, the console in windows/console.cc.

#include "platform/windows/files.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "platform/os.h"
#include "platform/windows/internal.h"

namespace os {
namespace {

using windows::kWidePathSize;
using windows::LastError;
using windows::TicksOf;

// The most one call moves: some network redirectors refuse more.
constexpr DWORD kMaxTransfer = DWORD{1} << 24;

DWORD Chunk(std::size_t count) {
  return count < kMaxTransfer ? static_cast<DWORD>(count) : kMaxTransfer;
}

// ---------------------------------------------------------------------------
// Paths in UTF-16

// A path shorter than this needs no prefix (248 is the limit for a
// directory).
constexpr std::size_t kShortPathLimit = MAX_PATH - 12;

// The program's searches leave out names that start with a dot: such a file
// made here (the copy's temporary) is hidden from everyone else too.
bool HiddenName(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\' || *p == L'/' || *p == L':') name = p + 1;
  }
  return name[0] == L'.';
}

// Files opened for appending (the journal of -n).
HANDLE gAppending[4];

}  // namespace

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
// refusal) is left to the open. The listing of the namesakes' directory may
// have told it already.
bool Probe(const char* path, Access access, Facts* facts, Error* error) {
  if (access == Access::kAppend) return false;
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!AnsweredAhead(wide, &data) &&
      !GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
    const DWORD failure = GetLastError();
    if (failure != ERROR_FILE_NOT_FOUND) return false;
    *error = static_cast<Error>(failure);
    return true;
  }
  if (!FactsOfAttributes(wide, data, facts)) return false;
  *error = 0;
  return true;
}

namespace {

// The CreateFileW of an open that `access` and `disposition` ask for;
// `creation` says how it was asked. Where `path` lies in a directory held
// for the walk, the file is opened from that directory instead.
HANDLE CreateForOpen(const char* path, const wchar_t* wide, Access access,
                     Disposition disposition, Share share, DWORD* creation) {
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
  *creation = OPEN_ALWAYS;
  if (disposition == Disposition::kExisting ||
      disposition == Disposition::kExistingNoLink)
    *creation = OPEN_EXISTING;
  if (disposition == Disposition::kCreateNew) *creation = CREATE_NEW;
  if (disposition == Disposition::kTruncate) desired |= GENERIC_WRITE;
  DWORD flags =
      HiddenName(wide) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  if (access == Access::kRead) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  // The link itself, which its status then calls no regular file.
  if (disposition == Disposition::kExistingNoLink)
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  bool opened = false;
  const HANDLE held =
      OpenInHeldDirectory(path, desired, kShareFlags[static_cast<int>(share)],
                          *creation, flags, &opened);
  if (opened) return held;
  return CreateFileW(wide, desired, kShareFlags[static_cast<int>(share)],
                     nullptr, *creation, flags, nullptr);
}

// True when the file just opened (its `basic` information) is the one that
// `wide` names in its directory: made here, or the name itself is no link and
// has the dates of the file opened. Its volume is then the directory's.
bool InItsDirectory(const wchar_t* wide, bool made,
                    const FILE_BASIC_INFO& basic) {
  if (made) return true;
  WIN32_FILE_ATTRIBUTE_DATA named;
  return GetFileAttributesExW(wide, GetFileExInfoStandard, &named) &&
         (named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         TicksOf(named.ftCreationTime) == basic.CreationTime.QuadPart &&
         TicksOf(named.ftLastWriteTime) == basic.LastWriteTime.QuadPart;
}

}  // namespace

Error Open(const char* path, Access access, Disposition disposition, File* file,
           std::uint32_t, Share share) {
  *file = kNoFile;
  // Any open but a reading one may make or cut a file.
  if (access != Access::kRead || disposition != Disposition::kExisting)
    ForgetAhead();
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  DWORD creation = OPEN_ALWAYS;
  const HANDLE handle =
      CreateForOpen(path, wide, access, disposition, share, &creation);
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
  const bool placed =
      InItsDirectory(wide, creation != OPEN_EXISTING && !existed, basic);
  if (disposition == Disposition::kTruncate && existed) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end,
                                    sizeof end)) {
      const Error error = LastError();
      CloseHandle(handle);
      return error;
    }
  }
  if (placed) PlaceFile(handle, wide);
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
  Unplace(handle);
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
  ForgetAhead();  // a file (the screen's too, where it is one)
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
  ForgetAhead();
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(HandleOf(file), FileEndOfFileInfo, &end,
                                  sizeof end))
    return LastError();
  return 0;
}

Error SetTimes(File file, const Stamp* access, const Stamp* write) {
  ForgetAhead();
  return SetTimesOfHandle(HandleOf(file), nullptr, access, write);
}

Error SetTimesOf(const char* path, const Stamp& access, const Stamp& write) {
  ForgetAhead();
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
// ACL, as the file it replaces nearly always has. It takes the attributes
// of how the replaced file is shown and indexed, and its creation time,
// which a move would lose: given here on the open replacement, they need
// no open of their own in Replace. Some volumes keep no attributes and
// refuse them: Replace then tries once more, and looks after the move.
bool KeepOwnerAndPermissions(File file, const Facts& replaced) {
  ForgetAhead();
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes =
      (replaced.permissions & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  basic.CreationTime.QuadPart = replaced.created;
  return SetFileInformationByHandle(HandleOf(file), FileBasicInfo, &basic,
                                    sizeof basic) != 0;
}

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
Error Replace(const char* from, const char* to, bool kept, bool hidden) {
  ForgetAhead();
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
  const DWORD keeps = old & kKeptAttributes;
  // A link is replaced itself, never the file it names.
  const bool replacesFile = exists && (old & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  // What stayed hidden would be left out of every later search. Some
  // volumes keep no attributes and refuse to be given any (wine makes a
  // chmod of them, which the FUSE FAT driver does not implement): what
  // counts is the file in place, looked at after the move.
  const DWORD wanted =
      keeps | FILE_ATTRIBUTE_ARCHIVE | (hidden ? FILE_ATTRIBUTE_HIDDEN : 0);
  const Error refused =
      kept ? 0
           : TakeOver(wideFrom, wanted,
                      replacesFile ? &replaced.ftCreationTime : nullptr);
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
  if (now == INVALID_FILE_ATTRIBUTES || (now & kHiding & ~wanted) == 0 ||
      SetFileAttributesW(wideTo, wanted))
    return 0;
  // In place, with the new data, but hidden from every search.
  return refused;
}

Error Remove(const char* path) {
  ForgetAhead();
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  return DeleteFileW(wide) ? 0 : LastError();
}

Error MakeDir(const char* path) {
  ForgetAhead();
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  return CreateDirectoryW(wide, nullptr) ? 0 : LastError();
}

Error RemoveDir(const char* path) {
  ForgetAhead();
  wchar_t wide[kWidePathSize];
  if (!WidePath(path, wide, kWidePathSize)) return ERROR_FILENAME_EXCED_RANGE;
  return RemoveDirectoryW(wide) ? 0 : LastError();
}

Error FlushFile(File file) {
  return FlushFileBuffers(HandleOf(file)) ? 0 : LastError();
}

}  // namespace os
