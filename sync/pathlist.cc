#include "sync/pathlist.h"

#include <cstring>

#include "platform/rules.h"
#include "report/report.h"

namespace {

// A blank reaches a list only from inside a quoted value, where it belongs
// to the entry ("My Work").
bool EndsEntry(char c) { return c == '\0' || c == ';' || c == ','; }

bool HasWildcard(const char* text, std::size_t length) {
  for (std::size_t i = rules::NameStart(text, length); i < length; ++i) {
    if (text[i] == '*' || text[i] == '?') return true;
  }
  return false;
}

// True when the `length` bytes of `path` name a directory and no file in it.
bool NamesDirectory(const char* path, std::size_t length) {
  return rules::NameStart(path, length) == length;
}

// Appends `text` behind the `length` bytes in `out`; false when it would not
// fit (nothing is written then).
bool Append(char (&out)[kPathSize], std::size_t& length, const char* text,
            std::size_t count) {
  if (length + count >= kPathSize) return false;
  std::memcpy(out + length, text, count);
  length += count;
  out[length] = '\0';
  return true;
}

// An entry that cannot be held ends its list: a cut or skipped entry would
// pair every later source with the wrong target.
const char* EndList(const char* list, USHORT& position, const char* start,
                    TooLong what, SyncOptions& options) {
  char shown[kTextFieldSize];
  std::size_t length = 0;
  while (!EndsEntry(start[length]) && length + 1 < sizeof shown) {
    shown[length] = start[length];
    ++length;
  }
  shown[length] = '\0';
  ReportTooLong(what, shown, options);
  position = static_cast<USHORT>(std::strlen(list));
  return nullptr;
}

// Copies the entry at `position` into `out`. Returns its length, 0 for none,
// or kPathSize when it does not fit.
std::size_t TakeEntry(const char* list, USHORT& position,
                      char (&out)[kPathSize]) {
  if (list[position] == ';') ++position;
  std::size_t length = 0;
  while (!EndsEntry(list[position + length])) {
    if (length + 1 >= kPathSize) return kPathSize;
    out[length] = list[position + length];
    ++length;
  }
  out[length] = '\0';
  position = static_cast<USHORT>(position + length);
  return length;
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool Excluded(const char* name, const char* list) {
  // Any entry of the list fits: the list is a text field.
  char pattern[kTextFieldSize];
  for (std::size_t start = 0; list[start] != '\0';) {
    std::size_t length = 0;
    while (!EndsEntry(list[start + length])) ++length;
    std::memcpy(pattern, list + start, length);
    pattern[length] = '\0';
    if (length > 0 && MatchWildcard(pattern, name)) return true;
    start += length;
    if (list[start] != '\0') ++start;
  }
  return false;
}

const char* NextSourceDir(const char* list, USHORT& position,
                          char (&out)[kPathSize], SyncOptions& options) {
  const char* entry = list + position + (list[position] == ';' ? 1 : 0);
  std::size_t length = TakeEntry(list, position, out);
  if (length == 0) return nullptr;
  if (length == kPathSize ||
      (!NamesDirectory(out, length) && !Append(out, length, "\\", 1)))
    return EndList(list, position, entry, TooLong::kSourceList, options);
  return out;
}

const char* NextTargetSpec(const char* list, USHORT& position,
                           char (&out)[kPathSize], SyncOptions& options) {
  const char* entry = list + position + (list[position] == ';' ? 1 : 0);
  std::size_t length = TakeEntry(list, position, out);
  if (length == 0) return nullptr;
  bool fits = length != kPathSize;
  if (fits) {
    if (NamesDirectory(out, length))
      fits = Append(out, length, "*.*", 3);
    else if (!HasWildcard(out, length))
      fits = Append(out, length, "\\*.*", 4);
  }
  if (!fits)
    return EndList(list, position, entry, TooLong::kTargetList, options);
  return out;
}

namespace {

// NextTargetPattern without a word; `tooLong` tells a pattern that does
// not fit, `position` left at its start.
bool BuildPattern(const char* directory, const char* list, USHORT& position,
                  char (&out)[kPathSize], bool& tooLong) {
  tooLong = false;
  std::size_t length = 0;
  out[0] = '\0';
  if (!Append(out, length, directory, std::strlen(directory))) return false;
  const std::size_t directoryLength = length;
  // 'A:\X\*.TXT,,*.DOC' is a slip of the finger, not the end of the list.
  while (list[position] == ',' && list[position + 1] == ',') ++position;
  if (list[position] != ',') return false;
  ++position;
  std::size_t count = 0;
  while (!EndsEntry(list[position + count])) ++count;
  // A further pattern names files; one without a wildcard names one file,
  // searched like any other, and one ending in a separator a directory.
  if (!Append(out, length, list + position, count) ||
      (count > 0 && NamesDirectory(out, length) &&
       !Append(out, length, "*.*", 3))) {
    tooLong = true;
    return false;
  }
  position = static_cast<USHORT>(position + count);
  return length > directoryLength;
}

}  // namespace

bool NextTargetPattern(const char* directory, const char* list,
                       USHORT& position, char (&out)[kPathSize],
                       SyncOptions& options) {
  bool tooLong = false;
  if (BuildPattern(directory, list, position, out, tooLong)) return true;
  if (tooLong)
    EndList(list, position, list + position, TooLong::kTargetList, options);
  return false;
}

bool NextGroupPattern(const char* directory, const char* list, USHORT& position,
                      char (&out)[kPathSize]) {
  bool tooLong = false;
  return BuildPattern(directory, list, position, out, tooLong);
}

bool GroupLeavesDirectory(const char* directory, const char* list,
                          USHORT position) {
  char pattern[kPathSize];
  char dir[kPathSize];
  while (NextGroupPattern(directory, list, position, pattern)) {
    DirPart(pattern, dir);
    if (std::strcmp(dir, directory) != 0) return true;
  }
  return false;
}

void DirPart(const char* pattern, char (&out)[kPathSize]) {
  // The searches split a pattern by the same rule: the files they find lie
  // in this directory.
  std::size_t end = rules::NameStart(pattern, std::strlen(pattern));
  if (end >= kPathSize) end = 0;  // cannot happen: patterns fit the buffer
  std::memcpy(out, pattern, end);
  out[end] = '\0';
}
