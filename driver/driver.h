// The program's entry and the texts it shows outside the walk.
#pragma once

#include "options/options.h"

/// Runs the program on the one record; always returns 0.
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
