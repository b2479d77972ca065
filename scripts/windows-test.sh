#!/bin/sh
# The Windows suite: builds the cross edition, runs its tests under wine in a
# private prefix, runs the program on a console (a pseudo-terminal), then
# unpacks the package and runs the program from it.
#   scripts/windows-test.sh [BUILD_DIR]        (default build-windows)
# Skips, with status 0, where the cross compiler or wine is missing.
#
# The order matters. The first wine process of a session starts wine's
# services, which hold the caller's output open: inside ctest that costs
# seconds per test or hangs it. So the session is opened here, before the
# build, and every test joins it; drive A: is mapped before it opens, since
# a drive added later is not ready to the programs of that session.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${1:-build-windows}
case $build in /*) ;; *) build=$here/$build ;; esac

skip() {
  echo "Windows tests skipped: $1"
  exit 0
}
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 ||
  skip "the cross compiler x86_64-w64-mingw32-g++-posix is not installed"
for tool in wine wineserver wineboot; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -f /usr/src/googletest/CMakeLists.txt ] ||
  skip "GoogleTest's sources are not installed (/usr/src/googletest)"

prefix=${TARNIS_WINEPREFIX:-$build/wineprefix}
case $prefix in /*) ;; *) prefix=$here/$prefix ;; esac
export TARNIS_WINEPREFIX="$prefix" WINEPREFIX="$prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

drive=$build/drive-a
export TARNIS_TEST_DRIVE_A_UNIX="$drive" TARNIS_TEST_DRIVE_A=A:
# The full-medium case needs a volume of its own that a few files fill.
small=$build/small-volume
# Drive T: is another file system than the tests' folders (a tmpfs): a
# temporary made in the wrong directory cannot be renamed onto it.
other=$build/drive-t
# Drive F: is a FAT image mounted with fusefat, where the FUSE driver is
# usable: made anew for every run, since the driver can hang for good on
# the unlink of a file rewritten before, and then so does every wine
# process of the prefix.
fat=$build/drive-f
fat_image=$build/drive-f.img

started=$(date +%s)
lap() { echo "windows-test: $1 after $(($(date +%s) - started)) s"; }

mkdir -p "$prefix"
# A new prefix is made by a session of its own: wine makes its drive links
# only where it finds none, so A: can only be added to a finished prefix.
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
  lap "new wine prefix made"
fi
# A session that is still open (the one that made the prefix, or a program
# run a moment ago) would never see A:. Its server ends by itself seconds
# after its last program.
timeout 30 wineserver -w ||
  echo "windows-test: a wine session of $prefix stays open; drive A: may not be ready to the tests"
rm -rf "$drive"
mkdir -p "$drive"
ln -sfn "$drive" "$prefix/dosdevices/a:"

# Unmounts the FAT drive; a driver that hangs has its connection aborted.
fat_unmount() {
  mountpoint -q "$fat" || return 0
  timeout -s KILL 10 fusermount -u "$fat" 2>/dev/null && return 0
  connection=$(mountpoint -d "$fat" | cut -d: -f2)
  [ -d /sys/fs/fuse/connections/"$connection" ] ||
    mount -t fusectl none /sys/fs/fuse/connections 2>/dev/null || true
  echo 1 >/sys/fs/fuse/connections/"$connection"/abort 2>/dev/null || true
  timeout -s KILL 10 umount -l "$fat" 2>/dev/null || true
}

finish() {
  timeout -s KILL 30 wineserver -k 2>/dev/null || true
  ! mountpoint -q "$small" || umount "$small"
  ! mountpoint -q "$other" || umount "$other"
  fat_unmount
  rm -f "$fat_image"
}
trap finish EXIT
trap 'exit 130' INT TERM
mkdir -p "$small"
! mountpoint -q "$small" || umount "$small"
if mount -t tmpfs -o size=64k,mode=0777 tarnis-small "$small" 2>/dev/null; then
  export TARNIS_TEST_SMALL_VOLUME_UNIX="$small"
else
  echo "windows-test: no small volume (mounting a tmpfs needs root): the full-medium case skips"
fi
mkdir -p "$other"
! mountpoint -q "$other" || umount "$other"
rm -f "$prefix/dosdevices/t:"
if mount -t tmpfs -o size=4m,mode=0777 tarnis-drive-t "$other" 2>/dev/null; then
  ln -sfn "$other" "$prefix/dosdevices/t:"
  export TARNIS_TEST_DRIVE_T_UNIX="$other"
else
  echo "windows-test: no drive T: (mounting a tmpfs needs root): the drive-relative cases skip"
fi
mkdir -p "$fat"
fat_unmount
rm -f "$prefix/dosdevices/f:" "$fat_image"
if command -v fusefat >/dev/null 2>&1 && command -v mkfs.fat >/dev/null 2>&1 &&
    [ -c /dev/fuse ] && mkfs.fat -C "$fat_image" 4096 >/dev/null 2>&1 &&
    timeout -s KILL 20 fusefat -o rw+ "$fat_image" "$fat" >/dev/null 2>&1 &&
    mountpoint -q "$fat"; then
  ln -sfn "$fat" "$prefix/dosdevices/f:"
  export TARNIS_TEST_DRIVE_F_UNIX="$fat"
else
  echo "windows-test: no FAT drive F: (needs fusefat, mkfs.fat and /dev/fuse): its case skips"
fi

status=0
wineserver -p || status=$?
if [ "$status" -ne 0 ]; then
  # 2: a server of this prefix runs already, opened before A: was mapped
  # perhaps; a test that needs A: then says so.
  echo "windows-test: wineserver -p said $status (a session of this prefix is open already)"
fi
wineboot -i </dev/null >/dev/null 2>&1
lap "wine session open"

generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
cmake -S "$here" -B "$build" $generator \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
lap "built"

# The package is checked whatever the suite says, so that one run reports
# both; the run fails if either does.
suite=0
ctest --test-dir "$build" --timeout 120 -j 4 --output-on-failure --no-tests=error \
  -O "$build/Testing/ctest.out" || suite=$?
sh "$here/scripts/skipped.sh" "$build"
lap "suite ended with status $suite"

# The program on a real console, not a pipe: a pseudo-terminal that wine
# makes its console of. Wine draws that console with escapes (the cursor
# hidden and shown around each write, a trailing blank as a cursor move)
# and ends lines with "\r\r\n", so the screen is compared without them.
# Every run ends after 30 s, killed, whatever wine does.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
esc=$(printf '\033')
bel=$(printf '\007')
on_console() {
  timeout -s KILL 40 python3 "$here/scripts/console-run.py" --timeout 30 "$@"
}
plain() {
  sed "s/$esc\[[0-9;?]*[@-~]//g; s/$esc\][^$bel]*$bel//g" "$1" | tr -d '\r'
}
console_check() {
  work=$1
  banner="
Tarnisade, v$version
DOS 3.0+ and OS/2 1.0+ compatible (FAPI mode)
Windows edition; -h shows the options, -l the licence
"
  printf '%s\n' "$banner" >"$work/version.want"
  { printf '%s\n' "$banner"; cat "$here/assets/USAGE.txt"; } >"$work/help.want"
  for run in version:--version help:-h; do
    on_console "$here/scripts/wine-run.sh" "$build/tarnis.exe" "${run#*:}" \
      >"$work/${run%%:*}.raw" || {
      echo "windows-test: console: tarnis.exe ${run#*:} ended with status $?"
      return 1
    }
    plain "$work/${run%%:*}.raw" >"$work/${run%%:*}.txt"
    cmp "$work/${run%%:*}.want" "$work/${run%%:*}.txt" || {
      echo "windows-test: console: tarnis.exe ${run#*:} showed:"
      cat "$work/${run%%:*}.txt"
      return 1
    }
  done

  # One key from the console: the target's copy is newer, so the run asks
  # before it updates the source, and "y" lets it.
  mkdir "$work/src"
  printf old >"$work/src/NOTES.TXT"
  touch -d '2024-03-05 14:07:10 UTC' "$work/src/NOTES.TXT"
  printf 'newer text' >"$drive/NOTES.TXT"
  touch -d '2024-06-01 09:14:00 UTC' "$drive/NOTES.TXT"
  key=0
  (cd "$work/src" && on_console --after '(y/n)' --keys y \
    env -u TARNIS TZ=UTC "$here/scripts/wine-run.sh" "$build/tarnis.exe") \
    >"$work/key.raw" || key=$?
  rm -f "$drive/NOTES.TXT"
  plain "$work/key.raw" >"$work/key.txt"
  printf '%s\n\n%s\n%s\n\n%s\n' "$banner" 'update  A:\*.*  <--  .\*.*' \
    '   updating .\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes' \
    'replaced 0 files...updated 1 files...' >"$work/key.want"
  if [ "$key" -ne 0 ]; then
    echo "windows-test: console: the run answered from the console ended with status $key"
  elif [ "$(cat "$work/src/NOTES.TXT")" != "newer text" ] ||
      [ "$(stat -c %Y "$work/src/NOTES.TXT")" != 1717233240 ]; then
    echo "windows-test: console: \"y\" from the console made no copy"
  elif ! grep -qx '[[:space:]]*Do this copy? (y/n) *y' "$work/key.txt"; then
    echo "windows-test: console: the question and its answer do not show"
  elif ! grep -v 'Do this copy' "$work/key.txt" | cmp -s "$work/key.want" -; then
    echo "windows-test: console: the run answered from the console differs"
  else
    return 0
  fi
  cat "$work/key.txt"
  return 1
}
console=0
if ! command -v python3 >/dev/null 2>&1; then
  echo "windows-test: console check skipped: python3 is not installed"
elif ! python3 -c 'import os, pty; os.close(pty.openpty()[0])' 2>/dev/null; then
  echo "windows-test: console check skipped: no pseudo-terminal can be opened"
else
  console_work=$(mktemp -d)
  console_check "$console_work" || console=1
  rm -rf "$console_work"
fi
lap "console check ended with status $console"
[ "$console" -eq 0 ] || [ "$suite" -ne 0 ] || suite=1

# The package, as a user gets it: unpacked into a folder of its own and run
# from there.
name=tarnis-$version-win64
(cd "$build" && cpack -G ZIP >/dev/null)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"; finish' EXIT
(cd "$unpacked" && cmake -E tar xf "$build/$name.zip")
fail() {
  echo "windows-test: package $name.zip: $1"
  exit 1
}
listing=$(cd "$unpacked" && find . -type f | sort | tr '\n' ' ')
expected="./$name/LICENSE ./$name/README.txt ./$name/USAGE.txt ./$name/tarnis.exe "
[ "$listing" = "$expected" ] || fail "holds $listing, not $expected"
# The README of a Windows user, in the text files' CR LF, of this version.
readme=$unpacked/$name/README.txt
head -1 "$readme" | grep -q "^Tarnis $version for Windows$(printf '\r')\$" ||
  fail "README.txt is not the Windows user's, for version $version, in CR LF"
exe=$unpacked/$name/tarnis.exe
# Only system DLLs: MinGW's runtime DLLs (libstdc++, libgcc, winpthread)
# would have to be shipped beside the program.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "$imports" | grep -qi '^lib' && fail "tarnis.exe needs $(echo $imports)"
resources=$(x86_64-w64-mingw32-windres -i "$exe" -O rc)
echo "$resources" | grep -q 'RT_GROUP_ICON' || fail "tarnis.exe has no icon"
for value in "\"ProductName\", \"Tarnis\"" "\"FileVersion\", \"$version\"" \
    "\"ProductVersion\", \"$version\""; do
  echo "$resources" | grep -qF "VALUE $value" || fail "no $value in the version block"
done
cd "$unpacked/$name"
banner=$("$here/scripts/wine-run.sh" tarnis.exe --version) ||
  fail "tarnis.exe --version ended with status $?"
# Its lines end in CR LF, as a Windows program's text does in a pipe.
banner=$(printf '%s\n' "$banner" | tr -d '\r')
echo "$banner" | grep -qx "Tarnisade, v$version" ||
  fail "tarnis.exe --version does not show version $version, but:$(echo "$banner" | head -3 | tr '\n' ' ')"
echo "$banner" | grep -q "Windows.* edition" ||
  fail "the banner does not name the Windows edition: $banner"
"$here/scripts/wine-run.sh" tarnis.exe --help >"$unpacked/help.txt" ||
  fail "tarnis.exe --help ended with status $?"
cmp "$unpacked/help.txt" USAGE.txt ||
  fail "USAGE.txt is not what tarnis.exe --help shows (update assets/USAGE.txt)"
cd "$here"
lap "package $name.zip checked"
exit "$suite"
