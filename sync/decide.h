// What is to happen to one pair of files: a pure function of what both
// sides and the record say and of the switches. It reads nothing and writes
// nothing; SyncFile gathers the facts, then reports, asks, looks again,
// copies, counts and records as the decision says, and -v takes the same
// decision and carries nothing out.
#pragma once

#include <cstdint>

#include "options/options.h"

/// One side's file as it was looked at: its packed last-write date and time
/// and its size, or no such file.
struct FileFacts {
  bool present = false;
  FDATE date{};
  FTIME time{};
  std::uint64_t size = 0;
};

/// Everything the decision for one pair rests on.
struct PairFacts {
  /// The target's file as its search found it (always present).
  FileFacts target;
  /// The source's namesake: present when it was opened and its facts read.
  FileFacts source;
  /// The result of opening the source's namesake: NO_ERROR, a missing name
  /// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), or another failure, which
  /// hides a file that a fetch would overwrite.
  USHORT sourceOpen = NO_ERROR;
  /// Once it was opened, the result of asking its date, time and size.
  USHORT sourceQuery = NO_ERROR;
  /// With -k: the record's entry for the name, how both sides looked when
  /// they were last in step (not present: the record does not know it).
  FileFacts entry;
  /// The source's directory is there: a name missing from a directory that
  /// is not there at all (moved, a drive not mounted) tells nothing of what
  /// the user removed.
  bool sourceDirThere = true;
  /// The source's directory holds none of the names its entries list, and
  /// they list more than one: another disk or a reinstalled computer, not a
  /// user who removed everything.
  bool sourceDirEmptied = false;
  /// A hidden part of an interrupted copy of ours stands beside the missing
  /// source name: the name is missing because that copy was cut short.
  bool sourceInterrupted = false;
};

/// What is to happen.
enum class Action {
  kNone,     ///< nothing to say and nothing to do
  kInStep,   ///< nothing to copy; the record takes both sides as they are
  kReplace,  ///< the source over the target (" replacing")
  kUpdate,   ///< the target over the source ("  updating")
  kFetch,    ///< the target's file into the source (" fetching")
  kRemove,   ///< the target's copy removed: the source's removal carried
  kFail,     ///< the source cannot be read: said as a copy error, no line
};

/// Why the action's line is shown but the action is not carried out.
enum class Hold {
  kNone,         ///< it is carried out (unless -v)
  kNotAllowed,   ///< forbidden by -c, -r or -u (", NOT ALLOWED")
  kBothChanged,  ///< both sides changed, and keeping both is not allowed
  kRemovedHere,  ///< removed from the source and left so (", REMOVED HERE")
};

/// The decision for one pair.
struct Decision {
  Action action = Action::kNone;
  Hold hold = Hold::kNone;
  /// With kReplace or kUpdate: both sides changed since they were last in
  /// step; the version the copy overwrites is first kept on both sides
  /// under its conflict name.
  bool keepBoth = false;
  /// With kFetch, kUpdate or kFail: the code the copy is bound to fail with
  /// (the source's file could not be opened), NO_ERROR when it may succeed.
  USHORT failure = NO_ERROR;

  bool operator==(const Decision&) const = default;
};

/// True when `openResult`, an open's result, says that there is no file by
/// the name; any other failure may hide one.
bool MissingName(USHORT openResult);

/// The name under which the version of `name` last written at `date` and
/// `time` is kept when both sides changed: STEM.conflict-YYYYMMDD-HHMMSS.EXT
/// (NAME.conflict-YYYYMMDD-HHMMSS without an extension). False when it
/// would be longer than a name may be.
bool ConflictName(const char* name, FDATE date, FTIME time, char (&out)[256]);

/// True when the source's last write is later than the target's: dates and
/// times compared as the packed words they are, the date first.
bool SourceNewer(const FileFacts& source, const FileFacts& target);

/// True when `file` is a part of a copy of ours that was cut short rather
/// than the user's work: dated 1980-01-01 00:00:00 where the record knew the
/// name with another date.
bool InterruptedPart(const FileFacts& file, const FileFacts& entry);

/// Decides what is to happen to the pair that `facts` describe under the
/// switches of `options` (fetchNew, updateSource, updateTarget, keepTrack).
Decision Decide(const PairFacts& facts, const SyncOptions& options);
