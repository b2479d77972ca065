# Case 6 of bench/run.sh: on a real medium, a FAT image mounted with
# fusefat, at each count of BENCH_FAT_FILES. Sourced by run.sh, whose
# helpers, settings and image it uses (the mount and unmount are there
# too, for its cleanup); the other cases are in case_local.sh (1 to 5),
# case_tree.sh (w), case_windows.sh (7) and case_keep.sh (k).

# --- case 6: on a real medium ---------------------------------------------
# The target is the root of a FAT image in the tmpfs, mounted with fusefat
# as a medium would be; the source is in the tmpfs. Per count: no change,
# then a third of the files changed before every run.
# Every command starts the same way: one untimed run of its own before its
# timed ones (the driver's and the kernel's caches as that run left them),
# and each command's spread is reported beside its median.
HF6="hyperfine -N --style basic --warmup 1"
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

  # (a) no change; the floor on FAT is one status of each name through the
  # driver and of its namesake in the source, nothing else.
  tarnis "$s" "-v -a" >"$d/plan"
  planned=$(count_lines 'updating |replacing |fetching ' <"$d/plan")
  [ "$planned" -eq 0 ] || { say "run.sh: case 6 at $n files: tarnis plans $planned copies, not 0"; exit 1; }
  set -- -n tarnis "$(tarnis_line "$s" "-a -q")" \
    -n "floor stat-only" "'$FLOOR' statonly '$s' '$t'"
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
