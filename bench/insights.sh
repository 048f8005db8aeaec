#!/usr/bin/env bash
# The collection insights on the 50,000-track library with 5 % planted copies (grouping,
# advisor pass with a 50,000-vector sound index, sound twins, health checkup), and the
# grouping alone on its 25,000-track sibling for the growth.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
"$build/bench/bench_insights" "$(library_insights_25k "$build")" "$key" 3 groups
"$build/bench/bench_insights" "$(library_insights_50k "$build")" "$key" 3
