// The real binary on real media: a 1.44 MB FAT12 diskette image mounted
// through FUSE, read back afterwards by an independent FAT reader, and a
// small tmpfs for the full-medium paths. The medium's driver, not our code,
// decides dates, letter case and free space here.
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

std::string Describe(const test::RunResult& run) {
  std::ostringstream text;
  text << "exit " << run.exitStatus << ", signal " << run.signal
       << (run.timedOut ? ", timed out" : "");
  return text.str();
}

// ---------------------------------------------------------------------------
// The diskette

class DisketteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot())
      GTEST_SKIP() << "mounting a diskette image through FUSE needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "/dev/fuse is missing";
    const char* tools[][2] = {{"mkfs.fat", "dosfstools"},
                              {"fusefat", "fusefat"},
                              {"mdir", "mtools"},
                              {"mcopy", "mtools"}};
    for (const auto& tool : tools) {
      if (test::FindProgram(tool[0]).empty())
        GTEST_SKIP() << "package " << tool[1] << " is not installed (no "
                     << tool[0] << ")";
    }
    mkdir((dir_ / "src").c_str(), 0755);
    mkdir(mount_.c_str(), 0755);
    image_ = dir_ / "diskette.img";
    NewDiskette();
  }

  void TearDown() override { Unmount(); }

  // A freshly formatted diskette, mounted.
  void NewDiskette() {
    Unmount();
    unlink(image_.c_str());
    ASSERT_EQ(0,
              test::RunCommand({"mkfs.fat", "-C", image_, "1440"}, &ignored_))
        << "mkfs.fat failed";
    Mount();
  }

  void Mount() {
    fuse_ = fork();
    if (fuse_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);  // the driver chatters on both
      dup2(null, 2);
      const std::string program = test::FindProgram("fusefat");
      execl(program.c_str(), "fusefat", "-f", "-o", "rw+", image_.c_str(),
            mount_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!test::IsMountPoint(mount_)) {
      int status = 0;
      if (waitpid(fuse_, &status, WNOHANG) == fuse_) {
        fuse_ = -1;
        GTEST_SKIP() << "fusefat could not mount the image (FUSE not usable "
                        "here?)";
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(fuse_, SIGKILL);
        waitpid(fuse_, nullptr, 0);
        fuse_ = -1;
        GTEST_SKIP() << "fusefat did not mount the image within 10 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Unmounts and waits for the driver to finish writing the image.
  void Unmount() {
    if (fuse_ < 0) return;
    for (int i = 0; i < 100 && umount2(mount_.c_str(), 0) != 0; ++i) {
      if (errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (test::IsMountPoint(mount_)) umount2(mount_.c_str(), MNT_DETACH);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(fuse_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(fuse_, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "fusefat did not end after the unmount";
      kill(fuse_, SIGKILL);
      waitpid(fuse_, &status, 0);
    }
    fuse_ = -1;
  }

  test::RunResult Run(const std::vector<std::string>& args) {
    test::Invocation call;
    call.cwd = dir_.path();
    call.args = args;
    call.env = {"TARNIS_DRIVE_A=" + mount_};
    return test::RunTarnis(call);
  }

  std::string OnDisk(const std::string& name) const {
    return mount_ + "/" + name;
  }

  // An empty file stamped by the driver with `when`: the image is checked
  // against what the driver itself writes for that date, as Debian's FAT
  // driver stores months one low (and reads them back one high).
  std::string Probe(std::time_t when) {
    const std::string name = "P" + std::to_string(probes_++) + ".PRB";
    test::WriteFile(OnDisk(name), "", when);
    return name;
  }

  // The medium as the independent reader sees it (after Unmount).
  std::vector<std::string> MediumNames() {
    std::string listing;
    EXPECT_EQ(0, test::RunCommand({"mdir", "-b", "-i", image_, "::"}, &listing,
                                  {"MTOOLS_SKIP_CHECK=1"}));
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("::/", 0) == 0) names.push_back(line.substr(3));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string MediumContent(const std::string& name) {
    std::string content;
    EXPECT_EQ(0,
              test::RunCommand({"mcopy", "-n", "-i", image_, "::" + name, "-"},
                               &content, {"MTOOLS_SKIP_CHECK=1"}))
        << name;
    return content;
  }
  std::time_t MediumTime(const std::string& name) {
    const std::string out = dir_ / "read";
    mkdir(out.c_str(), 0755);
    EXPECT_EQ(0, test::RunCommand({"mcopy", "-n", "-m", "-i", image_,
                                   "::" + name, out + "/"},
                                  &ignored_, {"MTOOLS_SKIP_CHECK=1"}))
        << name;
    return test::ModTime(out + "/" + name);
  }

  test::TempDir dir_;
  std::string mount_ = dir_ / "a";
  std::string image_;
  pid_t fuse_ = -1;
  int probes_ = 0;
  std::string ignored_;
};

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
                "CHANGED\n\nreplaced 0 files...\n",
            run.out);
  EXPECT_EQ(1, run.exitStatus) << Describe(run);
  EXPECT_EQ("home edit", test::ReadFile(dir_ / "src/notes.txt"));
  Unmount();
  EXPECT_EQ("office edit!", MediumContent("NOTES.TXT"));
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
