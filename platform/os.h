// The seam between the platform code that every edition shares (the family
// calls, searches, the copy policy, dates, the console's buffer and piped
// keys) and one operating system. Below it, each system has its own files
// (platform/posix/, platform/windows/, the same file names for the same
// concerns) that hold only these primitives and include the system's
// headers; above it nothing does. The types are plain: no name of
// platform.h and no system header, so that an edition's files can include
// this next to their system's headers. Paths are plain strings here too:
// below a directory held for the walk (HoldDirectory) each edition
// resolves them through the held directory, not by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

/// An open native file: a descriptor on POSIX, a handle on Windows.
using File = std::intptr_t;
inline constexpr File kNoFile = -1;

/// A native error number (errno, or the system's last-error code); 0 none.
using Error = int;

/// What was being done when an error came: one error may mean another
/// result depending on it (a missing name is a missing directory to a
/// search).
enum class Op {
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kClose,
  kSeek,
  kTimes,
  kStatus,
  kReplace,
  kRemove,
  kList,
  kFlush,
};

/// The family's result code of `error` during `op`: the one mapping.
std::uint16_t ResultOf(Error error, Op op);

/// How a refused write relates to the room on its medium.
enum class Room {
  kOther,        ///< not about room
  kFull,         ///< the medium (or a quota) is full
  kSizeLimit,    ///< past the largest file the process or medium takes
  kFullOrLimit,  ///< either: the driver says the same for both
};
/// What `error`, from a write or a create, says about room.
Room RoomOf(Error error);
/// True when `error` says that a name to be created is taken already.
bool NameTaken(Error error);

/// A point in time: seconds since 1970-01-01 UTC and nanoseconds. Where a
/// medium keeps local time rather than UTC (FAT on some systems), `local`
/// holds the local clock reading it stores, as seconds since 1970-01-01 as
/// if that reading were UTC, and `hasLocal` says so; the packed date is
/// then that reading, whatever today's offset from UTC.
struct Stamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool hasLocal = false;
  std::int64_t local = 0;
};

/// What a name or an open file is.
enum class Kind { kRegular, kDirectory, kLink, kOther, kUnknown };

/// The facts about a file that the program uses.
struct Facts {
  Kind kind = Kind::kOther;
  std::uint64_t size = 0;
  std::uint64_t footprint = 0;  ///< bytes it takes on its medium
  std::uint64_t ioBlock = 0;    ///< the system's preferred transfer unit
  Stamp write;
  Stamp access;
  std::uint64_t device = 0;  ///< with `inode`, the file's identity
  std::uint64_t inode = 0;
  bool readOnly = false;  ///< nobody may write it
  /// What a replacement keeps (0 if none): the permission bits, or on
  /// Windows the attributes of how it is shown and indexed.
  std::uint32_t permissions = 0;
  /// Where a replacement keeps it (Windows): the creation time, in the
  /// system's own units; 0 if none.
  std::int64_t created = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  /// When its data or status last changed, where the status tells it
  /// (`changeKnown`); elsewhere ChangeOf asks.
  Stamp change;
  bool changeKnown = false;
  /// Its names; 0 once it has none left (removed, or renamed over).
  std::uint32_t links = 1;
  /// False where `inode` was not asked: what a listing or a probe tells on
  /// systems whose listings have no identity (`device` still names the
  /// volume there). SameFile cannot tell such facts apart.
  bool identified = true;
};

/// True when both facts name the same file.
inline bool SameFile(const Facts& a, const Facts& b) {
  return a.device == b.device && a.inode == b.inode;
}

/// The name under which a listing of its directory shows the open `file`,
/// in `name`, where that is the only name it has; false where the system
/// cannot tell or the file has other names (links).
bool ListedNameOf(File file, char* name, std::size_t capacity);

