// What the portable files of platform/ share among themselves, above the
// seam of os.h; nothing outside platform/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/rules.h"

namespace core {

/// Native paths may be far longer than the program's 256-byte buffers once
/// a drive is mapped to a deep directory.
inline constexpr std::size_t kNativePathSize = 4096;
/// The longest name a directory entry may have.
inline constexpr std::size_t kMaxNameLength = 255;

/// The native path of the first `length` bytes of a program path, saying
/// once per run when its drive is not ready.
USHORT ResolvePath(const char* path, std::size_t length, char* out,
                   std::size_t capacity);
/// ResolvePath of a whole path.
USHORT ResolvePath(const char* path, char* out, std::size_t capacity);

/// Removes `name`, listed in `directory` (a native directory path ending in
/// its separator, or "."), when it is a hidden part that a copy of this
/// program cut short left there before this run began.
void ClearIfCutShort(const os::Listing& listing, const char* directory,
                     const char* name);

/// The level-1 record of a file's facts (kept for ComparedFacts).
void StatusFromFacts(const os::Facts& facts, FILESTATUS* status);
/// The stamp of a packed local date and time: the instant, and the local
/// reading for media that keep local time.
os::Stamp StampOf(FDATE date, FTIME time);
/// The packed date and time of a stamp: its local reading where the medium
/// keeps one, else its instant in local time.
void PackStamp(const os::Stamp& stamp, FDATE* date, FTIME* time);
/// Packs a local clock reading (seconds as if UTC), clamped to 1980..2107.
void PackReading(std::int64_t reading, FDATE* date, FTIME* time);
/// The local clock reading (seconds as if UTC) of a packed date and time.
std::int64_t ReadingOf(FDATE date, FTIME time);
/// Local 1980-01-01 00:00:00, the oldest stamp a packed date can hold.
os::Stamp EpochStamp();

/// Whether an open of an existing file may wait for the file's first use
/// where its status can answer it (the default); tests compare both ways.
void UseLazyOpens(bool lazy);

/// True when `facts` are those of the file kept out of the synchronisation.
bool KeptOut(const os::Facts& facts);
/// False when the file listed or answered as `name` with `facts` is surely
/// not the one kept out; true when it is, or when only its identity can
/// tell (facts without one, a name it may have).
bool MayBeKeptOut(const char* name, const os::Facts& facts);

/// Notes that the run wrote into `directory` on device `device`, for the
/// flush at the end.
void RecordWritten(std::uint64_t device, const char* directory);

/// What a copy does when its temporary could not be made or filled.
enum class Fallback {
  kOwnCode,   ///< fails with the failure's own code
  kTooLarge,  ///< fails with ERROR_FILE_TOO_LARGE
  kDiskFull,  ///< fails with ERROR_DISK_FULL
  kInPlace,   ///< rewrites the old copy in place
};
/// The plain facts that decide it.
struct TemporaryFailure {
  bool full = false;  ///< refused for its size or for want of room
  os::Room room = os::Room::kOther;  ///< what the failure's error says
  bool regular = false;    ///< `to` is a regular file (not new, not a link)
  bool sameFile = false;   ///< `to` is the input itself
  std::uint64_t size = 0;  ///< of the input
  bool freeKnown = false;  ///< the medium's free room could be asked
  std::uint64_t freeBytes = 0;
  std::uint64_t tempFootprint = 0;  ///< what the temporary took, if known
  std::uint64_t toFootprint = 0;    ///< what the old copy takes
  std::uint64_t ioBlock = 0;        ///< the old copy's transfer unit
  std::uint64_t volumeUnit = 0;     ///< the medium's block size; 0 unknown
  std::uint64_t processLimit = UINT64_MAX;  ///< the largest file it may write
};
/// The fallback of a copy whose temporary failed as `failure` says.
Fallback AfterFailedTemporary(const TemporaryFailure& failure);

/// What a copy holds its destination to, and the stamps it gives the copy.
struct CopyTerms {
  /// Just before the copy takes its place, `to` must still be the file
  /// `overwritten` describes, or have none when that is null (CopyCompared);
  /// unchecked when false (DosCopy).
  bool checked = false;
  const FILESTATUS* overwritten = nullptr;
  /// The copy's stamps; null for the input's own.
  const os::Stamp* access = nullptr;
  const os::Stamp* write = nullptr;
};

/// Copies the open regular file `in` (with `from` its facts, taken from it
/// once it was open) over the native path `to`, through a temporary beside
/// it, on `terms`; see DosCopy and CopyCompared. kFileChanged when the input
/// changed while it was copied, or the destination is no longer the file
/// compared.
USHORT CopyFileOver(os::File in, const os::Facts& from, const char* to,
                    const CopyTerms& terms);

/// The stamps that setting `dates` (DosSetFileInfo) gives a file whose
/// facts are `current` (null when not known): `set[i]` points into
/// `stamps`, or is null where a date and time of zero leave the stamp alone
/// or where the stamp already reads as `dates`, which keeps its exact time.
void StampsToSet(const FILESTATUS& dates, const os::Facts* current,
                 os::Stamp (&stamps)[2], const os::Stamp* (&set)[2]);

/// SameFileState of the facts of two looks at a file.
bool SameFileState(const os::Facts& before, const os::Facts& now);
/// The identity half of that rule, for a file whose state may change
/// without making it another file (an open answered by its status, whose
/// callers look at the state themselves; a journal others append to): the
/// same identity where `answered` has one, else SameFileState.
bool StillTheFile(const os::Facts& answered, const os::Facts& now);

/// The facts, as last told, of the file a record of the search or of
/// DosQFileInfo with `status` described, when they are still kept (by its
/// identity): what a copy over that file gives its replacement, without
/// asking again.
bool ComparedFacts(const FILESTATUS& status, os::Facts* facts);
/// Keeps `facts`, which have an identity, for ComparedFacts.
void KeepCompared(const os::Facts& facts);

/// A copy of `total` bytes starts: its progress counts from now.
void ProgressBegins(std::uint64_t total);
/// `moved` more bytes are copied; shows or refreshes the progress line
/// when it is time (an os::CopyProgress).
void ProgressMoved(std::uint64_t moved);
/// The copy has ended or failed: its progress line, if shown, goes.
void ProgressEnds();

}  // namespace core
