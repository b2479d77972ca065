// The services the program asks of its operating system: the file, search,
// environment and version calls of the family API under their published
// names, the program's thin wrappers over them, and the console. Every
// routine returns the platform's 16-bit result code (0 for success). What
// every edition shares is written once above a private seam (os.h); below
// it each operating system has its own files, chosen by the build, and
// nothing else includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using HFILE = std::uint16_t;
using HDIR = std::uint16_t;

/// Result codes, the family API's own numbers.
inline constexpr USHORT NO_ERROR = 0;
inline constexpr USHORT ERROR_FILE_NOT_FOUND = 2;
inline constexpr USHORT ERROR_PATH_NOT_FOUND = 3;
inline constexpr USHORT ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr USHORT ERROR_ACCESS_DENIED = 5;
inline constexpr USHORT ERROR_INVALID_HANDLE = 6;
inline constexpr USHORT ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr USHORT ERROR_INVALID_DRIVE = 15;
inline constexpr USHORT ERROR_NO_MORE_FILES = 18;
inline constexpr USHORT ERROR_WRITE_PROTECT = 19;
inline constexpr USHORT ERROR_NOT_READY = 21;
inline constexpr USHORT ERROR_WRITE_FAULT = 29;
inline constexpr USHORT ERROR_READ_FAULT = 30;
inline constexpr USHORT ERROR_GEN_FAILURE = 31;
inline constexpr USHORT ERROR_SHARING_VIOLATION = 32;
inline constexpr USHORT ERROR_INVALID_PARAMETER = 87;
inline constexpr USHORT ERROR_INTERRUPT = 95;
inline constexpr USHORT ERROR_BUFFER_OVERFLOW = 111;
inline constexpr USHORT ERROR_DISK_FULL = 112;
inline constexpr USHORT ERROR_FILENAME_EXCED_RANGE = 206;
/// A file larger than the medium or the process may write, however much
/// room there is.
inline constexpr USHORT ERROR_FILE_TOO_LARGE = 223;

/// No code of the family's: the file to be copied was not, or no longer,
/// the one compared, or it changed while it was copied. Nothing was copied;
/// the caller takes the file up afresh.
inline constexpr USHORT kFileChanged = 0xFFFE;

/// Handle value that names no open file or search.
inline constexpr HFILE kNoHandle = 0xFFFF;

/// Packed file date: bits 0-4 day, 5-8 month, 9-15 years since 1980.
/// Numeric order of `word` is date order.
struct FDATE {
  USHORT word;
};

/// Packed file time: bits 0-4 two-second units, 5-10 minutes, 11-15 hours.
struct FTIME {
  USHORT word;
};

/// Level-1 file information. Sizes are 64 bits wide here so that files of
/// 4 GiB and more keep their true size.
struct FILESTATUS {
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  std::uint64_t cbFile;
  std::uint64_t cbFileAlloc;
  USHORT attrFile;
  /// The file's identity where the system keeps one (device and inode, or
  /// volume serial and file index); both 0 when not known.
  std::uint64_t idVolume;
  std::uint64_t idFile;
};

/// One directory-search result. It starts with the level-1 information, so a
/// found entry can be handed on wherever dates to apply are wanted.
struct FILEFINDBUF : FILESTATUS {
  UCHAR cchName;
  char achName[256];
};

/// Open flags and modes the program uses.
inline constexpr USHORT kOpenExisting = 0x0001;
inline constexpr USHORT kCreateOrTruncate = 0x0012;
inline constexpr USHORT kModeReadDenyWrite = 0x0020;
inline constexpr USHORT kModeReadWriteDenyWrite = 0x0022;
/// Appending (access 3, not the family's), others free to append too.
inline constexpr USHORT kModeAppendDenyNone = 0x0043;

