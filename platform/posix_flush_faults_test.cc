// Faults of flushing and listing, made on purpose through the table of
// system calls: the final flush reaches every file system the run wrote to
// or says that it failed (where the build has no flush of a whole file
// system, each copy is flushed as it is made), and a listing that breaks
// off or a flush that fails is said and counted as a failure, and under
// -k a broken listing keeps the entries of the names it did not reach. The
// faults in the middle of a copy are in posix_faults_test.cc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "options/options.h"
#include "platform/core.h"
#include "platform/platform.h"
#include "platform/posix/calls.h"
#include "sync/sync.h"
#include "tests/history_record.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

// The call that flushes a written file system: syncfs where the build has
// it, else the fsync of its directory (the files were flushed at their
// close).
void FlushFileSystemsWith(os::PosixCalls& calls, int (*flush)(int)) {
#if TARNIS_HAVE_SYNCFS
  calls.syncfs = flush;
#else
  calls.fsync = flush;
#endif
}
int FlushFileSystem(int fd) {
#if TARNIS_HAVE_SYNCFS
  return ::syncfs(fd);
#else
  return ::fsync(fd);
#endif
}

// The final flush reaches every file system that the run wrote to: a
// directory that went since (its file system stays) makes it flush all of
// them rather than leave data unwritten, and a medium that cannot write out
// what it holds is not reported as flushed. A file written through a handle
// (the journal, also where nothing was copied) is on its medium too.
int gFileSystemFlushes = 0;
int gWholeFlushes = 0;

TEST(FlushFaultTest, EveryWrittenFileSystemIsFlushedOrTheFailureSaid) {
  struct Case {
    const char* what;
    bool removeDirectory;
    bool flushFails;
    USHORT expected;
    int wholeFlushes;
    bool journalOnly = false;  // a journal written, nothing copied
  };
  const Case cases[] = {
      {"both directories there", false, false, NO_ERROR, 0},
      {"one directory gone since", true, false, NO_ERROR, 1},
      {"the medium refuses to write out", false, true, ERROR_GEN_FAILURE, 1},
      {"a journal written, nothing copied", false, false, NO_ERROR, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What earlier tests of this process wrote is flushed first, so that
    // only this case's copies are left to flush.
    DosBufReset(kNoHandle);
    const test::TempDir dir;
    test::WriteFile(dir / "SRC.TXT", "x");
    ASSERT_EQ(mkdir((dir / "GONE").c_str(), 0755), 0);
    if (c.journalOnly) {
      HFILE journal = kNoHandle;
      ASSERT_EQ(CreateOrReplace(kModeReadWriteDenyWrite, &journal,
                                (dir / "tarnis.jnl").c_str()),
                NO_ERROR);
      USHORT written = 0;
      EXPECT_EQ(WriteBlock(journal, 6, "line\r\n", &written), NO_ERROR);
      EXPECT_EQ(CloseFile(journal), NO_ERROR);
    } else {
      ASSERT_EQ(DosCopy((dir / "SRC.TXT").c_str(), (dir / "GONE/A.TXT").c_str(),
                        1, 0),
                NO_ERROR);
      ASSERT_EQ(
          DosCopy((dir / "SRC.TXT").c_str(), (dir / "B.TXT").c_str(), 1, 0),
          NO_ERROR);
    }
    if (c.removeDirectory) {
      ASSERT_EQ(unlink((dir / "GONE/A.TXT").c_str()), 0);
      ASSERT_EQ(rmdir((dir / "GONE").c_str()), 0);
    }
    gFileSystemFlushes = gWholeFlushes = 0;
    FlushFileSystemsWith(os::Calls(), c.flushFails ? [](int) {
      ++gFileSystemFlushes;
      errno = EIO;
      return -1;
    } : [](int fd) {
      ++gFileSystemFlushes;
      return FlushFileSystem(fd);
    });
    os::Calls().sync = [] { ++gWholeFlushes; };
    const USHORT result = DosBufReset(kNoHandle);
    const int flushes = gFileSystemFlushes;
    const int whole = gWholeFlushes;
    // Nothing was written since: nothing is left to flush.
    EXPECT_EQ(DosBufReset(kNoHandle), NO_ERROR);
    const int flushesAfter = gFileSystemFlushes;
    os::ResetCalls();
    EXPECT_EQ(result, c.expected);
    // Each file system written is flushed by itself or with all others.
    EXPECT_GE(flushes + whole, 1);
    if (!c.removeDirectory) {
      EXPECT_GE(flushes, 1);
    }
    EXPECT_EQ(whole, c.wholeFlushes);
    EXPECT_EQ(flushesAfter, flushes);
  }
}

// Without a flush of a whole file system, a copy is flushed as it is made:
// the file it wrote as it is closed, the directory it was renamed into
// after the rename.
#if !TARNIS_HAVE_SYNCFS
int gFileFlushes = 0;
int gDirectoryFlushes = 0;
#endif

TEST(FlushFaultTest, WithoutAFileSystemFlushEachCopyIsFlushedAsItIsMade) {
#if TARNIS_HAVE_SYNCFS
  GTEST_SKIP() << "this build flushes each written file system at the end";
#else
  const test::TempDir dir;
  test::WriteFile(dir / "SRC.TXT", "some text");
  ASSERT_EQ(mkdir((dir / "TO").c_str(), 0755), 0);
  gFileFlushes = gDirectoryFlushes = 0;
  os::Calls().fsync = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0)
      ++(S_ISDIR(st.st_mode) ? gDirectoryFlushes : gFileFlushes);
    return ::fsync(fd);
  };
  const USHORT copied =
      DosCopy((dir / "SRC.TXT").c_str(), (dir / "TO/A.TXT").c_str(), 1, 0);
  const int files = gFileFlushes;
  const int directories = gDirectoryFlushes;
  os::ResetCalls();
  EXPECT_EQ(copied, NO_ERROR);
  EXPECT_EQ(test::ReadFile(dir / "TO/A.TXT"), "some text");
  EXPECT_GE(files, 1) << "the copy's file";
  EXPECT_GE(directories, 1) << "the directory that holds its new name";
