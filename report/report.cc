/*
 * Builds the sync's messages and sends them to the screen, to the journal or to both. A copy's
 * line comes in two steps, ReportLine for its body and ReportLineEnd for its ending; the journal's
 * share gathers in a static buffer until a newline arrives, and SendJournalLine then writes it.
 * Many problems go through ReportFailure, which lays out one sentence, shows it and raises
 * failedCount, which RunFailed reads at the end. The held header and the journal buffer are plain
 * statics without a lock, so reports must not come from two threads at once.
 */
#include "report/report.h"

#include <cstring>

#include "platform/rules.h"

namespace {

// A subdirectory's header, shown only before its first report: a tree in
// step shows nothing but the listed pairs' headers.
const char* gHeldSpec = nullptr;
const char* gHeldSource = nullptr;

// Indexed by CopyKind, so the order must follow that enumeration. Each word is padded to nine
// characters because FormatReportLine copies exactly nine bytes, which also keeps the paths in one
// column.
constexpr const char* kKindWords[] = {" updating", "replacing", " fetching",
                                      " removing", "  keeping"};
// Entry 0 serves month 0 and the impossible months 13 to 15 that four bits can hold. Each entry
// has the three characters that FormatReportLine copies.
constexpr const char* kMonths[] = {"???", "Jan", "Feb", "Mar", "Apr",
                                   "May", "Jun", "Jul", "Aug", "Sep",
                                   "Oct", "Nov", "Dec"};

// A journal line is gathered until its end and written in one call: other
// runs may append to the same journal at the same time.
char gJournalLine[kReportLineSize + 64];
std::size_t gJournalLength = 0;

// A journal that stops being written is said once, and not written after
// it: a record with holes would pass for a whole one.
void SendToJournal(SyncOptions& options, const char* text, std::size_t length) {
  // Once journalError is set it stays set, and later text is dropped here; ReportJournalError
  // tells the user about it.
  if (options.journalHandle == kNoHandle || options.journalError != NO_ERROR)
    return;
  USHORT written = 0;
  // The count is narrowed to USHORT, so one call can carry at most 65535 bytes; a longer piece
  // would be cut and still compare as a short write.
  const USHORT result = WriteBlock(options.journalHandle,
                                   static_cast<USHORT>(length), text, &written);
  if (result == NO_ERROR && written == length) return;
  // A write that succeeds but takes fewer bytes than asked has no code of its own, so it is
  // recorded as a full medium.
  options.journalError = result != NO_ERROR ? result : ERROR_DISK_FULL;
}

// Adds a piece to the line being gathered. Only the last byte of the piece is checked for a
// newline, so a line's end has to come at the end of a piece to send it.
void WriteJournal(SyncOptions& options, const char* text, std::size_t length) {
  // The test for zero length also protects text[length - 1] below.
  if (options.journalHandle == kNoHandle || length == 0) return;
  // What was gathered goes out before a piece that no longer fits beside it, so the journal keeps
  // the order of the calls.
  if (gJournalLength + length > sizeof gJournalLine) SendJournalLine(options);
  // A piece larger than the whole buffer has also met the condition above, so the buffer is empty
  // by now and the piece can be written directly without overtaking anything.
  if (length > sizeof gJournalLine) {
    SendToJournal(options, text, length);
    return;
  }
  std::memcpy(gJournalLine + gJournalLength, text, length);
  gJournalLength += length;
  if (text[length - 1] == '\n') SendJournalLine(options);
}

}  // namespace

// Writes what has been gathered, with or without a line's end. The buffer does not belong to one
// SyncOptions: text left in it would go to whatever journal is passed next, so this has to run
// before a journal is closed or changed. The length is reset even when the write fails, so the
// text is not tried again.
void SendJournalLine(SyncOptions& options) {
  if (gJournalLength != 0) SendToJournal(options, gJournalLine, gJournalLength);
  gJournalLength = 0;
}

namespace {

// Appends to a bounded line; a piece that does not fit is left out whole
// (with paths of at most 255 bytes every piece fits).
struct LineWriter {
  char* out;
  std::size_t capacity;
  // Stays below capacity, so out[length] is within bounds for a terminator and capacity - length -
  // 1 cannot wrap. Nothing here writes that terminator: callers add it or pass the length on.
  std::size_t length = 0;

