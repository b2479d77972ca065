#!/bin/sh
# Runs a Windows program under wine in the project's private prefix, never
# in ~/.wine: the emulator of the cross build (cmake/mingw-w64-x86_64.cmake).
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENTS...]
# TARNIS_WINEPREFIX names the prefix; by default build-windows/wineprefix.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
WINEPREFIX=${TARNIS_WINEPREFIX:-$here/build-windows/wineprefix}
case $WINEPREFIX in
  /*) ;;
  *) WINEPREFIX=$PWD/$WINEPREFIX ;;
esac
export WINEPREFIX
# Without these, every run prints a hint about 32-bit wine and a new prefix
# offers to fetch runtimes that a console program never needs.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