/// Start of the run: keeps the arguments and the environment for DosGetEnv,
/// and arranges that the console is restored and a copy under way is removed
/// however the run ends.
void PlatformStart(int argc, char** argv, char** envp);
/// PlatformStart with the blocks made from `argv` and `envp` even where the
/// system keeps its own command line (Windows): for tests of the parser.
void PlatformStartFromArguments(int argc, char** argv, char** envp);
/// The edition's name ("POSIX"), for the banner.
const char* EditionName();
/// True where "/" separates the directories of a native path (POSIX), so
/// that an absolute path starts with it.
bool SlashSeparatesDirectories();
/// True where the system finds an environment variable by its name in any
/// case (Windows).
bool VariableNamesAnyCase();

/// Opens or creates `name`; `action` receives what was done (1 existed,
/// 2 created, 3 replaced). Only non-regular files fail with 5; never blocks.
USHORT DosOpen(const char* name, HFILE* handle, USHORT* action, ULONG size,
               USHORT attribute, USHORT openFlag, USHORT openMode,
               ULONG reserved);
/// Reads up to `count` bytes; `actual` 0 means the end of the file.
USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* actual);
/// Writes `count` bytes; `written` tells how many were stored.
USHORT DosWrite(HFILE handle, const void* buffer, USHORT count,
                USHORT* written);
/// Moves the file position; method 0 from the start, 1 current, 2 the end.
USHORT DosChgFilePtr(HFILE handle, std::int64_t distance, USHORT method,
                     std::uint64_t* newPosition);
/// Closes a file; a failure of the final write-back is reported.
USHORT DosClose(HFILE handle);
/// Flushes to its device what the run has written; 0xFFFF means all of it.
USHORT DosBufReset(HFILE handle);

/// Attribute of a directory, in a search's attribute and in `attrFile`.
inline constexpr USHORT FILE_DIRECTORY = 0x0010;
/// With FILE_DIRECTORY, a search's attribute that returns directories alone.
inline constexpr USHORT MUST_HAVE_DIRECTORY = 0x1000;

/// Starts a search for `pattern` (a path whose last component may hold
/// wildcards). `dir` 0xFFFF asks for a new handle. Attribute 0 returns
/// regular files only, never hidden ones; FILE_DIRECTORY with
/// MUST_HAVE_DIRECTORY returns real directories only (no link, junction or
/// hidden one, nor "." and ".."). One entry per call.
USHORT DosFindFirst(const char* pattern, HDIR* dir, USHORT attribute,
                    FILEFINDBUF* buffer, USHORT bufferLength, USHORT* count,
                    ULONG reserved);
/// Delivers the next entry of a search; 18 when there are no more.
USHORT DosFindNext(HDIR dir, FILEFINDBUF* buffer, USHORT bufferLength,
                   USHORT* count);
/// The files the search `dir` gives next will be opened for reading by the
/// same names in `namesakes` (a program directory, ending in a separator
/// or empty): the system may look at them ahead. Changes no answer.
void LookAhead(HDIR dir, const char* namesakes);
/// What LookAhead learns for PairOf alone, without looking ahead: for a
/// search of directories.
void PairNames(HDIR dir, const char* namesakes);
/// The entry a search would give for the one file `path` names, a final
/// link not followed; ERROR_FILE_NOT_FOUND when a search would give none.
USHORT FindFile(const char* path, FILEFINDBUF* buffer);
/// How an entry of a search pairs with its namesake (see LookAhead).
struct CasePairing {
  char namesake[256];  ///< the namesake's name: the entry's, or its spelling
  int here;   ///< names the search may give equal to it but for letter case,
              ///< itself included
  int there;  ///< names of the namesakes' directory equal to it but for case
  bool thereFirst;  ///< the first entry of the search to meet those names
};
/// What `name`, an entry of the search `dir`, pairs with where names pair
/// with their namesakes (given to LookAhead) without regard to letter case:
/// on Windows always, elsewhere where either directory's file system does
/// not tell case apart. Elsewhere the name itself, `here` 1 and `there` 0.
void PairOf(HDIR dir, const char* name, CasePairing* pairing);
/// The `index`-th name of the search's namesakes' directory that is equal
/// to `name` but for letter case; false past the last.
bool CaseTwin(HDIR dir, const char* name, int index, char (&twin)[256]);
/// Ends a search and frees what it held.
USHORT DosFindClose(HDIR dir);

/// Level-1 information of an open file.
USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* buffer,
                    USHORT bufferLength);
