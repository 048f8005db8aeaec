#!/usr/bin/env bash
# The sound index of a 50,000-track collection (random unit vectors): neighbours of one
# track (target under 5 ms), twins over the whole collection (time and peak memory), and a
# build over an unchanged collection from the warm .npz cache.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_phrase" "$build/bench-data/phrase-50k" 50000
