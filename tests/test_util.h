// Helpers shared by the tests: scoped temporary directories, files with
// chosen dates, captured screen output and runs of the real binary.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace test {

/// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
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

/// Writes `content` to `path` and, when `mtime` is not 0, sets its dates.
void WriteFile(const std::string& path, const std::string& content,
               std::time_t mtime = 0);
/// The content of `path` ("<missing>" when it cannot be read).
std::string ReadFile(const std::string& path);
/// The last-write time of `path` (-1 when it is missing).
std::time_t ModTime(const std::string& path);
/// The names in a directory, sorted, "." and ".." left out.
std::vector<std::string> ListDir(const std::string& path);
/// True when the process runs as root.
bool IsRoot();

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
};

/// The strings as execve takes them: their pointers, ended by a null one.
/// The strings must outlive the list.
std::vector<char*> ExecList(std::vector<std::string>& strings);

/// Runs the tarnis binary as `call` says.
RunResult RunTarnis(const Invocation& call);

/// Runs the tarnis binary in `cwd` with `args`, an environment of exactly
/// TZ=UTC plus `env`, and `input` on standard input (a pipe).
RunResult RunTarnis(const std::string& cwd,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {},
                    const std::string& input = "");

/// Captures what the program writes to the screen between construction and
/// Take().
class ScreenCapture {
 public:
  ScreenCapture();
  ~ScreenCapture();
  /// Everything written since construction; ends the capture.
  std::string Take();

 private:
  int saved_ = -1;
  std::string file_;
};

/// The path of an installed program, searched in PATH and the sbin
/// directories; "" when there is none.
std::string FindProgram(const std::string& name);

/// Runs a program (found by FindProgram) with the test's environment plus
/// `env`; its standard output goes to `output` when given. Returns the exit
/// status, -1 when it could not run or did not exit normally.
int RunCommand(const std::vector<std::string>& argv,
               std::string* output = nullptr,
               const std::vector<std::string>& env = {});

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

/// True when `path` is the root of a mount (its device differs from its
/// parent's).
bool IsMountPoint(const std::string& path);

/// Uid and gid for runs that must not have root's powers.
inline constexpr int kNobody = 65534;
/// Hands `root` and everything under it to `uid`, so a run as that user
/// may work there.
void GiveTree(const std::string& root, int uid);
/// Why a run as `uid` could not start in `dir` (the binary or a directory
/// above `dir` that the user may not enter); "" when it can. Needs root.
std::string CannotRunAs(int uid, const std::string& dir);

}  // namespace test
