// The real binary on real media: a 1.44 MB FAT12 diskette image mounted
// through FUSE and read back afterwards by an independent FAT reader. The
// medium's driver, not our code, decides dates, letter case and free space
// here: copies each way, subdirectories, a full diskette, a file larger than
// the driver takes, two computers under -k and a file rewritten while it is
// copied. How names pair whatever their letter case, and the folders a stick
// that Windows used holds, are in media_names_test.cc; the diskette itself
// (DisketteTest) and its tests' dates in diskette.h; a small tmpfs for the
// full-medium paths and a process file-size limit in small_media_test.cc.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/calls.h"
#include "tests/diskette.h"
#include "tests/histories.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

using test::Describe;
using test::DisketteTest;
using test::kBanner;
using test::kDiskNew;
using test::kDiskRep;
using test::kDiskUpd;
using test::kSrcRep;
using test::kSrcUpd;

// Writes to `path` until the medium takes no more.
void FillUp(const std::string& path) {
  // Reports no error, so the caller must check how large the file became. A short write still
  // counts as progress, and the loop ends when write returns 0 or fails, which is how a full
  // medium shows itself.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const std::string chunk(4096, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
}

// ---------------------------------------------------------------------------
// The diskette

TEST_F(DisketteTest, UpdateReplaceAndFetchThenNothingLeftToDo) {
  // One file for each kind of copy. The differences in the report are new size less old size: 17 -
  // 10 = +7 for UPD.TXT and 15 - 3 = +12 for REP.TXT. NEW.TXT has no counterpart and shows its
  // full 16 bytes. The date shown is that of the copy about to be overwritten, or of the
  // diskette's file for a fetch.
  test::WriteFile(dir_ / "src/UPD.TXT", "old source", kSrcUpd);
  test::WriteFile(dir_ / "src/REP.TXT", "new source text", kSrcRep);
  test::WriteFile(OnDisk("UPD.TXT"), "diskette is newer", kDiskUpd);
  test::WriteFile(OnDisk("REP.TXT"), "old", kDiskRep);
  test::WriteFile(OnDisk("NEW.TXT"), "only on diskette", kDiskNew);

  const std::string header = "\nupdate  A:\\*.*  <--  src\\*.*\n";
  const test::RunResult run = Run({"-ssrc", "-a"});
  EXPECT_EQ(kBanner + header +
                "   updating src\\UPD.TXT, 10 Apr 123, 8:00, +7 bytes\n"
                "  replacing A:\\REP.TXT, 1 Feb 123, 10:00, +12 bytes\n"
                "   fetching A:\\NEW.TXT, 7 Jul 123, 7:07, +16 bytes\n"
                "\nreplaced 1 files...updated 1 files...fetched 1 files...\n",
            run.out);
  EXPECT_EQ(0, run.exitStatus) << Describe(run);

  EXPECT_EQ("diskette is newer", test::ReadFile(dir_ / "src/UPD.TXT"));
  // A copy carries its origin's date, not the time of the run. If it did not, the second run would
  // see one side as newer and copy again.
  EXPECT_EQ(kDiskUpd, test::ModTime(dir_ / "src/UPD.TXT"));
  EXPECT_EQ("new source text", test::ReadFile(OnDisk("REP.TXT")));
  EXPECT_EQ(kSrcRep, test::ModTime(OnDisk("REP.TXT")));
  EXPECT_EQ("only on diskette", test::ReadFile(dir_ / "src/NEW.TXT"));
  EXPECT_EQ(kDiskNew, test::ModTime(dir_ / "src/NEW.TXT"));
  EXPECT_EQ((std::vector<std::string>{"NEW.TXT", "REP.TXT", "UPD.TXT"}),
            test::ListDir(dir_ / "src"));
  EXPECT_EQ((std::vector<std::string>{"NEW.TXT", "REP.TXT", "UPD.TXT"}),
            test::ListDir(mount_))
      << "no temporary is left on the diskette";

  const test::RunResult again = Run({"-ssrc", "-a"});
  EXPECT_EQ(kBanner + header + "\nreplaced 0 files...\n", again.out)
      << "the copies carry their originals' dates as the diskette keeps them";

  // Probe puts a file with the given date on the diskette through the same driver and returns its
  // name. Comparing a copy with such a file, not with a fixed date, cancels out what driver and
  // reader do to times. The probes come after the second run, which would otherwise fetch them,
  // and before Unmount, while the driver can still write.
  const std::string upd = Probe(kDiskUpd);
  const std::string rep = Probe(kSrcRep);
  const std::string fresh = Probe(kDiskNew);
  // The checks that follow read the image without the driver, so it must first have written out
  // what it holds.
  Unmount();
  EXPECT_EQ((std::vector<std::string>{"NEW.TXT", "P0.PRB", "P1.PRB", "P2.PRB",
                                      "REP.TXT", "UPD.TXT"}),
            MediumNames());
  EXPECT_EQ("diskette is newer", MediumContent("UPD.TXT"));
  EXPECT_EQ("new source text", MediumContent("REP.TXT"));
  EXPECT_EQ("only on diskette", MediumContent("NEW.TXT"));
  EXPECT_EQ(MediumTime(upd), MediumTime("UPD.TXT"));
  EXPECT_EQ(MediumTime(rep), MediumTime("REP.TXT"))
      << "the replaced copy holds its source's date on the medium";
  EXPECT_EQ(MediumTime(fresh), MediumTime("NEW.TXT"));
}

