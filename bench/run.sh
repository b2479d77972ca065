#!/bin/sh
# Times tarnis against its peers (rsync, cp, unison) and against a floor
# program that makes only the system calls the job needs. Builds what it
# runs, makes its own trees (in a tmpfs when it can), prints a table of
# medians and tarnis/peer ratios beside the goals, and cleans up after.
#
#   bench/run.sh [--tiny] [--runs N] [--cases "1 2 3 4 5 6 w 7 k k2"] [--no-tmpfs]
#
# Sizes come from the environment (defaults in brackets):
#   BENCH_FILES [100000]        files per side, cases 1, 4, 5 (large), k and k2
#   BENCH_FILES_LOW [10000]     files per side, case 5 (small)
#   BENCH_SMALL_BYTES [100]     size of those files
#   BENCH_COPY_FILES [10000]    files copied in case 2
#   BENCH_COPY_BYTES [4096]     their size
#   BENCH_BIG_MIB [1024]        the one big file of case 3
#   BENCH_FAT_FILES [1000 5000] files per side, case 6 (one run of it per count)
#   BENCH_FAT_CHANGE_FILES [1000]  the counts of those that also time the change
#                               (each copy onto the medium costs the driver
#                               seconds in a directory of thousands)
#   BENCH_FAT_BYTES [4096]      their size
#   BENCH_TREE_FILES [100000]   files per side, case w (subdirectories, -w),
#                               in BENCH_TREE_DIRS [1000] directories of
#                               BENCH_TREE_LEVELS [3] levels; BENCH_TREE_CHANGED
#                               [10000] of them changed; its peak memory also
#                               at BENCH_TREE_FILES_LOW [10000] files, and at
#                               2 and 8 levels of 256 directories each
#   BENCH_WIN_FILES [5000 20000]  files per side, case 7 (one run of it per count)
#   BENCH_WIN_CHANGE [1000]     case 7: of the first count, these newer on the target
#   BENCH_RUNS [10]             timed runs per command (case 3: BENCH_BIG_RUNS [5],
#                               case 6: BENCH_FAT_RUNS [5]; --runs sets all three)
#   BENCH_DIR                   where to put the trees (default: a new tmpfs)
#   BENCH_TARNIS                a tarnis binary to time instead of building one
# --tiny (or SIZE=tiny) makes every case small enough for CI to run in
# seconds. Timings never fail the script; a command that fails or a tree
# that is not as the case needs does.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
cases="1 2 3 4 5 6 w 7 k k2"
tmpfs=yes
[ "${SIZE:-}" = tiny ] && tiny=yes || tiny=no
while [ $# -gt 0 ]; do
  case $1 in
    --tiny) tiny=yes ;;
    --runs) BENCH_RUNS=$2; BENCH_BIG_RUNS=$2; BENCH_FAT_RUNS=$2; shift ;;
    --cases) cases=$2; shift ;;
    --no-tmpfs) tmpfs=no ;;
    -h|--help) sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$tiny" = yes ]; then
  : "${BENCH_FILES:=200}" "${BENCH_FILES_LOW:=20}" "${BENCH_COPY_FILES:=200}"
  : "${BENCH_BIG_MIB:=1}" "${BENCH_RUNS:=3}" "${BENCH_BIG_RUNS:=3}"
  : "${BENCH_FAT_FILES:=50 100}" "${BENCH_FAT_CHANGE_FILES:=50 100}" "${BENCH_FAT_RUNS:=3}"
  : "${BENCH_TREE_FILES:=400}" "${BENCH_TREE_FILES_LOW:=100}" "${BENCH_TREE_DIRS:=8}"
  : "${BENCH_TREE_CHANGED:=40}"
  : "${BENCH_WIN_FILES:=100 400}" "${BENCH_WIN_CHANGE:=20}"
