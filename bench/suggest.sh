#!/usr/bin/env bash
# One page of 200 unsorted tracks from the suggestion route on the 50,000-track library
# with a sound index, once the library and the index are cached.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
"$build/bench/bench_suggest" "$data" "$key" 5