/// Status of `path`; a final symbolic link is followed or not as asked.
Error StatusOf(const char* path, bool followLinks, Facts* facts);
/// Status of `path` itself (a final link not followed), as cheaply as the
/// system tells it: where only an open tells a regular file's identity and
/// the room it takes (Windows), neither is asked (`identified` false,
/// `footprint` its size). For what a copy decides about its destination.
Error QuickStatusOf(const char* path, Facts* facts);
/// Status of an open file.
Error StatusOfFile(File file, Facts* facts);
/// When the open `file`'s data or status last changed, where the system
/// keeps such a time (a write that restores the last-write date moves it
/// all the same); left as it is where the system keeps none.
Error ChangeOf(File file, Stamp* change);

/// How a file is opened; with kAppend every write goes to the end of the
/// file as it is then, whatever others have appended meanwhile.
enum class Access { kRead, kWrite, kReadWrite, kAppend };

/// What other programs may do with a file while it is open, where the
/// system has such a rule.
enum class Share { kDenyNone, kDenyWrite, kDenyRead, kDenyAll };

/// What an open does with an existing and with a missing file.
enum class Disposition {
  kExisting,  ///< opens it; fails when missing
  /// opens it without following a final symbolic link (or reparse point):
  /// such a link fails, or opens as itself, whose status says what it is
  kExistingNoLink,
  kTruncate,   ///< opens and empties it; creates it when missing
  kCreateNew,  ///< creates it; fails when it exists
};

/// Opens `path`. Never blocks on a FIFO or device (their open fails or
/// gives a file whose status says what it is); never gets a controlling
/// terminal; not inherited by other programs. `permissions` are those of a
/// created file before the process's mask.
Error Open(const char* path, Access access, Disposition disposition, File* file,
           std::uint32_t permissions = 0666, Share share = Share::kDenyWrite);
/// Tells without opening it what opening the existing `path` with `access`
/// would give: true, with `error` 0 and its facts (links followed) or with
/// the open's error. False when only an open can tell (not a regular file,
/// or no such check on this system): the caller opens it then. Where other
/// programs' opens may refuse ours (share modes), only the open finds that.
bool Probe(const char* path, Access access, Facts* facts, Error* error);
/// Closes a file; a failure of the final write-back is reported.
Error Close(File file);
/// One read of up to `count` bytes; `got` 0 is the end of the file.
Error Read(File file, void* buffer, std::size_t count, std::size_t* got);
/// One write of up to `count` bytes (`put` may be less); a write that
/// stores nothing is an error (the medium is full).
Error Write(File file, const void* buffer, std::size_t count, std::size_t* put);
/// Writes all of `data`, looping on short writes; `stored` (when given)
/// receives how much was written. Written once over Write, in rules.cc, for
/// the files on both sides.
Error WriteAll(File file, const char* data, std::size_t length,
               std::size_t* stored = nullptr);
/// Moves the position; `method` 0 from the start, 1 current, 2 the end.
Error Seek(File file, std::int64_t distance, int method,
           std::uint64_t* position);
/// Cuts or extends the file to `size`.
Error Truncate(File file, std::uint64_t size);
/// Sets the last-access and last-write times; nullptr leaves one as it is.
Error SetTimes(File file, const Stamp* access, const Stamp* write);
/// The same by name, never following a final symbolic link.
Error SetTimesOf(const char* path, const Stamp& access, const Stamp& write);
/// Told by a copy, after each piece it moves, how many bytes that was.
using CopyProgress = void (*)(std::uint64_t moved);
/// The system's own copy from the current position of `in` to its end, at
/// the current position of `out`; `size` is how much is expected. It moves
/// at most `piece` bytes a call and tells `progress` (never null) of each
/// piece.
/// `unsupported` is set when the system cannot copy between these two: the
/// caller then copies by reading and writing, from where the positions are.
Error KernelCopy(File in, File out, std::uint64_t size, std::size_t piece,
                 CopyProgress progress, bool* unsupported);
