// The screen's buffer, the question's echo, the rules for answers from a
// pipe or a file and the progress line of a long copy, the same on every
// system; the terminal's keys and standard error are the system's (os.h).

#include <cstdio>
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

// `bytes` as a number of the unit that keeps it under 1024.
void PutAmount(char (&out)[16], double bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB",
                                           "TiB", "PiB", "EiB"};
  if (bytes < 1024) {
    std::snprintf(out, sizeof out, "%u B", static_cast<unsigned>(bytes));
    return;
  }
  std::size_t unit = 0;
  double value = bytes / 1024;
  // 1023.95 would round up to "1024.0".
  while (value >= 1023.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(out, sizeof out, "%.1f %s", value, kUnits[unit]);
}

void PutTimeLeft(char (&out)[16], std::uint64_t remaining, double rate) {
  if (remaining == 0) {
    std::snprintf(out, sizeof out, "0:00");
    return;
  }
  if (rate <= 0) {
    std::snprintf(out, sizeof out, "-:--");
    return;
  }
  const double left = static_cast<double>(remaining) / rate;
  constexpr double kLongest = 100.0 * 3600 - 1;
  if (left > kLongest) {
    std::snprintf(out, sizeof out, ">99:59:59");
    return;
  }
  // Rounded up: "0:00 left" only when nothing is.
  auto seconds = static_cast<unsigned>(left);
  if (seconds < left) ++seconds;
  if (seconds >= 3600)
    std::snprintf(out, sizeof out, "%u:%02u:%02u", seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(out, sizeof out, "%u:%02u", seconds / 60, seconds % 60);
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
  char text[80];
  const std::size_t length = FormatProgress(
      text, gProgress.done, gProgress.total, now - gProgress.start);
  os::ShowErrorLine(text, length);
  gProgress.shown = true;
}

void core::ProgressEnds() { HideProgress(); }

std::size_t core::FormatProgress(char (&out)[80], std::uint64_t done,
                                 std::uint64_t total,
                                 std::int64_t elapsedMicroseconds) {
  const double seconds = elapsedMicroseconds > 0
                             ? static_cast<double>(elapsedMicroseconds) / 1e6
                             : 0;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // A file that grew while it was copied is done at its expected size.
  unsigned percent = 100;
  if (done < total) {
    percent = static_cast<unsigned>(static_cast<double>(done) * 100 /
                                    static_cast<double>(total));
    if (percent > 99) percent = 99;
  }
  char doneText[16];
  char totalText[16];
  char rateText[16];
  char leftText[16];
  PutAmount(doneText, static_cast<double>(done));
  PutAmount(totalText, static_cast<double>(total));
  PutAmount(rateText, rate);
  PutTimeLeft(leftText, done < total ? total - done : 0, rate);
  const int length =
      std::snprintf(out, sizeof out, "  %s of %s, %u%%, %s/s, %s left",
                    doneText, totalText, percent, rateText, leftText);
  if (length < 0) return 0;
  return static_cast<std::size_t>(length) < sizeof out - 1
             ? static_cast<std::size_t>(length)
             : sizeof out - 1;
}
