// Only Windows primitives below the seam of os.h: what a Win32 error code
// means to the family, program paths and drive letters, the time zone and
// the clock, the process, the test hooks, and the conversions between UTF-8
// and UTF-16 that every call of the Windows files goes through. Nothing else
// belongs here: volumes (their room, limits and flushes) are in
// windows/volumes.cc, files in windows/files.cc, their status in
// windows/status.cc, listings in windows/listings.cc, the console in
// windows/console.cc, the start and the stop in windows/stop.cc.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/os.h"
#include "platform/rules.h"
#include "platform/windows/internal.h"

namespace os {
namespace {

using windows::FileTimeOf;
using windows::InFileTimeRange;
using windows::LastError;
using windows::TicksOf;
using windows::TicksOfReading;

// The zone is read once, at its first use, and kept for the run, so that
// the dates of one run never disagree with each other (and ZoneGeneration
// may stay as it is). Windows applies the rules it gives to every year.
struct Zone {
  TIME_ZONE_INFORMATION rules;
  long standardOffset;  // seconds east of UTC outside summer time
};

const Zone& TheZone() {
  static const Zone zone = [] {
    Zone z{};
    if (GetTimeZoneInformation(&z.rules) == TIME_ZONE_ID_INVALID) {
      z.rules = TIME_ZONE_INFORMATION{};
    }
    z.standardOffset = -(z.rules.Bias + z.rules.StandardBias) * 60L;
    return z;
  }();
  return zone;
}

void PutReason(char* why, std::size_t capacity, const char* reason) {
  if (capacity == 0) return;
  const std::size_t length = std::strlen(reason);
  if (length >= capacity) {
    why[0] = '\0';
    return;
  }
  std::memcpy(why, reason, length + 1);
}

// Codes that not every SDK names: NTFS's quota, and the family's code of an
// interrupted call.
constexpr DWORD kQuotaExceeded = 1295;
constexpr std::uint16_t kInterrupted = 95;

windows::Hooks gHooks;

}  // namespace

// ---------------------------------------------------------------------------
// Errors

// The family's codes were Windows' own to begin with: most numbers mean the
// same, and those the family never had pass through for the report to show.
std::uint16_t ResultOf(Error error, Op op) {
  const auto code = static_cast<std::uint32_t>(error);
  switch (op) {
    case Op::kCreate:
      // A new file's directory is missing.
      if (code == ERROR_FILE_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
      break;
    case Op::kList:
      // The directory to list is missing, or is a file.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_INVALID_NAME)
        return ERROR_PATH_NOT_FOUND;
      break;
    case Op::kOpen:
      // A pipe's other end: not a file either.
      if (code == ERROR_PIPE_BUSY) return ERROR_ACCESS_DENIED;
      break;
    default:
      break;
  }
  switch (code) {
    case ERROR_OUTOFMEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ERROR_HANDLE_DISK_FULL:
    case kQuotaExceeded:
      return ERROR_DISK_FULL;
    case ERROR_ALREADY_EXISTS:
      return ERROR_FILE_EXISTS;
    case ERROR_DIRECTORY:
      // A file where a directory was named.
      return ERROR_PATH_NOT_FOUND;
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_DEVICE_NOT_CONNECTED:
      return ERROR_NOT_READY;
    case ERROR_OPERATION_ABORTED:
      return kInterrupted;
    default:
      break;
  }
  return code < 65536 ? static_cast<std::uint16_t>(code)
                      : static_cast<std::uint16_t>(ERROR_GEN_FAILURE);
}

Room RoomOf(Error error) {
  switch (static_cast<std::uint32_t>(error)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kQuotaExceeded:
      return Room::kFull;
    case ERROR_FILE_TOO_LARGE:
      return Room::kSizeLimit;
    default:
      return Room::kOther;
  }
}

bool NameTaken(Error error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// ---------------------------------------------------------------------------
// Paths

// "\\" and "X:" are the system's own here.
PathResult NativePath(const char* path, std::size_t length, char* out,
                      std::size_t capacity) {
  if (length >= capacity) return PathResult::kTooLong;
  for (std::size_t i = 0; i < length; ++i)
    out[i] = path[i] == '/' ? '\\' : path[i];
  out[length] = '\0';
  return PathResult::kOk;
}

// The old systems said so themselves when a drive had no disk; without it
// an empty card reader would look like a pair in step.
bool DriveNotReady(char letter, PathResult, char* why, std::size_t capacity) {
  wchar_t root[] = L"?:\\";
  root[0] = static_cast<wchar_t>(letter);
  const UINT type = GetDriveTypeW(root);
  if (type == DRIVE_NO_ROOT_DIR) {
    PutReason(why, capacity, "no such drive");
    return true;
  }
  if (type != DRIVE_REMOVABLE && type != DRIVE_CDROM) return false;
  if (GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr,
                            nullptr, 0))
    return false;
  // Any other refusal is the call's own to report.
  const DWORD error = GetLastError();
  if (error != ERROR_NOT_READY && error != ERROR_NO_MEDIA_IN_DRIVE)
    return false;
  PutReason(why, capacity, "no medium");
  return true;
}

char NativeSeparator() { return '\\'; }

// The name of a device is one in every directory: up to its first dot and
// without the blanks before that, whatever the case. Superscript digits
// count as digits here ("COM\u00b9").
bool NameReserved(const char* name) {
  const std::size_t length = std::strlen(name);
  if (length == 0) return false;
  if (name[length - 1] == '.' || name[length - 1] == ' ') return true;
  std::size_t base = std::strcspn(name, ".");
  while (base > 0 && name[base - 1] == ' ') --base;
  char upper[8];
  if (base >= sizeof upper) return false;
  for (std::size_t i = 0; i < base; ++i) {
    const char c = name[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  upper[base] = '\0';
  static constexpr const char* kDevices[] = {"CON", "PRN",    "AUX",
                                             "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (std::strcmp(upper, device) == 0) return true;
  }
  if (base < 4 || (std::strncmp(upper, "COM", 3) != 0 &&
                   std::strncmp(upper, "LPT", 3) != 0))
    return false;
  if (base == 4) return upper[3] >= '1' && upper[3] <= '9';
  // U+00B9, U+00B2 and U+00B3 in UTF-8.
  return base == 5 && upper[3] == '\xC2' &&
         (upper[4] == '\xB9' || upper[4] == '\xB2' || upper[4] == '\xB3');
}

// The system's own resolution: "B:NAME" lies in drive B's current
// directory, whatever the process's is, and "..", "." and a name's trailing
// dots and blanks go as they go when the file is opened.
bool SplitFilePath(const char* path, char* directory, std::size_t capacity,
                   const char** name) {
  const char* start = path + rules::NameStart(path, std::strlen(path));
  *name = start;
  if (start == path) {
    // A bare name: the current directory, as every call takes it.
    if (capacity == 0) return false;
    directory[0] = '\0';
    return true;
  }
  wchar_t wide[windows::kWidePathSize];
  wchar_t full[windows::kWidePathSize];
  if (!windows::ToWide(path, wide, windows::kWidePathSize)) return false;
  wchar_t* filePart = nullptr;
  // One unit less than the buffer: wine takes the size in bytes as 16 bits
  // and, for a drive's own current directory, makes nothing of 65536.
  const DWORD length =
      GetFullPathNameW(wide, windows::kWidePathSize - 1, full, &filePart);
  if (length == 0 || length >= windows::kWidePathSize - 1) return false;
  // A name the system reserves resolves to its device, in no directory.
  if (std::wcsncmp(full, L"\\\\.\\", 4) == 0 &&
      std::wcsncmp(wide, L"\\\\.\\", 4) != 0)
    return false;
  if (filePart != nullptr) *filePart = L'\0';
  const std::size_t kept = std::wcslen(full);
  if (kept == 0 || (full[kept - 1] != L'\\' && full[kept - 1] != L'/'))
    return false;
  return windows::ToUtf8(full, directory, capacity);
}

// ---------------------------------------------------------------------------
// Time zone

std::uint64_t ZoneGeneration() { return 1; }

// The rule of the instant's own date, never the C library's localtime
// (which misreads the zone under wine).
bool OffsetAt(std::int64_t utcSeconds, long* offset, bool* summer) {
  if (!InFileTimeRange(utcSeconds)) return false;
  const FILETIME instant = FileTimeOf(TicksOfReading(utcSeconds, 0));
  SYSTEMTIME utc;
  SYSTEMTIME local;
  FILETIME reading;
  if (!FileTimeToSystemTime(&instant, &utc) ||
      !SystemTimeToTzSpecificLocalTime(&TheZone().rules, &utc, &local) ||
      !SystemTimeToFileTime(&local, &reading))
    return false;
  *offset =
      static_cast<long>(windows::SecondsOfTicks(TicksOf(reading)) - utcSeconds);
  *summer = *offset != TheZone().standardOffset;
  return true;
}

// Fields out of range carry into the next ones, as mktime has it: the
// packed dates of a damaged medium come this way too.
std::int64_t InstantOfLocal(int year, int month, int day, int hour, int minute,
                            int second) {
  const std::int64_t months = std::int64_t{month} - 1;
  const std::int64_t reading =
      (rules::DaysFromCivil(
           year + rules::FloorDiv(months, 12),
           static_cast<unsigned>(months - rules::FloorDiv(months, 12) * 12) + 1,
           1) +
       day - 1) *
          86400 +
      std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  const FILETIME readingTime = FileTimeOf(TicksOfReading(reading, 0));
  SYSTEMTIME local;
  SYSTEMTIME utc;
  FILETIME instant;
  if (InFileTimeRange(reading) && FileTimeToSystemTime(&readingTime, &local) &&
      TzSpecificLocalTimeToSystemTime(&TheZone().rules, &local, &utc) &&
      SystemTimeToFileTime(&utc, &instant))
    return windows::SecondsOfTicks(TicksOf(instant));
  return reading - TheZone().standardOffset;
}

std::int64_t MonotonicMicroseconds() {
  if (windows::TestHooks().monotonicMicroseconds != nullptr)
    return windows::TestHooks().monotonicMicroseconds();
  static const std::int64_t frequency = [] {
    LARGE_INTEGER ticks;
    QueryPerformanceFrequency(&ticks);
    return static_cast<std::int64_t>(ticks.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // In two steps: the count times a million would overflow within days.
  const std::int64_t count = now.QuadPart;
  return count / frequency * 1000000 + count % frequency * 1000000 / frequency;
}

// ---------------------------------------------------------------------------
// The process

std::uint64_t ProcessId() { return GetCurrentProcessId(); }

const char* EditionName() { return "Windows"; }

// What editors, type and findstr expect of a file; the console shows it
// the same as a bare line feed.
const char* TextLineEnd() { return "\r\n"; }

bool VariableNamesAnyCase() { return true; }

bool ComputerName(char* out, std::size_t capacity) {
  static wchar_t name[windows::kWidePathSize];
  DWORD length = GetEnvironmentVariableW(
      L"TARNIS_COMPUTER", name, static_cast<DWORD>(windows::kWidePathSize));
  if (length == 0 || length >= windows::kWidePathSize) {
    length = static_cast<DWORD>(windows::kWidePathSize);
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &length) ||
        length == 0)
      return false;
  }
  return windows::ToUtf8(name, out, capacity);
}

namespace {

// MachineGuid, made when the system was installed. Asked through the
// registry's calls looked up at run time (the system's base library has
// them where advapi32's are not loaded yet): only -k needs it.
bool MachineGuid(wchar_t (&guid)[64]) {
  using Open = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, HKEY*);
  using Query = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
  using Close = LONG(WINAPI*)(HKEY);
  HMODULE module = GetModuleHandleW(L"kernelbase.dll");
  if (module == nullptr ||
      GetProcAddress(module, "RegQueryValueExW") == nullptr)
    module = LoadLibraryW(L"advapi32.dll");
  if (module == nullptr) return false;
  const auto open = reinterpret_cast<Open>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "RegOpenKeyExW")));
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "RegQueryValueExW")));
  const auto close = reinterpret_cast<Close>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "RegCloseKey")));
  if (open == nullptr || query == nullptr || close == nullptr) return false;
  HKEY key = nullptr;
  // The 64-bit view: a 32-bit build would read another key's copy.
  if (open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
           KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD bytes = sizeof guid - sizeof guid[0];
  const LONG result = query(key, L"MachineGuid", nullptr, &type,
                            reinterpret_cast<LPBYTE>(guid), &bytes);
  close(key);
  if (result != ERROR_SUCCESS || type != REG_SZ || bytes < sizeof guid[0])
    return false;
  guid[bytes / sizeof guid[0]] = L'\0';
  return guid[0] != L'\0';
}

}  // namespace

