#!/usr/bin/env bash
# The USB export service: the stick state of a 20,000-track stick (read + compare, target
# under 2 s), and the export of 200 generated 30-second tracks per phase.
set -euo pipefail
build=${1:-build}
# A missed target does not stop the next measure; the script fails at its end.
status=0
"$build/bench/bench_stick_state" "$build/bench-data/stick-state" 5 || status=1
"$build/bench/bench_usb_export" "$build/bench-data/usb-export" 1 || status=1
exit $status