#endif
}

// Faults that a walk would otherwise end as a run in step: a listing that
// breaks off after its first batch, and a medium that cannot write out what
// was copied onto it. Each is said before the summary and fails the run.
bool gListedOnce = false;
#if TARNIS_HAVE_GETDENTS64
ssize_t (*gRealGetdents)(int fd, void* buffer, std::size_t size) = nullptr;
#endif

// A listing that breaks off: after its first batch, or, read name by name,
// where it would have ended.
void BreakListing(os::PosixCalls& calls) {
#if TARNIS_HAVE_GETDENTS64
  gRealGetdents = calls.getdents64;
  calls.getdents64 = [](int fd, void* buffer, std::size_t size) -> ssize_t {
    if (gListedOnce) {
      errno = EIO;
      return -1;
    }
    gListedOnce = true;
    return gRealGetdents(fd, buffer, size);
  };
#else
  calls.readdir = [](DIR* stream) -> dirent* {
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) errno = EIO;
    return entry;
  };
#endif
}

TEST(WalkFaultTest, BrokenListingAndFailedFlushAreSaid) {
  struct Case {
    const char* what;
    void (*install)(os::PosixCalls& calls);
    std::string said;  // %s: the target pattern
  };
  const Case cases[] = {
      {"the listing breaks off", BreakListing,
       "%s cannot be searched (31: the device does not work)\n"},
      {"the flush at the end fails",
       [](os::PosixCalls& calls) {
         FlushFileSystemsWith(calls, [](int) {
           errno = EIO;
           return -1;
         });
       },
       "What was copied cannot be written out to its medium (31: the device "
       "does not work); do not remove the medium yet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "disk").c_str(), 0755);
    test::WriteFile(dir / "disk/NEW.TXT", "new",
                    test::Utc(2024, 6, 1, 9, 14, 0));
    SyncOptions options = kDefaultOptions;
    options.ask = 0;
    options.osVersion = 0x1400;  // the system's copy, as every run has it
    snprintf(options.sourceList, sizeof options.sourceList, "%s",
             (dir / "src").c_str());
    snprintf(options.targetList, sizeof options.targetList, "%s",
             (dir / "disk").c_str());
    const std::string pattern = dir / "disk\\*.*";
    gListedOnce = false;
    c.install(os::Calls());
    test::ScreenCapture screen;
    SyncAll(options);
    const std::string shown = screen.Take();
    os::ResetCalls();
    std::string said = c.said;
    if (const std::size_t at = said.find("%s"); at != std::string::npos)
      said.replace(at, 2, pattern);
    EXPECT_TRUE(shown.ends_with(
        "   fetching " + dir / "disk\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes\n" +
        said + "\nreplaced 0 files...fetched 1 files...\n"))
        << shown;
    EXPECT_EQ(options.failedCount, 1);
    EXPECT_EQ(options.fetchedCount, 1);
    EXPECT_EQ(test::ReadFile(dir / "src/NEW.TXT"), "new");
  }
}

// Under -k a listing that breaks off tells nothing of the names it did not
// reach: their entries stay in the record, which is still written for what
// the run did, while a listing that ends drops the entries of names gone.
TEST(WalkFaultTest, BrokenListingKeepsTheEntriesItDidNotReach) {
  struct Case {
    const char* what;
    bool breaks;
  };
  const Case cases[] = {{"the listing ends", false},
                        {"the listing breaks off", true}};
  const std::time_t oldTime = test::Utc(2024, 3, 5, 14, 7, 10);
  const std::time_t newTime = test::Utc(2024, 6, 1, 9, 14, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "disk").c_str(), 0755);
    for (const char* side : {"src", "disk"}) {
      for (const char* name : {"/KEPT.TXT", "/GONE.TXT"})
        test::WriteFile(dir / (side + std::string(name)), "base", oldTime);
    }
    SyncOptions options = kDefaultOptions;
    options.ask = 0;
    options.keepTrack = 1;
    options.osVersion = 0x1400;
    snprintf(options.sourceList, sizeof options.sourceList, "%s",
             (dir / "src").c_str());
    snprintf(options.targetList, sizeof options.targetList, "%s",
             (dir / "disk").c_str());
    const SyncOptions start = options;
    {
      test::ScreenCapture screen;
      SyncAll(options);
    }
    ASSERT_EQ(options.failedCount, 0);
    // GONE.TXT is no longer listed, or not reached; KEPT.TXT changes, so
    // that the record is written either way.
    ASSERT_EQ(unlink((dir / "disk/GONE.TXT").c_str()), 0);
    test::WriteFile(dir / "src/KEPT.TXT", "newer", newTime);
    options = start;
    gListedOnce = false;
    if (c.breaks) BreakListing(os::Calls());
    {
      test::ScreenCapture screen;
      SyncAll(options);
    }
    os::ResetCalls();
    EXPECT_EQ(options.failedCount, c.breaks ? 1 : 0);
    EXPECT_EQ(options.replacedCount, 1);
    bool whole = false;
    const auto record = histories::ReadRecord(
        test::ReadFile(dir / "disk/.tarnis-record"), &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(record.size(), 1u);
    std::map<std::string, histories::Entry> want = {
        {"KEPT.TXT", histories::EntryOf(newTime, 5)}};
    if (c.breaks) want["GONE.TXT"] = histories::EntryOf(oldTime, 4);
    EXPECT_EQ(record.begin()->second, want);
  }
}

}  // namespace
