// The parts that copies cut short leave behind: a copy writes into a hidden
// name beside its destination (".NAME.tarnis-PID-N", copy.cc's
// BuildTempPath), and a rewrite in place holds the file itself under such a
// name while it has only part of its data. A run killed meanwhile (a power
// cut, a pulled stick) leaves the part, and for a rewrite in place no file
// by the name at all, which must never pass for a file the user removed.

#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/core.h"
#include "platform/run_state.h"

namespace {

constexpr char kMark[] = ".tarnis-";
constexpr std::size_t kMarkLength = sizeof kMark - 1;

// Where the mark of a part begins in `entry`, a name in a directory, when it
// has the exact form of one: a dot, a name, the mark, a process and a count;
// null otherwise.
const char* MarkOfPart(const char* entry) {
  if (entry[0] != '.') return nullptr;
  const char* mark = nullptr;
  for (const char* p = std::strstr(entry + 1, kMark); p != nullptr;
       p = std::strstr(p + 1, kMark))
    mark = p;
  if (mark == nullptr || mark == entry + 1) return nullptr;
  const char* p = mark + kMarkLength;
  for (int field = 0; field < 2; ++field) {
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) return nullptr;
    while (std::isdigit(static_cast<unsigned char>(*p)) != 0) ++p;
    if (field == 0 && *p++ != '-') return nullptr;
  }
  return *p == '\0' ? mark : nullptr;
}

// True when `entry` is a part made for `name`: the name whole, or cut where
// the part's name would not fit (and then never inside a UTF-8 character,
// so up to three bytes short of the longest).
bool PartOf(const char* entry, const char* name) {
  const char* mark = MarkOfPart(entry);
  if (mark == nullptr) return false;
  const std::size_t entryLength = std::strlen(entry);
  const std::size_t stem = static_cast<std::size_t>(mark - (entry + 1));
  const std::size_t nameLength = std::strlen(name);
  if (stem > nameLength || std::memcmp(entry + 1, name, stem) != 0)
    return false;
  return stem == nameLength || entryLength + 3 >= core::kMaxNameLength;
}

// True when a part with these facts was left by a run before this one: one
// written to since the run began may be another run's copy at work. The
// two seconds are a FAT medium's step.
bool LeftBefore(const os::Facts& facts) {
  std::int64_t& began = core::gRun.began;
  if (began == 0) began = static_cast<std::int64_t>(std::time(nullptr));
  return facts.kind == os::Kind::kRegular && facts.write.seconds + 2 < began;
}

// Gathers every part of ours that a listing gives into the run's slots;
// false, to stop it, when they are full.
bool Gather(void* context, const char* entry, os::Kind) {
  auto& run = *static_cast<core::RunState*>(context);
  if (MarkOfPart(entry) == nullptr) return true;
  if (run.partsCount == core::kPartSlots) {
    run.partsListed = false;
    return false;
  }
  std::memcpy(run.parts[run.partsCount++], entry, std::strlen(entry) + 1);
  return true;
}

os::Listing gRoom;

}  // namespace

bool ClearPartsOf(const char* path, char (&part)[256]) {
  part[0] = '\0';
  char native[core::kNativePathSize];
  if (core::ResolvePath(path, native, sizeof native) != NO_ERROR) return false;
  char directory[core::kNativePathSize];
  const char* name = nullptr;
  if (!os::SplitFilePath(native, directory, sizeof directory, &name) ||
      name[0] == '\0')
    return false;
  // The current directory is "" to the program, "." to a listing.
  const char* listed = directory[0] != '\0' ? directory : ".";
  // One listing serves every name of the directory: a folder the user
  // emptied asks for each of its names in turn.
  core::RunState& run = core::gRun;
  if (!run.partsListed || std::strcmp(run.partsDirectory, listed) != 0) {
    run.partsCount = 0;
    run.partsListed = true;
    os::ListNames(listed, &gRoom, Gather, &run);
    std::memcpy(run.partsDirectory, listed, std::strlen(listed) + 1);
  }
  const std::size_t nameAt = static_cast<std::size_t>(name - native);
  bool found = false;
  for (int i = 0; i < run.partsCount; ++i) {
    if (!PartOf(run.parts[i], name)) continue;
    if (!found) std::memcpy(part, run.parts[i], std::strlen(run.parts[i]) + 1);
    found = true;
    const std::size_t length = std::strlen(run.parts[i]);
    if (nameAt + length >= sizeof native) continue;
    std::memcpy(native + nameAt, run.parts[i], length + 1);
    os::Facts facts;
    if (os::StatusOf(native, false, &facts) == 0 && LeftBefore(facts))
      os::Remove(native);
  }
  return found;
}

void core::ClearIfCutShort(const os::Listing& listing, const char* directory,
                           const char* name) {
  if (MarkOfPart(name) == nullptr) return;
  os::Facts facts;
  if (os::StatusInListing(listing, name, &facts) != 0 || !LeftBefore(facts))
    return;
  char path[kNativePathSize];
  const std::size_t dirLength = std::strlen(directory);
  const std::size_t nameLength = std::strlen(name);
  // A listed directory's path ends in its separator, but "." for the
  // current one.
  const bool bare = std::strcmp(directory, ".") == 0;
  if (bare) {
    if (nameLength >= sizeof path) return;
    std::memcpy(path, name, nameLength + 1);
  } else {
    if (dirLength + nameLength >= sizeof path) return;
    std::memcpy(path, directory, dirLength);
    std::memcpy(path + dirLength, name, nameLength + 1);
  }
  os::Remove(path);
}
