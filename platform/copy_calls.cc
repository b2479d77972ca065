// The family's copy calls, the same on every system: DosCopy, and the copy
// of a file just compared (CopyCompared), which reads only that very file.
// Each opens and checks its input and hands it to the copy policy of
// copy.cc (core::CopyFileOver).

#include <cstring>

#include "platform/core.h"

namespace {

// The native paths of a copy's two names.
USHORT ResolveBoth(const char* from, const char* to,
                   char (&fromPath)[core::kNativePathSize],
                   char (&toPath)[core::kNativePathSize]) {
  USHORT result = core::ResolvePath(from, fromPath, sizeof fromPath);
  if (result == NO_ERROR) result = core::ResolvePath(to, toPath, sizeof toPath);
  return result;
}

// Copies the open `in` with its `facts` on `terms` and ends the copy's
// progress and the input.
USHORT CopyOpen(os::File in, const os::Facts& facts, const char* toPath,
                const core::CopyTerms& terms) {
  const USHORT result = core::CopyFileOver(in, facts, toPath, terms);
  // Kept up through the close and the rename, which a slow medium makes
  // take a while, until the copy is in place or has failed.
  core::ProgressEnds();
  os::Close(in);
  return result;
}

bool IdentityKnown(const FILESTATUS& status) {
  return status.idVolume != 0 || status.idFile != 0;
}

bool IsCompared(const os::Facts& facts, const FILESTATUS& compared) {
  if (facts.kind != os::Kind::kRegular) return false;
  FILESTATUS now{};
  core::StatusFromFacts(facts, &now);
  return SameFileState(compared, now);
}

// CopyOpen with the stamps that `dates` (null: none) would set on the copy
// of `facts`: given to it before it is closed, not set by name afterwards.
USHORT CopyDated(os::File in, const os::Facts& facts, const char* toPath,
                 const FILESTATUS* dates, core::CopyTerms terms) {
  os::Stamp stamps[2];
  const os::Stamp* set[2] = {nullptr, nullptr};
  if (dates != nullptr) core::StampsToSet(*dates, &facts, stamps, set);
  terms.access = set[0];
  terms.write = set[1];
  return CopyOpen(in, facts, toPath, terms);
}

}  // namespace

USHORT DosCopy(const char* from, const char* to, USHORT option, ULONG) {
  if ((option & ~1u) != 0) return ERROR_INVALID_PARAMETER;
  char fromPath[core::kNativePathSize];
  char toPath[core::kNativePathSize];
  const USHORT result = ResolveBoth(from, to, fromPath, toPath);
  if (result != NO_ERROR) return result;
  if ((option & 1) == 0) {
    os::Facts existing;
    if (os::StatusOf(toPath, false, &existing) == 0) return ERROR_ACCESS_DENIED;
  }
  os::File in = os::kNoFile;
  const os::Error opened =
      os::Open(fromPath, os::Access::kRead, os::Disposition::kExisting, &in);
  if (opened != 0) return os::ResultOf(opened, os::Op::kOpen);
  os::Facts facts;
  const os::Error status = os::StatusOfFile(in, &facts);
  if (status != 0 || facts.kind != os::Kind::kRegular) {
    os::Close(in);
    return status != 0 ? os::ResultOf(status, os::Op::kStatus)
                       : ERROR_ACCESS_DENIED;
  }
  const USHORT copied = CopyOpen(in, facts, toPath, core::CopyTerms{});
  // A file that is being written by someone else is in use.
  return copied == kFileChanged ? ERROR_SHARING_VIOLATION : copied;
}

USHORT CopyCompared(const char* from, const FILESTATUS& compared,
                    const char* to, const FILESTATUS* overwritten,
                    const FILESTATUS* dates) {
  char fromPath[core::kNativePathSize];
  char toPath[core::kNativePathSize];
  const USHORT result = ResolveBoth(from, to, fromPath, toPath);
  if (result != NO_ERROR) return result;
  core::CopyTerms terms;
  terms.checked = true;
  terms.overwritten = overwritten;
  os::File in = os::kNoFile;
  os::Facts facts;
  const os::Error opened = os::Open(fromPath, os::Access::kRead,
                                    os::Disposition::kExistingNoLink, &in);
  if (opened == 0) {
    const os::Error status = os::StatusOfFile(in, &facts);
    if (status != 0) {
      os::Close(in);
      return os::ResultOf(status, os::Op::kStatus);
    }
    if (IsCompared(facts, compared))
      return CopyDated(in, facts, toPath, dates, terms);
    os::Close(in);
    in = os::kNoFile;
  }
  // Not the file compared, or not opened: a link, another file, or none at
  // all now is a change; anything else keeps the open's own code.
  os::Facts named;
  const os::Error status = os::StatusOf(fromPath, false, &named);
  if (status != 0)
    return os::ResultOf(status, os::Op::kStatus) == ERROR_FILE_NOT_FOUND
               ? kFileChanged
               : os::ResultOf(status, os::Op::kStatus);
  if (named.kind == os::Kind::kRegular && opened != 0)
    return os::ResultOf(opened, os::Op::kOpen);
  // The source's own links were compared through: one that still leads to
  // the very file compared is read through, nothing else.
  if (named.kind != os::Kind::kLink || !IdentityKnown(compared))
    return kFileChanged;
  if (os::Open(fromPath, os::Access::kRead, os::Disposition::kExisting, &in) !=
      0)
    return kFileChanged;
  if (os::StatusOfFile(in, &facts) != 0 || !IsCompared(facts, compared)) {
    os::Close(in);
    return kFileChanged;
  }
  return CopyDated(in, facts, toPath, dates, terms);
}
