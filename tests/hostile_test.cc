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
#include "tests/scene.h"
#include "tests/test_util.h"

namespace {

using scene::Tree;

using test::kBanner;
using test::kFetched;
using test::kHeader;
using test::kNone;
using test::kUpdated;

using test::kNew;
using test::kOld;

// Runs the real binary once for each row of a table, in a fresh temporary directory, and compares
// the screen, exit status and file tree with what the row expects. Cases() builds the rows;
// RunCases() lays one out, takes the tree as it then stands, lets the row's `change` turn that
// into the expected tree, and only then starts the binary through RunIn(). The snapshot must come
// after the setup and before the run, or the comparison would prove nothing. Needs splits the rows
// between the two tests, so that those needing root can be skipped as a group.
enum class Needs { kNothing, kRoot };

// The rows fill this by position, so a new field belongs at the end with a default; elsewhere it
// would shift the values in every row.
struct Case {
  const char* what;
  Needs needs;
  // Takes effect only when the tests run as root: RunIn() then switches user. Otherwise the run
  // already has an ordinary user's rights.
  bool unprivileged;  // run as a user without root's powers
  // Lays out the source, drive A: and what lies outside them.
  std::function<void(const scene::Roots&)> setup;
  // Also decides the expected exit status: RunCases() searches it for the failure messages, so a
  // row has no status of its own.
  std::string body;  // what the run shows between header and summary
  std::string summary;
  // Turns the tree before the run into the tree expected after it.
  std::function<void(Tree&)> change;
  // Called even when the setup failed part way, and before the temporary directory goes out of
  // scope.
  std::function<void(const scene::Roots&)> teardown = nullptr;
  // A file that stays root's when the tree is given to the user who runs.
  const char* keptByRoot = nullptr;
};

// A failed ASSERT returns from this helper only; RunCases() then sees the fatal failure and does
// not start the binary on a half-laid scene.
void Fifo(const std::string& path) {
  ASSERT_EQ(0, mkfifo(path.c_str(), 0644)) << path;
}

// /dev/zero's numbers: a read through it would never end.
void Zero(const std::string& path) {
  // Making a device node needs root, so rows that call this are marked Needs::kRoot.
  ASSERT_EQ(0, mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5))) << path;
}

// What a fetch or update leaves: the destination becomes a plain copy of
// the origin with its date.
std::function<void(Tree&)> Copied(const std::string& from,
                                  const std::string& to) {
  // The names are captured by value because the returned function outlives this call. Only the
  // destination's entry changes, so a write through a link to a file outside would still show as a
  // difference.
  return [from, to](Tree& tree) { tree[to] = tree.at(from); };
}
// For rows where the run leaves a file out or fails to copy it: no partial copy may remain either.
void Unchanged(Tree&) {}

// The date is fixed, so this fits only files laid out at kNew; the year is counted from 1900, 2024
// giving 124. `name` is given as the screen shows it, with ? for control characters, and `size` is
// the whole file's, as nothing is counted as replaced.
std::string Fetch(const std::string& name, std::size_t size) {
  return "   fetching A:\\" + name + ", 1 Jun 124, 9:14, +" +
         std::to_string(size) + " bytes\n";
}

std::string TooLong(const std::string& name) {
  return "Path too long, file skipped: " + name + "\n";
}

