#!/bin/sh
# Times the no-change scan with the source's checks done ahead of the walk
# (helper threads, io_uring) against the serial loop of floor.c, and says
# whether any variant reaches the speed-up that would justify it.
#
#   bench/stat_ahead.sh [--files "100000 10000"] [--runs N] [--rounds N]
#                       [--variants "serial threads1 ..."] [--cpus LIST]
#                       [--no-selftest]
#
#   --files     tree sizes, files per side (default "100000 10000")
#   --runs      timed runs per command and round (default 10)
#   --rounds    hyperfine rounds per size, the order of the variants
#               reversed every other round (default 2)
#   --variants  default "serial serial-noaccess threads1 threads2 threads3
#               uring uring-noaccess"; floor.c itself is always timed beside
#               them. The noaccess ones skip the access check the job needs:
#               they are bounds, never candidates
#   --cpus      run the timings on these CPUs only (taskset -c LIST), e.g.
#               0,1 to see what a two-core machine would get
#   --no-selftest  skip the self-test (every variant on trees with faults)
#
# Installs liburing-dev with apt-get when it is missing and this runs as
# root; without it the uring variants run the serial loop and say so. Builds
# into bench/build/stat_ahead/, which also keeps the JSON of every round.
# The trees go in a tmpfs it mounts (root) or under /tmp, and are removed at
# the end. Exits non-zero when a build, the self-test or a scan fails;
# timings never fail it.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
sizes="100000 10000"
runs=10
rounds=2
variants="serial serial-noaccess threads1 threads2 threads3 uring uring-noaccess"
selftest=yes
cpus=
while [ $# -gt 0 ]; do
  case $1 in
    --files) sizes=$2; shift ;;
    --runs) runs=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --variants) variants=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --no-selftest) selftest=no ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stat_ahead.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done
MTIME=1704110400 # even seconds: the medium keeps dates in two-second steps

say() { printf '%s\n' "$*"; }
root=no; [ "$(id -u)" -eq 0 ] && root=yes