fi
FILES=${BENCH_FILES:-100000}
FILES_LOW=${BENCH_FILES_LOW:-10000}
SMALL_BYTES=${BENCH_SMALL_BYTES:-100}
COPY_FILES=${BENCH_COPY_FILES:-10000}
COPY_BYTES=${BENCH_COPY_BYTES:-4096}
BIG_MIB=${BENCH_BIG_MIB:-1024}
RUNS=${BENCH_RUNS:-10}
BIG_RUNS=${BENCH_BIG_RUNS:-5}
FAT_FILES=${BENCH_FAT_FILES:-1000 5000}
FAT_CHANGE_FILES=${BENCH_FAT_CHANGE_FILES:-1000}
FAT_BYTES=${BENCH_FAT_BYTES:-4096}
FAT_RUNS=${BENCH_FAT_RUNS:-5}
TREE_FILES=${BENCH_TREE_FILES:-100000}
TREE_FILES_LOW=${BENCH_TREE_FILES_LOW:-10000}
TREE_DIRS=${BENCH_TREE_DIRS:-1000}
TREE_LEVELS=${BENCH_TREE_LEVELS:-3}
TREE_CHANGED=${BENCH_TREE_CHANGED:-10000}
WIN_FILES=${BENCH_WIN_FILES:-5000 20000}
WIN_CHANGE=${BENCH_WIN_CHANGE:-1000}
# Even seconds: the medium keeps dates in two-second steps.
OLD=1704110400 # 2024-01-01 12:00:00 UTC
NEW=1717243200 # 2024-06-01 12:00:00 UTC

say() { printf '%s\n' "$*"; }

