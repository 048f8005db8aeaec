#!/usr/bin/env bash
# A one-row and a 200-row write batch on a 50,000-track library, against one copy of
# master.db.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
"$build/bench/bench_batch" "$data" "$key" 3
