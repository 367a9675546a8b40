#!/usr/bin/env bash
# Prints the receiver's performance figures, each against a yardstick measured in the same run:
# command latency, TLS handshakes per poll, idle CPU, memory and start time. Not a test: it
# asserts nothing. Needs the test build of scripts/test.sh (fake service at 127.0.0.1:8443).
#
#   bench/run.sh [build folder]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${QV_BUILD_DIR:-build}}
cmake --build "$build" -j"$(nproc)" --target quorvane key_recorder bare_webview >/dev/null
export PYTHONPATH=$PWD/tests/e2e QV_ARTIFACTS=${QV_ARTIFACTS:-$PWD/$build/artifacts}
exec tests/e2e/session.sh /usr/bin/python3 bench/bench.py "$build"
