# Case w of bench/run.sh: subdirectories, -w for tarnis against -r for
# rsync, with no change and with BENCH_TREE_CHANGED files changed on
# alternate sides, and the peak memory at two file counts and at 2 and 8
# levels. Sourced by run.sh, whose helpers and settings it uses; the other
# cases are in case_local.sh (1 to 5), case_fat.sh (6), case_windows.sh (7)
# and case_keep.sh (k).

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
