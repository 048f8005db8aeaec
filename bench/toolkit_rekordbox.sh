#!/usr/bin/env bash
# The toolkit's rekordbox access: master.db read of a 20,000-track library with analysis
# files, rekordbox XML write and read, and stick waveforms of a 6-minute and a 60-minute track.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
data=$(library toolkit-rekordbox-20k "$build" --seed 11 --tracks 20000 --playlists 500 --folders 20 --entries 100000 \
  --cues 8 --analysis-files)
# A missed target does not stop the next measure; the script fails at its end.
status=0
"$build/bench/bench_toolkit_rekordbox_db" "$data" "$key" 5 || status=1
"$build/bench/bench_toolkit_rekordbox_xml" "$build/bench-data/toolkit-rekordbox-xml" 5 || status=1
"$build/bench/bench_toolkit_rekordbox_waveform" "$build/bench-data/toolkit-rekordbox-waveform" 3 6 || status=1
"$build/bench/bench_toolkit_rekordbox_waveform" "$build/bench-data/toolkit-rekordbox-waveform" 1 60 || status=1
exit $status
