#!/usr/bin/env bash
# Builds everything and runs every test (in parallel; X tests in their own Xvfb).
# A test that fails is run once more, so one lost race under full load does
# not turn the whole run red; every failed attempt is listed at the end.
# Ends with the suite's wall time and its ten slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
# Each test's own time limit (ctest) is its deadline; Qt Test's limit per test
# function (5 minutes by default) is not to end a slow function first.
export QTEST_FUNCTION_TIMEOUT="${QTEST_FUNCTION_TIMEOUT:-900000}"
start=$(date +%s)
status=0
ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --repeat until-pass:2 "$@" 2>&1 | tee ctest-run.log || status=$?
echo "Suite wall time: $(( $(date +%s) - start )) s"
echo "Ten slowest tests:"
# "  3/152 Test  #12: test_name ..........   Passed   12.34 sec"
sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' ctest-run.log \
  | sort -rn | head -10 | awk '{printf "  %8.1f s  %s\n", $1, $2}'
echo "Failed attempts (each test ran at most twice):"
grep -E '^ *([0-9]+/[0-9]+ )?Test +#[0-9]+: .*\*\*\*' ctest-run.log | sed -E 's/^ */  /' || echo "  none"
exit "$status"
