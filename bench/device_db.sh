#!/usr/bin/env bash
# The players' device databases: export.pdb read + compare of a 20,000-track stick.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_device_db" "$build/bench-data/device-db" 5
# The stick writer: 200 generated 30-second tracks, per phase.
"$build/bench/bench_stick_write" "$build/bench-data/stick-write" 1
