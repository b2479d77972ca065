#!/bin/sh
# Times tarnis against its peers (rsync, cp, unison) and against a floor
# program that makes only the system calls the job needs. Builds what it
# runs, makes its own trees (in a tmpfs when it can), prints a table of
# medians and tarnis/peer ratios beside the goals, and cleans up after.
#
#   bench/run.sh [--tiny] [--runs N] [--cases "1 2 3 4 5 6 w 7 k"] [--no-tmpfs]
#
# Sizes come from the environment (defaults in brackets):
#   BENCH_FILES [100000]        files per side, cases 1, 4, 5 (large) and k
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
cases="1 2 3 4 5 6 w 7 k"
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

# --- case 1: nothing to do -------------------------------------------------
case1() {
  d=$work/c1 s=$work/c1/src t=$work/c1/dst
  say "== case 1: no change, $FILES files of $SMALL_BYTES bytes each side"
  mkpair "$d" "$FILES" "$SMALL_BYTES" "$OLD" "$OLD"
  export TARNIS_DRIVE_A="$t"
  # The plan must be empty, and the summary shows that the walk was made.
  tarnis "$s" "-v -a" >"$d/plan"
  planned=$(count_lines 'updating |replacing |fetching ' <"$d/plan")
  [ "$planned" -eq 0 ] || { say "run.sh: case 1: tarnis plans $planned copies, not 0"; exit 1; }
  grep -q 'replaced 0 files' "$d/plan" || { say "run.sh: case 1: tarnis showed no summary"; exit 1; }
  set -- -n tarnis "$(tarnis_line "$s" "-a -q")" \
    -n "floor nochange" "'$FLOOR' nochange '$s' '$t'" \
    -n "floor stat-only" "'$FLOOR' statonly '$s' '$t'"
  if [ $have_rsync = yes ]; then
    set -- "$@" -n "rsync both ways" \
      "sh -c \"rsync -d -t -u '$s/' '$t/' && rsync -d -t -u '$t/' '$s/'\"" \
      -n "rsync one way" "rsync -d -t -u '$t/' '$s/'"
  fi
  set -- "$@" -n "cp -u both ways" \
    "sh -c \"cp -u --preserve=timestamps -r '$s/.' '$t/' && cp -u --preserve=timestamps -r '$t/.' '$s/'\""
  if [ $have_unison = yes ]; then
    # Its own home, so that the user's archives and profiles stay untouched.
    mkdir -p "$d/home/.unison"
    u="env HOME='$d/home' UNISON='$d/home/.unison' unison -batch -times -silent '$s' '$t'"
    HOME=$d/home UNISON=$d/home/.unison unison -batch -times -silent "$s" "$t" \
      >"$d/unison-first.log" 2>&1 || { cat "$d/unison-first.log"; exit 1; }
    set -- "$@" -n "unison 2nd run" "$u"
  fi
  $HF --runs "$RUNS" --export-json "$results/case1.json" "$@"
  check_equal "$d" "case 1 after the runs"
  echo "no change, $FILES files of $SMALL_BYTES B each side, equal dates" >"$results/case1.title"
  rm -rf "$d"
}

# --- case 2: many small copies into the source -----------------------------
case2() {
  d=$work/c2 s=$work/c2/src t=$work/c2/dst
  say "== case 2: $COPY_FILES files of $COPY_BYTES bytes, the target's newer"
  rm -rf "$d"
  # Contents differ too, so that the check below sees whether data moved.
  $MKTREE "$s" "$COPY_FILES" "$COPY_BYTES" "$OLD" --salt y
  $MKTREE "$t" "$COPY_FILES" "$COPY_BYTES" "$NEW" --salt x
  export TARNIS_DRIVE_A="$t"
  tarnis "$s" "-a -q"
  check_equal "$d" "case 2, tarnis"
  sh -c "$(reset_dates "$s")"; "$FLOOR" copy "$s" "$t"
  check_equal "$d" "case 2, floor copy"
  set -- -n tarnis "$(tarnis_line "$s" "-a -q")" \
    -n "floor copy" "'$FLOOR' copy '$s' '$t'"
  if [ $have_rsync = yes ]; then set -- "$@" -n rsync "rsync -d -t -u '$t/' '$s/'"; fi
  set -- "$@" -n "cp -u" "cp -u --preserve=timestamps -r '$t/.' '$s/'"
  $HF --runs "$RUNS" --prepare "$(reset_dates "$s")" --export-json "$results/case2.json" "$@"
  check_equal "$d" "case 2 after the runs"
  echo "$COPY_FILES files of $COPY_BYTES B, target newer: all copied into the source" >"$results/case2.title"
  rm -rf "$d"
}

