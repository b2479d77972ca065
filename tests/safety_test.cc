// The real binary where a careless tool loses an edit: a file changed while
// its question waits, the run's own journal inside a synchronised
// directory, names the path syntax would misread, copies whose dates drift,
// and drives that are not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/posix_util.h"
#include "tests/scene.h"
#include "tests/test_util.h"

namespace {

using test::kBanner;
using test::kHeader;
using test::kNone;
using test::kQuestion;

using test::kOld;
const std::time_t kMid = test::Utc(2024, 4, 2, 8, 0, 0);
using test::kNew;
const std::time_t kNewest = test::Utc(2024, 7, 7, 7, 7, 8);

struct Dialogue {
  std::string out;
  int exitStatus = -1;
};

// Runs the binary with exactly `env` and answers its questions one by one,
// each after `beforeAnswer[k]` (when there is one) has done its work: a user
// who edits files while the question waits.
Dialogue Converse(const std::string& cwd, const std::vector<std::string>& args,
                  std::vector<std::string> env, const std::string& answers,
                  const std::vector<std::function<void()>>& beforeAnswer) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
    return {};
  const test::ExecList argv({TARNIS_BINARY}, args);
  const test::ExecList envp(std::move(env));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  Dialogue result;
  std::size_t asked = 0;
  bool inputOpen = true;
  for (;;) {
    pollfd out{fromChild[0], POLLIN, 0};
    if (poll(&out, 1, 20000) <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "the run hung; so far:\n" << result.out;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(fromChild[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
    std::size_t questions = 0;
    for (std::size_t at = result.out.find(kQuestion); at != std::string::npos;
         at = result.out.find(kQuestion, at + 1))
      ++questions;
    while (inputOpen && asked < questions) {
      if (asked < beforeAnswer.size() && beforeAnswer[asked])
        beforeAnswer[asked]();
      if (asked >= answers.size()) {
        close(toChild[1]);  // no more answers: the end of input says no
        inputOpen = false;
        break;
      }
      const char answer[2] = {answers[asked], '\n'};
      if (write(toChild[1], answer, 2) != 2) ADD_FAILURE() << "answer lost";
      ++asked;
    }
  }
  if (inputOpen) close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { scene::Lay({}, Roots()); }
  scene::Roots Roots() const {
    return {dir_.path(), dir_ / "disk", dir_ / "tarnis.jnl"};
  }
  std::vector<std::string> Env(const std::string& zone = "UTC") const {
    return {"TZ=" + zone, "TARNIS_DRIVE_A=" + (dir_ / "disk")};
  }
  test::TempDir dir_;
};

TEST_F(SafetyTest, FileChangedWhileTheQuestionWaitsIsTakenUpAfresh) {
  const std::string src = dir_ / "src/NOTES.TXT";
  const std::string disk = dir_ / "disk/NOTES.TXT";
  struct Case {
    const char* what;
    bool sourceExists;     // else the run starts with a fetch
    std::time_t editTime;  // of the file saved in the source meanwhile
    std::string answers;
    std::string afterFirstAnswer;  // what the run shows for the new state
    std::string summary;
    std::string sourceAfter;
    std::string diskAfter;
  };
  const std::string update =
      "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n";
  const std::string fetch =
      "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +10 bytes\n";
  const Case cases[] = {
      {"an edit older than the target's copy is asked about again", true, kMid,
       "yn",
       "   updating src\\NOTES.TXT, 2 Apr 124, 8:00, -1 bytes\n" + kQuestion +
           "n\n",
       kNone, "edited text", "newer text"},
      {"an edit newer than the target's copy goes to the target", true, kNewest,
       "y", "  replacing A:\\NOTES.TXT, 1 Jun 124, 9:14, +1 bytes\n",
       "\nreplaced 1 files...\n", "edited text", "edited text"},
      {"a file created meanwhile is not fetched over", false, kMid, "yn",
       "   updating src\\NOTES.TXT, 2 Apr 124, 8:00, -1 bytes\n" + kQuestion +
           "n\n",
       kNone, "edited text", "newer text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(src.c_str());
    scene::Scene start = {{scene::File("A/NOTES.TXT", "newer text", kNew)}};
    if (c.sourceExists)
      start.entries.push_back(scene::File("src/NOTES.TXT", "old", kOld));
    scene::Lay(start, Roots());
    const Dialogue run =
        Converse(dir_.path(), {"-ssrc", "-j"}, Env(), c.answers,
                 {[&] { test::WriteFile(src, "edited text", c.editTime); }});
    const std::string first = c.sourceExists ? update : fetch;
    EXPECT_EQ(kBanner + kHeader + first + kQuestion + "y\n" +
                  c.afterFirstAnswer + c.summary,
              run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(c.sourceAfter, test::ReadFile(src)) << "the edit is kept";
    EXPECT_EQ(c.diskAfter, test::ReadFile(disk));
    const std::string journal = test::ReadFile(dir_ / "tarnis.jnl");
    EXPECT_NE(std::string::npos, journal.find(test::CrLf(first)));
  }
}

TEST_F(SafetyTest, UnchangedSourceIsCopiedAfterTheQuestion) {
  scene::Lay({{scene::File("src/NOTES.TXT", "old", kOld),
               scene::File("A/NOTES.TXT", "newer text", kNew)}},
             Roots());
  const Dialogue run = Converse(dir_.path(), {"-ssrc"}, Env(), "y", {});
  EXPECT_EQ(kBanner + kHeader +
                "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n" +
                kQuestion + "y\n\nreplaced 0 files...updated 1 files...\n",
            run.out);
  EXPECT_EQ("newer text", test::ReadFile(dir_ / "src/NOTES.TXT"));
}

// While the question waits, the target's file is swapped for a link to a
// private file of the same size and date: after the yes both sides are
// looked at again, the link is what a search would leave out, and nothing
// of the private file reaches the source.
TEST_F(SafetyTest, TargetSwappedForALinkWhileTheQuestionWaitsIsNotRead) {
  const std::string src = dir_ / "src/NOTES.TXT";
  const std::string disk = dir_ / "disk/NOTES.TXT";
  const std::string secret = dir_ / "private/NOTES.TXT";
  struct Case {
    const char* what;
    bool sourceExists;  // an update, else a fetch
    std::string line;
  };
  const Case cases[] = {
      {"update", true,
       "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes\n"},
      {"fetch", false,
       "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +10 bytes\n"},
  };
  mkdir((dir_ / "private").c_str(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(src.c_str());
    unlink(disk.c_str());
    if (c.sourceExists) test::WriteFile(src, "old", kOld);
    test::WriteFile(disk, "newer text", kNew);
    test::WriteFile(secret, "secret!!!!", kNew);
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    const Dialogue run =
        Converse(dir_.path(), {"-ssrc"}, Env(), "yyy", {[&] {
                   unlink(disk.c_str());
                   ASSERT_EQ(0, symlink(secret.c_str(), disk.c_str()));
                 }});
    EXPECT_EQ(kBanner + kHeader + c.line + kQuestion + "y\n" + kNone, run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(c.sourceExists ? "old" : "<missing>", test::ReadFile(src))
        << "nothing is copied through the link";
    EXPECT_EQ((std::vector<std::string>{"NOTES.TXT"}),
              test::ListDir(dir_ / "private"));
  }
}

// While the question about a file in a subdirectory waits, that folder is
// moved away and a link to a folder outside put in its place, on either
// side. The walk holds the folder it checked: after the yes the copy goes
// into that folder, wherever it is now, and nothing outside is read or
// written.
TEST_F(SafetyTest, FolderSwappedForALinkWhileTheQuestionWaitsLeadsNowhere) {
  struct Case {
    const char* what;
    const char* swapped;  // the side whose SUB is swapped
    std::vector<scene::Entry> files;
    std::string copied;   // the file the yes copies, in the moved folder
    std::string content;  // what it holds then
  };
  const Case cases[] = {
      // A replacement asks nothing: the question is an update's before it,
      // and the replacement one level down, walked after the swap.
      {"the target's folder, a file replaced below it",
       "disk",
       {{"src/SUB/A.TXT", "a", kOld},
        {"A/SUB/A.TXT", "a, newer", kNew},
        {"src/SUB/DEEP/F.TXT", "source text", kNew},
        {"A/SUB/DEEP/F.TXT", "disk", kOld}},
       "disk/SUB.moved/DEEP/F.TXT",
       "source text"},
      {"the source's folder, a file updated there",
       "src",
       {{"src/SUB/F.TXT", "source", kOld}, {"A/SUB/F.TXT", "disk text", kNew}},
       "src/SUB.moved/F.TXT",
       "disk text"},
      {"the source's folder, a file fetched into it",
       "src",
       {{"src/SUB/F.TXT", "same", kOld},
        {"A/SUB/F.TXT", "same", kOld},
        {"A/SUB/NEW.TXT", "new", kNew}},
       "src/SUB.moved/NEW.TXT",
       "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* side : {"src", "disk", "outside"}) {
      std::filesystem::remove_all(dir_ / side);
      mkdir((dir_ / side).c_str(), 0755);
    }
    scene::Scene start = {c.files};
    for (const char* name : {"F.TXT", "A.TXT", "DEEP/F.TXT"})
      start.entries.push_back(
          scene::File("outside/" + std::string(name), "outside", kMid));
    scene::Lay(start, Roots());
    const auto outside = [&] {
      std::string all;
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(dir_ / "outside"))
        all += entry.path().string() + "=" +
               (entry.is_directory()
                    ? "<folder>"
                    : test::ReadFile(entry.path()) + "@" +
                          std::to_string(test::ModTime(entry.path()))) +
               "\n";
      return all;
    };
    const std::string before = outside();
    const std::string sub = dir_ / (std::string(c.swapped) + "/SUB");
    const Dialogue run = Converse(
        dir_.path(), {"-ssrc", "-w"}, Env(), "y", {[&] {
          ASSERT_EQ(0, rename(sub.c_str(), (sub + ".moved").c_str()));
          ASSERT_EQ(0, symlink((dir_ / "outside").c_str(), sub.c_str()));
        }});
    EXPECT_NE(std::string::npos, run.out.find(kQuestion + "y\n")) << run.out;
    EXPECT_EQ(0, run.exitStatus) << run.out;
    EXPECT_EQ(before, outside()) << "nothing outside is read or written";
    EXPECT_EQ(c.content, test::ReadFile(dir_ / c.copied))
        << "the copy is in the folder checked";
  }
}

// The same swap as a race: a thread exchanges each side's folder with a
// link to a folder outside, in one step each time, over and over, while
// runs replace and update files there. Whatever moment a run meets,
// nothing outside is read or written (a run may leave the folder out, or
// say that a call failed). Bounded in runs and in time.
TEST_F(SafetyTest, FolderExchangedWithALinkDuringRunsLeadsNowhere) {
  constexpr int kFiles = 12;
  const auto name = [](char kind, int i) {
    return std::string(1, kind) + std::to_string(10 + i) + ".TXT";
  };
  mkdir((dir_ / "outside").c_str(), 0755);
  for (const char* side : {"src", "disk"}) {
    mkdir((dir_ / (std::string(side) + "/SUB")).c_str(), 0755);
    ASSERT_EQ(0, symlink((dir_ / "outside").c_str(),
                         (dir_ / (std::string(side) + "/LINK")).c_str()));
  }
  // S files go from the source to the disk, U files from the disk to the
  // source; outside, each would be written over.
  // The copies' old versions, as each run finds them.
  const auto makeOld = [&](const std::string& disk, const std::string& src,
                           int i) {
    test::WriteFile(disk + "/" + name('S', i), "disk, old", kOld);
    test::WriteFile(src + "/" + name('U', i), "source, old", kOld);
  };
  for (int i = 0; i < kFiles; ++i) {
    test::WriteFile(dir_ / ("src/SUB/" + name('S', i)), "source", kNew);
    test::WriteFile(dir_ / ("disk/SUB/" + name('U', i)), "disk", kNew);
    makeOld(dir_ / "disk/SUB", dir_ / "src/SUB", i);
    for (char kind : {'S', 'U'})
      test::WriteFile(dir_ / ("outside/" + name(kind, i)), "outside", kMid);
  }
  const auto outside = [&] {
    std::string all;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir_ / "outside"))
      all += entry.path().filename().string() + "=" +
             test::ReadFile(entry.path()) + "@" +
             std::to_string(test::ModTime(entry.path())) + "\n";
    return all;
  };
  const std::string before = outside();
  // The real folder of a side, under whichever name it has now.
  const auto real = [&](const char* side) {
    const std::string sub = dir_ / (std::string(side) + "/SUB");
    return std::filesystem::is_symlink(sub)
               ? dir_ / (std::string(side) + "/LINK")
               : sub;
  };
  std::mutex swapping;
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string names[2][2] = {{dir_ / "src/SUB", dir_ / "src/LINK"},
                                     {dir_ / "disk/SUB", dir_ / "disk/LINK"}};
    while (!stop) {
      {
        const std::lock_guard<std::mutex> hold(swapping);
        for (const auto& pair : names)
          if (renameat2(AT_FDCWD, pair[0].c_str(), AT_FDCWD, pair[1].c_str(),
                        RENAME_EXCHANGE) == 0)
            ++swaps;
      }
      // A moment between swaps, so that on a loaded machine some runs still
      // find both folders in place and copy: the check below needs both.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  test::Invocation call;
  call.cwd = dir_.path();
  call.args = {"-ssrc", "-a", "-w", "-q"};
  call.env = Env();
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  int copied = 0;
  while (runs < 200 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    const test::RunResult result = test::RunTarnis(call);
    ++runs;
    const std::lock_guard<std::mutex> hold(swapping);
    ASSERT_EQ(before, outside()) << "after run " << runs << ":\n" << result.out;
    // What reached either side came from the other, never from outside;
    // then the copies are made old again for the next run.
    const std::string disk = real("disk");
    const std::string src = real("src");
    for (int i = 0; i < kFiles; ++i) {
      for (const auto& [path, copy] :
           {std::pair{disk + "/" + name('S', i), "source"},
            std::pair{src + "/" + name('U', i), "disk"}}) {
        const std::string got = test::ReadFile(path);
        if (got == copy)
          ++copied;
        else
          ASSERT_TRUE(got == "disk, old" || got == "source, old")
              << path << " holds \"" << got << "\" after run " << runs;
      }
      makeOld(disk, src, i);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), runs) << "the folders were swapped during the runs";
  EXPECT_GT(copied, 0) << "some runs copied while the folders were swapped";
  RecordProperty("runs", runs);
}

TEST_F(SafetyTest, TheOpenJournalIsNeverSynchronised) {
  struct Case {
    const char* what;
    bool inSource;  // run in the source directory, else above it
    std::vector<std::string> args;
    std::string journal;     // where the run writes it
    std::string stale;       // a journal of another run on the other side
    std::string wantScreen;  // between banner and summary
  };
  const Case cases[] = {
      {"a journal on the target is not fetched",
       false,
       {"-ssrc", "-a", "-jA:\\tarnis.jnl"},
       "disk/tarnis.jnl",
       "",
       kHeader},
      {"a journal in the source is not updated from the target",
       true,
       {"-a", "-j"},
       "src/tarnis.jnl",
       "disk/tarnis.jnl",
       "\nupdate  A:\\*.*  <--  .\\*.*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    scene::Lay({{scene::File("A/NEW.TXT", "new", kNew)}},
               {dir.path(), dir / "disk", dir / "tarnis.jnl"});
    const std::string cwd = c.inSource ? dir / "src" : dir.path();
    if (!c.stale.empty()) test::WriteFile(dir / c.stale, "stale\r\n", kNewest);
    const Dialogue run = Converse(
        cwd, c.args, {"TZ=UTC", "TARNIS_DRIVE_A=" + (dir / "disk")}, "", {});
    const std::string line =
        "   fetching A:\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes\n";
    EXPECT_EQ(kBanner + c.wantScreen + line +
                  "\nreplaced 0 files...fetched 1 files...\n",
              run.out);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(test::CrLf(line), test::ReadFile(dir / c.journal))
        << "the journal is whole";
    if (!c.stale.empty()) {
      EXPECT_EQ("stale\r\n", test::ReadFile(dir / c.stale));
    }
    const std::string other =
        c.journal == "disk/tarnis.jnl" ? "src/tarnis.jnl" : "";
    if (!other.empty()) {
      EXPECT_EQ("<missing>", test::ReadFile(dir / other));
    }
  }
}

TEST_F(SafetyTest, NameWithAColonNeverNamesAnotherDirectory) {
  // The target has no directory part, so a found 'a:PLAN.TXT' rebuilt into
  // a path would mean PLAN.TXT on drive A.
  scene::Lay({{scene::File("work/a:PLAN.TXT", "colon, old", kOld),
               scene::File("src/a:PLAN.TXT", "colon, newer", kNew),
               scene::File("A/PLAN.TXT", "the stick's own", kOld)}},
             Roots());
  const Dialogue run =
      Converse(dir_ / "work", {"-s..\\src", "-a", "-t*.TXT"}, Env(), "", {});
  EXPECT_EQ(kBanner + "\nupdate  *.TXT  <--  ..\\src\\*.*\n" + kNone, run.out);
  EXPECT_EQ("the stick's own", test::ReadFile(dir_ / "disk/PLAN.TXT"));
  EXPECT_EQ("colon, old", test::ReadFile(dir_ / "work/a:PLAN.TXT"));
}

// Nanoseconds of the last-write time, or -1.
long long ModTimeNs(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
         st.st_mtim.tv_nsec;
}

void SetTimeNs(const std::string& path, std::time_t seconds, long ns) {
  const timespec times[2] = {{seconds, ns}, {seconds, ns}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

TEST_F(SafetyTest, CopiesKeepTheirOriginalsExactTime) {
  // 02:30 local on 27 Oct 2024 in Berlin happens twice: 00:30 UTC in summer
  // time, then 01:30 UTC in winter time.
  const std::time_t repeated = test::Utc(2024, 10, 27, 1, 30, 0);
  struct Case {
    const char* what;
    const char* zone;
    const char* from;  // the newer copy
    const char* to;    // what it replaces, or that is fetched into
    std::time_t when;
    long ns;
  };
  const Case cases[] = {
      {"replace, fraction of a second", "UTC", "src/A.TXT", "disk/A.TXT", kNew,
       123456789},
      {"update, fraction of a second", "UTC", "disk/A.TXT", "src/A.TXT", kNew,
       987654321},
      {"fetch, fraction of a second", "UTC", "disk/A.TXT", "src/A.TXT", kNew,
       500000000},
      {"replace in the hour that repeats", "Europe/Berlin", "src/A.TXT",
       "disk/A.TXT", repeated, 0},
      {"update in the hour that repeats", "Europe/Berlin", "disk/A.TXT",
       "src/A.TXT", repeated, 250000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    scene::Lay({}, {dir.path(), dir / "disk", dir / "tarnis.jnl"});
    const bool fetch = std::string(c.what).rfind("fetch", 0) == 0;
    test::WriteFile(dir / c.from, "newer text");
    SetTimeNs(dir / c.from, c.when, c.ns);
    if (!fetch) test::WriteFile(dir / c.to, "old", kOld);
    const std::vector<std::string> env = {"TZ=" + std::string(c.zone),
                                          "TARNIS_DRIVE_A=" + (dir / "disk")};
    Dialogue run = Converse(dir.path(), {"-ssrc", "-a"}, env, "", {});
    EXPECT_EQ(0, run.exitStatus) << run.out;
    EXPECT_EQ("newer text", test::ReadFile(dir / c.to));
    EXPECT_EQ(ModTimeNs(dir / c.from), ModTimeNs(dir / c.to));
    run = Converse(dir.path(), {"-ssrc", "-a"}, env, "", {});
    EXPECT_EQ(kBanner + kHeader + kNone, run.out) << "a second run is silent";
  }
}

TEST_F(SafetyTest, DriveThatIsNotThereSaysSoOnce) {
  test::WriteFile(dir_ / "a-file", "not a directory");
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string why;
  };
  const Case cases[] = {
      {"unmapped letter", {"TZ=UTC"}, "TARNIS_DRIVE_A is not set"},
      {"stick not mounted",
       {"TZ=UTC", "TARNIS_DRIVE_A=" + (dir_ / "stick")},
       dir_ / "stick" + " does not exist"},
      {"a file in place of the stick",
       {"TZ=UTC", "TARNIS_DRIVE_A=" + (dir_ / "a-file")},
       dir_ / "a-file" + " is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((dir_ / "tarnis.jnl").c_str());
    const std::string notReady = "Drive A: is not ready (" + c.why + ")\n";
    // Two patterns on the drive: still said once. Shown even when quiet.
    Dialogue run = Converse(dir_.path(), {"-ssrc", "-tA:\\*.TXT,*.DOC", "-j"},
                            c.env, "", {});
    EXPECT_EQ(kBanner + "\nupdate  A:\\*.TXT  <--  src\\*.*\n" + notReady +
                  "\nupdate  A:\\*.DOC  <--  src\\*.*\n" + kNone,
              run.out);
    EXPECT_EQ(1, run.exitStatus) << "a script can tell";
    EXPECT_EQ("", test::ReadFile(dir_ / "tarnis.jnl")) << "never journaled";
    run = Converse(dir_.path(), {"-ssrc", "-q"}, c.env, "", {});
    EXPECT_EQ(notReady, run.out);
    EXPECT_EQ(1, run.exitStatus);
    // A source on the drive: its copies fail as on a drive that is not
    // there, whatever the path would have given (the Windows edition too).
    test::WriteFile(dir_ / "src/NEW.TXT", "new", kNew);
    run = Converse(dir_.path(), {"-sA:\\WORK", "-a", "-tsrc\\*.*"}, c.env, "",
                   {});
    EXPECT_EQ(kBanner + "\nupdate  src\\*.*  <--  A:\\WORK\\*.*\n" + notReady +
                  "   fetching src\\NEW.TXT, 1 Jun 124, 9:14, +3 bytes\n"
                  "Copy Error 15\n" +
                  kNone,
              run.out);
    EXPECT_EQ(1, run.exitStatus);
    unlink((dir_ / "src/NEW.TXT").c_str());
  }
}

}  // namespace
