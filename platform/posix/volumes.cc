// Only POSIX primitives below the seam of os.h, those that tell what a
// volume allows: its free room, the process's own limit on a file's size,
// the largest file its file system holds, whether its names ignore letter
// case and which of its names it marks hidden. Nothing else belongs here: the
// table of system calls, errors, paths, the time zone and the process are in
// posix/system.cc, files and flushes in posix/files.cc, listings in
// posix/listings.cc, the terminal and the signals in posix/console.cc.
// Windows keeps its marks in windows/listings.cc (MarkedHidden) and has no
// watch on a copy's input (WatchWrites, in windows/volumes.cc too).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#if TARNIS_HAVE_STATFS_TYPE
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#if TARNIS_HAVE_FS_IOC_GETFLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if TARNIS_HAVE_MOUNTINFO
#include <sys/sysmacros.h>
#endif
#if TARNIS_HAVE_FAT_ATTRIBUTES
#include <linux/msdos_fs.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/os.h"
#include "platform/posix/calls.h"
#include "platform/rules.h"

namespace os {

// ---------------------------------------------------------------------------
// Volumes

Error VolumeOf(const char* directory, Volume* volume) {
  struct statvfs st;
  if (RetryInterrupted([&] { return Calls().statvfs(directory, &st); }) != 0)
    return errno;
  const std::uint64_t unit = st.f_frsize > 0 ? st.f_frsize : st.f_bsize;
  volume->freeBytes = std::uint64_t{st.f_bfree} * unit;
  volume->unit = st.f_bsize;
  return 0;
}

std::uint64_t ProcessFileLimit() {
  constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();
  struct rlimit limit;
  if (Calls().getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<off_t>::max()))
    return kNoLimit;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

#if TARNIS_HAVE_STATFS_TYPE && TARNIS_HAVE_MOUNTINFO
namespace {

// True when the mount line `line` of /proc/self/mountinfo ("ID PARENT
// MAJOR:MINOR ROOT POINT OPTIONS [TAGS] - TYPE SOURCE OPTIONS") is of
// `device` and `type`.
bool MountLineIs(std::string_view line, dev_t device, std::string_view type) {
  for (int field = 0; field < 2; ++field) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    line.remove_prefix(space + 1);
  }
  const char* end = line.data() + line.size();
  unsigned major = 0;
  unsigned minor = 0;
  auto parsed = std::from_chars(line.data(), end, major);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ':')
    return false;
  parsed = std::from_chars(parsed.ptr + 1, end, minor);
  if (parsed.ec != std::errc() || makedev(major, minor) != device) return false;
  // Paths in the line have their spaces escaped, so " - " is the separator.
  const std::size_t separator = line.find(" - ");
  if (separator == std::string_view::npos) return false;
  line.remove_prefix(separator + 3);
  return line.substr(0, line.find(' ')) == type;
}

// True when the mount of `device` has the file system type `type` as
// /proc/self/mountinfo names it. A line too long for the buffer is passed
// over: what cannot be read is not known.
bool MountTypeIs(dev_t device, std::string_view type) {
  const int fd = RetryInterrupted([] {
    return Calls().open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
  });
  if (fd < 0) return false;
  char buffer[4096];
  std::size_t held = 0;
  bool skipping = false;  // through the rest of a line too long to hold
  bool found = false;
  while (!found) {
    const ssize_t n = RetryInterrupted(
        [&] { return Calls().read(fd, buffer + held, sizeof buffer - held); });
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::string_view rest(buffer, held);
    for (std::size_t end = rest.find('\n');
         !found && end != std::string_view::npos; end = rest.find('\n')) {
      if (!skipping) found = MountLineIs(rest.substr(0, end), device, type);
      skipping = false;
      rest.remove_prefix(end + 1);
    }
    if (rest.size() == sizeof buffer) {
      skipping = true;
      held = 0;
    } else {
      std::memmove(buffer, rest.data(), rest.size());
      held = rest.size();
    }
  }
  Calls().close(fd);
  return found;
}

}  // namespace
#endif

