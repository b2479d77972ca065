// The Windows side of the test helpers: what test_util.h leaves to the
// system and what windows_util.h declares, through the wide Win32 calls.
// Only this file and the Windows tests include the system's header.
#include "tests/windows_util.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace test {

namespace {

constexpr std::int64_t k1601To1970 = 11644473600;

// Seconds since 1970 of a FILETIME, rounded down.
std::time_t SecondsOf(const FILETIME& time) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
      time.dwLowDateTime);
  std::int64_t seconds = ticks / 10000000;
  if (ticks % 10000000 < 0) --seconds;
  return static_cast<std::time_t>(seconds - k1601To1970);
}

FILETIME FileTimeOf(Instant instant) {
  const auto ticks = static_cast<std::uint64_t>(
      (static_cast<std::int64_t>(instant.seconds) + k1601To1970) * 10000000 +
      instant.nanoseconds / 100);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Closes a handle when it goes.
struct Handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE h) : handle(h) {}
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
      CloseHandle(handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const {
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
  }
};

// True when the zone this process has from the system is UTC all year.
bool SystemZoneIsUtc() {
  for (WORD month : {1, 7}) {
    const SYSTEMTIME utc = {2024, month, 0, 15, 12, 0, 0, 0};
    SYSTEMTIME local{};
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        local.wHour != utc.wHour || local.wDay != utc.wDay)
      return false;
  }
  return true;
}

std::string EnvironmentValue(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = GetEnvironmentVariableW(name, value, 4096);
  if (length == 0 || length >= 4096) return "";
  return Utf8(value);
}

// The binary the build made, as wine names it.
std::wstring BinaryPath() { return Wide(DosPathOf(TARNIS_BINARY)); }

}  // namespace

std::wstring Wide(std::string_view text) {
  if (text.empty()) return L"";
  const int units = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), units);
  return wide;
}

std::string OnScreen(const std::string& text) { return CrLf(text); }

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return "";
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                        static_cast<int>(text.size()), nullptr,
                                        0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

std::string DosPathOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path;
  // Wine's own mapping knows every drive; a prefix without it still has Z:
  // for the root of the build machine.
  using ToDos = LPWSTR(CDECL*)(LPCSTR);
  const auto toDos =
      reinterpret_cast<ToDos>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (toDos != nullptr) {
    if (const LPWSTR dos = toDos(path.c_str())) {
      std::string result = Utf8(dos);
      HeapFree(GetProcessHeap(), 0, dos);
      return result;
    }
  }
  std::string result = "Z:" + path;
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

DWORD AttributesOf(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str());
}

bool ChangeAttributes(const std::string& path, DWORD set, DWORD clear) {
  const DWORD now = AttributesOf(path);
  if (now == INVALID_FILE_ATTRIBUTES) return false;
  DWORD wanted = (now | set) & ~clear;
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesW(Wide(path).c_str(), wanted) != 0;
}