bool ComputerIdentity(char* out, std::size_t capacity) {
  static wchar_t name[windows::kWidePathSize];
  DWORD length = GetEnvironmentVariableW(
      L"TARNIS_COMPUTER_ID", name, static_cast<DWORD>(windows::kWidePathSize));
  if (length > 0 && length < windows::kWidePathSize)
    return windows::ToUtf8(name, out, capacity);
  wchar_t guid[64];
  if (MachineGuid(guid)) return windows::ToUtf8(guid, out, capacity);
  length = static_cast<DWORD>(windows::kWidePathSize);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &length) ||
      length == 0)
    return false;
  return windows::ToUtf8(name, out, capacity);
}

bool ProcessRunning(std::uint64_t id) {
  if (id == 0 || id > 0xFFFFFFFFu) return false;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     static_cast<DWORD>(id));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running =
      !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

void Pause(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

Error FullPath(const char* path, char* out, std::size_t capacity) {
  static wchar_t wide[windows::kWidePathSize];
  static wchar_t full[windows::kWidePathSize];
  if (!windows::ToWide(path, wide, windows::kWidePathSize))
    return ERROR_FILENAME_EXCED_RANGE;
  const DWORD length = GetFullPathNameW(
      wide, static_cast<DWORD>(windows::kWidePathSize), full, nullptr);
  if (length == 0) return LastError();
  if (length >= windows::kWidePathSize) return ERROR_FILENAME_EXCED_RANGE;
  // Names here ignore case: "C:\Work" and "c:\work" are one directory, and
  // must be one key of the record. The mapping CharUpperBuffW makes, without
  // the window system's library, whose loading alone costs a run under wine
  // as much as the scan of 5,000 files.
  if (LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_UPPERCASE, full,
                   static_cast<int>(length), full,
                   static_cast<int>(length)) == 0)
    return LastError();
  if (!windows::ToUtf8(full, out, capacity)) return ERROR_FILENAME_EXCED_RANGE;
  std::size_t n = std::strlen(out);
  // "C:\" and "\\server\share\" keep theirs.
  while (n > 3 && (out[n - 1] == '\\' || out[n - 1] == '/')) out[--n] = '\0';
  return 0;
}

