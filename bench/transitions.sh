#!/usr/bin/env bash
# The set builder on 400 candidates with a sound index and a history; target: under 100 ms.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_transitions" 7
