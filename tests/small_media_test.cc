// The real binary on small media: a small tmpfs for the full-medium paths
// (at the default version, past the process's limit, and a copy in place
// killed on a full medium), and a process file-size limit. The diskette
// image through FUSE is in media_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/histories.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

using test::Describe;
using test::kBanner;

// ---------------------------------------------------------------------------
// A small tmpfs

TEST(SmallTmpfsTest, FullMediumAtTheDefaultVersion) {
  struct Case {
    const char* what;
    bool mediumIsTarget;    // else the medium is the source
    std::size_t oldSize;    // 0: no old copy on the medium
    std::size_t freePages;  // left after the filler
    std::string body;
    std::string summary;
    bool copied;
  };
  const Case cases[] = {
      {"replace that does not fit", true, 4000, 1,
       "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, +26000 bytes\n"
       "Copy Error 112\n",
       "\nreplaced 0 files...\n", false},
      {"replace that only fits in place", true, 36000, 2,
       "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, -6000 bytes\n",
       "\nreplaced 1 files...\n", true},
      {"fetch that does not fit", false, 0, 1,
       "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +30000 bytes\n"
       "Copy Error 112\n",
       "\nreplaced 0 files...\n", false},
  };
  const std::time_t oldTime = test::Utc(2024, 3, 5, 14, 7, 10);
  const std::time_t newTime = test::Utc(2024, 6, 1, 9, 14, 0);
  const std::string newText(30000, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    test::Tmpfs tmpfs;
    if (!tmpfs.Mount(dir / "medium", "size=64k")) GTEST_SKIP() << tmpfs.why();
    const std::string& medium = tmpfs.path();
    // The new copy always lies in "other": the source of a replace, the
    // target of a fetch.
    mkdir((dir / "other").c_str(), 0755);
    if (c.oldSize > 0)
      test::WriteFile(medium + "/NOTES.TXT", std::string(c.oldSize, 'o'),
                      oldTime);
    test::WriteFile(medium + "/FILL.BIN",
                    std::string(tmpfs.FreeBytes() - c.freePages * 4096, 'f'));
    ASSERT_EQ(c.freePages * 4096, tmpfs.FreeBytes());
    test::WriteFile(dir / "other/NOTES.TXT", newText, newTime);
    const auto before = test::Snapshot(dir.path());

    const std::string source = c.mediumIsTarget ? "other" : "medium";
    test::Invocation call;
    call.cwd = dir.path();
    call.args = {"-s" + source, "-a", "-tA:\\*.TXT"};
    call.env = {"TARNIS_DRIVE_A=" +
                (c.mediumIsTarget ? medium : dir / "other")};
    const test::RunResult run = test::RunTarnis(call);
    EXPECT_EQ(kBanner + "\nupdate  A:\\*.TXT  <--  " + source + "\\*.*\n" +
                  c.body + c.summary,
              run.out);
    EXPECT_EQ(c.copied ? 0 : 1, run.exitStatus) << Describe(run);

    auto want = before;
    if (c.copied) want["medium/NOTES.TXT"] = before.at("other/NOTES.TXT");
    EXPECT_EQ(want, test::Snapshot(dir.path()))
        << "a failed copy leaves the old copy intact and nothing behind";
  }
}

TEST(SmallTmpfsTest, NoRewriteInPlacePastTheProcessLimit) {
  // The medium runs out of room before the 16 KiB limit is reached; the old
  // copy would make room in place, but the rewrite would stop at the limit.
  const test::TempDir dir;
  test::Tmpfs tmpfs;
  if (!tmpfs.Mount(dir / "medium", "size=64k")) GTEST_SKIP() << tmpfs.why();
  const std::string& medium = tmpfs.path();
  mkdir((dir / "src").c_str(), 0755);
  test::WriteFile(medium + "/NOTES.TXT", std::string(36000, 'o'),
                  test::Utc(2024, 3, 5, 14, 7, 10));
  test::WriteFile(medium + "/FILL.BIN",
                  std::string(tmpfs.FreeBytes() - 2 * 4096, 'f'));
  test::WriteFile(dir / "src/NOTES.TXT", std::string(30000, 'n'),
                  test::Utc(2024, 6, 1, 9, 14, 0));
  const auto before = test::Snapshot(dir.path());

  test::Invocation call;
  call.cwd = dir.path();
  call.args = {"-ssrc", "-a", "-tA:\\*.TXT"};
  call.env = {"TARNIS_DRIVE_A=" + medium};
  call.fileSizeLimit = 16 << 10;
  const test::RunResult run = test::RunTarnis(call);
  EXPECT_EQ(kBanner + "\nupdate  A:\\*.TXT  <--  src\\*.*\n" +
                "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, -6000 bytes\n"
                "Copy Error 223\n\nreplaced 0 files...\n",
            run.out);
  EXPECT_EQ(1, run.exitStatus) << Describe(run);
  EXPECT_EQ(before, test::Snapshot(dir.path()))
      << "the old copy stays byte for byte, and nothing is left behind";
}

