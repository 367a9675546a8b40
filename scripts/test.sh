#!/usr/bin/env bash
# Installs what is needed, builds the receiver for testing and runs every test.
#
# The test build talks to the fake service at https://127.0.0.1:8443 (inside each test session's
# private network namespace) and trusts a test CA made here, beside the public roots.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=${QV_BUILD_DIR:-build}
mkdir -p "$build"
ca_dir=$(cd "$build" && pwd)/test-ca
tools/fake-service/make-ca.sh "$ca_dir" >/dev/null

# The libFuzzer targets build apart, with clang; the main run executes them for a bounded time.
fuzz_build=${build}-fuzz
scripts/fuzz.sh "$fuzz_build" >/dev/null

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_FUZZ_BUILD="$(cd "$fuzz_build" && pwd)" \
  -DQUORVANE_SERVICE_BASE=https://127.0.0.1:8443 \
  -DQUORVANE_EXTRA_ROOT_CA="$ca_dir/ca.pem" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
