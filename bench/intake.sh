#!/usr/bin/env bash
# The intake: a scan of 300 generated 30-second files with 4 workers, online lookups off,
# on a 20,000-track library (target: time per file at most twice one ffmpeg decode); the
# waveform route on a 10-minute and a 2-hour file beside ffmpeg's decode alone (target:
# our share under 10 %, the median of alternating fresh paired runs), with the peak memory.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library intake-20k "$build" --seed 7 --tracks 20000 --playlists 800 --folders 40 --entries 120000 --histories 80)
# A missed target does not stop the next measure; the script fails at its end.
status=0
"$build/bench/bench_intake" scan "$data" "$key" "$build/bench-data/intake" 300 || status=1
"$build/bench/bench_intake" peaks "$build/bench-data/intake" 10 5 || status=1
"$build/bench/bench_intake" peaks "$build/bench-data/intake" 120 5 || status=1
exit $status
