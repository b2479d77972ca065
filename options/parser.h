// Finding the option texts (command line, variable TARNIS) and applying them
// to the record.
#pragma once

#include <cstddef>

#include "options/options.h"

/// How an edition reads option texts and finds its variable.
struct Reading {
  /// A "/" after S, T, J or N starts the letter's value, an absolute path,
  /// unless the text from it to the next blank reads as switch characters
  /// and letters without a value alone ('/cb').
  bool slashStartsPath;
  /// The variable's name matches in any case, as the system finds it.
  bool nameInAnyCase;
};
/// The POSIX edition's reading: "/" is where absolute paths start.
inline constexpr Reading kPosixReading = {true, false};
/// The Windows edition's reading: "/" is a switch character only.
inline constexpr Reading kWindowsReading = {false, true};
/// The reading of the edition this is.
Reading EditionReading();

/// The argument string of the command line after leading blanks, or nullptr
/// when there is none. Remembers the environment block for GetEnvValue.
const char* GetArgumentTail();

/// Copies the value of environment variable `name` into `buffer`, at most
/// `capacity` characters plus a terminator. Returns the number copied;
/// `tooLong`, when given, tells whether the value was longer.
std::size_t GetEnvValue(const char* name, char* buffer, std::size_t capacity,
                        bool* tooLong = nullptr,
                        Reading reading = EditionReading());

/// The first word of `text` that reads as a long option ('--dry-run': two
/// dashes and a letter, outside double quotes), its length in `length`;
/// nullptr when there is none. Such a word is no group of letters: '-n'
/// and '-r' hidden in it would make a run of what was meant as a plan.
const char* LongOptionIn(const char* text, std::size_t* length);

/// Applies every option of `text` to `options`; stray text is reported.
void ParseOptions(const char* text, SyncOptions& options,
                  Reading reading = EditionReading());

/// Reads the optional value of the letter at `position` into `field` and
/// moves `position` past what it used. Returns the number of characters
/// stored. A value may be enclosed in double quotes, which keep its blanks
/// and are not part of it; one whose closing quote is missing is stray
/// text. A value that does not fit is not stored; the letter is recorded
/// in `overlongLetter` instead.
std::size_t ReadOptionValue(const char* text, std::size_t& position,
                            char* field, SyncOptions& options,
                            Reading reading = EditionReading());
