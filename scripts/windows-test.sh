#!/bin/sh
# The Windows suite: builds the cross edition, runs its tests under wine in a
# private prefix, then unpacks the package and runs the program from it.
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

finish() {
  wineserver -k 2>/dev/null || true
  ! mountpoint -q "$small" || umount "$small"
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
ctest --test-dir "$build" --timeout 120 -j 4 --output-on-failure --no-tests=error ||
  suite=$?
lap "suite ended with status $suite"

# The package, as a user gets it: unpacked into a folder of its own and run
# from there.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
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
expected="./$name/LICENSE ./$name/README.md ./$name/USAGE.txt ./$name/tarnis.exe "
[ "$listing" = "$expected" ] || fail "holds $listing, not $expected"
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
