// The real binary on real media: a 1.44 MB FAT12 diskette image mounted
// through FUSE and read back afterwards by an independent FAT reader. The
// medium's driver, not our code, decides dates, letter case and free space
// here. The diskette itself (DisketteTest) is in diskette.h; a small tmpfs
// for the full-medium paths and a process file-size limit are in
// small_media_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if TARNIS_HAVE_FAT_ATTRIBUTES
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#endif

#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "tests/diskette.h"
#include "tests/histories.h"
#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

using test::Describe;
using test::DisketteTest;
using test::kBanner;

// Writes to `path` until the medium takes no more.
void FillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const std::string chunk(4096, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
}

// ---------------------------------------------------------------------------
// The diskette

// Dates in the past with even seconds; no January, whose month the
// independent reader would have to show as 0 if the driver stores it so.
const std::time_t kSrcUpd = test::Utc(2023, 4, 10, 8, 0, 0);
const std::time_t kDiskUpd = test::Utc(2023, 5, 11, 9, 30, 2);
const std::time_t kSrcRep = test::Utc(2023, 9, 20, 17, 45, 30);
const std::time_t kDiskRep = test::Utc(2023, 2, 1, 10, 0, 0);
const std::time_t kDiskNew = test::Utc(2023, 7, 7, 7, 7, 8);

TEST_F(DisketteTest, UpdateReplaceAndFetchThenNothingLeftToDo) {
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

  const std::string upd = Probe(kDiskUpd);
  const std::string rep = Probe(kSrcRep);
  const std::string fresh = Probe(kDiskNew);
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

  const test::RunResult again = Run({"-ssrc", "-a", "-w"});
  EXPECT_EQ(kBanner + header + "\nreplaced 0 files...\n", again.out)
      << "the copies carry their originals' dates as the diskette keeps them";

  const std::string rep = Probe(kSrcRep);
  Unmount();
  std::string tree;
  EXPECT_EQ(0, test::RunCommand({"mdir", "-/", "-b", "-i", image_, "::"}, &tree,
                                {"MTOOLS_SKIP_CHECK=1"}));
  std::vector<std::string> names;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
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
  EXPECT_EQ(0, test::RunCommand({"mcopy", "-n", "-m", "-i", image_,
                                 "::SUB/REP.TXT", out + "/"},
                                &ignored_, {"MTOOLS_SKIP_CHECK=1"}));
  EXPECT_EQ(MediumTime(rep), test::ModTime(out + "/REP.TXT"))
      << "the replaced copy holds its source's date on the medium";
}