  void Text(const char* text, std::size_t count) {
    // The comparison is >= to keep one byte free. With a capacity of 32 and 11 bytes used, a piece
    // of 20 still fits and one of 21 is left out.
    if (length + count >= capacity) return;
    std::memcpy(out + length, text, count);
    length += count;
  }
  void Text(const char* text) { Text(text, std::strlen(text)); }
  void Number(std::uint64_t value, unsigned minDigits = 1) {
    length += rules::PutDecimal(value, out + length, capacity - length - 1,
                                minDigits);
  }
  void Tenths(double value) {
    length += rules::PutTenths(value, out + length, capacity - length - 1);
  }
};

}  // namespace

// Written out by hand rather than through printf: a plan of many thousand
// lines spends most of its time here.
std::size_t FormatReportLine(char (&buffer)[kReportLineSize], CopyKind kind,
                             FTIME time, FDATE date, std::int64_t size,
                             const char* path) {
  // The date packs the day in bits 0 to 4, the month in 5 to 8 and the years since 1980 above
  // them. 1 June 2024 is 22721: 22721 & 31 is 1, (22721 >> 5) & 15 is 6, and 22721 >> 9 is 44.
  const unsigned month = (date.word >> 5) & 0x0F;
  LineWriter line{buffer, sizeof buffer};
  line.Text("  ", 2);
  line.Text(kKindWords[kind], 9);
  line.Text(" ", 1);
  line.Text(path);
  line.Text(", ", 2);
  line.Number(date.word & 0x1F);
  line.Text(" ", 1);
  line.Text(kMonths[month <= 12 ? month : 0], 3);
  line.Text(" ", 1);
  // The year is shown as counted from 1900: 44 for 2024 becomes 124.
  line.Number((date.word >> 9) + 80u);
  line.Text(", ", 2);
  // Hours are in the top five bits and minutes in the six below; the seconds are not shown. 18880
  // gives 9 and 14, so "9:14".
  line.Number(time.word >> 11);
  line.Text(":", 1);
  line.Number((time.word >> 5) & 0x3F, 2);
  line.Text(size < 0 ? ", -" : ", +", 3);
  // Negating after the cast to unsigned gives the right magnitude even for the smallest 64-bit
  // value, whose negation would overflow as a signed number.
  line.Number(size < 0 ? 0 - static_cast<std::uint64_t>(size)
                       : static_cast<std::uint64_t>(size));
  line.Text(" bytes", 6);
  buffer[line.length] = '\0';
  return line.length;
}

// Writes the body of a copy's line without ending it, so that the outcome can follow through
// ReportLineEnd. A journal error met here is not reported at once, as that would break into the
// unfinished line; ReportText reports it after the ending.
void ReportLine(char (&buffer)[kReportLineSize], CopyKind kind,
                SyncOptions& options, bool journalAnyway, FTIME time,
                FDATE date, std::int64_t size, const char* path,
                bool evenQuiet) {
  ShowHeldHeader();
  // Fetches enter the journal only when the full journal is on or the caller insists; the other
  // kinds enter it whenever one is open.
  const bool journaled =
      options.journalHandle != kNoHandle &&
      (kind != kKindFetching || options.fullJournal != 0 || journalAnyway);
  const bool shown = options.quiet == 0 || evenQuiet;
  // A quiet run without a journal copies thousands of files: no line.
  if (!journaled && !shown) return;
  const std::size_t length =
      FormatReportLine(buffer, kind, time, date, size, path);
  if (journaled) WriteJournal(options, buffer, length);
  if (shown) WriteScreenSafe(buffer, length);
}

// The journal is served before the screen and its error reported last, so the failure message
// comes after the text that met it. A quiet run still writes to the journal.
void ReportText(const char* text, bool toJournal, SyncOptions& options,
                bool evenQuiet) {
  const std::size_t length = std::strlen(text);
  if (toJournal) WriteJournal(options, text, length);
  if (options.quiet == 0 || evenQuiet) WriteScreen(text, length);
  ReportJournalError(options);
}

