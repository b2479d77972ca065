// The family's file calls, the handle table and the program's wrappers,
// program paths and their drives: the same on every system, over the
// primitives of os.h. The level-1 record's dates are packed in dates.cc
// (with the stamps a DosSetFileInfo sets), whether a file is still the one
// looked at before in same_file.cc, searches are in search.cc, copies in
// copy.cc.

#include <cstring>

#include "platform/core.h"
#include "platform/run_state.h"

namespace {

// The run's state lives in one record (run_state.h); these are its parts
// that this file keeps.
using core::kHandleSlots;
using core::OpenFile;
auto& gFiles = core::gRun.files;
auto& gPaths = core::gRun.paths;
bool& gLazyOpens = core::gRun.lazyOpens;

OpenFile* FileOf(HFILE handle) {
  if (handle >= kHandleSlots || !gFiles[handle].used) return nullptr;
  return &gFiles[handle];
}

// Opens a deferred handle's file. It must still be the file whose status
// answered the open: another one put at that name since is not the file
// the caller opened.
USHORT Ready(OpenFile& open) {
  if (!open.deferred) return NO_ERROR;
  os::File file = os::kNoFile;
  os::Error error = os::Open(open.path, open.access, os::Disposition::kExisting,
                             &file, 0666, open.share);
  if (error != 0) return os::ResultOf(error, os::Op::kOpen);
  os::Facts now;
  error = os::StatusOfFile(file, &now);
  if (error != 0 || !core::StillTheFile(open.facts, now) ||
      now.kind != os::Kind::kRegular) {
    os::Close(file);
    return error != 0 ? os::ResultOf(error, os::Op::kStatus)
                      : ERROR_ACCESS_DENIED;
  }
  open.file = file;
  open.deferred = false;
  if (open.factsFresh) open.facts = now;
  return NO_ERROR;
}

// The current facts of an open file, from the open when still fresh. A
// deferred handle's file is asked by name, and must still be its file.
USHORT FactsOf(OpenFile& open, os::Facts* facts) {
  if (!open.factsFresh) {
    os::Facts now;
    const os::Error error = open.deferred ? os::StatusOf(open.path, true, &now)
                                          : os::StatusOfFile(open.file, &now);
    if (error != 0) return os::ResultOf(error, os::Op::kStatus);
    if (open.deferred && !core::StillTheFile(open.facts, now))
      return ERROR_ACCESS_DENIED;
    open.facts = now;
  }
  *facts = open.facts;
  return NO_ERROR;
}

bool& gKeptOut = core::gRun.keptOut;
os::Facts& gKept = core::gRun.kept;
bool& gKeptNamed = core::gRun.keptNamed;
auto& gKeptName = core::gRun.keptName;

using core::kWrittenSlots;
auto& gWritten = core::gRun.written;
int& gWrittenCount = core::gRun.writtenCount;
bool& gWrittenOverflow = core::gRun.writtenOverflow;

auto& gDriveChecked = core::gRun.driveChecked;
auto& gDriveNotReady = core::gRun.driveNotReady;
int& gDrivesNotReady = core::gRun.drivesNotReady;

// The old systems said so themselves when a drive had no disk; here an
// unmapped letter or a stick that is not mounted would otherwise look like
// a pair in step. True when the drive of `path` is not ready: every call
// on it then fails as on a drive that is not there, whatever the system
// would say of the path (so that both editions journal the same code).
bool CheckDrive(const char* path, std::size_t length, os::PathResult mapping) {
  if (!rules::HasDrive(path, length)) return false;
  const char letter = static_cast<char>(path[0] & ~0x20);
  if (gDriveChecked[letter - 'A']) return gDriveNotReady[letter - 'A'];
  gDriveChecked[letter - 'A'] = true;
  char why[core::kNativePathSize + 32];
  if (!os::DriveNotReady(letter, mapping, why, sizeof why)) return false;
  gDriveNotReady[letter - 'A'] = true;
  if (Sayings().driveNotReady != nullptr) Sayings().driveNotReady(letter, why);
  gDriveNotReady[letter - 'A'] = true;
  ++gDrivesNotReady;
  return true;
}

USHORT ResultOfMapping(os::PathResult mapping) {
  switch (mapping) {
    case os::PathResult::kOk:
      return NO_ERROR;
    case os::PathResult::kNoDrive:
      return ERROR_INVALID_DRIVE;
    case os::PathResult::kTooLong:
      break;
  }
  return ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace

namespace core {

USHORT ResolvePath(const char* path, std::size_t length, char* out,
                   std::size_t capacity) {
  const os::PathResult mapping = os::NativePath(path, length, out, capacity);
  if (CheckDrive(path, length, mapping)) return ERROR_INVALID_DRIVE;
  return ResultOfMapping(mapping);
}

USHORT ResolvePath(const char* path, char* out, std::size_t capacity) {
  return ResolvePath(path, std::strlen(path), out, capacity);
}

bool KeptOut(const os::Facts& facts) {
  return gKeptOut && os::SameFile(facts, gKept);
}

bool MayBeKeptOut(const char* name, const os::Facts& facts) {
  if (!gKeptOut) return false;
  if (facts.identified) return os::SameFile(facts, gKept);
  return !gKeptNamed || std::strcmp(name, gKeptName) == 0;
}

void RecordWritten(std::uint64_t device, const char* directory) {
  for (int i = 0; i < gWrittenCount; ++i) {
    if (gWritten[i].device == device) return;
  }
  const std::size_t length = std::strlen(directory);
  if (gWrittenCount == kWrittenSlots || length >= kNativePathSize) {
    gWrittenOverflow = true;
    return;
  }
  gWritten[gWrittenCount].device = device;
  std::memcpy(gWritten[gWrittenCount].directory, directory, length + 1);
  ++gWrittenCount;
}

}  // namespace core

namespace {

// What an open asks for: what to do with an existing file (0 fail, 1 open,
// 2 truncate) and with a missing one (0 fail, 1 create), how, and what
// others may do with it meanwhile.
struct OpenRequest {
  unsigned ifExists = 0;
  unsigned ifMissing = 0;
  os::Access access = os::Access::kRead;
  os::Share share = os::Share::kDenyWrite;
};

USHORT DecodeOpen(USHORT openFlag, USHORT openMode, OpenRequest* request) {
  // Low nibble: what to do with an existing file; high nibble: with a
  // missing one.
  request->ifExists = openFlag & 0x0F;
  request->ifMissing = (openFlag >> 4) & 0x0F;
  if (request->ifExists > 2 || request->ifMissing > 1 ||
      (request->ifExists == 0 && request->ifMissing == 0))
    return ERROR_INVALID_PARAMETER;
  // Access 3, appending, is this program's own: the family had none.
  static constexpr os::Access kAccess[] = {
      os::Access::kRead, os::Access::kWrite, os::Access::kReadWrite,
      os::Access::kAppend};
  if ((openMode & 0x07) > 3) return ERROR_INVALID_PARAMETER;
  request->access = kAccess[openMode & 0x07];
  // Bits 4 to 6: what others may do meanwhile (1 deny all, 2 deny write,
  // 3 deny read, 4 deny none).
  static constexpr os::Share kShare[] = {
      os::Share::kDenyWrite, os::Share::kDenyAll, os::Share::kDenyWrite,
      os::Share::kDenyRead, os::Share::kDenyNone};
  const unsigned shareBits = (openMode >> 4) & 0x07;
  if (shareBits > 4) return ERROR_INVALID_PARAMETER;
  request->share = kShare[shareBits];
  return NO_ERROR;
}

// Answers the open of an existing file into `slot` from its status and an
// access check, where they say what the open would; the file itself is
// opened at its first use. False when only an open can tell.
bool OpenDeferred(const char* path, const OpenRequest& request, int slot,
                  USHORT* result) {
  os::Facts facts;
  os::Error error = 0;
  if (!os::Probe(path, request.access, &facts, &error)) return false;
  if (error != 0) {
    *result = os::ResultOf(error, os::Op::kOpen);
  } else if (request.access != os::Access::kRead && facts.readOnly) {
    *result = ERROR_ACCESS_DENIED;
  } else {
    const std::size_t length = std::strlen(path);
    OpenFile& open = gFiles[slot];
    open.path = gPaths[slot];
    std::memcpy(open.path, path, length + 1);
    open.used = open.deferred = open.factsFresh = true;
    open.file = os::kNoFile;
    open.access = request.access;
    open.share = request.share;
    open.facts = facts;
    *result = NO_ERROR;
  }
  return true;
}

// Opened for writing (the journal too, where nothing was copied to its
// medium), a file is written out with the copies before the run says that
// the medium may be taken out.
void NoteWriting(const char* path, const OpenRequest& request,
                 const os::Facts& facts) {
  char directory[core::kNativePathSize];
  const char* name = nullptr;
  if (request.access != os::Access::kRead &&
      os::SplitFilePath(path, directory, sizeof directory, &name))
    core::RecordWritten(facts.device, directory[0] == '\0' ? "." : directory);
}

// Opens `path` now as `request` says; `existed` false when it made the
// file.
USHORT OpenNow(const char* path, const OpenRequest& request, os::File* file,
               bool* existed) {
  const os::Access access = request.access;
  const os::Share share = request.share;
  *existed = true;
  os::Error error = 0;
  if (request.ifExists == 2) {
    // Truncation cannot wait for the checks after the open. A file without
    // any write bit is read-only, for root as well.
    os::Facts facts;
    error = os::StatusOf(path, true, &facts);
    if (error == 0) {
      if (facts.kind != os::Kind::kRegular || facts.readOnly)
        return ERROR_ACCESS_DENIED;
    } else if (request.ifMissing == 1 &&
               os::ResultOf(error, os::Op::kStatus) == ERROR_FILE_NOT_FOUND) {
      *existed = false;
    } else {
      return os::ResultOf(error, os::Op::kStatus);
    }
    error =
        os::Open(path, access, os::Disposition::kTruncate, file, 0666, share);
  } else if (request.ifExists == 0) {
    *existed = false;
    error =
        os::Open(path, access, os::Disposition::kCreateNew, file, 0666, share);
  } else {
    error =
        os::Open(path, access, os::Disposition::kExisting, file, 0666, share);
    if (error != 0 && request.ifMissing == 1 &&
        os::ResultOf(error, os::Op::kOpen) == ERROR_FILE_NOT_FOUND) {
      *existed = false;
      error = os::Open(path, access, os::Disposition::kCreateNew, file, 0666,
                       share);
    }
  }
  // A file to be made in a directory that is missing: 3, as on every system.
  if (error != 0)
    return os::ResultOf(error, *existed ? os::Op::kOpen : os::Op::kCreate);
  return NO_ERROR;
}

}  // namespace

USHORT DosOpen(const char* name, HFILE* handle, USHORT* action, ULONG, USHORT,
               USHORT openFlag, USHORT openMode, ULONG) {
  *handle = kNoHandle;
  OpenRequest request;
  if (const USHORT bad = DecodeOpen(openFlag, openMode, &request);
      bad != NO_ERROR)
    return bad;
  const unsigned ifExists = request.ifExists;
  const os::Access access = request.access;
  char path[core::kNativePathSize];
  const USHORT result = core::ResolvePath(name, path, sizeof path);
  if (result != NO_ERROR) return result;
  int slot = 0;
  while (slot < kHandleSlots && gFiles[slot].used) ++slot;
  if (slot == kHandleSlots) return ERROR_TOO_MANY_OPEN_FILES;

  USHORT deferred = NO_ERROR;
  if (ifExists == 1 && request.ifMissing == 0 && gLazyOpens &&
      OpenDeferred(path, request, slot, &deferred)) {
    if (deferred != NO_ERROR) return deferred;
    NoteWriting(path, request, gFiles[slot].facts);
    *handle = static_cast<HFILE>(slot);
    if (action != nullptr) *action = 1;
    return NO_ERROR;
  }
  bool existed = true;
  os::File file = os::kNoFile;
  if (const USHORT opened = OpenNow(path, request, &file, &existed);
      opened != NO_ERROR)
    return opened;
  OpenFile& open = gFiles[slot];
  const os::Error error = os::StatusOfFile(file, &open.facts);
  if (error != 0) {
    os::Close(file);
    return os::ResultOf(error, os::Op::kStatus);
  }
  const bool writing = access != os::Access::kRead;
  if (open.facts.kind != os::Kind::kRegular ||
      (writing && existed && ifExists == 1 && open.facts.readOnly)) {
    os::Close(file);
    return ERROR_ACCESS_DENIED;
  }
  open.used = open.factsFresh = true;
  open.deferred = false;
  open.file = file;
  NoteWriting(path, request, open.facts);
  *handle = static_cast<HFILE>(slot);
  if (action != nullptr) *action = !existed ? 2 : ifExists == 2 ? 3 : 1;
  return NO_ERROR;
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* actual) {
  *actual = 0;
  OpenFile* open = FileOf(handle);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (const USHORT ready = Ready(*open); ready != NO_ERROR) return ready;
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    std::size_t got = 0;
    const os::Error error =
        os::Read(open->file, bytes + done, count - done, &got);
    if (error != 0) {
      *actual = static_cast<USHORT>(done);
      return os::ResultOf(error, os::Op::kRead);
    }
    if (got == 0) break;
    done += got;
  }
  *actual = static_cast<USHORT>(done);
  return NO_ERROR;
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count,
                USHORT* written) {
  *written = 0;
  OpenFile* open = FileOf(handle);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (const USHORT ready = Ready(*open); ready != NO_ERROR) return ready;
  open->factsFresh = false;
  std::size_t done = 0;
  const os::Error error =
      os::WriteAll(open->file, static_cast<const char*>(buffer), count, &done);
  *written = static_cast<USHORT>(done);
  return error == 0 ? NO_ERROR : os::ResultOf(error, os::Op::kWrite);
}

USHORT DosChgFilePtr(HFILE handle, std::int64_t distance, USHORT method,
                     std::uint64_t* newPosition) {
  OpenFile* open = FileOf(handle);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (method > 2) return ERROR_INVALID_PARAMETER;
  if (const USHORT ready = Ready(*open); ready != NO_ERROR) return ready;
  std::uint64_t position = 0;
  const os::Error error =
      os::Seek(open->file, distance, static_cast<int>(method), &position);
  if (error != 0) return os::ResultOf(error, os::Op::kSeek);
  if (newPosition != nullptr) *newPosition = position;
  return NO_ERROR;
}

USHORT DosClose(HFILE handle) {
  OpenFile* open = FileOf(handle);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  const os::Error error = open->deferred ? 0 : os::Close(open->file);
  open->file = os::kNoFile;
  open->used = open->deferred = open->factsFresh = false;
  return error == 0 ? NO_ERROR : os::ResultOf(error, os::Op::kClose);
}

USHORT DosBufReset(HFILE handle) {
  if (handle != kNoHandle) {
    OpenFile* open = FileOf(handle);
    if (open == nullptr) return ERROR_INVALID_HANDLE;
    if (const USHORT ready = Ready(*open); ready != NO_ERROR) return ready;
    const os::Error error = os::FlushFile(open->file);
    return error == 0 ? NO_ERROR : os::ResultOf(error, os::Op::kFlush);
  }
  USHORT result = NO_ERROR;
  bool flushAll = gWrittenOverflow;
  for (int i = 0; i < gWrittenCount; ++i) {
    const os::Error error = os::FlushFileSystemOf(gWritten[i].directory);
    if (error == 0) continue;
    // The directory may have gone while its file system remains: flush
    // them all rather than leave data unwritten.
    flushAll = true;
    os::Facts facts;
    if (os::StatusOf(gWritten[i].directory, true, &facts) == 0 &&
        result == NO_ERROR)
      result = os::ResultOf(error, os::Op::kFlush);
  }
  if (flushAll) os::FlushAll();
  gWrittenCount = 0;
  gWrittenOverflow = false;
  return result;
}

USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* buffer,
                    USHORT bufferLength) {
  OpenFile* open = FileOf(handle);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (level != 1) return ERROR_INVALID_PARAMETER;
  if (bufferLength < sizeof(FILESTATUS)) return ERROR_BUFFER_OVERFLOW;
  os::Facts facts;
  const USHORT result = FactsOf(*open, &facts);
  open->factsFresh = false;
  if (result != NO_ERROR) return result;
  core::StatusFromFacts(facts, buffer);
  return NO_ERROR;
}

USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* buffer,
                      USHORT bufferLength) {
  OpenFile* open = FileOf(handle);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (level != 1) return ERROR_INVALID_PARAMETER;
  if (bufferLength < sizeof(FILESTATUS)) return ERROR_BUFFER_OVERFLOW;
  os::Facts facts;
  const bool known = FactsOf(*open, &facts) == NO_ERROR;
  open->factsFresh = false;
  os::Stamp stamps[2];
  const os::Stamp* set[2] = {nullptr, nullptr};
  core::StampsToSet(*buffer, known ? &facts : nullptr, stamps, set);
  if (set[0] == nullptr && set[1] == nullptr) return NO_ERROR;
  if (const USHORT ready = Ready(*open); ready != NO_ERROR) return ready;
  const os::Error error = os::SetTimes(open->file, set[0], set[1]);
  return error == 0 ? NO_ERROR : os::ResultOf(error, os::Op::kTimes);
}

USHORT DosDelete(const char* name, ULONG) {
  char path[core::kNativePathSize];
  const USHORT result = core::ResolvePath(name, path, sizeof path);
  if (result != NO_ERROR) return result;
  const os::Error error = os::Remove(path);
  return error == 0 ? NO_ERROR : os::ResultOf(error, os::Op::kRemove);
}

USHORT DosMkDir(const char* name, ULONG) {
  char path[core::kNativePathSize];
  const USHORT result = core::ResolvePath(name, path, sizeof path);
  if (result != NO_ERROR) return result;
  const os::Error error = os::MakeDir(path);
  return error == 0 ? NO_ERROR : os::ResultOf(error, os::Op::kCreate);
}

