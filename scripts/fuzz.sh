#!/bin/sh
# Builds the fuzz targets with clang and runs each for a bounded time:
#   scripts/fuzz.sh [seconds per target, default 30]
# Skips, with status 0 and a message, where clang or its fuzzer runtime is
# missing.
set -eu
seconds=${1:-30}
command -v clang++ >/dev/null 2>&1 || {
  echo "fuzzing skipped: clang is not installed (packages clang and libclang-rt-14-dev)"
  exit 0
}
printf '%s\n' '#include <cstddef>' \
  'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, std::size_t) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1 || {
  echo "fuzzing skipped: clang cannot link a fuzzer (package libclang-rt-14-dev)"
  exit 0
}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-fuzz
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" $generator \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIS_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for target in parser pathlist wildcard report; do
  corpus=$build/corpus-$target
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s"
  # Standard output is closed: the program's own messages would only slow it.
  "$build/${target}_fuzz" -max_total_time="$seconds" -close_fd_mask=1 \
    -print_final_stats=0 "$corpus" "$here/fuzz/corpus/$target" 2>"$build/$target.log" ||
    { tail -40 "$build/$target.log"; echo "fuzz target $target failed"; exit 1; }
  tail -1 "$build/$target.log"
done
echo "fuzzing passed"
