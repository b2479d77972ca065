// The POSIX side of the test helpers: what test_util.h leaves to the system
// and what posix_util.h declares. Only this file of the helpers includes
// system headers.
#include "tests/posix_util.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace test {

// Uses lstat, so a link is reported as a link even when its target is missing. A path that cannot
// be examined returns the defaults of Facts, and times are kept in whole seconds.
Facts FactsOf(const std::string& path) {
  Facts facts;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return facts;
  facts.written = st.st_mtime;
  facts.accessed = st.st_atime;
  if (S_ISREG(st.st_mode)) {
    facts.kind = Facts::Kind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    facts.kind = Facts::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    facts.kind = Facts::Kind::kLink;
  } else if (S_ISFIFO(st.st_mode)) {
    facts.kind = Facts::Kind::kFifo;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    facts.kind = S_ISCHR(st.st_mode) ? Facts::Kind::kCharDevice
                                     : Facts::Kind::kBlockDevice;
    facts.device = std::to_string(major(st.st_rdev)) + "," +
                   std::to_string(minor(st.st_rdev));
  } else {
    facts.kind = Facts::Kind::kOther;
  }
  return facts;
}

// utimensat takes the access time first and the write time second; swapping the two entries would
// swap the times. Flag 0 means that a link is followed and its target changed.
bool SetTimes(const std::string& path, Instant accessed, Instant written) {
  const struct timespec times[2] = {{accessed.seconds, accessed.nanoseconds},
                                    {written.seconds, written.nanoseconds}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// tzset makes the C library read TZ again. RunTarnis passes an environment of its own that starts
// from TZ=UTC, so its children do not inherit this zone.
void UseZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

bool IsRoot() { return geteuid() == 0; }

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever": 5 ms past the deadline
// gives 0, not -5.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads `fd` to its end into `out`; false when the deadline came first.
bool ReadAll(int fd, std::string* out, Clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int n = poll(&ready, 1, MillisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A pipe reports its end only when every copy of its write end is closed, so callers close
    // theirs before reading. A read error also counts as the end.
    if (got <= 0) return true;
    if (out != nullptr) out->append(buffer, static_cast<std::size_t>(got));
  }
}

// Call it after ReadAll, since waitpid blocks until the child is gone; `kill` makes sure of that
// after a timeout. Only one of the two fields is set: exit code 3 sets exitStatus to 3, SIGKILL
// sets signal to 9.
void Reap(pid_t pid, bool kill, RunResult* result) {
  if (kill) ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result->exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
}

// The build tree may sit where other users cannot enter (root's home is
// 0700, a mktemp -d folder), so runs as another user exec a copy in a
// directory that everyone may search, made once per test process.
class SharedBinary {
 public:
  SharedBinary() {
    char dir[] = "/tmp/tarnis-bin-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    // Set before the copy is tried, so that the destructor removes the directory even when a later
    // step fails and path_ stays empty.
    dir_ = dir;
    const std::string copy = dir_ + "/tarnis";
    std::ifstream in(TARNIS_BINARY, std::ios::binary);
    {
      // The inner scope closes the copy before it is run: Linux refuses to execute a file that is
      // still open for writing.
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      if (!in.is_open() || !out.good()) return;
    }
    // mkdtemp creates the directory with mode 0700, which would keep other users out.
    if (chmod(dir_.c_str(), 0755) == 0 && chmod(copy.c_str(), 0755) == 0)
      path_ = copy;
  }
  ~SharedBinary() {
    if (dir_.empty() || getpid() != owner_) return;  // not in forked children
    unlink((dir_ + "/tarnis").c_str());
    rmdir(dir_.c_str());
  }
  SharedBinary(const SharedBinary&) = delete;
  SharedBinary& operator=(const SharedBinary&) = delete;
  /// The copy; the build's own binary when no copy could be made, so that
  /// CannotRunAs names what is out of reach.
  const char* path() const {
    return path_.empty() ? TARNIS_BINARY : path_.c_str();
  }

 private:
  pid_t owner_ = getpid();
  std::string dir_;
  std::string path_;
};

// A negative uid means the current user, who runs the build's own binary. The copy is made on the
// first call with another uid; callers do this before fork, so the child finds the path ready.
std::string BinaryFor(int uid) {
  if (uid < 0) return TARNIS_BINARY;
  static const SharedBinary shared;
  return shared.path();
}

}  // namespace

RunResult RunTarnis(const Invocation& call) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the pipe ends out of the started program; holding its own input's write
  // end, it would never see the end of that input. pipe2 sets the flag at creation, so a fork in
  // another thread running RunTarnis cannot slip in between.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const std::string binary = BinaryFor(call.uid);
  const ExecList argv({binary}, call.args);
  const ExecList envp({"TZ=UTC"}, call.env);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    // The files are opened before the user and directory change, so relative paths start from the
    // test's directory and the test's rights apply. Without O_CREAT the output file must already
    // exist, and what goes there does not reach RunResult::out.
    if (!call.inputFile.empty()) {
      const int in = open(call.inputFile.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, 0) != 0) _exit(125);
    }
    if (!call.outputFile.empty()) {
      const int out = open(call.outputFile.c_str(), O_WRONLY);
      if (out < 0 || dup2(out, 1) != 1) _exit(125);
    }
    // The order matters: after setuid the process no longer has the right to change its groups.
    // The uid's number serves as the gid too.
    if (call.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(call.uid) != 0 ||
                          setuid(call.uid) != 0))
      _exit(126);
    if (call.fileSizeLimit >= 0) {
      const auto bytes = static_cast<rlim_t>(call.fileSizeLimit);
      const struct rlimit limit = {bytes, bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    // Done after the change of user, so the directory must be open to that user. Exit status 125
    // stands for a failed redirection, 126 for user or limit, 127 for chdir or execve.
    if (chdir(call.cwd.c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  // Answers are short; the pipe holds them all before the child reads.
  std::size_t done = 0;
  while (done < call.input.size()) {
    const ssize_t n =
        write(toChild[1], call.input.data() + done, call.input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Gives the child the end of its input after the last answer.
  close(toChild[1]);
  RunResult result;
  const auto deadline =
      Clock::now() + std::chrono::seconds(call.timeoutSeconds);
  result.timedOut = !ReadAll(fromChild[0], &result.out, deadline);
  close(fromChild[0]);
  Reap(pid, result.timedOut, &result);
  return result;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Adds the system directories, which an ordinary user's PATH often lacks. They come last, so a
  // match in PATH wins.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Returns -1 when the program is not found or no pipe can be made, and 127 when execve fails. A
// null `output` sends the command's output to /dev/null.
int RunCommand(const std::vector<std::string>& argv, std::string* output,
               const std::vector<std::string>& env) {
  if (argv.empty()) return -1;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return -1;
  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) inherited.emplace_back(*e);
  const ExecList args(argv);
  const ExecList envp(std::move(inherited), env);
  int fromChild[2];
  if (pipe2(fromChild, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(output != nullptr ? fromChild[1] : null, 1);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  close(fromChild[1]);
  RunResult result;
  const bool ended =
      ReadAll(fromChild[0], output, Clock::now() + std::chrono::seconds(60));
  close(fromChild[0]);
  Reap(pid, !ended, &result);
  return result.exitStatus;
}

bool IsMountPoint(const std::string& path) {
  struct stat self {};
  struct stat parent {};
  if (stat(path.c_str(), &self) != 0 ||
      stat((path + "/..").c_str(), &parent) != 0)
    return false;
  // A mounted file system has a device number different from that of the directory above it.
  return self.st_dev != parent.st_dev;
}

// lchown and lstat act on a link itself, so the walk never leaves the tree through one.
void GiveTree(const std::string& root, int uid) {
  lchown(root.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const std::string& name : ListDir(root))
    GiveTree(root + "/" + name, uid);
}

std::string CannotRunAs(int uid, const std::string& dir) {
  const std::string binary = BinaryFor(uid);
  std::vector<std::string> above;  // "/a", "/a/b", ... up to dir's parent
  // The search starts at 1 to skip the root's slash: "/a/b/c" gives "/a" and "/a/b".
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1))
    above.push_back(dir.substr(0, slash));
  int fromChild[2];
  if (pipe2(fromChild, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // Asked as the user itself, so that ACLs and mount options count too.
    std::string why;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      why = "cannot drop root";
    } else {
      for (const std::string& path : above) {
        if (access(path.c_str(), X_OK) != 0) {
          why = path + " cannot be entered";
          break;
        }
      }
      if (why.empty() && access(binary.c_str(), X_OK) != 0)
        why = binary + " cannot be run";
    }
    if (!why.empty()) why = "uid " + std::to_string(uid) + ": " + why;
    // With nothing to report this writes 0 bytes and exits with 0, which the parent returns as an
    // empty string: the run is possible.
    const ssize_t sent = write(fromChild[1], why.data(), why.size());
    _exit(sent == static_cast<ssize_t>(why.size()) ? 0 : 1);
  }
  close(fromChild[1]);
  if (pid < 0) {
    close(fromChild[0]);
    return "fork failed";
  }
  std::string why;
  RunResult result;
  const bool ended =
      ReadAll(fromChild[0], &why, Clock::now() + std::chrono::seconds(10));
  close(fromChild[0]);
  Reap(pid, !ended, &result);
  // An empty text means success only with exit status 0; otherwise a check that broke off would
  // pass for a good one.
  if (result.exitStatus != 0 && why.empty())
    why = "the check as uid " + std::to_string(uid) + " did not finish";
  return why;
}

ScreenCapture::ScreenCapture() {
  // Text still buffered belongs to the old screen and must leave before descriptor 1 is
  // redirected.
  FlushScreen();
  char name[] = "/tmp/tarnis-screen-XXXXXX";
  const int fd = mkstemp(name);
  file_ = name;
  saved_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

// Reads without flushing, so it shows only what has already reached the file.
std::string ScreenCapture::SoFar() const { return ReadFile(file_); }

// The flush comes before descriptor 1 is restored, so pending text still lands in the file. saved_
// then becomes -1, so a second call, or the destructor's, returns "" and changes nothing.
std::string ScreenCapture::Take() {
  if (saved_ < 0) return "";
  FlushScreen();
  dup2(saved_, 1);
  close(saved_);
  saved_ = -1;
  std::string text = ReadFile(file_);
  unlink(file_.c_str());
  return text;
}

ScreenCapture::~ScreenCapture() { Take(); }

// Nothing reads while the constructor writes, so the input must fit in the pipe's buffer. Closing
// the write end lets the reader meet the end of input after the last byte.
PipedInput::PipedInput(const std::string& input) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const bool whole = write(fds[1], input.data(), input.size()) ==
                     static_cast<ssize_t>(input.size());
  close(fds[1]);
  if (!whole) {
    close(fds[0]);
    throw std::runtime_error("the pipe took less than the input");
  }
  saved_ = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
}

PipedInput::~PipedInput() {
  dup2(saved_, 0);
  close(saved_);
}

// Reads descriptor 0 directly and uses up what it returns. Bytes that a buffered reader has
// already taken in are not seen here.
std::string PipedInput::Rest() {
  std::string rest;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return rest;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
}

bool Tmpfs::Mount(const std::string& path, const char* options) {
  // One object holds one mount at a time, so an earlier one goes before path_ is overwritten.
  Unmount();
  path_ = path;
  why_.clear();
  if (!IsRoot()) {
    why_ = "mounting a tmpfs needs root";
    return false;
  }
  // The result is not checked because the directory may already exist; if it cannot be made, the
  // mount fails and why_ gets the reason.
  mkdir(path.c_str(), 0755);
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0) {
    why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return false;
  }
  mounted_ = true;
  return true;
}

bool Tmpfs::MakeReadOnly() {
  return mounted_ && mount("tmpfs", path_.c_str(), "tmpfs",
                           MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void Tmpfs::Unmount() {
  // MNT_DETACH takes the mount out of the tree at once, even while files on it are open.
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  mounted_ = false;
}

std::uint64_t Tmpfs::FreeBytes() const {
  struct statvfs volume {};
  statvfs(path_.c_str(), &volume);
  // Widened to 64 bits before multiplying. If statvfs fails, the zeroed struct gives 0.
  return std::uint64_t{volume.f_bavail} * volume.f_bsize;
}

std::string OnScreen(const std::string& text) { return text; }

std::string OnTerminal(const std::string& text) { return CrLf(text); }

void Start() {
  test::ExecList argv({"tarnis"});
  PlatformStart(argv.size(), argv.data(), environ);
}

}  // namespace test
