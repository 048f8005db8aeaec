#!/usr/bin/env bash
# A one-row and a 200-row write batch on the 50,000-track and the 100,000-track library,
# beside PRAGMA cipher_integrity_check of the same file.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
# A missed target does not stop the next measure; the script fails at its end.
status=0
"$build/bench/bench_batch" "$data" "$key" 3 || status=1
data=$(library_100k "$build")
"$build/bench/bench_batch" "$data" "$key" 3 || status=1
exit $status
