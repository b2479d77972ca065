// The real binary on directories that hold more than plain files: links,
// FIFOs, devices, directories under file names, names with backslashes,
// control characters or 255 bytes, hidden files, files that cannot be read
// and directories that cannot be written. Each run must show what it does
// and change nothing but what it reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

using Tree = std::map<std::string, std::string>;

using test::kBanner;
using test::kFetched;
using test::kHeader;
using test::kNone;
using test::kUpdated;

using test::kNew;
using test::kOld;

enum class Needs { kNothing, kRoot };

struct Case {
  const char* what;
  Needs needs;
  bool unprivileged;  // run as a user without root's powers
  // Lays out src/, disk/ (drive A:) and outside/ under the directory.
  std::function<void(const test::TempDir&)> setup;
  std::string body;  // what the run shows between header and summary
  std::string summary;
  // Turns the tree before the run into the tree expected after it.
  std::function<void(Tree&)> change;
  std::function<void(const test::TempDir&)> teardown = nullptr;
  // A file that stays root's when the tree is given to the user who runs.
  const char* keptByRoot = nullptr;
};

void MakeDirs(const test::TempDir& dir) {
  for (const char* name : {"src", "disk", "outside"})
    mkdir((dir / name).c_str(), 0755);
}

void Link(const std::string& target, const std::string& path) {
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
}

void Fifo(const std::string& path) {
  ASSERT_EQ(0, mkfifo(path.c_str(), 0644)) << path;
}

// /dev/zero's numbers: a read through it would never end.
void Zero(const std::string& path) {
  ASSERT_EQ(0, mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5))) << path;
}

// What a fetch or update leaves: the destination becomes a plain copy of
// the origin with its date.
std::function<void(Tree&)> Copied(const std::string& from,
                                  const std::string& to) {
  return [from, to](Tree& tree) { tree[to] = tree.at(from); };
}
void Unchanged(Tree&) {}

std::string Fetch(const std::string& name, std::size_t size) {
  return "   fetching A:\\" + name + ", 1 Jun 124, 9:14, +" +
         std::to_string(size) + " bytes\n";
}

std::string TooLong(const std::string& name) {
  return "Path too long, file skipped: " + name + "\n";
}

