#!/usr/bin/env bash
# 200 track field edits on a 20,000-track library topped up to 20,000 artists.
set -euo pipefail
build=${1:-build}
data="$build/bench-data/edits-20k"
key="tessera-synthetic-test-key"
if [ ! -f "$data/master.db" ]; then
  rm -rf "$data"
  "$build/tools/make_library" "$data" --seed 11 --tracks 20000 --playlists 500 --folders 20 \
    --entries 60000 --histories 50 --key "$key" >/dev/null
fi
"$build/bench/bench_edits" "$data" "$key" 3