/// Watches the open `file` (with `facts` its status) for writes by any
/// program until WritesSeen, where its medium keeps no change time that a
/// write would move (FAT) and the system can watch; false where it does
/// not (the change time, size and last-write time tell there).
bool WatchWrites(File file, const Facts& facts);
/// True when a write to the file that WatchWrites watches was seen since;
/// ends the watch (false when none).
bool WritesSeen();
/// Gives a file that replaces `replaced` its owner and permissions (on
/// Windows its attributes and creation time), where the system has them and
/// they would otherwise differ. Failures are not errors: media without
/// owners refuse them. False when what Replace would give it is not given.
bool KeepOwnerAndPermissions(File file, const Facts& replaced);
/// Renames `from` over `to`, in one step; `kept` when `from` has what it
/// keeps of `to` already (KeepOwnerAndPermissions said so); `hidden` when
/// what it becomes is to be hidden where the system has such a mark.
Error Replace(const char* from, const char* to, bool kept = false,
              bool hidden = false);
/// Removes a file.
Error Remove(const char* path);
/// Makes a directory, with what the system gives a new one.
Error MakeDir(const char* path);
/// Removes an empty directory.
Error RemoveDir(const char* path);
/// Writes everything written to `file` through to its device.
Error FlushFile(File file);
/// Writes everything written to the file system of `directory` through.
Error FlushFileSystemOf(const char* directory);
/// Writes every file system's data through.
void FlushAll();

/// Free room and allocation unit of the medium that holds `directory`.
struct Volume {
  std::uint64_t freeBytes = 0;
  std::uint64_t unit = 0;  ///< what the system calls its block size
};
Error VolumeOf(const char* directory, Volume* volume);
/// The largest file the medium of `directory` takes, where its file system
/// is known to have a limit a copy may reach; 0 when not known.
std::uint64_t LargestFileOn(const char* directory);
/// The largest file this process may write (UINT64_MAX for no limit).
std::uint64_t ProcessFileLimit();

/// A directory being listed; the batch of names lives with the search.
struct Listing {
  File handle = kNoFile;
  std::size_t position = 0;
  std::size_t filled = 0;
  Error error = 0;  ///< why NextName ended, when not at the end
  /// The system's stream of names, where names come one at a time.
  void* stream = nullptr;
  alignas(8) char batch[64 * 1024];
};
/// Starts listing `directory` (never blocking on it).
Error OpenListing(const char* directory, Listing* listing);
/// The next name, with what the listing says it is (kUnknown when it does
/// not say); false at the end, or when the listing fails (its `error`).
bool NextName(Listing* listing, const char** name, Kind* kind);
/// Status of a name of the listed directory, not following links. Where
/// the listing itself tells it, without its identity (`identified` false).
Error StatusInListing(const Listing& listing, const char* name, Facts* facts);
/// The same with the file's identity, asked of the file itself.
Error IdentityInListing(const Listing& listing, const char* name, Facts* facts);
void CloseListing(Listing* listing);
/// True when the medium marks `name` of the listed directory (whose status
/// is `facts`) hidden or system, where its driver tells such marks (FAT's
/// attributes on Linux); false where it tells none, and on systems whose
/// listings leave such names out themselves (Windows).
bool MarkedHidden(const Listing& listing, const char* name, const Facts& facts);
/// Told each name by ListNames, with what the listing says it is (kUnknown
/// where only a status would tell); returns false to stop the listing.
using NameVisitor = bool (*)(void* context, const char* name, Kind kind);
/// Gives each name of `directory` but "." and ".." to `visit`, listing
/// into `room`'s batch: the names alone, where the system lists them more
/// cheaply than a Listing with each entry's facts. The names and their
/// order are a Listing's. An error as OpenListing's, or why it broke off.
Error ListNames(const char* directory, Listing* room, NameVisitor visit,
                void* context);