std::vector<Case> Cases() {
  const std::string n251 = std::string(247, 'L') + ".TXT";
  const std::string n252 = std::string(248, 'L') + ".TXT";
  const std::string n255 = std::string(251, 'L') + ".TXT";
  return {
      {"symbolic links in the target are neither read nor written through",
       Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "outside/SECRET.TXT", "secret", kNew);
         test::WriteFile(d / "outside/OLDER.TXT", "older", kOld);
         Link(d / "outside/SECRET.TXT", d / "disk/LINK.TXT");
         Link("../outside/OLDER.TXT", d / "disk/OUT.TXT");
         Link(d / "outside/MISSING.TXT", d / "disk/DANGLE.TXT");
         test::WriteFile(d / "src/LINK.TXT", "mine", kOld);
         test::WriteFile(d / "src/OUT.TXT", "source is newer", kNew);
         test::WriteFile(d / "src/DANGLE.TXT", "source is newer", kNew);
       },
       "", kNone, Unchanged},
      {"a link in the source is replaced, not written through", Needs::kNothing,
       false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "outside/SECRET.TXT", "secret", kOld);
         Link("../outside/SECRET.TXT", d / "src/NOTES.TXT");
         test::WriteFile(d / "disk/NOTES.TXT", "diskette", kNew);
       },
       "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +2 bytes\n", kUpdated,
       Copied("disk/NOTES.TXT", "src/NOTES.TXT")},
      {"a dangling link in the source is replaced, its target not made",
       Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         Link("../outside/NOWHERE.TXT", d / "src/GONE.TXT");
         test::WriteFile(d / "disk/GONE.TXT", "gone", kNew);
       },
       Fetch("GONE.TXT", 4), kFetched, Copied("disk/GONE.TXT", "src/GONE.TXT")},
      {"a FIFO in the target is left out", Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         Fifo(d / "disk/PIPE.TXT");
         test::WriteFile(d / "src/PIPE.TXT", "mine", kOld);
       },
       "", kNone, Unchanged},
      {"a FIFO in the source is neither read nor replaced", Needs::kNothing,
       false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         Fifo(d / "src/PIPE.TXT");
         test::WriteFile(d / "disk/PIPE.TXT", "data", kNew);
       },
       Fetch("PIPE.TXT", 4) + "Copy Error 5\n", kNone, Unchanged},
      {"a device in the target is left out", Needs::kRoot, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         Zero(d / "disk/ZERO.TXT");
         test::WriteFile(d / "src/ZERO.TXT", "mine", kOld);
       },
       "", kNone, Unchanged},
      {"a device in the source is neither read nor replaced", Needs::kRoot,
       false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         Zero(d / "src/ZERO.TXT");
         test::WriteFile(d / "disk/ZERO.TXT", "data", kNew);
       },
       Fetch("ZERO.TXT", 4) + "Copy Error 5\n", kNone, Unchanged},
      {"a directory in the target named like a source file", Needs::kNothing,
       false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         mkdir((d / "disk/NOTES.TXT").c_str(), 0755);
         test::WriteFile(d / "disk/NOTES.TXT/INNER.TXT", "inner", kNew);
         test::WriteFile(d / "src/NOTES.TXT", "mine", kOld);
       },
       "", kNone, Unchanged},
      {"a directory in the source named like a target file", Needs::kNothing,
       false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         mkdir((d / "src/NOTES.TXT").c_str(), 0755);
         test::WriteFile(d / "src/NOTES.TXT/KEEP.TXT", "keep", kOld);
         test::WriteFile(d / "disk/NOTES.TXT", "diskette", kNew);
       },
       Fetch("NOTES.TXT", 8) + "Copy Error 5\n", kNone, Unchanged},
      {"backslashes in target names never lead out of the source",
       Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         mkdir((d / "src/sub").c_str(), 0755);
         test::WriteFile(d / "disk/..\\EVIL.TXT", "evil", kNew);
         test::WriteFile(d / "disk/sub\\X.TXT", "x", kNew);
         test::WriteFile(d / "disk/\\ROOT.TXT", "root", kNew);
       },
       "", kNone, Unchanged},
      {"an escape sequence in a name is not sent raw", Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/RED\x1b[31mX.TXT", "red", kNew);
       },
       Fetch("RED?[31mX.TXT", 3), kFetched,
       Copied("disk/RED\x1b[31mX.TXT", "src/RED\x1b[31mX.TXT")},
      {"a newline in a name", Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/TWO\nLINES.TXT", "nl", kNew);
       },
       Fetch("TWO?LINES.TXT", 2), kFetched,
       Copied("disk/TWO\nLINES.TXT", "src/TWO\nLINES.TXT")},
      {"an 8-bit control sequence in a name", Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/CSI\xc2\x9b"
                             "2J.TXT",
                         "c1", kNew);
       },
       Fetch("CSI?2J.TXT", 2), kFetched,
       Copied("disk/CSI\xc2\x9b"
              "2J.TXT",
              "src/CSI\xc2\x9b"
              "2J.TXT")},
      {"a lone control byte that is no character", Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/RAW\x9b"
                             "2J.TXT",
                         "raw", kNew);
       },
       Fetch("RAW?2J.TXT", 3), kFetched,
       Copied("disk/RAW\x9b"
              "2J.TXT",
              "src/RAW\x9b"
              "2J.TXT")},
      {"a name that fits both directory buffers", Needs::kNothing, false,
       [n251](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / ("disk/" + n251), "long", kNew);
       },
       Fetch(n251, 4), kFetched, Copied("disk/" + n251, "src/" + n251)},
      {"a name that fits the target's buffer but not the source's",
       Needs::kNothing, false,
       [n252](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / ("disk/" + n252), "long", kNew);
       },
       TooLong(n252), kNone, Unchanged},
      {"a name of 255 bytes", Needs::kNothing, false,
       [n255](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / ("disk/" + n255), "long", kNew);
         test::WriteFile(d / ("src/" + n255), "older", kOld);
       },
       TooLong(n255), kNone, Unchanged},
      {"hidden files are left alone; a killed copy's part in a searched "
       "directory goes",
       Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/.HIDDEN.TXT", "newer", kNew);
         test::WriteFile(d / "src/.HIDDEN.TXT", "older", kOld);
         test::WriteFile(d / "disk/.ONLY.TXT", "only", kNew);
         test::WriteFile(d / "disk/.NOTES.TXT.tarnis-1-0", "partial", kNew);
         test::WriteFile(d / "src/.OLD.TXT.tarnis-1-0", "partial", kNew);
       },
       "", kNone, [](Tree& t) { t.erase("disk/.NOTES.TXT.tarnis-1-0"); }},
      {"a source file that cannot be read counts as missing, is not replaced",
       Needs::kNothing, true,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "src/NOTES.TXT", "unreadable", kOld);
         chmod((d / "src/NOTES.TXT").c_str(), 0);
         test::WriteFile(d / "disk/NOTES.TXT", "diskette", kNew);
       },
       Fetch("NOTES.TXT", 8) + "Copy Error 5\n", kNone, Unchanged},
      {"a source file that only its owner may write is never fetched over",
       Needs::kNothing, true,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "src/NOTES.TXT", "write-only", kOld);
         chmod((d / "src/NOTES.TXT").c_str(), 0200);
         test::WriteFile(d / "disk/NOTES.TXT", "diskette", kNew);
       },
       Fetch("NOTES.TXT", 8) + "Copy Error 5\n", kNone, Unchanged},
      {"names with a colon are left out: 'a:X' would name drive A",
       Needs::kNothing, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/a:PLAN.TXT", "colon", kNew);
       },
       "", kNone, Unchanged},
      {"a target-only file that cannot be read", Needs::kNothing, true,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/GONE.TXT", "unreadable", kNew);
         chmod((d / "disk/GONE.TXT").c_str(), 0);
       },
       Fetch("GONE.TXT", 10) + "Copy Error 5\n", kNone, Unchanged},
      {"a target directory that may not be read is said, not taken as empty",
       Needs::kNothing, true,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/NOTES.TXT", "unseen", kNew);
         chmod((d / "disk").c_str(), 0311);
       },
       "A:\\*.* cannot be searched (5: access is denied)\n", kNone, Unchanged},
      {"a target directory that may be listed but not searched is said, not "
       "taken as empty",
       Needs::kNothing, true,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/NOTES.TXT", "unseen", kNew);
         test::WriteFile(d / "disk/OTHER.TXT", "unseen too", kNew);
         chmod((d / "disk").c_str(), 0644);
       },
       "A:\\*.* cannot be searched (5: access is denied)\n", kNone, Unchanged},
      {"a fetch into a source directory without write permission",
       Needs::kNothing, true,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/NEW.TXT", "new", kNew);
         chmod((d / "src").c_str(), 0555);
       },
       Fetch("NEW.TXT", 3) + "Copy Error 5\n", kNone, Unchanged},
      {"an update in a source directory without write permission",
       Needs::kNothing, true,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "src/NOTES.TXT", "old", kOld);
         test::WriteFile(d / "disk/NOTES.TXT", "newer text", kNew);
         chmod((d / "src").c_str(), 0555);
       },
       "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n"
       "Copy Error 5\n",
       kNone, Unchanged},
      {"a fetch into a read-only mounted source", Needs::kRoot, false,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "disk/NEW.TXT", "new", kNew);
         ASSERT_EQ(0, mount("tmpfs", (d / "src").c_str(), "tmpfs", MS_RDONLY,
                            "size=64k"))
             << "cannot mount a read-only tmpfs";
       },
       Fetch("NEW.TXT", 3) + "Copy Error 19\n", kNone, Unchanged,
       [](const test::TempDir& d) {
         umount2((d / "src").c_str(), MNT_DETACH);
       }},
      {"another user's private file in a directory we may write is never "
       "fetched over",
       Needs::kRoot, true,
       [](const test::TempDir& d) {
         MakeDirs(d);
         test::WriteFile(d / "src/NOTES.TXT", "root's own", kOld);
         chmod((d / "src/NOTES.TXT").c_str(), 0600);
         test::WriteFile(d / "disk/NOTES.TXT", "diskette", kNew);
       },
       Fetch("NOTES.TXT", 8) + "Copy Error 5\n", kNone, Unchanged, nullptr,
       "src/NOTES.TXT"},
  };
}

