#include "sync/sync.h"

namespace {

// One buffer for every copy by hand, as the old systems could spare.
char gCopyBuffer[16384];

// 1980-01-01 00:00:00: older than anything a real copy carries, so a partial
// file is never taken for a newer complete one.
constexpr FILESTATUS kEpochDates = {
    .fdateCreation = {0},
    .ftimeCreation = {0},
    .fdateLastAccess = {(1 << 5) | 1},
    .ftimeLastAccess = {0},
    .fdateLastWrite = {(1 << 5) | 1},
    .ftimeLastWrite = {0},
    .cbFile = 0,
    .cbFileAlloc = 0,
    .attrFile = 0,
    .idVolume = 0,
    .idFile = 0,
};

}  // namespace

USHORT CopyFile(const char* from, const char* to, SyncOptions& options,
                const FILESTATUS* dates, const FILESTATUS* compared,
                const FILESTATUS* overwritten) {
  // A copy may take long: the line that announced it belongs on the screen
  // while it runs (a plan, which copies nothing, is not flushed line by line).
  FlushScreen();
  if (static_cast<std::int16_t>(options.osVersion) < 0x0A14) {
    // The copy by hand writes where the file overwritten is: it is looked
    // at first.
    if (overwritten != nullptr && !StillAsCompared(to, *overwritten))
      return kFileChanged;
    return CopyByHand(from, to, dates, compared);
  }
  const bool dated = options.osVersion >= 0x1400;
  // The copy of a file compared takes the dates on its own descriptor,
  // before it is in place: the same dates, without opening it again.
  if (compared != nullptr)
    return CopyCompared(from, *compared, to, overwritten,
                        dated ? dates : nullptr);
  const USHORT result = DosCopy(from, to, 1, 0);
  if (result == NO_ERROR && dated) {
    HFILE handle = kNoHandle;
    if (OpenExisting(kModeReadWriteDenyWrite, &handle, to) == NO_ERROR) {
      if (dates != nullptr)
        DosSetFileInfo(handle, 1, dates, sizeof(FILESTATUS));
      CloseFile(handle);
    }
  }
  return result;
}

USHORT CopyByHand(const char* from, const char* to, const FILESTATUS* dates,
                  const FILESTATUS* compared) {
  HFILE input = kNoHandle;
  USHORT result = OpenExisting(kModeReadDenyWrite, &input, from);
  if (result != NO_ERROR) return result;
  FILESTATUS begun{};
  if (compared != nullptr &&
      (DosQFileInfo(input, 1, &begun, sizeof begun) != NO_ERROR ||
       !SameFileState(*compared, begun))) {
    CloseFile(input);
    return kFileChanged;
  }
  HFILE output = kNoHandle;
  USHORT action = 0;
  result = DosOpen(to, &output, &action, 0, 0, kCreateOrTruncate,
                   kModeReadWriteDenyWrite, 0);
  if (result != NO_ERROR) {
    CloseFile(input);
    return result;
  }
  for (;;) {
    USHORT got = 0;
    result = ReadBlock(input, sizeof gCopyBuffer, gCopyBuffer, &got);
    if (result != NO_ERROR || got == 0) break;
    USHORT written = 0;
    result = WriteBlock(output, got, gCopyBuffer, &written);
    if (result == NO_ERROR && written != got) result = ERROR_DISK_FULL;
    if (result != NO_ERROR) break;
  }
  // Saved meanwhile: the copy is neither version.
  FILESTATUS now{};
  if (result == NO_ERROR && compared != nullptr &&
      (DosQFileInfo(input, 1, &now, sizeof now) != NO_ERROR ||
       !SameFileState(begun, now)))
    result = kFileChanged;
  if (result == NO_ERROR) {
    if (dates != nullptr) DosSetFileInfo(output, 1, dates, sizeof(FILESTATUS));
    CloseFile(input);
    return CloseFile(output);
  }
  // A partial copy must never pass for a complete one: a new file goes, an
  // old one is dated older than any source.
  CloseFile(input);
  if (action == 2) {
    CloseFile(output);
    DosDelete(to, 0);
  } else {
    DosSetFileInfo(output, 1, &kEpochDates, sizeof(FILESTATUS));
    CloseFile(output);
  }
  return result;
}