void ReportCopyError(USHORT code, SyncOptions& options) {
  char line[32];
  // Eleven letters, at most five digits of a USHORT and the line end make 18 bytes, well within
  // the 32.
  LineWriter text{line, sizeof line};
  text.Text("Copy Error ");
  text.Number(code);
  text.Text("\r\n", 2);
  WriteJournal(options, line, text.length);
  if (options.quiet == 0) WriteScreen(line, text.length);
  ReportJournalError(options);
}

void ReportJournalError(SyncOptions& options) {
  if (options.journalError == NO_ERROR || options.journalErrorShown != 0)
    return;
  // Set before the report so that the message appears once in a run. ReportFailure writes to the
  // screen alone and therefore cannot come back here through the broken journal.
  options.journalErrorShown = 1;
  ReportFailure({.lead = "The journal ",
                 .path = options.journalName,
                 .tail = " cannot be written",
                 .code = options.journalError,
                 .then = "; it is not complete"},
                options);
}

namespace {

// Asks again until Y or N is pressed, in either case of letter; other keys have no default
// meaning. The key is kept as an int, so values beyond a character pass the range test unchanged
// and match neither answer.
bool Ask(const char* question, std::size_t length) {
  for (;;) {
    WritePrompt(question, length);
    int key = ReadKey(true);
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    WritePrompt("\n", 1);
    if (key == 'Y') return true;
    if (key == 'N') return false;
  }
}

}  // namespace

bool AskCopy() {
  static constexpr char kQuestion[] = "\t\tDo this copy? (y/n) ";
  return Ask(kQuestion, sizeof kQuestion - 1);
}

bool AskRemoval() {
  static constexpr char kQuestion[] = "\t\tDo this removal? (y/n) ";
  return Ask(kQuestion, sizeof kQuestion - 1);
}

// A code of NO_ERROR means that no call failed but the name is already taken by another file;
// ReportFailure then leaves out the bracket with the code.
void ReportConflictNotKept(const char* path, USHORT code,
                           SyncOptions& options) {
  ReportFailure({.lead = "Both versions could not be kept: ",
                 .path = path,
                 .tail = code == NO_ERROR ? " is another file" : " failed",
                 .code = code,
                 .then = "; each side keeps its own version under the name"},
                options);
}

void ReportConflictInSourceOnly(const char* path, USHORT code,
                                SyncOptions& options) {
  ReportFailure({.lead = "The older version is kept in the source only, as ",
                 .path = path,
                 .tail = ": the medium refuses its name",
                 .code = code},
                options);
}

// A notice, not a failure: it leaves failedCount alone. The two names go out through
// WriteScreenSafe and the fixed words through WriteScreen, hence the separate calls.
void ReportCutShort(const char* path, const char* part) {
  ShowHeldHeader();
  static constexpr char kLead[] = "The copy into ";
  static constexpr char kMiddle[] = " was cut short by an earlier run (";
  static constexpr char kTail[] =
      " beside it is its part); it is taken up again, not removed\n";
  WriteScreen(kLead, sizeof kLead - 1);
  WriteScreenSafe(path, std::strlen(path));
  WriteScreen(kMiddle, sizeof kMiddle - 1);
  WriteScreenSafe(part, std::strlen(part));
  WriteScreen(kTail, sizeof kTail - 1);
}

void ReportSourceEmptied(const char* sourceDir, std::uint32_t count) {
  ShowHeldHeader();
  char line[512];
  LineWriter text{line, sizeof line};
  // An empty directory means the current one and is shown as a dot, so the sentence does not begin
  // with a blank.
  const char* shown = sourceDir[0] != '\0' ? sourceDir : ".";
  text.Text(shown);
  text.Text(" holds none of the ");
  text.Number(count);
  text.Text(
      " files it had when last in step; they are fetched, not removed "
      "from the medium\n");
  // The line is split after the directory's name so that only the name takes the WriteScreenSafe
  // path. This holds only if the name went in whole: LineWriter drops a piece that does not fit,
  // and the split would then fall inside the fixed words.
  const std::size_t shownLength = std::strlen(shown);
  WriteScreenSafe(line, shownLength);
  WriteScreen(line + shownLength, text.length - shownLength);
}

