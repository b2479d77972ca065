#!/bin/sh
# Runs tarnis on a fresh copy of the sample pair: the plan first, then the
# real run with a journal, then a second run that finds nothing to do.
set -eu
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
demo=$here/build/demo
rm -rf "$demo"
mkdir -p "$demo"
cp -R "$here/sample/work" "$here/sample/diskette" "$demo/"
# Git keeps no dates, so the sample gets them here.
touch -d '2026-03-02 09:30:00' "$demo/work/NOTES.TXT" "$demo/diskette/REPORT.DOC"
touch -d '2026-03-09 17:45:00' "$demo/diskette/NOTES.TXT" "$demo/work/REPORT.DOC"
touch -d '2026-03-06 12:00:00' "$demo/diskette/IDEAS.TXT"
touch -d '2026-02-20 08:15:00' "$demo/work/PLAN.TXT" "$demo/diskette/PLAN.TXT"
touch -d '2026-03-01 10:00:00' "$demo/work/LOCAL.TXT"

cd "$demo"
export TARNIS_DRIVE_A="$demo/diskette"
unset TARNIS || true
echo "== The plan: tarnis -swork -v   (A: is $TARNIS_DRIVE_A)"
"$binary" -swork -v
echo
echo "== The real run with a journal, answering y to both questions:"
printf '%s\n' "   printf 'y\\ny\\n' | tarnis -swork -j"
printf 'y\ny\n' | "$binary" -swork -j
echo
echo "== The journal, tarnis.jnl:"
cat tarnis.jnl
echo
echo "== A second run finds nothing to do: tarnis -swork"
"$binary" -swork
