// The copy in place, the same on every system: where a medium has no room
// for a temporary beside the old copy and the data surely fits, the old
// copy is put out of sight under a hidden name, rewritten there and put
// back under its own name, complete or dated 1980. The hidden name, not
// the date, keeps a part from passing for a complete copy while it is
// written: each write dates the file to its own time. The copy through a
// temporary and the policy that chooses between them are in copy.cc.

#include <cstring>

#include "platform/copy_parts.h"
#include "platform/core.h"
#include "platform/run_state.h"

namespace copying {
namespace {

// The file rewritten in place, guarded against signals as the temporary is
// in copy.cc: the hidden name it has meanwhile, and its own.
char gInPlacePath[core::kNativePathSize];
char gInPlaceName[core::kNativePathSize];

// Dates a partly written file older than any source, so that no later run
// takes it for a complete newer copy.
void MarkPartial(os::File file, const char* path) {
  const os::Stamp epoch = core::EpochStamp();
  if (file != os::kNoFile)
    os::SetTimes(file, &epoch, &epoch);
  else
    os::SetTimesOf(path, epoch, epoch);
}

// Rewrites the file put aside at gInPlacePath, which must still be the file
// `toFacts` describes. It is dated 1980 before its first byte is written,
// then each write dates it to the time of that write, and it gets its real
// date only after the last one. A failure here, or a stop the run is told
// of (os::GuardInPlace), dates it 1980 again before it goes back under its
// own name. A run killed meanwhile leaves it under its hidden name, dated
// by its last write: a later run removes it where a search comes upon it
// (parts.cc), and one that keeps a record, missing the file by its name,
// takes that for a copy cut short, not for a file the user removed
// (ClearPartsOf).
USHORT RewriteAside(const Input& input, const os::Facts& toFacts,
                    const char* directory) {
  const os::File in = input.file;
  const os::Facts& from = input.facts;
  const char* aside = gInPlacePath;
  os::File out = os::kNoFile;
  USHORT result = NO_ERROR;
  if (OpenSame(aside, toFacts, &out, &result) != 0) return result;
  const os::Error cut = os::Truncate(out, 0);
  if (cut != 0) {
    os::Close(out);
    return os::ResultOf(cut, os::Op::kWrite);
  }
  // The FUSE FAT driver frees the old clusters only when the file is closed.
  os::Close(out);
  if (OpenSame(aside, toFacts, &out, &result) != 0) {
    MarkPartial(os::kNoFile, aside);
    return result;
  }
  // On the medium before any data: a stick pulled meanwhile keeps the old
  // date rather than the time of a write. Best effort: some drivers flush
  // nothing on request.
  MarkPartial(out, aside);
  os::FlushFile(out);
  os::FlushFileSystemOf(directory);
  CopyOutcome outcome;
  std::uint64_t position = 0;
  const os::Error seek = os::Seek(in, 0, 0, &position);
  if (seek != 0)
    outcome = {seek, false, os::Op::kSeek};
  else
    outcome = CopyData(in, out, from.size);
  if (outcome.error == 0 && !Unchanged(input)) {
    MarkPartial(out, aside);
    os::Close(out);
    return ChangedInput(input);
  }
  if (outcome.error == 0) {
    const os::Error times =
        os::SetTimes(out, input.access != nullptr ? input.access : &from.access,
                     input.write != nullptr ? input.write : &from.write);
    if (times != 0) outcome = {times, false, os::Op::kTimes};
  }
  if (outcome.error != 0) {
    MarkPartial(out, aside);
    os::Close(out);
    return CopyResult(outcome);
  }
  const os::Error closed = os::Close(out);
  if (closed != 0) {
    MarkPartial(os::kNoFile, aside);
    return CopyResult(Failed(closed, os::Op::kClose));
  }
  return NO_ERROR;
}

}  // namespace

// Rewrites an existing `to` in place when the medium has no room for a
// second copy beside it. Every write moves a file's date to the time of the
// write, whatever it was dated before, so the file is put out of sight
// under a hidden name while it holds only part of its data: a run ended
// without a chance to clean up (a kill, a power cut, a pulled stick) leaves
// no file by that name that a later run could take for the newest copy.
// Returns 0 or the failure's code.
USHORT CopyInPlace(const Input& input, const Destination& to) {
  const os::Facts& toFacts = to.facts;
  const std::size_t toLength = std::strlen(to.path);
  if (toLength >= sizeof gInPlaceName) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(gInPlaceName, to.path, toLength + 1);
  bool free = false;
  for (unsigned counter = 0; !free && counter <= 100; ++counter) {
    if (!BuildTempPath(gInPlacePath, to.directory, to.directoryLength, to.name,
                       counter))
      return ERROR_FILENAME_EXCED_RANGE;
    os::Facts taken;
    free = os::StatusOf(gInPlacePath, false, &taken) != 0;
  }
  if (!free) return ERROR_DISK_FULL;
  if (const USHORT changed = StillTheDestination(to); changed != NO_ERROR)
    return changed;
  {
    os::File out = os::kNoFile;
    USHORT result = NO_ERROR;
    if (OpenSame(to.path, toFacts, &out, &result) != 0) return result;
    os::Close(out);
  }
  // Guarded first: a signal may come while it is renamed. Without its
  // hidden name the file is not rewritten at all.
  os::GuardInPlace(gInPlacePath, core::EpochStamp(), gInPlaceName);
  if (os::Replace(gInPlaceName, gInPlacePath) != 0) {
    os::GuardInPlace(nullptr, {});
    return ERROR_DISK_FULL;
  }
  USHORT result = RewriteAside(input, toFacts, to.directory);
  // Back under its own name, complete or dated 1980.
  const os::Error back = os::Replace(gInPlacePath, gInPlaceName);
  os::GuardInPlace(nullptr, {});
  if (back != 0 && result == NO_ERROR)
    result = os::ResultOf(back, os::Op::kReplace);
  if (back == 0 && result == NO_ERROR)
    if (const os::Error times =
            DateInPlace(input, gInPlaceName, toFacts.device);
        times != 0)
      result = os::ResultOf(times, os::Op::kTimes);
  return result;
}

}  // namespace copying
