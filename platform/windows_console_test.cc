// Tests of the Windows console through the family calls: every keypress is
// one key, Ctrl-C during a copy or a rewrite in place, and the progress line
// of a long copy. Where wine cannot make the case (key events) the hooks of
// the Windows primitives stand in for the system. The other Windows tests of
// the platform layer are in windows_test.cc, windows_answers_test.cc and
// windows_dates_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "options/options.h"
#include "platform/core.h"
#include "platform/os.h"
#include "sync/sync.h"
#include "tests/windows_platform_util.h"
#include "tests/windows_util.h"

namespace {

namespace fs = std::filesystem;

using test::Native;

using WindowsPlatformTest = test::DirTest;

// ---------------------------------------------------------------------------
// Keys

std::deque<INPUT_RECORD> gEvents;

bool NextTestEvent(INPUT_RECORD* event, bool) {
  if (gEvents.empty()) return false;  // the end of the input
  *event = gEvents.front();
  gEvents.pop_front();
  return true;
}

INPUT_RECORD Key(bool down, WORD vk, wchar_t character, DWORD state = 0) {
  INPUT_RECORD event{};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.wVirtualKeyCode = vk;
  event.Event.KeyEvent.uChar.UnicodeChar = character;
  event.Event.KeyEvent.dwControlKeyState = state;
  return event;
}
INPUT_RECORD Down(WORD vk, wchar_t character, DWORD state = 0) {
  return Key(true, vk, character, state);
}
INPUT_RECORD Up(WORD vk, wchar_t character, DWORD state = 0) {
  return Key(false, vk, character, state);
}

// A key that must never pass for an answer.
constexpr int kNoAnswer = -2;

TEST(WindowsKeyTest, EveryKeypressIsOneKey) {
  constexpr DWORD kAltGr = LEFT_CTRL_PRESSED | RIGHT_ALT_PRESSED;
  struct Case {
    const char* what;
    std::vector<INPUT_RECORD> events;
    std::vector<int> keys;  // what ReadKey gives, the end's N included
    std::string echo;
  };
  const Case cases[] = {
      {"a press and its release are one key",
       {Down('Y', L'y'), Up('Y', L'y'), Down('N', L'n'), Up('N', L'n')},
       {'y', 'n', 'N'},
       "ynN"},
      {"modifiers on their own are no keys",
       {Down(VK_SHIFT, 0, SHIFT_PRESSED), Down('Y', L'Y', SHIFT_PRESSED),
        Up('Y', L'Y', SHIFT_PRESSED), Up(VK_SHIFT, 0),
        Down(VK_CONTROL, 0, LEFT_CTRL_PRESSED), Up(VK_CONTROL, 0),
        Down(VK_MENU, 0, LEFT_ALT_PRESSED), Up(VK_MENU, 0),
        Down(VK_CAPITAL, 0, CAPSLOCK_ON)},
       {'Y', 'N'},
       "YN"},
      {"Esc without a character is a key",
       {Down(VK_ESCAPE, 0), Up(VK_ESCAPE, 0), Down('Y', L'y')},
       {0x1B, 'y', 'N'},
       "yN"},
      {"arrows and function keys are never an answer",
       {Down(VK_UP, 0, ENHANCED_KEY), Up(VK_UP, 0, ENHANCED_KEY),
        Down(VK_F1, 0), Down(VK_DELETE, 0, ENHANCED_KEY)},
       {kNoAnswer, kNoAnswer, kNoAnswer, 'N'},
       "N"},
      {"AltGr characters are keys",
       {Down(VK_CONTROL, 0, kAltGr), Down(VK_MENU, 0, kAltGr | ENHANCED_KEY),
        Down('Q', L'@', kAltGr), Up('Q', L'@', kAltGr),
        Down('E', L'\u20ac', kAltGr)},
       {'@', kNoAnswer, 'N'},
       "@\xe2\x82\xac"
       "N"},
      {"a character beyond U+FFFF is one key",
       {Down(0, L'\xd834'), Down(0, L'\xdd1e'), Down('N', L'n')},
       {kNoAnswer, 'n', 'N'},
       "\xf0\x9d\x84\x9e"
       "nN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::HooksScope scope;
    scope.hooks().nextKeyEvent = NextTestEvent;
    gEvents.assign(c.events.begin(), c.events.end());
    test::ScreenCapture screen;
    for (const int want : c.keys) {
      const int key = ReadKey(true);
      if (want == kNoAnswer) {
        EXPECT_GE(key, 256);
      } else {
        EXPECT_EQ(want, key);
      }
    }
    EXPECT_EQ(c.echo, screen.Take());
    EXPECT_TRUE(gEvents.empty());
  }
}

TEST(WindowsKeyTest, KeyWaitingSeesOnlyKeypresses) {
  test::HooksScope scope;
  scope.hooks().nextKeyEvent = NextTestEvent;
  gEvents = {Down(VK_SHIFT, 0, SHIFT_PRESSED), Up(VK_SHIFT, 0), Up('Y', L'y')};
  EXPECT_FALSE(KeyWaiting());
  gEvents = {Down(VK_SHIFT, 0, SHIFT_PRESSED), Down('Y', L'Y', SHIFT_PRESSED)};
  EXPECT_TRUE(KeyWaiting());
  EXPECT_TRUE(KeyWaiting()) << "looking does not take the key";
  EXPECT_EQ('Y', ReadKey(false));
  EXPECT_EQ('N', ReadKey(false));
}

// ---------------------------------------------------------------------------
// Ctrl-C

// Ended as Ctrl-C ends a program.
bool EndedByCtrlC(int status) {
  return static_cast<DWORD>(status) ==
         static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
}

std::string Variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = GetEnvironmentVariableW(name, value, 4096);
  return length == 0 || length >= 4096 ? "" : test::Utf8(value);
}

// Death tests run the test again in a new process, up to the statement: the
// directory that the first process made is passed on in the environment.
constexpr const wchar_t* kStopDirectory = L"TARNIS_TEST_STOP_DIRECTORY";

// A console of its own for the process, so that Ctrl-C can be sent to it
// (the suite's processes have none, or share wine's).
void OwnConsole() {
  FreeConsole();
  if (!AllocConsole()) std::_Exit(10);
}

void StopDuringCopy(const std::string& dir) {
  OwnConsole();
  os::Start(nullptr);
  // Ctrl-C once the temporary holds a part of the data.
  std::thread([dir] {
    for (int i = 0; i < 60000; ++i) {
      for (const std::string& name : test::ListWide(dir)) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (name[0] == '.' &&
            GetFileAttributesExW(test::Wide(dir + "\\" + name).c_str(),
                                 GetFileExInfoStandard, &data) &&
            data.nFileSizeLow >= (1u << 24)) {
          GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
          return;
        }
      }
      Sleep(1);
    }
  }).detach();
  DosCopy((dir + "\\BIG.DAT").c_str(), (dir + "\\OLD.DAT").c_str(), 1, 0);
  std::_Exit(3);  // the copy ended before Ctrl-C did
}

