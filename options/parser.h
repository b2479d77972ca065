// Finding the option texts (command line, variable TARNIS) and applying them
// to the record.
#pragma once

#include <cstddef>

#include "options/options.h"

/// The argument string of the command line after leading blanks, or nullptr
/// when there is none. Remembers the environment block for GetEnvValue.
const char* GetArgumentTail();

/// Copies the value of environment variable `name` (matched case-sensitively)
/// into `buffer`, at most `capacity` characters plus a terminator. Returns the
/// number copied; `tooLong`, when given, tells whether the value was longer.
std::size_t GetEnvValue(const char* name, char* buffer, std::size_t capacity,
                        bool* tooLong = nullptr);

/// Applies every option of `text` to `options`; stray text is reported.
void ParseOptions(const char* text, SyncOptions& options);

/// Reads the optional value of the letter at `position` into `field` and
/// moves `position` past what it used. Returns the number of characters
/// stored. A value that does not fit is not stored; the letter is recorded
/// in `overlongLetter` instead.
std::size_t ReadOptionValue(const char* text, std::size_t& position,
                            char* field, SyncOptions& options);
