#!/usr/bin/env bash
# Builds everything and runs every test (in parallel; X tests in their own Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure -j "$(( $(nproc) * 2 ))" "$@"