std::vector<Case> Cases() {
  // The lengths are 251, 252 and 255 bytes. Behind "src\" the first two make 255 and 256
  // characters, behind "A:\" 254 and 255, so 251 is the longest name copied here and 252 the first
  // one skipped.
  const std::string n251 = std::string(247, 'L') + ".TXT";
  const std::string n252 = std::string(248, 'L') + ".TXT";
  const std::string n255 = std::string(251, 'L') + ".TXT";
  return {
      {"symbolic links in the target are neither read nor written through",
       Needs::kNothing, false,
       [](const scene::Roots& r) {
         // The ages tempt the run both ways: SECRET.TXT is newer than the source's file and would
         // be read through its link, while OLDER.TXT is older and would be written through its
         // own. A write through DANGLE.TXT would create MISSING.TXT.
         scene::Lay(
             {{scene::File("outside/SECRET.TXT", "secret", kNew),
               scene::File("outside/OLDER.TXT", "older", kOld),
               scene::Link("A/LINK.TXT", r.Path("outside/SECRET.TXT")),
               scene::Link("A/OUT.TXT", "../outside/OLDER.TXT"),
               scene::Link("A/DANGLE.TXT", r.Path("outside/MISSING.TXT")),
               scene::File("src/LINK.TXT", "mine", kOld),
               scene::File("src/OUT.TXT", "source is newer", kNew),
               scene::File("src/DANGLE.TXT", "source is newer", kNew)}},
             r);
       },
       "", kNone, Unchanged},
      {"a link in the source is replaced, not written through", Needs::kNothing,
       false,
       [](const scene::Roots& r) {
         // Size and date are taken through the link: "diskette" has 8 bytes, "secret" 6, hence +2,
         // and the date shown is the old one. The copy then takes the place of the link itself,
         // and SECRET.TXT stays as it was.
         scene::Lay({{scene::File("outside/SECRET.TXT", "secret", kOld),
                      scene::Link("src/NOTES.TXT", "../outside/SECRET.TXT"),
                      scene::File("A/NOTES.TXT", "diskette", kNew)}},
                    r);
       },
       "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +2 bytes\n", kUpdated,
       Copied("A/NOTES.TXT", "src/NOTES.TXT")},
      {"a dangling link in the source is replaced, its target not made",
       Needs::kNothing, false,
       [](const scene::Roots& r) {
         // Where a write through the link could make its target.
         scene::Lay({{scene::Dir("outside"),
                      scene::Link("src/GONE.TXT", "../outside/NOWHERE.TXT"),
                      scene::File("A/GONE.TXT", "gone", kNew)}},
                    r);
       },
       Fetch("GONE.TXT", 4), kFetched, Copied("A/GONE.TXT", "src/GONE.TXT")},
      {"a FIFO in the target is left out", Needs::kNothing, false,
       [](const scene::Roots& r) {
         // The source holds the same name, so the run has a pair to consider; opening a FIFO that
         // has no writer could block it until the timeout.
         scene::Lay({{scene::File("src/PIPE.TXT", "mine", kOld)}}, r);
         Fifo(r.Path("A/PIPE.TXT"));
       },
       "", kNone, Unchanged},
      {"a FIFO in the source is neither read nor replaced", Needs::kNothing,
       false,
       [](const scene::Roots& r) {
         // The FIFO counts as no file, so a fetch of the full 4 bytes is announced, but the copy
         // must then fail rather than take the FIFO's place.
         scene::Lay({{scene::File("A/PIPE.TXT", "data", kNew)}}, r);
         Fifo(r.Path("src/PIPE.TXT"));
       },
       Fetch("PIPE.TXT", 4) + "Copy Error 5\n", kNone, Unchanged},
      {"a device in the target is left out", Needs::kRoot, false,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("src/ZERO.TXT", "mine", kOld)}}, r);
         Zero(r.Path("A/ZERO.TXT"));
       },
       "", kNone, Unchanged},
      {"a device in the source is neither read nor replaced", Needs::kRoot,
       false,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("A/ZERO.TXT", "data", kNew)}}, r);
         Zero(r.Path("src/ZERO.TXT"));
       },
       Fetch("ZERO.TXT", 4) + "Copy Error 5\n", kNone, Unchanged},
      {"a directory in the target named like a source file", Needs::kNothing,
       false,
       [](const scene::Roots& r) {
         // INNER.TXT would reveal in the tree comparison if the directory were emptied or replaced
         // by the source's file.
         scene::Lay({{scene::Dir("A/NOTES.TXT"),
                      scene::File("A/NOTES.TXT/INNER.TXT", "inner", kNew),
                      scene::File("src/NOTES.TXT", "mine", kOld)}},
                    r);
       },
       "", kNone, Unchanged},
      {"a directory in the source named like a target file", Needs::kNothing,
       false,
       [](const scene::Roots& r) {
         scene::Lay({{scene::Dir("src/NOTES.TXT"),
                      scene::File("src/NOTES.TXT/KEEP.TXT", "keep", kOld),
                      scene::File("A/NOTES.TXT", "diskette", kNew)}},
                    r);
       },
       Fetch("NOTES.TXT", 8) + "Copy Error 5\n", kNone, Unchanged},
      {"backslashes in target names never lead out of the source",
       Needs::kNothing, false,
       [](const scene::Roots& r) {
         // On Linux a backslash is an ordinary character, so these are three files directly in A.
         // Taken as separators they would lead to the parent, to src/sub and to the root; src/sub
         // exists so that such a write would succeed and be noticed.
         scene::Lay({{scene::Dir("src/sub"),
                      scene::File("A/..\\EVIL.TXT", "evil", kNew),
                      scene::File("A/sub\\X.TXT", "x", kNew),
                      scene::File("A/\\ROOT.TXT", "root", kNew)}},
                    r);
       },
       "", kNone, Unchanged},
      {"an escape sequence in a name is not sent raw", Needs::kNothing, false,
       [](const scene::Roots& r) {
         // Only the screen gets the ?; the copy keeps the name's raw bytes, as Copied() demands.
         scene::Lay({{scene::File("A/RED\x1b[31mX.TXT", "red", kNew)}}, r);
       },
       Fetch("RED?[31mX.TXT", 3), kFetched,
       Copied("A/RED\x1b[31mX.TXT", "src/RED\x1b[31mX.TXT")},
      {"a newline in a name", Needs::kNothing, false,
       [](const scene::Roots& r) {
         // Sent raw, the newline would break the report in two and let a file name pose as a line
         // of its own.
         scene::Lay({{scene::File("A/TWO\nLINES.TXT", "nl", kNew)}}, r);
       },
       Fetch("TWO?LINES.TXT", 2), kFetched,
       Copied("A/TWO\nLINES.TXT", "src/TWO\nLINES.TXT")},
      {"an 8-bit control sequence in a name", Needs::kNothing, false,
       [](const scene::Roots& r) {
         // The literal is split because a hex escape takes in as many hex digits as follow, so the
         // 2 would become part of it. The two bytes are one character in UTF-8, U+009B, and so
         // give a single ?.
         scene::Lay({{scene::File("A/CSI\xc2\x9b"
                                  "2J.TXT",
                                  "c1", kNew)}},
                    r);
       },
       Fetch("CSI?2J.TXT", 2), kFetched,
       Copied("A/CSI\xc2\x9b"
              "2J.TXT",
              "src/CSI\xc2\x9b"
              "2J.TXT")},
      {"a lone control byte that is no character", Needs::kNothing, false,
       [](const scene::Roots& r) {
         // Without its lead byte this is not valid UTF-8, yet it must still be shown as ? and
         // copied under its raw name.
         scene::Lay({{scene::File("A/RAW\x9b"
                                  "2J.TXT",
                                  "raw", kNew)}},
                    r);
       },
       Fetch("RAW?2J.TXT", 3), kFetched,
       Copied("A/RAW\x9b"
              "2J.TXT",
              "src/RAW\x9b"
              "2J.TXT")},
      {"a name that fits both directory buffers", Needs::kNothing, false,
       [n251](const scene::Roots& r) {
         scene::Lay({{scene::File("A/" + n251, "long", kNew)}}, r);
       },
       Fetch(n251, 4), kFetched, Copied("A/" + n251, "src/" + n251)},
      {"a name that fits the target's buffer but not the source's",
       Needs::kNothing, false,
       [n252](const scene::Roots& r) {
         scene::Lay({{scene::File("A/" + n252, "long", kNew)}}, r);
       },
       TooLong(n252), kNone, Unchanged},
      {"a name of 255 bytes", Needs::kNothing, false,
       [n255](const scene::Roots& r) {
         // Both sides hold the name, and still it is reported once and the older source file is
         // not updated.
         scene::Lay({{scene::File("A/" + n255, "long", kNew),
                      scene::File("src/" + n255, "older", kOld)}},
                    r);
       },
       TooLong(n255), kNone, Unchanged},
      {"hidden files are left alone; a killed copy's part in a searched "
       "directory goes",
       Needs::kNothing, false,
       [](const scene::Roots& r) {
         // Under plain names the first pair would be an update and .ONLY.TXT a fetch. Of the two
         // parts only the one in A goes, since the source directory is not searched.
         scene::Lay({{scene::File("A/.HIDDEN.TXT", "newer", kNew),
                      scene::File("src/.HIDDEN.TXT", "older", kOld),
                      scene::File("A/.ONLY.TXT", "only", kNew),
                      scene::File("A/.NOTES.TXT.tarnis-1-0", "partial", kNew),
                      scene::File("src/.OLD.TXT.tarnis-1-0", "partial", kNew)}},
                    r);
       },
       "", kNone, [](Tree& t) { t.erase("A/.NOTES.TXT.tarnis-1-0"); }},
      {"a source file that cannot be read counts as missing, is not replaced",
       Needs::kNothing, true,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("src/NOTES.TXT", "unreadable", kOld),
                      scene::File("A/NOTES.TXT", "diskette", kNew)}},
                    r);
         // Root ignores mode bits, which is why this row runs unprivileged. The line says fetching
         // with the full 8 bytes, not updating with 8 - 10 = -2.
         chmod(r.Path("src/NOTES.TXT").c_str(), 0);
       },
       Fetch("NOTES.TXT", 8) + "Copy Error 5\n", kNone, Unchanged},
      {"a source file that only its owner may write is never fetched over",
       Needs::kNothing, true,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("src/NOTES.TXT", "write-only", kOld),
                      scene::File("A/NOTES.TXT", "diskette", kNew)}},
                    r);
         // Mode 0200 would let the owner open the file for writing, so a refusal cannot rest on
         // write permission alone.
         chmod(r.Path("src/NOTES.TXT").c_str(), 0200);
       },
       Fetch("NOTES.TXT", 8) + "Copy Error 5\n", kNone, Unchanged},
      {"names with a colon are left out: 'a:X' would name drive A",
       Needs::kNothing, false,
       [](const scene::Roots& r) {
         // Left out silently with status 0, unlike a name that is too long, which is reported and
         // fails the run.
         scene::Lay({{scene::File("A/a:PLAN.TXT", "colon", kNew)}}, r);
       },
       "", kNone, Unchanged},
      {"a target-only file that cannot be read", Needs::kNothing, true,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("A/GONE.TXT", "unreadable", kNew)}}, r);
         // Size and date can be had without read permission, so the fetch is announced with 10
         // bytes before the copy fails; no empty GONE.TXT may be left in the source.
         chmod(r.Path("A/GONE.TXT").c_str(), 0);
       },
       Fetch("GONE.TXT", 10) + "Copy Error 5\n", kNone, Unchanged},
      {"a target directory that may not be read is said, not taken as empty",
       Needs::kNothing, true,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("A/NOTES.TXT", "unseen", kNew)}}, r);
         // Mode 0311 allows names in the directory to be opened but not listed.
         chmod(r.target.c_str(), 0311);
       },
       "A:\\*.* cannot be searched (5: access is denied)\n", kNone, Unchanged},
      {"a target directory that may be listed but not searched is said, not "
       "taken as empty",
       Needs::kNothing, true,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("A/NOTES.TXT", "unseen", kNew),
                      scene::File("A/OTHER.TXT", "unseen too", kNew)}},
                    r);
         // Mode 0644 is the reverse: names can be listed, but nothing behind them can be looked
         // at. Two files are laid out, yet the message must come once.
         chmod(r.target.c_str(), 0644);
       },
       "A:\\*.* cannot be searched (5: access is denied)\n", kNone, Unchanged},
      {"a fetch into a source directory without write permission",
       Needs::kNothing, true,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("A/NEW.TXT", "new", kNew)}}, r);
         chmod(r.Path("src").c_str(), 0555);
       },
       Fetch("NEW.TXT", 3) + "Copy Error 5\n", kNone, Unchanged},
      {"an update in a source directory without write permission",
       Needs::kNothing, true,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("src/NOTES.TXT", "old", kOld),
                      scene::File("A/NOTES.TXT", "newer text", kNew)}},
                    r);
         // Only the directory's mode is changed, not the file's, and that alone must make the
         // update fail with the old text intact. The +7 is 10 bytes of "newer text" less 3 of
         // "old".
         chmod(r.Path("src").c_str(), 0555);
       },
       "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n"
       "Copy Error 5\n",
       kNone, Unchanged},
      {"a fetch into a read-only mounted source", Needs::kRoot, false,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("A/NEW.TXT", "new", kNew)}}, r);
         // The empty tmpfs covers src before the tree is recorded, so the comparison sees the
         // mount. The error expected is 19, distinct from the 5 of a missing permission.
         ASSERT_EQ(0, mount("tmpfs", r.Path("src").c_str(), "tmpfs", MS_RDONLY,
                            "size=64k"))
             << "cannot mount a read-only tmpfs";
       },
       Fetch("NEW.TXT", 3) + "Copy Error 19\n", kNone, Unchanged,
       [](const scene::Roots& r) {
         // MNT_DETACH takes the mount out of the tree even if something still uses it, so the
         // temporary directory can be removed.
         umount2(r.Path("src").c_str(), MNT_DETACH);
       }},
      {"another user's private file in a directory we may write is never "
       "fetched over",
       Needs::kRoot, true,
       [](const scene::Roots& r) {
         scene::Lay({{scene::File("src/NOTES.TXT", "root's own", kOld),
                      scene::File("A/NOTES.TXT", "diskette", kNew)}},
                    r);
         // Whoever may write a directory may replace files in it whatever their owner, so the
         // system would not stop this fetch; the run itself has to refuse. RunIn() hands the file
         // back to root through `keptByRoot`, the last field, which is why `teardown` is spelled
         // out as nullptr.
         chmod(r.Path("src/NOTES.TXT").c_str(), 0600);
       },
       Fetch("NOTES.TXT", 8) + "Copy Error 5\n", kNone, Unchanged, nullptr,
       "src/NOTES.TXT"},
  };
}

