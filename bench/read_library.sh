#!/usr/bin/env bash
# The collection model of the 50,000-track library (2,000 playlists, 300,000 entries) and
# of the 100,000-track library against the plain iteration of the same rows.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
# A missed target does not stop the next measure; the script fails at its end.
status=0
"$build/bench/bench_read_library" "$data/master.db" "$key" 7 || status=1
data=$(library_100k "$build")
"$build/bench/bench_read_library" "$data/master.db" "$key" 7 || status=1
exit $status
