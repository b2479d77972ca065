// Whether a file is still the one looked at before, the same on every
// system: the level-1 record's state of two looks (SameFileState), the
// identity where the primitives tell one (StillTheFile), and the facts of
// the comparison kept for the copy that follows it (KeepCompared,
// ComparedFacts, StillAsCompared). The family's file calls are in files.cc.

#include "platform/core.h"
#include "platform/run_state.h"

bool SameFileState(const FILESTATUS& before, const FILESTATUS& now) {
  const bool identities = (before.idVolume != 0 || before.idFile != 0) &&
                          (now.idVolume != 0 || now.idFile != 0);
  return now.fdateLastWrite.word == before.fdateLastWrite.word &&
         now.ftimeLastWrite.word == before.ftimeLastWrite.word &&
         now.cbFile == before.cbFile &&
         (!identities ||
          (now.idVolume == before.idVolume && now.idFile == before.idFile));
}

bool core::SameFileState(const os::Facts& before, const os::Facts& now) {
  FILESTATUS a{};
  FILESTATUS b{};
  PackStamp(before.write, &a.fdateLastWrite, &a.ftimeLastWrite);
  PackStamp(now.write, &b.fdateLastWrite, &b.ftimeLastWrite);
  a.cbFile = before.size;
  b.cbFile = now.size;
  if (before.identified) a.idVolume = before.device, a.idFile = before.inode;
  if (now.identified) b.idVolume = now.device, b.idFile = now.inode;
  return before.kind == now.kind && ::SameFileState(a, b);
}

bool core::StillTheFile(const os::Facts& answered, const os::Facts& now) {
  if (answered.identified) return os::SameFile(answered, now);
  return SameFileState(answered, now);
}

bool StillAsCompared(const char* path, const FILESTATUS& compared) {
  char native[core::kNativePathSize];
  if (core::ResolvePath(path, native, sizeof native) != NO_ERROR) return false;
  os::Facts facts;
  if (os::StatusOf(native, true, &facts) != 0 ||
      facts.kind != os::Kind::kRegular)
    return false;
  FILESTATUS now{};
  core::StatusFromFacts(facts, &now);
  return SameFileState(compared, now);
}

void core::KeepCompared(const os::Facts& facts) {
  auto& run = core::gRun;
  for (os::Facts& kept : run.compared) {
    if (kept.identified && kept.device == facts.device &&
        kept.inode == facts.inode) {
      kept = facts;
      return;
    }
  }
  run.compared[run.comparedNext] = facts;
  run.comparedNext = (run.comparedNext + 1) % core::kComparedSlots;
}

bool core::ComparedFacts(const FILESTATUS& status, os::Facts* facts) {
  if (status.idVolume == 0 && status.idFile == 0) return false;
  for (const os::Facts& kept : core::gRun.compared) {
    if (kept.identified && kept.device == status.idVolume &&
        kept.inode == status.idFile) {
      *facts = kept;
      return true;
    }
  }
  return false;
}
