#!/usr/bin/env bash
# The collection insights on the 50,000-track and the 100,000-track libraries with 5 % planted
# copies (grouping, advisor pass with a sound index of one vector per track, sound twins,
# health checkup), and the grouping alone on its 25,000-track sibling for the growth. The
# grouping runs alone in processes of its own, so that its first call is the first after
# a start. Every run runs to its end; the script fails when one missed a target.
set -uo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
failed=0
"$build/bench/bench_insights" "$(library_insights_25k "$build")" "$key" 3 groups || failed=1
for size in 50k 100k; do
  data=$("library_insights_$size" "$build")
  "$build/bench/bench_insights" "$data" "$key" 3 groups || failed=1
  "$build/bench/bench_insights" "$data" "$key" 3 || failed=1
done
exit $failed
