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

#include "tests/record_bytes.h"
#include "tests/scene.h"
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
  /// Where a scene is laid out and looked at.
  scene::Roots roots;
};

using recorded::Entry;
using recorded::EntryOf;
using recorded::kRecord;
using recorded::MakeRecord;
using recorded::ReadRecord;
using recorded::ReadSections;
using recorded::Section;
using test::kHeader;

/// The entries of computer `computer` for the source directory "src" in
/// the record at `place`; with `identity`, those of that identity alone.
inline std::map<std::string, Entry> EntriesOf(
    const Place& place, const std::string& computer,
    const std::string& identity = "") {
  return recorded::EntriesIn(test::ReadFile(place.disk(kRecord)), computer,
                             identity);
}

inline const std::time_t kT0 = test::kOld;
inline const std::time_t kT1 = test::kNew;
inline const std::time_t kT2 = test::Utc(2024, 7, 2, 10, 20, 30);

inline const std::string kBase = "base";  // in step at kT0 before each story
/// NOTES.TXT in step on both sides, as a story starts.
inline const scene::Scene kInStep = {{scene::File("src/NOTES.TXT", kBase, kT0),
                                      scene::File("A/NOTES.TXT", kBase, kT0)}};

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
