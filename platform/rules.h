// Rules that the program, the portable platform code and the files of each
// operating system all follow, written once on plain types: where a path's
// name begins, the calendar, what makes UTF-8 valid and how a number is
// written in digits. No system header and
// no name of platform.h, so that the files below the seam of os.h may
// include it next to their system's headers. The write loop, on the seam's
// own types, is os::WriteAll in os.h (written in rules.cc too); what only
// one edition's files share lives in posix/calls.h or windows/internal.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rules {

/// True when `path` (`length` bytes) starts with a drive letter and a colon.
bool HasDrive(const char* path, std::size_t length);
/// Where the name begins in `path` (`length` bytes): after its drive
/// ("B:NAME" is NAME in drive B's current directory) and after its last
/// '\\' or '/'; 0 for a name with no directory, `length` for a path that
/// names a directory alone ("A:", "\\", ".\\"). A colon anywhere else is
/// part of a name.
std::size_t NameStart(const char* path, std::size_t length);

/// True when `name` is one of the folders that systems keep on a medium
/// for themselves (the recycle bins, the volume's information), in any
/// case of its letters: never a user's files to bring into step.
bool SystemFolder(const char* name);
/// True when a directory of `path` (`length` bytes, its last component
/// included) is such a folder.
bool InSystemFolder(const char* path, std::size_t length);

/// `a` divided by `b` (> 0), rounded towards minus infinity.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b);
/// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
/// (`month` 1..12).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
/// The date of a day counted from 1970-01-01.
void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month,
                   unsigned* day);

/// What a UTF-8 lead byte promises: the length of its character (0 when
/// `lead` starts none: ASCII, a continuation byte, an overlong or
/// out-of-range lead) and the range its second byte must lie in, which
/// keeps out overlong forms, surrogates and what lies past U+10FFFF; the
/// bytes after the second lie in 0x80..0xBF.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};
Utf8Lead Utf8LeadOf(unsigned char lead);
/// The length of the valid UTF-8 character at `p` (before `end`), or 0 when
/// `p` does not start one.
std::size_t Utf8Length(const unsigned char* p, const unsigned char* end);

/// The most decimal digits a 64-bit value has.
inline constexpr std::size_t kDecimalDigits = 20;
/// Writes `value` in decimal digits at `out`, which has room for `room`
/// bytes, with zeros in front to `minDigits` digits (at most
/// kDecimalDigits); no terminator. The count of digits written, or 0 when
/// they do not fit: a number is never cut short.
std::size_t PutDecimal(std::uint64_t value, char* out, std::size_t room,
                       unsigned minDigits = 1);
/// Writes `value` (not negative, below 2^64) at `out`, which has room for
/// `room` bytes, in decimal digits with one after the point: rounded to the
/// nearest tenth of the value as the double holds it, a tie to the even
/// tenth, as printf's "%.1f" rounds. No terminator. The count of bytes
/// written, or 0 when they do not fit or `value` is out of range (NaN,
/// -0.0).
std::size_t PutTenths(double value, char* out, std::size_t room);

}  // namespace rules
