#!/usr/bin/env bash
# The players' device databases: export.pdb read + compare of a 20,000-track stick.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_device_db" "$build/bench-data/device-db" 5
