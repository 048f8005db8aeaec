#!/usr/bin/env bash
# Grid fitting of one-hour per-beat grids, location rewriting over 50,000 files, MP4
# priming behind a large mdat and the audio hash of a large file.
set -euo pipefail
build=${1:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/bench/bench_toolkit_conversions" "$scratch" 5
