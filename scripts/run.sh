#!/usr/bin/env bash
# Builds and starts Quillorbit from the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target quillorbit
exec build/quillorbit "$@"
