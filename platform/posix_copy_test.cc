// Tests of the POSIX copy service through the family calls, for what only
// POSIX has: the mode of what a copy replaces, FIFOs, symbolic links at
// the names compared, an interrupted copy, and small media (a tmpfs, needs
// root) that a copy does not fit or fits only in place. The rest of the
// POSIX platform layer is tested in posix_test.cc, what every edition does
// alike in platform_copy_test.cc and copy_test.cc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

// The same fixture as platform_test.cc's, so that the two files share the
// suite.
using PlatformTest = test::DirTest;
using test::Date;
using test::Find;
using test::Hidden;
using test::ListDir;
using test::ModTime;
using test::ReadFile;
using test::Start;
using test::StatOf;
using test::Time;
using test::Utc;
using test::Watchdog;
using test::WriteFile;

// ---------------------------------------------------------------------------
// The copy service

TEST_F(PlatformTest, CopyKeepsTheModeOfWhatItReplaces) {
  const std::string from = Path("FROM.TXT");
  const std::string to = Path("TO.TXT");
  WriteFile(from, std::string(3 << 20, 'n') + "end");
  WriteFile(to, "old content that is longer than nothing");
  ASSERT_EQ(chmod(to.c_str(), 0640), 0);
  ASSERT_EQ(DosCopy(from.c_str(), to.c_str(), 1, 0), NO_ERROR);
  EXPECT_EQ(StatOf(to).st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(to), ReadFile(from));
}

TEST_F(PlatformTest, CopyOfEmptyFileIntoNewName) {
  const std::string from = Path("EMPTY.TXT");
  const std::int64_t mtime = Utc(1999, 9, 9, 9, 9, 10);
  WriteFile(from, "", mtime);
  const mode_t savedMask = umask(077);
  Start();  // the run reads its umask at the start
  const USHORT result = DosCopy(from.c_str(), Path("NEW.TXT").c_str(), 1, 0);
  umask(savedMask);
  Start();
  ASSERT_EQ(result, NO_ERROR);
  EXPECT_EQ(ReadFile(Path("NEW.TXT")), "");
  EXPECT_EQ(ModTime(Path("NEW.TXT")), mtime);
  EXPECT_EQ(StatOf(Path("NEW.TXT")).st_mode & 0777, 0600u);
  EXPECT_TRUE(Hidden(dir_.path()).empty());
}