/// The names `listing` gives from now on will have their status asked in
/// it and be probed for reading under `directory` (a native path, "" for
/// the current directory) next: the system may look at them ahead, on
/// other processors, or keep what a ListNames of `directory` tells of them.
/// What those calls answer stays what they would have answered on their
/// own, taken a moment earlier at most. A null `directory` stops it.
void LookAhead(Listing* listing, const char* directory);
/// How many threads may look ahead: -1 (the default) as the processors
/// allow, 0 none. For tests.
void SetLookAheadHelpers(int helpers);
/// Lets go of what the primitives keep from one call to the next for the
/// run (directories kept open, a look-ahead under way), as at the start;
/// what is the process's (its console, the end of its input) stays.
void ForgetRun();

/// Holds the directory `path` open from this check until LetGoOfDirectory:
/// every call on a path below it starts from it, never from its path
/// again, and a directory between it and the name is opened from it
/// without following a link. Unless `followLinks` (a directory the user
/// named), `path` itself is opened from the held directory above it, if
/// any, and a link there is not followed: it is not held then, and its
/// `facts` say what it is (kind never kDirectory). A directory comes back
/// held, or not where only the right to read it would let it be held:
/// calls below it then start from the held one above, as below any other.
Error HoldDirectory(const char* path, bool followLinks, Facts* facts);
/// Lets go of the directory held last for `path`, if one is.
void LetGoOfDirectory(const char* path);

/// How names find files in a directory.
enum class CaseRule {
  kTells,       ///< letter case tells names apart
  kIgnores,     ///< a name finds its file whatever the case of its letters
  kIgnoresOne,  ///< the same, and no two names differ only in case there
  kAsk,         ///< either; only a look at a name of the directory tells
};
/// The rule of `directory`'s file system (on Windows, the system's own).
CaseRule CaseRuleOf(const char* directory);

/// How a program path ("X:\\DIR\\NAME") became a native one.
enum class PathResult { kOk, kNoDrive, kTooLong };
/// The native path of the first `length` bytes of `path`, in `out`.
PathResult NativePath(const char* path, std::size_t length, char* out,
                      std::size_t capacity);
/// Why drive `letter` (upper case) is not ready, into `why`; false when it
/// is ready. `mapping` is what NativePath said of a path on it.
bool DriveNotReady(char letter, PathResult mapping, char* why,
                   std::size_t capacity);
/// The separator of native paths.
char NativeSeparator();
/// True when the system cannot open a file of directory entry `name` under
/// that name: a device's name ("nul", "con.txt", "com1.c") or one that ends
/// in a dot or a blank, which the system cuts off.
bool NameReserved(const char* name);
/// The directory that the system resolves for the native path of a file,
/// into `directory` (ending in a separator; empty for the current
/// directory), and in `name` where the file's name begins in `path`. A path
/// that names a drive but no directory ("B:NAME") lies in that drive's
/// current directory, not in the process's. False when the directory does
/// not fit or cannot be resolved.
bool SplitFilePath(const char* path, char* directory, std::size_t capacity,
                   const char** name);

/// The offset of local time from UTC at instant `utcSeconds` and whether
/// summer time holds then; false when the system cannot tell.
bool OffsetAt(std::int64_t utcSeconds, long* offset, bool* summer);
/// Changes whenever the time zone setting changes.
std::uint64_t ZoneGeneration();
/// The instant of a local clock reading, as the system resolves a reading
/// that a change of offset makes ambiguous or skips.
std::int64_t InstantOfLocal(int year, int month, int day, int hour, int minute,
                            int second);

/// The command line after the program's name, verbatim, and the
/// environment block ("NAME=value" strings, each ended by a zero, the block
/// by an empty one), in UTF-8 and allocated with malloc, where the system
/// keeps them natively; false where the arguments given to main are the
/// way.
bool NativeCommandLine(char** tail, char** environment);

