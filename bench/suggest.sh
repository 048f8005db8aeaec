#!/usr/bin/env bash
# One page of 200 unsorted tracks from the suggestion route with a sound index, on the
# 50,000-track and the 100,000-track libraries: the first page (target: under 1 s and 2 s),
# which reads the library, and the page asked again once the library and the index are
# kept (target: under 0.15 s). Every run runs to its end; the script fails when one missed
# a target.
set -uo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
failed=0
"$build/bench/bench_suggest" "$(library_50k "$build")" "$key" 5 1 || failed=1
"$build/bench/bench_suggest" "$(library_100k "$build")" "$key" 5 2 || failed=1
exit $failed
