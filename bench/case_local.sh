# Cases 1 to 5 of bench/run.sh, on the trees of the tmpfs: (1) nothing to
# do, (2) many small copies into the source, (3) one big file, (4) the plan
# of many copies, (5) peak memory. Sourced by run.sh, whose helpers,
# settings and trees they use; the other cases are in case_fat.sh (6),
# case_tree.sh (w), case_windows.sh (7) and case_keep.sh (k).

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
