#include "tests/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace test {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);  // tests make read-only files and directories
  return remove(path);
}

int MakeWritable(const char* path, const struct stat* st, int type,
                 struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
  (void)st;
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr ? base : "/tmp") + "/tarnis-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  nftw(path_.c_str(), MakeWritable, 16, FTW_PHYS);
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::time_t Utc(int year, int month, int day, int hour, int minute,
                int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

void WriteFile(const std::string& path, const std::string& content,
               std::time_t mtime) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  if (mtime != 0) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::time_t ModTime(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsRoot() { return geteuid() == 0; }

RunResult RunTarnis(const std::string& cwd,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& env,
                    const std::string& input) {
  Invocation call;
  call.cwd = cwd;
  call.args = args;
  call.env = env;
  call.input = input;
  return RunTarnis(call);
}

namespace {

using Clock = std::chrono::steady_clock;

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
    if (got <= 0) return true;
    if (out != nullptr) out->append(buffer, static_cast<std::size_t>(got));
  }
}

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
    dir_ = dir;
    const std::string copy = dir_ + "/tarnis";
    std::ifstream in(TARNIS_BINARY, std::ios::binary);
    {
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      if (!in.is_open() || !out.good()) return;
    }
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

std::string BinaryFor(int uid) {
  if (uid < 0) return TARNIS_BINARY;
  static const SharedBinary shared;
  return shared.path();
}

}  // namespace

std::vector<char*> ExecList(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

RunResult RunTarnis(const Invocation& call) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings = {"TZ=UTC"};
  envStrings.insert(envStrings.end(), call.env.begin(), call.env.end());
  const std::string binary = BinaryFor(call.uid);
  std::vector<std::string> argStrings = {binary};
  argStrings.insert(argStrings.end(), call.args.begin(), call.args.end());
  const std::vector<char*> argv = ExecList(argStrings);
  const std::vector<char*> envp = ExecList(envStrings);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    if (call.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(call.uid) != 0 ||
                          setuid(call.uid) != 0))
      _exit(126);
    if (call.fileSizeLimit >= 0) {
      const auto bytes = static_cast<rlim_t>(call.fileSizeLimit);
      const struct rlimit limit = {bytes, bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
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

int RunCommand(const std::vector<std::string>& argv, std::string* output,
               const std::vector<std::string>& env) {
  if (argv.empty()) return -1;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return -1;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<std::string> argsCopy = argv;
  const std::vector<char*> args = ExecList(argsCopy);
  const std::vector<char*> envp = ExecList(envStrings);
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

namespace {}  // namespace

std::string ContentSummary(const std::string& content) {
  if (content.size() <= 64) return content;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : content) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  std::ostringstream text;
  text << content.size() << " bytes #" << std::hex << hash;
  return text.str();
}

namespace {

void SnapshotInto(const std::string& root, const std::string& relative,
                  std::map<std::string, std::string>& tree) {
  const std::string dirPath = relative.empty() ? root : root + "/" + relative;
  for (const std::string& name : ListDir(dirPath)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + rel;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      tree[rel] = "vanished";
      continue;
    }
    std::string& what = tree[rel];
    if (S_ISREG(st.st_mode)) {
      what = "file @" + std::to_string(st.st_mtime) + " " +
             ContentSummary(ReadFile(path));
    } else if (S_ISDIR(st.st_mode)) {
      what = "dir";
      SnapshotInto(root, rel, tree);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      what = "link -> " +
             std::string(target, n < 0 ? 0 : static_cast<std::size_t>(n));
    } else if (S_ISFIFO(st.st_mode)) {
      what = "fifo";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      what = std::string(S_ISCHR(st.st_mode) ? "char " : "block ") +
             std::to_string(major(st.st_rdev)) + "," +
             std::to_string(minor(st.st_rdev));
    } else {
      what = "other";
    }
  }
}

void GiveInto(const std::string& path, int uid) {
  lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const std::string& name : ListDir(path))
    GiveInto(path + "/" + name, uid);
}

}  // namespace

std::string FileSummary(const std::string& path) {
  return "file @" + std::to_string(ModTime(path)) + " " +
         ContentSummary(ReadFile(path));
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  SnapshotInto(root, "", tree);
  return tree;
}

bool IsMountPoint(const std::string& path) {
  struct stat self {};
  struct stat parent {};
  if (stat(path.c_str(), &self) != 0 ||
      stat((path + "/..").c_str(), &parent) != 0)
    return false;
  return self.st_dev != parent.st_dev;
}

void GiveTree(const std::string& root, int uid) { GiveInto(root, uid); }

std::string CannotRunAs(int uid, const std::string& dir) {
  const std::string binary = BinaryFor(uid);
  std::vector<std::string> above;  // "/a", "/a/b", ... up to dir's parent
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
  if (result.exitStatus != 0 && why.empty())
    why = "the check as uid " + std::to_string(uid) + " did not finish";
  return why;
}

ScreenCapture::ScreenCapture() {
  FlushScreen();
  char name[] = "/tmp/tarnis-screen-XXXXXX";
  const int fd = mkstemp(name);
  file_ = name;
  saved_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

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

}  // namespace test
