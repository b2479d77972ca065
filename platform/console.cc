// The screen's buffer, the question's echo and the rules for answers from a
// pipe or a file, the same on every system; the terminal's keys are the
// system's (os.h).

#include <cstring>

#include "platform/core.h"

namespace {

char gScreen[65536];
std::size_t gScreenLength = 0;

void WriteOut(const char* data, std::size_t length) {
  // A closed pipe or a lost terminal: nobody is reading, and the run goes on.
  core::WriteAll(os::StandardOutput(), data, length);
}

void Echo(const char* text, std::size_t length) {
  WriteScreen(text, length);
  FlushScreen();
  os::ShowOnKeyTerminal(text, length);
}

// Answers from a pipe or a file: line ends are not keys, and the end of the
// input says no.
int ReadPipedKey(bool echo) {
  for (;;) {
    const int byte = os::ReadInputByte();
    if (byte < 0) {
      if (echo) Echo("N", 1);
      return 'N';
    }
    if (byte == '\r' || byte == '\n') continue;
    if (echo && byte >= 32 && byte <= 126) {
      const char c = static_cast<char>(byte);
      Echo(&c, 1);
    }
    return byte;
  }
}

}  // namespace

void FlushScreen() {
  WriteOut(gScreen, gScreenLength);
  gScreenLength = 0;
}

void WriteScreen(const char* text, std::size_t length) {
  if (length > sizeof gScreen - gScreenLength) FlushScreen();
  if (length >= sizeof gScreen) {
    WriteOut(text, length);
    return;
  }
  std::memcpy(gScreen + gScreenLength, text, length);
  gScreenLength += length;
}

bool KeyWaiting() { return os::InputIsTerminal() && os::TerminalKeyWaiting(); }

int ReadKey(bool echo) {
  FlushScreen();
  if (!os::InputIsTerminal()) return ReadPipedKey(echo);
  char text[4];
  int length = 0;
  const int key = os::ReadTerminalKey(text, &length);
  if (key < 0) {
    if (echo) Echo("N", 1);
    return 'N';
  }
  if (echo && length > 0) Echo(text, static_cast<std::size_t>(length));
  return key;
}

void WritePrompt(const char* text, std::size_t length) {
  WriteScreen(text, length);
  os::ShowOnKeyTerminal(text, length);
}
