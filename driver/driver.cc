#include "driver/driver.h"

#include <cstring>

#include "options/parser.h"
#include "report/report.h"
#include "sync/sync.h"

namespace {

void WriteBlockText(const char* text) {
  WriteScreen(text, std::strlen(text));
  WriteScreen("\n", 1);
}

constexpr const char* kLicenseBlocks[] = {
    "Tarnis, copyright (c) 2026 the Tarnis developers.\n",
    "Permission is hereby granted, free of charge, to any person obtaining a\n"
    "copy of this software and associated documentation files (the\n"
    "\"Software\"), to deal in the Software without restriction, including\n"
    "without limitation the rights to use, copy, modify, merge, publish,\n"
    "distribute, sublicense, and/or sell copies of the Software, and to\n"
    "permit persons to whom the Software is furnished to do so, subject to\n"
    "the following conditions:\n",
    "The above copyright notice and this permission notice shall be included\n"
    "in all copies or substantial portions of the Software.\n",
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, "
    "EXPRESS\n"
    "OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF\n"
    "MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT.\n"
    "IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY\n"
    "CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT,\n"
    "TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE\n"
    "SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.\n",
    "You may give Tarnis away and pass it on under these terms; keep this\n"
    "notice with every copy.\n",
};

constexpr const char kUsageFirst[] =
    "Tarnis [options]\n"
    "  Tarnis updates a source and target directories so that all required "
    "files\n"
    "  are the same. If no options are specified the Environment variable "
    "TARNIS\n"
    "  is used to supply the options.\n";

constexpr const char kUsageSecond[] =
    "  -s  source path (don't include file name) <defaults to \"*.*\">\n"
    "  -t  target path (file name with wild cards only) <defaults to A:\\>\n"
    "  -a  don't ask before updating source.\n"
    "  -u  don't update the source directory\n"
    "  -c  don't copy files that are on target but not on source\n"
    "  -r  don't update target.\n"
    "  -b  beep when done\n"
    "  -v  visualize the process only, don't actually copying anything\n"
    "  -d  don't show date time of changed file\n"
    "  -e  use environment options with these options, environment has "
    "precedence\n"
    "  -j  journal file, create journal file of copies <defaults to "
    "tarnis.jnl>\n"
    "  -n  journal file, append to journal file\n"
    "  -l  display License\n"
    "  -w  walk the subdirectories of each target directory too\n"
    "  -k  keep track of both sides: the side that changed wins, conflicts "
    "keep both\n"
    "  -?  display this help\n"
    "  -f  journal the fetches that are not allowed (-c) too\n"
    "  -q  quiet: show only the questions and what failed\n"
    "  -h  display this help\n"
    "  -i  ignore files (with -w folders) whose names match <e.g. "
    "-i*.tmp,Thumbs.db>\n"
    "\n"
    "  example : tarnis /j/cb /Ta:\\tarnis\n";

// A value cut to fit would name another path, and the defaults would name
// another pair: either way the wrong files would be synchronised.
void ReportOverlong(const char* what) {
  static constexpr char kLead[] = "The value of ";
  static constexpr char kTail[] = " is too long; nothing was done.\n";
  WriteScreen(kLead, sizeof kLead - 1);
  WriteScreen(what, std::strlen(what));
  WriteScreen(kTail, sizeof kTail - 1);
}

bool Overlong(const SyncOptions& options) {
  if (options.overlongLetter == 0) return false;
  char what[] = "option ' ' (more than 1023 characters)";
  what[8] = options.overlongLetter;
  ReportOverlong(what);
  return true;
}

// The journal the options ask for, in options.journalHandle. A run left
// without the record it asked for says so, and goes on.
void OpenJournal(SyncOptions& options) {
  if (options.journal == 0) return;
  HFILE journal = kNoHandle;
  USHORT result = NO_ERROR;
  if (options.journalAppend != 0) {
    // Another run may append to the same journal at the same time.
    result = OpenForAppending(&journal, options.journalName);
    // -n asks to append to a journal if there is one.
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND)
      return;
    if (result == NO_ERROR) {
      std::uint64_t end = 0;
      result = SeekFile(journal, 2, &end, 0);
      // Written from its start, the journal would lose what it holds.
      if (result != NO_ERROR) CloseFile(journal);
    }
  } else {
    result =
        CreateOrReplace(kModeReadWriteDenyWrite, &journal, options.journalName);
  }
  if (result != NO_ERROR) {
    ReportJournalNotOpened(options.journalName, options.journalAppend != 0,
                           result, options);
    return;
  }
  options.journalHandle = journal;
}

