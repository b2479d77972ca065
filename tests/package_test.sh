#!/bin/sh
# The Debian package, made by cpack from the build into a scratch folder.
# Usage: package_test.sh MODE CPACK BUILD_DIR VERSION SOURCE_DIR BUILT_TARNIS
#   contents       the file name, the control record and the files
#   lint           lintian finds no error and no warning
#   install        dpkg -i, the program and its page, dpkg --purge (root only)
#   missing-tools  without the dpkg tools, cpack says which are missing
# Exit status 77: skipped, the reason on standard output.
set -eu
mode=$1
cpack=$2
build=$3
version=$4
source=$5
built=$6

# Run below with a PATH of nothing: the command must not need looking up.
cpack=$(command -v "$cpack")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnis-package.XXXXXX")
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "$*"
  exit 77
}

need_tools() {
  for tool in dpkg dpkg-deb dpkg-shlibdeps file "$@"; do
    command -v "$tool" >/dev/null 2>&1 ||
      skip "$tool is not installed: the package was not tried"
  done
}

make_package() {
  # Each cpack writes the install manifests of the build folder: one at a
  # time, while the other tests go on in parallel.
  (
    if command -v flock >/dev/null 2>&1; then
      flock -w 120 8 || fail "another cpack held the build folder for 2 minutes"
    fi
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out"
  ) 8>"$build/package-test.lock" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
  deb=$scratch/out/tarnis_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { ls "$scratch/out" >&2; fail "no $(basename "$deb")"; }
}

field_is() {
  got=$(dpkg-deb -f "$deb" "$1")
  [ "$got" = "$2" ] || fail "control field $1 is '$got', not '$2'"
}

check_contents() {
  field_is Package tarnis
  field_is Version "$version"
  field_is Architecture "$(dpkg --print-architecture)"
  field_is Maintainer "Tarnis developers <tarnis@example.org>"
  field_is Section utils
  field_is Priority optional
  # Computed by dpkg-shlibdeps from the binary, with versions.
  case "$(dpkg-deb -f "$deb" Depends)" in
    *"libc6 (>= "*) ;;
    *) fail "Depends does not hold libc6 with a version: $(dpkg-deb -f "$deb" Depends)" ;;
  esac
  description=$(dpkg-deb -f "$deb" Description)
  [ "$(echo "$description" | wc -l)" -gt 2 ] ||
    fail "the description has no paragraph"
  echo "$description" | awk 'length > 80 { bad = 1 } END { exit bad }' ||
    fail "description lines are longer than 80 columns"

  dpkg-deb -c "$deb" | awk '{ print $2, $6 }' >"$scratch/got"
  cat >"$scratch/want" <<'EOF'
root/root ./usr/
root/root ./usr/bin/
root/root ./usr/bin/tarnis
root/root ./usr/share/
root/root ./usr/share/doc/
root/root ./usr/share/doc/tarnis/
root/root ./usr/share/doc/tarnis/README.md
root/root ./usr/share/doc/tarnis/changelog.gz
root/root ./usr/share/doc/tarnis/copyright
root/root ./usr/share/lintian/
root/root ./usr/share/lintian/overrides/
root/root ./usr/share/lintian/overrides/tarnis
root/root ./usr/share/man/
root/root ./usr/share/man/man1/
root/root ./usr/share/man/man1/tarnis.1.gz
EOF
  diff -u "$scratch/want" "$scratch/got" >&2 ||
    fail "the package holds other files, or files not owned by root"

  dpkg-deb -x "$deb" "$scratch/root"
  root=$scratch/root
  gzip -dc "$root/usr/share/man/man1/tarnis.1.gz" >"$scratch/page"
  cmp "$source/doc/tarnis.1" "$scratch/page" >&2 ||
    fail "the packaged manual page is not doc/tarnis.1"
  # gzip -n: no name (flag byte 0) and no date (bytes 4 to 7) in the header.
  header=$(od -An -tu1 -j3 -N5 "$root/usr/share/man/man1/tarnis.1.gz" | tr -s ' ')
  [ "$header" = " 0 0 0 0 0" ] ||
    fail "the manual page was compressed with a name or a date: $header"
  cmp "$source/README.md" "$root/usr/share/doc/tarnis/README.md" >&2 ||
    fail "the packaged README.md differs"
  # Every line of the licence is in the copyright file.
  tail -n +2 "$source/LICENSE" | grep -v '^$' | while IFS= read -r line; do
    grep -qxF " $line" "$root/usr/share/doc/tarnis/copyright" ||
      fail "the copyright file lacks the licence's line: $line"
  done
  head -n 1 "$root/usr/share/doc/tarnis/copyright" | grep -q '^Format: ' ||
    fail "the copyright file is not in the machine-readable format"
  gzip -dc "$root/usr/share/doc/tarnis/changelog.gz" | head -n 1 |
    grep -qF "tarnis ($version) " || fail "the changelog's entry is not for $version"
  if command -v readelf >/dev/null 2>&1; then
    if readelf -S "$root/usr/bin/tarnis" | grep -q '\.symtab'; then
      fail "the packaged program is not stripped"
    fi
  fi
  "$root/usr/bin/tarnis" --version >"$scratch/version" 2>&1 ||
    fail "the packaged program does not run"
  "$built" --version >"$scratch/version.built" 2>&1
  cmp "$scratch/version.built" "$scratch/version" >&2 ||
    fail "the packaged program is not the one built"
  echo "tarnis_${version}: control record, files, owners, page and copyright as Debian lays them out"
}

