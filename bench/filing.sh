#!/usr/bin/env bash
# One filing reliability measure (300 sampled tracks) on the 50,000-track library with a
# sound index, in the calling thread and in 4 worker processes.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
"$build/bench/bench_filing" "$data" "$key" "$build/quillmarsh-worker" 3
