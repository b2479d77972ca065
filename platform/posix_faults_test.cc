// Faults that real media give only now and then, made on purpose through the
// table of system calls: whatever fails in the middle of a copy, the old
// file stays as it was, no temporary is left, and the copy says why. The
// faults of the final flush and of a listing that breaks off are in
// posix_flush_faults_test.cc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "options/options.h"
#include "platform/core.h"
#include "platform/platform.h"
#include "platform/posix/calls.h"
#include "sync/sync.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

// The diskette's one file as the walk finds it, and the directories of the
// pair ("src/" and "disk/" in `dir`) as the walk hands them to SyncFile.
bool FindThePair(const test::TempDir& dir, FILEFINDBUF* entry,
                 char (&sourceDir)[kPathSize], char (&targetDir)[kPathSize]) {
  HDIR search = kNoHandle;
  USHORT count = 1;
  if (DosFindFirst((dir / "disk/*.*").c_str(), &search, 0, entry, sizeof *entry,
                   &count, 0) != NO_ERROR)
    return false;
  DosFindClose(search);
  snprintf(sourceDir, sizeof sourceDir, "%s/", (dir / "src").c_str());
  snprintf(targetDir, sizeof targetDir, "%s/", (dir / "disk").c_str());
  return true;
}

// State of the faulty calls: captureless lambdas cannot hold their own.
int gTempFd = -1;  // the temporary, created exclusively
bool gShortWriteDone = false;
bool gStatusFailed = false;  // a fault that strikes once

// The kernel's copy is refused, so the data goes through read and write.
void NoKernelCopy([[maybe_unused]] os::PosixCalls& calls) {
#if TARNIS_HAVE_COPY_FILE_RANGE
  calls.copy_file_range = [](int, off64_t*, int, off64_t*, std::size_t,
                             unsigned) -> ssize_t {
    errno = ENOSYS;
    return -1;
  };
#endif
}

// Notes the descriptor of the temporary as it is made.
void WatchTemporary(os::PosixCalls& calls) {
  gTempFd = -1;
  calls.open = [](const char* path, int flags, mode_t mode) {
    const int fd = ::open(path, flags, mode);
    if ((flags & O_EXCL) != 0) gTempFd = fd;
    return fd;
  };
  calls.openat = [](int directory, const char* path, int flags, mode_t mode) {
    const int fd = ::openat(directory, path, flags, mode);
    if ((flags & O_EXCL) != 0) gTempFd = fd;
    return fd;
  };
}

struct Fault {
  const char* what;
  void (*install)(os::PosixCalls& calls);
  USHORT expected;  // NO_ERROR: the copy still succeeds, whole
};

const Fault kFaults[] = {
    {"the temporary's close fails (the last write-back)",
     [](os::PosixCalls& calls) {
       WatchTemporary(calls);
       calls.close = [](int fd) {
         const int result = ::close(fd);
         if (fd != gTempFd) return result;
         errno = EIO;
         return -1;
       };
     },
     ERROR_GEN_FAILURE},
    {"the rename fails",
     [](os::PosixCalls& calls) {
       calls.rename = [](const char*, const char*) {
         errno = EACCES;
         return -1;
       };
       calls.renameat = [](int, const char*, int, const char*) {
         errno = EACCES;
         return -1;
       };
     },
     ERROR_ACCESS_DENIED},
    {"setting the temporary's dates fails",
     [](os::PosixCalls& calls) {
       calls.futimens = [](int, const timespec*) {
         errno = EPERM;
         return -1;
       };
     },
     ERROR_ACCESS_DENIED},
    {"reading the original fails",
     [](os::PosixCalls& calls) {
       NoKernelCopy(calls);
       calls.read = [](int, void*, std::size_t) -> ssize_t {
         errno = EIO;
         return -1;
       };
     },
     ERROR_GEN_FAILURE},
#if TARNIS_HAVE_COPY_FILE_RANGE
    {"the kernel's copy fails",
     [](os::PosixCalls& calls) {
       calls.copy_file_range = [](int, off64_t*, int, off64_t*, std::size_t,
                                  unsigned) -> ssize_t {
         errno = EIO;
         return -1;
       };
     },
     ERROR_GEN_FAILURE},
#endif
    {"a write fails after a short one",
     [](os::PosixCalls& calls) {
       NoKernelCopy(calls);
       gShortWriteDone = false;
       calls.write = [](int fd, const void* data,
                        std::size_t count) -> ssize_t {
         if (gShortWriteDone) {
           errno = EIO;
           return -1;
         }
         gShortWriteDone = true;
         return ::write(fd, data, count / 2);
       };
     },
     ERROR_GEN_FAILURE},
    {"a short write is followed up, not taken for the end",
     [](os::PosixCalls& calls) {
       NoKernelCopy(calls);
       calls.write = [](int fd, const void* data,
                        std::size_t count) -> ssize_t {
         return ::write(fd, data, count > 7 ? 7 : count);
       };
     },
     NO_ERROR},
};

