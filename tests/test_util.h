// Helpers shared by the tests: scoped temporary directories, files with
// chosen dates, captured screen output and runs of the real binary.
#pragma once

#include <ctime>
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
std::time_t Utc(int year, int month, int day, int hour, int minute,
                int second);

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
};

/// Runs the tarnis binary in `cwd` with `args`, an environment of exactly
/// TZ=UTC plus `env`, and `input` on standard input (a pipe).
RunResult RunTarnis(const std::string& cwd, const std::vector<std::string>& args,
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

}  // namespace test
