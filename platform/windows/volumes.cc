// Only Windows primitives below the seam of os.h, those that tell what a
// volume allows and flush it: its free room, the largest file its file
// system holds, whether its names ignore letter case, that no copy's input
// needs its writes watched (in the order of posix/volumes.cc), and the
// flushes of a volume whole (POSIX flushes in posix/files.cc). Nothing else
// belongs here: errors, paths, the time zone and the process are in
// windows/system.cc, the status of files in windows/status.cc, the names a
// volume marks hidden in windows/listings.cc.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/os.h"
#include "platform/windows/internal.h"

namespace os {

using windows::LastError;

namespace {

// The root of the volume that holds `directory` ("X:\", a mount folder, a
// share). Directories are program paths, well within MAX_PATH.
bool RootOf(const char* directory, wchar_t* root, DWORD capacity) {
  wchar_t wide[MAX_PATH * 2];
  return windows::ToWide(directory, wide, MAX_PATH * 2) &&
         GetVolumePathNameW(wide, root, capacity);
}

// Flushes the volume whose root is `root`. Only administrators may open a
// volume for that; for anyone else, and for shares (whose server writes
// through itself), there is nothing to do.
Error FlushVolume(const wchar_t* root) {
  wchar_t volume[MAX_PATH + 1] = L"\\\\.\\?:";
  if (root[0] != L'\0' && root[1] == L':') {
    volume[4] = root[0];
  } else if (GetVolumeNameForVolumeMountPointW(root, volume, MAX_PATH + 1)) {
    const std::size_t length = std::wcslen(volume);
    if (length > 0 && volume[length - 1] == L'\\') volume[length - 1] = L'\0';
  } else {
    return 0;
  }
  const HANDLE handle = CreateFileW(volume, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  Error error = FlushFileBuffers(handle) ? 0 : LastError();
  CloseHandle(handle);
  // A volume that has no such flush (wine's, some network drives) has not
  // refused to write out: the files' own writes stand, as when the volume
  // cannot be opened at all.
  if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED)
    error = 0;
  return error;
}

}  // namespace

Error VolumeOf(const char* directory, Volume* volume) {
  wchar_t root[MAX_PATH + 1];
  if (!RootOf(directory, root, MAX_PATH + 1)) return LastError();
  ULARGE_INTEGER available;
  ULARGE_INTEGER total;
  ULARGE_INTEGER free;
  // What this user may still write, quotas included.
  if (!GetDiskFreeSpaceExW(root, &available, &total, &free)) return LastError();
  volume->freeBytes = available.QuadPart;
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD clusters = 0;
  volume->unit = GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector,
                                   &freeClusters, &clusters)
                     ? std::uint64_t{sectorsPerCluster} * bytesPerSector
                     : 0;
  return 0;
}

std::uint64_t ProcessFileLimit() { return UINT64_MAX; }

// FAT's directory entries hold a 32-bit size.

std::uint64_t LargestFileOn(const char* directory) {
  wchar_t root[MAX_PATH + 1];
  wchar_t system[MAX_PATH + 1];
  if (RootOf(directory, root, MAX_PATH + 1) &&
      GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, system,
                            MAX_PATH + 1) &&
      std::wcsncmp(system, L"FAT", 3) == 0)
    return (std::uint64_t{1} << 32) - 1;
  return 0;
}

// The system finds names without regard to case, whatever holds them. A
// folder holds one name of each kind unless it was made case-sensitive;
// where the system cannot say (older systems, wine's folders of the build
// machine), it may hold more, except on FAT.
CaseRule CaseRuleOf(const char* directory) {
  constexpr DWORD kCaseSensitiveDirectory = 1;  // FILE_CS_FLAG_...
  wchar_t wide[MAX_PATH * 2];
  if (!windows::ToWide(directory, wide, MAX_PATH * 2))
    return CaseRule::kIgnores;
  const HANDLE handle =
      CreateFileW(wide, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return CaseRule::kIgnores;
  CaseRule rule = CaseRule::kIgnores;
  FILE_CASE_SENSITIVE_INFO info{};
  wchar_t system[MAX_PATH + 1];
  // By the handle: by its root, wine says on the console that it cannot
  // read the device.
  if (GetFileInformationByHandleEx(handle, FileCaseSensitiveInfo, &info,
                                   sizeof info)) {
    if ((info.Flags & kCaseSensitiveDirectory) == 0)
      rule = CaseRule::kIgnoresOne;
  } else if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr,
                                           nullptr, system, MAX_PATH + 1) &&
             (std::wcsncmp(system, L"FAT", 3) == 0 ||
              std::wcscmp(system, L"exFAT") == 0)) {
    rule = CaseRule::kIgnoresOne;
  }
  CloseHandle(handle);
  return rule;
}

// A copy's input is opened without FILE_SHARE_WRITE: no program can write
// it while it is copied (one that has it open for writing already makes
// the open fail), so there is nothing to watch.
bool WatchWrites(File, const Facts&) { return false; }
bool WritesSeen() { return false; }

Error FlushFileSystemOf(const char* directory) {
  wchar_t root[MAX_PATH + 1];
  return RootOf(directory, root, MAX_PATH + 1) ? FlushVolume(root) : 0;
}

void FlushAll() {
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (DWORD{1} << i)) == 0) continue;
    wchar_t root[] = L"?:\\";
    root[0] = static_cast<wchar_t>(L'A' + i);
    const UINT type = GetDriveTypeW(root);
    if (type == DRIVE_FIXED || type == DRIVE_REMOVABLE) FlushVolume(root);
  }
}

}  // namespace os
