# Case k of bench/run.sh: no change with -k, the record of one directory
# read and looked up for every name. Sourced by run.sh, whose helpers and
# settings it uses; the other cases are in case_local.sh (1 to 5),
# case_fat.sh (6), case_tree.sh (w) and case_windows.sh (7).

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
