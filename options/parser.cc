/*
 * Turns option text into settings of a SyncOptions record. GetArgumentTail finds the command
 * line's arguments and remembers the environment block, which GetEnvValue then searches, so it has
 * to run first. ParseOptions walks a text group by group, sets plain letters through ApplySwitch
 * and hands letters with a value to ReadOptionValue, which moves the shared position past what it
 * read. Nothing here resets the record: a later text overrides an earlier one field by field, and
 * unusable values are flagged in strayText and overlongLetter for the caller to act on.
 */
#include "options/parser.h"

#include <cstring>

namespace {

const char* gEnvironment = nullptr;

// The terminator counts as a blank, so a loop that runs to the next blank also stops at the end of
// the text, while one that skips blanks must test for the end itself. The cast keeps bytes above
// 127 from turning negative and passing as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
bool IsSwitch(char c) { return c == '/' || c == '-'; }

void ReportBogus(char c) {
  char message[] = "Bogus arguement ' '\n";
  // Index 17 is the space between the two quotes.
  message[17] = c;
  WriteScreen(message, sizeof message - 1);
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// True when the entry starts with `name` and "=".
bool NameMatches(const char* entry, const char* name, std::size_t length,
                 bool anyCase) {
  if (entry[length] != '=') return false;
  if (!anyCase) return std::strncmp(entry, name, length) == 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (Upper(entry[i]) != Upper(name[i])) return false;
  }
  return true;
}

// Applies a letter that takes no value; false when `c` is no such letter.
bool ApplySwitch(char c, SyncOptions& options) {
  switch (c) {
    case 'A':
    case 'a':
      options.ask = 0;
      return true;
    case 'B':
    case 'b':
      options.beep = 1;
      return true;
    case 'C':
    case 'c':
      options.fetchNew = 0;
      return true;
    case 'E':
    case 'e':
      options.useEnvironment = 1;
      return true;
    case 'F':
    case 'f':
      options.fullJournal = 1;
      return true;
    case 'H':
    case 'h':
    case '?':
      options.help = 1;
      return true;
    case 'K':
    case 'k':
      options.keepTrack = 1;
      return true;
    case 'L':
    case 'l':
      options.license = 1;
      return true;
    case 'Q':
    case 'q':
      options.quiet = 1;
      return true;
    case 'R':
    case 'r':
      options.updateTarget = 0;
      return true;
    case 'U':
    case 'u':
      options.updateSource = 0;
      return true;
    case 'V':
    case 'v':
      options.visualize = 1;
      return true;
    case 'W':
    case 'w':
      options.walkTree = 1;
      return true;
    default:
      return false;
  }
}

// True when `text`, up to the next blank, holds only switch characters and
// letters that take no value: '/cb' after a J is the historic '/j/cb'.
bool ReadsAsSwitches(const char* text) {
  for (; !IsBlank(*text); ++text) {
    // The scratch record takes the effects, so probing leaves the real options alone. '/cb' passes
    // and '/home' fails at its 'o'; a valueless letter added to ApplySwitch changes which texts
    // pass.
    SyncOptions scratch = kDefaultOptions;
    if (!IsSwitch(*text) && !ApplySwitch(*text, scratch)) return false;
  }
  return true;
}

}  // namespace

Reading EditionReading() {
  return {SlashSeparatesDirectories(), VariableNamesAnyCase()};
}

const char* GetArgumentTail() {
  const char* environment = nullptr;
  const char* commandLine = nullptr;
  if (DosGetEnv(&environment, &commandLine) != NO_ERROR) return nullptr;
  gEnvironment = environment;
  const char* p = commandLine;
  while (*p != '\0') ++p;  // the program's name
  ++p;
  while (*p != '\0' && IsBlank(*p)) ++p;
  return *p == '\0' ? nullptr : p;
}

std::size_t GetEnvValue(const char* name, char* buffer, std::size_t capacity,
                        bool* tooLong, Reading reading) {
  // Set before the first return, so a missing variable reads as an empty text.
  buffer[0] = '\0';
  if (tooLong != nullptr) *tooLong = false;
  if (gEnvironment == nullptr) return 0;
  const std::size_t nameLength = std::strlen(name);
  for (const char* entry = gEnvironment; *entry != '\0';
       entry += std::strlen(entry) + 1) {
    if (!NameMatches(entry, name, nameLength, reading.nameInAnyCase)) continue;
    const char* value = entry + nameLength + 1;
    std::size_t count = 0;
    while (count < capacity && value[count] != '\0') {
      buffer[count] = value[count];
      ++count;
    }
    buffer[count] = '\0';
    // With a capacity of 1024, a value of 1024 characters fits and one of 1025 is cut and flagged.
    if (tooLong != nullptr) *tooLong = value[count] != '\0';
    return count;
  }
  return 0;
}