/// Sets the last-write and last-access stamps of an open file from `buffer`;
/// a date and time of zero leave that stamp as it is.
USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* buffer,
                      USHORT bufferLength);
/// Copies `from` over `to` (option 1 replaces an existing `to`) with its
/// last-write time. `to` is replaced whole or left as it was.
USHORT DosCopy(const char* from, const char* to, USHORT option, ULONG reserved);
/// The one rule of "still the same file": `now` describes the file that
/// `before` was taken of, in the state it had then, when both have the same
/// last-write date and time, as this record packs them, and the same size,
/// and, where both carry an identity (volume and file number), the same
/// identity. A record that carries none (what a listing without identities
/// tells) is held to the file's state alone.
bool SameFileState(const FILESTATUS& before, const FILESTATUS& now);
/// True when the file at `path`, a final link followed, is still the file
/// `compared` describes (SameFileState).
bool StillAsCompared(const char* path, const FILESTATUS& compared);

/// DosCopy of the very file that `compared` describes, as its search or
/// DosQFileInfo found it: `from` is opened without following a final link
/// (a link is read through only to that same file) and must have its
/// identity, date and size, and stay unchanged while it is copied. Just
/// before the copy takes its place, `to` must still be the file
/// `overwritten` describes (a link there counts by the file it leads to),
/// or, when that is null, still have no file. Otherwise nothing is copied
/// (a destination rewritten in place is left dated 1980) and the result is
/// kFileChanged. The copy gets `dates` as DosSetFileInfo would set them,
/// or, when that is null, the exact stamps of `from`.
USHORT CopyCompared(const char* from, const FILESTATUS& compared,
                    const char* to, const FILESTATUS* overwritten,
                    const FILESTATUS* dates);
/// Lets a DosCopy that runs for more than about a second show how far it
/// has come, on a line of standard error when that is a terminal, erased
/// before the screen shows anything else and when the copy ends. Off until
/// a run that is not quiet asks for it.
void ShowCopyProgress(bool show);

/// The system version word: major version in the high byte.
USHORT DosGetVersion(USHORT* version);
/// The environment block ('NAME=value' strings ended by an empty one) and the
/// command-line block (program name, zero, argument string, zero).
USHORT DosGetEnv(const char** environment, const char** commandLine);

/// The run's own open file `handle` (its journal) takes no part in the
/// synchronisation: searches never return it, and IsKeptOut tells it apart
/// whatever name it is opened by.
void KeepOutOfSync(HFILE handle);
/// True when the open file `handle` is the file given to KeepOutOfSync.
bool IsKeptOut(HFILE handle);
/// True when `name` is the file given to KeepOutOfSync (for a name that
/// cannot be opened while the run holds it, as with share modes).
bool IsKeptOutName(const char* name);
/// How many drive letters the run found not ready. Each is reported once, on
/// the screen, when a path first names it.
int DrivesNotReady();
/// Closes what a run left open and forgets all that it kept (run_state.h),
/// as at the start of the process: a second run in the same process is
/// then a run of its own. A run of the program never needs it.
void ResetRun();
/// How many times a search left out a file whose name the system reserves
/// ("nul", "con.txt", a name ending in a dot). Each such path is said once,
/// on the screen, also when quiet.
int ReservedNamesSkipped();
/// True when `path` names a drive that the run found not ready (and said
/// so): what fails on it needs no word of its own.
bool DriveNotReadyFor(const char* path);

/// Opens an existing file (open flag 0x0001).
USHORT OpenExisting(USHORT mode, HFILE* handle, const char* name);
/// Creates a file or truncates an existing one (open flag 0x0012).
USHORT CreateOrReplace(USHORT mode, HFILE* handle, const char* name);
/// Opens an existing file for appending: every write goes to its end as it
/// is then, so that runs appending at once never overwrite each other.
USHORT OpenForAppending(HFILE* handle, const char* name);
/// DosRead under the program's name.
USHORT ReadBlock(HFILE handle, USHORT count, void* buffer, USHORT* actual);
/// DosWrite under the program's name.
USHORT WriteBlock(HFILE handle, USHORT count, const void* buffer,
                  USHORT* written);
