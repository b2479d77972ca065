// The record of -k where only POSIX can show it: a run stopped at a
// question, two runs at once with one of them held at its question, the lock
// beside the record as other runs leave it (held, left by an ended process,
// made long ago), a record of exactly the largest size, and target folders
// whose paths leave no room for a longer temporary's name. The histories
// that every edition runs are in histories.h.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "tests/histories.h"
#include "tests/posix_util.h"
#include "tests/pty_run.h"
#include "tests/test_util.h"

namespace {

using histories::EntryOf;
using histories::kT0;
using histories::kT1;
using histories::kT2;
using test::kBanner;

const std::string kHeader = histories::kHeader;
const std::string kNone = histories::kNone;
const std::string kRecord = histories::kRecord;

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "src").c_str(), 0755);
    mkdir((dir_ / "disk").c_str(), 0755);
  }
  std::vector<std::string> Env(const std::string& identity = "id-home") const {
    return {"TARNIS_DRIVE_A=" + (dir_ / "disk"), "TARNIS_COMPUTER=home",
            "TARNIS_COMPUTER_ID=" + identity};
  }
  test::RunResult Run(const std::vector<std::string>& args,
                      const std::string& identity = "id-home") const {
    return test::RunTarnis(dir_.path(), args, Env(identity));
  }
  // The record's sections, checked whole.
  std::vector<histories::Section> Sections(const std::string& dir = "disk") {
    bool whole = false;
    auto sections = histories::ReadSections(
        test::ReadFile(dir_ / (dir + "/" + kRecord)), &whole);
    EXPECT_TRUE(whole) << "the record is whole";
    return sections;
  }
  // The entries of the section of `identity`.
  std::map<std::string, histories::Entry> EntriesOf(
      const std::string& identity) {
    for (const histories::Section& s : Sections())
      if (s.identity == identity) return s.names;
    return {};
  }
  test::TempDir dir_;
};

// Waits until `process` is blocked in the wait for its answer, at most two
// seconds: the question is on the screen a moment before the run waits,
// and a stop in between finds it in no wait.
void WaitUntilWaitingForAKey(pid_t process) {
  const std::string path = "/proc/" + std::to_string(process) + "/syscall";
  for (int i = 0; i < 2000; ++i) {
    const std::string now = test::ReadFile(path);
    // A running process shows "running", which would read as call 0: read.
    const bool blocked = !now.empty() && now[0] >= '0' && now[0] <= '9';
    const long call = std::strtol(now.c_str(), nullptr, 10);
    if (blocked &&
        (call == SYS_read || call == SYS_poll || call == SYS_ppoll ||
         call == SYS_pselect6 || call == SYS_select))
      return;
    usleep(1000);
  }
}

