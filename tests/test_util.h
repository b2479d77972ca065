// Helpers shared by the tests of every edition: scoped temporary
// directories, files with chosen dates, packed dates, searches through the
// family calls, captured screen output and runs of the real binary. This
// header and test_util.cc include no system header; what only the system
// can do is declared here and defined in the system's own helpers
// (posix_util.cc for POSIX), which also hold the helpers that exist there
// alone (posix_util.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace test {

/// What every run of the `edition` ("POSIX", "Windows") shows first.
inline std::string BannerOf(const std::string& edition) {
  return "\nTarnisade, v1.10\nDOS 3.0+ and OS/2 1.0+ compatible (FAPI mode)\n" +
         edition + " edition; -h shows the options, -l the licence\n\n";
}

/// What every run of the POSIX edition shows first.
inline const std::string kBanner = BannerOf("POSIX");

/// `text` with each "\n" made "\r\n": the journal's lines.
std::string CrLf(const std::string& text);
/// `text`, whose lines end in "\n", as the screen of this edition shows it:
/// as they stand on POSIX, each in "\r\n" on Windows. Defined by the
/// system's helpers.
std::string OnScreen(const std::string& text);

/// A fresh directory under the system's temporary directory ($TMPDIR),
/// removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// The directory's path.
  const std::string& path() const { return path_; }
  /// `name` inside the directory.
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

/// Seconds since the epoch of a UTC date and time.
std::time_t Utc(int year, int month, int day, int hour, int minute, int second);

/// What the end-to-end tests share: the header of the pair A:\*.* and src,
/// the summaries of a run that made no copy or one, the question, and the
/// older and the newer date of a file's two copies.
inline const std::string kHeader = "\nupdate  A:\\*.*  <--  src\\*.*\n";
inline const std::string kNone = "\nreplaced 0 files...\n";
inline const std::string kReplaced = "\nreplaced 1 files...\n";
inline const std::string kUpdated = "\nreplaced 0 files...updated 1 files...\n";
inline const std::string kFetched = "\nreplaced 0 files...fetched 1 files...\n";
inline const std::string kQuestion = "\t\tDo this copy? (y/n) ";
inline const std::time_t kOld = Utc(2024, 3, 5, 14, 7, 10);
inline const std::time_t kNew = Utc(2024, 6, 1, 9, 14, 0);

/// The packed date of a day, as FDATE holds it.
constexpr FDATE Date(int year, int month, int day) {
  return FDATE{static_cast<USHORT>(((year - 1980) << 9) | (month << 5) | day)};
}
/// The packed time of day, as FTIME holds it (seconds halved).
constexpr FTIME Time(int hour, int minute, int second) {
  return FTIME{
      static_cast<USHORT>((hour << 11) | (minute << 5) | (second / 2))};
}

/// A packed date and time as words, the way PackTime gives them.
struct Packed {
  USHORT date;
  USHORT time;
};

/// PackTime of `seconds`.
inline Packed Pack(std::int64_t seconds) {
  FDATE date{};
  FTIME time{};
  PackTime(seconds, &date, &time);
  return {date.word, time.word};
}

/// Writes `content` to `path` and, when `mtime` is not 0, sets its dates.
void WriteFile(const std::string& path, const std::string& content,
               std::time_t mtime = 0);
/// The content of `path` ("<missing>" when it cannot be read).
std::string ReadFile(const std::string& path);
/// The last-write time of `path` (-1 when it is missing).
std::time_t ModTime(const std::string& path);
/// The names in a directory, sorted, "." and ".." left out.
std::vector<std::string> ListDir(const std::string& path);
/// Names of hidden entries of a directory, where a copy's temporary would
/// stay behind.
std::vector<std::string> Hidden(const std::string& directory);

/// What a name is; a final link is not followed.
struct Facts {
  enum class Kind {
    kMissing,
    kFile,
    kDirectory,
    kLink,
    kFifo,
    kCharDevice,
    kBlockDevice,
    kOther
  };
  Kind kind = Kind::kMissing;
  std::time_t written = -1;   ///< last write, whole seconds
  std::time_t accessed = -1;  ///< last access, whole seconds
  std::string device;         ///< "MAJOR,MINOR" of a device
};
/// The facts of `path`. Defined by the system's helpers.
Facts FactsOf(const std::string& path);
/// An instant to the nanosecond.
struct Instant {
  std::time_t seconds = 0;
  long nanoseconds = 0;
};
/// Sets the last-access and last-write times of `path`; false when it
/// cannot. Defined by the system's helpers.
bool SetTimes(const std::string& path, Instant accessed, Instant written);
/// Makes the time zone of this process the one TZ names `zone`. Defined by
/// the system's helpers.
void UseZone(const char* zone);
/// True when the process runs as root. Defined by the system's helpers.
bool IsRoot();

