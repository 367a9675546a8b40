#!/usr/bin/env bash
# Installs what building and running the receiver needs, builds it in build-release/ and starts
# it. Nothing of the tests is installed or configured (scripts/test.sh does that).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "== configuring build-release/"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
echo "== building the receiver"
cmake --build build-release --target quorvane -j"$(nproc)"
echo "== starting build-release/host/quorvane"
exec build-release/host/quorvane "$@"
