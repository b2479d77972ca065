#!/bin/sh
# Installs the build into scratch folders, with cmake --install and with
# make install, checks that exactly the program, its manual page and its
# documents arrive, and runs the installed program on a small pair.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR BUILT_TARNIS
# Exit status 77: skipped, the reason on standard output.
set -eu
cmake=$1
build=$2
source=$3
built=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnis-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Everything that may exist under DESTDIR after an install into PREFIX,
# directories included: a library, a header or a test would be a fault.
expected_tree() {
  prefix=$1
  path=
  for part in $(echo "$prefix" | tr / ' '); do
    path=$path/$part
    echo "$path"
  done
  for entry in bin bin/tarnis share share/doc share/doc/tarnis \
      share/doc/tarnis/LICENSE share/doc/tarnis/README.md share/man \
      share/man/man1 share/man/man1/tarnis.1; do
    echo "$prefix/$entry"
  done
}

check_tree() {
  root=$1
  prefix=$2
  how=$3
  (cd "$root" && find . -mindepth 1 | sed 's|^\.||' | LC_ALL=C sort) \
    >"$scratch/got"
  expected_tree "$prefix" | LC_ALL=C sort >"$scratch/want"
  diff -u "$scratch/want" "$scratch/got" >&2 ||
    fail "$how installed other files than the program, its page and its documents"
  cmp "$source/doc/tarnis.1" "$root$prefix/share/man/man1/tarnis.1" >&2 ||
    fail "$how: the manual page differs from doc/tarnis.1"
  cmp "$source/README.md" "$root$prefix/share/doc/tarnis/README.md" >&2 ||
    fail "$how: README.md differs"
  cmp "$source/LICENSE" "$root$prefix/share/doc/tarnis/LICENSE" >&2 ||
    fail "$how: LICENSE differs"
  [ -x "$root$prefix/bin/tarnis" ] || fail "$how: bin/tarnis is not executable"
}

# The installed program must be the one just built, and work from where it
# was put: the banner, then a real fetch from a stick that drive A: names.
check_program() {
  binary=$1
  how=$2
  "$binary" --version >"$scratch/version" 2>&1 ||
    fail "$how: tarnis --version ended with status $?"
  "$built" --version >"$scratch/version.built" 2>&1
  cmp "$scratch/version.built" "$scratch/version" >&2 ||
    fail "$how: tarnis --version differs from the built program's"

  pair=$scratch/pair
  rm -rf "$pair"
  mkdir -p "$pair/work" "$pair/stick"
  printf 'Written on the stick.\r\n' >"$pair/stick/NOTES.TXT"
  touch -d '2026-03-06 12:00:00' "$pair/stick/NOTES.TXT"
  status=0
  (
    cd "$pair"
    unset TARNIS
    TZ=UTC TARNIS_DRIVE_A=$pair/stick "$binary" -a -swork </dev/null
  ) >"$scratch/run" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$scratch/run" >&2
    fail "$how: the run on the pair ended with status $status"
  fi
  grep -q 'fetching A:\\NOTES.TXT' "$scratch/run" ||
    { cat "$scratch/run" >&2; fail "$how: the run did not report the fetch"; }
  cmp "$pair/stick/NOTES.TXT" "$pair/work/NOTES.TXT" >&2 ||
    fail "$how: NOTES.TXT was not fetched into the source"
}

# cmake --install, with --prefix and DESTDIR.
DESTDIR=$scratch/cmake "$cmake" --install "$build" --prefix /opt/tarnis-test \
  >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; fail "cmake --install failed"; }
check_tree "$scratch/cmake" /opt/tarnis-test "cmake --install"
check_program "$scratch/cmake/opt/tarnis-test/bin/tarnis" "cmake --install"

# make install, with the default PREFIX and with one given.
if ! command -v make >/dev/null 2>&1; then
  echo "make is not installed: make install was not tried"
  exit 77
fi
for prefix in "" /opt/tarnis-make; do
  dest=$scratch/make${prefix:+-prefix}
  # A make that runs ctest must not hand its job server on.
  (
    unset MAKEFLAGS MFLAGS MAKELEVEL
    if [ -n "$prefix" ]; then
      make -s -C "$source" install BUILD="$build" DESTDIR="$dest" PREFIX="$prefix"
    else
      make -s -C "$source" install BUILD="$build" DESTDIR="$dest"
    fi
  ) >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; fail "make install failed"; }
  check_tree "$dest" "${prefix:-/usr/local}" "make install${prefix:+ PREFIX=$prefix}"
  check_program "$dest${prefix:-/usr/local}/bin/tarnis" "make install"
done
echo "cmake --install and make install put exactly bin/tarnis, the manual page and the documents"
