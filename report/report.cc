#include "report/report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kKindWords[] = {" updating", "replacing", " fetching"};
constexpr const char* kMonths[] = {"???", "Jan", "Feb", "Mar", "Apr",
                                   "May", "Jun", "Jul", "Aug", "Sep",
                                   "Oct", "Nov", "Dec"};

void WriteJournal(const SyncOptions& options, const char* text,
                  std::size_t length) {
  USHORT written = 0;
  WriteBlock(options.journalHandle, static_cast<USHORT>(length), text,
             &written);
}

// Length of the valid UTF-8 sequence at `p`, or 0 when `p` does not start one.
std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void WriteScreenSafe(const char* text, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + length;
  const auto* run = p;  // start of bytes that pass unchanged
  while (p < end) {
    std::size_t step = 1;
    bool control = false;
    if (*p < 32 || *p == 127) {
      control = true;
    } else if (*p >= 0x80) {
      step = Utf8Length(p, end);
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

std::size_t FormatReportLine(char (&buffer)[kReportLineSize], int kind,
                             FTIME time, FDATE date, std::int64_t size,
                             const char* path) {
  const unsigned month = (date.word >> 5) & 0x0F;
  const int length = std::snprintf(
      buffer, sizeof buffer, "  %s %s, %i %s %i, %i:%02i, %+" PRId64 " bytes",
      kKindWords[kind], path, date.word & 0x1F, kMonths[month <= 12 ? month : 0],
      (date.word >> 9) + 80, time.word >> 11, (time.word >> 5) & 0x3F, size);
  // Paths never exceed 255 bytes, so the line always fits.
  return length < 0 ? 0 : static_cast<std::size_t>(length);
}

void ReportLine(char (&buffer)[kReportLineSize], int kind, SyncOptions& options,
                std::int16_t journalAnyway, FTIME time, FDATE date,
                std::int64_t size, const char* path) {
  const std::size_t length =
      FormatReportLine(buffer, kind, time, date, size, path);
  if (kind != kKindFetching || options.fullJournal != 0 || journalAnyway != 0)
    WriteJournal(options, buffer, length);
  if (options.quiet == 0) WriteScreenSafe(buffer, length);
}

void ReportText(const char* text, std::int16_t toJournal,
                SyncOptions& options) {
  const std::size_t length = std::strlen(text);
  if (toJournal != 0) WriteJournal(options, text, length);
  if (options.quiet == 0) WriteScreen(text, length);
}

void ReportCopyError(USHORT code, SyncOptions& options) {
  char line[80];
  const int length = std::snprintf(line, sizeof line, "Copy Error %i\r\n",
                                   static_cast<int>(code));
  WriteJournal(options, line, static_cast<std::size_t>(length));
  if (options.quiet == 0) WriteScreen(line, static_cast<std::size_t>(length));
}

bool AskCopy() {
  static constexpr char kQuestion[] = "\t\tDo this copy? (y/n) ";
  for (;;) {
    WriteScreen(kQuestion, sizeof kQuestion - 1);
    int key = ReadKey(true);
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    WriteScreen("\n", 1);
    if (key == 'Y') return true;
    if (key == 'N') return false;
  }
}

void ReportTooLong(const char* what, const char* text) {
  static constexpr char kLead[] = "Path too long, ";
  WriteScreen(kLead, sizeof kLead - 1);
  WriteScreen(what, std::strlen(what));
  WriteScreen(": ", 2);
  WriteScreenSafe(text, std::strlen(text));
  WriteScreen("\n", 1);
}
