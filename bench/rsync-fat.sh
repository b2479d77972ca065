#!/bin/sh
# rsync both ways between a tree and a FAT medium mounted with fusefat, as
# case 6 times it: the source onto the medium, then the medium into the
# source, each with -u so that neither copies older over newer.
#
#   rsync-fat.sh SOURCE MEDIUM
#
# What the driver needs beyond case 1's options:
#   -O         it crashes when the times of the medium's root are set;
#   --inplace  it dates a renamed file with the time of the rename, so a
#              copy made beside the old one and renamed over it loses its
#              date; in place, rsync dates the file itself.
# In place, rsync ends each copy with an ftruncate to the file's size,
# which the driver refuses (it only shrinks): rsync then exits 23 though
# data and date arrived. That exit is taken as success only when those are
# its only complaints; the case checks the trees after the runs anyway.
set -u
err=$(mktemp)
trap 'rm -f "$err"' EXIT
one() { # from to
  rsync -rt -O -u --inplace --modify-window=1 "$1/" "$2/" 2>"$err" && return 0
  rc=$?
  if [ $rc -eq 23 ] && ! grep -v -e '^rsync: \[receiver\] ftruncate failed on ' \
      -e '^rsync error: some files/attrs were not transferred ' "$err" | grep -q .; then
    return 0
  fi
  cat "$err" >&2
  return $rc
}
one "$1" "$2" && one "$2" "$1"
