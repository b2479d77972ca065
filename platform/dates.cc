// Packed dates and times: local time from the offsets the system gives, and
// the dates of the level-1 record (and the stamps that setting them
// changes), the same on every system. The
// calendar's arithmetic is in rules.cc.

#include <cstdint>

#include "platform/core.h"
#include "platform/rules.h"
#include "platform/run_state.h"

namespace {

using rules::CivilFromDays;
using rules::DaysFromCivil;
using rules::FloorDiv;

// Asking the system for the offset is most of a walk's own work. The offset
// is kept for each UTC day that has one offset from its first second to its
// last; a day with a change of offset always asks. A new zone empties the
// table. The table lives in the run's record (run_state.h).
using core::DayOffset;
using core::kDaySlots;
auto& gDayOffsets = core::gRun.dayOffsets;
std::uint64_t& gZoneGeneration = core::gRun.zoneGeneration;
bool& gZoneKnown = core::gRun.zoneKnown;

bool OffsetOfDay(std::int64_t seconds, long* offset) {
  const std::uint64_t generation = os::ZoneGeneration();
  if (!gZoneKnown || generation != gZoneGeneration) {
    for (DayOffset& slot : gDayOffsets) slot.used = false;
    gZoneGeneration = generation;
    gZoneKnown = true;
  }
  const std::int64_t day = FloorDiv(seconds, 86400);
  DayOffset& slot =
      gDayOffsets[static_cast<std::size_t>(day) & (kDaySlots - 1)];
  if (slot.used && slot.day == day) {
    *offset = slot.offset;
    return true;
  }
  long first = 0;
  long last = 0;
  bool firstSummer = false;
  bool lastSummer = false;
  if (!os::OffsetAt(day * 86400, &first, &firstSummer) ||
      !os::OffsetAt(day * 86400 + 86399, &last, &lastSummer) || first != last ||
      firstSummer != lastSummer)
    return false;
  slot = {true, day, first};
  *offset = first;
  return true;
}

// A local clock reading.
struct Civil {
  std::int64_t year;  // e.g. 2024
  unsigned month;     // 1..12
  unsigned day;
  int hour;
  int minute;
  int second;
};

bool LocalFields(std::int64_t seconds, Civil* local) {
  long offset = 0;
  if (!OffsetOfDay(seconds, &offset)) {
    // A day with a change: the offset of the instant itself.
    bool summer = false;
    if (!os::OffsetAt(seconds, &offset, &summer)) return false;
  }
  const std::int64_t shifted = seconds + offset;
  const std::int64_t days = FloorDiv(shifted, 86400);
  const auto inDay = static_cast<int>(shifted - days * 86400);
  // Files of one directory are often of one day.
  core::RunState& run = core::gRun;
  if (!run.lastDayKnown || days != run.lastDays) {
    CivilFromDays(days, &run.lastYear, &run.lastMonth, &run.lastDay);
    run.lastDays = days;
    run.lastDayKnown = true;
  }
  local->year = run.lastYear;
  local->month = run.lastMonth;
  local->day = run.lastDay;
  local->hour = inDay / 3600;
  local->minute = inDay / 60 % 60;
  local->second = inDay % 60;
  return true;
}

void PackTimeAfresh(std::int64_t seconds, FDATE* date, FTIME* time);

}  // namespace

void PackTime(std::int64_t seconds, FDATE* date, FTIME* time) {
  // A copy packs the same few stamps several times over (its comparison,
  // its checks, its dates): the last ones are kept, while the zone stays.
  core::RunState& run = core::gRun;
  const std::uint64_t generation = os::ZoneGeneration();
  for (const core::PackedStamp& packed : run.packed) {
    if (packed.generation == generation && packed.seconds == seconds) {
      *date = packed.date;
      *time = packed.time;
      return;
    }
  }
  core::PackedStamp& slot = run.packed[run.packedNext];
  run.packedNext = (run.packedNext + 1) % core::kPackedSlots;
  PackTimeAfresh(seconds, date, time);
  slot = {generation, seconds, *date, *time};
}

namespace {

void PackTimeAfresh(std::int64_t seconds, FDATE* date, FTIME* time) {
  // Two days beyond either end no zone can bring back into range; this also
  // keeps the arithmetic below far from overflowing.
  constexpr std::int64_t kSurelyEarly = 315360000;  // 1979-12-30 UTC
  constexpr std::int64_t kSurelyLate = 4354905600;  // 2108-01-02 UTC
  Civil local{};
  bool known = true;
  if (seconds < kSurelyEarly)
    local.year = 1900;
  else if (seconds > kSurelyLate)
    local.year = 2200;
  else
    known = LocalFields(seconds, &local);
  if (!known || local.year < 1980 || local.year > 2107) {
    const bool late = known ? local.year > 2107 : seconds > 0;
    date->word = late ? static_cast<USHORT>((127 << 9) | (12 << 5) | 31)
                      : static_cast<USHORT>((1 << 5) | 1);
    time->word = late ? static_cast<USHORT>((23 << 11) | (59 << 5) | 29) : 0;
    return;
  }
  const int twoSeconds = (local.second > 59 ? 59 : local.second) / 2;
  date->word = static_cast<USHORT>(((local.year - 1980) << 9) |
                                   (local.month << 5) | local.day);
  time->word = static_cast<USHORT>((local.hour << 11) | (local.minute << 5) |
                                   twoSeconds);
}

}  // namespace

