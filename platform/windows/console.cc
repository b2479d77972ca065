// Only Windows primitives below the seam of os.h: standard input, output
// and error, the console (UTF-8 text written as UTF-16, raw keys read as
// input events, the console screen that shows the question when standard
// output goes elsewhere, the progress line on standard error), and the
// native command line and environment. Nothing else belongs here: the start
// of the run and the console control handler that undoes what an
// interrupted copy leaves are in windows/stop.cc.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/os.h"
#include "platform/rules.h"
#include "platform/windows/internal.h"

namespace os {
namespace {

using windows::IsConsole;
using windows::kWidePathSize;
using windows::TestHooks;

constexpr char32_t kReplacement = 0xFFFD;

// `codePoint` in UTF-8 into `out`; its length.
int EncodeUtf8(char32_t codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  const int length = codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
  for (int i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  out[0] = static_cast<char>((0xF00 >> length) | codePoint);
  return length;
}

bool HighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool LowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 in UTF-8, a lone surrogate as U+FFFD: the command line is taken
// whole, and a part that cannot be a name simply names nothing. `out` has
// room for three bytes a unit and the terminator.
void EncodeLenient(const wchar_t* text, char* out) {
  while (*text != L'\0') {
    char32_t codePoint = static_cast<char16_t>(*text++);
    if (HighSurrogate(codePoint) && LowSurrogate(static_cast<char16_t>(*text)))
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) +
                  (static_cast<char16_t>(*text++) - 0xDC00);
    else if (HighSurrogate(codePoint) || LowSurrogate(codePoint))
      codePoint = kReplacement;
    out += EncodeUtf8(codePoint, out);
  }
  *out = '\0';
}

// Decodes UTF-8 a byte at a time, so that a character split between two
// writes comes out whole with the second; a byte that cannot belong to a
// character shows as U+FFFD.
struct Utf8Decoder {
  char32_t codePoint = 0;
  int needed = 0;  // continuation bytes still to come
  unsigned char low = 0x80;
  unsigned char high = 0xBF;

  // Feeds `byte`; the characters it completes go to `emit` (at most two: a
  // broken sequence and the byte that broke it).
  template <typename Emit>
  void Feed(unsigned char byte, Emit&& emit) {
    const bool continues = needed > 0 && byte >= low && byte <= high;
    if (needed > 0 && !continues) emit(kReplacement);
    low = 0x80;
    high = 0xBF;
    if (continues) {
      codePoint = (codePoint << 6) | (byte & 0x3F);
      if (--needed == 0) emit(codePoint);
      return;
    }
    needed = 0;
    if (byte < 0x80) {
      emit(byte);
      return;
    }
    const rules::Utf8Lead rule = rules::Utf8LeadOf(byte);
    if (rule.length == 0) {
      emit(kReplacement);
      return;
    }
    codePoint = byte & (0x7F >> rule.length);
    needed = static_cast<int>(rule.length) - 1;
    low = rule.low;
    high = rule.high;
  }
};

// ---------------------------------------------------------------------------
// The console's mode while keys are read

HANDLE StandardInput() { return GetStdHandle(STD_INPUT_HANDLE); }

// The mode the console had before the keys were read raw; restored by the
// reader, at the end and by the control handler, which runs on a thread of
// its own.
std::atomic<DWORD> gSavedMode{0};
std::atomic<bool> gModeChanged{false};

void RestoreConsole() {
  if (gModeChanged.exchange(false))
    SetConsoleMode(StandardInput(), gSavedMode.load());
}

// Keys one at a time, unechoed and as key events (not the escape sequences
// of virtual-terminal input), for as long as one is being read; Ctrl-C
// still ends the run.
struct RawKeys {
  RawKeys() {
    DWORD mode = 0;
    if (!GetConsoleMode(StandardInput(), &mode)) return;
    const DWORD raw =
        (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                    ENABLE_VIRTUAL_TERMINAL_INPUT)) |
        ENABLE_PROCESSED_INPUT;
    if (raw == mode) return;
    gSavedMode.store(mode);
    // First, so that a Ctrl-C in between puts the mode back.
    gModeChanged.store(true);
    if (!SetConsoleMode(StandardInput(), raw)) gModeChanged.store(false);
  }
  ~RawKeys() { RestoreConsole(); }
};

// ---------------------------------------------------------------------------
// Keys

// A keypress seen by TerminalKeyWaiting and kept for ReadTerminalKey: the
// events a test gives cannot be peeked at, only taken.
INPUT_RECORD gHeldEvent;
bool gHeld = false;
// The first half of a character beyond U+FFFF, which comes as two events.
char32_t gHighSurrogate = 0;

// The next input event, from the test's source when one is set; false when
// none waits and `wait` is false, or at the end of the input.
bool NextEvent(INPUT_RECORD* event, bool wait) {
  if (gHeld) {
    *event = gHeldEvent;
    gHeld = false;
    return true;
  }
  if (TestHooks().nextKeyEvent != nullptr)
    return TestHooks().nextKeyEvent(event, wait);
  const HANDLE input = StandardInput();
  if (!wait) {
    // Under wine, keys typed while nothing was reading reach the buffer
    // only once the handle is waited on.
    WaitForSingleObject(input, 0);
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(input, &count) || count == 0)
      return false;
  }
  DWORD got = 0;
  return ReadConsoleInputW(input, event, 1, &got) && got == 1;
}

