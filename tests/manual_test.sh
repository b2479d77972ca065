#!/bin/sh
# The manual page: mandoc finds nothing to say about it, it fits 80 columns,
# and its OPTIONS list holds exactly the letters that the program accepts.
# Usage: manual_test.sh PAGE TARNIS
# Exit status 77: skipped, the reason on standard output.
set -eu
page=$1
binary=$2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnis-manual.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case "$binary" in
  /*) ;;
  *) binary=$(pwd)/$binary ;;
esac
"$binary" --version >/dev/null || fail "$binary does not run"

# Which letters the program takes: an unknown one is reported as bogus. The
# plan (-v) of an empty pair, in a scratch folder, so that -j harms nothing.
mkdir "$scratch/work" "$scratch/stick"
accepted() {
  for letter in "$@"; do
    out=$(
      cd "$scratch/work"
      unset TARNIS
      TARNIS_DRIVE_A=$scratch/stick "$binary" "-$letter" -v </dev/null 2>&1
    ) || true
    case "$out" in
      *"Bogus arguement '$letter'"*) ;;
      *) printf '%s\n' "$letter" ;;
    esac
  done
}
lower=$(accepted a b c d e f g h i j k l m n o p q r s t u v w x y z)
upper=$(accepted A B C D E F G H I J K L M N O P Q R S T U V W X Y Z |
  tr A-Z a-z)
[ "$lower" = "$upper" ] ||
  fail "the program takes other upper-case letters than lower-case ones"

# The letters that start an item of OPTIONS: .B \-a, .BR \-j [...], .BI \-s.
documented=$(awk '
  /^\.SH / { inOptions = ($2 == "OPTIONS") }
  inOptions && previous == ".TP" && match($0, /^\.B[IR]? \\-[a-z]/) {
    print substr($0, RLENGTH, 1)
  }
  { previous = $1 }' "$page" | LC_ALL=C sort)
if [ "$(echo "$lower" | LC_ALL=C sort)" != "$documented" ]; then
  echo "accepted: $(echo $lower)" >&2
  echo "in OPTIONS: $(echo $documented)" >&2
  fail "the OPTIONS of the manual page are not the letters the program takes"
fi

if ! command -v mandoc >/dev/null 2>&1; then
  echo "mandoc is not installed: the manual page was not linted"
  exit 77
fi
# Every message counts, down to style, except the one about the machine's
# own database of pages, which says nothing about this page.
mandoc -Tlint "$page" >"$scratch/lint" 2>&1 || true
if grep -v 'mandoc\.db' "$scratch/lint" >&2; then
  fail "mandoc -Tlint reports the above"
fi
# Bold and underline are overstruck: keep the characters alone.
backspace=$(printf '\b')
mandoc -Tascii -Owidth=80 "$page" 2>&1 | LC_ALL=C sed "s/.$backspace//g" \
  >"$scratch/text"
if awk 'length > 80 { print FILENAME ":" FNR ": " $0; bad = 1 }
        END { exit !bad }' "$scratch/text" >&2; then
  fail "rendered lines are wider than 80 columns"
fi
echo "The manual page lints clean, fits 80 columns and documents: $(echo $lower)"