// ---------------------------------------------------------------------------
// What the Windows files share

namespace windows {

int LastError() {
  const DWORD error = GetLastError();
  return static_cast<int>(error != 0 ? error : ERROR_GEN_FAILURE);
}

std::int64_t TicksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) |
                                   time.dwLowDateTime);
}

namespace {
constexpr std::int64_t kLatestSeconds =
    INT64_MAX / kTicksPerSecond - kEpochSeconds;
}  // namespace

std::int64_t TicksOfReading(std::int64_t seconds, std::int32_t nanos) {
  if (seconds < -kEpochSeconds) return 0;
  if (seconds >= kLatestSeconds) return INT64_MAX;
  return (seconds + kEpochSeconds) * kTicksPerSecond + nanos / 100;
}

bool InFileTimeRange(std::int64_t seconds) {
  return seconds >= -kEpochSeconds && seconds < kLatestSeconds;
}

FILETIME FileTimeOf(std::int64_t ticks) {
  const auto bits = static_cast<std::uint64_t>(ticks < 1 ? 1 : ticks);
  return {static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

std::int64_t SecondsOfTicks(std::int64_t ticks) {
  return rules::FloorDiv(ticks, kTicksPerSecond) - kEpochSeconds;
}

Hooks& TestHooks() { return gHooks; }

bool ToWide(const char* text, std::size_t length, wchar_t* out,
            std::size_t capacity) {
  if (capacity == 0) return false;
  if (length == 0) {
    out[0] = L'\0';
    return true;
  }
  if (length > INT_MAX) return false;
  const std::size_t room = capacity - 1 < INT_MAX ? capacity - 1 : INT_MAX;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text,
                                    static_cast<int>(length), out,
                                    static_cast<int>(room));
  if (n <= 0) return false;
  out[n] = L'\0';
  return true;
}

bool ToWide(const char* text, wchar_t* out, std::size_t capacity) {
  return ToWide(text, std::strlen(text), out, capacity);
}

bool ToUtf8(const wchar_t* text, char* out, std::size_t capacity) {
  // A size of 0 would ask for the length instead.
  if (capacity == 0) return false;
  const int room = capacity < INT_MAX ? static_cast<int>(capacity) : INT_MAX;
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, room,
                             nullptr, nullptr) > 0;
}

}  // namespace windows
}  // namespace os