// The binary in `cwd` with its answers from a pipe that stays open and its
// screen into a pipe; once its question shows, `signalNumber` is sent to
// it. The signal that ended it (0 when it exited) and what it showed.
std::pair<int, std::string> SignalAtAPipedQuestion(
    const std::string& cwd, const std::vector<std::string>& args,
    const std::vector<std::string>& env, int signalNumber) {
  int answers[2];
  int screen[2];
  if (pipe(answers) != 0 || pipe(screen) != 0) return {0, "no pipe"};
  test::ExecList argv({TARNIS_BINARY}, args);
  test::ExecList envp({"TZ=UTC"}, env);
  const pid_t child = fork();
  if (child == 0) {
    dup2(answers[0], 0);
    dup2(screen[1], 1);
    for (const int fd : {answers[0], answers[1], screen[0], screen[1]})
      close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(answers[0]);
  close(screen[1]);
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while (out.find("(y/n)") == std::string::npos &&
         (got = read(screen[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(got));
  WaitUntilWaitingForAKey(child);
  kill(child, signalNumber);
  while ((got = read(screen[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(got));
  int status = 0;
  waitpid(child, &status, 0);
  close(answers[1]);
  close(screen[0]);
  return {WIFSIGNALED(status) ? WTERMSIG(status) : 0, out};
}

// Stopped by SIGTERM or Ctrl-C at a question, a run records what it copied
// before: a second edit of that file afterwards is an edit on one side, not
// on both. The question's file and the copy before it are in one directory;
// which comes first is the listing's order, learnt from a run with -v.
TEST_F(RecordTest, AStopAtAQuestionRecordsTheCopiesMadeBefore) {
  struct Case {
    const char* what;
    bool ctrlC;     // typed at the terminal; else the signal is sent
    bool terminal;  // the answers come from the terminal; else a pipe
  };
  const Case cases[] = {{"SIGTERM at the terminal", false, true},
                        {"Ctrl-C at the terminal", true, true},
                        {"SIGTERM, answers from a pipe", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ctrlC = c.ctrlC;
    std::filesystem::remove_all(dir_ / "src");
    std::filesystem::remove_all(dir_ / "disk");
    SetUp();
    for (const char* name : {"A.TXT", "B.TXT"}) {
      test::WriteFile(dir_ / ("src/" + std::string(name)), "base", kT0);
      test::WriteFile(dir_ / ("disk/" + std::string(name)), "base", kT0);
    }
    ASSERT_EQ(0, Run({"-ssrc", "-k", "-a"}).exitStatus);
    test::WriteFile(dir_ / "src/A.TXT", "edit", kT1);
    test::WriteFile(dir_ / "disk/B.TXT", "edit", kT1);
    const std::string order = Run({"-ssrc", "-k", "-v"}).out;
    ASSERT_NE(std::string::npos, order.find("B.TXT")) << order;
    const bool aFirst = order.find("A.TXT") < order.find("B.TXT");
    const std::string first = aFirst ? "A.TXT" : "B.TXT";
    const std::string second = aFirst ? "B.TXT" : "A.TXT";
    test::WriteFile(dir_ / "src/A.TXT", "base", kT0);
    test::WriteFile(dir_ / "disk/B.TXT", "base", kT0);
    // The first is replaced without a question; the second asks.
    test::WriteFile(dir_ / ("src/" + first), "home 1", kT1);
    test::WriteFile(dir_ / ("disk/" + second), "office 1", kT1);

    if (c.terminal) {
      test::PtyRun run(dir_.path(), {"-ssrc", "-k"}, Env());
      ASSERT_TRUE(run.WaitFor(test::OnTerminal(histories::kAsk)))
          << run.shown();
      WaitUntilWaitingForAKey(run.pid());
      if (ctrlC)
        run.Type("\x03");
      else
        kill(run.pid(), SIGTERM);
      const test::RunResult stopped = run.Finish();
      EXPECT_EQ(ctrlC ? SIGINT : SIGTERM, stopped.signal) << stopped.out;
    } else {
      const auto [signal, out] =
          SignalAtAPipedQuestion(dir_.path(), {"-ssrc", "-k"}, Env(), SIGTERM);
      EXPECT_EQ(SIGTERM, signal) << out;
    }
    EXPECT_EQ("home 1", test::ReadFile(dir_ / ("disk/" + first)));
    EXPECT_EQ("base", test::ReadFile(dir_ / ("src/" + second)));
    EXPECT_EQ(EntryOf(kT1, 6), EntriesOf("id-home")[first])
        << "the copy made before the stop is recorded";
    EXPECT_EQ(EntryOf(kT0, 4), EntriesOf("id-home")[second]);
    EXPECT_EQ(std::vector<std::string>{kRecord}, test::Hidden(dir_ / "disk"))
        << "no lock or temporary is left";

    test::WriteFile(dir_ / ("src/" + first), "home 2!", kT2);
    const test::RunResult next = Run({"-ssrc", "-k", "-a", "-u"});
    EXPECT_NE(std::string::npos, next.out.find("  replacing A:\\" + first +
                                               ", 1 Jun 124, 9:14, +1 bytes\n"))
        << next.out;
    EXPECT_EQ(std::string::npos, next.out.find("BOTH CHANGED")) << next.out;
    EXPECT_EQ("home 2!", test::ReadFile(dir_ / ("disk/" + first)));
  }
}

// Two runs at once on one medium, of two computers with one source path:
// the one held at its question while the other runs through writes its own
// entries into the record as the other left it, not the record it read
// before.
TEST_F(RecordTest, ARunHeldAtItsQuestionKeepsTheEntriesWrittenMeanwhile) {
  test::WriteFile(dir_ / "src/NOTES.TXT", "old", kT0);
  test::WriteFile(dir_ / "disk/NOTES.TXT", "newer", kT1);
  test::WriteFile(dir_ / "src/OTHER.TXT", "same", kT0);
  test::WriteFile(dir_ / "disk/OTHER.TXT", "same", kT0);
  test::PtyRun held(dir_.path(), {"-ssrc", "-k"}, Env("id-office"));
  ASSERT_TRUE(held.WaitFor(test::OnTerminal(histories::kAsk))) << held.shown();
  // The other computer runs through meanwhile; its update of NOTES.TXT is
  // not allowed, so the held run's question still stands for the same file.
  const test::RunResult other = Run({"-ssrc", "-k", "-a", "-u"}, "id-home");
  EXPECT_EQ(0, other.exitStatus) << other.out;
  const auto written = EntriesOf("id-home");
  EXPECT_EQ(EntryOf(kT0, 4), written.at("OTHER.TXT"));
  held.Type("n");
  const test::RunResult result = held.Finish();
  EXPECT_EQ(0, result.exitStatus) << result.out;
  const std::vector<histories::Section> sections = Sections();
  ASSERT_EQ(2u, sections.size());
  EXPECT_EQ(written, EntriesOf("id-home"))
      << "the other run's entries are as it wrote them";
  EXPECT_EQ(EntryOf(kT0, 4), EntriesOf("id-office").at("OTHER.TXT"));
  EXPECT_EQ(std::vector<std::string>{kRecord}, test::Hidden(dir_ / "disk"));
}

// The lock beside the record as other runs leave it: held by a run that
// goes on (waited for), left by a process of this computer that has ended
// or made long ago by another computer (taken over at once, the ended run's
// temporary taken away too).
TEST_F(RecordTest, ARunWaitsForALockHeldAndTakesOverOneLeftBehind) {
  using Clock = std::chrono::steady_clock;
  const std::string lock = dir_ / "disk/.tarnis-lock";
  const std::string temporary = dir_ / "disk/.tarnis-abcdef";
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  waitpid(ended, nullptr, 0);
  struct Case {
    const char* what;
    std::string text;
    bool old;   // written an hour ago
    bool held;  // the run must wait until it goes
  };
  const auto text = [](const std::string& process, const char* identity) {
    return "tarnis lock\nabcdef\n" + process + "\n" + identity + "\nhome\n";
  };
  const Case cases[] = {
      {"held by a process that runs", text(std::to_string(getpid()), "id-home"),
       false, true},
      {"left by a process that ended", text(std::to_string(ended), "id-home"),
       false, false},
      {"made an hour ago on another computer", text("1", "id-far"), true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "disk");
    mkdir((dir_ / "disk").c_str(), 0755);
    test::WriteFile(dir_ / "src/NOTES.TXT", "base", kT0);
    test::WriteFile(dir_ / "disk/NOTES.TXT", "base", kT0);
    test::WriteFile(lock, c.text,
                    c.old ? std::time(nullptr) - 3600 : std::time(nullptr));
    test::WriteFile(temporary, "half a record");
    const auto start = Clock::now();
    auto running = std::async(std::launch::async, [this] {
      return Run({"-ssrc", "-k", "-a"});
    });
    if (c.held) {
      EXPECT_EQ(std::future_status::timeout,
                running.wait_for(std::chrono::milliseconds(1500)))
          << "the run waits while the lock is held";
      EXPECT_EQ("<missing>", test::ReadFile(dir_ / ("disk/" + kRecord)));
      std::remove(lock.c_str());
    }
    const test::RunResult run = running.get();
    const auto took = Clock::now() - start;
    EXPECT_EQ(test::OnScreen(kBanner + kHeader + kNone), run.out);
    EXPECT_EQ(0, run.exitStatus);
    if (!c.held) {
      EXPECT_LT(took, std::chrono::seconds(10))
          << "a lock left behind is taken over at once";
    }
    EXPECT_EQ(EntryOf(kT0, 4), EntriesOf("id-home").at("NOTES.TXT"));
    EXPECT_EQ("<missing>", test::ReadFile(lock));
    if (c.held) {
      EXPECT_EQ("half a record", test::ReadFile(temporary))
          << "another run's temporary is not this run's to take";
    } else {
      EXPECT_EQ("<missing>", test::ReadFile(temporary))
          << "the ended run's temporary goes with its lock";
    }
  }
}

// Sections of other sources padded with entries of names of 8 to 255
// bytes so that the section takes exactly `bytes`.
histories::Section Padding(std::size_t bytes) {
  histories::Section s;
  s.identity = "id-far";
  s.computer = "far";
  s.path = "/far";
  const std::size_t header = 2 + (3 + 1 + 6) + 2 + 4 + 4;
  std::size_t rest = bytes - header;
  int number = 0;
  const auto add = [&](std::size_t entry) {
    char name[16];
    std::snprintf(name, sizeof name, "%08d", number++);
    s.names[std::string(name) + std::string(entry - 13 - 8, 'x')] =
        EntryOf(kT0, 4);
    rest -= entry;
  };
  constexpr std::size_t kLargest = 13 + 255;
  while (rest > 2 * kLargest) add(kLargest);
  if (rest > kLargest) add(rest - rest / 2);
  add(rest);
  EXPECT_GE(s.names.size(), 1u);
  return s;
}

// One limit for the record read and the record written: a record of
// exactly 16 MiB is read, and a run that fills one to exactly that size
// writes it; the next run reads it and leaves it as it is.
TEST_F(RecordTest, ARecordOfExactlyTheLargestSizeIsReadAndWritten) {
  constexpr std::size_t kLargest = std::size_t{16} << 20;
  test::WriteFile(dir_ / "src/NOTES.TXT", "base", kT0);
  test::WriteFile(dir_ / "disk/NOTES.TXT", "base", kT0);
  ASSERT_EQ(0, Run({"-ssrc", "-k", "-a"}).exitStatus);
  const histories::Section mine = Sections().at(0);
  const std::size_t mineSize = histories::MakeRecord({mine}).size() - 16;
  const std::string path = dir_ / ("disk/" + kRecord);

  // Read: the run finds its entry, so a source put back to an older
  // version is the side that changed, and wins.
  const std::string full =
      histories::MakeRecord({Padding(kLargest - 16 - mineSize), mine});
  ASSERT_EQ(kLargest, full.size());
  test::WriteFile(path, full);
  test::WriteFile(dir_ / "src/NOTES.TXT", "restored",
                  test::Utc(2024, 1, 2, 10, 0, 0));
  test::RunResult run = Run({"-ssrc", "-k", "-a"});
  EXPECT_EQ(test::OnScreen(kBanner + kHeader +
                           "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, +4 "
                           "bytes\n" +
                           histories::kReplaced),
            run.out);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ(kLargest, test::ReadFile(path).size())
      << "the entry takes its new stamp in place";

  // Written: the other source's padding leaves room for exactly this
  // source's section with its one entry.
  test::WriteFile(dir_ / "src/NOTES.TXT", "base", kT0);
  test::WriteFile(dir_ / "disk/NOTES.TXT", "base", kT0);
  test::WriteFile(path,
                  histories::MakeRecord({Padding(kLargest - 16 - mineSize)}));
  run = Run({"-ssrc", "-k", "-a"});
  EXPECT_EQ(test::OnScreen(kBanner + kHeader + kNone), run.out);
  const std::string written = test::ReadFile(path);
  EXPECT_EQ(kLargest, written.size());
  EXPECT_EQ(EntryOf(kT0, 4), EntriesOf("id-home").at("NOTES.TXT"));
  run = Run({"-ssrc", "-k", "-a"});
  EXPECT_EQ(test::OnScreen(kBanner + kHeader + kNone), run.out);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_TRUE(written == test::ReadFile(path)) << "the record is as it was";
}

// Target folders whose program paths ("A:\NAME\") are 238 to 241 bytes
// long: the record's own path fits (it is refused beyond), and so must
// everything written beside it.
TEST_F(RecordTest, ARecordIsWrittenWhereverItsPathFits) {
  for (std::size_t length = 238; length <= 241; ++length) {
    SCOPED_TRACE(length);
    const std::string name(length - 4, 'd');
    mkdir((dir_ / ("disk/" + name)).c_str(), 0755);
    test::WriteFile(dir_ / ("disk/" + name + "/NOTES.TXT"), "base", kT0);
    test::WriteFile(dir_ / "src/NOTES.TXT", "base", kT0);
    const std::string target = "A:\\" + name + "\\";
    const test::RunResult run = Run({"-ssrc", "-k", "-a", "-t" + target});
    EXPECT_EQ(test::OnScreen(kBanner + "\nupdate  " + target +
                             "*.*  <--  src\\*.*\n" + kNone),
              run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(1u, Sections("disk/" + name).size());
    EXPECT_EQ(std::vector<std::string>{kRecord},
              test::Hidden(dir_ / ("disk/" + name)));
  }
}

}  // namespace
