// Only Windows primitives below the seam of os.h: the start of the run (the
// standard handles, the error mode) and the console control handler that
// ends it, with what it undoes of an interrupted copy (the temporary, the
// file rewritten in place, the progress line, the console's mode). Nothing
// else belongs here: the console itself is in windows/console.cc. POSIX
// keeps its start and signals in posix/console.cc, with the terminal.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/os.h"
#include "platform/windows/internal.h"

namespace os {
namespace {

using windows::kWidePathSize;
using windows::WaitIfStopping;

// ---------------------------------------------------------------------------
// The control handler and what it undoes

// A guarded path in UTF-16, made when guarded so that the handler converts
// nothing, and active once made.
struct Guard {
  wchar_t path[kWidePathSize];
  FILETIME time;                // for the file rewritten in place
  wchar_t name[kWidePathSize];  // where it goes back to; empty for nowhere
  std::atomic<bool> active{false};
};
Guard gTemporary;
Guard gInPlace;
Guard gLock;
// What a stop while the run waits for a key does first, and whether it
// waits now; the handler's thread runs it while the run is in that wait.
void (*gStopHook)() = nullptr;
std::atomic<bool> gWaitingForKey{false};
// The thread that runs the hook: its own guarded steps go on.
std::atomic<DWORD> gStopper{0};
// A stop has begun: the run is only waiting to be ended, and the guards no
// longer change.
std::atomic<bool> gStopping{false};
std::atomic<bool> gUndone{false};
// Set once a stop has begun, for a wait to see whether one comes.
HANDLE gStopBegun = nullptr;

void (*gAtEnd)() = nullptr;
bool gStarted = false;

// Takes `guard` for `path` (nullptr: nothing to guard); false when there is
// nothing to make active.
bool Claim(Guard& guard, const char* path) {
  guard.active.store(false);
  // Once the copy under way is done, a stop that began meanwhile ends the
  // run before it goes on.
  WaitIfStopping();
  if (path == nullptr) return false;
  // A path that does not convert names no file that the run could make.
  return windows::ToWide(path, guard.path, kWidePathSize);
}

void Activate(Guard& guard) {
  guard.active.store(true);
  // A stop that began meanwhile may have looked at the guards already.
  if (gStopping.load() && gStopper.load() != GetCurrentThreadId()) {
    guard.active.store(false);
    WaitIfStopping();
  }
}

// The time that dates a file `epoch` on any volume, whose kind is not known
// here. Volumes that keep UTC store the instant; FAT stores the instant
// moved by today's offset, and with summer time that could fall before
// 1980, which FAT cannot hold: the later of the instant and the one that
// stores the local reading exactly is at or after the epoch on both.
FILETIME EpochTime(const Stamp& epoch) {
  FILETIME time =
      windows::FileTimeOf(windows::TicksOfReading(epoch.seconds, epoch.nanos));
  if (!epoch.hasLocal) return time;
  const FILETIME reading =
      windows::FileTimeOf(windows::TicksOfReading(epoch.local, 0));
  FILETIME storesReading;
  if (LocalFileTimeToFileTime(&reading, &storesReading) &&
      CompareFileTime(&storesReading, &time) > 0)
    time = storesReading;
  return time;
}

void DateFile(const Guard& guard) {
  const HANDLE file = CreateFileW(
      guard.path, FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Some FAT drivers ignore a write time set on its own.
  SetFileTime(file, nullptr, &guard.time, &guard.time);
  CloseHandle(file);
}

void Undo() {
  if (gUndone.exchange(true)) return;
  if (gTemporary.active.load()) DeleteFileW(gTemporary.path);
  if (gLock.active.load()) DeleteFileW(gLock.path);
  if (gInPlace.active.load()) {
    DateFile(gInPlace);
    if (gInPlace.name[0] != L'\0')
      MoveFileExW(gInPlace.path, gInPlace.name, MOVEFILE_WRITE_THROUGH);
  }
  windows::EraseErrorLine();
  windows::RestoreConsole();
}

// Runs on a thread of its own while the run goes on.
BOOL WINAPI OnControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ||
      event == CTRL_CLOSE_EVENT) {
    // The copy under way still writes: a temporary it holds open cannot be
    // removed, and its next write would date a file in place anew. Most
    // copies end within moments, and then nothing is left to undo; a second
    // Ctrl-C does not wait.
    if (!gStopping.exchange(true)) {
      if (gStopBegun != nullptr) SetEvent(gStopBegun);
      // The run waits for a key: it is in no other work of its own, and
      // waits on once the key comes (WaitingForKey).
      if (gWaitingForKey.load() && gStopHook != nullptr) {
        gStopper.store(GetCurrentThreadId());
        gStopHook();
        gStopper.store(0);
      }
      for (int i = 0;
           i < 100 && (gTemporary.active.load() || gInPlace.active.load()); ++i)
        Sleep(10);
    }
    Undo();
    // End as Ctrl-C ends a program, with its status: wine's own handler
    // would end the run with 0, which a script takes for success.
    if (event != CTRL_CLOSE_EVENT) ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  return FALSE;
}

void AtExit() {
  // A stop that has begun ends the run, with Ctrl-C's status, never the
  // run's own end.
  WaitIfStopping();
  if (gAtEnd != nullptr) gAtEnd();
  windows::RestoreConsole();
}

}  // namespace

namespace windows {

// Once a stop has begun nothing new is started that the end of the run
// would leave half done: the run waits at its next guarded step to be ended.
void WaitIfStopping() {
  while (gStopping.load() && gStopper.load() != GetCurrentThreadId())
    Sleep(INFINITE);
}

bool Stopping() { return gStopping.load(); }

void AwaitStop(DWORD milliseconds) {
  if (gStopBegun != nullptr) WaitForSingleObject(gStopBegun, milliseconds);
}

}  // namespace windows

// ---------------------------------------------------------------------------
// Start and the stop hooks

void Start(void (*atEnd)()) {
  constexpr DWORD kStandard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                  STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    const HANDLE handle = GetStdHandle(kStandard[i]);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      // Missing handles read nothing and take all: no write goes astray.
      const HANDLE null =
          CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
      if (null != INVALID_HANDLE_VALUE) SetStdHandle(kStandard[i], null);
    } else if (i > 0) {
      // The screen's bytes are written as they are, "\n" included, as the
      // POSIX edition writes them; a descriptor the runtime never opened is
      // left alone.
      if (_fileno(i == 1 ? stdout : stderr) == i) _setmode(i, _O_BINARY);
    }
  }
  gAtEnd = atEnd;
  if (!gStarted) {
    gStarted = true;
    std::atexit(AtExit);
    gStopBegun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
    // A drive without a medium answers "not ready" to the run, never with a
    // dialog box that waits for someone to click it.
    SetErrorMode(SEM_FAILCRITICALERRORS);
  }
}

void GuardTemporary(const char* path) {
  if (Claim(gTemporary, path)) Activate(gTemporary);
}

void GuardLock(const char* path) {
  if (Claim(gLock, path)) Activate(gLock);
}

void AtStopWhileWaiting(void (*hook)()) { gStopHook = hook; }

void WaitingForKey(bool waiting) {
  gWaitingForKey.store(waiting);
  // A stop that came during the wait may be writing what the hook keeps.
  if (!waiting) WaitIfStopping();
}

void GuardInPlace(const char* path, const Stamp& epoch, const char* name) {
  if (!Claim(gInPlace, path)) return;
  gInPlace.time = EpochTime(epoch);
  gInPlace.name[0] = L'\0';
  if (name != nullptr && !windows::ToWide(name, gInPlace.name, kWidePathSize))
    gInPlace.name[0] = L'\0';
  Activate(gInPlace);
}

}  // namespace os
