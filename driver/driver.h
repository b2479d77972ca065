// The program's entry and the texts it shows outside the walk.
#pragma once

#include "options/options.h"

/// Exit statuses: the run did what was asked; a copy failed or a drive was
/// not ready; the options could not be used and nothing was done.
inline constexpr int kStatusDone = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusUnusable = 2;

/// Runs the program on the one record; returns one of the exit statuses.
int RunProgram();

/// The run on a given record (the entry uses the one instance).
int RunProgramOn(SyncOptions& options);

/// The banner, each block followed by a newline.
void ShowBanner();
/// The licence and distribution terms, five blocks.
void ShowLicense();
/// The usage text, two blocks.
void ShowUsage();
/// Drops every key typed so far, so none answers a later question.
void FlushKeyboard();
