#!/usr/bin/env bash
# The collection catalogue of the 50,000-track library (2,000 playlists, 300,000 entries)
# and of the 100,000-track library (4,000 playlists, 600,000 entries).
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
"$build/bench/bench_manage" "$data" "$key" 5
data=$(library_100k "$build")
"$build/bench/bench_manage" "$data" "$key" 5
