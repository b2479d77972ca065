// What the POSIX files ask of posix/held.cc and posix/ahead.cc: the
// directories held for the walk and those kept open for the files read
// next, the count of the run's own changes, and the answers that helper
// threads found ahead of a listing. Only the POSIX files below the seam of
// os.h include this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "platform/os.h"

namespace os {

/// Where a call on a native path starts: the directory that its *at call
/// is relative to, and the name there. Below a directory that the walk
/// holds (HoldDirectory), the held one, or one opened from it for this
/// call without following a link on the way; elsewhere a kept directory or
/// AT_FDCWD with the whole path, as the path resolves. A path ending in a
/// separator names its directory: `name` is "." then, below a held one.
struct At {
  int directory = AT_FDCWD;
  const char* name = nullptr;
  bool beneath = false;  ///< below a held directory
  /// Why a directory on the way below a held one cannot be opened (a link,
  /// no directory, gone): the call fails with it.
  Error error = 0;
  int opened = -1;  ///< opened for this call alone
  At() = default;
  At(const At&) = delete;
  At& operator=(const At&) = delete;
  ~At();
};
/// Fills `at` for `path`; `keep` keeps a directory not held when it is not
/// kept yet (for the files read next).
void Locate(const char* path, At* at, bool keep = false);
/// Holds the open directory `fd` for `path`, whose `status` it has
/// (HoldDirectory), until LetGoOfDirectory closes it; EMFILE when no more
/// can be held.
Error KeepHeld(const char* path, int fd, const struct stat& status);
/// Closes every held and kept directory (at the end of a run).
void LetGoOfAllDirectories();
/// Opens the directory `path` with `flags` (O_DIRECTORY is added), below a
/// held directory through it and without following a link; -1 with errno.
int OpenDirectory(const char* path, int flags);

/// Counts a change of a file that the run made (created, written, cut,
/// dated, given other permissions, renamed or removed): answers begun before
/// it are asked again.
void CountChange();
/// Counts the change that the calls of the function holding it make, once
/// they have returned.
struct Changing {
  Changing() = default;
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;
  ~Changing() { CountChange(); }
};

/// What a helper found for one name of a listing: its status there and, for
/// a regular file, the status and read check of its namesake in the source.
/// A plain record without initialisers: the table stays in zeroed memory,
/// whose pages count only once used.
struct AheadResult {
  const char* name;
  std::int64_t at;        ///< when the first call was made
  std::uint64_t changes;  ///< the count of changes then
  Error targetError;
  struct stat target;
  bool probed;  ///< the source's status and check were made
  bool answered;
  /// Both files regular, no link and of one name each: the result stands
  /// through the run's own changes.
  bool steady;
  Error sourceError;
  struct stat source;
};

/// `listing` is opened again or closed: nobody looks ahead of it any more.
void StopLookingAheadOf(const Listing* listing);
/// NextName is about to read the next batch of `listing`.
void BatchEnds(const Listing* listing);
/// NextName gives the next entry of `listing`, of a batch just read when
/// `refilled`.
void EntryGiven(Listing* listing, bool refilled);
/// A fresh answer for the status of `name`, the entry NextName gave last, in
/// `listing`; null when the walk must ask itself.
const AheadResult* AnsweredStatus(const Listing& listing, const char* name);
/// A fresh answer for the probe for reading of `path`, when it is the
/// source's namesake of that entry; null when the walk must ask itself.
const AheadResult* AnsweredProbe(const char* path);

/// How often the walk asked about the very entry the look-ahead had in
/// hand, whether a helper had answered it yet or not. For tests: a walk
/// that asks in another order than the look-ahead expects loses it.
struct LookAheadMatches {
  std::uint64_t statuses = 0;
  std::uint64_t probes = 0;
};
LookAheadMatches MatchesSoFar();

}  // namespace os