std::int64_t UnpackTime(FDATE date, FTIME time) {
  const unsigned month = (date.word >> 5) & 0x0F;
  const unsigned day = date.word & 0x1F;
  const unsigned hour = time.word >> 11;
  const unsigned minute = (time.word >> 5) & 0x3F;
  const unsigned second = (time.word & 0x1F) * 2;
  if (month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 &&
      second < 60) {
    // The local clock reading as if it were UTC, then the offset that holds
    // at the instant found; checked, since a reading may fall into a change.
    const std::int64_t reading =
        DaysFromCivil(1980 + (date.word >> 9), month, day) * 86400 +
        hour * 3600 + minute * 60 + second;
    long offset = 0;
    if (OffsetOfDay(reading, &offset)) {
      const std::int64_t guess = reading - offset;
      long actual = 0;
      if (OffsetOfDay(guess, &actual) && guess + actual == reading)
        return guess;
    }
  }
  return os::InstantOfLocal(1980 + (date.word >> 9), static_cast<int>(month),
                            static_cast<int>(day), static_cast<int>(hour),
                            static_cast<int>(minute), static_cast<int>(second));
}

void core::PackReading(std::int64_t reading, FDATE* date, FTIME* time) {
  const std::int64_t days = FloorDiv(reading, 86400);
  const auto inDay = static_cast<int>(reading - days * 86400);
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, &year, &month, &day);
  if (year < 1980 || year > 2107) {
    const bool late = year > 2107;
    date->word = late ? static_cast<USHORT>((127 << 9) | (12 << 5) | 31)
                      : static_cast<USHORT>((1 << 5) | 1);
    time->word = late ? static_cast<USHORT>((23 << 11) | (59 << 5) | 29) : 0;
    return;
  }
  date->word = static_cast<USHORT>(((year - 1980) << 9) | (month << 5) | day);
  time->word = static_cast<USHORT>(((inDay / 3600) << 11) |
                                   ((inDay / 60 % 60) << 5) | (inDay % 60 / 2));
}

std::int64_t core::ReadingOf(FDATE date, FTIME time) {
  const unsigned month = (date.word >> 5) & 0x0F;
  const unsigned day = date.word & 0x1F;
  return DaysFromCivil(1980 + (date.word >> 9), month == 0 ? 1 : month,
                       day == 0 ? 1 : day) *
             86400 +
         (time.word >> 11) * 3600 + ((time.word >> 5) & 0x3F) * 60 +
         (time.word & 0x1F) * 2;
}

void core::StatusFromFacts(const os::Facts& facts, FILESTATUS* status) {
  PackStamp(facts.write, &status->fdateLastWrite, &status->ftimeLastWrite);
  if (facts.access.seconds == facts.write.seconds &&
      facts.access.hasLocal == facts.write.hasLocal) {
    status->fdateLastAccess = status->fdateLastWrite;
    status->ftimeLastAccess = status->ftimeLastWrite;
  } else {
    PackStamp(facts.access, &status->fdateLastAccess, &status->ftimeLastAccess);
  }
  // Not every system keeps a reliable creation date.
  status->fdateCreation = status->fdateLastWrite;
  status->ftimeCreation = status->ftimeLastWrite;
  status->cbFile = facts.size;
  status->cbFileAlloc = facts.footprint;
  status->attrFile = facts.readOnly ? 1 : 0;
  // Facts taken from a listing alone may know the volume but not the file.
  status->idVolume = facts.identified ? facts.device : 0;
  status->idFile = facts.identified ? facts.inode : 0;
  if (facts.identified) KeepCompared(facts);
}

os::Stamp core::StampOf(FDATE date, FTIME time) {
  return {UnpackTime(date, time), 0, true, ReadingOf(date, time)};
}

void core::PackStamp(const os::Stamp& stamp, FDATE* date, FTIME* time) {
  if (stamp.hasLocal)
    PackReading(stamp.local, date, time);
  else
    PackTime(stamp.seconds, date, time);
}

os::Stamp core::EpochStamp() { return StampOf(FDATE{(1 << 5) | 1}, FTIME{0}); }

void core::StampsToSet(const FILESTATUS& dates, const os::Facts* current,
                       os::Stamp (&stamps)[2], const os::Stamp* (&set)[2]) {
  const FDATE packedDates[2] = {dates.fdateLastAccess, dates.fdateLastWrite};
  const FTIME packedTimes[2] = {dates.ftimeLastAccess, dates.ftimeLastWrite};
  for (int i = 0; i < 2; ++i) {
    set[i] = nullptr;
    // A date and time of zero leave the stamp alone. A stamp that already
    // reads as the record keeps its exact time: setting it from two-second
    // local steps would lose the fraction and, in the hour that repeats
    // when summer time ends, move it by an hour.
    if (packedDates[i].word == 0 && packedTimes[i].word == 0) continue;
    if (current != nullptr) {
      FDATE date;
      FTIME time;
      core::PackStamp(i == 0 ? current->access : current->write, &date, &time);
      if (date.word == packedDates[i].word && time.word == packedTimes[i].word)
        continue;
    }
    stamps[i] = core::StampOf(packedDates[i], packedTimes[i]);
    set[i] = &stamps[i];
  }
}
