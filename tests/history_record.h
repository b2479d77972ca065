// What a history of histories.h is made of: the edition's Place, a row
// (History) and its changes, the screen's texts and dates the rows share, and
// the run's record read back as entries. The rows are in history_table.h, the
// checks in histories.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace histories {

/// Where a history happens: the edition's paths and its way of running.
struct Place {
  std::string banner;
  /// The target's path for `name` ("" for the directory itself).
  std::function<std::string(const std::string& name)> disk;
  /// The source directory "src" (in the run's current directory), and a
  /// name in it.
  std::function<std::string(const std::string& name)> src;
  /// Empties source and target.
  std::function<void()> reset;
  /// Runs the binary in the directory that holds "src", with drive A: as
  /// the target, `env` added and `input` piped in.
  std::function<test::RunResult(const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::string& input)>
      run;
  /// The journal a run writes with -j.
  std::string journal;
  /// Makes a file read-only (undone by reset).
  std::function<void(const std::string& path)> makeReadOnly;
};

using test::kHeader;
inline const std::string kRecord = ".tarnis-record";

/// One entry of a record: the packed date and time and the size.
struct Entry {
  USHORT date = 0;
  USHORT time = 0;
  std::uint64_t size = 0;
  bool operator==(const Entry&) const = default;
};

/// The entry a file of `size` bytes last written at `when` would have.
inline Entry EntryOf(std::time_t when, std::uint64_t size) {
  const test::Packed packed = test::Pack(when);
  return {packed.date, packed.time, size};
}

/// A record as written, read independently of the program: per source
/// ("computer|path"), per name, its entry. Sets `whole` false when the
/// bytes are no record.
inline std::map<std::string, std::map<std::string, Entry>> ReadRecord(
    const std::string& bytes, bool* whole) {
  std::map<std::string, std::map<std::string, Entry>> record;
  *whole = false;
  auto u = [&](std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  if (bytes.size() < 16 || bytes.compare(0, 8, "TARNISK1") != 0) return record;
  const std::size_t end = bytes.size() - 8;
  std::size_t p = 8;
  while (p < end) {
    if (end - p < 2) return record;
    const std::size_t computer = u(p, 2);
    if (end - p < 4 + computer) return record;
    const std::size_t pathLength = u(p + 2 + computer, 2);
    if (end - p < 4 + computer + pathLength) return record;
    const std::string key = bytes.substr(p + 2, computer) + "|" +
                            bytes.substr(p + 4 + computer, pathLength);
    p += 4 + computer + pathLength;
    if (end - p < 4) return record;
    const std::uint64_t count = u(p, 4);
    p += 4;
    auto& names = record[key];
    for (std::uint64_t i = 0; i < count; ++i) {
      if (end - p < 1) return record;
      const std::size_t length = u(p, 1);
      if (end - p < 13 + length) return record;
      names[bytes.substr(p + 1, length)] = {
          static_cast<USHORT>(u(p + 1 + length, 2)),
          static_cast<USHORT>(u(p + 3 + length, 2)), u(p + 5 + length, 8)};
      p += 13 + length;
    }
  }
  *whole = p == end;
  return record;
}

/// The entries of computer `computer` for the source directory "src".
inline std::map<std::string, Entry> EntriesOf(const Place& place,
                                              const std::string& computer) {
  const std::string bytes = test::ReadFile(place.disk(kRecord));
  if (bytes == "<missing>") return {};
  bool whole = false;
  const auto record = ReadRecord(bytes, &whole);
  EXPECT_TRUE(whole) << "the record is not whole";
  std::map<std::string, Entry> found;
  for (const auto& [key, names] : record) {
    if (key.rfind(computer + "|", 0) != 0) continue;
    const std::string path = key.substr(computer.size() + 1);
    // In capitals on Windows, whose names ignore case.
    const std::string last = path.substr(path.size() < 3 ? 0 : path.size() - 3);
    EXPECT_TRUE(last == "src" || last == "SRC")
        << "the key holds the source's full path: " << path;
    EXPECT_TRUE(found.empty()) << "one section per source";
    found = names;
  }
  return found;
}

inline const std::time_t kT0 = test::kOld;
inline const std::time_t kT1 = test::kNew;
inline const std::time_t kT2 = test::Utc(2024, 7, 2, 10, 20, 30);

inline const std::string kBase = "base";  // in step at kT0 before each story

enum class What {
  kSource,         ///< the source's NOTES.TXT becomes `content` at `when`
  kDisk,           ///< the target's
  kGoneSource,     ///< removed from the source
  kGoneSourceDir,  ///< the source directory itself gone (moved, not mounted)
  kGoneDisk,       ///< removed from the target
  kReadOnlyDisk,   ///< the target's made read-only
  kRecordBytes,    ///< the record replaced by `content`
  kRecordCut,      ///< the record cut to half its length
};

struct Change {
  What what;
  std::string content;
  std::time_t when = 0;
  std::string name = "";  ///< the file's, when not NOTES.TXT
};

/// The name under which the version of NOTES.TXT last written at `when`
/// is kept when both sides changed.
inline std::string ConflictOf(std::time_t when) {
  const test::Packed p = test::Pack(when);
  char name[64];
  std::snprintf(name, sizeof name,
                "NOTES.conflict-%04d%02d%02d-%02d%02d%02d.TXT",
                1980 + (p.date >> 9), (p.date >> 5) & 15, p.date & 31,
                p.time >> 11, (p.time >> 5) & 63, (p.time & 31) * 2);
  return name;
}

struct History {
  const char* story = "";
  bool startInStep = true;  ///< a first run with -k brings NOTES.TXT in step
  std::vector<Change> changes;
  std::vector<std::string> switches;  ///< besides -ssrc and -j
  std::string input;                  ///< the answers
  std::string said;                   ///< what the run says before the line
  std::string line;                   ///< the line and its suffix
  bool journaled = false;             ///< the line is in the journal
  std::string question;               ///< the question and its echo, if asked
  std::string summary;
  int status = 0;
  std::string source;  ///< the trees' NOTES.TXT after ("<missing>")
  std::string disk;
  bool hasEntry = false;  ///< what the record says of NOTES.TXT after
  Entry entry;
  bool recordAsBefore = false;  ///< the record's bytes are not touched
  /// Further files both trees hold after (conflict copies), by name, and
  /// their entries in the record.
  std::map<std::string, std::string> alsoInBoth;
  std::map<std::string, Entry> alsoRecorded;
  /// With -q: the screen shows neither banner, header nor summary.
  bool quiet = false;
  /// A second run with the same switches finds nothing to do and ends 0.
  bool thenSilent = false;
};

using test::kNone;
using test::kReplaced;
using test::kUpdated;
inline const std::string& kAsk = test::kQuestion;
inline const std::string kAskRemoval = "\t\tDo this removal? (y/n) ";
inline const std::string kDamaged =
    "The record A:\\.tarnis-record cannot be read whole; it counts as empty "
    "and is written afresh\n";

inline std::vector<Change> With(std::vector<Change> changes, Change more) {
  changes.push_back(std::move(more));
  return changes;
}

}  // namespace histories
