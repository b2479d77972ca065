#!/bin/sh
# Where tarnis spends its time on case 1 (no change) and case 4 (the plan of
# every file differing): software counters (perf stat), the system calls it
# makes (perf trace -s, else strace -c), a sampled profile of user and
# kernel (perf record), and a callgrind run on a smaller tree for the
# functions of the program itself. Reports go to bench/results/profile/.
#
#   bench/profile.sh        (PROFILE_FILES [100000], PROFILE_CALLGRIND_FILES [10000])
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
FILES=${PROFILE_FILES:-100000}
CG_FILES=${PROFILE_CALLGRIND_FILES:-10000}
OLD=1704110400
NEW=1717243200
out=$here/results/profile
build=$here/build/profile
mkdir -p "$out"

command -v perf >/dev/null 2>&1 || { echo "profile.sh: perf is needed (package linux-perf)"; exit 1; }
# Release flags plus symbols and frame pointers, so the samples have names.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g -fno-omit-frame-pointer" >"$out/cmake.log" 2>&1 ||
  { cat "$out/cmake.log"; exit 1; }
cmake --build "$build" --target tarnis >>"$out/cmake.log" 2>&1 || { tail -40 "$out/cmake.log"; exit 1; }
bin=$build/tarnis

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnis-profile.XXXXXX")
mounted=no
cleanup() {
  cd /
  [ "$mounted" = yes ] && { umount "$work" 2>/dev/null || umount -l "$work" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=2g,mode=0700 tarnis-profile "$work" 2>/dev/null; then
  mounted=yes; echo "== trees in a tmpfs at $work"
else
  echo "== trees under $work (no tmpfs)"
fi
unset TARNIS || true
bs() { printf '%s' "$1" | tr / '\\'; }

profile() { # name count target_mtime options
  name=$1 n=$2 tm=$3 opts=$4
  d=$work/$name
  rm -rf "$d"
  python3 "$here/mktree.py" "$d/src" "$n" 100 "$OLD"
  python3 "$here/mktree.py" "$d/dst" "$n" 100 "$tm"
  export TARNIS_DRIVE_A="$d/dst"
  run() { "$bin" "-s$(bs "$d/src")" -tA: $opts >/dev/null; }
  run # warm the caches
  echo "== $name: tarnis $opts on $n files"
  perf stat -r 5 -e task-clock,context-switches,cpu-migrations,page-faults \
    -o "$out/$name.stat" "$bin" "-s$(bs "$d/src")" -tA: $opts >/dev/null
  cat "$out/$name.stat"
  if perf trace -s -o "$out/$name.syscalls" "$bin" "-s$(bs "$d/src")" -tA: $opts >/dev/null 2>&1; then :
  elif command -v strace >/dev/null 2>&1; then
    strace -c -o "$out/$name.syscalls" "$bin" "-s$(bs "$d/src")" -tA: $opts >/dev/null
  fi
  [ -f "$out/$name.syscalls" ] && { echo "-- system calls"; sed -n '1,40p' "$out/$name.syscalls"; }
  perf record -q -F 20000 -g -o "$out/$name.perf" "$bin" "-s$(bs "$d/src")" -tA: $opts >/dev/null 2>&1
  perf report -i "$out/$name.perf" --no-children --stdio --sort dso,sym -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -40 >"$out/$name.report"
  echo "-- hottest symbols (perf record, self time)"
  cat "$out/$name.report"
  if command -v valgrind >/dev/null 2>&1; then
    rm -rf "$d"
    python3 "$here/mktree.py" "$d/src" "$CG_FILES" 100 "$OLD"
    python3 "$here/mktree.py" "$d/dst" "$CG_FILES" 100 "$tm"
    valgrind -q --tool=callgrind --callgrind-out-file="$out/$name.callgrind" \
      "$bin" "-s$(bs "$d/src")" -tA: $opts >/dev/null
    callgrind_annotate --inclusive=yes "$out/$name.callgrind" 2>/dev/null | head -60 >"$out/$name.callgrind.txt"
    echo "-- callgrind on $CG_FILES files, inclusive instructions"
    sed -n '1,60p' "$out/$name.callgrind.txt"
  fi
  rm -rf "$d"
}

profile case1 "$FILES" "$OLD" "-a -q"
profile case4 "$FILES" "$NEW" "-v -a"
echo "== reports in $out"
