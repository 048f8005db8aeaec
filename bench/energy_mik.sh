#!/usr/bin/env bash
# The Mixed In Key-like energy estimator on a generated 6-minute stereo track (with a small
# model fitted by the benchmark), beside ffmpeg's own decoding of the same audio with the
# same arguments; target: own processing under the decode time, peak memory under 300 MiB.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_energy_mik" "$build/bench-data/energy_mik" 5
