// What the Windows files below the seam of os.h share among themselves:
// text conversion at every call, the console's writer and its mode, the
// stop under way, the last error and
// FILETIME's arithmetic (each once, in windows/system.cc), and the hooks that
// let tests stand in for what wine cannot make (volume kinds, today's
// offset from UTC, console key events, reparse points, a copy that takes
// long). Only the Windows files and their tests include this.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace os::windows {

/// Longest path in UTF-16 units, with the terminator (long paths included).
inline constexpr std::size_t kWidePathSize = 32768;

/// `text` (UTF-8, `length` bytes) in UTF-16 into `out`, terminated; false
/// when it is not valid UTF-8 or does not fit.
bool ToWide(const char* text, std::size_t length, wchar_t* out,
            std::size_t capacity);
/// The same for a zero-terminated text.
bool ToWide(const char* text, wchar_t* out, std::size_t capacity);
/// `text` (UTF-16, zero-terminated) in UTF-8 into `out`, terminated; false
/// when it holds a lone surrogate or does not fit.
bool ToUtf8(const wchar_t* text, char* out, std::size_t capacity);

/// The last error of a failed call, never 0: a call that failed without
/// saying why still failed.
int LastError();

/// FILETIME counts 100-nanosecond ticks from 1601-01-01.
inline constexpr std::int64_t kTicksPerSecond = 10000000;
/// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr std::int64_t kEpochSeconds = 11644473600;
/// The tick count of `time`.
std::int64_t TicksOf(const FILETIME& time);
/// The ticks of `seconds` since 1970 and `nanos`, clamped to what a
/// FILETIME holds: 0 before 1601, INT64_MAX past its end.
std::int64_t TicksOfReading(std::int64_t seconds, std::int32_t nanos);
/// True when `seconds` since 1970 need no clamping to be a FILETIME.
bool InFileTimeRange(std::int64_t seconds);
/// A tick count as SetFileTime takes it: 0 would mean "leave it", so a
/// count below 1 gives 1.
FILETIME FileTimeOf(std::int64_t ticks);
/// The seconds since 1970 of a tick count, rounded down.
std::int64_t SecondsOfTicks(std::int64_t ticks);

/// True when `handle` is a console (screen or keyboard).
bool IsConsole(HANDLE handle);
/// Writes UTF-8 text to a console screen, converted; a character split
/// between two calls is kept for the next. `put` says how many bytes were
/// taken.
DWORD WriteConsoleUtf8(HANDLE console, const char* text, std::size_t length,
                       std::size_t* put);

/// Puts back the console's mode from before the keys were read raw.
void RestoreConsole();
/// Takes away the progress line on standard error, if one is shown.
void EraseErrorLine();
/// True once a Ctrl-C has begun to end the run.
bool Stopping();
/// Waits, once a stop has begun, for the run to be ended: nothing new is
/// started that the end would leave half done.
void WaitIfStopping();
/// Waits up to `milliseconds` for a stop to begin.
void AwaitStop(DWORD milliseconds);

/// How a volume keeps its files' times.
enum class VolumeKind { kUnknown, kKeepsLocal, kKeepsUtc };

/// Test hooks; each is null (the system's own answer) unless a test sets
/// it.
struct Hooks {
  /// The kind of the volume that holds `path`.
  VolumeKind (*volumeKind)(const wchar_t* path) = nullptr;
  /// Today's bias (local minus UTC, in seconds), as FileTimeToLocalFileTime
  /// applies it.
  long (*todaysBias)() = nullptr;
  /// The next console input event; false when none waits and `wait` is
  /// false.
  bool (*nextKeyEvent)(INPUT_RECORD* event, bool wait) = nullptr;
  /// Attributes of a listed entry, for entries wine cannot make (reparse
  /// points): returns the attributes to use.
  DWORD (*listedAttributes)(const wchar_t* name, DWORD attributes) = nullptr;
  /// The monotonic clock in microseconds, so that a short copy can pass
  /// for a long one.
  std::int64_t (*monotonicMicroseconds)() = nullptr;
};
/// The hooks in use.
Hooks& TestHooks();

}  // namespace os::windows