# --- case 3: one big file --------------------------------------------------
case3() {
  d=$work/c3 s=$work/c3/src t=$work/c3/dst
  say "== case 3: one file of $BIG_MIB MiB, the target's newer"
  rm -rf "$d"
  $MKTREE "$s" 1 $((BIG_MIB * 1048576)) "$OLD" --name BIG.BIN --salt y
  $MKTREE "$t" 1 $((BIG_MIB * 1048576)) "$NEW" --name BIG.BIN --salt x
  export TARNIS_DRIVE_A="$t"
  tarnis "$s" "-a -q"
  check_equal "$d" "case 3, tarnis"
  set -- -n tarnis "$(tarnis_line "$s" "-a -q")" \
    -n "floor copy" "'$FLOOR' copy '$s' '$t'"
  if [ $have_rsync = yes ]; then set -- "$@" -n rsync "rsync -d -t -u '$t/' '$s/'"; fi
  set -- "$@" -n "cp -u" "cp -u --preserve=timestamps -r '$t/.' '$s/'"
  $HF --runs "$BIG_RUNS" --prepare "touch -d @$OLD '$s/BIG.BIN'" --export-json "$results/case3.json" "$@"
  check_equal "$d" "case 3 after the runs"
  echo "one file of $BIG_MIB MiB, target newer" >"$results/case3.title"
  rm -rf "$d"
}

# --- case 4: the plan of many copies ---------------------------------------
case4() {
  d=$work/c4 s=$work/c4/src t=$work/c4/dst
  say "== case 4: the plan of $FILES differing files (-v), screen to /dev/null"
  mkpair "$d" "$FILES" "$SMALL_BYTES" "$OLD" "$NEW"
  export TARNIS_DRIVE_A="$t"
  # Both must plan every file, or the comparison says nothing.
  planned=$(tarnis "$s" "-v -a" | count_lines ' updating ')
  [ "$planned" -eq "$FILES" ] || { say "run.sh: case 4: tarnis plans $planned copies, not $FILES"; exit 1; }
  set -- -n "tarnis -v" "$(tarnis_line "$s" "-v -a")"
  if [ $have_rsync = yes ]; then
    planned=$(rsync -n -i -d -t -u "$t/" "$s/" | count_lines '^>f')
    [ "$planned" -eq "$FILES" ] || { say "run.sh: case 4: rsync plans $planned copies, not $FILES"; exit 1; }
    set -- "$@" -n "rsync -n -i" "rsync -n -i -d -t -u '$t/' '$s/'"
  fi
  $HF --runs "$RUNS" --export-json "$results/case4.json" "$@"
  "$FLOOR" nochange "$s" "$t" >/dev/null 2>&1 &&
    { say "run.sh: case 4: a dry run changed the trees"; exit 1; }
  echo "plan of $FILES differing files, -v, screen to /dev/null" >"$results/case4.title"
  rm -rf "$d"
}

# --- case 5: peak memory ---------------------------------------------------
case5() {
  [ $have_time = yes ] || return 0
  for n in "$FILES_LOW" "$FILES"; do
    d=$work/c5 s=$work/c5/src t=$work/c5/dst
    say "== case 5: peak memory at $n files (no change)"
    mkpair "$d" "$n" "$SMALL_BYTES" "$OLD" "$OLD"
    for _ in 1 2 3; do
      TARNIS_DRIVE_A=$t /usr/bin/time -f %M -o "$d/peak" "$tarnis_bin" "-s$(bs "$s")" -tA: -a -q
      echo "$n $(tail -1 "$d/peak")" >>"$results/case5.mem"
    done
    check_equal "$d" "case 5 at $n files"
    rm -rf "$d"
  done
}