bool WriteWide(const std::string& path, const std::string& content) {
  const Handle file(CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return false;
  DWORD put = 0;
  return content.empty() ||
         (::WriteFile(file.handle, content.data(),
                      static_cast<DWORD>(content.size()), &put, nullptr) &&
          put == content.size());
}

std::string ReadWide(const std::string& path) {
  const Handle file(
      CreateFileW(Wide(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return "<missing>";
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file.handle, buffer, sizeof buffer, &got, nullptr) &&
         got > 0)
    content.append(buffer, got);
  return content;
}

std::vector<std::string> ListWide(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW(Wide(directory + "\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(Utf8(name));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

Facts FactsOf(const std::string& path) {
  Facts facts;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
    return facts;
  facts.written = SecondsOf(data.ftLastWriteTime);
  facts.accessed = SecondsOf(data.ftLastAccessTime);
  const DWORD attributes = data.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    facts.kind = Facts::Kind::kLink;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    facts.kind = Facts::Kind::kDirectory;
  else if (attributes & FILE_ATTRIBUTE_DEVICE)
    facts.kind = Facts::Kind::kCharDevice;
  else
    facts.kind = Facts::Kind::kFile;
  return facts;
}

bool SetTimes(const std::string& path, Instant accessed, Instant written) {
  const Handle file(CreateFileW(
      Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!file.ok()) return false;
  // Both at once: some FAT drivers ignore a write time set on its own.
  const FILETIME access = FileTimeOf(accessed);
  const FILETIME write = FileTimeOf(written);
  return SetFileTime(file.handle, nullptr, &access, &write) != 0;
}

void UseZone(const char* zone) {
  // The zone this process was started in, before any test changed TZ.
  static const std::string started = EnvironmentValue(L"TZ");
  // Programs started from here and the C library's own functions take TZ.
  SetEnvironmentVariableW(L"TZ", Wide(zone).c_str());
  _putenv_s("TZ", zone);
  _tzset();
  // Windows takes the zone of the local times that the Windows edition
  // shows from the system, once per process: a test cannot change it.
  const std::string wanted = zone;
  if (wanted == started || (wanted == "UTC" && SystemZoneIsUtc())) return;
  ADD_FAILURE() << "this test needs the zone " << wanted
                << ", and on Windows a process keeps the zone it was started "
                   "in ("
                << (started.empty() ? "the system's" : started)
                << (SystemZoneIsUtc() ? ", UTC" : "") << ")";
}

bool IsRoot() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &administrators))
    return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
  FreeSid(administrators);
  return member != FALSE;
}

RunResult RunTarnis(const Invocation& call) {
  RunResult result;
  if (call.uid >= 0 || call.fileSizeLimit >= 0) {
    ADD_FAILURE() << "runs as another user and file-size limits are POSIX's";
    return result;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE childIn = nullptr;
  HANDLE toChild = nullptr;
  HANDLE fromChild = nullptr;
  HANDLE childOut = nullptr;
  if (!CreatePipe(&childIn, &toChild, &inherit, 0) ||
      !CreatePipe(&fromChild, &childOut, &inherit, 0))
    throw std::runtime_error("CreatePipe failed");
  // Only the child's ends go to the child: a parent's end held there would
  // keep the pipe from ever ending.
  SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);
  HANDLE childError = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE),
                       GetCurrentProcess(), &childError, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    childError =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);

  // The program takes the command line after its name as it stands, so the
  // arguments joined by blanks are what the POSIX edition makes of its
  // argument vector.
  std::wstring line = L"\"" + BinaryPath() + L"\"";
  for (const std::string& arg : call.args) line += L" " + Wide(arg);
  // Under wine the child keeps this process's zone whatever TZ says; the
  // tests that compare dates check that it is UTC.
  std::wstring environment = std::wstring(L"TZ=UTC") + L'\0';
  for (const std::string& variable : call.env)
    environment += Wide(variable) + L'\0';
  environment += L'\0';
  const std::wstring cwd = Wide(call.cwd);

  // A file or device in place of a pipe: the child's own handle of it.
  const auto Open = [&inherit](const std::string& path, DWORD access) {
    return CreateFileW(Wide(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
  };
  if (!call.inputFile.empty()) {
    CloseHandle(childIn);
    childIn = Open(call.inputFile, GENERIC_READ);
  }
  if (!call.outputFile.empty()) {
    CloseHandle(childOut);
    childOut = Open(call.outputFile, GENERIC_WRITE);
  }
  if (childIn == INVALID_HANDLE_VALUE || childOut == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open the run's standard input or output");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn;
  startup.hStdOutput = childOut;
  startup.hStdError = childError;
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, environment.data(),
                     cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
  const DWORD startError = GetLastError();
  CloseHandle(childIn);
  CloseHandle(childOut);
  if (childError != nullptr && childError != INVALID_HANDLE_VALUE)
    CloseHandle(childError);
  if (!started) {
    CloseHandle(toChild);
    CloseHandle(fromChild);
    ADD_FAILURE() << "cannot start " << Utf8(BinaryPath()) << ": error "
                  << startError;
    return result;
  }
  CloseHandle(process.hThread);

  std::thread writer([toChild, &call] {
    std::size_t done = 0;
    while (done < call.input.size()) {
      DWORD put = 0;
      if (!::WriteFile(toChild, call.input.data() + done,
                       static_cast<DWORD>(call.input.size() - done), &put,
                       nullptr) ||
          put == 0)
        break;
      done += put;
    }
    CloseHandle(toChild);
  });
  std::thread reader([fromChild, &result] {
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(fromChild, buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
      result.out.append(buffer, got);
  });
  const DWORD waited = WaitForSingleObject(
      process.hProcess, static_cast<DWORD>(call.timeoutSeconds) * 1000);
  if (waited != WAIT_OBJECT_0) {
    result.timedOut = true;
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  reader.join();
  writer.join();
  CloseHandle(fromChild);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (result.timedOut) return result;
  if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
    result.signal = 2;  // ended as Ctrl-C ends a program
  } else if (code < 256) {
    result.exitStatus = static_cast<int>(code);
  }
  return result;
}

ScreenCapture::ScreenCapture() {
  FlushScreen();
  wchar_t directory[MAX_PATH];
  wchar_t name[MAX_PATH];
  if (GetTempPathW(MAX_PATH, directory) == 0 ||
      GetTempFileNameW(directory, L"tsc", 0, name) == 0)
    throw std::runtime_error("cannot make a file for the screen");
  file_ = Utf8(name);
  const HANDLE file =
      CreateFileW(name, GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open " + file_);
  // Handles of the kernel fit in 32 bits, as the system promises.
  saved_ = HandleToLong(GetStdHandle(STD_OUTPUT_HANDLE));
  SetStdHandle(STD_OUTPUT_HANDLE, file);
}

std::string ScreenCapture::SoFar() const { return ReadWide(file_); }

std::string ScreenCapture::Take() {
  if (file_.empty()) return "";
  FlushScreen();
  const HANDLE file = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, LongToHandle(saved_));
  CloseHandle(file);
  std::string text = ReadWide(file_);
  DeleteFileW(Wide(file_).c_str());
  file_.clear();
  return text;
}

ScreenCapture::~ScreenCapture() { Take(); }

PipedInput::PipedInput(const std::string& input) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // Room for all of it, so that the writing never waits for a reader.
  if (!CreatePipe(&readEnd, &writeEnd, nullptr,
                  static_cast<DWORD>(input.size() + 4096)))
    throw std::runtime_error("CreatePipe failed");
  DWORD put = 0;
  const bool whole =
      input.empty() ||
      (::WriteFile(writeEnd, input.data(), static_cast<DWORD>(input.size()),
                   &put, nullptr) &&
       put == input.size());
  CloseHandle(writeEnd);
  if (!whole) {
    CloseHandle(readEnd);
    throw std::runtime_error("the pipe took less than the input");
  }
  saved_ = HandleToLong(GetStdHandle(STD_INPUT_HANDLE));
  SetStdHandle(STD_INPUT_HANDLE, readEnd);
}

PipedInput::~PipedInput() {
  const HANDLE pipe = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, LongToHandle(saved_));
  CloseHandle(pipe);
}

std::string PipedInput::Rest() {
  std::string rest;
  char buffer[512];
  DWORD got = 0;
  // Wine ends a pipe with a read of nothing, Windows with ERROR_BROKEN_PIPE.
  while (::ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got,
                    nullptr) &&
         got > 0)
    rest.append(buffer, got);
  return rest;
}

}  // namespace test