TEST(CopyFaultTest, OldFileStaysAndNoTemporaryIsLeft) {
  const std::string newer(100000, 'n');
  const std::time_t newTime = test::Utc(2024, 6, 1, 9, 14, 0);
  const std::time_t oldTime = test::Utc(2023, 3, 3, 3, 3, 4);
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.what);
    const test::TempDir dir;
    const std::string from = dir / "FROM.TXT";
    const std::string to = dir / "TO.TXT";
    test::WriteFile(from, newer, newTime);
    test::WriteFile(to, "the old copy", oldTime);
    fault.install(os::Calls());
    const USHORT result = DosCopy(from.c_str(), to.c_str(), 1, 0);
    os::ResetCalls();
    EXPECT_EQ(result, fault.expected);
    const std::vector<std::string> names = {"FROM.TXT", "TO.TXT"};
    EXPECT_EQ(test::ListDir(dir.path()), names) << "no temporary is left";
    if (fault.expected == NO_ERROR) {
      EXPECT_EQ(test::ContentSummary(test::ReadFile(to)),
                test::ContentSummary(newer));
      EXPECT_EQ(test::ModTime(to), newTime);
    } else {
      EXPECT_EQ(test::ReadFile(to), "the old copy");
      EXPECT_EQ(test::ModTime(to), oldTime);
    }
    EXPECT_EQ(test::ReadFile(from), newer) << "the original is untouched";
  }
}

// A source file whose status cannot be had is not a missing file, and its
// zeroed dates are not older than the target's: nothing is copied over it.
// The source's status fails where the open takes it (fstatat where the open
// is answered from the status, fstat after a real open), or later, where the
// copy looks at its input again. Without the source's date either copy could
// go the wrong way: nothing is copied, and the run says why. The first two
// strike once, so that no later look can hide a wrong decision.
TEST(CopyFaultTest, SourceWhoseStatusFailsIsNeverCopiedOver) {
  struct Case {
    const char* what;
    bool lazyOpens;
    void (*install)(os::PosixCalls& calls);
    // True: the source counts as there but unknown, so no fetch is made;
    // false: it was compared, and the copy that would update it fails.
    bool refusedAsFetch;
  };
  const Case cases[] = {
      {"the status that answers the open", true,
       [](os::PosixCalls& calls) {
         calls.fstatat = [](int directory, const char* path, struct stat* st,
                            int flags) {
           const std::size_t length = std::strlen(path);
           if (!gStatusFailed && length >= 9 &&
               std::strcmp(path + length - 9, "NOTES.TXT") == 0 &&
               std::strstr(path, "disk") == nullptr) {
             gStatusFailed = true;
             errno = EIO;
             return -1;
           }
           return ::fstatat(directory, path, st, flags);
         };
       },
       true},
      {"the status that the real open takes", false,
       [](os::PosixCalls& calls) {
         calls.fstat = [](int fd, struct stat* st) {
           if (gStatusFailed) return ::fstat(fd, st);
           gStatusFailed = true;
           errno = EIO;
           return -1;
         };
       },
       true},
      {"the copy's own look at its input, after the comparison", true,
       [](os::PosixCalls& calls) {
         calls.fstat = [](int, struct stat*) {
           errno = EIO;
           return -1;
         };
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "disk").c_str(), 0755);
    test::WriteFile(dir / "src/NOTES.TXT", "mine",
                    test::Utc(2023, 3, 3, 3, 3, 4));
    test::WriteFile(dir / "disk/NOTES.TXT", "newer",
                    test::Utc(2024, 6, 1, 9, 14, 0));
    static FILEFINDBUF entry;
    char sourceDir[kPathSize];
    char targetDir[kPathSize];
    ASSERT_TRUE(FindThePair(dir, &entry, sourceDir, targetDir));
    SyncOptions options = kDefaultOptions;
    options.ask = 0;
    options.osVersion = 0x1400;
    core::UseLazyOpens(c.lazyOpens);
    gStatusFailed = false;
    c.install(os::Calls());
    test::ScreenCapture screen;
    SyncFile(entry, sourceDir, options, entry.achName, targetDir);
    const std::string shown = screen.Take();
    os::ResetCalls();
    core::UseLazyOpens(true);
    const std::string fetchLine = std::string("   fetching ") + targetDir +
                                  "NOTES.TXT, 1 Jun 124, 9:14, +5 bytes\n";
    const std::string updateLine = std::string("   updating ") + sourceDir +
                                   "NOTES.TXT, 3 Mar 123, 3:03, +1 bytes\n";
    EXPECT_EQ(shown,
              (c.refusedAsFetch ? fetchLine : updateLine) + "Copy Error 31\n");
    EXPECT_EQ(test::ReadFile(dir / "src/NOTES.TXT"), "mine");
    EXPECT_EQ(test::ReadFile(dir / "disk/NOTES.TXT"), "newer");
    EXPECT_EQ(options.failedCount, 1);
    EXPECT_EQ(options.fetchedCount + options.updatedCount, 0);
  }
}

