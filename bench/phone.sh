#!/usr/bin/env bash
# The phone sync's rows of the 50,000-track library (2,000 playlists, 300,000 entries):
# preparing them and fingerprinting every row (target: under 2 s), the catalogue read beside.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
"$build/bench/bench_phone" "$data" "$key" 5
