#!/usr/bin/env bash
# The collection model of a 50,000-track library (2,000 playlists, 300,000 entries)
# against the plain iteration of the same rows.
set -euo pipefail
build=${1:-build}
data="$build/bench-data/read-50k"
key="tessera-synthetic-test-key"
if [ ! -f "$data/master.db" ]; then
  rm -rf "$data"
  "$build/tools/make_library" "$data" --seed 7 --tracks 50000 --playlists 2000 --folders 100 \
    --entries 300000 --histories 200 --key "$key" >/dev/null
fi
"$build/bench/bench_read_library" "$data/master.db" "$key" 7
