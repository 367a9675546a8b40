#!/usr/bin/env bash
# Installs what is needed, builds the receiver and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target quorvane -j"$(nproc)"
exec build-release/host/quorvane "$@"