TEST_F(DisketteTest, SubdirectoriesOnBothSidesInOneRunThenNothingLeft) {
  // Made through the driver in this order, which FAT keeps as the listing's.
  for (const char* name : {"SUB", "SUB/DEEP", "NEW"})
    ASSERT_EQ(0, mkdir(OnDisk(name).c_str(), 0755)) << name;
  // SUB/DEEP and NEW are missing here, so the run has to create them in the source. ONLY is
  // missing on the diskette and must not be created there: the walk follows the target's
  // directories.
  for (const char* name : {"src/SUB", "src/ONLY"})
    ASSERT_EQ(0, mkdir((dir_ / name).c_str(), 0755)) << name;
  test::WriteFile(OnDisk("SUB/UPD.TXT"), "diskette is newer", kDiskUpd);
  test::WriteFile(dir_ / "src/SUB/UPD.TXT", "old source", kSrcUpd);
  test::WriteFile(OnDisk("SUB/REP.TXT"), "old", kDiskRep);
  test::WriteFile(dir_ / "src/SUB/REP.TXT", "new source text", kSrcRep);
  test::WriteFile(OnDisk("SUB/DEEP/DEEP.TXT"), "deep down", kDiskNew);
  test::WriteFile(OnDisk("NEW/NEW.TXT"), "only on diskette", kDiskNew);
  test::WriteFile(dir_ / "src/ONLY/X.TXT", "the source's alone", kSrcUpd);

  const std::string header = "\nupdate  A:\\*.*  <--  src\\*.*\n";
  const test::RunResult run = Run({"-ssrc", "-a", "-w"});
  // The walk goes depth first: the files of SUB, then SUB/DEEP, then NEW. The top directory has no
  // files of its own but still gets its heading. The last line counts over the whole walk, so the
  // two fetches from different directories appear as one sum.
  EXPECT_EQ(
      kBanner + header +
          "\nupdate  A:\\SUB\\*.*  <--  src\\SUB\\*.*\n"
          "   updating src\\SUB\\UPD.TXT, 10 Apr 123, 8:00, +7 bytes\n"
          "  replacing A:\\SUB\\REP.TXT, 1 Feb 123, 10:00, +12 bytes\n"
          "\nupdate  A:\\SUB\\DEEP\\*.*  <--  src\\SUB\\DEEP\\*.*\n"
          "   fetching A:\\SUB\\DEEP\\DEEP.TXT, 7 Jul 123, 7:07, +9 bytes\n"
          "\nupdate  A:\\NEW\\*.*  <--  src\\NEW\\*.*\n"
          "   fetching A:\\NEW\\NEW.TXT, 7 Jul 123, 7:07, +16 bytes\n"
          "\nreplaced 1 files...updated 1 files...fetched 2 files...\n",
      run.out);
  EXPECT_EQ(0, run.exitStatus) << Describe(run);
  EXPECT_EQ("diskette is newer", test::ReadFile(dir_ / "src/SUB/UPD.TXT"));
  EXPECT_EQ(kDiskUpd, test::ModTime(dir_ / "src/SUB/UPD.TXT"));
  EXPECT_EQ("deep down", test::ReadFile(dir_ / "src/SUB/DEEP/DEEP.TXT"));
  EXPECT_EQ(kDiskNew, test::ModTime(dir_ / "src/SUB/DEEP/DEEP.TXT"));
  EXPECT_EQ("only on diskette", test::ReadFile(dir_ / "src/NEW/NEW.TXT"));
  EXPECT_EQ((std::vector<std::string>{"NEW", "ONLY", "SUB"}),
            test::ListDir(dir_ / "src"));

  // A subdirectory gets a heading only when it has something to show, so the second run prints
  // just the one of the top directory.
  const test::RunResult again = Run({"-ssrc", "-a", "-w"});
  EXPECT_EQ(kBanner + header + "\nreplaced 0 files...\n", again.out)
      << "the copies carry their originals' dates as the diskette keeps them";

  // Made after both runs, so neither of them fetches it; it therefore appears in the listing of
  // the medium below.
  const std::string rep = Probe(kSrcRep);
  Unmount();
  std::string tree;
  // mdir lists the image with its subdirectories (-/) in the bare form (-b): one full path a line,
  // directories ending in a slash. The variable makes mtools skip most of its sanity checks on the
  // image.
  EXPECT_EQ(0, test::RunCommand({"mdir", "-/", "-b", "-i", image_, "::"}, &tree,
                                {"MTOOLS_SKIP_CHECK=1"}));
  std::vector<std::string> names;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  // The medium lists entries in the order they were made, SUB before NEW, so both sides are
  // compared sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(
      (std::vector<std::string>{
          "::/NEW/", "::/NEW/NEW.TXT", "::/" + rep, "::/SUB/", "::/SUB/DEEP/",
          "::/SUB/DEEP/DEEP.TXT", "::/SUB/REP.TXT", "::/SUB/UPD.TXT"}),
      names)
      << "nothing of the source's alone, no temporary left";
  EXPECT_EQ("new source text", MediumContent("SUB/REP.TXT"));
  EXPECT_EQ("diskette is newer", MediumContent("SUB/UPD.TXT"));
  const std::string out = dir_ / "read";
  mkdir(out.c_str(), 0755);
  // With -m the extracted file keeps the date it has on the medium, so ModTime can read the date
  // of a file in a subdirectory. The probe made above gives the value to compare with.
  EXPECT_EQ(0, test::RunCommand({"mcopy", "-n", "-m", "-i", image_,
                                 "::SUB/REP.TXT", out + "/"},
                                &ignored_, {"MTOOLS_SKIP_CHECK=1"}));
  EXPECT_EQ(MediumTime(rep), test::ModTime(out + "/REP.TXT"))
      << "the replaced copy holds its source's date on the medium";
}

