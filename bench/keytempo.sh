#!/usr/bin/env bash
# Key and tempo detection on a generated 6-minute track (chords in F minor over a kick at
# 126 BPM, MP3), beside ffmpeg's own decoding of the same audio; target: own processing
# under the decode time.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_keytempo" "$build/bench-data/keytempo" 5