// Only file systems with a limit below what a copy may bring: FAT mounted
// by the kernel (4 GiB - 1) or by the FUSE FAT driver (2 GiB; it says EPERM
// past that, as it does when full). Where the type cannot be read, none.
std::uint64_t LargestFileOn(const char* directory) {
#if TARNIS_HAVE_STATFS_TYPE
  struct statfs volume;
  if (RetryInterrupted([&] { return Calls().statfs(directory, &volume); }) != 0)
    return 0;
  if (volume.f_type == MSDOS_SUPER_MAGIC) return (std::uint64_t{1} << 32) - 1;
#if TARNIS_HAVE_MOUNTINFO
  struct stat st;
  if (volume.f_type == FUSE_SUPER_MAGIC &&
      RetryInterrupted(
          [&] { return Calls().fstatat(AT_FDCWD, directory, &st, 0); }) == 0 &&
      MountTypeIs(st.st_dev, "fuse.fusefat"))
    return std::uint64_t{1} << 31;
#endif
  return 0;
#else
  // Not known. pathconf's _PC_FILESIZEBITS is no answer: glibc gives 32 bits
  // for file systems it does not know, tmpfs among them; and statvfs tells
  // the size of the medium, which a copy too large for it meets as a full
  // medium anyway.
  (void)directory;
  return 0;
#endif
}

// The file systems that sticks and shares come with find names whatever
// their case; a FUSE driver may do either. A directory of ext4, f2fs or
// tmpfs may have been made to ignore case on its own. Where the type
// cannot be read, the medium is asked.
CaseRule CaseRuleOf(const char* directory) {
#if TARNIS_HAVE_STATFS_TYPE
  constexpr long kIgnoring[] = {
      0x7366746E /* NTFS */, 0x5346544E /* NTFS, older driver */,
      SMB_SUPER_MAGIC, static_cast<long>(0xFE534D42u) /* SMB2 */,
      static_cast<long>(0xFF534D42u) /* CIFS */};
  struct statfs volume;
  if (RetryInterrupted([&] { return Calls().statfs(directory, &volume); }) != 0)
    return CaseRule::kTells;
  const long type = static_cast<long>(volume.f_type);
  // FAT and exFAT hold one name of each kind; the others may hold more.
  if (type == MSDOS_SUPER_MAGIC || type == 0x2011BAB0)
    return CaseRule::kIgnoresOne;
  for (const long ignoring : kIgnoring) {
    if (type == ignoring) return CaseRule::kIgnores;
  }
  if (type == FUSE_SUPER_MAGIC) return CaseRule::kAsk;
#if TARNIS_HAVE_FS_IOC_GETFLAGS
#ifndef FS_CASEFOLD_FL
  constexpr int FS_CASEFOLD_FL = 0x40000000;
#endif
  const int fd = RetryInterrupted([&] {
    return Calls().open(
        directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
        0);
  });
  if (fd < 0) return CaseRule::kTells;
  int flags = 0;
  const bool folding =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  Calls().close(fd);
  return folding ? CaseRule::kIgnores : CaseRule::kTells;
#else
  return CaseRule::kTells;
#endif
#else
  (void)directory;
  return CaseRule::kAsk;
#endif
}

// ---------------------------------------------------------------------------
// Marks of the medium

#if TARNIS_HAVE_FAT_ATTRIBUTES && TARNIS_HAVE_STATFS_TYPE
namespace {

#ifndef EXFAT_SUPER_MAGIC
#define EXFAT_SUPER_MAGIC 0x2011BAB0
#endif
#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

// Whether the volume last asked, and which it was, keeps the marks; the
// names of a listing nearly always lie on one volume.
struct MarkedVolume {
  bool asked = false;
  std::uint64_t device = 0;
  bool marks = false;
};
MarkedVolume gMarked;

bool MayKeepMarks(int directory) {
  struct statfs volume;
  if (Calls().fstatfs(directory, &volume) != 0) return false;
  // FAT's drivers (vfat, msdos), exFAT's, and FUSE, where a FAT driver in
  // user space may answer: only the ask tells.
  return volume.f_type == MSDOS_SUPER_MAGIC ||
         volume.f_type == EXFAT_SUPER_MAGIC ||
         volume.f_type == FUSE_SUPER_MAGIC;
}

}  // namespace