// The diskette finds a name whatever the case of its letters, so a name of
// the source pairs with the diskette's name in any case: one file on each
// side is a pair, copied the newer way under each side's own name. Two
// names of the source for one of the diskette are no pair: both are left
// out and said, also with -q, and the run ends with status 1.
TEST_F(DisketteTest, NamesPairWhateverTheirLetterCase) {
  using Files = std::map<std::string, std::string>;  // name: content
  struct Case {
    const char* what;
    std::time_t sourceTime;
    Files source;
    Files disk;  // dated kDiskUpd
    std::vector<std::string> args;
    std::vector<std::string> lines;  // what the run shows, sorted
    int status;
    Files sourceAfter;
    Files diskAfter;
  };
  const std::string kTwin =
      " left out: another name there differs from it only in letter case";
  const std::string header = "update  A:\\*.*  <--  src\\*.*";
  const Case cases[] = {
      {"the diskette's newer file, under another case there",
       kSrcUpd,
       {{"NOTES.TXT", "source"}},
       {{"Notes.Txt", "diskette"}},
       {"-ssrc", "-a"},
       {header, "   updating src\\NOTES.TXT, 10 Apr 123, 8:00, +2 bytes",
        "replaced 0 files...updated 1 files..."},
       0,
       {{"NOTES.TXT", "diskette"}},
       {{"Notes.Txt", "diskette"}}},
      {"the source's newer file, under another case there",
       kSrcRep,
       {{"notes.txt", "source"}},
       {{"NOTES.TXT", "diskette"}},
       {"-ssrc", "-a"},
       {header, "  replacing A:\\NOTES.TXT, 11 May 123, 9:30, -2 bytes",
        "replaced 1 files..."},
       0,
       {{"notes.txt", "source"}},
       {{"NOTES.TXT", "source"}}},
      {"two names of the source for one of the diskette",
       kSrcUpd,
       {{"README.TXT", "upper"}, {"readme.txt", "lower"}},
       {{"Readme.txt", "diskette"}},
       {"-ssrc", "-a", "-q"},
       {"src\\README.TXT" + kTwin, "src\\readme.txt" + kTwin},
       1,
       {{"README.TXT", "upper"}, {"readme.txt", "lower"}},
       {{"Readme.txt", "diskette"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewDiskette();
    for (const std::string& name : test::ListDir(dir_ / "src"))
      unlink((dir_ / ("src/" + name)).c_str());
    for (const auto& [name, content] : c.source)
      test::WriteFile(dir_ / ("src/" + name), content, c.sourceTime);
    for (const auto& [name, content] : c.disk)
      test::WriteFile(OnDisk(name), content, kDiskUpd);
    const test::RunResult run = Run(c.args);
    EXPECT_EQ(c.status, run.exitStatus) << Describe(run);
    std::vector<std::string> lines;
    std::istringstream text(run.out.rfind(kBanner, 0) == 0
                                ? run.out.substr(kBanner.size())
                                : run.out);
    for (std::string line; std::getline(text, line);)
      if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, lines) << run.out;
    Files source;
    for (const std::string& name : test::ListDir(dir_ / "src"))
      source[name] = test::ReadFile(dir_ / ("src/" + name));
    EXPECT_EQ(c.sourceAfter, source);
    Files disk;
    for (const std::string& name : test::ListDir(mount_))
      disk[name] = test::ReadFile(OnDisk(name));
    EXPECT_EQ(c.diskAfter, disk);
    // A pair copied is a pair in step; twins stay left out.
    const test::RunResult again = Run(c.args);
    EXPECT_EQ(c.status, again.exitStatus) << again.out;
    EXPECT_EQ(again.out.find("  updating"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("replacing"), std::string::npos) << again.out;
  }
}

// Names of the target equal but for case, where the source (here the
// diskette) would pair them with one file: both are left out. Where both
// sides tell case apart, each is a pair of its own.
TEST_F(DisketteTest, TwinsOfTheTargetWhereOneSideIgnoresCase) {
  const std::string kTwin =
      " left out: another name there differs from it only in letter case";
  struct Case {
    const char* what;
    std::string source;              // the source directory
    std::vector<std::string> lines;  // what the plan shows, sorted
    int status;
  };
  const std::string summary = "replaced 0 files...";
  const Case cases[] = {
      {"the diskette as the source",
       "a",
       {"B:\\MAIN.C" + kTwin, "B:\\main.c" + kTwin, summary,
        "update  B:\\*.*  <--  a\\*.*"},
       1},
      {"a source that tells case apart",
       "src",
       {"  replacing B:\\MAIN.C, 10 Apr 123, 8:00, -2 bytes",
        "  replacing B:\\main.c, 10 Apr 123, 8:00, -2 bytes", summary,
        "update  B:\\*.*  <--  src\\*.*"},
       0},
  };
  mkdir((dir_ / "t").c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(dir_ / "t/MAIN.C", "upper on t", kSrcUpd);
    test::WriteFile(dir_ / "t/main.c", "lower on t", kSrcUpd);
    for (const std::string& side : {std::string("src/"), mount_ + "/"}) {
      const std::string base = side[0] == '/' ? side : dir_ / side;
      test::WriteFile(base + "MAIN.C", "diskette", kDiskNew);
      if (side[0] != '/')
        test::WriteFile(base + "main.c", "diskette", kDiskNew);
    }
    test::Invocation call;
    call.cwd = dir_.path();
    call.args = {"-s" + c.source, "-tB:\\*.*", "-v"};
    call.env = {"TARNIS_DRIVE_B=" + dir_ / "t"};
    const test::RunResult run = test::RunTarnis(call);
    EXPECT_EQ(c.status, run.exitStatus) << Describe(run);
    std::vector<std::string> lines;
    std::istringstream text(run.out.rfind(kBanner, 0) == 0
                                ? run.out.substr(kBanner.size())
                                : run.out);
    for (std::string line; std::getline(text, line);)
      if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, lines) << run.out;
    EXPECT_EQ("upper on t", test::ReadFile(dir_ / "t/MAIN.C"));
    EXPECT_EQ("lower on t", test::ReadFile(dir_ / "t/main.c"));
    EXPECT_EQ("diskette", test::ReadFile(OnDisk("MAIN.C")));
  }
}

// Folders equal but for case, where one side pairs names whatever their
// case, would be merged into one: each is left out with all it holds, said
// once, and the run ends with status 1. Both ways: twins on a target that
// tells case apart against the diskette as the source, and twins in a
// source that tells case apart against the diskette as the target.
TEST_F(DisketteTest, FoldersEqualButForLetterCaseAreLeftOut) {
  using Files = std::map<std::string, std::string>;  // path: content
  const std::string kTwin =
      " left out with all it holds: another name there differs from it only "
      "in letter case";
  struct Case {
    const char* what;
    Files plain;  // in t/ or src/, dated kDiskUpd (newer)
    Files disk;   // on the diskette, dated kSrcUpd (older)
    std::vector<std::string> args;
    std::vector<std::string> lines;  // what the run shows, sorted
  };
  const Case cases[] = {
      {"twins on the target, the diskette as the source",
       {{"t/SUB/T.TXT", "upper"}, {"t/Sub/T.TXT", "mixed"}},
       {{"sub/T.TXT", "diskette"}},
       {"-sa", "-tB:\\*.*", "-a", "-w"},
       {"B:\\SUB" + kTwin, "B:\\Sub" + kTwin, "replaced 0 files...",
        "update  B:\\*.*  <--  a\\*.*"}},
      {"twins in the source, the diskette as the target",
       {{"src/Sub/A.TXT", "mixed"}, {"src/sub/B.TXT", "lower"}},
       {{"SUB/T.TXT", "diskette"}},
       {"-ssrc", "-a", "-w"},
       {"src\\Sub" + kTwin, "src\\sub" + kTwin, "replaced 0 files...",
        "update  A:\\*.*  <--  src\\*.*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewDiskette();
    std::filesystem::remove_all(dir_ / "t");
    std::filesystem::remove_all(dir_ / "src");
    mkdir((dir_ / "src").c_str(), 0755);
    for (const auto& [path, content] : c.plain) {
      std::filesystem::create_directories(
          std::filesystem::path(dir_ / path).parent_path());
      test::WriteFile(dir_ / path, content, kDiskUpd);
    }
    for (const auto& [path, content] : c.disk) {
      mkdir(OnDisk(path.substr(0, path.find('/'))).c_str(), 0755);
      test::WriteFile(OnDisk(path), content, kSrcUpd);
    }
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      test::Invocation call;
      call.cwd = dir_.path();
      call.args = c.args;
      call.env = {"TARNIS_DRIVE_A=" + mount_, "TARNIS_DRIVE_B=" + dir_ / "t"};
      const test::RunResult result = test::RunTarnis(call);
      EXPECT_EQ(1, result.exitStatus) << Describe(result);
      std::vector<std::string> lines;
      std::istringstream text(result.out.rfind(kBanner, 0) == 0
                                  ? result.out.substr(kBanner.size())
                                  : result.out);
      for (std::string line; std::getline(text, line);)
        if (!line.empty()) lines.push_back(line);
      std::sort(lines.begin(), lines.end());
      std::vector<std::string> want = c.lines;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(want, lines) << result.out;
      // Nothing copied, nothing made: each side holds what it held.
      Files plain;
      Files disk;
      const auto read = [](const std::string& base, const std::string& under,
                           Files* files) {
        if (!std::filesystem::exists(base + "/" + under)) return;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(base + "/" + under))
          if (entry.is_regular_file())
            (*files)[entry.path().string().substr(base.size() + 1)] =
                test::ReadFile(entry.path());
      };
      read(dir_.path(), "t", &plain);
      read(dir_.path(), "src", &plain);
      read(mount_, "", &disk);
      EXPECT_EQ(c.plain, plain);
      EXPECT_EQ(c.disk, disk);
    }
  }
}

TEST_F(DisketteTest, ReplaceOnAFullDiskette) {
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
    if (IsSkipped() || HasFatalFailure()) return;
    test::WriteFile(OnDisk("OLD.TXT"), oldText, oldTime);
    FillUp(OnDisk("FILL.BIN"));
    // What the driver kept of the last, refused write counts too.
    const std::string filler = test::ReadFile(OnDisk("FILL.BIN"));
    ASSERT_GT(filler.size(), 1400u * 1024u) << "the filler takes the rest";
    const std::string newText(c.newSize, 'n');
    test::WriteFile(dir_ / "src/OLD.TXT", newText, newTime);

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
    if (c.error[0] == '\0') {
      EXPECT_EQ(ContentSummary(newText), ContentSummary(onDisk));
      EXPECT_EQ(newTime, diskTime);
    } else if (onDisk == oldText) {
      EXPECT_EQ(oldTime, diskTime) << "the old copy stays as it was";
    } else {
      EXPECT_LT(diskTime, newTime)
          << "a damaged copy must look older than its source";
    }
    const std::string probe = Probe(diskTime);
    Unmount();
    EXPECT_EQ((std::vector<std::string>{"FILL.BIN", "OLD.TXT", "P0.PRB"}),
              MediumNames());
    EXPECT_EQ(test::ContentSummary(onDisk),
              test::ContentSummary(MediumContent("OLD.TXT")));
    EXPECT_EQ(test::ContentSummary(filler),
              test::ContentSummary(MediumContent("FILL.BIN")));
    EXPECT_EQ(MediumTime(probe), MediumTime("OLD.TXT"));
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
  ASSERT_EQ(0, truncate(big.c_str(), (off_t{1} << 31) + 1));
  const timespec times[2] = {{newTime, 0}, {newTime, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, big.c_str(), times, 0));
  const std::string oldText(1000, 'o');
  test::WriteFile(OnDisk("BIG.DAT"), oldText, oldTime);

  const auto start = std::chrono::steady_clock::now();
  const test::RunResult run = Run({"-ssrc", "-a"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n" +
                "  replacing A:\\BIG.DAT, 3 Mar 123, 3:03, +2147482649 bytes\n"
                "Copy Error 223\n\nreplaced 0 files...\n",
            run.out);
  EXPECT_EQ(1, run.exitStatus) << Describe(run);
  EXPECT_LT(took, std::chrono::seconds(5)) << "nothing is written to learn it";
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

// The medium holds NOTES.TXT, the source notes.txt: the diskette pairs them
// without regard to case, and the record knows the name as the medium
// spells it, so an edit on each side is still told.
TEST_F(DisketteTest, KeepTrackOfANameSpelledOtherwiseInTheSource) {
  const std::time_t t0 = test::Utc(2024, 3, 5, 14, 7, 10);
  test::WriteFile(OnDisk("NOTES.TXT"), "base", t0);
  test::WriteFile(dir_ / "src/notes.txt", "base", t0);
  test::Invocation call;
  call.cwd = dir_.path();
  call.args = {"-ssrc", "-k", "-a"};
  call.env = {"TARNIS_COMPUTER=home", "TARNIS_DRIVE_A=" + mount_};
  test::RunResult run = test::RunTarnis(call);
  EXPECT_EQ(0, run.exitStatus) << Describe(run);

  test::WriteFile(dir_ / "src/notes.txt", "home edit",
                  test::Utc(2024, 6, 1, 9, 14, 0));
  unlink(OnDisk("NOTES.TXT").c_str());
  test::WriteFile(OnDisk("NOTES.TXT"), "office edit!",
                  test::Utc(2024, 7, 2, 10, 20, 30));
  run = test::RunTarnis(call);
  EXPECT_EQ(kBanner +
                "\nupdate  A:\\*.*  <--  src\\*.*\n"
                "   updating src\\notes.txt, 1 Jun 124, 9:14, +3 bytes, BOTH "
                "CHANGED\n"
                "    keeping A:\\NOTES.conflict-20240601-091400.TXT, 1 Jun "
                "124, 9:14, +9 bytes\n"
                "\nreplaced 0 files...updated 1 files...\n",
            run.out);
  EXPECT_EQ(1, run.exitStatus) << Describe(run);
  EXPECT_EQ("office edit!", test::ReadFile(dir_ / "src/notes.txt"));
  // Each side keeps the older version under its own spelling of the name.
  EXPECT_EQ("home edit",
            test::ReadFile(dir_ / "src/notes.conflict-20240601-091400.txt"));
  run = test::RunTarnis(call);
  EXPECT_EQ(
      kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n\nreplaced 0 files...\n",
      run.out)
      << "the names pair as both sides spell them";
  EXPECT_EQ(0, run.exitStatus);
  Unmount();
  EXPECT_EQ("office edit!", MediumContent("NOTES.TXT"));
  EXPECT_EQ("home edit", MediumContent("NOTES.conflict-20240601-091400.TXT"));
}

// The diskette's Sub\Deep and the source's sub/deep are one pair, as its
// files pair without regard to case: -w enters the source's own spelling
// and never makes a second tree beside it.
TEST_F(DisketteTest, WalkEntersTheSourcesSpellingOfASubdirectory) {
  for (const char* d : {"Sub", "Sub/Deep"}) mkdir(OnDisk(d).c_str(), 0755);
  for (const char* d : {"src/sub", "src/sub/deep"})
    mkdir((dir_ / d).c_str(), 0755);
  test::WriteFile(OnDisk("Sub/Deep/N.TXT"), "stick",
                  test::Utc(2024, 6, 5, 14, 7, 10));
  test::WriteFile(dir_ / "src/sub/deep/N.TXT", "src",
                  test::Utc(2024, 3, 5, 14, 7, 10));
  test::Invocation call;
  call.cwd = dir_.path();
  call.args = {"-ssrc", "-w", "-a"};
  call.env = {"TARNIS_DRIVE_A=" + mount_};
  test::RunResult run = test::RunTarnis(call);
  EXPECT_EQ(
      kBanner +
          "\nupdate  A:\\*.*  <--  src\\*.*\n"
          "\nupdate  A:\\Sub\\Deep\\*.*  <--  src\\sub\\deep\\*.*\n"
          "   updating src\\sub\\deep\\N.TXT, 5 Mar 124, 14:07, +2 bytes\n"
          "\nreplaced 0 files...updated 1 files...\n",
      run.out);
  EXPECT_EQ(0, run.exitStatus) << Describe(run);
  EXPECT_EQ(std::vector<std::string>{"sub"}, test::ListDir(dir_ / "src"));
  EXPECT_EQ("stick", test::ReadFile(dir_ / "src/sub/deep/N.TXT"));
  run = test::RunTarnis(call);
  EXPECT_EQ(
      kBanner + "\nupdate  A:\\*.*  <--  src\\*.*\n\nreplaced 0 files...\n",
      run.out);
}

// A stick that Windows has used: its recycle bin and its volume's
// information, and names it marks hidden or system. `marked` tells whether
// the driver answers FAT_IOCTL_GET_ATTRIBUTES on the mount (errno in
// `why` when not).
class SystemFoldersTest : public DisketteTest {
 protected:
  void SetUp() override {
    DisketteTest::SetUp();
    if (IsSkipped()) return;
    Unmount();
    const std::vector<std::string> env = {"MTOOLS_SKIP_CHECK=1"};
    for (const char* d : {"::/$RECYCLE.BIN", "::/$RECYCLE.BIN/S-1-5-21",
                          "::/SYSTEM~1", "::/RECYCLER", "::/D", "::/HID"})
      ASSERT_EQ(0, test::RunCommand({"mmd", "-i", image_, d}, &ignored_, env))
          << d;
    // mtools makes the long name only from a file's own name.
    ASSERT_EQ(0, test::RunCommand({"mren", "-i", image_, "::/SYSTEM~1",
                                   "System Volume Information"},
                                  &ignored_, env));
    const std::string file = dir_ / "f.txt";
    test::WriteFile(file, "data", test::Utc(2024, 6, 1, 9, 14, 0));
    for (const char* f :
         {"::/$RECYCLE.BIN/S-1-5-21/$RX1Y2Z.TXT",
          "::/System Volume Information/WPSETT~1.DAT", "::/RECYCLER/OLD.TXT",
          "::/D/NOTES.TXT", "::/HID/IN.TXT", "::/HIDE.TXT", "::/SYS.TXT"})
      ASSERT_EQ(0, test::RunCommand({"mcopy", "-m", "-i", image_, file, f},
                                    &ignored_, env))
          << f;
    for (const char* marked : {"::/HID", "::/HIDE.TXT"})
      ASSERT_EQ(0, test::RunCommand({"mattrib", "-i", image_, "+h", marked},
                                    &ignored_, env));
    ASSERT_EQ(0, test::RunCommand({"mattrib", "-i", image_, "+s", "::/SYS.TXT"},
                                  &ignored_, env));
    Mount();
    if (IsSkipped()) return;
#if TARNIS_HAVE_FAT_ATTRIBUTES
    const int fd = open(OnDisk("D").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::uint32_t attributes = 0;
    marked_ = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0;
    why_ = std::string(
               "the FAT driver of this mount (fusefat) does not "
               "answer FAT_IOCTL_GET_ATTRIBUTES (") +
           std::strerror(errno) + ")";
    close(fd);
#else
    why_ = "this build has no FAT_IOCTL_GET_ATTRIBUTES";
#endif
  }

  test::RunResult RunW() {
    test::Invocation call;
    call.cwd = dir_.path();
    call.args = {"-ssrc", "-w", "-a"};
    call.env = {"TARNIS_DRIVE_A=" + mount_};
    return test::RunTarnis(call);
  }

  bool marked_ = false;
  std::string why_;
};

// Its date as the driver reads it back is the driver's (see Probe).
const std::string kFetchD =
    "\nupdate  A:\\D\\*.*  <--  src\\D\\*.*\n"
    "   fetching A:\\D\\NOTES.TXT, ";

TEST_F(SystemFoldersTest, AreNeverEnteredOnAFatMedium) {
  const test::RunResult run = RunW();
  EXPECT_EQ(0, run.exitStatus) << Describe(run);
  EXPECT_NE(std::string::npos, run.out.find(kFetchD)) << run.out;
  for (const char* never : {"RECYCLE", "System Volume", "RECYCLER"})
    EXPECT_EQ(std::string::npos, run.out.find(never)) << never;
  const std::vector<std::string> source = test::ListDir(dir_ / "src");
  for (const char* never :
       {"$RECYCLE.BIN", "System Volume Information", "RECYCLER"})
    EXPECT_EQ(source.end(), std::find(source.begin(), source.end(), never))
        << never;
  EXPECT_EQ(std::vector<std::string>{"NOTES.TXT"},
            test::ListDir(dir_ / "src/D"));
}

TEST_F(SystemFoldersTest, HiddenAndSystemMarksAreHeededWhereTheDriverTells) {
  if (!marked_)
    GTEST_SKIP() << why_
                 << ": the names alone count there, and MarksTest checks the "
                    "marks with faked answers";
  const test::RunResult run = RunW();
  EXPECT_EQ(0, run.exitStatus) << Describe(run);
  EXPECT_NE(std::string::npos, run.out.find(kFetchD)) << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("\nreplaced 0 files...fetched 1 files...\n"))
      << run.out;
  EXPECT_EQ(std::vector<std::string>{"D"}, test::ListDir(dir_ / "src"));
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
