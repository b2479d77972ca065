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

/// One source's section of a record: the computer's identity ("" for a
/// section written before identities were kept), its name, the source's
/// path, and per name its entry.
struct Section {
  std::string identity;
  std::string computer;
  std::string path;
  std::map<std::string, Entry> names;
};

/// The checksum the program writes after a record's `bytes`.
inline std::uint64_t RecordChecksum(const std::string& bytes);

/// A record as written, read independently of the program: its sections in
/// the file's order. Sets `whole` false when the bytes are no record.
inline std::vector<Section> ReadSections(const std::string& bytes,
                                         bool* whole) {
  std::vector<Section> sections;
  *whole = false;
  auto u = [&](std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  if (bytes.size() < 16 || bytes.compare(0, 8, "TARNISK1") != 0)
    return sections;
  const std::size_t end = bytes.size() - 8;
  std::size_t p = 8;
  while (p < end) {
    if (end - p < 2) return sections;
    const std::size_t computer = u(p, 2);
    if (end - p < 4 + computer) return sections;
    const std::size_t pathLength = u(p + 2 + computer, 2);
    if (end - p < 4 + computer + pathLength) return sections;
    Section section;
    // The name, then a zero byte and the identity.
    const std::string field = bytes.substr(p + 2, computer);
    const std::size_t zero = field.find('\0');
    section.computer = field.substr(0, zero);
    if (zero != std::string::npos) section.identity = field.substr(zero + 1);
    section.path = bytes.substr(p + 4 + computer, pathLength);
    p += 4 + computer + pathLength;
    if (end - p < 4) return sections;
    const std::uint64_t count = u(p, 4);
    p += 4;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (end - p < 1) return sections;
      const std::size_t length = u(p, 1);
      if (end - p < 13 + length) return sections;
      section.names[bytes.substr(p + 1, length)] = {
          static_cast<USHORT>(u(p + 1 + length, 2)),
          static_cast<USHORT>(u(p + 3 + length, 2)), u(p + 5 + length, 8)};
      p += 13 + length;
    }
    sections.push_back(std::move(section));
  }
  *whole = p == end && u(end, 8) == RecordChecksum(bytes.substr(0, end));
  return sections;
}

/// The same per source ("computer|path"), for records of computers with
/// names of their own.
inline std::map<std::string, std::map<std::string, Entry>> ReadRecord(
    const std::string& bytes, bool* whole) {
  std::map<std::string, std::map<std::string, Entry>> record;
  for (const Section& s : ReadSections(bytes, whole))
    record[s.computer + "|" + s.path] = s.names;
  return record;
}

/// Makes a record of `sections` as a program writes it, `identity` "" as
/// one that kept no identity.
inline std::string MakeRecord(const std::vector<Section>& sections) {
  std::string bytes = "TARNISK1";
  auto put = [&](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  for (const Section& s : sections) {
    const std::string field =
        s.identity.empty() ? s.computer : s.computer + '\0' + s.identity;
    put(field.size(), 2);
    bytes += field;
    put(s.path.size(), 2);
    bytes += s.path;
    put(s.names.size(), 4);
    for (const auto& [name, entry] : s.names) {
      put(name.size(), 1);
      bytes += name;
      put(entry.date, 2);
      put(entry.time, 2);
      put(entry.size, 8);
    }
  }
  put(RecordChecksum(bytes), 8);
  return bytes;
}

inline std::uint64_t RecordChecksum(const std::string& bytes) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto mix = [&](std::uint64_t word) {
    state ^= word * 0xC2B2AE3D27D4EB4Fu;
    state = (state << 31) | (state >> 33);
    state *= 0x9E3779B185EBCA87u;
  };
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i)
      value |=
          static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i]))
          << (8 * i);
    return value;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) mix(word(at, 8));
  const std::size_t rest = bytes.size() - whole;
  mix(word(whole, rest) ^ (static_cast<std::uint64_t>(rest) << 56));
  mix(bytes.size());
  return state ^ (state >> 29);
}

/// The entries of computer `computer` for the source directory "src"; with
/// `identity`, those of the section of that identity alone.
inline std::map<std::string, Entry> EntriesOf(
    const Place& place, const std::string& computer,
    const std::string& identity = "") {
  const std::string bytes = test::ReadFile(place.disk(kRecord));
  if (bytes == "<missing>") return {};
  bool whole = false;
  const std::vector<Section> sections = ReadSections(bytes, &whole);
  EXPECT_TRUE(whole) << "the record is not whole";
  std::map<std::string, Entry> found;
  bool seen = false;
  for (const Section& s : sections) {
    if (s.computer != computer) continue;
    if (!identity.empty() && s.identity != identity) continue;
    EXPECT_FALSE(s.identity.empty()) << "every section written has one";
    // In capitals on Windows, whose names ignore case.
    const std::string last =
        s.path.substr(s.path.size() < 3 ? 0 : s.path.size() - 3);
    EXPECT_TRUE(last == "src" || last == "SRC")
        << "the key holds the source's full path: " << s.path;
    EXPECT_FALSE(seen) << "one section per source";
    seen = true;
    found = s.names;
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
  /// the record as the version before wrote it: no section has an identity
  kRecordOld,
  /// the record's sections of this computer's name made another
  /// computer's of the same name (its identity "id-other")
  kRecordOtherIdentity,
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
  /// The record's sections after, "identity|computer" each in the file's
  /// order; not checked when empty.
  std::vector<std::string> sections = {};
};

using test::kNone;
using test::kReplaced;
using test::kUpdated;
inline const std::string& kAsk = test::kQuestion;
inline const std::string kAskRemoval = "\t\tDo this removal? (y/n) ";
inline const std::string kDamaged =
    "The record A:\\.tarnis-record cannot be read whole; it counts as empty "
    "and is written afresh\n";

/// The environment of this computer in the histories: its name and its
/// identity.
inline const std::vector<std::string> kHome = {"TARNIS_COMPUTER=home",
                                               "TARNIS_COMPUTER_ID=id-home"};

inline std::vector<Change> With(std::vector<Change> changes, Change more) {
  changes.push_back(std::move(more));
  return changes;
}

}  // namespace histories
