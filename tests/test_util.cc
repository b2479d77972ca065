// The helpers that hold on every system, written with the standard library
// and the family calls only.
#include "tests/test_util.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace test {

namespace fs = std::filesystem;

// Draws random names until one can be created, up to 100 times. Throwing here means the destructor
// never runs, so nothing is removed for a directory that was not made.
TempDir::TempDir() {
  const std::string base = fs::temp_directory_path().string();
  const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // Both bounds are inclusive and sizeof counts the closing null: 37 - 2 = 35, the index of '9'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base + "/tarnis-test-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    std::error_code error;
    // A directory already there gives false without an error, which leads to another name.
    if (fs::create_directory(name, error)) {
      // For its owner alone, as mkdtemp makes it: a run as another user
      // works here only once given the tree.
      fs::permissions(name, fs::perms::owner_all, fs::perm_options::replace,
                      error);
      path_ = name;
      return;
    }
    if (error) break;  // not a name taken by someone else
  }
  throw std::runtime_error("cannot make a temporary directory in " + base);
}

TempDir::~TempDir() {
  // Tests make read-only files and directories; links are not followed.
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  std::error_code error;
  // The iterator opens a directory only when it is incremented past it, so the rights added in the
  // body come in time for the descent.
  for (fs::recursive_directory_iterator
           entry(path_, fs::directory_options::skip_permission_denied, error),
       end;
       !error && entry != end; entry.increment(error)) {
    // The type must be that of the link itself: fs::permissions follows links and would change a
    // target outside the tree.
    const fs::file_type type = entry->symlink_status(ignored).type();
    if (type == fs::file_type::directory || type == fs::file_type::regular)
      fs::permissions(entry->path(), fs::perms::owner_all,
                      fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

// Month and day may run over, since both are added as offsets to the first of a month: February
// 30, 2024 is February 1 plus 29 days, so March 1. The process's time zone plays no part.
std::time_t Utc(int year, int month, int day, int hour, int minute,
                int second) {
  namespace chrono = std::chrono;
  const chrono::year_month first =
      chrono::year_month(chrono::year(year), chrono::January) +
      chrono::months(month - 1);
  const chrono::sys_seconds when =
      chrono::sys_days(first / 1) + chrono::days(day - 1) +
      chrono::hours(hour) + chrono::minutes(minute) + chrono::seconds(second);
  return static_cast<std::time_t>(when.time_since_epoch().count());
}

void WriteFile(const std::string& path, const std::string& content,
               std::time_t mtime) {
  {
    // The stream lives in its own block so that it is flushed and closed before the dates are set;
    // a later write would move the last-write time again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  if (mtime != 0) SetTimes(path, {mtime, 0}, {mtime, 0});
}

// Binary mode keeps each "\r" for comparisons with CrLf. An empty file gives an empty string, not
// "<missing>".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::time_t ModTime(const std::string& path) { return FactsOf(path).written; }

// A directory that cannot be opened gives an empty list, and an error on the way ends it early.
// Sorting is needed because the system's order is unspecified.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error))
    names.push_back(entry->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Hidden(const std::string& directory) {
  std::vector<std::string> hidden;
  for (const std::string& name : ListDir(directory)) {
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

std::vector<std::string> Find(const std::string& pattern, USHORT* first) {
  std::vector<std::string> names;
  FILEFINDBUF entry{};
  HDIR dir = kNoHandle;
  // The count goes both ways: the number of entries wanted going in, the number delivered coming
  // out. It is therefore set to 1 again before each DosFindNext.
  USHORT count = 1;
  const USHORT result =
      DosFindFirst(pattern.c_str(), &dir, 0, &entry, sizeof entry, &count, 0);
  if (first != nullptr) *first = result;
  if (result != NO_ERROR) {
    EXPECT_EQ(count, 0);
    return names;
  }
  do {
    EXPECT_EQ(count, 1);
    EXPECT_EQ(entry.cchName, std::strlen(entry.achName));
    names.emplace_back(entry.achName);
    count = 1;
  } while (DosFindNext(dir, &entry, sizeof entry, &count) == NO_ERROR);
  EXPECT_EQ(DosFindClose(dir), NO_ERROR);
  std::sort(names.begin(), names.end());
  return names;
}

ExecList::ExecList(std::vector<std::string> head,
                   const std::vector<std::string>& tail)
    : strings_(std::move(head)) {
  // All strings must be in place before a pointer is taken: growing the vector moves them, and a
  // short string keeps its characters inside the object.
  strings_.insert(strings_.end(), tail.begin(), tail.end());
  for (auto& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

RunResult RunTarnis(const std::string& cwd,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& env,
                    const std::string& input) {
  Invocation call;
  call.cwd = cwd;
  call.args = args;
  call.env = env;
  call.input = input;
  // Picks the overload for an Invocation; fields not set above keep their defaults, such as the
  // 60-second limit.
  return RunTarnis(call);
}

std::string CrLf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string ContentSummary(const std::string& content) {
  if (content.size() <= 64) return content;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : content) {
    // Without the cast, a signed char of 0x80 or more would be sign-extended and flip the upper
    // bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  std::ostringstream text;
  // The size goes out before std::hex, so it is decimal and the hash alone is hexadecimal.
  text << content.size() << " bytes #" << std::hex << hash;
  return text.str();
}

// The kind is not checked: a missing path gives "file @-1 <missing>".
std::string FileSummary(const std::string& path) {
  return "file @" + std::to_string(ModTime(path)) + " " +
         ContentSummary(ReadFile(path));
}

namespace {

// Adds the entries of one directory and calls itself for each subdirectory, `relative` growing by
// one name each time. Links are recorded but not entered, so a link to a parent cannot cause a
// loop.
void SnapshotInto(const std::string& root, const std::string& relative,
                  std::map<std::string, std::string>& tree) {
  const std::string dirPath = relative.empty() ? root : root + "/" + relative;
  for (const std::string& name : ListDir(dirPath)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + rel;
    const Facts facts = FactsOf(path);
    // Entries added to a std::map during the recursion leave this reference valid.
    std::string& what = tree[rel];
    switch (facts.kind) {
      case Facts::Kind::kMissing:
        // The name was listed but gone by the time its facts were taken.
        what = "vanished";
        break;
      case Facts::Kind::kFile:
        // Must keep the format of FileSummary; the time comes from the facts already at hand.
        what = "file @" + std::to_string(facts.written) + " " +
               ContentSummary(ReadFile(path));
        break;
      case Facts::Kind::kDirectory:
        what = "dir";
        SnapshotInto(root, rel, tree);
        break;
      case Facts::Kind::kLink: {
        std::error_code error;
        what = "link -> " + fs::read_symlink(path, error).string();
        break;
      }
      case Facts::Kind::kFifo:
        what = "fifo";
        break;
      case Facts::Kind::kCharDevice:
        what = "char " + facts.device;
        break;
      case Facts::Kind::kBlockDevice:
        what = "block " + facts.device;
        break;
      case Facts::Kind::kOther:
        what = "other";
        break;
    }
  }
}

}  // namespace

// The root itself gets no entry, so an empty directory gives an empty map.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  SnapshotInto(root, "", tree);
  return tree;
}

}  // namespace test