// A FIFO on either side fails the copy at once, and nothing changes.
TEST_F(PlatformTest, FifosNeitherFeedNorTakeACopy) {
  WriteFile(Path("SRC.TXT"), "new");
  WriteFile(Path("OLD.TXT"), "old", Utc(1990, 1, 1, 0, 0, 0));
  WriteFile(Path("RO.TXT"), "read-only", Utc(1990, 1, 1, 0, 0, 0));
  ASSERT_EQ(chmod(Path("RO.TXT").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(Path("DIR").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("PIPE").c_str(), 0644), 0);
  const auto before = test::Snapshot(dir_.path());
  Watchdog watchdog;  // opening a FIFO the usual way waits for a writer
  for (const auto& [from, to] :
       {std::pair{"PIPE", "OLD.TXT"}, std::pair{"SRC.TXT", "PIPE"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    EXPECT_EQ(DosCopy(Path(from).c_str(), Path(to).c_str(), 1, 0),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(test::Snapshot(dir_.path()), before);
  }
}

TEST_F(PlatformTest, CopyReplacesSymlinkNotItsTarget) {
  WriteFile(Path("SRC.TXT"), "new", Utc(2010, 1, 1, 0, 0, 0));
  WriteFile(Path("REAL.TXT"), "real", Utc(1990, 1, 1, 0, 0, 0));
  ASSERT_EQ(symlink("REAL.TXT", Path("LINK.TXT").c_str()), 0);
  ASSERT_EQ(symlink("NOWHERE.TXT", Path("DANGLING.TXT").c_str()), 0);
  for (const char* to : {"LINK.TXT", "DANGLING.TXT"}) {
    SCOPED_TRACE(to);
    ASSERT_EQ(DosCopy(Path("SRC.TXT").c_str(), Path(to).c_str(), 1, 0),
              NO_ERROR);
    EXPECT_TRUE(S_ISREG(StatOf(Path(to)).st_mode));
    EXPECT_EQ(ReadFile(Path(to)), "new");
  }
  EXPECT_EQ(ReadFile(Path("REAL.TXT")), "real");
  EXPECT_EQ(ModTime(Path("REAL.TXT")), Utc(1990, 1, 1, 0, 0, 0));
  EXPECT_EQ(ReadFile(Path("NOWHERE.TXT")), "<missing>");
}

// A link at the name of a file compared is read through only to that very
// file: a source's own link was compared through, a link put in the place
// of a file is another file.
TEST_F(PlatformTest, CopyComparedReadsALinkOnlyToTheFileCompared) {
  struct Case {
    const char* what;
    const char* name;  // compared by this name
    void (*change)(const test::TempDir&);
    USHORT expected;
  };
  const std::time_t when = Utc(2010, 1, 1, 0, 0, 0);
  const Case cases[] = {
      {"a link to the file compared", "LINK.TXT", [](const test::TempDir&) {},
       NO_ERROR},
      {"a file replaced by a link to another of that date and size", "FROM.TXT",
       [](const test::TempDir& d) {
         ASSERT_EQ(unlink((d / "FROM.TXT").c_str()), 0);
         ASSERT_EQ(symlink("OTHER.TXT", (d / "FROM.TXT").c_str()), 0);
       },
       kFileChanged},
      {"a link that now leads elsewhere", "LINK.TXT",
       [](const test::TempDir& d) {
         ASSERT_EQ(unlink((d / "LINK.TXT").c_str()), 0);
         ASSERT_EQ(symlink("OTHER.TXT", (d / "LINK.TXT").c_str()), 0);
       },
       kFileChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"FROM.TXT", "OTHER.TXT", "LINK.TXT", "TO.TXT"})
      unlink(Path(name).c_str());
    WriteFile(Path("FROM.TXT"), "data", when);
    WriteFile(Path("OTHER.TXT"), "priv", when);
    ASSERT_EQ(symlink("FROM.TXT", Path("LINK.TXT").c_str()), 0);
    WriteFile(Path("TO.TXT"), "old", Utc(1990, 1, 1, 0, 0, 0));
    // As the comparison takes the source's record: through its link.
    HFILE handle = kNoHandle;
    ASSERT_EQ(OpenExisting(kModeReadDenyWrite, &handle, Path(c.name).c_str()),
              NO_ERROR);
    FILESTATUS compared{};
    ASSERT_EQ(DosQFileInfo(handle, 1, &compared, sizeof compared), NO_ERROR);
    CloseFile(handle);
    FILEFINDBUF overwritten{};
    ASSERT_EQ(FindFile(Path("TO.TXT").c_str(), &overwritten), NO_ERROR);
    c.change(dir_);
    EXPECT_EQ(CopyCompared(Path(c.name).c_str(), compared,
                           Path("TO.TXT").c_str(), &overwritten, nullptr),
              c.expected);
    EXPECT_EQ(ReadFile(Path("TO.TXT")),
              c.expected == NO_ERROR ? "data" : "old");
    EXPECT_TRUE(Hidden(dir_.path()).empty());
  }
}

// Runs DosCopy(from, to) in a child, sends it `signalNumber` as soon as
// `underWay` says the copy is in progress, and returns how the child ended
// (-1 when the copy finished before it could be interrupted).
template <typename UnderWay>
int InterruptCopy(const std::string& from, const std::string& to,
                  int signalNumber, UnderWay underWay) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // No core file from SIGQUIT: only how the run ended matters.
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Start();
    DosCopy(from.c_str(), to.c_str(), 1, 0);
    std::_Exit(0);
  }
  bool seen = false;
  for (int i = 0; i < 200000 && !seen; ++i) {
    seen = underWay();
    if (!seen) usleep(50);
  }
  kill(child, signalNumber);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (!seen || WIFEXITED(status)) return -1;
  return status;
}

TEST_F(PlatformTest, InterruptedCopyLeavesNoTemporary) {
  const std::string from = Path("BIG.DAT");
  WriteFile(from, "");
  // Sparse, but the copy writes every byte: long enough to be caught.
  ASSERT_EQ(truncate(from.c_str(), off_t{256} << 20), 0);
  ASSERT_EQ(mkdir(Path("OUT").c_str(), 0755), 0);
  const std::string to = Path("OUT/BIG.DAT");
  WriteFile(to, "old");

  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    const int status = InterruptCopy(from, to, signalNumber, [this] {
      return !Hidden(Path("OUT")).empty();
    });
    if (status == -1)
      GTEST_SKIP() << "the copy ended before it could be interrupted";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signalNumber);
    EXPECT_TRUE(Hidden(Path("OUT")).empty());
    EXPECT_EQ(ReadFile(to), "old");
  }
}

