// The synchronisation engine: the walk over source/target pairs, the
// decision for each file found, and the copier.
#pragma once

#include "options/options.h"
#include "sync/pathlist.h"

/// Runs the whole walk on `options` and writes the summary.
void SyncAll(SyncOptions& options);

/// A target group as its patterns are searched in one directory: `base`
/// followed by `firstName` is its first pattern, and its further patterns
/// follow in the target list from `start`, each built after `base`.
struct PatternGroup {
  const char* base;
  const char* firstName;
  USHORT start;
  /// The pattern being searched: 0 for the first.
  int index;
  /// Set when a further pattern has a directory of its own, so that the
  /// group's files lie in more than one directory.
  bool several;
};

/// How a pattern of the target list is searched (SearchPattern in a run).
using PatternSearch = USHORT (*)(const char* targetSpec,
                                 char (&sourceDir)[kPathSize],
                                 char (&targetDir)[kPathSize],
                                 const PatternGroup& group,
                                 SyncOptions& options);
/// SyncAll's walk of the lists without its flush and summary: each source
/// paired with its group of target patterns, each pattern's header shown
/// (when not quiet) and the pattern handed to `search`, and with -w the
/// group's subdirectories after a group that could be searched.
void WalkPairs(SyncOptions& options, PatternSearch search);

/// Searches the target for `targetSpec` (in `targetDir`), the pattern of
/// `group` that its `index` names, and synchronises every file found with
/// its namesake in `sourceDir`. Where the group's patterns lie in several
/// directories, a name that another of them holds too (a regular, visible
/// file that its pattern matches) is left out in each: all are paired with
/// `sourceDir`. A search that fails is said; its code is returned (0 when
/// the search ran to its end, also when it matched nothing).
USHORT SearchPattern(const char* targetSpec, char (&sourceDir)[kPathSize],
                     char (&targetDir)[kPathSize], const PatternGroup& group,
                     SyncOptions& options);

/// Where names pair without regard to letter case, a name equal to another
/// of its directory but for case is no one file's: either could be copied
/// over the other, or two folders merged into one. Such names (files, or
/// when `folder` directories with all they hold) are left out, each said
/// once; `name`, an entry of the search `dir` in `targetDir`, is paired
/// (true, its namesake in `pairing`) only where each side has at most one
/// of its kind.
bool PairedByCase(HDIR dir, const char* name, const char* sourceDir,
                  const char* targetDir, bool folder, CasePairing* pairing,
                  SyncOptions& options);

/// After the files of a listed pair: each subdirectory of the target
/// directory of `groupSpec` (the group's first pattern) with the source's
/// namesake in `sourceDir`, to any depth, searched with the group's
/// patterns (those of the target list from `groupStart`, after the first,
/// up to `groupEnd`). `sourceDir` is as it was when it returns.
void WalkSubdirectories(const char* groupSpec, USHORT groupStart,
                        USHORT groupEnd, char (&sourceDir)[kPathSize],
                        SyncOptions& options);

/// CopyFile of a fetch from `targetPath` into `sourcePath`, making first the
/// source directories the walk found missing; a copy that fails takes away
/// again what it made.
USHORT CopyIntoSource(const char* targetPath, const char* sourcePath,
                      SyncOptions& options, const FILESTATUS* dates,
                      const FILESTATUS* compared = nullptr);

/// True when the source directory of `sourcePath` is there, into `dir`;
/// below a level that the walk found missing (and a fetch makes), the
/// level above it, which must be.
bool SourceDirThere(const char* sourcePath, const SyncOptions& options,
                    char (&dir)[kPathSize]);

/// Before a fetch into `sourcePath`: where its source directory is not
/// there (SourceDirThere), says so, once for each such directory.
void SayIfSourceMissing(const char* sourcePath, SyncOptions& options);

/// Compares one file found in the target with its namesake in the source and
/// reports, asks and copies as the options say. `targetDir` is extended by
/// the entry's name and `sourceDir` by `name`, its namesake's (the same but
/// where names pair without regard to letter case), during the call, and
/// both are cut back before it returns.
void SyncFile(const FILEFINDBUF& entry, char (&sourceDir)[kPathSize],
              SyncOptions& options, const char* name,
              char (&targetDir)[kPathSize]);

/// Copies `from` over `to` with the dates of `dates` (none when nullptr),
/// by the platform's copy service or by hand as `osVersion` says. With
/// `compared`, the record `from` was compared by, only that very file is
/// copied, and only if it does not change meanwhile, and `to` must still be
/// the file `overwritten` describes (none when nullptr) just before the copy
/// takes its place: else nothing is copied and the result is kFileChanged.
USHORT CopyFile(const char* from, const char* to, SyncOptions& options,
                const FILESTATUS* dates, const FILESTATUS* compared = nullptr,
                const FILESTATUS* overwritten = nullptr);

/// Copies the data of `from` to `to` through the one 16 KiB buffer; see
/// CopyFile for `compared`.
USHORT CopyByHand(const char* from, const char* to, const FILESTATUS* dates,
                  const FILESTATUS* compared = nullptr);