TEST(WindowsStopDeathTest, CtrlCDuringACopyLeavesNoTemporary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<test::TempDir> made;
  std::string dir = Variable(kStopDirectory);
  if (dir.empty()) {
    made.emplace();
    dir = Native(made->path());
    // Large enough that the copy is still under way when Ctrl-C arrives;
    // sparse, so that making it costs nothing.
    const HANDLE big =
        CreateFileW(test::Wide(dir + "\\BIG.DAT").c_str(), GENERIC_WRITE, 0,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, big);
    LARGE_INTEGER size;
    size.QuadPart = std::int64_t{2} << 30;
    EXPECT_TRUE(SetFilePointerEx(big, size, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(big));
    CloseHandle(big);
    test::WriteFile(dir + "\\OLD.DAT", "old", test::Utc(2020, 1, 1, 0, 0, 0));
    SetEnvironmentVariableW(kStopDirectory, test::Wide(dir).c_str());
  }
  EXPECT_EXIT(StopDuringCopy(dir), EndedByCtrlC, "");
  SetEnvironmentVariableW(kStopDirectory, nullptr);
  EXPECT_EQ((std::vector<std::string>{"BIG.DAT", "OLD.DAT"}),
            test::ListWide(dir))
      << "the temporary is removed";
  EXPECT_EQ("old", test::ReadWide(dir + "\\OLD.DAT"));
  EXPECT_EQ(test::Utc(2020, 1, 1, 0, 0, 0), test::ModTime(dir + "\\OLD.DAT"));
}

void StopDuringRewrite(const std::string& path) {
  OwnConsole();
  os::Start(nullptr);
  // What a copy in place does while it rewrites the file.
  const os::Stamp epoch = {
      UnpackTime(test::Date(1980, 1, 1), test::Time(0, 0, 0)), 0, true,
      test::Utc(1980, 1, 1, 0, 0, 0)};
  os::GuardInPlace(path.c_str(), epoch);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  Sleep(20000);
  std::_Exit(3);
}

TEST(WindowsStopDeathTest, CtrlCDuringARewriteInPlaceDatesThePart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::UseZone("UTC");
  std::optional<test::TempDir> made;
  std::string dir = Variable(kStopDirectory);
  if (dir.empty()) {
    made.emplace();
    dir = Native(made->path());
    test::WriteFile(dir + "\\PART.DAT", "half of the new",
                    test::Utc(2024, 6, 1, 9, 14, 0));
    SetEnvironmentVariableW(kStopDirectory, test::Wide(dir).c_str());
  }
  EXPECT_EXIT(StopDuringRewrite(dir + "\\PART.DAT"), EndedByCtrlC, "");
  SetEnvironmentVariableW(kStopDirectory, nullptr);
  EXPECT_EQ(test::Utc(1980, 1, 1, 0, 0, 0), test::ModTime(dir + "\\PART.DAT"))
      << "no run takes the part for a newer copy";
  EXPECT_EQ("half of the new", test::ReadWide(dir + "\\PART.DAT"));
}

// ---------------------------------------------------------------------------
// The progress line of a long copy

// The console's line under the cursor, without its trailing blanks, and the
// cursor's column after an "@".
std::string CursorLine(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return "no console";
  wchar_t text[256];
  DWORD got = 0;
  const COORD start = {0, info.dwCursorPosition.Y};
  ReadConsoleOutputCharacterW(
      console, text, std::min<DWORD>(256, static_cast<DWORD>(info.dwSize.X)),
      start, &got);
  std::string line;
  for (DWORD i = 0; i < got; ++i) line += static_cast<char>(text[i]);
  line.erase(line.find_last_not_of(' ') + 1);
  return line + "@" + std::to_string(info.dwCursorPosition.X);
}

// A clock on which a third of a second passes at every look, so that a copy
// of a few MiB shows its progress as a long one does; at each look it notes
// what the console shows, when there is one.
std::int64_t gSlowNow = 0;
HANDLE gWatched = INVALID_HANDLE_VALUE;
std::vector<std::string> gSeen;

std::int64_t SlowClock() {
  if (gWatched != INVALID_HANDLE_VALUE) {
    const std::string line = CursorLine(gWatched);
    if (gSeen.empty() || gSeen.back() != line) gSeen.push_back(line);
  }
  return gSlowNow += 300000;
}

// DosCopy of a sparse file of 8 MiB in `dir` on the slow clock, with
// standard error on `error` and progress allowed or not.
USHORT SlowCopy(const std::string& dir, HANDLE error, bool allowed) {
  const std::string from = dir + "\\NEW.DAT";
  const HANDLE big =
      CreateFileW(test::Wide(from).c_str(), GENERIC_WRITE, 0, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size;
  size.QuadPart = std::int64_t{8} << 20;
  EXPECT_TRUE(SetFilePointerEx(big, size, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(big));
  CloseHandle(big);
  test::HooksScope scope;
  scope.hooks().monotonicMicroseconds = SlowClock;
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, error);
  ShowCopyProgress(allowed);
  const USHORT result =
      DosCopy(from.c_str(), (dir + "\\OLD.DAT").c_str(), 1, 0);
  ShowCopyProgress(false);
  SetStdHandle(STD_ERROR_HANDLE, saved);
  return result;
}

TEST_F(WindowsPlatformTest, NoProgressOnStandardErrorThatIsAFile) {
  const std::string dir = Native(dir_.path());
  const HANDLE file =
      CreateFileW(test::Wide(dir + "\\err.txt").c_str(), GENERIC_WRITE, 0,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SlowCopy(dir, file, true), NO_ERROR);
  CloseHandle(file);
  EXPECT_EQ(test::ReadWide(dir + "\\err.txt"), "");
}

// Needs a real console: run the suite on a terminal, as
// scripts/console-run.py does, for wine to make one.
TEST_F(WindowsPlatformTest, ProgressShownOnAConsoleAndErased) {
  const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    GTEST_SKIP() << "no console to read the screen of";
  }
  const std::string dir = Native(dir_.path());
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "quiet");
    gWatched = console;
    gSeen.clear();
    EXPECT_EQ(SlowCopy(dir, console, allowed), NO_ERROR);
    gWatched = INVALID_HANDLE_VALUE;
    std::string seen;
    for (const std::string& line : gSeen) seen += line + "\n";
    const std::regex progress(
        "  [0-9.]+ MiB of 8\\.0 MiB, [0-9]+%, [0-9.]+ [KM]iB/s, [0-9:]+ "
        "left@[0-9]+");
    EXPECT_EQ(std::any_of(gSeen.begin(), gSeen.end(),
                          [&](const std::string& line) {
                            return std::regex_match(line, progress);
                          }),
              allowed)
        << seen;
    EXPECT_EQ(CursorLine(console), "@0")
        << "after the copy the line is blank, the cursor at its start";
  }
  CloseHandle(console);
}

}  // namespace