void CloseJournal(SyncOptions& options) {
  if (options.journalHandle == kNoHandle) return;
  const USHORT result = CloseFile(options.journalHandle);
  options.journalHandle = kNoHandle;
  // The last write-back of what the journal was given may fail at its close.
  if (result != NO_ERROR && options.journalError == NO_ERROR)
    options.journalError = result;
  ReportJournalError(options);
}

// What the run ends with once its screen is out: a screen that could not be
// written is a failure too.
int Ended(int status) {
  FlushScreen();
  return status == kStatusDone && ScreenFailed() ? kStatusFailed : status;
}

}  // namespace

void ShowBanner() {
  static constexpr char kHead[] =
      "\nTarnisade, v" TARNIS_VERSION_TEXT
      "\nDOS 3.0+ and OS/2 1.0+ compatible (FAPI mode)\n";
  static constexpr char kTail[] =
      " edition; -h shows the options, -l the licence\n";
  const char* edition = EditionName();
  WriteScreen(kHead, sizeof kHead - 1);
  WriteScreen(edition, std::strlen(edition));
  WriteScreen(kTail, sizeof kTail - 1);
  WriteScreen("\n", 1);
}

void ShowLicense() {
  for (const char* block : kLicenseBlocks) WriteBlockText(block);
}

void ShowUsage() {
  WriteBlockText(kUsageFirst);
  WriteBlockText(kUsageSecond);
}

void FlushKeyboard() {
  while (KeyWaiting()) ReadKey(false);
}

namespace {

// A long option read as letters would run what was meant as a plan
// ('--dry-run' holds r, u and n): the run does nothing.
bool RefusesLongOption(const char* text) {
  std::size_t length = 0;
  const char* word = text == nullptr ? nullptr : LongOptionIn(text, &length);
  if (word == nullptr) return false;
  ReportLongOption(word, length);
  return true;
}

// Reads the options of the command line `tail` (nullptr: none) and of the
// variable where they say so; false when they cannot be used, which is
// said.
bool ReadOptions(const char* tail, SyncOptions& options) {
  // The variable's value, 1024 characters and a terminator; parsed into the
  // record's own fields, so nothing is kept in it after the call.
  char environmentValue[kTextFieldSize + 1];

  if (RefusesLongOption(tail)) return false;
  if (tail != nullptr)
    ParseOptions(tail, options);
  else
    options.useEnvironment = 1;
  if (options.useEnvironment != 0) {
    bool tooLong = false;
    GetEnvValue("TARNIS", environmentValue, kTextFieldSize, &tooLong);
    if (tooLong) {
      ReportOverlong("TARNIS (more than 1024 characters)");
      return false;
    }
    if (RefusesLongOption(environmentValue)) return false;
    ParseOptions(environmentValue, options);
    if (tail != nullptr) ParseOptions(tail, options);
  }
  if (Overlong(options)) return false;
  if (options.strayText != 0) {
    // The options after the stray word are lost, and with them perhaps a -v
    // or a path: going on with what was read would copy the wrong way.
    static constexpr char kStray[] =
        "The options after the stray text were not read; nothing was done.\n";
    WriteScreen(kStray, sizeof kStray - 1);
    return false;
  }
  return true;
}

}  // namespace

int RunProgramOn(SyncOptions& options) {
  DosGetVersion(&options.osVersion);
  const char* tail = GetArgumentTail();
  // What users of any command expect, taken only when it is the whole line.
  if (tail != nullptr && std::strcmp(tail, "--help") == 0) {
    ShowUsage();
    return Ended(kStatusDone);
  }
  if (tail != nullptr && std::strcmp(tail, "--version") == 0) {
    ShowBanner();
    return Ended(kStatusDone);
  }
  if (!ReadOptions(tail, options)) return Ended(kStatusUnusable);

  if (options.quiet == 0) ShowBanner();
  if (options.license != 0) {
    ShowLicense();
    return Ended(kStatusDone);
  }
  if (options.help != 0) {
    ShowUsage();
    return Ended(kStatusDone);
  }

  OpenJournal(options);
  // A half-written journal in a synchronised directory is no file to copy.
  if (options.journalHandle != kNoHandle) KeepOutOfSync(options.journalHandle);

  FlushKeyboard();
  // A quiet run shows no report lines, and no copy's progress either.
  ShowCopyProgress(options.quiet == 0);
  SyncAll(options);
  SendJournalLine(options);
  CloseJournal(options);
  return Ended(RunFailed(options) ? kStatusFailed : kStatusDone);
}

int RunProgram() { return RunProgramOn(gSyncOptions); }