// A small tmpfs stands in for a nearly full diskette.
class SmallMediumTest : public PlatformTest {
 protected:
  // Mounts a tmpfs of `options` at medium_; false, with tmpfs_.why(), if it
  // cannot.
  bool Mount(const char* options) { return tmpfs_.Mount(medium_, options); }

  const std::string medium_ = Path("MEDIUM");
  test::Tmpfs tmpfs_;
};

TEST_F(SmallMediumTest, ReplaceThatDoesNotFitLeavesTarget) {
  if (!Mount("size=64k")) GTEST_SKIP() << tmpfs_.why();
  const std::string to = medium_ + "/NOTES.TXT";
  WriteFile(to, std::string(8 << 10, 'o'), Utc(1990, 1, 1, 0, 0, 0));
  WriteFile(Path("NOTES.TXT"), std::string(100 << 10, 'n'));
  EXPECT_EQ(DosCopy(Path("NOTES.TXT").c_str(), to.c_str(), 1, 0),
            ERROR_DISK_FULL);
  EXPECT_EQ(ReadFile(to), std::string(8 << 10, 'o'));
  EXPECT_EQ(ModTime(to), Utc(1990, 1, 1, 0, 0, 0));
  EXPECT_EQ(ListDir(medium_), std::vector<std::string>{"NOTES.TXT"});
}

// Ctrl-C while a file is rewritten in place: the part written must never
// pass for a complete copy newer than its source.
TEST_F(SmallMediumTest, InterruptedCopyInPlaceIsDatedOld) {
  if (!Mount("size=256m")) GTEST_SKIP() << tmpfs_.why();
  const std::string to = medium_ + "/BIG.DAT";
  const off_t size = off_t{160} << 20;
  WriteFile(to, std::string(static_cast<std::size_t>(size), 'o'),
            Utc(1990, 1, 1, 0, 0, 0));
  const std::string from = Path("BIG.DAT");
  WriteFile(from, std::string(static_cast<std::size_t>(size), 'n'),
            Utc(2020, 2, 2, 2, 2, 2));

  // The rewrite has begun once `to` is shorter than it was.
  const int status = InterruptCopy(from, to, SIGINT,
                                   [&] { return StatOf(to).st_size < size; });
  if (status == -1)
    GTEST_SKIP() << "the copy ended before it could be interrupted";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(ModTime(to), Utc(1980, 1, 1, 0, 0, 0))
      << "a partial copy keeps no date newer than its source";
  EXPECT_EQ(ListDir(medium_), std::vector<std::string>{"BIG.DAT"});
}

