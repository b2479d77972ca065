// The helpers that the Windows tests of the platform layer share
// (windows_test.cc, windows_answers_test.cc, windows_dates_test.cc,
// windows_console_test.cc): native paths, the entry a search delivers, and
// file times to the tick. The helpers of every Windows test are in
// windows_util.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/core.h"
#include "platform/os.h"
#include "tests/windows_util.h"

namespace test {

/// `path` with the system's separator only: the temporary directory comes
/// as "C:\\...\\Temp\\" and the helpers add "/NAME".
inline std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 1 && path[i] == '\\' && out.back() == '\\') continue;
    out += path[i];
  }
  return out;
}

/// The entry a search for exactly `path` delivers.
inline FILEFINDBUF EntryOf(const std::string& path) {
  FILEFINDBUF entry{};
  HDIR dir = kNoHandle;
  USHORT count = 1;
  EXPECT_EQ(NO_ERROR, DosFindFirst(path.c_str(), &dir, 0, &entry, sizeof entry,
                                   &count, 0))
      << path;
  DosFindClose(dir);
  return entry;
}

/// Lists `directory` (native) for the probes of its names that follow, as
/// a search of the target does when it learns how its names pair.
inline void ListForProbes(const std::string& directory) {
  static os::Listing search;
  static os::Listing room;
  os::LookAhead(&search, directory.c_str());
  EXPECT_EQ(0, os::ListNames(
                   directory.c_str(), &room,
                   [](void*, const char*, os::Kind) { return true; }, nullptr))
      << directory;
}

/// Ends what ListForProbes began.
inline void StopListingForProbes() {
  static os::Listing search;
  os::LookAhead(&search, nullptr);
}

/// The ticks of 100 ns since 1601 that `time` holds.
inline std::int64_t TicksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) |
                                   time.dwLowDateTime);
}

/// Ticks in a second, and seconds from 1601 to 1970.
inline constexpr std::int64_t kTicksPerSecond = 10000000;
inline constexpr std::int64_t k1601To1970 = 11644473600;

/// The ticks of `seconds` since 1970.
inline std::int64_t TicksOfSeconds(std::int64_t seconds) {
  return (seconds + k1601To1970) * kTicksPerSecond;
}

/// The last-write time of `path` as the system gives it, to the tick.
inline std::int64_t WriteTicks(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(test::Wide(path).c_str(), GetFileExInfoStandard,
                            &data))
    return -1;
  return TicksOf(data.ftLastWriteTime);
}

/// Sets the last-write (and last-access) time of `path` to `ticks`.
inline void SetWriteTicks(const std::string& path, std::int64_t ticks) {
  const auto bits = static_cast<std::uint64_t>(ticks);
  const FILETIME time = {static_cast<DWORD>(bits),
                         static_cast<DWORD>(bits >> 32)};
  const HANDLE file =
      CreateFileW(test::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file) << path;
  EXPECT_TRUE(SetFileTime(file, nullptr, &time, &time));
  CloseHandle(file);
}

}  // namespace test
