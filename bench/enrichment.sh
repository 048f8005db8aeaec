#!/usr/bin/env bash
# A scan job estimating energy, key and tempo over 100 generated 3-minute tracks, one job
# alone and four side by side, beside one ffmpeg decode of a track; targets: the three
# estimates within 3.5 times the decode, four workers at least 2.5 times faster than one.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_enrichment" "$build/bench-data/enrichment" 100