// A record of -k that the medium has no room for: the one before stays byte
// for byte and nothing is left beside it; the run says so and ends 1.
TEST(SmallTmpfsTest, RecordWithoutRoomLeavesTheOneBefore) {
  const test::TempDir dir;
  test::Tmpfs tmpfs;
  if (!tmpfs.Mount(dir / "medium", "size=64k")) GTEST_SKIP() << tmpfs.why();
  const std::string& medium = tmpfs.path();
  const std::time_t when = test::Utc(2024, 3, 5, 14, 7, 10);
  mkdir((dir / "src").c_str(), 0755);
  for (const std::string& side : {medium, dir / "src"})
    test::WriteFile(side + "/NOTES.TXT", "base", when);
  test::Invocation call;
  call.cwd = dir.path();
  call.args = {"-ssrc", "-k", "-a", "-tA:\\*.TXT"};
  call.env = {"TARNIS_DRIVE_A=" + medium, "TARNIS_COMPUTER=home"};
  const std::string header = "\nupdate  A:\\*.TXT  <--  src\\*.*\n";
  const test::RunResult first = test::RunTarnis(call);
  ASSERT_EQ(0, first.exitStatus) << Describe(first);
  const std::string record = test::ReadFile(medium + "/.tarnis-record");
  bool whole = false;
  ASSERT_EQ(1u, histories::ReadRecord(record, &whole).size()) << "one source";
  ASSERT_TRUE(whole);

  // A name new to the record, in step on both sides: the record grows.
  for (const std::string& side : {medium, dir / "src"})
    test::WriteFile(side + "/OTHER.TXT", "other", when);
  test::WriteFile(medium + "/FILL.BIN", std::string(tmpfs.FreeBytes(), 'f'));
  ASSERT_EQ(0u, tmpfs.FreeBytes());
  const auto before = test::Snapshot(dir.path());
  const test::RunResult run = test::RunTarnis(call);
  EXPECT_EQ(kBanner + header +
                "The record A:\\.tarnis-record cannot be written (112: the "
                "medium is full); the one before stays\n" +
                "\nreplaced 0 files...\n",
            run.out);
  EXPECT_EQ(1, run.exitStatus) << Describe(run);
  EXPECT_EQ(record, test::ReadFile(medium + "/.tarnis-record"));
  EXPECT_EQ(before, test::Snapshot(dir.path())) << "nothing left beside it";
}

// Starts the binary in `cwd` with `args` and TZ=UTC plus `env`, kills it
// with SIGKILL as soon as `due` says so, and waits for it. False when it
// ended on its own first.
template <typename Due>
bool KillWhen(const std::string& cwd, const std::vector<std::string>& args,
              std::vector<std::string> env, Due due) {
  env.insert(env.begin(), "TZ=UTC");
  const test::ExecList argv({TARNIS_BINARY}, args);
  const test::ExecList envp(std::move(env));
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  bool killed = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (due(pid)) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
  }
  if (killed) waitpid(pid, &status, 0);
  return killed;
}

// The byte at `offset` of `path` when it is the file `inode`, else 0.
char ByteOf(const std::string& path, ino_t inode, off_t offset) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  struct stat st {};
  char byte = 0;
  if (fstat(fd, &st) != 0 || st.st_ino != inode ||
      pread(fd, &byte, 1, offset) != 1)
    byte = 0;
  close(fd);
  return byte;
}