// Runs the binary in `dir` with A: mapped to its "disk" directory and -a given, so that no input
// is needed.
test::RunResult RunIn(const test::TempDir& dir, bool unprivileged,
                      const char* keptByRoot) {
  test::Invocation call;
  call.cwd = dir.path();
  call.args = {"-ssrc", "-a"};
  call.env = {"TARNIS_DRIVE_A=" + (dir / "disk")};
  call.timeoutSeconds = 20;  // a run that hangs on a FIFO or device fails
  if (unprivileged && test::IsRoot()) {
    // The whole tree changes hands first and the one file goes back to root after; the other way
    // round, GiveTree() would take it again.
    test::GiveTree(dir.path(), test::kNobody);
    if (keptByRoot != nullptr) lchown((dir / keptByRoot).c_str(), 0, 0);
    call.uid = test::kNobody;
  }
  return test::RunTarnis(call);
}

void RunCases(Needs needs) {
  std::string leftOut;  // why the cases run as another user could not run
  for (const Case& c : Cases()) {
    // Filtered before anything is laid out, so a test without root never tries to mount or make a
    // device.
    if (c.needs != needs) continue;
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    if (c.unprivileged && test::IsRoot()) {
      const std::string why = test::CannotRunAs(test::kNobody, dir.path());
      if (!why.empty()) {
        leftOut = why;
        // Nothing has been laid out yet, so there is no teardown to miss.
        continue;
      }
    }
    const scene::Roots roots = {dir.path(), dir / "disk", dir / "tarnis.jnl"};
    c.setup(roots);
    if (!::testing::Test::HasFatalFailure()) {
      // Taken after the setup, so links, FIFOs and modes laid there are part of what must stay.
      Tree want = scene::TreeOf(roots);
      c.change(want);
      const test::RunResult run = RunIn(dir, c.unprivileged, c.keptByRoot);
      EXPECT_FALSE(run.timedOut) << "the run hung";
      // A file left out fails the run (126: the run could not drop root).
      const bool failed = c.body.find("Copy Error") != std::string::npos ||
                          c.body.find("Path too long") != std::string::npos ||
                          c.body.find(" cannot be ") != std::string::npos;
      scene::Check(run,
                   {.screen = kBanner + kHeader + c.body + c.summary,
                    .status = failed ? 1 : 0,
                    .tree = want},
                   roots);
    }
    if (c.teardown) c.teardown(roots);
  }
  // Skipping waits until the loop is over so that the remaining rows are still checked; a failure
  // among them outweighs the skip in the test's result. The reason shown is the last one met.
  if (!leftOut.empty())
    GTEST_SKIP() << "the cases without root's powers were left out (" << leftOut
                 << ")";
}

// Needs no special rights: started by root, the unprivileged rows run as another user; started by
// anyone else, all rows run as that user.
TEST(HostileTest, EachCaseShowsWhatItDoesAndTouchesNothingElse) {
  RunCases(Needs::kNothing);
}

TEST(HostileTest, DevicesAndReadOnlyMounts) {
  // Checked before RunCases(), since mknod and mount would otherwise fail in the setups and count
  // as failures rather than a skip.
  if (!test::IsRoot())
    GTEST_SKIP() << "making device nodes and mounting need root";
  RunCases(Needs::kRoot);
}

}  // namespace