bool MarkedHidden(const Listing& listing, const char* name,
                  const Facts& facts) {
  if (facts.kind != Kind::kRegular && facts.kind != Kind::kDirectory)
    return false;
  if (!gMarked.asked || gMarked.device != facts.device) {
    gMarked = {true, facts.device, MayKeepMarks(Fd(listing.handle))};
  }
  if (!gMarked.marks) return false;
  const int fd = RetryInterrupted([&] {
    return Calls().openat(
        Fd(listing.handle), name,
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0) return false;
  std::uint32_t attributes = 0;
  const int asked = Calls().fatAttributes(fd, &attributes);
  const int error = errno;
  Calls().close(fd);
  if (asked != 0) {
    // A driver that does not answer keeps no marks there (the names alone
    // tell then); any other failure is this name's alone.
    if (error == ENOTTY || error == ENOSYS || error == EINVAL ||
        error == EOPNOTSUPP)
      gMarked.marks = false;
    return false;
  }
  return (attributes & (ATTR_HIDDEN | ATTR_SYS)) != 0;
}
void ForgetMarkedVolume() { gMarked = MarkedVolume{}; }
#else
// Without FAT's ioctl the names alone tell what is the system's.
bool MarkedHidden(const Listing&, const char*, const Facts&) { return false; }
void ForgetMarkedVolume() {}
#endif

// ---------------------------------------------------------------------------
// Writes watched

#if TARNIS_HAVE_INOTIFY && TARNIS_HAVE_STATFS_TYPE
namespace {

constexpr std::uint32_t kWritten = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// The run's one queue of events (opened at the first watch) and the watch
// in hand.
int gWatchQueue = -1;
int gWatch = -1;

// Each device seen and whether its file system keeps a change time that a
// write moves: FAT keeps none, and its FUSE driver answers the last write
// for it. A FUSE driver is taken for one that may not.
struct WatchedDevice {
  dev_t device;
  bool watch;
};
WatchedDevice gDevices[8];
int gDeviceCount = 0;

bool MediumNeedsWatch(int fd, dev_t device) {
  for (int i = 0; i < gDeviceCount; ++i)
    if (gDevices[i].device == device) return gDevices[i].watch;
  struct statfs volume;
  constexpr long kExfatMagic = 0x2011BAB0;
  const bool watch =
      RetryInterrupted([&] { return Calls().fstatfs(fd, &volume); }) == 0 &&
      (volume.f_type == MSDOS_SUPER_MAGIC ||
       volume.f_type == FUSE_SUPER_MAGIC ||
       static_cast<long>(volume.f_type) == kExfatMagic);
  if (gDeviceCount < static_cast<int>(sizeof gDevices / sizeof gDevices[0]))
    gDevices[gDeviceCount++] = {device, watch};
  return watch;
}

}  // namespace

bool WatchWrites(File file, const Facts& facts) {
  const int fd = Fd(file);
  if (gWatch >= 0) WritesSeen();
  if (!MediumNeedsWatch(fd, static_cast<dev_t>(facts.device))) return false;
  if (gWatchQueue < 0) {
    gWatchQueue = Calls().inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (gWatchQueue < 0) return false;
  }
  // The open file itself, whatever its name is now.
  static constexpr char kOwnFiles[] = "/proc/self/fd/";
  constexpr std::size_t kLead = sizeof kOwnFiles - 1;
  char self[32];
  std::memcpy(self, kOwnFiles, kLead);
  self[kLead + rules::PutDecimal(static_cast<unsigned>(fd), self + kLead,
                                 sizeof self - kLead - 1)] = '\0';
  gWatch = Calls().inotify_add_watch(gWatchQueue, self, kWritten);
  return gWatch >= 0;
}

bool WritesSeen() {
  if (gWatch < 0) return false;
  bool seen = false;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = RetryInterrupted(
        [&] { return Calls().read(gWatchQueue, events, sizeof events); });
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->wd == gWatch && (event->mask & kWritten) != 0) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  Calls().inotify_rm_watch(gWatchQueue, gWatch);
  gWatch = -1;
  return seen;
}
#else
// No way to watch here: the change time, size and last-write time tell.
bool WatchWrites(File, const Facts&) { return false; }
bool WritesSeen() { return false; }
#endif

}  // namespace os
