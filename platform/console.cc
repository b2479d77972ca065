// The screen's buffer, the question's echo, the rules for answers from a
// pipe or a file and when the progress line of a long copy shows, the same
// on every system; the terminal's keys and standard error are the system's
// (os.h), the progress line's words the program's (PlatformSayings).

#include <cstring>

#include "platform/core.h"
#include "platform/rules.h"
#include "platform/run_state.h"

namespace {

// The screen's buffer and the progress line live in the run's record
// (run_state.h).
auto& gScreen = core::gRun.screen;
std::size_t& gScreenLength = core::gRun.screenLength;
bool& gScreenFailed = core::gRun.screenFailed;

// A copy shows its progress only once it has run this long: most copies end
// before, and a line that flashes up and goes is noise.
constexpr std::int64_t kProgressDelay = 1000000;
// A few refreshes a second read as steady motion and cost nothing.
constexpr std::int64_t kProgressRefresh = 250000;

core::Progress& gProgress = core::gRun.progress;

// Everything else the terminal shows starts where the progress line was.
void HideProgress() {
  if (!gProgress.shown) return;
  os::ShowErrorLine(nullptr, 0);
  gProgress.shown = false;
}

void WriteOut(const char* data, std::size_t length) {
  HideProgress();
  // A closed pipe, a lost terminal or a full medium: nobody reads what is
  // said, and the run goes on; its status tells.
  if (length > 0 && os::WriteAll(os::StandardOutput(), data, length) != 0)
    gScreenFailed = true;
}

void Echo(const char* text, std::size_t length) {
  WriteScreen(text, length);
  FlushScreen();  // also takes the progress line away
  os::ShowOnKeyTerminal(text, length);
}

// Answers from a pipe or a file: line ends are not keys, and anything but y
// or n says no, as the end of the input does; nobody is there to be asked
// again, and an endless input (/dev/zero) would be asked forever.
int ReadPipedKey(bool echo) {
  for (;;) {
    // Only the wait itself: a stop then finds the run in no work of its own.
    os::WaitingForKey(true);
    const int byte = os::ReadInputByte();
    os::WaitingForKey(false);
    if (byte == '\r' || byte == '\n') continue;
    const bool answer =
        byte == 'y' || byte == 'Y' || byte == 'n' || byte == 'N';
    const char shown = answer ? static_cast<char>(byte) : 'N';
    if (echo) Echo(&shown, 1);
    return answer ? byte : 'N';
  }
}

}  // namespace

void FlushScreen() {
  WriteOut(gScreen, gScreenLength);
  gScreenLength = 0;
}

bool ScreenFailed() { return gScreenFailed; }

namespace {

void Buffer(const char* text, std::size_t length) {
  if (length > sizeof gScreen - gScreenLength) FlushScreen();
  if (length >= sizeof gScreen) {
    WriteOut(text, length);
    return;
  }
  std::memcpy(gScreen + gScreenLength, text, length);
  gScreenLength += length;
}

}  // namespace

// Report lines end in "\r\n" for the journal and the rest in "\n"; on the
// screen every line ends alike, as the system's text files do, so that a
// plan written to a file reads as one.
void WriteScreen(const char* text, std::size_t length) {
  static const char* const kLineEnd = os::TextLineEnd();
  static const std::size_t kLineEndLength = std::strlen(kLineEnd);
  const char* end = text + length;
  while (text < end) {
    const auto* feed = static_cast<const char*>(
        std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
    if (feed == nullptr) {
      Buffer(text, static_cast<std::size_t>(end - text));
      return;
    }
    const char* lineEnd = feed > text && feed[-1] == '\r' ? feed - 1 : feed;
    Buffer(text, static_cast<std::size_t>(lineEnd - text));
    Buffer(kLineEnd, kLineEndLength);
    text = feed + 1;
  }
}

namespace {
PlatformSayings gSayings{};
}  // namespace

void SetPlatformSayings(const PlatformSayings& sayings) { gSayings = sayings; }

const PlatformSayings& Sayings() { return gSayings; }

void WriteScreenSafe(const char* text, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + length;
  // Nearly every line is printable ASCII: pass it on in one piece.
  const auto* scan = p;
  while (scan < end && *scan >= 32 && *scan < 127) ++scan;
  if (scan == end) {
    WriteScreen(text, length);
    return;
  }
  const auto* run = p;  // start of bytes that pass unchanged
  while (p < end) {
    std::size_t step = 1;
    bool control = false;
    if (*p < 32 || *p == 127) {
      control = true;
    } else if (*p >= 0x80) {
      step = rules::Utf8Length(p, end);
      if (step == 0) {
        step = 1;
        control = *p <= 0x9F;
      } else {
        control = step == 2 && p[0] == 0xC2 && p[1] <= 0x9F;
      }
    }
    if (control) {
      WriteScreen(reinterpret_cast<const char*>(run),
                  static_cast<std::size_t>(p - run));
      WriteScreen("?", 1);
      run = p + step;
    }
    p += step;
  }
  WriteScreen(reinterpret_cast<const char*>(run),
              static_cast<std::size_t>(end - run));
}

bool KeyWaiting() { return os::InputIsTerminal() && os::TerminalKeyWaiting(); }

int ReadKey(bool echo) {
  FlushScreen();
  if (!os::InputIsTerminal()) return ReadPipedKey(echo);
  char text[4];
  int length = 0;
  os::WaitingForKey(true);
  const int key = os::ReadTerminalKey(text, &length);
  os::WaitingForKey(false);
  if (key < 0) {
    if (echo) Echo("N", 1);
    return 'N';
  }
  if (echo && length > 0) Echo(text, static_cast<std::size_t>(length));
  return key;
}

void WritePrompt(const char* text, std::size_t length) {
  WriteScreen(text, length);
  HideProgress();
  os::ShowOnKeyTerminal(text, length);
}

void ShowCopyProgress(bool show) {
  HideProgress();
  gProgress.allowed = show && os::ErrorIsTerminal();
}

void core::ProgressBegins(std::uint64_t total) {
  gProgress.total = total;
  gProgress.done = 0;
  if (!gProgress.allowed) return;
  gProgress.start = os::MonotonicMicroseconds();
  gProgress.next = gProgress.start + kProgressDelay;
}

void core::ProgressMoved(std::uint64_t moved) {
  gProgress.done += moved;
  if (!gProgress.allowed) return;
  const std::int64_t now = os::MonotonicMicroseconds();
  if (now < gProgress.next) return;
  gProgress.next = now + kProgressRefresh;
  const auto say = Sayings().copyProgress;
  if (say == nullptr) return;
  char text[kProgressLineSize];
  const std::size_t length =
      say(text, gProgress.done, gProgress.total, now - gProgress.start);
  os::ShowErrorLine(text, length);
  gProgress.shown = true;
}

void core::ProgressEnds() { HideProgress(); }