bool IsModifier(WORD key) {
  static constexpr WORD kModifiers[] = {
      VK_SHIFT,    VK_CONTROL,  VK_MENU,    VK_LSHIFT, VK_RSHIFT,
      VK_LCONTROL, VK_RCONTROL, VK_LMENU,   VK_RMENU,  VK_LWIN,
      VK_RWIN,     VK_CAPITAL,  VK_NUMLOCK, VK_SCROLL};
  for (WORD modifier : kModifiers) {
    if (key == modifier) return true;
  }
  return false;
}

// The keys of the number pad while Alt alone is held: the digits of a
// character typed by its number, which arrives whole when Alt is let go.
bool AltNumberDigit(const KEY_EVENT_RECORD& key) {
  const DWORD state = key.dwControlKeyState;
  if ((state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) == 0 ||
      (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0)
    return false;
  const WORD vk = key.wVirtualKeyCode;
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return true;
  // The same keys with Num Lock off, told from the arrow block by the flag.
  return (state & ENHANCED_KEY) == 0 && ((vk >= VK_PRIOR && vk <= VK_DOWN) ||
                                         vk == VK_INSERT || vk == VK_CLEAR);
}

// The keys that give a character on every layout: without one, the press
// is a dead key waiting for the letter it accents.
bool CharacterKey(WORD vk) {
  return (vk >= VK_OEM_1 && vk <= VK_OEM_3) ||
         (vk >= VK_OEM_4 && vk <= VK_OEM_8) || vk == VK_OEM_102;
}

// True when `event` is one keypress: a key going down that gives a
// character or has a meaning of its own (Esc, arrows, function keys), or
// Alt let go after a character typed by its number. Modifiers on their own,
// key releases and other events are not keys.
bool IsKeypress(const INPUT_RECORD& event) {
  if (event.EventType != KEY_EVENT) return false;
  const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
  const WORD vk = key.wVirtualKeyCode;
  if (!key.bKeyDown) return vk == VK_MENU && key.uChar.UnicodeChar != 0;
  if (IsModifier(vk)) return false;
  // With AltGr (Ctrl and Alt together) too: its characters are keys.
  if (key.uChar.UnicodeChar != 0 || vk == VK_ESCAPE) return true;
  return !AltNumberDigit(key) && !CharacterKey(vk);
}

// The key of a keypress (see ReadTerminalKey), or -1 when it is the first
// half of a character, whose second half follows.
int KeyOf(const KEY_EVENT_RECORD& key, char (&text)[4], int* length) {
  *length = 0;
  const char32_t unit = static_cast<char16_t>(key.uChar.UnicodeChar);
  if (unit == 0) {
    gHighSurrogate = 0;
    // Wine gives Esc no character.
    if (key.wVirtualKeyCode == VK_ESCAPE) return 0x1B;
    return 0x100 + key.wVirtualKeyCode;
  }
  if (HighSurrogate(unit)) {
    gHighSurrogate = unit;
    return -1;
  }
  char32_t codePoint = unit;
  if (LowSurrogate(unit)) {
    // Half a character is still a keypress, never an answer.
    if (gHighSurrogate == 0) return static_cast<int>(0x10000 + unit);
    codePoint = 0x10000 + ((gHighSurrogate - 0xD800) << 10) + (unit - 0xDC00);
  }
  gHighSurrogate = 0;
  if (codePoint < 0x80) {
    if (codePoint >= 32 && codePoint <= 126) {
      text[0] = static_cast<char>(codePoint);
      *length = 1;
    }
    return static_cast<int>(codePoint);
  }
  // C1 controls echo nothing, as control keys do.
  if (codePoint > 0x9F) *length = EncodeUtf8(codePoint, text);
  return static_cast<int>(0x10000 + codePoint);
}

// The console screen that shows the question when standard output goes
// elsewhere and the keys come from a console; INVALID_HANDLE_VALUE for none.
// Standard error when it is that console: wine shows what is written to
// CONOUT$ only when standard output or error is the terminal.
HANDLE KeyScreen() {
  static bool asked = false;
  static HANDLE screen = INVALID_HANDLE_VALUE;
  if (asked) return screen;
  asked = true;
  if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) || !IsConsole(StandardInput()))
    return screen;
  if (IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {
    screen = GetStdHandle(STD_ERROR_HANDLE);
    return screen;
  }
  screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  if (screen != INVALID_HANDLE_VALUE && !IsConsole(screen)) {
    CloseHandle(screen);
    screen = INVALID_HANDLE_VALUE;
  }
  return screen;
}

