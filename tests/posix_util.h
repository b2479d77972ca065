// Test helpers that exist on POSIX alone: other programs run with fork and
// exec, users and ownership, mounts. posix_util.cc also defines what
// test_util.h declares for the system to do (file facts and times, the
// zone, root, runs of the binary, the screen capture and piped input).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace test {

/// The path of an installed program, searched in PATH and the sbin
/// directories; "" when there is none.
std::string FindProgram(const std::string& name);

/// Runs a program (found by FindProgram) with the test's environment plus
/// `env`; its standard output goes to `output` when given. Returns the exit
/// status, -1 when it could not run or did not exit normally.
int RunCommand(const std::vector<std::string>& argv,
               std::string* output = nullptr,
               const std::vector<std::string>& env = {});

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

/// A tmpfs standing in for a small or nearly full medium, unmounted when
/// the object goes. A test that cannot have one skips with why().
class Tmpfs {
 public:
  Tmpfs() = default;
  ~Tmpfs() { Unmount(); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  /// Mounts a fresh tmpfs of `options` ("size=64k") at `path`, made when
  /// missing, in place of this object's earlier one; false when it cannot.
  bool Mount(const std::string& path, const char* options);
  /// Mounts it again read-only, as a write-protected medium.
  bool MakeReadOnly();
  /// Unmounts it, if it is mounted.
  void Unmount();
  /// Where it is mounted.
  const std::string& path() const { return path_; }
  /// Why the last Mount failed (no root, the kernel's refusal).
  const std::string& why() const { return why_; }
  /// The bytes that a writer other than root may still store there.
  std::uint64_t FreeBytes() const;

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

/// What the master side of a pseudo-terminal shows of a program's text: the
/// terminal turns each "\n" into "\r\n".
std::string OnTerminal(const std::string& text);

/// The status of `path` itself (a link not followed); all zero when it
/// cannot be had.
inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

/// Starts the platform as a run without arguments in this process's
/// environment.
void Start();

/// Kills the test binary instead of letting a blocking call hang it.
class Watchdog {
 public:
  Watchdog() { alarm(20); }
  ~Watchdog() { alarm(0); }
};

/// How a run of the binary ended, for a failure's message.
inline std::string Describe(const test::RunResult& run) {
  std::ostringstream text;
  text << "exit " << run.exitStatus << ", signal " << run.signal
       << (run.timedOut ? ", timed out" : "");
  return text.str();
}

}  // namespace test
