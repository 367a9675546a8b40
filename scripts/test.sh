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
logged() {
  local log=$1
  shift
  "$@" >"$log" && return 0
  local status=$?
  echo "failed: $* (status $status); its output ($log):" >&2
  cat "$log" >&2
  exit $status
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
logged "$build/fuzz-build.log" scripts/fuzz.sh "$fuzz_build"

step "configuring the test build in $build"
logged "$build/configure.log" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DQUORVANE_FUZZ_BUILD="$(cd "$fuzz_build" && pwd)" \
  -DQUORVANE_SERVICE_BASE=https://127.0.0.1:8443 \
  -DQUORVANE_EXTRA_ROOT_CA="$ca_dir/ca.pem"
step "building the receiver and the tests in $build"
cmake --build "$build" -j"$(nproc)"
step "running the tests (ctest${*:+ $*})"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
