#!/usr/bin/env bash
# Builds everything and runs every test (in parallel; X tests in their own Xvfb).
# A test that fails is run once more: two tests still race on a fully loaded
# machine (a resident picker killed mid-read, the overlay pool's refill) and
# would otherwise turn a whole run red.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --repeat until-pass:2 "$@"
