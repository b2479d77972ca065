// The synchronisation engine: the walk over source/target pairs, the
// decision for each file found, and the copier.
#pragma once

#include "options/options.h"
#include "sync/pathlist.h"

/// Runs the whole walk on `options` and writes the summary.
void SyncAll(SyncOptions& options);

/// Compares one file found in the target with its namesake in the source and
/// reports, asks and copies as the options say. `sourceDir` and `targetDir`
/// are extended by `name` during the call and cut back before it returns.
/// `name` is the entry's own name, passed apart as the walk has always
/// called it.
void SyncFile(const FILEFINDBUF& entry, char (&sourceDir)[kPathSize],
              SyncOptions& options, const char* name,
              char (&targetDir)[kPathSize]);

/// Copies `from` over `to` with the dates of `dates` (none when nullptr),
/// by the platform's copy service or by hand as `osVersion` says.
USHORT CopyFile(const char* from, const char* to, SyncOptions& options,
                const FILESTATUS* dates);

/// Copies the data of `from` to `to` through the one 16 KiB buffer.
USHORT CopyByHand(const char* from, const char* to, const FILESTATUS* dates);
