// Files written whole beside the one they replace and put in its place in
// one step, the same on every system (copies have their own policy in
// copy.cc); and the facts that name this computer and its directories.

#include <cstring>

#include "platform/core.h"

namespace {

// The temporary being written, guarded against signals.
char gGuarded[core::kNativePathSize];
// The lock the run holds, the same.
char gLockGuarded[core::kNativePathSize];

}  // namespace

USHORT ComputerName(char* out, std::size_t capacity) {
  if (capacity == 0) return ERROR_BUFFER_OVERFLOW;
  out[0] = '\0';
  return os::ComputerName(out, capacity) ? NO_ERROR : ERROR_GEN_FAILURE;
}

USHORT ComputerIdentity(char* out, std::size_t capacity) {
  if (capacity == 0) return ERROR_BUFFER_OVERFLOW;
  out[0] = '\0';
  return os::ComputerIdentity(out, capacity) ? NO_ERROR : ERROR_GEN_FAILURE;
}

std::uint64_t ProcessNumber() { return os::ProcessId(); }

bool ProcessRunning(std::uint64_t id) { return os::ProcessRunning(id); }

void Pause(int milliseconds) { os::Pause(milliseconds); }

void AtStopWhileAsking(void (*hook)()) { os::AtStopWhileWaiting(hook); }

USHORT FullPathOf(const char* path, char* out, std::size_t capacity) {
  char native[core::kNativePathSize];
  const USHORT result = core::ResolvePath(path, native, sizeof native);
  if (result != NO_ERROR) return result;
  if (native[0] == '\0') std::memcpy(native, ".", 2);
  const os::Error error = os::FullPath(native, out, capacity);
  return error == 0 ? NO_ERROR : os::ResultOf(error, os::Op::kStatus);
}

USHORT CreateTemporary(const char* temporary, HFILE* handle) {
  *handle = kNoHandle;
  USHORT result = core::ResolvePath(temporary, gGuarded, sizeof gGuarded);
  if (result != NO_ERROR) return result;
  os::GuardTemporary(gGuarded);
  USHORT action = 0;
  // Open flag 0x0010: create, and fail when the name exists.
  result = DosOpen(temporary, handle, &action, 0, 0, 0x0010,
                   kModeReadWriteDenyWrite, 0);
  if (result != NO_ERROR) os::GuardTemporary(nullptr);
  return result;
}

USHORT PutInPlace(const char* temporary, const char* name, bool hidden) {
  char from[core::kNativePathSize];
  char to[core::kNativePathSize];
  USHORT result = core::ResolvePath(temporary, from, sizeof from);
  if (result == NO_ERROR) result = core::ResolvePath(name, to, sizeof to);
  if (result != NO_ERROR) return result;
  const os::Error moved = os::Replace(from, to, false, hidden);
  if (moved != 0) return os::ResultOf(moved, os::Op::kReplace);
  os::GuardTemporary(nullptr);
  // Shown, it would be one more file to the other edition's users.
  if (hidden) os::Hide(to);
  os::Facts facts;
  if (os::StatusOf(to, false, &facts) == 0) {
    char* separator = std::strrchr(to, os::NativeSeparator());
    if (separator == nullptr) {
      core::RecordWritten(facts.device, ".");
    } else {
      separator[1] = '\0';
      core::RecordWritten(facts.device, to);
    }
  }
  return NO_ERROR;
}

void DropTemporary(const char* temporary) {
  char path[core::kNativePathSize];
  if (core::ResolvePath(temporary, path, sizeof path) == NO_ERROR)
    os::Remove(path);
  os::GuardTemporary(nullptr);
}

USHORT CreateLock(const char* lock, const char* content, std::size_t length) {
  USHORT result = core::ResolvePath(lock, gLockGuarded, sizeof gLockGuarded);
  if (result != NO_ERROR) return result;
  os::GuardLock(gLockGuarded);
  HFILE file = kNoHandle;
  USHORT action = 0;
  // Open flag 0x0010: create, and fail when the name exists.
  result =
      DosOpen(lock, &file, &action, 0, 0, 0x0010, kModeReadWriteDenyWrite, 0);
  if (result != NO_ERROR) {
    os::GuardLock(nullptr);
    return result;
  }
  std::size_t done = 0;
  while (result == NO_ERROR && done < length) {
    const std::size_t step = length - done < 0xF000 ? length - done : 0xF000;
    USHORT written = 0;
    result =
        DosWrite(file, content + done, static_cast<USHORT>(step), &written);
    if (result == NO_ERROR && written == 0) result = ERROR_DISK_FULL;
    done += written;
  }
  const USHORT closed = DosClose(file);
  if (result == NO_ERROR) result = closed;
  if (result != NO_ERROR) DropLock(lock);
  return result;
}

void DropLock(const char* lock) {
  char path[core::kNativePathSize];
  if (lock != nullptr && core::ResolvePath(lock, path, sizeof path) == NO_ERROR)
    os::Remove(path);
  os::GuardLock(nullptr);
}
