# Case 7 of bench/run.sh: the Windows edition under wine, against its floor
# program, at each count of BENCH_WIN_FILES. Sourced by run.sh, whose
# helpers, settings and wine prefix it uses; the other cases are in
# case_local.sh (1 to 5), case_fat.sh (6), case_tree.sh (w) and
# case_keep.sh (k).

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
