#include "sync/decide.h"

#include <cstring>

#include "platform/rules.h"

namespace {

bool SameStamp(const FileFacts& a, const FileFacts& b) {
  return a.date.word == b.date.word && a.time.word == b.time.word;
}

// Date, time and size alike: to the record, one state of a file.
bool Same(const FileFacts& a, const FileFacts& b) {
  return SameStamp(a, b) && a.size == b.size;
}

Decision Allowed(Action action, std::int16_t allowed) {
  return {.action = action,
          .hold = allowed != 0 ? Hold::kNone : Hold::kNotAllowed};
}

// A target file that the source lacks.
Decision OnTargetOnly(const PairFacts& facts, const SyncOptions& options,
                      bool tracked) {
  const bool missing = MissingName(facts.sourceOpen);
  if (tracked && missing && facts.sourceDirThere && !facts.sourceDirEmptied &&
      !facts.sourceInterrupted) {
    // It was in step with this source, so the user removed it here.
    if (InterruptedPart(facts.target, facts.entry))
      // The medium's copy is what a cut-short copy of ours left: neither
      // the user's work to fetch nor a copy whose removal could be carried.
      return {.action = Action::kFetch, .hold = Hold::kRemovedHere};
    // Unchanged on the medium since: the removal is carried there. Edited
    // there since: the edit wins over the removal and is fetched.
    if (Same(facts.target, facts.entry))
      return Allowed(Action::kRemove, options.updateTarget);
  }
  Decision fetch = Allowed(Action::kFetch, options.fetchNew);
  if (fetch.hold == Hold::kNone && !missing) fetch.failure = facts.sourceOpen;
  return fetch;
}

// Both sides have the file, and the record knows how both looked when
// they were last in step: the side that changed since wins, whatever the
// dates say (a restored backup, a clock behind).
Decision ByRecord(const PairFacts& facts, const SyncOptions& options) {
  const bool sourcePart = InterruptedPart(facts.source, facts.entry);
  const bool targetPart = InterruptedPart(facts.target, facts.entry);
  // A part of a copy cut short is taken again from the other side.
  if (sourcePart && !targetPart)
    return Allowed(Action::kUpdate, options.updateSource);
  if (targetPart && !sourcePart)
    return Allowed(Action::kReplace, options.updateTarget);
  const bool sourceChanged = !Same(facts.source, facts.entry);
  const bool targetChanged = !Same(facts.target, facts.entry);
  if (!sourceChanged && !targetChanged) return {.action = Action::kInStep};
  if (!targetChanged) return Allowed(Action::kReplace, options.updateTarget);
  if (!sourceChanged) return Allowed(Action::kUpdate, options.updateSource);
  if (Same(facts.source, facts.target)) return {.action = Action::kInStep};
  // Both changed. The newer keeps the name (at equal dates the source's),
  // the older is kept beside it on both sides, which writes on both.
  const bool sourceWins = !SourceNewer(facts.target, facts.source);
  const Action action = sourceWins ? Action::kReplace : Action::kUpdate;
  if (sourcePart || options.updateSource == 0 || options.updateTarget == 0)
    return {.action = action, .hold = Hold::kBothChanged};
  return {.action = action, .keepBoth = true};
}

}  // namespace

// Only these say that the source really has no such file; any other failure
// of the open (no access, too many open files) hides a file that a fetch
// would overwrite.
bool MissingName(USHORT openResult) {
  return openResult == ERROR_FILE_NOT_FOUND ||
         openResult == ERROR_PATH_NOT_FOUND;
}

bool ConflictName(const char* name, FDATE date, FTIME time, char (&out)[256]) {
  const std::size_t length = std::strlen(name);
  // The extension is what follows the last dot, unless that dot begins the
  // name (".profile" has none).
  std::size_t stem = length;
  for (std::size_t i = length; i-- > 1;) {
    if (name[i] == '.') {
      stem = i;
      break;
    }
  }
  // ".conflict-YYYYMMDD-HHMMSS"
  char stamp[32] = ".conflict-";
  std::size_t stampLength = std::strlen(stamp);
  const unsigned d = date.word;
  const unsigned t = time.word;
  const struct {
    unsigned value;
    unsigned digits;
  } parts[] = {{1980u + (d >> 9), 4}, {(d >> 5) & 0x0F, 2},
               {d & 0x1F, 2},         {t >> 11, 2},
               {(t >> 5) & 0x3F, 2},  {(t & 0x1F) * 2, 2}};
  for (std::size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
    if (i == 3) stamp[stampLength++] = '-';
    stampLength +=
        rules::PutDecimal(parts[i].value, stamp + stampLength,
                          sizeof stamp - stampLength, parts[i].digits);
  }
  if (length + stampLength > 255) return false;
  std::memcpy(out, name, stem);
  std::memcpy(out + stem, stamp, stampLength);
  std::memcpy(out + stem + stampLength, name + stem, length - stem + 1);
  return true;
}

bool SourceNewer(const FileFacts& source, const FileFacts& target) {
  return source.date.word > target.date.word ||
         (source.date.word == target.date.word &&
          source.time.word > target.time.word);
}

bool InterruptedPart(const FileFacts& file, const FileFacts& entry) {
  // 1 Jan 1980, 0:00:00: the date a copy gives its file before its first
  // byte, so that a part never passes for a complete, newer copy.
  constexpr USHORT kEpochDate = (1 << 5) | 1;
  return entry.present && file.present && file.date.word == kEpochDate &&
         file.time.word == 0 && !SameStamp(file, entry);
}

Decision Decide(const PairFacts& facts, const SyncOptions& options) {
  const bool tracked = options.keepTrack != 0 && facts.entry.present;
  if (facts.sourceOpen != NO_ERROR)
    return OnTargetOnly(facts, options, tracked);
  // Opened, but its date could not be asked: either copy could be the wrong
  // way round.
  if (facts.sourceQuery != NO_ERROR)
    return {.action = Action::kFail, .failure = facts.sourceQuery};
  if (tracked) return ByRecord(facts, options);
  // Newer wins; equal dates and times are the same file, whatever the
  // sizes, and only with the same size the same state for the record.
  if (SameStamp(facts.source, facts.target))
    return {.action = facts.source.size == facts.target.size ? Action::kInStep
                                                             : Action::kNone};
  if (SourceNewer(facts.source, facts.target))
    return Allowed(Action::kReplace, options.updateTarget);
  return Allowed(Action::kUpdate, options.updateSource);
}
