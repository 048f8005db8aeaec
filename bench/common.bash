# Sourced by the benchmark scripts: the synthetic libraries they share, made once.
key="tessera-synthetic-test-key"

# library NAME BUILD ARGS...: the folder of a library made by tools/make_library with ARGS,
# made the first time only.
library() {
  local name=$1 build=$2
  shift 2
  local data="$build/bench-data/$name"
  if [ ! -f "$data/master.db" ]; then
    rm -rf "$data"
    "$build/tools/make_library" "$data" --key "$key" "$@" >/dev/null
  fi
  echo "$data"
}

# The 50,000-track library (2,000 playlists, 300,000 entries) of the read and batch benchmarks.
library_50k() {
  library read-50k "$1" --seed 7 --tracks 50000 --playlists 2000 --folders 100 --entries 300000 --histories 200
}

# The 100,000-track library (4,000 playlists, 600,000 entries) of the batch benchmark.
library_100k() {
  library batch-100k "$1" --seed 7 --tracks 100000 --playlists 4000 --folders 200 --entries 600000 --histories 400
}

# The 50,000-track library of the insight benchmarks: 5 % planted copies and 40 event
# playlists; and its half-size sibling for the growth of the grouping.
library_insights_50k() {
  library insights-50k "$1" --seed 7 --tracks 50000 --playlists 2000 --folders 100 --entries 300000 --histories 200 \
    --duplicates 5 --event-playlists 40
}
library_insights_25k() {
  library insights-25k "$1" --seed 7 --tracks 25000 --playlists 1000 --folders 50 --entries 150000 --histories 100 \
    --duplicates 5 --event-playlists 20
}
