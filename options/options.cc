/*
 * Defines the record that RunProgram works on, filled with the defaults.
 */
#include "options/options.h"

SyncOptions gSyncOptions = kDefaultOptions;