void ReportTooLong(TooLong kind, const char* text, SyncOptions& options) {
  static constexpr char kLead[] = "Path too long, ";
  const char* what = "file skipped";
  switch (kind) {
    case TooLong::kFile:
      break;
    case TooLong::kDirectory:
      what = "directory skipped";
      break;
    case TooLong::kRecord:
      what = "record skipped";
      break;
    case TooLong::kConflictCopy:
      what = "conflict copy not kept";
      break;
    case TooLong::kSourceList:
      what = "source list ends at";
      break;
    case TooLong::kTargetList:
      what = "target list ends at";
      break;
  }
  // Written in pieces instead of through ReportFailure: its bounded line would leave out a text
  // that does not fit, and here the overlong text is what the user needs to see. The failure is
  // therefore counted by hand below.
  ShowHeldHeader();
  WriteScreen(kLead, sizeof kLead - 1);
  WriteScreen(what, std::strlen(what));
  WriteScreen(": ", 2);
  WriteScreenSafe(text, std::strlen(text));
  WriteScreen("\n", 1);
  ++options.failedCount;
}

void ReportCaseTwin(const char* path, bool folder, SyncOptions& options) {
  ReportFailure({.path = path,
                 .tail = folder ? " left out with all it holds: another name "
                                  "there differs from it only in letter case"
                                : " left out: another name there differs from "
                                  "it only in letter case"},
                options);
}

// Gives an empty string, not null, for a code without words, so callers can test the first
// character.
const char* MeaningOf(USHORT code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "the file does not exist";
    case ERROR_PATH_NOT_FOUND:
      return "the path does not exist";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "too many files are open";
    case ERROR_ACCESS_DENIED:
      return "access is denied";
    case ERROR_INVALID_HANDLE:
      return "the handle is not valid";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    case ERROR_INVALID_DRIVE:
      return "the drive does not exist";
    case ERROR_WRITE_PROTECT:
      return "the medium is write-protected";
    case ERROR_NOT_READY:
      return "the drive is not ready";
    case ERROR_WRITE_FAULT:
      return "the device cannot write";
    case ERROR_READ_FAULT:
      return "the device cannot read";
    case ERROR_GEN_FAILURE:
      return "the device does not work";
    case ERROR_SHARING_VIOLATION:
      return "the file is in use";
    case ERROR_INVALID_PARAMETER:
      return "a parameter is not valid";
    case ERROR_INTERRUPT:
      return "interrupted";
    case ERROR_DISK_FULL:
      return "the medium is full";
    case ERROR_FILENAME_EXCED_RANGE:
      return "the name is too long";
    case ERROR_FILE_TOO_LARGE:
      return "the file is too large";
    default:
      return "";
  }
}

// Joins lead, path, tail, code and then into one line on the screen, in a quiet run too, and
// counts a failure. Code 5 adds " (5: access is denied)"; a code that MeaningOf does not know adds
// just its number, and NO_ERROR adds nothing. The journal gets none of it.
void ReportFailure(const Failure& failure, SyncOptions& options) {
  ShowHeldHeader();
  // A journal's name may be as long as its option's value.
  char line[kTextFieldSize + 256];
  LineWriter text{line, sizeof line};
  text.Text(failure.lead);
  // The offsets before and after the path mark the part to be written with WriteScreenSafe. They
  // are taken from the writer's length, not from strlen, so they stay right even if a piece was
  // left out.
  const std::size_t path = text.length;
  text.Text(failure.path);
  const std::size_t pathEnd = text.length;
  text.Text(failure.tail);
  if (failure.code != NO_ERROR) {
    text.Text(" (", 2);
    text.Number(failure.code);
    const char* meaning = failure.codeOnly ? "" : MeaningOf(failure.code);
    if (meaning[0] != '\0') {
      text.Text(": ", 2);
      text.Text(meaning);
    }
    text.Text(")", 1);
  }
  text.Text(failure.then);
  WriteScreen(line, path);
  WriteScreenSafe(line + path, pathEnd - path);
  WriteScreen(line + pathEnd, text.length - pathEnd);
  WriteScreen("\n", 1);
  ++options.failedCount;
}

