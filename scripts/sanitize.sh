#!/usr/bin/env bash
# Builds into build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the tests there (arguments go to ctest, e.g. -R 'tray|capture').
# UBSan stops at the first report, ASan at its first error, and leaks are
# reported at exit. The tests start the tray and its children, whose exit
# codes and standard error no test reads, so every process writes its
# reports to build-sanitize/sanitizer-logs/ and any report there fails the run.
# QO_SANITIZE_JOBS sets the build's parallel jobs (default: all cores);
# QO_SANITIZE_TARGETS builds only those targets (space-separated) first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORBIT_SANITIZE=ON \
      -DQUILLORBIT_BUILD_BENCH=OFF >/dev/null
if [[ -n "${QO_SANITIZE_TARGETS:-}" ]]; then
  # shellcheck disable=SC2086
  cmake --build build-sanitize -j "${QO_SANITIZE_JOBS:-$(nproc)}" --target ${QO_SANITIZE_TARGETS}
else
  cmake --build build-sanitize -j "${QO_SANITIZE_JOBS:-$(nproc)}"
fi
# Qt's and the system libraries' own leaks at exit are not ours: suppressions/lsan.supp.
reports="$PWD/build-sanitize/sanitizer-logs"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:log_path=$reports/asan:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
cd build-sanitize
status=0
ctest --output-on-failure -j "${QO_SANITIZE_TEST_JOBS:-$(nproc)}" --timeout 1800 "$@" || status=$?
shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  for report in "${found[@]}"; do
    printf '==== %s\n' "$report"
    cat "$report"
  done
  echo "sanitizer reports: ${#found[@]} (in $reports)" >&2
  status=1
fi
exit "$status"