# --- case 6: on a real medium ---------------------------------------------
# The target is the root of a FAT image in the tmpfs, mounted with fusefat
# as a medium would be; the source is in the tmpfs. Per count: no change,
# then a third of the files changed before every run.
# No warmup: image and trees are in memory, the driver caches nothing,
# and a run costs seconds to minutes.
HF6="hyperfine -N --style basic --warmup 0"
case6() {
  [ -c /dev/fuse ] || { say "== case 6 skipped: no /dev/fuse"; return 0; }
  need fusefat fusefat || { say "== case 6 skipped: no fusefat (package fusefat)"; return 0; }
  need mkfs.fat dosfstools || { say "== case 6 skipped: no mkfs.fat (package dosfstools)"; return 0; }
  need mcopy mtools || { say "== case 6 skipped: no mcopy (package mtools)"; return 0; }
  unison_fat=
  if [ $have_unison = yes ]; then
    # FAT keeps no permissions, links or inode numbers; older unisons lack -fat.
    if unison -help 2>&1 | grep -q '^ *-fat '; then unison_fat=-fat
    else unison_fat="-perms 0 -dontchmod -links false -ignorecase true"; fi
  fi
  fat_skip=no
  for n in $FAT_FILES; do
    case6_count "$n" # not in a condition, which would turn set -e off in it
    [ "$fat_skip" = no ] || return 0
  done
}
case6_count() { # files: sets fat_skip=yes when the medium cannot be mounted here
  n=$1 d=$work/c6 s=$work/c6/src t=$work/c6/dst img=$work/c6/medium.img
  rm -rf "$d"; mkdir -p "$d" "$t"
  fat_geometry "$n" "$FAT_BYTES"
  say "== case 6: $n files of $FAT_BYTES B each side, the target on FAT$fat_type through fusefat"
  $MKTREE "$s" "$n" "$FAT_BYTES" "$OLD"
  # 4 KiB clusters, as a medium of this size has; no label, which the
  # driver would show as a file.
  mkfs.fat -C -F "$fat_type" -s 8 ${fat_root:+-r "$fat_root"} "$img" "$fat_kib" \
    >"$d/mkfs.log" 2>&1 || { cat "$d/mkfs.log"; exit 1; }
  # mtools fills the image: through the driver each create costs more the
  # fuller the directory is, minutes for thousands of files.
  # shellcheck disable=SC2016
  MTOOLSRC=/dev/null find "$s" -type f -exec sh -c 'mcopy -m -i "$0" "$@" ::/' "$img" {} + \
    >"$d/mcopy.log" 2>&1 || { cat "$d/mcopy.log"; exit 1; }
  if ! fat_mount "$img" "$t"; then
    say "== case 6 skipped: fusefat could not mount the image (FUSE not usable here?)"
    sed 's/^/   /' "$t.log"; rm -rf "$d"; fat_skip=yes; return 0
  fi
  # The driver reads mtools' months one high: the source takes the date
  # the driver shows, and the check below sees that every file has it.
  find "$s" -type f -exec touch -r "$t/F0000000.DAT" {} +
  on_medium=$(find "$t" -type f | count_lines .)
  [ "$on_medium" -eq "$n" ] || { say "run.sh: case 6: $on_medium files on the medium, not $n"; exit 1; }
  check_equal "$d" "case 6 at $n files, as made"
  export TARNIS_DRIVE_A="$t"
  rsync_fat="sh '$here/rsync-fat.sh' '$s' '$t'"
  mkdir -p "$d/home/.unison"
  unison_line="env HOME='$d/home' UNISON='$d/home/.unison' unison -batch -times -silent $unison_fat '$s' '$t'"
  unison_run() { # untimed, so that the timed runs are second runs
    sh -c "$unison_line" >"$d/unison-first.log" 2>&1 || { cat "$d/unison-first.log"; exit 1; }
  }

  # (a) no change
  tarnis "$s" "-v -a" >"$d/plan"
  planned=$(count_lines 'updating |replacing |fetching ' <"$d/plan")
  [ "$planned" -eq 0 ] || { say "run.sh: case 6 at $n files: tarnis plans $planned copies, not 0"; exit 1; }
  set -- -n tarnis "$(tarnis_line "$s" "-a -q")"
  [ $have_rsync = yes ] && set -- "$@" -n "rsync both ways" "$rsync_fat"
  if [ $have_unison = yes ]; then unison_run; set -- "$@" -n "unison 2nd run" "$unison_line"; fi
  $HF6 --runs "$FAT_RUNS" --export-json "$results/case6-$n-nochange.json" "$@"
  check_equal "$d" "case 6 at $n files, no change, after the runs"
  echo "on FAT$fat_type through fusefat: no change, $n files of $FAT_BYTES B each side, equal dates" \
    >"$results/case6-$n-nochange.title"

  # (b) a third changed, half of those on each side, before every run
  case " $FAT_CHANGE_FILES " in
    *" $n "*) ;;
    *) fat_unmount; rm -rf "$d"; return 0 ;;
  esac
  prep="python3 '$here/mkchange.py' '$s' '$t' $n $FAT_BYTES '$d/change.count' $NEW"
  changed=$(( (n + 2) / 3 )) on_src=$(( (n + 5) / 6 ))
  sh -c "$prep"
  differ=$("$FLOOR" nochange "$s" "$t" 2>&1 >/dev/null | sed -n 's/^floor: \([0-9]*\) of .*/\1/p')
  [ "${differ:-0}" -eq "$changed" ] ||
    { say "run.sh: case 6 at $n files: ${differ:-0} files differ after the change, not $changed"; exit 1; }
  # The source's newer ones replace the medium's, the medium's update the source.
  tarnis "$s" "-v -a" >"$d/plan"
  replacing=$(count_lines 'replacing ' <"$d/plan") updating=$(count_lines 'updating ' <"$d/plan")
  { [ "$replacing" -eq "$on_src" ] && [ "$updating" -eq $((changed - on_src)) ]; } ||
    { say "run.sh: case 6 at $n files: tarnis plans $replacing replacing and $updating updating, not $on_src and $((changed - on_src))"; exit 1; }
  # One hyperfine per command, so that each is checked after its own runs.
  parts='' part=0
  hf_change() { # name command: timed with the change before every run
    part=$((part + 1))
    $HF6 --runs "$FAT_RUNS" --prepare "$prep" --export-json "$d/part$part.json" -n "$1" "$2"
    parts="$parts $d/part$part.json"
  }
  hf_change tarnis "$(tarnis_line "$s" "-a -q")"
  check_equal "$d" "case 6 at $n files, changed, after tarnis"
  if [ $have_rsync = yes ]; then
    hf_change "rsync both ways" "$rsync_fat"
    check_equal "$d" "case 6 at $n files, changed, after rsync"
  fi
  if [ $have_unison = yes ]; then
    unison_run # its archive must know what tarnis and rsync did
    hf_change "unison 2nd run" "$unison_line"
    # Its last run's copies onto the medium have the rename's date, which
    # the prepare gave back before every run; here too, before the check.
    redated=$(python3 "$here/mkchange.py" --redate-only "$s" "$t" "$n")
    say "   (unison: $redated of its copies onto the medium redated before the check)"
    check_equal "$d" "case 6 at $n files, changed, after unison"
  fi
  # shellcheck disable=SC2086
  python3 -c 'import json, sys
