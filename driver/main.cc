/*
 * Hands the process's arguments and environment to the platform layer, then returns the run's exit
 * status.
 */
#include "driver/driver.h"

int main(int argc, char** argv, char** envp) {
  PlatformStart(argc, argv, envp);
  return RunProgram();
}
