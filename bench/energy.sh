#!/usr/bin/env bash
# The generic energy estimator on a generated 6-minute stereo track, beside ffmpeg's own
# decoding of the same audio with the same arguments; target: own processing under the
# decode time, peak memory under 300 MiB.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_energy" "$build/bench-data/energy" 5
