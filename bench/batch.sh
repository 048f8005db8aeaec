#!/usr/bin/env bash
# A one-row and a 200-row write batch on a 50,000-track library, against one copy of
# master.db.
set -euo pipefail
build=${1:-build}
data="$build/bench-data/read-50k"
key="tessera-synthetic-test-key"
if [ ! -f "$data/master.db" ]; then
  rm -rf "$data"
  "$build/tools/make_library" "$data" --seed 7 --tracks 50000 --playlists 2000 --folders 100 \
    --entries 300000 --histories 200 --key "$key" >/dev/null
fi
"$build/bench/bench_batch" "$data" "$key" 3
