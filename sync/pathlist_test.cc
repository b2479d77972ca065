#include "sync/pathlist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sync/sync.h"
#include "tests/test_util.h"

namespace {

// The record the lists count their failures in.
SyncOptions gOptions = kDefaultOptions;

// The loop ends on nullptr, which means a used-up list as well as an entry that does not fit; only
// the message and the failure count tell these apart.
std::vector<std::string> AllSources(const char* list) {
  std::vector<std::string> out;
  USHORT position = 0;
  char entry[kPathSize];
  while (NextSourceDir(list, position, entry, gOptions) != nullptr)
    out.push_back(entry);
  return out;
}

// What the walk hands to each search: the pattern, its directory and the
// source it is paired with.
std::string gSearched;
// Tabs and the line end delimit the fields for AllTargets, so no list under test may hold either.
USHORT Record(const char* targetSpec, char (&sourceDir)[kPathSize],
              char (&targetDir)[kPathSize], const PatternGroup&, SyncOptions&) {
  gSearched +=
      std::string(sourceDir) + "\t" + targetSpec + "\t" + targetDir + "\n";
  return NO_ERROR;
}

// Each group as the real walk (WalkPairs) hands it to the searches: its
// patterns in order, each with its directory, "|" between groups. Every
// group has a source of its own to pair with, so that all are walked.
std::string AllTargets(const char* list) {
  // The ten names must differ: a change of source is the only sign AllTargets has that a new group
  // began.
  std::snprintf(gOptions.sourceList, sizeof gOptions.sourceList, "%s",
                "S0;S1;S2;S3;S4;S5;S6;S7;S8;S9");
  // A list longer than the field would be cut here without a word.
  std::snprintf(gOptions.targetList, sizeof gOptions.targetList, "%s", list);
  gOptions.quiet = 1;
  gSearched.clear();
  WalkPairs(gOptions, Record);
  std::string out;
  std::string source;
  std::size_t at = 0;
  while (at < gSearched.size()) {
    const std::size_t tab = gSearched.find('\t', at);
    const std::size_t tab2 = gSearched.find('\t', tab + 1);
    const std::size_t end = gSearched.find('\n', tab2);
    const std::string from = gSearched.substr(at, tab - at);
    // The same source means a further pattern of the group, another one the next group:
    // *.A,*.B;*.C gives "*.A [] *.B []|*.C []".
    if (!out.empty()) out += from == source ? " " : "|";
    source = from;
    out += gSearched.substr(tab + 1, tab2 - tab - 1) + " [" +
           gSearched.substr(tab2 + 1, end - tab2 - 1) + "]";
    at = end + 1;
  }
  return out;
}

TEST(PathLists, SourceEntriesBecomeDirectories) {
  struct Case {
    const char* list;
    std::vector<std::string> want;
  };
  // One leading ';' is skipped, but a second in a row leaves an empty entry, which ends the list:
  // A;;B yields only A. A comma ends it too, as the position stays on it. C: gets no separator,
  // since that would turn the drive's current directory into its root.
  const Case cases[] = {
      {".", {".\\"}},
      {"C:", {"C:"}},
      {"C:\\SRC\\", {"C:\\SRC\\"}},
      {"C:\\SRC;C:\\LIB", {"C:\\SRC\\", "C:\\LIB\\"}},
      {"C:\\A,C:\\B", {"C:\\A\\"}},
      {";C:\\A", {"C:\\A\\"}},
      {"A;;B", {"A\\"}},
      {"work/sub/", {"work/sub/"}},
      {"work/sub", {"work/sub\\"}},
      {"My Work;C:\\My Documents", {"My Work\\", "C:\\My Documents\\"}},
      {"", {}},
      {";", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(c.want, AllSources(c.list));
  }
}

TEST(PathLists, TargetGroupsBecomePatterns) {
  struct Case {
    const char* list;
    const char* want;
  };
  // Without a wildcard a group's first entry is a directory, a later one a file, or a directory if
  // it ends in a separator. Later ones build on the first pattern's directory.
  const Case cases[] = {
      {"A:\\", "A:\\*.* [A:\\]"},
      {"A:\\SRC", "A:\\SRC\\*.* [A:\\SRC\\]"},
      {"A:", "A:*.* [A:]"},
      {"A:\\SRC\\*.TXT", "A:\\SRC\\*.TXT [A:\\SRC\\]"},
      {"*.TXT", "*.TXT []"},
      {"\\*.*", "\\*.* [\\]"},
      {"A:\\SRC\\*.TXT,*.DOC",
       "A:\\SRC\\*.TXT [A:\\SRC\\] A:\\SRC\\*.DOC [A:\\SRC\\]"},
      // A pattern without a wildcard names one file; the list goes on.
      {"A:\\X\\*.TXT,README,*.DOC;A:\\Y",
       "A:\\X\\*.TXT [A:\\X\\] A:\\X\\README [A:\\X\\] A:\\X\\*.DOC [A:\\X\\]"
       "|A:\\Y\\*.* [A:\\Y\\]"},
      {"A:\\X\\*.TXT,SUB\\;B:",
       "A:\\X\\*.TXT [A:\\X\\] A:\\X\\SUB\\*.* [A:\\X\\SUB\\]|B:*.* [B:]"},
      {"A:\\X\\*.TXT,,*.DOC,;B:",
       "A:\\X\\*.TXT [A:\\X\\] A:\\X\\*.DOC [A:\\X\\]|B:*.* [B:]"},
      {"*.A,README", "*.A [] README []"},
      {";A:\\", "A:\\*.* [A:\\]"},
      {"A:\\;;B:\\", "A:\\*.* [A:\\]"},
      {"A:\\;B:\\x?", "A:\\*.* [A:\\]|B:\\x? [B:\\]"},
      {"disk/sub/*.txt", "disk/sub/*.txt [disk/sub/]"},
      {"disk/sub", "disk/sub\\*.* [disk/sub\\]"},
      {"A:\\X\\*.TXT,sub\\*.C",
       "A:\\X\\*.TXT [A:\\X\\] A:\\X\\sub\\*.C [A:\\X\\sub\\]"},
      {"*.A,*.B;*.C", "*.A [] *.B []|*.C []"},
      {",A:\\", ""},
      {"A:\\My Work\\*.TXT,*.D C;B:\\a b",
       "A:\\My Work\\*.TXT [A:\\My Work\\] A:\\My Work\\*.D C [A:\\My Work\\]|"
       "B:\\a b\\*.* [B:\\a b\\]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(c.want, AllTargets(c.list));
  }
}

TEST(PathLists, EntryThatDoesNotFitEndsTheListWithAMessage) {
  const std::string fits(254, 'a');  // 254 + "\\" = 255 characters
  const std::string tooLong(255, 'b');
  // The counts expected below add up from this reset, so the blocks depend on their order.
  gOptions = kDefaultOptions;
  {
    test::ScreenCapture screen;
    // The 255 characters of the second entry fit the buffer by themselves; the added separator is
    // one too many. C:\X is then never reached.
    EXPECT_EQ(std::vector<std::string>{fits + "\\"},
              AllSources((fits + ";" + tooLong + ";C:\\X").c_str()));
    const std::string shown = screen.Take();
    EXPECT_NE(std::string::npos, shown.find(tooLong)) << shown;
    EXPECT_EQ(1, gOptions.failedCount) << "the run ends with status 1";
  }
  {
    // Without its "\\*.*" a 252-character directory fits; with it, not.
    const std::string dir(252, 'd');
    test::ScreenCapture screen;
    EXPECT_EQ("A:\\*.* [A:\\]", AllTargets(("A:\\;" + dir + ";B:\\").c_str()));
    EXPECT_NE(std::string::npos, screen.Take().find(dir));
    EXPECT_EQ(2, gOptions.failedCount);
  }
  {
    const std::string pattern(250, 'p');
    test::ScreenCapture screen;
    EXPECT_EQ("A:\\SUB\\*.T [A:\\SUB\\]",
              AllTargets(("A:\\SUB\\*.T," + pattern + "*;B:\\").c_str()));
    EXPECT_NE(std::string::npos, screen.Take().find(pattern));
    EXPECT_EQ(3, gOptions.failedCount);
  }
}

// The names of -i: the list syntax and the matching of target patterns.
TEST(Excluded, MatchesNamesByTheListsPatterns) {
  // Unlike in the source list, empty entries are passed over here, so a,,;b still reaches b. An
  // entry is compared whole, directory included, so SUB\X.TXT does not match the bare name.
  const struct {
    const char* list;
    const char* name;
    bool excluded;
  } cases[] = {
      {"", "NOTES.TXT", false},
      {"*.tmp", "A.TMP", true},
      {"*.tmp", "A.TMP.TXT", false},
      {"Thumbs.db", "THUMBS.DB", true},
      {"Thumbs.db", "Thumbs.db.bak", false},
      {"~$*", "~$Report.docx", true},
      {"*.tmp,~$*;build", "build", true},
      {"*.tmp,~$*;build", "BUILD.TXT", false},
      {"a,,;b", "b", true},
      {";", "x", false},
      {"NOTES.*", "NOTES", true},
      {"SUB\\X.TXT", "X.TXT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " ? " + c.name);
    EXPECT_EQ(c.excluded, Excluded(c.name, c.list));
  }
}

}  // namespace