// A file saved by another program while its copy runs, in the middle of the
// copy: the kernel's copy moves part of it, then a second process saves it
// the way `gSave` says, and the copy goes on with what is there now.
// kCutTimesLater: cut short the way a program that rewrites it begins
// (O_TRUNC), seen as the kernel shows a large file while it frees the old
// data: the new size already, the old last-write and change times still.
enum class Save { kSameSizeDateKept, kGrown, kRenamedOver, kCutTimesLater };
Save gSave = Save::kSameSizeDateKept;
int gSavesLeft = 0;
char gSavedPath[4096];
constexpr std::size_t kCopySize = 40 << 10;
bool gTimesLag = false;
struct stat gTimesShown {};

void ShowOldTimes(struct stat* status) {
  if (gTimesLag && status->st_dev == gTimesShown.st_dev &&
      status->st_ino == gTimesShown.st_ino) {
    status->st_mtim = gTimesShown.st_mtim;
    status->st_ctim = gTimesShown.st_ctim;
  }
}

void WholeFile(const char* path, char letter, std::size_t size) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string data(size, letter);
  if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size))
    _exit(1);
  ::close(fd);
}

void SaveFromAnotherProcess() {
  if (gSave == Save::kCutTimesLater) {
    ::stat(gSavedPath, &gTimesShown);
    gTimesLag = true;
  }
  const pid_t child = fork();
  if (child == 0) {
    struct stat before {};
    ::stat(gSavedPath, &before);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    switch (gSave) {
      case Save::kSameSizeDateKept:  // as `cp -p` onto it does
        WholeFile(gSavedPath, 'e', kCopySize);
        ::utimensat(AT_FDCWD, gSavedPath, times, 0);
        break;
      case Save::kGrown:
        WholeFile(gSavedPath, 'g', kCopySize + 100);
        break;
      case Save::kRenamedOver: {  // as editors save
        const std::string fresh = std::string(gSavedPath) + "~";
        WholeFile(fresh.c_str(), 'r', kCopySize);
        ::utimensat(AT_FDCWD, fresh.c_str(), times, 0);
        ::rename(fresh.c_str(), gSavedPath);
        break;
      }
      case Save::kCutTimesLater:
        WholeFile(gSavedPath, 'c', 0);
        break;
    }
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

// Half of the file is copied, then it is saved, in the kernel's copy or,
// where the build has none, in the read of the copy's loop.
void SaveWhileCopied(os::PosixCalls& calls) {
#if TARNIS_HAVE_COPY_FILE_RANGE
  calls.copy_file_range = [](int in, off64_t* inOffset, int out,
                             off64_t* outOffset, std::size_t length,
                             unsigned flags) -> ssize_t {
    if (gSavesLeft == 0)
      return ::copy_file_range(in, inOffset, out, outOffset, length, flags);
    --gSavesLeft;
    const ssize_t done =
        ::copy_file_range(in, inOffset, out, outOffset, kCopySize / 2, flags);
    SaveFromAnotherProcess();
    return done;
  };
#else
  calls.read = [](int fd, void* buffer, std::size_t count) -> ssize_t {
    if (gSavesLeft == 0 || count < kCopySize) return ::read(fd, buffer, count);
    --gSavesLeft;
    const ssize_t done = ::read(fd, buffer, kCopySize / 2);
    SaveFromAnotherProcess();
    return done;
  };
#endif
  calls.fstat = [](int fd, struct stat* status) {
    const int result = ::fstat(fd, status);
    if (result == 0) ShowOldTimes(status);
    return result;
  };
  calls.fstatat = [](int directory, const char* path, struct stat* status,
                     int flags) {
    const int result = ::fstatat(directory, path, status, flags);
    if (result == 0) ShowOldTimes(status);
    return result;
  };
}

// The copy of a file that changes while it is copied would be neither
// version, dated as one of them: nothing is copied, and the file is taken up
// afresh. Saved again during the second try, it is in use: "Copy Error 32",
// nothing copied. A rewrite in place that sees it is left dated 1980. One
// seen in the middle of its change (its new size shown, not yet its new
// times) is in use at once: taken up again then, the copy would read that
// middle and date it as the old version.
TEST(CopyFaultTest, FileSavedWhileItIsCopiedIsNeverCopiedHalfway) {
  struct Case {
    const char* what;
    Save save;
    int saves;
    bool inPlace;  // the target on a medium too full for a second copy
    const char* secondLine;  // the target's date and the size field, or ""
                             // when the file is not taken up again
    const char* error;
  };
  const char* same = "3 Mar 123, 3:03, +0 bytes\n";
  const Case cases[] = {
      {"saved once, same size, date put back", Save::kSameSizeDateKept, 1,
       false, same, ""},
      {"saved once, grown", Save::kGrown, 1, false,
       "3 Mar 123, 3:03, +100 bytes\n", ""},
      {"saved once by a rename over it", Save::kRenamedOver, 1, false, same,
       ""},
      {"saved during every try", Save::kSameSizeDateKept, 100, false, same,
       "Copy Error 32\n"},
      {"saved during every try, rewritten in place", Save::kSameSizeDateKept,
       100, true, "1 Jan 80, 0:00, +0 bytes\n", "Copy Error 32\n"},
      {"cut short, its new times not yet shown", Save::kCutTimesLater, 1, false,
       "", "Copy Error 32\n"},
  };
  const std::time_t oldTime = test::Utc(2023, 3, 3, 3, 3, 4);
  const std::time_t newTime = test::Utc(2024, 6, 1, 9, 14, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    test::Tmpfs tmpfs;
    if (c.inPlace && !tmpfs.Mount(dir / "disk", "size=64k"))
      GTEST_SKIP() << tmpfs.why();
    if (!c.inPlace) mkdir((dir / "disk").c_str(), 0755);
    const std::string source = dir / "src/NOTES.TXT";
    const std::string target = dir / "disk/NOTES.TXT";
    test::WriteFile(source, std::string(kCopySize, 'n'), newTime);
    test::WriteFile(target, std::string(kCopySize, 'o'), oldTime);
    static FILEFINDBUF entry;
    char sourceDir[kPathSize];
    char targetDir[kPathSize];
    ASSERT_TRUE(FindThePair(dir, &entry, sourceDir, targetDir));
    SyncOptions options = kDefaultOptions;
    options.osVersion = 0x1400;
    snprintf(gSavedPath, sizeof gSavedPath, "%s", source.c_str());
    gSave = c.save;
    gSavesLeft = c.saves;
    gTimesLag = false;
    SaveWhileCopied(os::Calls());
    test::ScreenCapture screen;
    SyncFile(entry, sourceDir, options, entry.achName, targetDir);
    const std::string shown = screen.Take();
    os::ResetCalls();
    const std::string line =
        std::string("  replacing ") + targetDir + "NOTES.TXT, ";
    EXPECT_EQ(shown, line + same +
                         (c.secondLine[0] == '\0' ? "" : line + c.secondLine) +
                         c.error);
    const bool copied = c.error[0] == '\0';
    EXPECT_EQ(options.replacedCount, copied ? 1 : 0);
    EXPECT_EQ(options.failedCount, copied ? 0 : 1);
    const std::string onTarget = test::ReadFile(target);
    if (copied) {
      EXPECT_EQ(test::ContentSummary(onTarget),
                test::ContentSummary(test::ReadFile(source)))
          << "the version saved last, whole";
      EXPECT_EQ(test::ModTime(target), test::ModTime(source));
    } else if (c.inPlace) {
      EXPECT_EQ(test::ModTime(target), test::Utc(1980, 1, 1, 0, 0, 0));
    } else {
      EXPECT_EQ(onTarget, std::string(kCopySize, 'o'));
      EXPECT_EQ(test::ModTime(target), oldTime);
    }
    EXPECT_TRUE(test::Hidden(dir / "disk").empty()) << "no temporary is left";
  }
}

}  // namespace