TEST_F(DisketteTest, ReplaceOnAFullDiskette) {
  // The old copy of 1000 bytes takes 2 clusters of 512. A new one of 3000 bytes needs 6, which are
  // not there even if the old ones are given up: error 112. A new one of 1000 bytes needs just 2,
  // but with no free cluster for a second copy it must go over the old one. An empty error text
  // marks the case that succeeds.
  struct Case {
    const char* what;
    std::size_t newSize;
    const char* line;
    const char* error;
  };
  // The old copy takes two 512-byte clusters; the rest is filled up.
  const Case cases[] = {
      {"does not fit", 3000,
       "  replacing A:\\OLD.TXT, 3 Mar 123, 3:03, +2000 bytes\n",
       "Copy Error 112\n"},
      {"fits only in place", 1000,
       "  replacing A:\\OLD.TXT, 3 Mar 123, 3:03, +0 bytes\n", ""},
  };
  const std::time_t oldTime = test::Utc(2023, 3, 3, 3, 3, 4);
  const std::time_t newTime = test::Utc(2023, 8, 8, 8, 8, 8);
  const std::string oldText(1000, 'o');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewDiskette();
    // A skip or fatal failure inside NewDiskette leaves only that function, so the test has to ask
    // for it and stop here itself.
    if (IsSkipped() || HasFatalFailure()) return;
    test::WriteFile(OnDisk("OLD.TXT"), oldText, oldTime);
    // Comes after OLD.TXT, which would otherwise find no room.
    FillUp(OnDisk("FILL.BIN"));
    // What the driver kept of the last, refused write counts too.
    const std::string filler = test::ReadFile(OnDisk("FILL.BIN"));
    // 1400 KiB are 1433600 bytes. A smaller filler would mean that it stopped early, and then the
    // new copy might fit beside the old one and the case would prove nothing.
    ASSERT_GT(filler.size(), 1400u * 1024u) << "the filler takes the rest";
    const std::string newText(c.newSize, 'n');
    test::WriteFile(dir_ / "src/OLD.TXT", newText, newTime);

    // The pattern keeps FILL.BIN out of the run; with *.* it would be fetched into the source, as
    // it exists only on the diskette.
    const test::RunResult run = Run({"-ssrc", "-a", "-tA:\\*.TXT"});
    const bool failed = c.error[0] != '\0';
    EXPECT_EQ(
        kBanner + "\nupdate  A:\\*.TXT  <--  src\\*.*\n" + c.line + c.error +
            (failed ? "\nreplaced 0 files...\n" : "\nreplaced 1 files...\n"),
        run.out)
        << "only a copy that was made counts";
    EXPECT_EQ(failed ? 1 : 0, run.exitStatus) << Describe(run);
    EXPECT_EQ(test::ContentSummary(newText),
              test::ContentSummary(test::ReadFile(dir_ / "src/OLD.TXT")))
        << "the source is untouched";
    EXPECT_EQ(newTime, test::ModTime(dir_ / "src/OLD.TXT"));
    EXPECT_EQ((std::vector<std::string>{"FILL.BIN", "OLD.TXT"}),
              test::ListDir(mount_))
        << "no temporary is left on the diskette";

    using test::ContentSummary;
    const std::string onDisk = test::ReadFile(OnDisk("OLD.TXT"));
    const std::time_t diskTime = test::ModTime(OnDisk("OLD.TXT"));
    // Three endings are accepted. A successful copy has the new content and date. After a failure
    // the old copy is either whole, with its old date, or damaged, and then its date must stay
    // before the source's, so that a later run sees the source as newer and replaces it again.
    if (c.error[0] == '\0') {
      EXPECT_EQ(ContentSummary(newText), ContentSummary(onDisk));
      EXPECT_EQ(newTime, diskTime);
    } else if (onDisk == oldText) {
      EXPECT_EQ(oldTime, diskTime) << "the old copy stays as it was";
    } else {
      EXPECT_LT(diskTime, newTime)
          << "a damaged copy must look older than its source";
    }
    // Takes the date the driver reports, not an expected one, so the check on the medium holds for
    // each of the three endings.
    const std::string probe = Probe(diskTime);
    Unmount();
    EXPECT_EQ((std::vector<std::string>{"FILL.BIN", "OLD.TXT", "P0.PRB"}),
              MediumNames());
    EXPECT_EQ(test::ContentSummary(onDisk),
              test::ContentSummary(MediumContent("OLD.TXT")));
    // The run may not make room by touching the other file: the filler must be on the medium as it
    // was read before the run.
    EXPECT_EQ(test::ContentSummary(filler),
              test::ContentSummary(MediumContent("FILL.BIN")));
    EXPECT_EQ(MediumTime(probe), MediumTime("OLD.TXT"));
    // Probe numbers its files, and the next case again expects P0.PRB on its new diskette.
    probes_ = 0;
  }
}