// A copy rewritten in place on a full medium and killed where no handler
// runs (a power cut, a pulled stick do the same): what it leaves must never
// be taken for newer than the complete copy on the other side.
TEST(SmallTmpfsTest, KilledCopyInPlaceNeverPassesForNewer) {
  constexpr off_t kSize = off_t{96} << 20;
  struct Case {
    const char* what;
    bool mediumIsTarget;  // else the medium is the source
    off_t written;        // new bytes the rewrite has made when it is killed
  };
  const Case cases[] = {
      {"replace, just put aside", true, 0},
      {"replace, a little written", true, 1 << 20},
      {"replace, half written", true, kSize / 2},
      {"replace, all but the end written", true, kSize - 1},
      {"update, a little written", false, 1 << 20},
      {"update, half written", false, kSize / 2},
  };
  const std::time_t oldTime = test::Utc(2024, 3, 5, 14, 7, 10);
  const std::time_t newTime = test::Utc(2024, 6, 1, 9, 14, 0);
  const std::string newText(static_cast<std::size_t>(kSize), 'n');
  int caught = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    test::Tmpfs tmpfs;
    // Room for one copy and two thirds of another: the temporary fails, the
    // rewrite in place fits.
    if (!tmpfs.Mount(dir / "medium", "size=160m")) GTEST_SKIP() << tmpfs.why();
    const std::string& medium = tmpfs.path();
    mkdir((dir / "other").c_str(), 0755);
    test::WriteFile(medium + "/NOTES.DAT",
                    std::string(static_cast<std::size_t>(kSize), 'o'), oldTime);
    test::WriteFile(dir / "other/NOTES.DAT", newText, newTime);
    ASSERT_LT(tmpfs.FreeBytes(), static_cast<std::uint64_t>(kSize));
    struct stat old {};
    ASSERT_EQ(0, stat((medium + "/NOTES.DAT").c_str(), &old));

    // The medium's side of a replace is the target, of an update the source.
    const std::string source = c.mediumIsTarget ? "other" : "medium";
    const std::vector<std::string> args = {"-s" + source, "-a", "-tA:\\*.DAT"};
    const std::vector<std::string> env = {
        "TARNIS_DRIVE_A=" + (c.mediumIsTarget ? medium : dir / "other")};
    const bool killed = KillWhen(dir.path(), args, env, [&](pid_t pid) {
      // The old copy's own inode, under its name or another of the
      // run's: the rewrite.
      const std::string aside =
          medium + "/.NOTES.DAT.tarnis-" + std::to_string(pid) + "-0";
      if (c.written == 0)
        return ByteOf(aside, old.st_ino, 0) != 0 ||
               ByteOf(medium + "/NOTES.DAT", old.st_ino, 0) == 'n';
      for (const std::string& path : {aside, medium + "/NOTES.DAT"}) {
        if (ByteOf(path, old.st_ino, c.written - 1) == 'n') return true;
      }
      return false;
    });
    caught += killed;

    test::Invocation again;
    again.cwd = dir.path();
    again.args = args;
    again.env = env;
    const test::RunResult run = test::RunTarnis(again);
    EXPECT_EQ(test::ContentSummary(newText),
              test::ContentSummary(test::ReadFile(dir / "other/NOTES.DAT")))
        << "the complete copy is never overwritten from the part\n"
        << run.out;
    EXPECT_EQ(newTime, test::ModTime(dir / "other/NOTES.DAT"));
    const std::string left = test::ReadFile(medium + "/NOTES.DAT");
    if (left != "<missing>" && left != newText) {
      EXPECT_EQ(test::Utc(1980, 1, 1, 0, 0, 0),
                test::ModTime(medium + "/NOTES.DAT"))
          << "a part in sight is dated older than any copy";
    }
  }
  if (caught == 0) GTEST_SKIP() << "every copy ended before it was killed";
}

// ---------------------------------------------------------------------------
// A process file-size limit

TEST(FileSizeLimitTest, CopyPastTheLimitLeavesTheOldCopy) {
  struct Case {
    const char* what;
    const char* newer;  // where the new copy lies: src or disk
    const char* older;  // where the old copy lies, "" for none
    std::size_t newSize;
    const char* body;
    const char* summary;
    bool copied;
  };
  // The run may write no file past 64 KiB. The old copies are larger, so
  // there would be room to rewrite them in place; that must not be tried.
  const Case cases[] = {
      {"replace", "src", "disk", 96 << 10,
       "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, -32768 bytes\n"
       "Copy Error 223\n",
       "\nreplaced 0 files...\n", false},
      {"update", "disk", "src", 96 << 10,
       "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, -32768 bytes\n"
       "Copy Error 223\n",
       "\nreplaced 0 files...\n", false},
      {"fetch", "disk", "", 96 << 10,
       "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +98304 bytes\n"
       "Copy Error 223\n",
       "\nreplaced 0 files...\n", false},
      {"replace within the limit", "src", "disk", 32 << 10,
       "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, -98304 bytes\n",
       "\nreplaced 1 files...\n", true},
  };
  const std::time_t oldTime = test::Utc(2024, 3, 5, 14, 7, 10);
  const std::time_t newTime = test::Utc(2024, 6, 1, 9, 14, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "disk").c_str(), 0755);
    const std::string older = c.older;
    const std::string newer = c.newer;
    if (!older.empty())
      test::WriteFile(dir / (older + "/NOTES.TXT"), std::string(128 << 10, 'o'),
                      oldTime);
    test::WriteFile(dir / (newer + "/NOTES.TXT"), std::string(c.newSize, 'n'),
                    newTime);
    const auto before = test::Snapshot(dir.path());

    test::Invocation call;
    call.cwd = dir.path();
    call.args = {"-ssrc", "-a", "-tA:\\*.TXT"};
    call.env = {"TARNIS_DRIVE_A=" + dir / "disk"};
    call.fileSizeLimit = 64 << 10;
    const test::RunResult run = test::RunTarnis(call);
    EXPECT_EQ(
        kBanner + "\nupdate  A:\\*.TXT  <--  src\\*.*\n" + c.body + c.summary,
        run.out);
    EXPECT_EQ(c.copied ? 0 : 1, run.exitStatus) << Describe(run);

    auto want = before;
    if (c.copied) want["disk/NOTES.TXT"] = before.at("src/NOTES.TXT");
    EXPECT_EQ(want, test::Snapshot(dir.path()))
        << "the old copy stays byte for byte, and nothing is left behind";
  }
}

}  // namespace