runs = [r for p in sys.argv[2:] for r in json.load(open(p))["results"]]
json.dump({"results": runs}, open(sys.argv[1], "w"), indent=2)' "$results/case6-$n-change.json" $parts
  echo "on FAT$fat_type through fusefat: $n files of $FAT_BYTES B, every third one changed before each run, alternately in the source and on the medium ($on_src and $((changed - on_src)))" \
    >"$results/case6-$n-change.title"
  fat_unmount
  rm -rf "$d"
}

# --- case w: subdirectories ----------------------------------------------
# The pair is a tree (-w for tarnis, -r for rsync): (a) no change, (b)
# BENCH_TREE_CHANGED files changed before every run, alternately on each
# side, (c) peak memory at two file counts and at 2 and 8 levels.
casew() {
  d=$work/cw s=$work/cw/src t=$work/cw/dst
  mkdeep_pair() { # files levels [dirs]: a pair with equal contents and dates
    rm -rf "$d"; mkdir -p "$d"
    $MKDEEP make "$s" "$1" "$SMALL_BYTES" "$OLD" --dirs "${3:-$TREE_DIRS}" --levels "$2"
    $MKDEEP make "$t" "$1" "$SMALL_BYTES" "$OLD" --dirs "${3:-$TREE_DIRS}" --levels "$2"
  }
  same_trees() { $MKDEEP same "$s" "$t" || { say "run.sh: case w: $1"; exit 1; }; }
  say "== case w: $TREE_FILES files of $SMALL_BYTES B each side in about $TREE_DIRS directories, $TREE_LEVELS levels (-w)"
  mkdeep_pair "$TREE_FILES" "$TREE_LEVELS"
  export TARNIS_DRIVE_A="$t"
  # A tree in step shows only the listed pair's header.
  tarnis "$s" "-v -a -w" >"$d/plan"
  planned=$(count_lines 'updating |replacing |fetching ' <"$d/plan")
  headers=$(count_lines '^update ' <"$d/plan")
  { [ "$planned" -eq 0 ] && [ "$headers" -eq 1 ]; } ||
    { say "run.sh: case w: tarnis plans $planned copies under $headers headers, not 0 under 1"; exit 1; }
  set -- -n tarnis "$(tarnis_line "$s" "-a -q -w")"
  if [ $have_rsync = yes ]; then
    set -- "$@" -n "rsync both ways" \
      "sh -c \"rsync -r -t -u '$s/' '$t/' && rsync -r -t -u '$t/' '$s/'\"" \
      -n "rsync one way" "rsync -r -t -u '$t/' '$s/'"
  fi
  u=
  if [ $have_unison = yes ]; then
    mkdir -p "$d/home/.unison"
    u="env HOME='$d/home' UNISON='$d/home/.unison' unison -batch -times -silent '$s' '$t'"
    sh -c "$u" >"$d/unison-first.log" 2>&1 || { cat "$d/unison-first.log"; exit 1; }
    set -- "$@" -n "unison 2nd run" "$u"
  fi
  $HF --runs "$RUNS" --export-json "$results/casew-nochange.json" "$@"
  same_trees "no change, after the runs"
  echo "subdirectories: no change, $TREE_FILES files of $SMALL_BYTES B each side in about $TREE_DIRS directories of $TREE_LEVELS levels" \
    >"$results/casew-nochange.title"

  prep="python3 '$here/mkdeep.py' change '$s' '$t' $TREE_CHANGED '$d/change.count' $NEW"
  sh -c "$prep"
  tarnis "$s" "-v -a -w" >"$d/plan"
  planned=$(count_lines 'updating |replacing ' <"$d/plan")
  [ "$planned" -eq "$TREE_CHANGED" ] ||
    { say "run.sh: case w: tarnis plans $planned copies of $TREE_CHANGED changed files"; exit 1; }
  parts='' part=0
  hfw() { # name command: timed with the change before every run
    part=$((part + 1))
    $HF --runs "$RUNS" --prepare "$prep" --export-json "$d/part$part.json" -n "$1" "$2"
    parts="$parts $d/part$part.json"
    same_trees "changed, after $1"
  }
  hfw tarnis "$(tarnis_line "$s" "-a -q -w")"
  if [ $have_rsync = yes ]; then
    hfw "rsync both ways" "sh -c \"rsync -r -t -u '$s/' '$t/' && rsync -r -t -u '$t/' '$s/'\""
  fi
  if [ -n "$u" ]; then
    sh -c "$u" >"$d/unison-first.log" 2>&1 || { cat "$d/unison-first.log"; exit 1; }
    hfw "unison 2nd run" "$u"
  fi
  # shellcheck disable=SC2086
  python3 -c 'import json, sys
runs = [r for p in sys.argv[2:] for r in json.load(open(p))["results"]]
json.dump({"results": runs}, open(sys.argv[1], "w"), indent=2)' "$results/casew-change.json" $parts
  echo "subdirectories: $TREE_CHANGED of the $TREE_FILES files changed before each run, alternately in the source and the target" \
    >"$results/casew-change.title"

  [ $have_time = yes ] || { rm -rf "$d"; return 0; }
  # The levels are compared at 256 directories (16 by 16, 2 to the 8th), so
  # that each holds as many files at either depth.
  for shape in "$TREE_FILES_LOW $TREE_LEVELS $TREE_DIRS" "$TREE_FILES $TREE_LEVELS $TREE_DIRS" \
      "$TREE_FILES 2 256" "$TREE_FILES 8 256"; do
    set -- $shape
    say "== case w: peak memory at $1 files, $2 levels of $3 directories (no change)"
    mkdeep_pair "$1" "$2" "$3"
    for _ in 1 2 3; do
      TARNIS_DRIVE_A=$t /usr/bin/time -f %M -o "$d/peak" "$tarnis_bin" "-s$(bs "$s")" -tA: -a -q -w
      echo "$1 $2 $3 $(tail -1 "$d/peak")" >>"$results/casew.mem"
    done
    same_trees "peak memory at $1 files, $2 levels"
  done
  rm -rf "$d"
}