# --- tools -----------------------------------------------------------------
apt_updated=no
install_pkg() { # package
  if [ $root = no ] || ! command -v apt-get >/dev/null 2>&1; then
    say "stat_ahead.sh: cannot install $1 (not root or no apt-get)"; return 1
  fi
  if [ $apt_updated = no ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null 2>&1 || true
    apt_updated=yes
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$1" >/dev/null 2>&1 ||
    { say "stat_ahead.sh: apt-get install $1 failed"; return 1; }
}
need() { # command package
  command -v "$1" >/dev/null 2>&1 || install_pkg "$2" || true
  command -v "$1" >/dev/null 2>&1 || { say "stat_ahead.sh: $1 is needed"; exit 1; }
}
need hyperfine hyperfine
need python3 python3
need cc gcc
pin=
if [ -n "$cpus" ]; then
  need taskset util-linux
  pin="taskset -c $cpus"
fi

build=$here/build/stat_ahead
mkdir -p "$build"
rm -f "$build"/*.json
BIN=$build/stat_ahead
FLOOR=$build/floor
# liburing is there when a program that uses it links.
uring_links() {
  printf '#include <liburing.h>\nint main(void){struct io_uring r;return io_uring_queue_init(2,&r,0);}\n' \
    >"$build/probe.c"
  cc -o "$build/probe" "$build/probe.c" -luring >/dev/null 2>&1
}
if uring_links || { install_pkg liburing-dev && uring_links; }; then
  cc -O2 -pthread -Wall -o "$BIN" "$here/stat_ahead.c" \
    "$here/stat_ahead_check.c" -luring
  say "== built $BIN with liburing"
else
  cc -O2 -pthread -Wall -DNO_URING -o "$BIN" "$here/stat_ahead.c" \
    "$here/stat_ahead_check.c"
  say "== built $BIN without liburing: the uring variants run serial"
fi
rm -f "$build/probe" "$build/probe.c"
cc -O2 -Wall -o "$FLOOR" "$here/floor.c"

# --- what the machine gives ------------------------------------------------
say "== CPUs"
say "nproc: $(nproc)"
if [ -r /sys/fs/cgroup/cpu.max ]; then
  say "cgroup v2 cpu.max: $(cat /sys/fs/cgroup/cpu.max)"
elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
  say "cgroup v1 cfs quota/period: $(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)" \
    "/ $(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us) (-1: no limit)"
else
  say "no cgroup CPU limit file found"
fi
"$BIN" cpu 300
say "== io_uring"
if [ -r /proc/sys/kernel/io_uring_disabled ]; then
  say "kernel.io_uring_disabled: $(cat /proc/sys/kernel/io_uring_disabled) (0: allowed to all)"
else
  say "no /proc/sys/kernel/io_uring_disabled (older kernel, or not Linux)"
fi

# --- trees -----------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/stat-ahead.XXXXXX")
mounted=no
cleanup() {
  cd /
  if [ $mounted = yes ]; then
    umount "$work" 2>/dev/null || umount -l "$work" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A 100-byte file takes one 4 KiB page; two sides of each size, and the
# self-test's 2 x 50,000 small files.
kib=0
for n in $sizes; do kib=$((kib + 2 * n * 4)); done
mib=$((kib / 1024 + 512))
if [ $root = yes ] && mount -t tmpfs -o "size=${mib}m,mode=0700" stat-ahead "$work" 2>/dev/null; then
  mounted=yes
  say "== trees in a tmpfs at $work (${mib} MiB at most)"
else
  say "== trees under $work: no tmpfs (not root or mount failed)"
fi

if [ $selftest = yes ]; then
  mkdir "$work/selftest"
  "$BIN" selftest "$work/selftest" 2>"$work/selftest.log" ||
    { cat "$work/selftest.log"; say "stat_ahead.sh: the self-test failed"; exit 1; }
  tail -1 "$work/selftest.log"
  rm -rf "$work/selftest"
fi

for n in $sizes; do
  python3 "$here/mktree.py" "$work/$n/src" "$n" 100 "$MTIME"
  python3 "$here/mktree.py" "$work/$n/dst" "$n" 100 "$MTIME"
  # Each variant must see every file, equal, before it is timed.
  "$FLOOR" nochange "$work/$n/src" "$work/$n/dst" ||
    { say "stat_ahead.sh: floor finds the $n-file trees unequal"; exit 1; }
  say "== $n files: what each variant counted"
  for v in $variants; do
    STAT_AHEAD_VERBOSE=1 "$BIN" "$v" "$work/$n/src" "$work/$n/dst" "$n" \
      2>"$work/check.log" || { cat "$work/check.log"; exit 1; }
    sed 's/^stat_ahead: /  /' "$work/check.log"
  done
done

# --- timing ----------------------------------------------------------------
reverse() { r=; for w in $1; do r="$w $r"; done; printf '%s' "$r"; }
for n in $sizes; do
  s=$work/$n/src t=$work/$n/dst
  round=1
  while [ $round -le "$rounds" ]; do
    order="floor $variants"
    [ $((round % 2)) -eq 0 ] && order=$(reverse "$order")
    say "== $n files, round $round${cpus:+ on CPUs $cpus}: $order"
    set --
    for v in $order; do
      if [ "$v" = floor ]; then
        set -- "$@" -n floor "'$FLOOR' nochange '$s' '$t'"
      else
        set -- "$@" -n "$v" "'$BIN' $v '$s' '$t' $n"
      fi
    done
    # shellcheck disable=SC2086
    $pin hyperfine -N --style basic --warmup 1 --runs "$runs" \
      --export-json "$build/n$n-r$round.json" "$@" >"$work/hf.log" 2>&1 ||
      { cat "$work/hf.log"; say "stat_ahead.sh: a timed command failed"; exit 1; }
    round=$((round + 1))
  done
done

# --- summary ---------------------------------------------------------------
python3 - "$build" "$sizes" "$variants" <<'EOF'
import json, os, statistics, sys
build, sizes, variants = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
names = ["floor"] + variants
print("median wall time in ms per round; speed-up = serial / variant, from the")
print("median of the rounds' medians; spread = (max - min) / min of the rounds")
best = {}
for n in sizes:
    rounds = sorted(f for f in os.listdir(build) if f.startswith("n%s-r" % n))
    med = {v: [] for v in names}
    for f in rounds:
        for r in json.load(open(os.path.join(build, f)))["results"]:
            med[r["command"]].append(r["median"] * 1000)
    base = statistics.median(med["serial"]) if med.get("serial") else None
    print("\n%s files" % n)
    print("%-15s %-22s %9s %8s %9s" % ("variant", "round medians", "median", "spread", "speed-up"))
    for v in names:
        m = med[v]
        if not m:
            continue
        mm = statistics.median(m)
        sp = base / mm if base else float("nan")
        spread = (max(m) - min(m)) / min(m) * 100
        print("%-15s %-22s %9.1f %7.0f%% %8.2fx" % (
            v, " ".join("%.1f" % x for x in m), mm, spread, sp))
        if v not in ("floor", "serial") and "noaccess" not in v:
            best.setdefault(n, []).append((sp, v))
print()
for n in sizes:
    if n not in best:
        continue
    sp, v = max(best[n])
    verdict = "meets" if sp >= 1.3 else "misses"
    print("%s files: the fastest that does the whole job is %s at %.2fx serial: %s the 1.3x rule" % (n, v, sp, verdict))
EOF
