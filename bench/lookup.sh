#!/usr/bin/env bash
# Candidate scores (µs a call, target under 20) and the Traxsource page reader on realistic
# and adversarial pages of 1 and 2 MB (ms, target under 50 at 1 MB, growing linearly).
set -euo pipefail
build=${1:-build}
"$build/bench/bench_lookup" 100000 5
