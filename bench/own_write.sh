#!/usr/bin/env bash
# The health overview, the missing files, the duplicates and the events' summary read right
# after the application's own batch (one track added to an event playlist), and after
# another program's one-row batch, on copies of the 50,000-track and the 100,000-track
# libraries with planted copies and event playlists. Every run runs to its end; the script
# fails when one missed a target.
set -uo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
failed=0
for size in 50k 100k; do
  "$build/bench/bench_own_write" "$("library_insights_$size" "$build")" "$key" 3 || failed=1
done
exit $failed