// codeOnly keeps the number but drops its words, since the sentence already says what is wrong and
// the system's meaning could seem to contradict it.
void ReportNotADirectory(const char* path, USHORT code, SyncOptions& options) {
  ReportFailure({.path = path,
                 .tail = " is a file, not a directory",
                 .code = code,
                 .then = "; -t takes a directory, or a directory and a "
                         "pattern (A:\\*.TXT)",
                 .codeOnly = true},
                options);
}

void ReportSourceMissing(const char* dir) {
  static constexpr char kLead[] = "The source directory ";
  static constexpr char kTail[] =
      " does not exist: create it, or check the path given with -s; no file "
      "can be fetched into it until then\n";
  ShowHeldHeader();
  WriteScreen(kLead, sizeof kLead - 1);
  WriteScreenSafe(dir, std::strlen(dir));
  WriteScreen(kTail, sizeof kTail - 1);
}

// The word comes with its length and need not end in a null character.
void ReportLongOption(const char* word, std::size_t length) {
  static constexpr char kLead[] = "Unknown option ";
  static constexpr char kTail[] =
      ": the options are single letters (-h lists them), and -v shows what "
      "would be copied without copying; nothing was done.\n";
  WriteScreen(kLead, sizeof kLead - 1);
  WriteScreenSafe(word, length);
  WriteScreen(kTail, sizeof kTail - 1);
}

// Conflicts, drives that were not ready, skipped reserved names and a failed screen count as well
// as failedCount, because they are not all reported through ReportFailure.
bool RunFailed(const SyncOptions& options) {
  return options.failedCount != 0 || options.conflictCount != 0 ||
         DrivesNotReady() != 0 || ReservedNamesSkipped() != 0 || ScreenFailed();
}

// "*.*" is joined straight to the source directory, so a directory that is not empty must come
// with its separator.
void ReportHeader(const char* targetSpec, const char* sourceDir) {
  WriteScreen("\nupdate  ", 9);
  WriteScreenSafe(targetSpec, std::strlen(targetSpec));
  WriteScreen("  <--  ", 7);
  WriteScreenSafe(sourceDir, std::strlen(sourceDir));
  WriteScreen("*.*\n", 4);
}

// Keeps the pointers and not the text: both strings must live until the header is shown or another
// one is held. A header still waiting is replaced without being shown.
void HoldHeader(const char* targetSpec, const char* sourceDir) {
  gHeldSpec = targetSpec;
  gHeldSource = sourceDir;
}

// The specification doubles as the flag that a header is waiting. Clearing it makes later calls do
// nothing, so reports can call this freely and the header appears once.
void ShowHeldHeader() {
  if (gHeldSpec == nullptr) return;
  const char* held = gHeldSpec;
  gHeldSpec = nullptr;
  ReportHeader(held, gHeldSource);
}

void ReportLineEnd(LineEnding ending, bool toJournal, SyncOptions& options,
                   bool evenQuiet) {
  // Each ending closes with a newline as its last byte, which is what makes WriteJournal send the
  // gathered line.
  const char* text = "\r\n";
  switch (ending) {
    case LineEnding::kNotAllowed:
      text = ", NOT ALLOWED\r\n";
      break;
    case LineEnding::kBothChanged:
      text = ", BOTH CHANGED\r\n";
      break;
    case LineEnding::kRemovedHere:
      text = ", REMOVED HERE\r\n";
      break;
    case LineEnding::kDone:
      break;
  }
  ReportText(text, toJournal, options, evenQuiet);
}

void ReportSummary(const SyncOptions& options) {
  if (options.quiet == 0) {
    char line[160];
    LineWriter text{line, sizeof line};
    text.Text("\nreplaced ");
    text.Number(static_cast<std::uint64_t>(options.replacedCount));
    text.Text(" files...");
    const struct {
      const char* word;
      std::int32_t count;
    } counts[] = {{"updated ", options.updatedCount},
                  {"fetched ", options.fetchedCount},
                  {"removed ", options.removedCount}};
    for (const auto& c : counts) {
      // The replaced files are named even when there are none, the other counts only when above
      // zero. With 3 replaced and 2 fetched the line reads "replaced 3 files...fetched 2
      // files...".
      if (c.count <= 0) continue;
      text.Text(c.word);
      text.Number(static_cast<std::uint64_t>(c.count));
      text.Text(" files...");
    }
    text.Text("\n");
    WriteScreen(line, text.length);
  }
  // Outside the test for quiet, so a quiet run can still sound at its end.
  if (options.beep != 0) WriteScreen("\a", 1);
}