USHORT DosRmDir(const char* name, ULONG) {
  char path[core::kNativePathSize];
  const USHORT result = core::ResolvePath(name, path, sizeof path);
  if (result != NO_ERROR) return result;
  const os::Error error = os::RemoveDir(path);
  return error == 0 ? NO_ERROR : os::ResultOf(error, os::Op::kRemove);
}

namespace {

// What IdentifyPath tells of a name, from its facts.
void IdentityOf(const os::Facts& facts, PathKind* kind, FILEID* id) {
  *kind = facts.kind == os::Kind::kDirectory ? PathKind::kDirectory
          : facts.kind == os::Kind::kRegular ? PathKind::kFile
                                             : PathKind::kOther;
  *id = FILEID{facts.device, facts.inode};
}

}  // namespace

USHORT IdentifyPath(const char* name, PathKind* kind, FILEID* id) {
  char path[core::kNativePathSize];
  const USHORT result = core::ResolvePath(name, path, sizeof path);
  if (result != NO_ERROR) return result;
  if (path[0] == '\0') std::memcpy(path, ".", 2);
  os::Facts facts;
  const os::Error error = os::StatusOf(path, false, &facts);
  if (error != 0) return os::ResultOf(error, os::Op::kList);
  IdentityOf(facts, kind, id);
  return NO_ERROR;
}