# --- tools -----------------------------------------------------------------
apt_updated=no
install_pkg() { # package: installs it with apt-get, or says why it cannot
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    say "run.sh: cannot install $1 (not root or no apt-get)"; return 1
  fi
  if [ "$apt_updated" = no ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null 2>&1 || true
    apt_updated=yes
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$1" >/dev/null 2>&1 ||
    { say "run.sh: apt-get install $1 failed"; return 1; }
}
need() { # command package: true when the command is there after trying
  command -v "$1" >/dev/null 2>&1 || install_pkg "$2" || true
  command -v "$1" >/dev/null 2>&1
}
need hyperfine hyperfine || { say "run.sh: hyperfine is needed"; exit 1; }
need python3 python3 || { say "run.sh: python3 is needed"; exit 1; }
need cmake cmake || { say "run.sh: cmake is needed"; exit 1; }
need cc gcc || { say "run.sh: a C compiler is needed"; exit 1; }
[ -x /usr/bin/time ] || install_pkg time || true
have_time=no; [ -x /usr/bin/time ] && have_time=yes
have_rsync=no; need rsync rsync && have_rsync=yes
have_unison=no; need unison unison && have_unison=yes
[ $have_time = no ] && say "run.sh: no /usr/bin/time: case 5 is skipped"
[ $have_rsync = no ] && say "run.sh: no rsync: its commands are skipped"
[ $have_unison = no ] && say "run.sh: no unison: its command is skipped"

# --- build -----------------------------------------------------------------
build=$here/build
results=$here/results
mkdir -p "$build" "$results"
rm -f "$results"/case*
generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
if [ -n "${BENCH_TARNIS:-}" ]; then
  tarnis_bin=$(cd "$(dirname "$BENCH_TARNIS")" && pwd)/$(basename "$BENCH_TARNIS")
else
  say "== building the release binary into $build/release"
  # shellcheck disable=SC2086
  cmake -S "$repo" -B "$build/release" $generator -DCMAKE_BUILD_TYPE=Release >"$build/cmake.log" 2>&1 ||
    { cat "$build/cmake.log"; exit 1; }
  cmake --build "$build/release" --target tarnis >>"$build/cmake.log" 2>&1 ||
    { tail -40 "$build/cmake.log"; exit 1; }
  tarnis_bin=$build/release/tarnis
fi
cc -O2 -Wall -o "$build/floor" "$here/floor.c"
FLOOR=$build/floor
MKTREE="python3 $here/mktree.py"
MKDEEP="python3 $here/mkdeep.py"

# --- where the trees go ----------------------------------------------------
work=
mounted=no
# Case 7's wine prefix, once its server has been started.
win_prefix=
# Case 6's FAT medium: the fusefat process and where it is mounted.
fat_pid='' fat_mnt=''
alive() { # pid: running, not a zombie waiting to be reaped
  st=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) && [ -n "$st" ] && [ "$st" != Z ]
}
fat_mount() { # image dir: true once the driver has it mounted
  # -s: one request at a time, in the order they come; the driver is not
  # known to be safe with several at once (rsync's processes, for one).
  fusefat -f -s -o rw+ "$1" "$2" >"$2.log" 2>&1 &
  fat_pid=$! fat_mnt=$2
  i=0
  until mountpoint -q "$2"; do
    if ! alive "$fat_pid" || [ $i -ge 200 ]; then # 10 s
      kill "$fat_pid" 2>/dev/null || true
      wait "$fat_pid" 2>/dev/null || true
      fat_pid='' fat_mnt=''
      return 1
    fi
    i=$((i + 1)); sleep 0.05
  done
}
fat_unmount() { # and waits for the driver to finish the image and end
  [ -n "$fat_pid" ] || return 0
  fusermount -u "$fat_mnt" 2>/dev/null || umount "$fat_mnt" 2>/dev/null ||
    umount -l "$fat_mnt" 2>/dev/null || true
  i=0
  while alive "$fat_pid" && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.05; done
  if alive "$fat_pid"; then
    say "run.sh: fusefat did not end after the unmount"; kill -9 "$fat_pid" 2>/dev/null || true
  fi
  wait "$fat_pid" 2>/dev/null || true
  fat_pid='' fat_mnt=''
}
cleanup() {
  cd /
  fat_unmount
  [ -z "$win_prefix" ] || WINEPREFIX=$win_prefix wineserver -k 2>/dev/null || true
  if [ "$mounted" = yes ]; then
    umount "$work" 2>/dev/null || umount -l "$work" 2>/dev/null || true
  fi
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# tmpfs pages are 4 KiB; the biggest case plus slack.
pages() { echo $(( ($1 + 4095) / 4096 * 4 )); } # KiB one file takes
need_kib=$(( 2 * (FILES + FILES_LOW) * $(pages "$SMALL_BYTES") ))
# Case w: one pair at a time, its files and a page per directory.
tree_kib=$(( 2 * TREE_FILES * $(pages "$SMALL_BYTES") + 8 * TREE_DIRS * 4 ))
[ $tree_kib -gt $need_kib ] && need_kib=$tree_kib
copy_kib=$(( 3 * COPY_FILES * $(pages "$COPY_BYTES") ))
big_kib=$(( 3 * BIG_MIB * 1024 ))
[ $copy_kib -gt $need_kib ] && need_kib=$copy_kib
[ $big_kib -gt $need_kib ] && need_kib=$big_kib
# Case 6: the source tree and the image beside it, for its biggest count.
fat_geometry() { # files bytes: sets fat_type, fat_root, fat_kib
  # One 4 KiB cluster per 4 KiB of a file, and room for the copies
  # that are made beside the old file before they replace it.
  fat_clusters=$(( $1 * ( ($2 + 4095) / 4096 ) + $1 / 8 + 256 ))
  # The files' directory entries; a rename's long temporary name takes
  # four more, and the driver reuses the ones it frees.
  fat_root=$(( ($1 + 512 + 127) / 128 * 128 ))
  if [ $fat_clusters -le 65000 ] && [ $fat_root -le 32768 ]; then
    fat_type=16
    # FAT16 wants 4085 clusters at least.
    [ $fat_clusters -ge 4200 ] || fat_clusters=4200
    fat_kib=$(( fat_clusters * 4 + 2 * (fat_clusters * 2 / 1024 + 1) + fat_root / 32 + 64 ))
  else
    # Beyond what FAT16 holds: FAT32, whose root grows as it needs.
    fat_type=32 fat_root=
    [ $fat_clusters -ge 66000 ] || fat_clusters=66000
    fat_kib=$(( fat_clusters * 4 + 2 * (fat_clusters * 4 / 1024 + 1) + 64 ))
  fi
}
for n in $FAT_FILES; do
  fat_geometry "$n" "$FAT_BYTES"
  fat_need=$(( n * $(pages "$FAT_BYTES") + fat_kib ))
  [ $fat_need -gt $need_kib ] && need_kib=$fat_need
done
for n in $WIN_FILES; do
  win_need=$(( 2 * n * $(pages "$SMALL_BYTES") ))
  [ $win_need -gt $need_kib ] && need_kib=$win_need
done
tmpfs_mib=$(( need_kib / 1024 + 256 ))

if [ -n "${BENCH_DIR:-}" ]; then
  mkdir -p "$BENCH_DIR"
  work=$(mktemp -d "$BENCH_DIR/tarnis-bench.XXXXXX")
  say "== trees under $work (BENCH_DIR; timings include that file system)"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnis-bench.XXXXXX")
  if [ "$tmpfs" = yes ] && [ "$(id -u)" -eq 0 ] &&
      mount -t tmpfs -o "size=${tmpfs_mib}m,mode=0700" tarnis-bench "$work" 2>/dev/null; then
    mounted=yes
    say "== trees in a tmpfs mounted at $work (${tmpfs_mib} MiB at most)"
  else
    say "== trees under $work: no tmpfs (not root, --no-tmpfs or mount failed);"
    say "   timings include that file system's disk"
  fi
fi

unset TARNIS || true # the program's own option variable must not leak in
bs() { printf '%s' "$1" | tr / '\\'; } # an option value cannot start with /
# Each case maps drive A: to its target; tarnis is run as a user would.
tarnis() { "$tarnis_bin" "-s$(bs "$1")" -tA: $2; }
# The same as a command line for hyperfine, which runs it without a shell.
tarnis_line() { printf "'%s' '-s%s' -tA: %s" "$tarnis_bin" "$(bs "$1")" "$2"; }

HF="hyperfine -N --style basic --warmup 1"
mkpair() { # dir count bytes source_mtime target_mtime: equal contents
  rm -rf "$1"; mkdir -p "$1"
  $MKTREE "$1/src" "$2" "$3" "$4"
  $MKTREE "$1/dst" "$2" "$3" "$5"
}
check_equal() { # dir what: the two trees must have equal dates and data
  "$FLOOR" nochange "$1/src" "$1/dst" ||
    { say "run.sh: $2: the trees' dates differ"; exit 1; }
  diff -r -q "$1/src" "$1/dst" >/dev/null ||
    { say "run.sh: $2: the trees' contents differ"; exit 1; }
}
count_lines() { grep -cE "$1" || true; }
reset_dates() { printf "find '%s' -type f -exec touch -d @%s {} +" "$1" "$OLD"; }

# The cases, each in a file of its own.
. "$here/case_local.sh"
. "$here/case_fat.sh"
. "$here/case_tree.sh"
. "$here/case_windows.sh"
. "$here/case_keep.sh"

say "== tarnis $tarnis_bin, floor $FLOOR, $(hyperfine --version)"
for c in $cases; do
  case $c in
    1|2|3|4|5|6|w|7|k|k2) "case$c" ;;
    *) say "run.sh: no case $c"; exit 2 ;;
  esac
done
say
say "== results (medians; ratio = tarnis / peer; JSON in $results)"
python3 "$here/summary.py" "$results" | tee "$results/summary.txt"