# --- case 7: the Windows edition under wine --------------------------------
# tarnis.exe against a floor program of its own kind (bench/floor_windows.c),
# both under wine in a private prefix whose server stays up between the
# runs, so that every run pays a warm process start. Per count: no change;
# for the first count also BENCH_WIN_CHANGE files newer on the target, reset
# in the source before every run.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
case7() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 ||
    { say "== case 7 skipped: no cross compiler (package g++-mingw-w64-x86-64-posix)"; return 0; }
  for tool in wine wineserver wineboot; do
    command -v $tool >/dev/null 2>&1 || { say "== case 7 skipped: no $tool (package wine)"; return 0; }
  done
  say "== case 7: building tarnis.exe and the Windows floor into $build/windows"
  # shellcheck disable=SC2086
  cmake -S "$repo" -B "$build/windows" $generator -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" >"$build/windows.log" 2>&1 &&
    cmake --build "$build/windows" --target tarnis >>"$build/windows.log" 2>&1 ||
    { tail -40 "$build/windows.log"; exit 1; }
  x86_64-w64-mingw32-gcc-posix -O2 -Wall -municode -static \
    -o "$build/floor_windows.exe" "$here/floor_windows.c"
  exe=$build/windows/tarnis.exe wfloor=$build/floor_windows.exe
  export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # The server first, then the prefix's services: their output must not
  # be a pipe that a timed run waits on.
  wineserver -p || true
  win_prefix=$WINEPREFIX
  wineboot -i </dev/null >/dev/null 2>&1
  first=yes
  for n in $WIN_FILES; do
    d=$work/c7 s=$work/c7/src t=$work/c7/dst
    say "== case 7: tarnis.exe under wine, no change, $n files of $SMALL_BYTES bytes each side"
    mkpair "$d" "$n" "$SMALL_BYTES" "$OLD" "$OLD"
    ws=$(winpath "$s") wt=$(winpath "$t")
    wine "$exe" "-s$ws" "-t$wt\\" -v -a </dev/null >"$d/plan"
    planned=$(count_lines 'updating |replacing |fetching ' <"$d/plan")
    [ "$planned" -eq 0 ] || { say "run.sh: case 7: tarnis.exe plans $planned copies, not 0"; exit 1; }
    grep -q 'replaced 0 files' "$d/plan" || { say "run.sh: case 7: tarnis.exe showed no summary"; exit 1; }
    wine "$wfloor" nochange "$ws" "$wt" </dev/null ||
      { say "run.sh: case 7: the Windows floor finds the trees differ"; exit 1; }
    $HF --runs "$RUNS" --export-json "$results/case7-$n-nochange.json" \
      -n tarnis.exe "wine '$exe' '-s$ws' '-t$wt\\' -a -q" \
      -n "floor nochange" "wine '$wfloor' nochange '$ws' '$wt'"
    check_equal "$d" "case 7 at $n files, no change, after the runs"
    echo "Windows edition under wine: no change, $n files of $SMALL_BYTES B each side, equal dates" \
      >"$results/case7-$n-nochange.title"
    if [ $first = yes ] && [ "$WIN_CHANGE" -gt 0 ]; then
      first=no
      say "== case 7: tarnis.exe under wine, $WIN_CHANGE of the $n files newer on the target"
      (cd "$t" && find . -maxdepth 1 -type f -name '*.DAT' | sort | head -n "$WIN_CHANGE" |
        sed 's|^\./||') >"$d/changed"
      (cd "$t" && xargs touch -d "@$NEW" <"$d/changed")
      { printf 'cd %s && touch -d @%s' "'$s'" "$OLD"; sed "s/.*/ '&'/" "$d/changed" | tr -d '\n'; echo; } \
        >"$d/reset.sh"
      sh "$d/reset.sh"
      wine "$exe" "-s$ws" "-t$wt\\" -v -a </dev/null >"$d/plan"
      planned=$(count_lines ' updating ' <"$d/plan")
      [ "$planned" -eq "$WIN_CHANGE" ] ||
        { say "run.sh: case 7: tarnis.exe updates $planned files, not $WIN_CHANGE"; exit 1; }
      wine "$exe" "-s$ws" "-t$wt\\" -a -q </dev/null
      check_equal "$d" "case 7, changed, tarnis.exe"
      sh "$d/reset.sh"; wine "$wfloor" copy "$ws" "$wt" </dev/null
      check_equal "$d" "case 7, changed, the Windows floor"
      $HF --runs "$RUNS" --prepare "sh '$d/reset.sh'" --export-json "$results/case7-$n-change.json" \
        -n tarnis.exe "wine '$exe' '-s$ws' '-t$wt\\' -a -q" \
        -n "floor copy" "wine '$wfloor' copy '$ws' '$wt'"
      check_equal "$d" "case 7, changed, after the runs"
      echo "Windows edition under wine: $n files of $SMALL_BYTES B each side, $WIN_CHANGE newer on the target, copied into the source" \
        >"$results/case7-$n-change.title"
    fi
    rm -rf "$d"
  done
}