USHORT HoldDirectory(const char* name, bool listed, PathKind* kind,
                     FILEID* id) {
  char path[core::kNativePathSize];
  const USHORT result = core::ResolvePath(name, path, sizeof path);
  if (result != NO_ERROR) return result;
  if (path[0] == '\0') std::memcpy(path, ".", 2);
  os::Facts facts;
  const os::Error error = os::HoldDirectory(path, listed, &facts);
  if (error != 0) return os::ResultOf(error, os::Op::kList);
  IdentityOf(facts, kind, id);
  return NO_ERROR;
}

void LetGoOfDirectory(const char* name) {
  char path[core::kNativePathSize];
  if (core::ResolvePath(name, path, sizeof path) != NO_ERROR) return;
  if (path[0] == '\0') std::memcpy(path, ".", 2);
  os::LetGoOfDirectory(path);
}

USHORT OpenExisting(USHORT mode, HFILE* handle, const char* name) {
  USHORT action = 0;
  return DosOpen(name, handle, &action, 0, 0, kOpenExisting, mode, 0);
}

USHORT CreateOrReplace(USHORT mode, HFILE* handle, const char* name) {
  USHORT action = 0;
  return DosOpen(name, handle, &action, 0, 0, kCreateOrTruncate, mode, 0);
}