/// DosChgFilePtr under the program's name.
USHORT SeekFile(HFILE handle, USHORT method, std::uint64_t* newPosition,
                std::int64_t distance);
/// DosClose under the program's name.
USHORT CloseFile(HFILE handle);

/// Writes text to standard output. Output is buffered; it reaches the screen
/// before every key is read and at the end of the run. A line end, "\n" or
/// "\r\n" given whole in one call, reaches it as the system's text files
/// end lines: "\n" on POSIX, "\r\n" on Windows.
void WriteScreen(const char* text, std::size_t length);
/// Writes text that may hold names from the disk or the user as WriteScreen
/// does, every control a terminal would obey shown as '?': C0 and DEL, C1
/// in UTF-8 (U+0080..U+009F) and the lone bytes 0x80..0x9F, which a
/// terminal of 8-bit controls takes as C1. Other bytes that are no UTF-8
/// (0xA0..0xFF, letters of an 8-bit code page) pass as they are; a journal
/// takes the bytes unchanged.
void WriteScreenSafe(const char* text, std::size_t length);
/// Sends buffered screen output on.
void FlushScreen();

/// Room for the progress line of a copy and its terminator: it fits 79
/// columns.
inline constexpr std::size_t kProgressLineSize = 80;

/// What the platform finds and tells the user itself, as facts; the words
/// are the program's (report/ sets them), so that one file holds them all.
struct PlatformSayings {
  /// Drive `letter` is not ready, for the reason `why`.
  void (*driveNotReady)(char letter, const char* why);
  /// The file `name` of `directory` has a name the system reserves and is
  /// left out of its search.
  void (*reservedName)(const char* directory, const char* name);
  /// Writes into `out` the progress line of a copy that has moved `done` of
  /// its `total` bytes in `elapsedMicroseconds`; its length.
  std::size_t (*copyProgress)(char (&out)[kProgressLineSize],
                              std::uint64_t done, std::uint64_t total,
                              std::int64_t elapsedMicroseconds);
};
/// Sets what the platform says with; until then it says nothing.
void SetPlatformSayings(const PlatformSayings& sayings);
/// What the platform says with now.
const PlatformSayings& Sayings();
/// True when some screen output could not be written (standard output a
/// full medium or a closed pipe): the run goes on, and ends with status 1.
bool ScreenFailed();
/// True when a key has been typed and not yet read (never for a pipe).
bool KeyWaiting();
/// Reads one key, echoing it when asked. A key the terminal sends as several
/// bytes is one key; its value is then 256 or above. At the end of the input
/// the answer is 'N'; from a pipe or a file, line ends are passed over and
/// any other byte than y or n is 'N' too (and echoed so). A run in the
/// background waits, stopped, until it is in the foreground; one that can never
/// get there answers 'N'.
int ReadKey(bool echo);
/// Writes text of a question as WriteScreen does and, when standard output
/// is not a terminal but standard input is, at once on that terminal too
/// (ReadKey's echo as well), so that the question is seen where it is
/// answered.
void WritePrompt(const char* text, std::size_t length);

/// Maps a native error number (errno on POSIX) to the platform's result
/// code.
USHORT ErrorFromErrno(int error);
/// Case-insensitive wildcard match of a file name against a pattern ('*',
/// '?', and a trailing ".*" that also matches names without a dot).
bool MatchWildcard(const char* pattern, const char* name);
/// Packs a time in seconds since the epoch into local FDATE and FTIME,
/// clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
void PackTime(std::int64_t seconds, FDATE* date, FTIME* time);
/// The local time in seconds since the epoch that a FDATE and FTIME name.
std::int64_t UnpackTime(FDATE date, FTIME time);
/// Turns a program path into a host path: "\\" becomes "/", a drive prefix
/// "X:" becomes the directory in TARNIS_DRIVE_X. Fails with 15 for an
/// unmapped drive and 206 when the result does not fit.
USHORT HostPath(const char* path, char* out, std::size_t capacity);
/// Removes a file.
USHORT DosDelete(const char* name, ULONG reserved);
/// Looks beside `path` for the hidden parts that copies of this program cut
/// short left of its name (a file rewritten in place is held under such a
/// name while it has only part of its data) and removes those last written
/// before this run began; one written since may be another run's at work.
/// True when there was one, its name in `part`.
bool ClearPartsOf(const char* path, char (&part)[256]);
/// Makes a directory; fails when the name is taken.
USHORT DosMkDir(const char* name, ULONG reserved);
/// Removes an empty directory.
USHORT DosRmDir(const char* name, ULONG reserved);

