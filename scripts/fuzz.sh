#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build folder of their own, and can run each of them for a while.
#
#   scripts/fuzz.sh [build dir]                 builds them (default folder: build-fuzz)
#   QV_FUZZ_TIME=600 scripts/fuzz.sh [build dir] builds them, then runs each for 600 s
#
# The main build's ctest runs the same targets for a short time (fuzz/tests.cmake). A run stops
# at the first crash, leak or sanitizer report and leaves the input that caused it in the
# build folder's fuzz-findings/; inputs it found new are kept in fuzz-corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
targets=(fuzz_args fuzz_relay_paths fuzz_asset_paths)
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DQUORVANE_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

[ -n "${QV_FUZZ_TIME:-}" ] || exit 0
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$t" "$build/fuzz-findings"
  echo "== $t: ${QV_FUZZ_TIME} s"
  "$build/fuzz/$t" -max_total_time="$QV_FUZZ_TIME" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-findings/$t-" "$build/fuzz-corpus/$t" "fuzz/corpus/$t" || status=1
done
exit $status