USHORT OpenForAppending(HFILE* handle, const char* name) {
  return OpenExisting(kModeAppendDenyNone, handle, name);
}

USHORT ReadBlock(HFILE handle, USHORT count, void* buffer, USHORT* actual) {
  return DosRead(handle, buffer, count, actual);
}

USHORT WriteBlock(HFILE handle, USHORT count, const void* buffer,
                  USHORT* written) {
  return DosWrite(handle, buffer, count, written);
}

USHORT SeekFile(HFILE handle, USHORT method, std::uint64_t* newPosition,
                std::int64_t distance) {
  return DosChgFilePtr(handle, distance, method, newPosition);
}

USHORT CloseFile(HFILE handle) { return DosClose(handle); }

void KeepOutOfSync(HFILE handle) {
  OpenFile* open = FileOf(handle);
  if (open == nullptr || FactsOf(*open, &gKept) != NO_ERROR) return;
  gKeptOut = true;
  gKeptNamed = gKept.identified && !open->deferred &&
               os::ListedNameOf(open->file, gKeptName, sizeof gKeptName);
}

bool IsKeptOut(HFILE handle) {
  OpenFile* open = FileOf(handle);
  if (!gKeptOut || open == nullptr) return false;
  // Fresh facts stay fresh: the query that follows still finds them.
  os::Facts facts;
  if (FactsOf(*open, &facts) != NO_ERROR) return false;
  if (facts.identified || !open->deferred) return core::KeptOut(facts);
  // Answered by name alone: its identity is asked only where the name
  // could be the journal's.
  const char* name = std::strrchr(open->path, os::NativeSeparator());
  name = name != nullptr ? name + 1 : open->path;
  os::Facts identity;
  return core::MayBeKeptOut(name, facts) &&
         os::StatusOf(open->path, true, &identity) == 0 &&
         core::StillTheFile(facts, identity) && core::KeptOut(identity);
}

bool IsKeptOutName(const char* name) {
  if (!gKeptOut) return false;
  char path[core::kNativePathSize];
  os::Facts facts;
  return HostPath(name, path, sizeof path) == NO_ERROR &&
         os::StatusOf(path, true, &facts) == 0 && core::KeptOut(facts);
}

int DrivesNotReady() { return gDrivesNotReady; }

bool DriveNotReadyFor(const char* path) {
  return rules::HasDrive(path, std::strlen(path)) &&
         gDriveNotReady[(path[0] & ~0x20) - 'A'];
}

void core::UseLazyOpens(bool lazy) { gLazyOpens = lazy; }

USHORT HostPath(const char* path, char* out, std::size_t capacity) {
  return ResultOfMapping(
      os::NativePath(path, std::strlen(path), out, capacity));
}

USHORT ErrorFromErrno(int error) {
  return os::ResultOf(error, os::Op::kStatus);
}