void ReportSearchFailed(const char* targetSpec, USHORT code,
                        SyncOptions& options) {
  ReportFailure(
      {.path = targetSpec, .tail = " cannot be searched", .code = code},
      options);
}

void ReportNotLookedAt(const char* path, USHORT code, SyncOptions& options) {
  ReportFailure({.path = path, .tail = " cannot be looked at", .code = code},
                options);
}

void ReportSourceNotADirectory(const char* sourceDir, SyncOptions& options) {
  ReportFailure({.lead = "Not a directory in the source, directory skipped: ",
                 .path = sourceDir},
                options);
}

void ReportPairedTwice(const char* mine, const char* other,
                       SyncOptions& options) {
  // Both names are joined into the one path that ReportFailure takes, so that the second also goes
  // through WriteScreenSafe.
  char both[1100];
  LineWriter text{both, sizeof both};
  text.Text(mine);
  text.Text(" and ");
  text.Text(other);
  both[text.length] = '\0';
  ReportFailure(
      {.path = both,
       .tail = " left out: both would be paired with the same source file"},
      options);
}

void ReportFlushFailed(USHORT code, SyncOptions& options) {
  ReportFailure({.lead = "What was copied cannot be written out to its medium",
                 .code = code,
                 .then = "; do not remove the medium yet"},
                options);
}

void ReportJournalNotOpened(const char* name, bool appending, USHORT code,
                            SyncOptions& options) {
  ReportFailure({.lead = "The journal ",
                 .path = name,
                 .tail = appending ? " cannot be opened" : " cannot be created",
                 .code = code,
                 .then = "; the run goes on without it"},
                options);
}

void ReportRecordUnreadable(const char* path, USHORT code,
                            SyncOptions& options) {
  ReportFailure({.lead = "The record ",
                 .path = path,
                 .tail = " cannot be read",
                 .code = code,
                 .then = "; it counts as empty and is left as it is"},
                options);
}

void ReportRecordDamaged(const char* path, SyncOptions& options) {
  // A run that only visualizes does not promise to write the record afresh.
  ReportFailure({.lead = "The record ",
                 .path = path,
                 .tail = " cannot be read whole",
                 .then = options.visualize != 0
                             ? "; it counts as empty"
                             : "; it counts as empty and is written afresh"},
                options);
}

void ReportRecordNotWritten(const char* path, USHORT code,
                            SyncOptions& options) {
  ReportFailure({.lead = "The record ",
                 .path = path,
                 .tail = " cannot be written",
                 .code = code,
                 .then = "; the one before stays"},
                options);
}

void ReportRecordFull(const char* path, std::uint32_t count,
                      SyncOptions& options) {
  char tail[64];
  LineWriter text{tail, sizeof tail};
  text.Text(" is full: ");
  text.Number(count);
  text.Text(" names are not in it");
  tail[text.length] = '\0';
  ReportFailure({.lead = "The record ",
                 .path = path,
                 .tail = tail,
                 .then = "; they are compared as without -k"},
                options);
}

