#!/usr/bin/env bash
# The collection insights on the 50,000-track library with 5 % planted copies (grouping,
# advisor pass with a 50,000-vector sound index, sound twins, health checkup), and the
# grouping alone on its 25,000-track sibling for the growth.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
# A missed target does not stop the next measure; the script fails at its end.
status=0
"$build/bench/bench_insights" "$(library_insights_25k "$build")" "$key" 3 groups || status=1
"$build/bench/bench_insights" "$(library_insights_50k "$build")" "$key" 3 || status=1
exit $status
