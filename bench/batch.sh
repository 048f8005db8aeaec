#!/usr/bin/env bash
# A one-row and a 200-row write batch on the 50,000-track and the 100,000-track library, in
# each state a library is found in (first batch, after a verified batch, after another
# program changed a row), beside PRAGMA cipher_integrity_check of the same file. Both sizes
# run to their end; the script fails when one missed a target.
set -uo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
failed=0
data=$(library_50k "$build")
"$build/bench/bench_batch" "$data" "$key" 3 || failed=1
data=$(library_100k "$build")
"$build/bench/bench_batch" "$data" "$key" 3 || failed=1
exit $failed
