#!/usr/bin/env bash
# The set studio on the 50,000-track library (2,000 playlists, 300,000 entries): its
# collection index against the library reader (medians of nine alternated runs, steadier on
# a busy machine), and recipe selections over it.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
"$build/bench/bench_studio" "$data" "$key" 9
