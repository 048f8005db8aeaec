#!/usr/bin/env bash
# The profile card of a 2,000-track playlist in a generated 50,000-track library (target:
# under 50 ms).
set -euo pipefail
build=${1:-build}
"$build/bench/bench_review" 7