namespace {

// `bytes` as a number of the unit that keeps it under 1024.
void PutAmount(LineWriter& line, double bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB",
                                           "TiB", "PiB", "EiB"};
  // Below 1024 the fraction is cut off and no decimal is shown, so 1023.9 gives "1023 B"; 1536
  // goes on to "1.5 KiB".
  if (bytes < 1024) {
    line.Number(static_cast<unsigned>(bytes));
    line.Text(" B", 2);
    return;
  }
  std::size_t unit = 0;
  double value = bytes / 1024;
  // 1023.95 would round up to "1024.0".
  while (value >= 1023.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  line.Tenths(value);
  line.Text(" ", 1);
  line.Text(kUnits[unit], 3);
}

void PutTimeLeft(LineWriter& line, std::uint64_t remaining, double rate) {
  // Tested before the rate, so a copy with nothing left shows "0:00" even if no time has been
  // measured.
  if (remaining == 0) {
    line.Text("0:00", 4);
    return;
  }
  if (rate <= 0) {
    line.Text("-:--", 4);
    return;
  }
  const double left = static_cast<double>(remaining) / rate;
  constexpr double kLongest = 100.0 * 3600 - 1;
  // The limit is 359999 seconds, or 99:59:59. Testing it first also keeps the conversion to
  // unsigned below within range when the rate is tiny.
  if (left > kLongest) {
    line.Text(">99:59:59", 9);
    return;
  }
  // Rounded up: "0:00 left" only when nothing is.
  auto seconds = static_cast<unsigned>(left);
  // 89.2 seconds become 90 and show as "1:30". The limit is a whole number, so rounding up cannot
  // pass it.
  if (seconds < left) ++seconds;
  if (seconds >= 3600) {
    line.Number(seconds / 3600);
    line.Text(":", 1);
    line.Number(seconds / 60 % 60, 2);
  } else {
    line.Number(seconds / 60);
  }
  line.Text(":", 1);
  line.Number(seconds % 60, 2);
}

}  // namespace

// With 1 MiB of 4 MiB done after two seconds the rate is 512 KiB a second, and the line reads "
// 1.0 MiB of 4.0 MiB, 25%, 512.0 KiB/s, 0:06 left". Without elapsed time the rate counts as 0,
// which PutTimeLeft shows as "-:--".
std::size_t FormatCopyProgress(char (&out)[kProgressLineSize],
                               std::uint64_t done, std::uint64_t total,
                               std::int64_t elapsedMicroseconds) {
  const double seconds = elapsedMicroseconds > 0
                             ? static_cast<double>(elapsedMicroseconds) / 1e6
                             : 0;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // A file that grew while it was copied is done at its expected size.
  unsigned percent = 100;
  // An empty file has done equal to total and so skips the division by zero.
  if (done < total) {
    percent = static_cast<unsigned>(static_cast<double>(done) * 100 /
                                    static_cast<double>(total));
    // For very large sizes done and total can round to the same double, giving 100 with bytes
    // still missing.
    if (percent > 99) percent = 99;
  }
  LineWriter line{out, sizeof out};
  line.Text("  ", 2);
  PutAmount(line, static_cast<double>(done));
  line.Text(" of ", 4);
  PutAmount(line, static_cast<double>(total));
  line.Text(", ", 2);
  line.Number(percent);
  line.Text("%, ", 3);
  PutAmount(line, rate);
  line.Text("/s, ", 4);
  // The subtraction is unsigned: without the test, a file that grew past its expected size would
  // wrap to an enormous remainder.
  PutTimeLeft(line, done < total ? total - done : 0, rate);
  line.Text(" left", 5);
  out[line.length] = '\0';
  return line.length;
}

namespace {

void SayDriveNotReady(char letter, const char* why) {
  char lead[] = "Drive ?: is not ready (";
  // Index 6 is the question mark in the text above. The array is a local copy, so writing into it
  // is allowed.
  lead[6] = letter;
  WriteScreen(lead, sizeof lead - 1);
  WriteScreen(why, std::strlen(why));
  WriteScreen(")\n", 2);
}

void SayReservedName(const char* directory, const char* name) {
  static constexpr char kLead[] = "Name reserved by the system, file skipped: ";
  WriteScreen(kLead, sizeof kLead - 1);
  WriteScreenSafe(directory, std::strlen(directory));
  WriteScreenSafe(name, std::strlen(name));
  WriteScreen("\n", 1);
}

// The platform's own messages take their words from here as soon as the
// program is loaded: before the driver's first line, and in every test
// that links the program's code.
const bool gSayingsSet = [] {
  // Runs while globals are being initialized, before main. The order between source files is not
  // fixed then, so SetPlatformSayings must not depend on another file's global that needs code to
  // initialize it.
  SetPlatformSayings({.driveNotReady = SayDriveNotReady,
                      .reservedName = SayReservedName,
                      .copyProgress = FormatCopyProgress});
  return true;
}();

}  // namespace
