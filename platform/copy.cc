// The copy policy, the same on every system: a copy is made in a temporary
// beside its destination and put in place in one step; a medium too full
// for that is written in place only when the data surely fits; a partly
// written file is dated 1980 so that it never passes for a complete, newer
// copy. The copy in place, for a medium too full for a temporary, is in
// copy_in_place.cc; the family's copy calls, which open and check the input
// first, are in copy_calls.cc.

#include <cstring>

#include "platform/copy_parts.h"
#include "platform/core.h"
#include "platform/rules.h"
#include "platform/run_state.h"

namespace copying {

// The bounce buffer of every copy that the system cannot make itself (the
// copy by hand of sync/ has its own, smaller one).
char gBounceBuffer[1 << 20];

// The temporary of the copy under way, guarded against signals.
char gTempPath[core::kNativePathSize];

// Every file system known here takes files of 2 GiB.
constexpr std::uint64_t kLargestFileEverywhere = std::uint64_t{1} << 31;

// The most the system's copy moves between two looks at the progress: a
// fraction of a second on a slow stick, and few enough calls that a fast
// copy takes no longer than in one.
constexpr std::size_t kCopyPiece = std::size_t{4} << 20;

CopyOutcome Failed(os::Error error, os::Op op) {
  return {error, os::RoomOf(error) != os::Room::kOther, op};
}

// Copies from the current position of `in` to its end, at the current
// position of `out`, telling the progress line of each piece.
CopyOutcome CopyData(os::File in, os::File out, std::uint64_t expected) {
  core::ProgressBegins(expected);
  bool unsupported = false;
  const os::Error error = os::KernelCopy(in, out, expected, kCopyPiece,
                                         core::ProgressMoved, &unsupported);
  if (!unsupported)
    return error == 0 ? CopyOutcome{} : Failed(error, os::Op::kWrite);
  for (;;) {
    std::size_t got = 0;
    const os::Error readError =
        os::Read(in, gBounceBuffer, sizeof gBounceBuffer, &got);
    if (readError != 0) return {readError, false, os::Op::kRead};
    if (got == 0) return {};
    const os::Error writeError = os::WriteAll(out, gBounceBuffer, got);
    if (writeError != 0) return Failed(writeError, os::Op::kWrite);
    core::ProgressMoved(got);
  }
}

USHORT CopyResult(const CopyOutcome& outcome) {
  if (!outcome.full || os::RoomOf(outcome.error) == os::Room::kSizeLimit)
    return os::ResultOf(outcome.error, outcome.op);
  return ERROR_DISK_FULL;
}

// The start of this process's temporaries' suffix (".tarnis-PID-"), and
// the process it was formatted for.
char gSuffixPrefix[32];
int gSuffixPrefixLength = 0;
std::uint64_t gSuffixOf = 0;

// Builds a temporary's path in `out`: a hidden name beside `to` that no
// search returns, within the 255 bytes a name may have.
bool BuildTempPath(char (&out)[core::kNativePathSize], const char* directory,
                   std::size_t directoryLength, const char* name,
                   unsigned counter) {
  // The process's part is formatted once (again in a forked child).
  if (gSuffixOf != os::ProcessId() || gSuffixPrefixLength == 0) {
    gSuffixOf = os::ProcessId();
    static constexpr char kLead[] = ".tarnis-";
    std::size_t length = sizeof kLead - 1;
    std::memcpy(gSuffixPrefix, kLead, length);
    length += rules::PutDecimal(gSuffixOf, gSuffixPrefix + length,
                                sizeof gSuffixPrefix - length - 1);
    gSuffixPrefix[length++] = '-';
    gSuffixPrefixLength = static_cast<int>(length);
  }
  char suffix[48];
  std::memcpy(suffix, gSuffixPrefix,
              static_cast<std::size_t>(gSuffixPrefixLength));
  int suffixLength = gSuffixPrefixLength;
  suffixLength += static_cast<int>(rules::PutDecimal(
      counter, suffix + suffixLength,
      sizeof suffix - 1 - static_cast<std::size_t>(suffixLength)));
  suffix[suffixLength] = '\0';
  std::size_t nameLength = std::strlen(name);
  const std::size_t room =
      core::kMaxNameLength - 1 - static_cast<std::size_t>(suffixLength);
  if (nameLength > room) {
    nameLength = room;
    // Never cut inside a UTF-8 character: the medium may refuse the name.
    while (nameLength > 0 &&
           (static_cast<unsigned char>(name[nameLength]) & 0xC0) == 0x80)
      --nameLength;
  }
  const std::size_t total =
      directoryLength + 1 + nameLength + static_cast<std::size_t>(suffixLength);
  if (total >= sizeof out) return false;
  char* p = out;
  std::memcpy(p, directory, directoryLength);
  p += directoryLength;
  *p++ = '.';
  std::memcpy(p, name, nameLength);
  p += nameLength;
  std::memcpy(p, suffix, static_cast<std::size_t>(suffixLength) + 1);
  return true;
}

// What putting a copy in place on `device` did to the stamps it was given,
// when a copy there has shown it.
core::DatesInPlace* DatesInPlaceOf(std::uint64_t device) {
  auto& run = core::gRun;
  for (int i = 0; i < run.datesInPlaceCount; ++i)
    if (run.datesInPlace[i].device == device) return &run.datesInPlace[i];
  return nullptr;
}

void DropTemp(os::File file) {
  if (file != os::kNoFile) os::Close(file);
  os::Remove(gTempPath);
  os::GuardTemporary(nullptr);
}

// Opens `to` for writing if it is still the file `toFacts` describes.
os::Error OpenSame(const char* to, const os::Facts& toFacts, os::File* out,
                   USHORT* result) {
  *result = NO_ERROR;
  const os::Error error =
      os::Open(to, os::Access::kWrite, os::Disposition::kExisting, out);
  if (error != 0) {
    *result = os::ResultOf(error, os::Op::kOpen);
    return error;
  }
  os::Facts facts;
  if (os::StatusOfFile(*out, &facts) != 0 || !os::SameFile(facts, toFacts) ||
      facts.kind != os::Kind::kRegular) {
    os::Close(*out);
    *out = os::kNoFile;
    *result = ERROR_ACCESS_DENIED;  // changed under us: leave it alone
    return -1;
  }
  return 0;
}

bool SameStamp(const os::Stamp& a, const os::Stamp& b) {
  return a.seconds == b.seconds && a.nanos == b.nanos;
}

// Makes the stamps given to the copy just put in place at `path` on
// `device` stand: the FUSE FAT driver dates a file with the time it is
// renamed. The first copy onto each file system looks whether they stood;
// where they did not, they are set again by name after each copy there.
os::Error DateInPlace(const Input& input, const char* path,
                      std::uint64_t device) {
  const os::Stamp& access =
      input.access != nullptr ? *input.access : input.facts.access;
  const os::Stamp& write =
      input.write != nullptr ? *input.write : input.facts.write;
  const core::DatesInPlace* known = DatesInPlaceOf(device);
  bool lost = known != nullptr && known->lost;
  if (known == nullptr) {
    os::Facts placed;
    if (os::StatusOf(path, false, &placed) != 0) return 0;
    FDATE wanted;
    FTIME wantedTime;
    FDATE now;
    FTIME nowTime;
    core::PackStamp(write, &wanted, &wantedTime);
    core::PackStamp(placed.write, &now, &nowTime);
    lost = wanted.word != now.word || wantedTime.word != nowTime.word;
    auto& run = core::gRun;
    if (run.datesInPlaceCount < core::kWrittenSlots)
      run.datesInPlace[run.datesInPlaceCount++] = {device, lost};
  }
  return lost ? os::SetTimesOf(path, access, write) : 0;
}

// The input's change time now, from `now` where its status tells it.
bool ChangeNow(const Input& input, const os::Facts& now, os::Stamp* change) {
  if (now.changeKnown) {
    *change = now.change;
    return true;
  }
  return os::ChangeOf(input.file, change) == 0;
}

// True when the input is still the file it was when its copy began, with
// the same size, last-write time and change time, and a name: a file saved
// meanwhile gives a copy that is neither version, and one saved over by a
// rename (as editors save) has no name left, its newer version waiting at
// it. Asked of the open input once the last byte is read.
bool Unchanged(const Input& input) {
  // Where the medium keeps no change time, a write that puts the size and
  // date back shows only to the watch.
  if (input.watched && os::WritesSeen()) return false;
  os::Facts now;
  if (os::StatusOfFile(input.file, &now) != 0 || now.size != input.facts.size ||
      !SameStamp(now.write, input.facts.write) || now.links == 0)
    return false;
  if (!input.changeKnown) return true;
  os::Stamp change;
  return ChangeNow(input, now, &change) && SameStamp(change, input.change);
}

// What a copy whose input changed gives: kFileChanged, to be taken up
// afresh, unless the input is still in the middle of its change: a new size
// shown while its last-write and change times are still the old ones (a
// large file cut short, while the system frees its old data). Taken up again
// at once, the copy would read that middle and date it as the old version:
// the file is in use.
USHORT ChangedInput(const Input& input) {
  os::Facts now;
  os::Stamp change;
  if (input.changeKnown && os::StatusOfFile(input.file, &now) == 0 &&
      ChangeNow(input, now, &change) && now.size != input.facts.size &&
      SameStamp(now.write, input.facts.write) &&
      SameStamp(change, input.change))
    return ERROR_SHARING_VIOLATION;
  return kFileChanged;
}

// NO_ERROR when `to` is still what the copy's caller compared: the file
// its terms describe (a link there by the file it leads to, as the
// source's links were compared through), or no file when they describe
// none; kFileChanged when it is not, or the status's own code. Looked at
// once, just before the copy takes its place; with its identity where the
// record compared has one, else as cheaply as the system tells it (where
// only an open tells the identity, the rule holds it to its state anyway).
USHORT StillTheDestination(const Destination& to) {
  const core::CopyTerms& terms = to.terms;
  if (!terms.checked) return NO_ERROR;
  const FILESTATUS* compared = terms.overwritten;
  const bool identified =
      compared != nullptr && (compared->idVolume != 0 || compared->idFile != 0);
  os::Facts now;
  os::Error status = identified ? os::StatusOf(to.path, false, &now)
                                : os::QuickStatusOf(to.path, &now);
  if (status == 0 && now.kind == os::Kind::kLink)
    status = os::StatusOf(to.path, true, &now);
  if (status != 0) {
    const USHORT result = os::ResultOf(status, os::Op::kStatus);
    if (result != ERROR_FILE_NOT_FOUND) return result;
    return terms.overwritten == nullptr ? NO_ERROR : kFileChanged;
  }
  if (terms.overwritten == nullptr || now.kind != os::Kind::kRegular)
    return kFileChanged;
  FILESTATUS state{};
  core::StatusFromFacts(now, &state);
  return SameFileState(*terms.overwritten, state) ? NO_ERROR : kFileChanged;
}

// What the destination is now. Anything but a missing name, a regular file
// or a link is refused. Its identity and the room it takes count only once
// the temporary has failed: asked then (`full`). Where the caller compared
// it, what that told stands until it is looked at again just before the
// copy takes its place: no file, or the facts kept of the file compared.
USHORT LookAtDestination(Destination* to, bool full) {
  os::Facts* toFacts = &to->facts;
  const core::CopyTerms& terms = to->terms;
  if (!full && terms.checked) {
    to->exists = terms.overwritten != nullptr;
    if (!to->exists) return NO_ERROR;
    if (!core::ComparedFacts(*terms.overwritten, toFacts))
      to->exists = false;  // not kept: asked below
  }
  if (!to->exists) {
    const os::Error status = full ? os::StatusOf(to->path, false, toFacts)
                                  : os::QuickStatusOf(to->path, toFacts);
    to->exists = status == 0;
    if (!to->exists)
      return os::ResultOf(status, os::Op::kStatus) == ERROR_FILE_NOT_FOUND
                 ? NO_ERROR
                 : os::ResultOf(status, os::Op::kStatus);
  }
  // A symlink at `to` is replaced, never written through.
  if (toFacts->kind == os::Kind::kRegular) {
    if (toFacts->readOnly) return ERROR_ACCESS_DENIED;
    to->regular = true;
  } else if (toFacts->kind != os::Kind::kLink) {
    return ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

// Creates the copy's temporary beside `name` in `directory`, at gTempPath
// and guarded; the create's error when none could be made (`out` kNoFile).
os::Error CreateTemporary(const char* directory, std::size_t directoryLength,
                          const char* name, std::uint32_t permissions,
                          os::File* out, USHORT* pathResult) {
  *out = os::kNoFile;
  *pathResult = NO_ERROR;
  os::Error createError = 0;
  for (unsigned counter = 0;; ++counter) {
    if (!BuildTempPath(gTempPath, directory, directoryLength, name, counter)) {
      *pathResult = ERROR_FILENAME_EXCED_RANGE;
      return 0;
    }
    os::GuardTemporary(gTempPath);
    createError = os::Open(gTempPath, os::Access::kWrite,
                           os::Disposition::kCreateNew, out, permissions);
    if (createError == 0) return 0;
    *out = os::kNoFile;
    os::GuardTemporary(nullptr);
    if (!os::NameTaken(createError) || counter == 100) return createError;
  }
}

// The temporary `out`, made, filled from the input, dated, closed and put
// over `to`; on a failure it is gone again and `tempFootprint` holds what
// it took on the medium when it failed for room. `ended` is set when the
// input changed while it was copied (kFileChanged, or what ChangedInput
// says) or the destination is no longer what was compared: nothing is put
// in place then.
CopyOutcome FillTemporary(const Input& input, os::File out, Destination* to,
                          std::uint64_t* tempFootprint, USHORT* ended) {
  os::Facts* toFacts = &to->facts;
  CopyOutcome outcome = CopyData(input.file, out, input.facts.size);
  os::Facts temp;
  bool kept = false;
  if (outcome.error == 0) {
    if (!Unchanged(input)) {
      DropTemp(out);
      *ended = ChangedInput(input);
      return outcome;
    }
    if (const USHORT changed = StillTheDestination(*to); changed != NO_ERROR) {
      DropTemp(out);
      *ended = changed;
      return outcome;
    }
    if (!to->exists && os::StatusOfFile(out, &temp) == 0)
      toFacts->device = temp.device;
    kept = to->regular && os::KeepOwnerAndPermissions(out, *toFacts);
    const os::Error times = os::SetTimes(
        out, input.access != nullptr ? input.access : &input.facts.access,
        input.write != nullptr ? input.write : &input.facts.write);
    if (times != 0) outcome = {times, false, os::Op::kTimes};
  }
  if (outcome.full && os::StatusOfFile(out, &temp) == 0)
    *tempFootprint = temp.footprint;
  if (outcome.error != 0) {
    DropTemp(out);
  } else if (const os::Error closed = os::Close(out); closed != 0) {
    outcome = Failed(closed, os::Op::kClose);
    if (outcome.full && os::StatusOf(gTempPath, true, &temp) == 0)
      *tempFootprint = temp.footprint;
    DropTemp(os::kNoFile);
  } else if (const os::Error moved = os::Replace(gTempPath, to->path, kept);
             moved != 0) {
    outcome = {moved, false, os::Op::kReplace};
    DropTemp(os::kNoFile);
  } else {
    os::GuardTemporary(nullptr);
    // The copy is complete and in place; a failure to date it again is
    // said as the copy's.
    if (const os::Error times = DateInPlace(input, to->path, toFacts->device);
        times != 0)
      outcome = {times, false, os::Op::kTimes};
  }
  return outcome;
}

// The directory and name of the destination; refused when its medium can
// never hold `size` bytes, before anything is written.
USHORT PlaceOfCopy(std::uint64_t size, Destination* to) {
  // The temporary goes where the system puts `to`, which is not always
  // what its text says ("B:NAME" is in drive B's current directory): made
  // anywhere else, it could not be renamed over `to`.
  if (!os::SplitFilePath(to->path, to->directory, sizeof to->directory,
                         &to->name))
    return ERROR_FILENAME_EXCED_RANGE;
  if (to->name[0] == '\0') return ERROR_ACCESS_DENIED;
  to->directoryLength = std::strlen(to->directory);
  if (to->directoryLength == 0) std::memcpy(to->directory, ".", 2);
  if (size > kLargestFileEverywhere) {
    const std::uint64_t largest = os::LargestFileOn(to->directory);
    if (largest > 0 && size > largest) return ERROR_FILE_TOO_LARGE;
  }
  return NO_ERROR;
}

// Makes the temporary, fills it and puts it over the destination, with the
// copy's outcome in `outcome`; or the code that ends the copy at once (a
// name too long, a create refused for anything but room, an input that
// changed while it was copied).
USHORT ThroughTemporary(const Input& input, Destination* to,
                        CopyOutcome* outcome, std::uint64_t* tempFootprint) {
  // A replaced file keeps its permission bits, a new one gets the default
  // ones; the temporary is made with them.
  os::File out = os::kNoFile;
  USHORT pathResult = NO_ERROR;
  const os::Error createError = CreateTemporary(
      to->directory, to->directoryLength, to->name,
      to->regular ? to->facts.permissions : 0666, &out, &pathResult);
  if (pathResult != NO_ERROR) return pathResult;
  if (out == os::kNoFile) {
    const os::Room room = os::RoomOf(createError);
    if (room != os::Room::kFull && room != os::Room::kSizeLimit)
      return os::ResultOf(createError, os::Op::kCreate);
    *outcome = {createError, true, os::Op::kCreate};
    return NO_ERROR;
  }
  USHORT ended = NO_ERROR;
  *outcome = FillTemporary(input, out, to, tempFootprint, &ended);
  return ended;
}

}  // namespace copying

core::Fallback core::AfterFailedTemporary(const TemporaryFailure& f) {
  // Past a size limit a rewrite in place would stop at the same size and
  // leave a fragment of the new data where the old copy was.
  if (f.full && (f.room == os::Room::kSizeLimit ||
                 (f.room == os::Room::kFullOrLimit && f.freeKnown &&
                  f.freeBytes >= f.size)))
    return Fallback::kTooLarge;
  if (!f.full || !f.regular) return Fallback::kOwnCode;
  // No room for the temporary beside the old copy. Rewriting the old copy in
  // place is worth the risk only when the data surely fits.
  if (f.sameFile) return Fallback::kDiskFull;
  // One allocation unit of margin. Drivers disagree on which figure is the
  // cluster (the FUSE FAT driver reports twice it as its block size), so
  // take the smaller.
  std::uint64_t block = f.ioBlock;
  if (f.volumeUnit > 0 && f.volumeUnit < block) block = f.volumeUnit;
  if (static_cast<std::int64_t>(f.tempFootprint + f.toFootprint) -
          static_cast<std::int64_t>(block) <
      static_cast<std::int64_t>(f.size))
    return Fallback::kDiskFull;
  // The medium ran out of room first; the process's limit would stop the
  // rewrite all the same.
  if (f.size > f.processLimit) return Fallback::kTooLarge;
  return Fallback::kInPlace;
}

namespace copying {

// The facts of a temporary that failed with `outcome` that decide what
// comes next; the medium's figures are asked only when it was for room.
core::TemporaryFailure FactsOfFailure(const CopyOutcome& outcome,
                                      const Input& input, const Destination& to,
                                      std::uint64_t tempFootprint) {
  const os::Facts& toFacts = to.facts;
  const bool regular = to.regular;
  core::TemporaryFailure f;
  f.full = outcome.full;
  f.room = os::RoomOf(outcome.error);
  f.regular = regular;
  f.sameFile = regular && os::SameFile(toFacts, input.facts);
  f.size = input.facts.size;
  f.tempFootprint = tempFootprint;
  f.toFootprint = toFacts.footprint;
  f.ioBlock = toFacts.ioBlock;
  if (!f.full) return f;
  os::Volume volume;
  if (os::VolumeOf(to.directory, &volume) == 0) {
    f.freeKnown = true;
    f.freeBytes = volume.freeBytes;
    f.volumeUnit = volume.unit;
  }
  f.processLimit = os::ProcessFileLimit();
  return f;
}

USHORT CopyWatched(Input& input, const char* to, const core::CopyTerms& terms);

}  // namespace copying

USHORT core::CopyFileOver(os::File in, const os::Facts& from, const char* to,
                          const CopyTerms& terms) {
  copying::Input input{in, from, false, {}, terms.access, terms.write};
  if (from.changeKnown) {
    input.changeKnown = true;
    input.change = from.change;
  } else {
    input.changeKnown = os::ChangeOf(in, &input.change) == 0;
  }
  input.watched = os::WatchWrites(in, from);
  const USHORT result = copying::CopyWatched(input, to, terms);
  if (input.watched) os::WritesSeen();  // the watch ends with the copy
  return result;
}

namespace copying {

// CopyFileOver of the input, watched where it needs a watch.
USHORT CopyWatched(Input& input, const char* to, const core::CopyTerms& terms) {
  const os::Facts& from = input.facts;
  Destination destination;
  destination.path = to;
  destination.terms = terms;
  if (const USHORT refused = LookAtDestination(&destination, false);
      refused != NO_ERROR)
    return refused;
  if (const USHORT refused = PlaceOfCopy(from.size, &destination);
      refused != NO_ERROR)
    return refused;
  CopyOutcome outcome;
  std::uint64_t tempFootprint = 0;
  if (const USHORT ended =
          ThroughTemporary(input, &destination, &outcome, &tempFootprint);
      ended != NO_ERROR)
    return ended;
  if (outcome.error == 0) {
    core::RecordWritten(destination.facts.device, destination.directory);
    return NO_ERROR;
  }
  if (destination.exists && !destination.facts.identified) {
    destination.exists = destination.regular = false;
    if (const USHORT refused = LookAtDestination(&destination, true);
        refused != NO_ERROR)
      return refused;
  }
  switch (core::AfterFailedTemporary(
      FactsOfFailure(outcome, input, destination, tempFootprint))) {
    case core::Fallback::kOwnCode:
      return CopyResult(outcome);
    case core::Fallback::kTooLarge:
      return ERROR_FILE_TOO_LARGE;
    case core::Fallback::kDiskFull:
      return ERROR_DISK_FULL;
    case core::Fallback::kInPlace:
      break;
  }
  const USHORT result = CopyInPlace(input, destination);
  core::RecordWritten(destination.facts.device, destination.directory);
  return result;
}

}  // namespace copying