// The line of ShowErrorLine on standard error: how many columns it took (0
// for none). The control handler erases it from its own thread, so it is
// drawn and erased under the lock, and never drawn again once a stop has
// begun.
SRWLOCK gErrorLineLock = SRWLOCK_INIT;
std::size_t gErrorLineLength = 0;

void WriteErrorConsole(const wchar_t* text, std::size_t units) {
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  std::size_t done = 0;
  while (done < units) {
    DWORD count = 0;
    if (!WriteConsoleW(console, text + done, static_cast<DWORD>(units - done),
                       &count, nullptr) ||
        count == 0)
      return;
    done += count;
  }
}

// Spaces over the line, not an escape: only some consoles take escapes.
void EraseErrorLineLocked() {
  if (gErrorLineLength == 0) return;
  wchar_t line[132];
  line[0] = L'\r';
  for (std::size_t i = 1; i <= gErrorLineLength; ++i) line[i] = L' ';
  line[gErrorLineLength + 1] = L'\r';
  WriteErrorConsole(line, gErrorLineLength + 2);
  gErrorLineLength = 0;
}

}  // namespace

namespace windows {

void RestoreConsole() { os::RestoreConsole(); }

void EraseErrorLine() {
  AcquireSRWLockExclusive(&gErrorLineLock);
  EraseErrorLineLocked();
  ReleaseSRWLockExclusive(&gErrorLineLock);
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetConsoleMode(handle, &mode) != 0;
}

DWORD WriteConsoleUtf8(HANDLE console, const char* text, std::size_t length,
                       std::size_t* put) {
  static Utf8Decoder decoder;
  static HANDLE decoding = nullptr;  // the console the decoder's state is of
  if (console != decoding) {
    decoder = Utf8Decoder{};
    decoding = console;
  }
  *put = 0;
  wchar_t wide[2048];
  std::size_t units = 0;
  auto emit = [&](char32_t codePoint) {
    if (codePoint >= 0x10000) {
      wide[units++] =
          static_cast<wchar_t>(0xD800 + ((codePoint - 0x10000) >> 10));
      wide[units++] = static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF));
    } else {
      wide[units++] = static_cast<wchar_t>(codePoint);
    }
  };
  std::size_t taken = 0;
  while (taken < length) {
    units = 0;
    std::size_t end = taken;
    // Room for the four units one byte may complete.
    while (end < length && units + 4 <= sizeof wide / sizeof wide[0])
      decoder.Feed(static_cast<unsigned char>(text[end++]), emit);
    std::size_t written = 0;
    while (written < units) {
      DWORD count = 0;
      if (!WriteConsoleW(console, wide + written,
                         static_cast<DWORD>(units - written), &count, nullptr))
        return GetLastError();
      if (count == 0) return ERROR_WRITE_FAULT;
      written += count;
    }
    taken = end;
    *put = taken;
  }
  return 0;
}

}  // namespace windows

// ---------------------------------------------------------------------------
// Standard input and output

File StandardOutput() {
  return reinterpret_cast<File>(GetStdHandle(STD_OUTPUT_HANDLE));
}

bool ErrorIsTerminal() { return IsConsole(GetStdHandle(STD_ERROR_HANDLE)); }

