#!/usr/bin/env bash
# Builds into build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the tests there (arguments go to ctest, e.g. -R 'tray|capture').
# UBSan stops at the first report, ASan at its first error, and leaks are
# reported at exit. The tests start the tray and its children, whose exit
# codes and standard error no test reads, so every process writes its
# reports to build-sanitize/sanitizer-logs/ and any report there fails the run.
# QO_SANITIZE_JOBS sets the build's parallel jobs (default: all cores);
# QO_SANITIZE_TARGETS builds only those targets (space-separated) first;
# QO_SANITIZE_TEST_JOBS sets ctest's parallel jobs, QO_SANITIZE_TIMEOUT_FACTOR
# how much longer than usual each test may take (default 3).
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
# Qt's and the system libraries' own leaks at exit are not ours: scripts/lsan.supp.
reports="$PWD/build-sanitize/sanitizer-logs"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:log_path=$reports/asan:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
# The sanitized programs run several times slower than the normal build: in
# this run only, every test's own time limit and Qt Test's limit per test
# function are multiplied by QO_SANITIZE_TIMEOUT_FACTOR (default 3). cmake
# writes the limits anew at each configure, so they are scaled once a run.
factor="${QO_SANITIZE_TIMEOUT_FACTOR:-3}"
[[ "$factor" =~ ^[1-9][0-9]*$ ]] || { echo "QO_SANITIZE_TIMEOUT_FACTOR must be a whole number" >&2; exit 2; }
cmake -S . -B build-sanitize >/dev/null
find build-sanitize -name CTestTestfile.cmake -exec \
  perl -pi -e 's/(\bTIMEOUT ")(\d+)(")/$1 . ($2 * '"$factor"') . $3/ge' {} +
export QTEST_FUNCTION_TIMEOUT=$((300000 * factor))
cd build-sanitize
status=0
ctest --output-on-failure -j "${QO_SANITIZE_TEST_JOBS:-$(nproc)}" --timeout $((600 * factor)) "$@" || status=$?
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