# --- case k: no change with -k ---------------------------------------------
# The record of one directory of $FILES names is read, looked up for every
# name and, nothing having changed, not written: against the same run
# without -k, and its peak memory beside the record's size.
casek() {
  d=$work/ck s=$work/ck/src t=$work/ck/dst
  say "== case k: no change with -k, $FILES files of $SMALL_BYTES bytes each side in one directory"
  mkpair "$d" "$FILES" "$SMALL_BYTES" "$OLD" "$OLD"
  export TARNIS_DRIVE_A="$t"
  # The first run records every name, found equal.
  tarnis "$s" "-a -q -k"
  [ -f "$t/.tarnis-record" ] || { say "run.sh: case k: no record was written"; exit 1; }
  tarnis "$s" "-v -a -k" >"$d/plan"
  planned=$(count_lines 'updating |replacing |fetching |CHANGED|REMOVED' <"$d/plan")
  [ "$planned" -eq 0 ] || { say "run.sh: case k: tarnis -k plans $planned copies, not 0"; exit 1; }
  cp -p "$t/.tarnis-record" "$d/record.before"
  $HF --runs "$RUNS" --export-json "$results/casek.json" \
    -n "tarnis -k" "$(tarnis_line "$s" "-a -q -k")" \
    -n "without -k" "$(tarnis_line "$s" "-a -q")"
  cmp -s "$d/record.before" "$t/.tarnis-record" ||
    { say "run.sh: case k: a run without change rewrote the record"; exit 1; }
  if [ $have_time = yes ]; then
    for _ in 1 2 3; do
      TARNIS_DRIVE_A=$t /usr/bin/time -f %M -o "$d/peak" "$tarnis_bin" "-s$(bs "$s")" -tA: -a -q -k
      echo "$FILES $(tail -1 "$d/peak") $(wc -c <"$t/.tarnis-record")" >>"$results/casek.mem"
    done
  fi
  # The plain files must be exactly as without -k.
  mv "$t/.tarnis-record" "$d/"
  check_equal "$d" "case k after the runs"
  echo "no change with -k, $FILES files of $SMALL_BYTES B each side in one directory, equal dates" >"$results/casek.title"
  rm -rf "$d"
}

say "== tarnis $tarnis_bin, floor $FLOOR, $(hyperfine --version)"
for c in $cases; do
  case $c in
    1|2|3|4|5|6|w|7|k) "case$c" ;;
    *) say "run.sh: no case $c"; exit 2 ;;
  esac
done
say
say "== results (medians; ratio = tarnis / peer; JSON in $results)"
python3 "$here/summary.py" "$results" | tee "$results/summary.txt"
