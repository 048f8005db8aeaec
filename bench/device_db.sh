#!/usr/bin/env bash
# The players' device databases: export.pdb read + compare of a 20,000-track stick.
set -euo pipefail
build=${1:-build}
# A missed target does not stop the next measure; the script fails at its end.
status=0
"$build/bench/bench_device_db" "$build/bench-data/device-db" 5 || status=1
# The stick writer: 200 generated 30-second tracks, per phase.
"$build/bench/bench_stick_write" "$build/bench-data/stick-write" 1 || status=1
exit $status