void ShowErrorLine(const char* text, std::size_t length) {
  AcquireSRWLockExclusive(&gErrorLineLock);
  if (length == 0) {
    EraseErrorLineLocked();
  } else if (!windows::Stopping()) {
    // The new text over the old, and spaces over what is left of a longer
    // old one.
    wchar_t line[132];
    if (length > 128) length = 128;
    line[0] = L'\r';
    for (std::size_t i = 0; i < length; ++i)
      line[i + 1] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    std::size_t units = length + 1;
    for (std::size_t i = length; i < gErrorLineLength; ++i)
      line[units++] = L' ';
    if (length > gErrorLineLength) gErrorLineLength = length;
    WriteErrorConsole(line, units);
  }
  ReleaseSRWLockExclusive(&gErrorLineLock);
}

bool InputIsTerminal() {
  if (TestHooks().nextKeyEvent != nullptr || IsConsole(StandardInput()))
    return true;
  // Of a console that no longer gives the keys.
  gHeld = false;
  gHighSurrogate = 0;
  return false;
}

// How long the end of the input waits for a Ctrl-C that may have caused
// it: one Ctrl-C at the terminal ends the program that writes the pipe
// too, and reaches this one a moment later, on a thread of its own.
constexpr DWORD kStopWaitMilliseconds = 250;

int ReadInputByte() {
  static bool ended = false;
  unsigned char byte = 0;
  DWORD got = 0;
  // The end of a pipe: FALSE with ERROR_BROKEN_PIPE on Windows, TRUE with
  // nothing read under wine. Both end the input, as any other failure does.
  if (ReadFile(StandardInput(), &byte, 1, &got, nullptr) && got == 1)
    return byte;
  // Taken for an answer, the end would let the run go on after a Ctrl-C.
  if (!ended) windows::AwaitStop(kStopWaitMilliseconds);
  ended = true;
  windows::WaitIfStopping();
  return -1;
}

bool TerminalKeyWaiting() {
  if (gHeld) return true;
  INPUT_RECORD event;
  while (NextEvent(&event, false)) {
    if (IsKeypress(event)) {
      gHeldEvent = event;
      gHeld = true;
      return true;
    }
  }
  return false;
}

// Keys without a character (arrows, function keys) are 0x100 plus their
// virtual key, characters from U+0080 on 0x10000 plus the code point: never
// an answer, whatever the layout.
int ReadTerminalKey(char (&text)[4], int* length) {
  *length = 0;
  const RawKeys raw;
  for (;;) {
    INPUT_RECORD event;
    if (!NextEvent(&event, true)) return -1;
    if (!IsKeypress(event)) continue;
    const int key = KeyOf(event.Event.KeyEvent, text, length);
    if (key >= 0) return key;
  }
}

void ShowOnKeyTerminal(const char* text, std::size_t length) {
  const HANDLE screen = KeyScreen();
  if (screen == INVALID_HANDLE_VALUE) return;
  std::size_t done = 0;
  while (done < length) {
    std::size_t put = 0;
    if (windows::WriteConsoleUtf8(screen, text + done, length - done, &put) !=
            0 ||
        put == 0)
      return;
    done += put;
  }
}

// ---------------------------------------------------------------------------
// The command line and the environment

bool NativeCommandLine(char** tail, char** environment) {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) line = L"";
  // The program's name as the system reads it: a quoted one ends at the
  // next quote, whatever follows; an unquoted one at the first blank.
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  char* text = static_cast<char*>(std::malloc(std::wcslen(line) * 3 + 1));
  if (text == nullptr) return false;
  EncodeLenient(line, text);

  wchar_t* strings = GetEnvironmentStringsW();
  const wchar_t* first = strings != nullptr ? strings : L"";
  std::size_t units = 0;  // of all the strings, with their terminators
  for (const wchar_t* s = first; *s != L'\0'; s += std::wcslen(s) + 1)
    units += std::wcslen(s) + 1;
  // Three bytes a unit hold any string with its terminator; one more for
  // the empty string that ends the block.
  const std::size_t capacity = units * 3 + 1;
  char* block = static_cast<char*>(std::malloc(capacity));
  char* out = block;
  for (const wchar_t* s = first; block != nullptr && *s != L'\0';
       s += std::wcslen(s) + 1) {
    // "=C:=C:\\DIR" and the like are the system's, not variables.
    if (*s == L'=') continue;
    const std::size_t room = static_cast<std::size_t>(block + capacity - out);
    // A variable that does not convert is no variable of this program's.
    if (windows::ToUtf8(s, out, room - 1)) out += std::strlen(out) + 1;
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  if (block == nullptr) {
    std::free(text);
    return false;
  }
  *out = '\0';
  *tail = text;
  *environment = block;
  return true;
}

}  // namespace os
