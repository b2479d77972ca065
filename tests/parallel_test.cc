// The real binary where something runs beside the walk: the helpers that
// look ahead of it on other processors, and a second run appending to the
// same journal. Neither may change what a run does or records.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/posix_util.h"
#include "tests/test_util.h"

namespace {

const std::time_t kOld = test::Utc(2024, 1, 1, 10, 0, 0);
const std::time_t kMid = test::Utc(2024, 1, 2, 10, 0, 0);
const std::time_t kNew = test::Utc(2024, 1, 3, 10, 0, 0);
const std::time_t kNewest = test::Utc(2024, 1, 4, 10, 0, 0);

// One pair of names on each side, xN and yN. The source's yN is a link to
// xN, so a copy of xN changes what yN is, often just after a helper looked.
struct Pair {
  const char* what;
  std::time_t sourceX;  // 0: the source has no xN (its yN dangles)
  std::time_t targetX;
  std::time_t targetY;  // 0: the target's yN is a link to its xN as well
};
const Pair kPairs[] = {
    {"x updated into the source, y then newer there", kOld, kNew, kMid},
    {"x fetched, y's link no longer dangles", 0, kNew, kMid},
    {"x replaced on the target, y older there", kNewest, kNew, kMid},
    {"links on both sides: only x is looked at", kOld, kNew, 0},
};

// 300 pairs, the kinds of kPairs in turn, under `root`/S and `root`/T.
void LayOut(const std::string& root) {
  ASSERT_EQ(mkdir((root + "/S").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/T").c_str(), 0755), 0);
  for (int i = 100; i < 400; ++i) {
    const Pair& pair = kPairs[i % std::size(kPairs)];
    const std::string x = "x" + std::to_string(i);
    const std::string y = "y" + std::to_string(i);
    if (pair.sourceX != 0)
      test::WriteFile(root + "/S/" + x, "source " + x, pair.sourceX);
    ASSERT_EQ(symlink(x.c_str(), (root + "/S/" + y).c_str()), 0);
    test::WriteFile(root + "/T/" + x, "target " + x, pair.targetX);
    if (pair.targetY != 0)
      test::WriteFile(root + "/T/" + y, "target " + y, pair.targetY);
    else
      ASSERT_EQ(symlink(x.c_str(), (root + "/T/" + y).c_str()), 0);
  }
}

struct Outcome {
  std::string screen;
  int exitStatus = -1;
  std::string journal;
  std::map<std::string, std::string> source;
  std::map<std::string, std::string> target;
};

// A run on a fresh layout; the same relative paths every time, so that two
// runs show the same text.
Outcome RunOnPairs() {
  const test::TempDir dir;
  LayOut(dir.path());
  const test::RunResult run =
      test::RunTarnis(dir.path(), {"-a", "-sS/", "-tA:\\*.*", "-j"},
                      {"TARNIS_DRIVE_A=" + dir.path() + "/T"});
  return {run.out, run.exitStatus, test::ReadFile(dir / "tarnis.jnl"),
          test::Snapshot(dir / "S"), test::Snapshot(dir / "T")};
}

// The look-ahead takes as many helpers as the processors that the process
// may use allow: one processor means none.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    held_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (held_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  bool held() const { return held_; }

 private:
  cpu_set_t saved_;
  bool held_ = false;
};

int Processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// A helper's answer about yN, taken just before the walk copied xN, must
// not stand: every run does what a run without helpers does.
TEST(LookAhead, AnswersOlderThanTheRunsOwnChangeAreNotUsed) {
  if (Processors() < 2) GTEST_SKIP() << "one processor: no helpers to test";
  Outcome alone;
  {
    const OneProcessor one;
    ASSERT_TRUE(one.held());
    alone = RunOnPairs();
  }
  ASSERT_EQ(alone.exitStatus, 0) << alone.screen;
  // The layout does what it is for: copies of every kind, and yN whose
  // outcome hangs on the copy of xN.
  for (const char* line : {"   updating S/x", "   fetching A:\\x",
                           "  replacing A:\\x", "  replacing A:\\y"})
    EXPECT_NE(alone.screen.find(line), std::string::npos) << line;
  int hanging = 0;  // source links still there after their xN was copied
  for (int i = 100; i < 400; ++i) {
    const std::string x = "x" + std::to_string(i);
    if (i % std::size(kPairs) < 2 &&
        alone.source.at("y" + std::to_string(i)) == "link -> " + x)
      ++hanging;
  }
  EXPECT_GT(hanging, 0);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Outcome ahead = RunOnPairs();
    EXPECT_EQ(ahead.screen, alone.screen);
    EXPECT_EQ(ahead.exitStatus, alone.exitStatus);
    EXPECT_EQ(ahead.journal, alone.journal);
    EXPECT_EQ(ahead.source, alone.source);
    EXPECT_EQ(ahead.target, alone.target);
  }
}

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The report lines of a run's screen.
std::vector<std::string> ReportLines(const std::string& screen) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(screen))
    if (line.rfind("   fetching ", 0) == 0) lines.push_back(line);
  return lines;
}

// Two runs appending to one journal at once: every line of each is there,
// whole, and nothing else is.
TEST(SharedJournal, RunsAppendingAtOnceKeepEveryLineWhole) {
  const test::TempDir dir;
  constexpr int kFiles = 3000;
  for (const char* side : {"S1", "S2", "T1", "T2"})
    ASSERT_EQ(mkdir((dir / side).c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "F" + std::to_string(10000 + i) + ".TXT";
    test::WriteFile(dir / ("T1/" + name), "one", kOld);
    test::WriteFile(dir / ("T2/" + name), "second", kNew);
  }
  const std::string earlier = "an earlier run's line\r\n";
  test::WriteFile(dir / "shared.jnl", earlier);
  const std::vector<std::string> env = {"TARNIS_DRIVE_A=" + dir / "T1",
                                        "TARNIS_DRIVE_B=" + dir / "T2"};
  test::RunResult runs[2];
  {
    std::thread first([&] {
      runs[0] = test::RunTarnis(
          dir.path(), {"-v", "-sS1/", "-tA:\\*.*", "-nshared.jnl"}, env);
    });
    runs[1] = test::RunTarnis(
        dir.path(), {"-v", "-sS2/", "-tB:\\*.*", "-nshared.jnl"}, env);
    first.join();
  }
  std::vector<std::string> want;
  for (const test::RunResult& run : runs) {
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    const std::vector<std::string> lines = ReportLines(run.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFiles));
    want.insert(want.end(), lines.begin(), lines.end());
  }
  const std::string journal = test::ReadFile(dir / "shared.jnl");
  ASSERT_EQ(journal.rfind(earlier, 0), 0u);
  // Each line ends in "\r\n": a lone "\n" is part of a spliced one.
  std::vector<std::string> got = Lines(journal.substr(earlier.size()));
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'),
            std::count(journal.begin(), journal.end(), '\r'));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the journal's lines differ from the runs'";
  EXPECT_EQ(journal.back(), '\n');
}

}  // namespace