test::RunResult RunIn(const test::TempDir& dir, bool unprivileged,
                      const char* keptByRoot) {
  test::Invocation call;
  call.cwd = dir.path();
  call.args = {"-ssrc", "-a"};
  call.env = {"TARNIS_DRIVE_A=" + (dir / "disk")};
  call.timeoutSeconds = 20;  // a run that hangs on a FIFO or device fails
  if (unprivileged && test::IsRoot()) {
    test::GiveTree(dir.path(), test::kNobody);
    if (keptByRoot != nullptr) lchown((dir / keptByRoot).c_str(), 0, 0);
    call.uid = test::kNobody;
  }
  return test::RunTarnis(call);
}

void RunCases(Needs needs) {
  std::string leftOut;  // why the cases run as another user could not run
  for (const Case& c : Cases()) {
    if (c.needs != needs) continue;
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    if (c.unprivileged && test::IsRoot()) {
      const std::string why = test::CannotRunAs(test::kNobody, dir.path());
      if (!why.empty()) {
        leftOut = why;
        continue;
      }
    }
    c.setup(dir);
    if (!::testing::Test::HasFatalFailure()) {
      const Tree before = test::Snapshot(dir.path());
      const test::RunResult run = RunIn(dir, c.unprivileged, c.keptByRoot);
      EXPECT_FALSE(run.timedOut) << "the run hung";
      const bool failed = c.body.find("Copy Error") != std::string::npos ||
                          c.body.find("Path too long") != std::string::npos ||
                          c.body.find(" cannot be ") != std::string::npos;
      EXPECT_EQ(failed ? 1 : 0, run.exitStatus)
          << "a file left out fails the run; signal " << run.signal
          << " (126: could not drop root)";
      EXPECT_EQ(kBanner + kHeader + c.body + c.summary, run.out);
      Tree want = before;
      c.change(want);
      EXPECT_EQ(want, test::Snapshot(dir.path()));
    }
    if (c.teardown) c.teardown(dir);
  }
  if (!leftOut.empty())
    GTEST_SKIP() << "the cases without root's powers were left out (" << leftOut
                 << ")";
}

TEST(HostileTest, EachCaseShowsWhatItDoesAndTouchesNothingElse) {
  RunCases(Needs::kNothing);
}

TEST(HostileTest, DevicesAndReadOnlyMounts) {
  if (!test::IsRoot())
    GTEST_SKIP() << "making device nodes and mounting need root";
  RunCases(Needs::kRoot);
}

}  // namespace
