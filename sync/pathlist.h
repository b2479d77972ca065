// Cutting the source and target lists into entries. Sources are separated by
// ';'; target groups by ';', patterns within a group by ','.
#pragma once

#include <cstddef>

#include "platform/platform.h"

/// Size of every working path buffer, terminator included.
inline constexpr std::size_t kPathSize = 256;

/// The next source directory, ending in a separator, in `out`; nullptr when
/// the list is used up or its entry does not fit.
const char* NextSourceDir(const char* list, USHORT& position,
                          char (&out)[kPathSize]);

/// The next target group's first search pattern in `out`; nullptr when the
/// list is used up or its entry does not fit.
const char* NextTargetSpec(const char* list, USHORT& position,
                           char (&out)[kPathSize]);

/// Builds the group's next pattern (`directory` followed by the text after a
/// ',') in `out`. True only when it holds a wildcard and is to be searched.
bool NextTargetPattern(const char* directory, const char* list,
                       USHORT& position, char (&out)[kPathSize]);

/// The pattern up to and including its last separator ("" when it has none).
void DirPart(const char* pattern, char (&out)[kPathSize]);

/// True for the characters that end a directory part: '\\', ':' and, on this
/// host, '/'.
bool IsSeparator(char c);
