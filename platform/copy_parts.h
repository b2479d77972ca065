// What the copy policy's two files share (copy.cc, copy_in_place.cc): the
// input and the destination of a copy, how its data went, and the steps
// both take. Only those two files include this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core.h"

namespace copying {

struct CopyOutcome {
  os::Error error = 0;  // 0 when all was copied
  bool full = false;    // refused for its size or for want of room
  os::Op op = os::Op::kWrite;
};

// The input of a copy as it was when the copy began, and the stamps the
// copy gets.
struct Input {
  os::File file = os::kNoFile;
  os::Facts facts;
  bool changeKnown = false;
  os::Stamp change;
  const os::Stamp* access = nullptr;
  const os::Stamp* write = nullptr;
  bool watched = false;  // its writes watched (WatchWrites)
};

// Where a copy goes: its native path, what is there now, the directory the
// system resolves for it and where the name begins.
struct Destination {
  const char* path = nullptr;
  core::CopyTerms terms;
  os::Facts facts;
  bool exists = false;
  bool regular = false;  // a regular file, replaced with its owner and modes
  char directory[core::kNativePathSize];  // "." for the current one
  std::size_t directoryLength = 0;        // 0 for the current one
  const char* name = nullptr;
};

/// A failure of `op` with `error`.
CopyOutcome Failed(os::Error error, os::Op op);
/// Copies from the current position of `in` to its end, at the current
/// position of `out`, telling the progress line of each piece.
CopyOutcome CopyData(os::File in, os::File out, std::uint64_t expected);
/// The family's code of a copy that went as `outcome` says.
USHORT CopyResult(const CopyOutcome& outcome);
/// Builds a temporary's path in `out`: a hidden name beside `to` that no
/// search returns, within the 255 bytes a name may have.
bool BuildTempPath(char (&out)[core::kNativePathSize], const char* directory,
                   std::size_t directoryLength, const char* name,
                   unsigned counter);
/// Opens `to` for writing if it is still the file `toFacts` describes.
os::Error OpenSame(const char* to, const os::Facts& toFacts, os::File* out,
                   USHORT* result);
/// Makes the stamps given to the copy just put in place at `path` on
/// `device` stand.
os::Error DateInPlace(const Input& input, const char* path,
                      std::uint64_t device);
/// Whether the open input is still as the copy found it, asked once its
/// last byte is read.
bool Unchanged(const Input& input);
/// What a copy whose input changed gives.
USHORT ChangedInput(const Input& input);
/// NO_ERROR when `to` is still what the copy's caller compared.
USHORT StillTheDestination(const Destination& to);
/// Rewrites an existing `to` in place when the medium has no room for a
/// second copy beside it; 0 or the failure's code (copy_in_place.cc).
USHORT CopyInPlace(const Input& input, const Destination& to);

}  // namespace copying
