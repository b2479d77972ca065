// The real binary on a 1.44 MB FAT12 diskette image mounted through FUSE:
// its names. The diskette finds a name whatever the case of its letters, so
// names of the source pair with its names in any case, twins equal but for
// case are left out (files and folders, both ways), the record and -w
// follow the source's spelling; and the folders a stick that Windows used
// holds, with its hidden and system marks, are left alone. The other tests
// on the diskette are in media_test.cc, the diskette itself (DisketteTest)
// and its tests' dates in diskette.h.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if TARNIS_HAVE_FAT_ATTRIBUTES
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#endif

#include "platform/platform.h"
#include "tests/diskette.h"
#include "tests/posix_util.h"
#include "tests/scene.h"
#include "tests/test_util.h"

namespace {

using test::Describe;
using test::DisketteTest;
using test::kBanner;
using test::kDiskNew;
using test::kDiskUpd;
using test::kSrcRep;
using test::kSrcUpd;

// The diskette lists names in its own order: a run's lines are compared
// sorted, the banner and the empty lines left out.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}
std::vector<std::string> LinesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream text(
      out.rfind(kBanner, 0) == 0 ? out.substr(kBanner.size()) : out);
  for (std::string line; std::getline(text, line);)
    if (!line.empty()) lines.push_back(line);
  return Sorted(lines);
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
    scene::Scene start;
    for (const auto& [name, content] : c.source)
      start.entries.push_back(
          scene::File("src/" + name, content, c.sourceTime));
    for (const auto& [name, content] : c.disk)
      start.entries.push_back(scene::File("A/" + name, content, kDiskUpd));
    scene::Lay(start, Roots());
    const test::RunResult run = Run(c.args);
    EXPECT_EQ(c.status, run.exitStatus) << Describe(run);
    EXPECT_EQ(Sorted(c.lines), LinesOf(run.out)) << run.out;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene::Lay({{scene::File("t/MAIN.C", "upper on t", kSrcUpd),
                 scene::File("t/main.c", "lower on t", kSrcUpd),
                 scene::File("src/MAIN.C", "diskette", kDiskNew),
                 scene::File("src/main.c", "diskette", kDiskNew),
                 scene::File("A/MAIN.C", "diskette", kDiskNew)}},
               Roots());
    test::Invocation call;
    call.cwd = dir_.path();
    call.args = {"-s" + c.source, "-tB:\\*.*", "-v"};
    call.env = {"TARNIS_DRIVE_B=" + dir_ / "t"};
    const test::RunResult run = test::RunTarnis(call);
    EXPECT_EQ(c.status, run.exitStatus) << Describe(run);
    EXPECT_EQ(Sorted(c.lines), LinesOf(run.out)) << run.out;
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
    scene::Scene start;
    for (const auto& [path, content] : c.plain)
      start.entries.push_back(scene::File(path, content, kDiskUpd));
    for (const auto& [path, content] : c.disk)
      start.entries.push_back(scene::File("A/" + path, content, kSrcUpd));
    scene::Lay(start, Roots());
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      test::Invocation call;
      call.cwd = dir_.path();
      call.args = c.args;
      call.env = {"TARNIS_DRIVE_A=" + mount_, "TARNIS_DRIVE_B=" + dir_ / "t"};
      const test::RunResult result = test::RunTarnis(call);
      EXPECT_EQ(1, result.exitStatus) << Describe(result);
      EXPECT_EQ(Sorted(c.lines), LinesOf(result.out)) << result.out;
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

// The medium holds NOTES.TXT, the source notes.txt: the diskette pairs them
// without regard to case, and the record knows the name as the medium
// spells it, so an edit on each side is still told.
TEST_F(DisketteTest, KeepTrackOfANameSpelledOtherwiseInTheSource) {
  const std::time_t t0 = test::Utc(2024, 3, 5, 14, 7, 10);
  scene::Lay({{scene::File("A/NOTES.TXT", "base", t0),
               scene::File("src/notes.txt", "base", t0)}},
             Roots());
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
  scene::Lay({{scene::File("A/Sub/Deep/N.TXT", "stick",
                           test::Utc(2024, 6, 5, 14, 7, 10)),
               scene::File("src/sub/deep/N.TXT", "src",
                           test::Utc(2024, 3, 5, 14, 7, 10))}},
             Roots());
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

}  // namespace