check_lint() {
  lintian --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 || {
    cat "$scratch/lintian" >&2
    fail "lintian reports errors or warnings"
  }
  grep -v 'root privileges' "$scratch/lintian" || true
  echo "lintian: no error and no warning"
}

# Nothing of the package, from any source, may be on the machine: the test
# would remove what another installed.
check_absent() {
  when=$1
  status=$(dpkg-query -W -f '${Status}' tarnis 2>/dev/null || true)
  case "$status" in
    "" | *not-installed) ;;
    *) echo "dpkg knows tarnis as '$status' $when"; return 1 ;;
  esac
  for path in /usr/bin/tarnis /usr/share/man/man1/tarnis.1.gz \
      /usr/share/doc/tarnis /usr/share/lintian/overrides/tarnis; do
    if [ -e "$path" ]; then
      echo "$path exists $when"
      return 1
    fi
  done
  if (unset MANPATH; man -w tarnis) >/dev/null 2>&1; then
    echo "man -w tarnis finds a page $when"
    return 1
  fi
  return 0
}

check_install() {
  # Two runs at once (two build folders) would install over each other.
  exec 9>"${TMPDIR:-/tmp}/tarnis-package-test.lock"
  if command -v flock >/dev/null 2>&1; then
    flock -w 300 9 || fail "another package test held the lock for 5 minutes"
  fi
  reason=$(check_absent "before the test") || skip "$reason: the test would remove it"

  installed=no
  trap 'if [ "$installed" = yes ]; then dpkg --purge tarnis >/dev/null 2>&1 || true; fi; cleanup' EXIT
  installed=yes
  dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
  /usr/bin/tarnis --version >"$scratch/version" 2>&1 ||
    fail "/usr/bin/tarnis --version ended with status $?"
  "$built" --version >"$scratch/version.built" 2>&1
  cmp "$scratch/version.built" "$scratch/version" >&2 ||
    fail "/usr/bin/tarnis is not the program built"
  page=$(unset MANPATH; man -w tarnis) || fail "man -w tarnis finds no page"
  [ "$page" = /usr/share/man/man1/tarnis.1.gz ] ||
    fail "man -w tarnis finds $page"

  dpkg --purge tarnis >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge failed"; }
  installed=no
  reason=$(check_absent "after dpkg --purge") || fail "$reason"
  echo "dpkg -i, /usr/bin/tarnis, man -w tarnis, dpkg --purge: the machine is as before"
}

check_missing_tools() {
  mkdir "$scratch/empty"
  status=0
  PATH=$scratch/empty "$cpack" -G DEB --config "$build/CPackConfig.cmake" \
    -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "cpack made a package without the dpkg tools"
  for tool in "dpkg (package dpkg)" "dpkg-deb (package dpkg)" \
      "dpkg-shlibdeps (package dpkg-dev)" "file (package file)"; do
    grep -qF "$tool" "$scratch/cpack.log" ||
      { cat "$scratch/cpack.log" >&2; fail "cpack does not say that $tool is missing"; }
  done
  if ls "$scratch/out"/*.deb >/dev/null 2>&1; then
    fail "a package was left behind"
  fi
  echo "Without the dpkg tools, cpack names them and makes nothing"
}

case "$mode" in
  contents)
    need_tools gzip od
    make_package
    check_contents
    ;;
  lint)
    need_tools lintian
    make_package
    check_lint
    ;;
  install)
    [ "$(id -u)" -eq 0 ] || skip "not root: dpkg -i was not tried"
    need_tools man
    make_package
    check_install
    ;;
  missing-tools)
    check_missing_tools
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
