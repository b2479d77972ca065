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

# --- case k2: changes on both sides with -k ----------------------------------
# A tenth of the files changed in the source, another tenth on the medium
# and one in a thousand on both (with -k each of those keeps both versions):
# against the same changes without -k, where newer wins. Every timed run
# starts from the same trees and record, put back before it.
casek2() {
  d=$work/ck2 s=$work/ck2/src t=$work/ck2/dst
  say "== case k2: changes on both sides with -k, $FILES files of $SMALL_BYTES bytes each side"
  mkpair "$d" "$FILES" "$SMALL_BYTES" "$OLD" "$OLD"
  export TARNIS_DRIVE_A="$t"
  tarnis "$s" "-a -q -k"
  [ -f "$t/.tarnis-record" ] || { say "run.sh: case k2: no record was written"; exit 1; }
  python3 - "$s" "$t" "$FILES" "$NEW" <<'PY'
import os, sys
src, dst, count, new = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def change(path, text, when):
    with open(path, "w") as f:
        f.write(text)
    os.utime(path, (when, when))
for i in range(count):
    name = "F%07d.DAT" % i
    if i % 1000 == 3:
        change(os.path.join(src, name), "both, source %d\n" % i, new)
        change(os.path.join(dst, name), "both, medium %d!\n" % i, new + 120)
    elif i % 10 == 1:
        change(os.path.join(src, name), "source %d\n" % i, new)
    elif i % 10 == 2:
        change(os.path.join(dst, name), "medium %d\n" % i, new + 60)
PY
  rm -rf "$d/snap"; mkdir -p "$d/snap"; cp -a "$s" "$t" "$d/snap/"
  restore="sh -c \"rm -rf '$s' '$t' && cp -a '$d/snap/src' '$d/snap/dst' '$d/'\""
  # The pairs changed on both sides end the -k run with status 1.
  $HF -i --runs "$RUNS" --prepare "$restore" --export-json "$results/casek2.json" \
    -n "tarnis -k" "$(tarnis_line "$s" "-a -q -k")" \
    -n "without -k" "$(tarnis_line "$s" "-a -q")"
  # After one run with -k both trees are in step, conflict copies included,
  # and the next run plans nothing.
  sh -c "rm -rf '$s' '$t' && cp -a '$d/snap/src' '$d/snap/dst' '$d/'"
  tarnis "$s" "-a -q -k" || true
  tarnis "$s" "-v -a -k" >"$d/plan"
  planned=$(count_lines 'updating |replacing |fetching |removing |keeping |CHANGED' <"$d/plan")
  [ "$planned" -eq 0 ] || { say "run.sh: case k2: the run after plans $planned copies, not 0"; exit 1; }
  kept=$(ls "$s" | grep -c conflict || true)
  [ "$kept" -eq "$(ls "$t" | grep -c conflict || true)" ] && [ "$kept" -gt 0 ] ||
    { say "run.sh: case k2: the conflict copies are not on both sides"; exit 1; }
  mv "$t/.tarnis-record" "$d/"
  check_equal "$d" "case k2 after the runs"
  echo "a tenth changed on each side, one in a thousand on both, $FILES files of $SMALL_BYTES B, with -k" >"$results/casek2.title"
  rm -rf "$d"
}
