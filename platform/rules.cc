// The rules of rules.h, and os::WriteAll. Portable: every edition links it,
// and the files above the seam and below call it.

#include "platform/rules.h"

#include <bit>
#include <cstring>

#include "platform/os.h"

namespace rules {

// Cuts paths, turns dates into day counts and back, checks UTF-8 and writes a buffer out in full.
// NameStart builds on HasDrive, both date conversions on FloorDiv, and Utf8Length on the length
// and second-byte range that Utf8LeadOf gives. Nothing is kept between calls.
bool HasDrive(const char* path, std::size_t length) {
  const char c = length > 0 ? path[0] : '\0';
  return length >= 2 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
         path[1] == ':';
}

std::size_t NameStart(const char* path, std::size_t length) {
  const std::size_t start = HasDrive(path, length) ? 2 : 0;
  // From the end: a name is short, its path need not be.
  for (std::size_t i = length; i > start; --i) {
    if (path[i - 1] == '\\' || path[i - 1] == '/') return i;
  }
  return start;
}

namespace {

// The `length` bytes at `a` are `b` but for the case of ASCII letters.
bool SameAnyCase(const char* a, std::size_t length, const char* b) {
  for (std::size_t i = 0; i < length; ++i, ++b) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? a[i] - ('a' - 'A') : a[i];
    const char y = *b >= 'a' && *b <= 'z' ? *b - ('a' - 'A') : *b;
    if (*b == '\0' || x != y) return false;
  }
  return *b == '\0';
}

bool SystemFolderRange(const char* name, std::size_t length) {
  // What the systems that use sticks make on them: deleted files and the
  // volume's indexes and restore points.
  static constexpr const char* kFolders[] = {"System Volume Information",
                                             "$RECYCLE.BIN", "RECYCLER"};
  for (const char* folder : kFolders) {
    if (SameAnyCase(name, length, folder)) return true;
  }
  return false;
}

}  // namespace

bool SystemFolder(const char* name) {
  std::size_t length = 0;
  while (name[length] != '\0') ++length;
  return SystemFolderRange(name, length);
}

bool InSystemFolder(const char* path, std::size_t length) {
  std::size_t start = HasDrive(path, length) ? 2 : 0;
  for (std::size_t i = start; i <= length; ++i) {
    if (i < length && path[i] != '\\' && path[i] != '/') continue;
    if (SystemFolderRange(path + start, i - start)) return true;
    start = i + 1;
  }
  return false;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // Division truncates towards zero, so a remainder with unlike signs takes one off: -1 / 400
  // gives 0, then -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years run from March, which puts the leap day last; January and February belong to the year
  // before.
  year -= month <= 2;
  const std::int64_t era = FloorDiv(year, 400);
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Days before the month, from March as 0: April gives 155 / 5 = 31, January 1532 / 5 = 306.
  const unsigned dayOfYear =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month,
                   unsigned* day) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Leap days come off before the division. On the era's last day, 146096, the final term makes it
  // 145999 / 365 = 399; without it the year would be 400.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

Utf8Lead Utf8LeadOf(unsigned char lead) {
  Utf8Lead rule;
  if (lead >= 0xC2 && lead <= 0xDF) {
    rule.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    rule.length = 3;
    if (lead == 0xE0) rule.low = 0xA0;   // no overlong forms
    if (lead == 0xED) rule.high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    rule.length = 4;
    if (lead == 0xF0) rule.low = 0x90;
    if (lead == 0xF4) rule.high = 0x8F;  // nothing past U+10FFFF
  }
  return rule;
}

std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  // Read before any check of `end`, so `p` must lie before it.
  const Utf8Lead rule = Utf8LeadOf(p[0]);
  if (rule.length == 0 || static_cast<std::size_t>(end - p) < rule.length)
    return 0;
  if (p[1] < rule.low || p[1] > rule.high) return 0;
  for (std::size_t i = 2; i < rule.length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return rule.length;
}

std::size_t PutDecimal(std::uint64_t value, char* out, std::size_t room,
                       unsigned minDigits) {
  if (minDigits > kDecimalDigits) minDigits = kDecimalDigits;
  char digits[kDecimalDigits];
  std::size_t count = 0;
  do {
    digits[kDecimalDigits - 1 - count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || count < minDigits);
  if (count > room) return 0;
  std::memcpy(out, digits + kDecimalDigits - count, count);
  return count;
}

// From the double's own bits: a product such as value * 10 would round
// before the digit is chosen, and 0.25 or 1023.95 would come out other than
// printf shows them.
std::size_t PutTenths(double value, char* out, std::size_t room) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>(bits >> 52);  // the sign bit included
  if (biased >= 1023 + 64) return 0;  // negative, 2^64 or more, not a number
  constexpr std::uint64_t kFractionBits = (std::uint64_t{1} << 52) - 1;
  // value = mantissa * 2^-shift
  std::uint64_t mantissa = bits & kFractionBits;
  int shift = 1074;
  if (biased != 0) {
    mantissa |= kFractionBits + 1;
    shift = 1075 - biased;
  }
  std::uint64_t whole = 0;
  unsigned tenth = 0;
  if (shift <= 0) {
    whole = mantissa << -shift;
  } else {
    // Below 2^53, and its tenfold below 2^57: no product overflows.
    std::uint64_t fraction = mantissa;
    if (shift < 64) {
      whole = mantissa >> shift;
      fraction = mantissa - (whole << shift);
    }
    const std::uint64_t tenfold = fraction * 10;
    // With a shift past 58 the tenfold fraction is under one half: the
    // tenth is 0.
    if (shift <= 58) {
      tenth = static_cast<unsigned>(tenfold >> shift);
      const std::uint64_t rest = tenfold - (std::uint64_t{tenth} << shift);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      if (rest > half || (rest == half && tenth % 2 == 1)) ++tenth;
      if (tenth == 10) {
        tenth = 0;
        ++whole;
      }
    }
  }
  char figure[kDecimalDigits + 2];
  const std::size_t count = PutDecimal(whole, figure, kDecimalDigits);
  figure[count] = '.';
  figure[count + 1] = static_cast<char>('0' + tenth);
  if (count + 2 > room) return 0;
  std::memcpy(out, figure, count + 2);
  return count + 2;
}

}  // namespace rules

namespace os {

Error WriteAll(File file, const char* data, std::size_t length,
               std::size_t* stored) {
  std::size_t done = 0;
  Error error = 0;
  while (done < length && error == 0) {
    std::size_t put = 0;
    error = Write(file, data + done, length - done, &put);
    // Added before the error ends the loop, so `*stored` includes what a failing Write reports as
    // put.
    done += put;
  }
  if (stored != nullptr) *stored = done;
  return error;
}

}  // namespace os