TEST_F(DisketteTest, FileLargerThanTheDriverTakesIsRefusedBeforeWriting) {
#if !TARNIS_HAVE_STATFS_TYPE || !TARNIS_HAVE_MOUNTINFO
  GTEST_SKIP() << "this build cannot tell the FUSE FAT driver's mount, nor "
                  "so its limit";
#endif
  // The FUSE FAT driver refuses any file past 2 GiB. A sparse source costs
  // the source's disk nothing; writing it to the image would take minutes.
  const std::time_t oldTime = test::Utc(2023, 3, 3, 3, 3, 4);
  const std::time_t newTime = test::Utc(2023, 8, 8, 8, 8, 8);
  const std::string big = dir_ / "src/BIG.DAT";
  test::WriteFile(big, "");
  // One byte past the limit: 2^31 + 1 = 2147483649. The report shows this less the old 1000 bytes,
  // +2147482649, so the difference must be worked out in more than 32 bits or come out right by
  // luck. The shift is done in off_t because 1 << 31 does not fit an int.
  ASSERT_EQ(0, truncate(big.c_str(), (off_t{1} << 31) + 1));
  // Set after truncate, which gives the file the current time. The second entry is the date of the
  // last change and makes the source the newer side; the first is the access time.
  const timespec times[2] = {{newTime, 0}, {newTime, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, big.c_str(), times, 0));
  const std::string oldText(1000, 'o');
  test::WriteFile(OnDisk("BIG.DAT"), oldText, oldTime);

  // A steady clock does not jump when the system time is set. Writing 2 GiB to the image would
  // take far longer than the bound below, so a quick end shows that the size was checked first.
  const auto start = std::chrono::steady_clock::now();
  const test::RunResult run = Run({"-ssrc", "-a"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n" +
                "  replacing A:\\BIG.DAT, 3 Mar 123, 3:03, +2147482649 bytes\n"
                "Copy Error 223\n\nreplaced 0 files...\n",
            run.out);
  EXPECT_EQ(1, run.exitStatus) << Describe(run);
  EXPECT_LT(took, std::chrono::seconds(5)) << "nothing is written to learn it";
  // Neither a temporary nor a partial file may remain; the old copy is then checked on the medium
  // itself.
  EXPECT_EQ(std::vector<std::string>{"BIG.DAT"}, test::ListDir(mount_));

  const std::string probe = Probe(oldTime);
  Unmount();
  EXPECT_EQ((std::vector<std::string>{"BIG.DAT", "P0.PRB"}), MediumNames());
  EXPECT_EQ(oldText, MediumContent("BIG.DAT"));
  EXPECT_EQ(MediumTime(probe), MediumTime("BIG.DAT"));
}

// Two computers share the diskette under -k, with dates of odd seconds
// that the medium keeps in two-second steps: each computer's entries hold
// the dates as its own runs compared them.
TEST_F(DisketteTest, TwoComputersShareItUnderKeepTrack) {
  histories::Place place;
  place.banner = kBanner;
  place.disk = [&](const std::string& name) { return OnDisk(name); };
  place.src = [&](const std::string& name) { return dir_ / ("src/" + name); };
  place.journal = dir_ / "tarnis.jnl";
  place.roots = Roots();
  place.reset = [&] {
    for (const std::string& name : test::ListDir(mount_))
      unlink(OnDisk(name).c_str());
    std::filesystem::remove_all(dir_ / "src");
    mkdir((dir_ / "src").c_str(), 0755);
  };
  place.run = [&](const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string&) {
    test::Invocation call;
    call.cwd = dir_.path();
    call.args = args;
    call.env = env;
    call.env.push_back("TARNIS_DRIVE_A=" + mount_);
    return test::RunTarnis(call);
  };
  histories::CheckTwoComputers(
      place,
      {test::Utc(2024, 3, 5, 14, 7, 11), test::Utc(2024, 6, 1, 9, 14, 1),
       test::Utc(2024, 7, 2, 10, 20, 31), test::Utc(2024, 7, 20, 8, 0, 1),
       test::Utc(2024, 8, 9, 11, 0, 1)});
  Unmount();
  EXPECT_EQ((std::vector<std::string>{".tarnis-record", "NOTES.TXT"}),
            MediumNames())
      << "the record beside the file, and no temporary left";
  EXPECT_EQ("merged", MediumContent("NOTES.TXT"));
}

// The file a rewrite in place is made to, once, at the copy's first
// transfer of data: the same size, other bytes, its date put back.
std::string gRewritten;
bool gRewriteArmed = false;

void RewriteOnce() {
  if (!gRewriteArmed) return;
  gRewriteArmed = false;
  const int fd = ::open(gRewritten.c_str(), O_WRONLY);
  if (fd < 0) return;
  const std::string other(8192, 'b');
  if (::pwrite(fd, other.data(), other.size(), 0) < 0) ADD_FAILURE();
  ::close(fd);
  const timespec times[2] = {{kSrcRep, 0}, {kSrcRep, 0}};
  ::utimensat(AT_FDCWD, gRewritten.c_str(), times, 0);
}

// A file rewritten in place while it is copied, at its size and with its
// date put back (as tools that keep dates do), is never taken for its copy:
// on FAT, which keeps no change time (the driver answers the last write for
// it), the watch on the input sees the write; on the tmpfs beside it the
// change time shows it. Either way from the input's side and to it.
TEST_F(DisketteTest, AFileRewrittenWhileItIsCopiedIsNeverCopied) {
  for (const bool fromDiskette : {false, true}) {
    SCOPED_TRACE(fromDiskette ? "from the diskette" : "from the tmpfs");
#if !TARNIS_HAVE_INOTIFY
    if (fromDiskette)
      GTEST_SKIP() << "this build cannot watch a file (no inotify): on FAT "
                      "only the size and the date tell, and the rewrite puts "
                      "both back";
#endif
    const std::string from =
        fromDiskette ? OnDisk("IN.TXT") : dir_ / "src/IN.TXT";
    const std::string to =
        fromDiskette ? dir_ / "src/OUT.TXT" : OnDisk("OUT.TXT");
    test::WriteFile(from, std::string(8192, 'a'), kSrcRep);
    FILEFINDBUF found{};
    ASSERT_EQ(FindFile(from.c_str(), &found), NO_ERROR);
    gRewritten = from;
    gRewriteArmed = true;
    os::Calls().read = [](int fd, void* buffer, std::size_t count) {
      RewriteOnce();
      return ::read(fd, buffer, count);
    };
#if TARNIS_HAVE_COPY_FILE_RANGE
    os::Calls().copy_file_range = [](int in, off64_t* inAt, int out,
                                     off64_t* outAt, std::size_t length,
                                     unsigned flags) {
      RewriteOnce();
      return ::copy_file_range(in, inAt, out, outAt, length, flags);
    };
#endif
    const USHORT result =
        CopyCompared(from.c_str(), found, to.c_str(), nullptr, nullptr);
    os::ResetCalls();
    os::ForgetRun();  // the directories kept open would hold the mount
    EXPECT_FALSE(gRewriteArmed) << "the rewrite was never made";
    EXPECT_EQ(result, kFileChanged);
    EXPECT_FALSE(std::filesystem::exists(to)) << "nothing put in place";
    EXPECT_EQ(test::ReadFile(from), std::string(8192, 'b'));
    EXPECT_EQ(test::ModTime(from), kSrcRep) << "the date was put back";
  }
}

}  // namespace