TEST_F(SmallMediumTest, ReplaceThatFitsOnlyInPlace) {
  if (!Mount("size=64k")) GTEST_SKIP() << tmpfs_.why();
  const std::string to = medium_ + "/NOTES.TXT";
  const std::string newer(40 << 10, 'n');
  WriteFile(to, std::string(40 << 10, 'o'), Utc(1990, 1, 1, 0, 0, 0));
  WriteFile(Path("NOTES.TXT"), newer, Utc(2010, 5, 6, 7, 8, 10));
  // No room for a second copy beside it.
  ASSERT_LT(tmpfs_.FreeBytes(), newer.size());
  EXPECT_EQ(DosCopy(Path("NOTES.TXT").c_str(), to.c_str(), 1, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(to), newer);
  EXPECT_EQ(ModTime(to), Utc(2010, 5, 6, 7, 8, 10));
  EXPECT_EQ(ListDir(medium_), std::vector<std::string>{"NOTES.TXT"});
}

TEST_F(SmallMediumTest, NewFileThatDoesNotFitIsNotLeft) {
  if (!Mount("size=64k")) GTEST_SKIP() << tmpfs_.why();
  WriteFile(Path("NOTES.TXT"), std::string(100 << 10, 'n'));
  EXPECT_EQ(DosCopy(Path("NOTES.TXT").c_str(), (medium_ + "/NOTES.TXT").c_str(),
                    1, 0),
            ERROR_DISK_FULL);
  EXPECT_TRUE(ListDir(medium_).empty());
}

TEST_F(SmallMediumTest, CopyAcrossFileSystems) {
  if (!Mount("size=16m")) GTEST_SKIP() << tmpfs_.why();
  // Larger than the copy buffer, with a tail that shows the order.
  std::string data(3 << 20, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = 'y';
  WriteFile(Path("DATA.BIN"), data + "tail", Utc(2000, 2, 2, 2, 2, 2));
  const std::string to = medium_ + "/DATA.BIN";
  ASSERT_EQ(DosCopy(Path("DATA.BIN").c_str(), to.c_str(), 1, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(to), data + "tail");
  EXPECT_EQ(ModTime(to), Utc(2000, 2, 2, 2, 2, 2));
  EXPECT_EQ(DosBufReset(kNoHandle), NO_ERROR);
}

TEST_F(SmallMediumTest, WriteOnFullMediumReportsWhatWasStored) {
  if (!Mount("size=64k")) GTEST_SKIP() << tmpfs_.why();
  HFILE handle = kNoHandle;
  ASSERT_EQ(CreateOrReplace(kModeReadWriteDenyWrite, &handle,
                            (medium_ + "/JOURNAL").c_str()),
            NO_ERROR);
  static char block[60000];
  std::uint64_t stored = 0;
  USHORT result = NO_ERROR;
  USHORT written = 0;
  for (int i = 0; i < 4 && result == NO_ERROR; ++i) {
    result = DosWrite(handle, block, sizeof block, &written);
    stored += written;
  }
  EXPECT_EQ(result, ERROR_DISK_FULL);
  EXPECT_LT(written, sizeof block);
  EXPECT_EQ(CloseFile(handle), NO_ERROR);
  EXPECT_EQ(StatOf(medium_ + "/JOURNAL").st_size, static_cast<off_t>(stored));
}

TEST_F(SmallMediumTest, ReadOnlyMediumIsWriteProtected) {
  if (!Mount("size=64k")) GTEST_SKIP() << tmpfs_.why();
  WriteFile(medium_ + "/OLD.TXT", "old");
  ASSERT_TRUE(tmpfs_.MakeReadOnly());
  WriteFile(Path("SRC.TXT"), "new");
  for (const char* name : {"/OLD.TXT", "/NEW.TXT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DosCopy(Path("SRC.TXT").c_str(), (medium_ + name).c_str(), 1, 0),
              ERROR_WRITE_PROTECT);
    HFILE handle = kNoHandle;
    EXPECT_EQ(CreateOrReplace(kModeReadWriteDenyWrite, &handle,
                              (medium_ + name).c_str()),
              ERROR_WRITE_PROTECT);
  }
  EXPECT_EQ(ReadFile(medium_ + "/OLD.TXT"), "old");
}

}  // namespace