/// A number of this process, for names of its own.
std::uint64_t ProcessId();
/// The edition's name, for the banner.
const char* EditionName();
/// How the system's text files end a line ("\n" or "\r\n"); the screen's
/// lines end so too, wherever they go.
const char* TextLineEnd();
/// True where the system finds an environment variable by its name in any
/// case.
bool VariableNamesAnyCase();

/// Standard output, for the screen.
File StandardOutput();
/// True when standard error is a terminal (on Windows a console).
bool ErrorIsTerminal();
/// Shows `text` (ASCII, shorter than the terminal's width, no line end) on
/// standard error as the line under the cursor, in place of the one shown
/// there before; `length` 0 takes the line away and leaves the cursor at
/// its start. A signal or a Ctrl-C that ends the run takes it away too.
void ShowErrorLine(const char* text, std::size_t length);
/// Microseconds on a clock that never goes back, from any start.
std::int64_t MonotonicMicroseconds();
/// True when the keys come from a terminal (else from a pipe or a file).
bool InputIsTerminal();
/// One byte of standard input; -1 at its end or on an error.
int ReadInputByte();
/// True when a key typed at the terminal waits to be read. Never changes
/// anything from the background, where the keys are the shell's.
bool TerminalKeyWaiting();
/// One key from the terminal: keys that come as several bytes have values
/// of 256 and above. `text` receives what an echo shows (`*length` bytes,
/// 0 for none). -1 at the end of the input or when the terminal can never
/// be had.
int ReadTerminalKey(char (&text)[4], int* length);
/// Shows `text` also on the terminal the keys come from, when standard
/// output goes elsewhere (a file, a pipe), so the question is seen.
void ShowOnKeyTerminal(const char* text, std::size_t length);

/// Start of the run: standard handles, the stop hooks, the terminal's
/// restoring at the end. `atEnd` runs at a normal end before the terminal
/// is given back.
void Start(void (*atEnd)());
/// The temporary of the copy under way, removed if a signal ends the run
/// (nullptr: none). The text must stay as it is while guarded.
void GuardTemporary(const char* path);
/// A file being rewritten in place, dated `epoch` if a signal ends the run
/// so that its part never passes for a complete copy (nullptr: none), and
/// then renamed to `name` when one is given (it was put out of sight under
/// `path` while it is rewritten).
void GuardInPlace(const char* path, const Stamp& epoch,
                  const char* name = nullptr);

/// A stop (a signal, Ctrl-C) that ends the run while it waits for a key
/// runs `hook` first (nullptr: nothing), while the run is known to be in
/// no other work of its own: what it must not lose is written then.
void AtStopWhileWaiting(void (*hook)());
/// The run waits for a key from now on (true) or no longer (false). Once a
/// stop has run the hook, the run does not go on after the wait.
void WaitingForKey(bool waiting);
/// A file that only this run made and holds (a lock), removed if a signal
/// ends the run (nullptr: none). The text must stay as it is while guarded.
void GuardLock(const char* path);

/// The name of this computer, in UTF-8, for messages;
/// TARNIS_COMPUTER, when set, stands in for it (for tests only). False
/// when the system does not tell or it does not fit.
bool ComputerName(char* out, std::size_t capacity);
/// What tells this computer from every other, in UTF-8 (the system's
/// machine id, else its name); TARNIS_COMPUTER_ID, when set, stands in for
/// it (for tests only). False when the system does not tell or it does not
/// fit.
bool ComputerIdentity(char* out, std::size_t capacity);
/// True unless process `id` of this computer is known to have ended.
bool ProcessRunning(std::uint64_t id);
/// Waits about `milliseconds`.
void Pause(int milliseconds);
/// The absolute form of the native path `path` (links resolved where it
/// exists), without a final separator unless it is a root.
Error FullPath(const char* path, char* out, std::size_t capacity);
/// Marks `path` hidden where the system has such a mark (Windows); a name
/// that starts with a dot is all it takes elsewhere.
Error Hide(const char* path);

}  // namespace os
