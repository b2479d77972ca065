// Test helpers that exist on Windows alone: wide and UTF-8 text, paths of
// the build machine as Windows sees them, file attributes, the test hooks
// of the Windows primitives. windows_util.cc also defines what test_util.h
// declares for the system to do (file facts and times, the zone, the
// administrator's powers, runs of the binary, the screen capture and piped
// input).
//
// This header is also the one way for a test to have both <windows.h> and
// the family calls: the two declare ULONG and HFILE as different types and
// the system's header makes macros of NO_ERROR and the ERROR_ codes. Include
// it in place of <windows.h>, before or after platform.h: then ULONG, HFILE
// and the result codes are the family's (the codes have the system's
// numbers anyway), and the system's calls and records are all there.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define ULONG WindowsULONG
#define HFILE WindowsHFILE
#include <windows.h>
#undef ULONG
#undef HFILE
#undef NO_ERROR
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_PATH_NOT_FOUND
#undef ERROR_TOO_MANY_OPEN_FILES
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_INVALID_DRIVE
#undef ERROR_NO_MORE_FILES
#undef ERROR_WRITE_PROTECT
#undef ERROR_NOT_READY
#undef ERROR_WRITE_FAULT
#undef ERROR_READ_FAULT
#undef ERROR_GEN_FAILURE
#undef ERROR_SHARING_VIOLATION
#undef ERROR_INVALID_PARAMETER
#undef ERROR_INTERRUPT
#undef ERROR_BUFFER_OVERFLOW
#undef ERROR_DISK_FULL
#undef ERROR_FILENAME_EXCED_RANGE
#undef ERROR_FILE_TOO_LARGE

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/windows/internal.h"
#include "tests/test_util.h"

namespace test {

/// UTF-8 `text` in UTF-16 (a byte that does not convert becomes U+FFFD).
std::wstring Wide(std::string_view text);
/// UTF-16 `text` in UTF-8 (a lone surrogate becomes U+FFFD).
std::string Utf8(std::wstring_view text);

/// A path of the build machine ("/work/x") as the programs under wine name
/// it ("Z:\\work\\x"); a path that names a drive already is left as it is.
std::string DosPathOf(const std::string& path);

/// The attributes of `path` (INVALID_FILE_ATTRIBUTES when it is missing).
DWORD AttributesOf(const std::string& path);
/// Adds `set` to the attributes of `path` and takes `clear` away; false
/// when that fails.
bool ChangeAttributes(const std::string& path, DWORD set, DWORD clear = 0);

/// Writes `content` to `path`, a name of any script, through the wide
/// calls (the narrow ones of the C library take the ANSI code page).
bool WriteWide(const std::string& path, const std::string& content);
/// The content of `path` through the wide calls; "<missing>" when it cannot
/// be read.
std::string ReadWide(const std::string& path);
/// The names in a directory through the wide calls, in UTF-8, sorted, "."
/// and ".." left out.
std::vector<std::string> ListWide(const std::string& directory);

/// The test hooks of the Windows primitives, put back as they were when
/// the object goes.
class HooksScope {
 public:
  HooksScope() : saved_(os::windows::TestHooks()) {}
  ~HooksScope() { os::windows::TestHooks() = saved_; }
  HooksScope(const HooksScope&) = delete;
  HooksScope& operator=(const HooksScope&) = delete;
  /// The hooks in use, to set.
  os::windows::Hooks& hooks() { return os::windows::TestHooks(); }

 private:
  os::windows::Hooks saved_;
};

}  // namespace test
