#!/usr/bin/env bash
# Installs what is needed, builds the receiver for testing and runs every test; arguments go to
# ctest (e.g. scripts/test.sh -R page).
#
# The test build talks to the fake service at https://127.0.0.1:8443 (inside each test session's
# private network namespace) and trusts a test CA made here, beside the public roots.
set -euo pipefail
cd "$(dirname "$0")/.."

step() {
  echo "== $*"
}

# Runs a command with its standard output in a log file, shown only when the command fails.
#   logged LOG COMMAND...
#   logged LOG --progress COMMAND...   also passes on the build's progress lines ("[ 42%] ...")
logged() {
  local log=$1 status=0
  shift
  if [ "$1" = --progress ]; then
    shift
    # In braces, the filter is started by this shell, so that $! names it.
    { "$@"; } > >(tee "$log" | grep --line-buffered -E '^\[ *[0-9]+%\]') || status=$?
    wait $! || true  # the progress lines are out before anything else is said
  else
    "$@" >"$log" || status=$?
  fi
  [ $status = 0 ] && return 0
  echo "failed: $* (status $status); its output ($log):" >&2
  cat "$log" >&2
  exit $status
}

# The message that a skipped GoogleTest test gave (the lines between "<file>:<line>: Skipped"
# and "[  SKIPPED ]" in its output), from ctest's log of the last run.
skip_reason() {
  local reason
  reason=$(awk -v test="$1" '
    /^[0-9]+\/[0-9]+ Test: / {mine = ($3 == test); next}
    /^<end of output>$/ {mine = 0}
    mine && /^\[  SKIPPED \]/ {taking = 0}
    mine && taking {print}
    mine && /: Skipped$/ {taking = 1}' Testing/Temporary/LastTest.log 2>/dev/null | paste -sd ' ')
  echo "${reason:-no reason given (its output is in $PWD/Testing/Temporary/LastTest.log)}"
}

# Passes ctest's output on as it comes and, before its closing summary, names each test that was
# skipped with the reason it gave. ctest's closing lines stay as they are, and the last ones.
with_skip_reasons() {
  local line skipped=() name
  while IFS= read -r line; do
    [[ $line =~ Test\ +#[0-9]+:\ ([^ ]+)\ .*\*\*\*Skipped ]] && skipped+=("${BASH_REMATCH[1]}")
    if [[ $line =~ ^[0-9]+%\ tests\ passed ]] && [ ${#skipped[@]} -gt 0 ]; then
      echo "Skipped, and why:"
      for name in "${skipped[@]}"; do
        echo "  $name: $(skip_reason "$name")"
      done
      echo
      skipped=()
    fi
    printf '%s\n' "$line"
  done
}

step "checking what the receiver and its tests need (scripts/install-deps.sh --tests)"
scripts/install-deps.sh --tests

build=${QV_BUILD_DIR:-build}
mkdir -p "$build"
ca_dir=$(cd "$build" && pwd)/test-ca
step "making the test CA in $ca_dir"
logged "$build/make-ca.log" tools/fake-service/make-ca.sh "$ca_dir"

# The libFuzzer targets build apart, with clang; the main run executes them for a bounded time.
fuzz_build=${build}-fuzz
step "building the fuzz targets with clang in $fuzz_build (scripts/fuzz.sh)"
logged "$build/fuzz-build.log" --progress scripts/fuzz.sh "$fuzz_build"

step "configuring the test build in $build"
logged "$build/configure.log" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DQUORVANE_FUZZ_BUILD="$(cd "$fuzz_build" && pwd)" \
  -DQUORVANE_SERVICE_BASE=https://127.0.0.1:8443 \
  -DQUORVANE_EXTRA_ROOT_CA="$ca_dir/ca.pem"
step "building the receiver and the tests in $build"
cmake --build "$build" -j"$(nproc)"
step "running the tests (ctest${*:+ $*})"
cd "$build"
status=0
ctest --output-on-failure -j"$(nproc)" "$@" | with_skip_reasons || status=${PIPESTATUS[0]}
exit $status
