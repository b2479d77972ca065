// What the run says about single files: report lines, their suffixes,
// copy errors and the question before a change of the source. Screen text
// goes out unless quiet; journal text is the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "options/options.h"

/// Room for the longest report line: a 255-byte path and a 64-bit size.
inline constexpr std::size_t kReportLineSize = 320;

/// Kinds of copy; the value is the index of their word.
enum CopyKind { kKindUpdating = 0, kKindReplacing = 1, kKindFetching = 2 };

/// Formats the line for one planned copy into `buffer` and writes it to the
/// journal (unless a fetch that is not journaled) and to the screen.
void ReportLine(char (&buffer)[kReportLineSize], CopyKind kind, SyncOptions& options,
                bool journalAnyway, FTIME time, FDATE date,
                std::int64_t size, const char* path);

/// Formats a report line without writing it; returns its length.
std::size_t FormatReportLine(char (&buffer)[kReportLineSize], CopyKind kind,
                             FTIME time, FDATE date, std::int64_t size,
                             const char* path);

/// Writes `text` to the screen unless quiet, and to the journal when asked.
void ReportText(const char* text, bool toJournal, SyncOptions& options);

/// Sends on what the journal was given after its last line end; the rest
/// goes out as each line is complete, in one write.
void SendJournalLine(const SyncOptions& options);

/// Reports a failed copy with its result code, always in the journal.
void ReportCopyError(USHORT code, SyncOptions& options);

/// Asks "Do this copy?" until the answer is y or n; true for yes.
bool AskCopy();

/// Writes text that may hold names from the disk: control characters
/// (C0, DEL, C1 whether in UTF-8 or as a lone byte) show as '?'.
void WriteScreenSafe(const char* text, std::size_t length);

/// Tells the user that an entry or a name was left out because it does not
/// fit a path buffer. Shown even when quiet: something was not synchronised.
void ReportTooLong(const char* what, const char* text);