/// A fresh directory and the zone UTC for each test; a test that changes
/// the zone gets UTC back.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC"); }
  void TearDown() override { UseZone("UTC"); }
  /// `name` inside the test's directory.
  std::string Path(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
};

/// No bits but read permission: a read-only file on every system.
inline constexpr std::filesystem::perms kReadOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
    std::filesystem::perms::others_read;

/// The names a search for `pattern` delivers through DosFindFirst and
/// DosFindNext, sorted; `first` receives DosFindFirst's result.
std::vector<std::string> Find(const std::string& pattern,
                              USHORT* first = nullptr);

/// Every entry under `root`, by path relative to it, with what it is and
/// holds: a regular file as FileSummary gives it, "dir", "link -> TARGET",
/// "fifo", "char MAJOR,MINOR", "block ...", "other".
std::map<std::string, std::string> Snapshot(const std::string& root);
/// "file @MTIME CONTENT" of a regular file, the content as ContentSummary
/// shows it.
std::string FileSummary(const std::string& path);
/// A content of up to 64 bytes as it is, a longer one by its size and a
/// checksum, so that a failing comparison stays readable.
std::string ContentSummary(const std::string& content);

/// Strings as execve and PlatformStart take them: `head` and then `tail`,
/// and their pointers ended by a null one.
class ExecList {
 public:
  explicit ExecList(std::vector<std::string> head = {},
                    const std::vector<std::string>& tail = {});
  ExecList(const ExecList&) = delete;
  ExecList& operator=(const ExecList&) = delete;
  // A move takes the strings' storage along, so the pointers stay good.
  ExecList(ExecList&&) = default;
  ExecList& operator=(ExecList&&) = default;
  /// The pointers, ended by a null one.
  char** data() { return pointers_.data(); }
  char* const* data() const { return pointers_.data(); }
  /// The `i`-th string.
  char* operator[](std::size_t i) const { return pointers_[i]; }
  /// How many strings there are, the null pointer not counted.
  int size() const { return static_cast<int>(strings_.size()); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

/// What the real binary wrote and how it ended.
struct RunResult {
  std::string out;
  int exitStatus = -1;  ///< -1 when it did not exit normally
  int signal = 0;
  bool timedOut = false;  ///< killed because it ran past its time
};

/// A run of the binary with everything RunTarnis takes and a little more.
struct Invocation {
  std::string cwd;
  std::vector<std::string> args;
  std::vector<std::string> env;  ///< besides TZ=UTC
  std::string input;             ///< standard input (a pipe)
  /// When >= 0, run as this user and group (needs root), from a copy of the
  /// binary that every user can reach; see CannotRunAs.
  int uid = -1;
  int timeoutSeconds = 60;  ///< then the run is killed
  /// When >= 0, the largest file in bytes that the run may write
  /// (RLIMIT_FSIZE, as `ulimit -f` sets it).
  long long fileSizeLimit = -1;
  /// When not empty, the file or device that standard input is read from,
  /// in place of `input`.
  std::string inputFile;
  /// When not empty, the file or device that standard output goes to; `out`
  /// then stays empty.
  std::string outputFile;
};

/// Runs the tarnis binary as `call` says. Defined by the system's helpers.
RunResult RunTarnis(const Invocation& call);

/// Runs the tarnis binary in `cwd` with `args`, an environment of exactly
/// TZ=UTC plus `env`, and `input` on standard input (a pipe).
RunResult RunTarnis(const std::string& cwd,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {},
                    const std::string& input = "");

/// Captures what the program writes to the screen between construction and
/// Take(). Defined by the system's helpers.
class ScreenCapture {
 public:
  ScreenCapture();
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;
  /// What has reached the screen so far; the capture goes on.
  std::string SoFar() const;
  /// Everything written since construction; ends the capture.
  std::string Take();

 private:
  int saved_ = -1;
  std::string file_;
};

/// Gives standard input a pipe that holds `input` and then ends, for the
/// life of the object. Defined by the system's helpers.
class PipedInput {
 public:
  explicit PipedInput(const std::string& input);
  ~PipedInput();
  PipedInput(const PipedInput&) = delete;
  PipedInput& operator=(const PipedInput&) = delete;
  /// What is left in the pipe for the next reader.
  std::string Rest();

 private:
  int saved_ = -1;
};

}  // namespace test
