// The one record of options and run state.
#pragma once

#include <cstdint>

#include "platform/platform.h"

/// Capacity of each text field, terminator included.
inline constexpr int kTextFieldSize = 1024;

/// Everything a run needs besides the file system. Switches hold 0 or 1 and
/// are tested as non-zero. The counters are 32 bits so that a run over more
/// than 32,767 files still shows its true count.
struct SyncOptions {
  std::int16_t ask;
  std::int16_t fetchNew;
  std::int16_t beep;
  std::int16_t visualize;
  std::int16_t useEnvironment;
  std::int16_t quiet;
  std::int16_t help;
  std::int16_t license;
  std::int16_t updateSource;
  std::int16_t updateTarget;
  std::int16_t journal;
  std::int16_t journalAppend;
  char sourceList[kTextFieldSize];
  char targetList[kTextFieldSize];
  char journalName[kTextFieldSize];
  std::int32_t replacedCount;
  std::int32_t updatedCount;
  std::int32_t fetchedCount;
  USHORT osVersion;
  HFILE journalHandle;
  std::int16_t fullJournal;
  /// The first option letter whose value did not fit its field (0 if none);
  /// such a run must not go on with a cut or a default value.
  char overlongLetter;
  /// 1 when a text was cut short by stray text (a word that is no option),
  /// so that the options after it were never read.
  std::int16_t strayText;
  /// Failures the run said: copies ("Copy Error"), searches, the journal,
  /// the flush, files and entries left out. Any of them makes the run end
  /// with status 1.
  std::int32_t failedCount;
  /// The result of the first journal write that failed (0: none); the
  /// journal is not written after it.
  USHORT journalError;
  /// 1 once that failure was said.
  std::int16_t journalErrorShown;
  /// 1 when the subdirectories of each target directory are walked too
  /// (letter W).
  std::int16_t walkTree;
  /// While the walk is in a subdirectory that the source lacks: the length
  /// of the source directory's path that exists, from which the first
  /// fetch makes the rest. 0 when the source has it.
  std::uint16_t sourceMissingFrom;
  /// Letter K: keep a record of how both sides looked when in step, so that
  /// a file changed on both sides is not overwritten.
  std::int16_t keepTrack;
  /// Files changed on both sides since they were last in step ("BOTH
  /// CHANGED" shown); any of them makes the run end with status 1.
  std::int32_t conflictCount;
  /// Files removed from the target because they were removed from the
  /// source since the two were last in step (-k).
  std::int32_t removedCount;
  /// Letter I: names of files (and with W of directories) that the run
  /// leaves out entirely, in the list syntax of the target patterns.
  char excludeList[kTextFieldSize];
  /// The source directory whose absence was said last (a hash of its
  /// path, 0 for none), so that it is said once before its fetches.
  std::uint64_t missingSourceSaid;
  /// The source directory a fetch last found there (its hash, 0 for none):
  /// the fetches into one directory look at it once.
  std::uint64_t sourceFoundThere;
};

/// The defaults every run starts from.
inline constexpr SyncOptions kDefaultOptions = {
    .ask = 1,
    .fetchNew = 1,
    .beep = 0,
    .visualize = 0,
    .useEnvironment = 0,
    .quiet = 0,
    .help = 0,
    .license = 0,
    .updateSource = 1,
    .updateTarget = 1,
    .journal = 0,
    .journalAppend = 0,
    .sourceList = ".",
    .targetList = "A:\\",
    .journalName = "tarnis.jnl",
    .replacedCount = 0,
    .updatedCount = 0,
    .fetchedCount = 0,
    .osVersion = 0,
    .journalHandle = kNoHandle,
    .fullJournal = 0,
    .overlongLetter = 0,
    .strayText = 0,
    .failedCount = 0,
    .journalError = 0,
    .journalErrorShown = 0,
    .walkTree = 0,
    .sourceMissingFrom = 0,
    .keepTrack = 0,
    .conflictCount = 0,
    .removedCount = 0,
    .excludeList = "",
    .missingSourceSaid = 0,
    .sourceFoundThere = 0,
};

/// The run's one instance, initialised as static data.
extern SyncOptions gSyncOptions;
