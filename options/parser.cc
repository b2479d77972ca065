#include "options/parser.h"

#include <cstring>

namespace {

const char* gEnvironment = nullptr;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
bool IsSwitch(char c) { return c == '/' || c == '-'; }

void ReportBogus(char c) {
  char message[] = "Bogus arguement ' '\n";
  message[17] = c;
  WriteScreen(message, sizeof message - 1);
}

}  // namespace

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
                        bool* tooLong) {
  buffer[0] = '\0';
  if (tooLong != nullptr) *tooLong = false;
  if (gEnvironment == nullptr) return 0;
  const std::size_t nameLength = std::strlen(name);
  for (const char* entry = gEnvironment; *entry != '\0';
       entry += std::strlen(entry) + 1) {
    if (std::strncmp(entry, name, nameLength) != 0 || entry[nameLength] != '=')
      continue;
    const char* value = entry + nameLength + 1;
    std::size_t count = 0;
    while (count < capacity && value[count] != '\0') {
      buffer[count] = value[count];
      ++count;
    }
    buffer[count] = '\0';
    if (tooLong != nullptr) *tooLong = value[count] != '\0';
    return count;
  }
  return 0;
}

std::size_t ReadOptionValue(const char* text, std::size_t& position,
                            char* field, SyncOptions& options) {
  const char letter = text[position];
  std::size_t p = position + 1;
  while (text[p] != '\0' && IsBlank(text[p])) ++p;
  if (text[p] == '\0' || IsSwitch(text[p])) {
    // No value: the group goes on after the switch character, if any.
    position = text[p] == '\0' ? p : p + 1;
    return 0;
  }
  std::size_t end = p;
  while (!IsBlank(text[end])) ++end;
  const std::size_t length = end - p;
  position = end;
  if (length >= static_cast<std::size_t>(kTextFieldSize)) {
    // A cut path could name another directory: keep the field and let the
    // driver end the run.
    if (options.overlongLetter == 0) options.overlongLetter = letter;
    return 0;
  }
  std::memcpy(field, text + p, length);
  field[length] = '\0';
  return length;
}

void ParseOptions(const char* text, SyncOptions& options) {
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
        case 'A':
        case 'a':
          options.ask = 0;
          break;
        case 'B':
        case 'b':
          options.beep = 1;
          break;
        case 'C':
        case 'c':
          options.fetchNew = 0;
          break;
        case 'E':
        case 'e':
          options.useEnvironment = 1;
          break;
        case 'F':
        case 'f':
          options.fullJournal = 1;
          break;
        case 'H':
        case 'h':
          options.help = 1;
          break;
        case 'L':
        case 'l':
          options.license = 1;
          break;
        case 'Q':
        case 'q':
          options.quiet = 1;
          break;
        case 'R':
        case 'r':
          options.updateTarget = 0;
          break;
        case 'U':
        case 'u':
          options.updateSource = 0;
          break;
        case 'V':
        case 'v':
          options.visualize = 1;
          break;
        case 'J':
        case 'j':
        case 'N':
        case 'n':
          options.journal = 1;
          options.journalAppend = (c == 'N' || c == 'n') ? 1 : 0;
          ReadOptionValue(text, position, options.journalName, options);
          continue;
        case 'S':
        case 's':
          ReadOptionValue(text, position, options.sourceList, options);
          continue;
        case 'T':
        case 't':
          ReadOptionValue(text, position, options.targetList, options);
          continue;
        default:
          ReportBogus(c);
          break;
      }
      ++position;
    }
    if (text[position] == '\0') return;
  }
}