std::size_t ReadOptionValue(const char* text, std::size_t& position,
                            char* field, SyncOptions& options,
                            Reading reading) {
  const char letter = text[position];
  std::size_t p = position + 1;
  while (text[p] != '\0' && IsBlank(text[p])) ++p;
  // Under the POSIX reading '-s/home' takes '/home' as its value, while '/j/cb' leaves J without
  // one and goes on at 'c'.
  const bool path =
      reading.slashStartsPath && text[p] == '/' && !ReadsAsSwitches(text + p);
  if (text[p] == '\0' || (IsSwitch(text[p]) && !path)) {
    // No value: the group goes on after the switch character, if any.
    position = text[p] == '\0' ? p : p + 1;
    return 0;
  }
  // The value ends at a blank outside double quotes.
  bool quoted = false;
  std::size_t length = 0;
  std::size_t end = p;
  for (; text[end] != '\0' && (quoted || !IsBlank(text[end])); ++end) {
    if (text[end] == '"')
      quoted = !quoted;
    else
      ++length;
  }
  // Moved before the checks below, so that a refused value is skipped too and its characters are
  // not read as letters.
  position = end;
  if (quoted) {
    // Where the value was meant to end is anybody's guess.
    ReportBogus('"');
    options.strayText = 1;
    return 0;
  }
  if (length == 0) return 0;
  // 1023 characters leave room for the terminator; 1024 do not.
  if (length >= static_cast<std::size_t>(kTextFieldSize)) {
    // A cut path could name another directory: keep the field and let the
    // driver end the run.
    if (options.overlongLetter == 0) options.overlongLetter = letter;
    return 0;
  }
  // Copied only once the length is known to fit, so a refused value leaves the field as it was.
  std::size_t stored = 0;
  for (std::size_t i = p; i < end; ++i) {
    if (text[i] != '"') field[stored++] = text[i];
  }
  field[stored] = '\0';
  return stored;
}

const char* LongOptionIn(const char* text, std::size_t* length) {
  bool quoted = false;
  bool wordStart = true;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!quoted && wordStart && p[0] == '-' && p[1] == '-' &&
        ((p[2] >= 'a' && p[2] <= 'z') || (p[2] >= 'A' && p[2] <= 'Z'))) {
      std::size_t n = 0;
      while (!IsBlank(p[n])) ++n;
      *length = n;
      return p;
    }
    if (*p == '"') quoted = !quoted;
    // '-a--dry' holds no long option, since its two dashes follow a letter rather than a blank.
    wordStart = !quoted && IsBlank(*p);
  }
  return nullptr;
}

void ParseOptions(const char* text, SyncOptions& options, Reading reading) {
  // The tail of a command line can be far longer than 65,535 characters, so
  // the position is a full-width index.
  std::size_t position = 0;
  for (;;) {
    while (text[position] != '\0' && IsBlank(text[position])) ++position;
    if (text[position] == '\0') return;
    if (!IsSwitch(text[position])) {
      ReportBogus(text[position]);
      options.strayText = 1;
      return;
    }
    ++position;
    if (IsBlank(text[position])) {
      if (text[position] == '\0') return;
      continue;
    }
    while (!IsBlank(text[position])) {
      const char c = text[position];
      switch (c) {
        case '/':
        case '-':
          break;
        case 'J':
        case 'j':
        case 'N':
        case 'n':
          options.journal = 1;
          // The last of J and N decides: '-n -j' ends with appending off.
          options.journalAppend = (c == 'N' || c == 'n') ? 1 : 0;
          ReadOptionValue(text, position, options.journalName, options,
                          reading);
          // ReadOptionValue has already moved the position, so the increment after the switch must
          // be skipped or a character would be lost.
          continue;
        case 'S':
        case 's':
          ReadOptionValue(text, position, options.sourceList, options, reading);
          continue;
        case 'T':
        case 't':
          ReadOptionValue(text, position, options.targetList, options, reading);
          continue;
        case 'I':
        case 'i':
          ReadOptionValue(text, position, options.excludeList, options,
                          reading);
          continue;
        default:
          // An unknown letter is reported and the group goes on, unlike a stray word, which ends
          // the parse.
          if (!ApplySwitch(c, options)) ReportBogus(c);
          break;
      }
      ++position;
    }
    if (text[position] == '\0') return;
  }
}