/// Which file a name stands for: the same for every name of one file
/// (device and inode, or volume and file id).
struct FILEID {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
};
inline bool SameFileId(const FILEID& a, const FILEID& b) {
  return a.volume == b.volume && a.file == b.file;
}
/// What a name is, a final link not followed.
enum class PathKind { kFile, kDirectory, kOther };
/// What `name` is and which file; fails as a search would when it is
/// missing (2 or 3). A name ending in a separator is its directory.
USHORT IdentifyPath(const char* name, PathKind* kind, FILEID* id);

/// Holds the directory `path` open, from this check on until
/// LetGoOfDirectory, for the walk: every call on a path below it goes
/// through the held directory, never through its path again, so that a
/// directory moved away and replaced by a link while the run is in it is
/// never followed (the calls fail, or the system refuses the move). Unless
/// `listed` (a directory the user named, links followed), `path` is opened
/// from the held directory above it and a link is not followed. Tells what
/// it is as IdentifyPath does; LetGoOfDirectory follows for a directory.
USHORT HoldDirectory(const char* path, bool listed, PathKind* kind, FILEID* id);
/// Lets go of the directory held last for `path`, if one is.
void LetGoOfDirectory(const char* path);

/// The name of this computer, for messages (TARNIS_COMPUTER, for tests
/// only, stands in for it); 0 or the code of why it is not known.
USHORT ComputerName(char* out, std::size_t capacity);
/// What tells this computer from every other: on POSIX /etc/machine-id,
/// else /var/lib/dbus/machine-id, else the host name; on Windows the
/// MachineGuid of the installation, else the computer's name
/// (TARNIS_COMPUTER_ID, for tests only, stands in for it). 0 or the code of
/// why it is not known.
USHORT ComputerIdentity(char* out, std::size_t capacity);
/// The number of this process on this computer.
std::uint64_t ProcessNumber();
/// True unless process `id` of this computer is known to have ended.
bool ProcessRunning(std::uint64_t id);
/// Waits about `milliseconds`.
void Pause(int milliseconds);
/// A stop (a signal, Ctrl-C) that ends the run while it waits for the
/// answer to a question runs `write` first (nullptr: nothing), on the run's
/// state as it is then; the run ends as before once it returns.
void AtStopWhileAsking(void (*write)());
/// Creates `lock` (a program path that must not exist) holding `length`
/// bytes of `content`: made by one run at a time, it says that this run
/// alone writes what it guards. A signal that ends the run removes it. One
/// at a time. Fails when it is there, with a code that tells only that
/// the create failed: whether it is there, its reader tells.
USHORT CreateLock(const char* lock, const char* content, std::size_t length);
/// Removes the lock that CreateLock made; nullptr only forgets it (another
/// run has taken it over).
void DropLock(const char* lock);
/// The full native path of the program path `path` (a directory, links
/// resolved where it exists), so that it names the same place from any
/// current directory.
USHORT FullPathOf(const char* path, char* out, std::size_t capacity);
/// Creates `temporary` (a program path that must not exist) for writing a
/// new version of a file whole; a signal that ends the run before
/// PutInPlace or DropTemporary removes it. One at a time.
USHORT CreateTemporary(const char* temporary, HFILE* handle);
/// Renames the closed `temporary` over `name` in one step, hidden where the
/// system has such a mark when `hidden`; on failure both stay as they were
/// and the temporary is still to be dropped.
USHORT PutInPlace(const char* temporary, const char* name, bool hidden);
/// Removes `temporary`, written or not.
void DropTemporary(const char* temporary);
