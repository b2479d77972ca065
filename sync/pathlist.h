// Cutting the source and target lists into entries. Sources are separated by
// ';'; target groups by ';', patterns within a group by ','.
#pragma once

#include <cstddef>

#include "options/options.h"

/// Size of every working path buffer, terminator included.
inline constexpr std::size_t kPathSize = 256;

/// The next source directory, ending in a separator, in `out`; nullptr when
/// the list is used up or its entry does not fit (which is said, and counted
/// in `options` as a failure).
const char* NextSourceDir(const char* list, USHORT& position,
                          char (&out)[kPathSize], SyncOptions& options);

/// The next target group's first search pattern in `out`; nullptr when the
/// list is used up or its entry does not fit (said and counted).
const char* NextTargetSpec(const char* list, USHORT& position,
                           char (&out)[kPathSize], SyncOptions& options);

/// Builds the group's next pattern (`directory` followed by the text after a
/// ',') in `out`; true when there is one to search. A pattern without a
/// wildcard names one file, one that ends in a separator a directory's
/// files; empty ones are passed over. False at the end of the group and
/// when the pattern does not fit (said and counted; the list ends then).
bool NextTargetPattern(const char* directory, const char* list,
                       USHORT& position, char (&out)[kPathSize],
                       SyncOptions& options);

/// NextTargetPattern without a word: false also where that one says that
/// the pattern does not fit (the walk searches none of the group after it).
bool NextGroupPattern(const char* directory, const char* list, USHORT& position,
                      char (&out)[kPathSize]);

/// True when a further pattern of the group at `position`, built with
/// `directory`, has a directory of its own (`A:\X\*.TXT,SUB\`).
bool GroupLeavesDirectory(const char* directory, const char* list,
                          USHORT position);

/// The pattern's directory: up to its drive ("B:") and its last separator
/// ("" when it has neither), as rules::NameStart splits every path.
void DirPart(const char* pattern, char (&out)[kPathSize]);

/// True when `name` matches a pattern of `list` (the names of -i: ',' or
/// ';' between them, wildcards and letter case as in target patterns).
bool Excluded(const char* name, const char* list);

/// True for the characters that separate directories: '\\' and '/'. A colon
/// ends a directory part only after a drive letter (rules::NameStart).
bool IsSeparator(char c);
