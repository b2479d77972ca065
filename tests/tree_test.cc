// The real binary walking subdirectories (-w) on trees of every kind that
// the walk treats apart: nested pairs, directories on one side only, a file
// against a directory, links, hidden directories, paths too long, a loop
// through a bind mount. Each run is checked for its screen, its journal and
// both trees after it, and a second run must find nothing left to do.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/posix_util.h"
#include "tests/scene.h"
#include "tests/test_util.h"

namespace {

using Tree = std::map<std::string, std::string>;
using test::kBanner;

using test::kNew;
using test::kOld;

// A reference, not a copy: the top pair's header is stated once in test_util.h. It equals what
// Header("", "") gives.
const std::string& kTop = test::kHeader;
using test::kNone;

// Builds the header of one subdirectory pair. Both arguments are directory parts that carry their
// own closing backslash, so "SUB\\" twice gives "update  A:\SUB\*.*  <--  src\SUB\*.*". The
// leading newline is the blank line the program puts before each header.
std::string Header(const std::string& target, const std::string& source) {
  return "\nupdate  A:\\" + target + "*.*  <--  src\\" + source + "*.*\n";
}
// The date is fixed to that of kNew (the year shown less 1900, so 2024 is 124), so each file
// expected here must be laid with kNew. `bytes` is the file's whole size, as there is no older
// copy to subtract. No newline ends the text, because some cases go on with ", NOT ALLOWED" or
// with an error line.
std::string Fetch(const std::string& path, const std::string& bytes) {
  return "   fetching A:\\" + path + ", 1 Jun 124, 9:14, +" + bytes + " bytes";
}

using scene::Dir;
using scene::Entry;
using scene::Link;

// One tree, one command line and all that must come of it. Cases() fills the members by position,
// so a new member belongs at the end with a default; put elsewhere, it would shift the values of
// every case.
struct TreeCase {
  const char* what;
  // Laid before the first run. Paths start with "A/" for the target drive, with "src/" for the
  // source, or with another name for something outside both.
  std::vector<Entry> entries;
  std::vector<std::string> args;  // besides -ssrc -j -a
  std::string screen;             // after the banner
  // The journal after the first run: copy lines and copy errors only. Headers, summaries, skipped
  // directories, failed searches and refused copies reach the screen but are not expected here.
  std::string journal;
  // The exit status of the first run: 1 when a copy failed or a directory was skipped with a
  // message or could not be searched, else 0. A copy refused under -c still ends with 0.
  int status;
  // What the run changes: (path, path whose old state it takes), and the
  // directories it makes.
  std::vector<std::pair<std::string, std::string>> copies;
  std::vector<std::string> made;
  // The second run's screen after the banner; "" when the first run was
  // not to bring the pair into step (-v, -c).
  std::string again;
  // Passed on to the run; -1 sets no limit. The failing fetch uses 64 << 10 = 65536 bytes against
  // a file of 100 << 10 = 102400, so the copy breaks off partway and the directories made for it
  // must go again.
  long long fileSizeLimit = -1;
  bool bindLoop = false;      // disk/LOOP shows disk itself (root only)
  bool unprivileged = false;  // run as a user without root's powers
  // Under a user without root's powers, `locked` has `lockedMode` while the
  // program runs. Where its `screen` is "", the listing's order decides
  // what is shown (LOCKED and OPEN, checked apart).
  std::string locked = "A/LOCKED";
  // Octal mode bits. 0 denies everything; 0444 lets the names be listed but nothing below be
  // reached, which makes a listing and a search inside it fail at different points.
  unsigned lockedMode = 0;
};

// A tree where each kind of copy happens at another depth, one subdirectory
// is in step and one is the source's alone.
const std::vector<Entry> kNested = {
    {"A/TOP.TXT", "top", kNew},
    {"A/SUB/B.TXT", "newer b", kNew},
    {"src/SUB/B.TXT", "b", kOld},
    {"A/SUB/DEEP/C.TXT", "c", kOld},
    {"src/SUB/DEEP/C.TXT", "newer c", kNew},
    {"A/SUB/DEEP/DEEPER/D.TXT", "dd", kNew},
    {"A/SAME/S.TXT", "s", kOld},
    {"src/SAME/S.TXT", "s", kOld},
    {"src/ONLY/X.TXT", "x", kOld},
};

// 100 levels of "d/": deeper than a search of every level at once could be
// kept open if the walk had fewer searches than the path has levels.
std::string Repeat(const std::string& text, int times) {
  std::string all;
  // With `times` 0 the result is empty.
  for (int i = 0; i < times; ++i) all += text;
  return all;
}
// 200 characters, ending in "/", so a file name can follow directly.
const std::string kDeep = Repeat("d/", 100);
// Turns a path as the trees spell it, with "/", into the form the program shows, with "\". The
// argument is taken by value, so the caller's string stays as it is.
std::string Back(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}
// "src/d", "src/d/d", ... the directories a fetch at the bottom makes.
std::vector<std::string> Levels(const std::string& root, int count) {
  std::vector<std::string> made;
  // Repeat gives 2 * i characters and the cut drops the last slash, since the trees name
  // directories without one: for i = 2, "d/d/" becomes "d/d". Starting at 1 leaves out `root`
  // itself, which exists before the run.
  for (int i = 1; i <= count; ++i)
    made.push_back(root + Repeat("d/", i).substr(0, 2 * i - 1));
  return made;
}

// A name of 200 characters still fits with a short file name behind it. Together with kLong2 the
// path "A:\" + 200 + "\" + 60 has 264 characters, and that directory is the one expected to be
// skipped.
const std::string kLong1(200, 'a');
const std::string kLong2(60, 'b');

// The table of cases, in the member order of TreeCase. A case that needs one of the last members
// has to spell out the defaults before it, as the bind mount case does with -1 ahead of its true.
std::vector<TreeCase> Cases() {
  // The copy lines of the nested case in the order the walk reaches them, without the headers that
  // the screen puts between them. The byte count is the difference between the two copies: "newer
  // b" has 7 bytes and "b" has 1, hence +6. The date on an updating or replacing line is that of
  // the copy being overwritten, kOld.
  const std::string nested =
      Fetch("TOP.TXT", "3") + "\n" +
      "   updating src\\SUB\\B.TXT, 5 Mar 124, 14:07, +6 bytes\n" +
      "  replacing A:\\SUB\\DEEP\\C.TXT, 5 Mar 124, 14:07, +6 bytes\n" +
      Fetch("SUB\\DEEP\\DEEPER\\D.TXT", "2") + "\n";
  // Shared by four cases that differ in their options alone. A/NEW/EMPTY holds no file, so no
  // fetch ever calls for src/NEW/EMPTY and it must not appear in `made`.
  const std::vector<Entry> onlyTarget = {{"A/NEW/N.TXT", "new", kNew},
                                         Dir("A/NEW/EMPTY")};
  // Kept without its newline so that the -c case can append ", NOT ALLOWED" to the same text.
  const std::string newLine = Fetch("NEW\\N.TXT", "3");
  // Two rules run through the expected screens. The header of a listed pattern is shown even when
  // nothing follows, but a subdirectory's header comes only with its first line, so SAME, which is
  // in step, shows none. The summary always names the replaced files, while updated and fetched
  // ones are named only when there are some.
  return {
      {"nested",
       kNested,
       {"-w"},
       kTop + Fetch("TOP.TXT", "3") + "\n" + Header("SUB\\", "SUB\\") +
           "   updating src\\SUB\\B.TXT, 5 Mar 124, 14:07, +6 bytes\n" +
           Header("SUB\\DEEP\\", "SUB\\DEEP\\") +
           "  replacing A:\\SUB\\DEEP\\C.TXT, 5 Mar 124, 14:07, +6 bytes\n" +
           Header("SUB\\DEEP\\DEEPER\\", "SUB\\DEEP\\DEEPER\\") +
           Fetch("SUB\\DEEP\\DEEPER\\D.TXT", "2") + "\n" +
           "\nreplaced 1 files...updated 1 files...fetched 2 files...\n",
       nested,
       0,
       {{"src/TOP.TXT", "A/TOP.TXT"},
        {"src/SUB/B.TXT", "A/SUB/B.TXT"},
        {"A/SUB/DEEP/C.TXT", "src/SUB/DEEP/C.TXT"},
        {"src/SUB/DEEP/DEEPER/D.TXT", "A/SUB/DEEP/DEEPER/D.TXT"}},
       {"src/SUB/DEEP/DEEPER"},
       kTop + kNone},
      {"nested without -w: the listed directory alone",
       kNested,
       {},
       kTop + Fetch("TOP.TXT", "3") + "\n" +
           "\nreplaced 0 files...fetched 1 files...\n",
       Fetch("TOP.TXT", "3") + "\n",
       0,
       {{"src/TOP.TXT", "A/TOP.TXT"}},
       {},
       kTop + kNone},
      {"the target's subdirectory alone: made at its first fetch, its empty "
       "subdirectory not",
       onlyTarget,
       {"-w"},
       kTop + Header("NEW\\", "NEW\\") + newLine + "\n" +
           "\nreplaced 0 files...fetched 1 files...\n",
       newLine + "\n",
       0,
       {{"src/NEW/N.TXT", "A/NEW/N.TXT"}},
       {"src/NEW"},
       kTop + kNone},
      {"the target's subdirectory alone, a plan: nothing made",
       onlyTarget,
       {"-w", "-v"},
       kTop + Header("NEW\\", "NEW\\") + newLine + "\n" + kNone,
       newLine + "\n",
       0,
       {},
       {},
       ""},
      {"the target's subdirectory alone, no fetches: nothing made",
       onlyTarget,
       {"-w", "-c"},
       kTop + Header("NEW\\", "NEW\\") + newLine + ", NOT ALLOWED\n" + kNone,
       "",
       0,
       {},
       {},
       ""},
      {"the target's subdirectory alone, quiet",
       onlyTarget,
       {"-w", "-q"},
       "",
       newLine + "\n",
       0,
       {{"src/NEW/N.TXT", "A/NEW/N.TXT"}},
       {"src/NEW"},
       ""},
      {"a fetch that fails takes away the directories it made",
       {{"A/NEW/INNER/BIG.DAT", std::string(100 << 10, 'g'), kNew}},
       {"-w"},
       kTop + Header("NEW\\INNER\\", "NEW\\INNER\\") +
           Fetch("NEW\\INNER\\BIG.DAT", "102400") + "\nCopy Error 223\n" +
           kNone,
       Fetch("NEW\\INNER\\BIG.DAT", "102400") + "\nCopy Error 223\n",
       1,
       {},
       {},
       "",
       64 << 10},
      {"the source's subdirectory alone is never looked at",
       {{"src/ONLY/X.TXT", "x", kOld},
        {"A/A.TXT", "a", kOld},
        {"src/A.TXT", "a", kOld}},
       {"-w"},
       kTop + kNone,
       "",
       0,
       {},
       {},
       kTop + kNone},
      {"a file in the source where the target has a directory",
       {{"src/NAME", "a file", kOld}, {"A/NAME/F.TXT", "f", kNew}},
       {"-w"},
       kTop + "Not a directory in the source, directory skipped: src\\NAME\n" +
           kNone,
       "",
       1,
       {},
       {},
       kTop + "Not a directory in the source, directory skipped: src\\NAME\n" +
           kNone},
      {"a link to a directory in the source is said and skipped: nothing "
       "is read or written through it",
       {{"elsewhere/F.TXT", "f", kOld},
        Link("src/SUB", "../elsewhere"),
        {"A/SUB/F.TXT", "newer f", kNew},
        {"A/SUB/N.TXT", "n", kNew},
        {"A/SUB/INNER/I.TXT", "i", kNew}},
       {"-w"},
       kTop + "Not a directory in the source, directory skipped: src\\SUB\n" +
           kNone,
       "",
       1,
       {},
       {},
       kTop + "Not a directory in the source, directory skipped: src\\SUB\n" +
           kNone},
      {"a link to a directory is not entered",
       {{"elsewhere/E.TXT", "e", kNew}, Link("A/LINK", "../elsewhere")},
       {"-w"},
       kTop + kNone,
       "",
       0,
       {},
       {},
       kTop + kNone},
      // Below a directory the walk entered no link is followed, also not
      // on the way to a pattern's directory: that search fails, said, and
      // the level's further patterns are not searched.
      {"in each subdirectory every further pattern lies in it, also after "
       "one with a directory part (here through links, which are not "
       "entered)",
       {Dir("elsewhere"),
        Link("A/inner", "../elsewhere"),
        {"A/sub/B.DOC", "b", kNew},
        {"A/sub/inner/W.DOC", "w", kNew},
        Link("A/sub/inner/inner", "../../../elsewhere")},
       {"-w", "-v", "-tA:\\*.TXT,inner\\W.DOC,*.DOC"},
       "\nupdate  A:\\*.TXT  <--  src\\*.*\n"
       "\nupdate  A:\\inner\\W.DOC  <--  src\\*.*\n"
       "\nupdate  A:\\*.DOC  <--  src\\*.*\n"
       "\nupdate  A:\\sub\\inner\\W.DOC  <--  src\\sub\\*.*\n" +
           Fetch("sub\\inner\\W.DOC", "1") + "\n" +
           "\nupdate  A:\\sub\\*.DOC  <--  src\\sub\\*.*\n" +
           Fetch("sub\\B.DOC", "1") + "\n" +
           "\nupdate  A:\\sub\\inner\\inner\\W.DOC  <--  "
           "src\\sub\\inner\\*.*\n"
           "A:\\sub\\inner\\inner\\W.DOC cannot be searched (3: the path "
           "does not exist)\n" +
           kNone,
       Fetch("sub\\inner\\W.DOC", "1") + "\n" + Fetch("sub\\B.DOC", "1") + "\n",
       1,
       {},
       {},
       ""},
      {"a hidden directory is not entered",
       {{"A/.hidden/H.TXT", "h", kNew}},
       {"-w"},
       kTop + kNone,
       "",
       0,
       {},
       {},
       kTop + kNone},
      {"a directory whose path does not fit is skipped, never cut",
       {{"A/" + kLong1 + "/F.TXT", "f", kNew},
        {"A/" + kLong1 + "/" + kLong2 + "/G.TXT", "g", kNew}},
       {"-w"},
       kTop + Header(kLong1 + "\\", kLong1 + "\\") +
           Fetch(kLong1 + "\\F.TXT", "1") + "\n" +
           "Path too long, directory skipped: A:\\" + kLong1 + "\\" + kLong2 +
           "\n\nreplaced 0 files...fetched 1 files...\n",
       Fetch(kLong1 + "\\F.TXT", "1") + "\n",
       1,
       {{"src/" + kLong1 + "/F.TXT", "A/" + kLong1 + "/F.TXT"}},
       {"src/" + kLong1},
       kTop + "Path too long, directory skipped: A:\\" + kLong1 + "\\" +
           kLong2 + "\n" + kNone},
      {"as deep as a path fits: one listing open on every level",
       {{"A/" + kDeep + "F.TXT", "f", kNew}},
       {"-w"},
       kTop + Header(Back(kDeep), Back(kDeep)) +
           Fetch(Back(kDeep) + "F.TXT", "1") +
           "\n\nreplaced 0 files...fetched 1 files...\n",
       Fetch(Back(kDeep) + "F.TXT", "1") + "\n",
       0,
       {{"src/" + kDeep + "F.TXT", "A/" + kDeep + "F.TXT"}},
       Levels("src/", 100),
       kTop + kNone},
      {"each pattern of the group in every subdirectory, each header before "
       "its first line",
       {{"A/SUB/X.DOC", "xx", kNew}, {"A/SUB/Y.BIN", "y", kNew}},
       {"-w", "-tA:\\*.TXT,*.DOC"},
       "\nupdate  A:\\*.TXT  <--  src\\*.*\n"
       "\nupdate  A:\\*.DOC  <--  src\\*.*\n"
       "\nupdate  A:\\SUB\\*.DOC  <--  src\\SUB\\*.*\n" +
           Fetch("SUB\\X.DOC", "2") + "\n" +
           "\nreplaced 0 files...fetched 1 files...\n",
       Fetch("SUB\\X.DOC", "2") + "\n",
       0,
       {{"src/SUB/X.DOC", "A/SUB/X.DOC"}},
       {"src/SUB"},
       "\nupdate  A:\\*.TXT  <--  src\\*.*\n"
       "\nupdate  A:\\*.DOC  <--  src\\*.*\n" +
           kNone},
      {"a listed directory that is not there is said once, not walked",
       {},
       {"-w", "-tA:\\NOPE"},
       "\nupdate  A:\\NOPE\\*.*  <--  src\\*.*\n"
       "A:\\NOPE\\*.* cannot be searched (3: the path does not exist)\n" +
           kNone,
       "",
       1,
       {},
       {},
       "\nupdate  A:\\NOPE\\*.*  <--  src\\*.*\n"
       "A:\\NOPE\\*.* cannot be searched (3: the path does not exist)\n" +
           kNone},
      {"a loop through a bind mount is not entered",
       {Dir("A/LOOP"), {"A/SUB/F.TXT", "f", kNew}},
       {"-w"},
       kTop + Header("SUB\\", "SUB\\") + Fetch("SUB\\F.TXT", "1") + "\n" +
           "\nreplaced 0 files...fetched 1 files...\n",
       Fetch("SUB\\F.TXT", "1") + "\n",
       0,
       {{"src/SUB/F.TXT", "A/SUB/F.TXT"}},
       {"src/SUB"},
       kTop + kNone,
       -1,
       true},
      {"a subdirectory that cannot be searched",
       {{"A/LOCKED/F.TXT", "f", kNew}, {"A/OPEN/G.TXT", "g", kNew}},
       {"-w"},
       // The order of LOCKED and OPEN is the listing's; see below.
       "",
       Fetch("OPEN\\G.TXT", "1") + "\n",
       1,
       {{"src/OPEN/G.TXT", "A/OPEN/G.TXT"}},
       {"src/OPEN"},
       "",
       -1,
       false,
       true},
      {"a subdirectory that may be listed but not searched: its files are "
       "none of the pattern's, its subdirectories cannot be listed",
       {{"A/SUB/INNER/G.TXT", "g", kNew}, {"A/SUB/F.DOC", "f", kNew}},
       {"-w", "-tA:\\*.TXT"},
       "\nupdate  A:\\*.TXT  <--  src\\*.*\n"
       "A:\\SUB\\* cannot be searched (5: access is denied)\n" +
           kNone,
       "",
       1,
       {},
       {},
       "\nupdate  A:\\*.TXT  <--  src\\*.*\n"
       "A:\\SUB\\* cannot be searched (5: access is denied)\n" +
           kNone,
       -1,
       false,
       true,
       "A/SUB",
       0444},
  };
}

// Ties the path prefixes of the entries to places in the test's directory: "disk" stands for drive
// A, and the journal is expected in the directory the program is started from.
scene::Roots RootsOf(const test::TempDir& dir) {
  return {dir.path(), dir / "disk", dir / "tarnis.jnl"};
}

test::RunResult RunIn(const test::TempDir& dir, const TreeCase& c) {
  test::Invocation call;
  call.cwd = dir.path();
  call.args = {"-ssrc", "-j", "-a"};
  call.args.insert(call.args.end(), c.args.begin(), c.args.end());
  call.env = {"TARNIS_DRIVE_A=" + (dir / "disk")};
  call.fileSizeLimit = c.fileSizeLimit;
  // Root passes permission checks, so a locked directory stops the walk only under another user.
  if (c.unprivileged) call.uid = test::kNobody;
  return test::RunTarnis(call);
}

// Each case gets its own directory and goes through the same steps: lay the tree, record it, run,
// compare with the record as changed by `copies` and `made`, then run again on the result. Cases
// the machine cannot stage are collected and reported at the end, so they do not keep the others
// from running.
TEST(TreeTest, EachTreeShowsAndDoesWhatItShouldThenNothingIsLeft) {
  std::string leftOut;
  for (const TreeCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    // Mounting and switching to another user both need root.
    if ((c.bindLoop || c.unprivileged) && !test::IsRoot()) {
      leftOut += std::string(" ") + c.what + " (needs root);";
      continue;
    }
    const test::TempDir dir;
    if (c.unprivileged) {
      // Empty when the run is possible, otherwise the reason, which goes into the skip message.
      const std::string why = test::CannotRunAs(test::kNobody, dir.path());
      if (!why.empty()) {
        leftOut += std::string(" ") + c.what + " (" + why + ");";
        continue;
      }
    }
    const scene::Roots roots = RootsOf(dir);
    scene::Lay({c.entries}, roots);
    // HasFailure covers the whole test so far, so a failed check in an earlier case ends the test
    // here too.
    if (::testing::Test::HasFailure()) return;
    // Taken before any run, lock or mount; the expected tree is derived from it.
    const Tree before = scene::TreeOf(roots);
    const std::string locked = roots.Path(c.locked);
    const std::string loop = roots.Path("A/LOOP");
    // The other user must be able to create files in the source and write the journal. As owner of
    // the locked directory, that user is also the one its owner bits apply to.
    if (c.unprivileged) test::GiveTree(dir.path(), test::kNobody);
    // The loop and the lock stand only while the program runs: the
    // snapshots would not get out of the one, nor into the other.
    bool mounted = true;
    // Used for both runs, so the second one meets the same lock and loop as the first. It reports
    // a refused mount through `mounted`.
    const auto run = [&] {
      if (c.unprivileged) chmod(locked.c_str(), c.lockedMode);
      if (c.bindLoop)
        mounted = mount(roots.target.c_str(), loop.c_str(), nullptr, MS_BIND,
                        nullptr) == 0;
      const test::RunResult result = RunIn(dir, c);
      // MNT_DETACH takes the mount out of the tree at once, even if something still holds it busy.
      if (c.bindLoop && mounted) umount2(loop.c_str(), MNT_DETACH);
      // Opened again so that the tree can be read and, at the end, removed.
      if (c.unprivileged) chmod(locked.c_str(), 0755);
      return result;
    };
    const test::RunResult first = run();
    // Even root may be refused a mount, as in a container. The run then saw a plain empty
    // directory and proves nothing about loops, so its result is dropped.
    if (!mounted) {
      leftOut += std::string(" ") + c.what + " (no bind mount);";
      continue;
    }
    scene::Expect want = {.status = c.status, .journal = c.journal};
    // Both conditions are needed: the -q case has an empty screen as well, but there it means that
    // nothing at all is shown.
    if (c.unprivileged && c.screen.empty()) {
      // Searched in the listing's order: the locked one before or after.
      const std::string lockedSaid =
          Header("LOCKED\\", "LOCKED\\") +
          "A:\\LOCKED\\*.* cannot be searched (5: access is denied)\n";
      const std::string open =
          Header("OPEN\\", "OPEN\\") + Fetch("OPEN\\G.TXT", "1") + "\n";
      // If either name is missing from the output, find gives npos, the largest value. Some order
      // is then still chosen, but the expected screen holds both parts and the comparison fails.
      const bool lockedFirst =
          first.out.find("LOCKED") < first.out.find("OPEN");
      want.screen = kBanner + kTop +
                    (lockedFirst ? lockedSaid + open : open + lockedSaid) +
                    "\nreplaced 0 files...fetched 1 files...\n";
    } else {
      // -q silences the banner too, so it must not be expected in front of the screen.
      const bool quiet =
          std::find(c.args.begin(), c.args.end(), "-q") != c.args.end();
      want.screen = (quiet ? "" : kBanner) + c.screen;
    }
    // Must come before the loops below, which change the map through the dereferenced member.
    want.tree = before;
    // A copy takes over content and date alike, so the new path gets the other side's whole entry.
    // It is read from `before`, not from the tree being changed, and at() throws if a case names a
    // path that was never laid.
    for (const auto& [to, from] : c.copies) (*want.tree)[to] = before.at(from);
    for (const std::string& made : c.made) (*want.tree)[made] = "dir";
    scene::Check(first, want, roots);

    const test::RunResult second = run();
    // By now OPEN is in step and shows no header, so only the locked directory is left to report
    // and the order no longer matters.
    if (c.unprivileged && c.screen.empty()) {
      EXPECT_EQ(
          kBanner + kTop + Header("LOCKED\\", "LOCKED\\") +
              "A:\\LOCKED\\*.* cannot be searched (5: access is denied)\n" +
              kNone,
          second.out);
    } else if (!c.again.empty()) {
      EXPECT_EQ(kBanner + c.again, second.out) << "the second run";
    }
    // Compared with the state after the first run, also for cases without an `again`: a plan still
    // changes nothing, and the fetch that failed must once more leave no directories behind.
    const std::string changed = scene::Diff(*want.tree, scene::TreeOf(roots));
    EXPECT_EQ("", changed) << "the second run changes nothing";
  }
  // Marks the test as skipped if any case was left out, though the remaining cases have run; a
  // failure among them still counts as a failure.
  if (!leftOut.empty()) GTEST_SKIP() << "left out:" << leftOut;
}

}  // namespace
