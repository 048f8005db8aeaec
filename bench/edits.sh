#!/usr/bin/env bash
# 200 track field edits on a 20,000-track library topped up to 20,000 artists.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library edits-20k "$build" --seed 11 --tracks 20000 --playlists 500 --folders 20 --entries 60000 --histories 50)
"$build/bench/bench_edits" "$data" "$key" 3
