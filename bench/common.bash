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
library_insights_100k() {
  library insights-100k "$1" --seed 7 --tracks 100000 --playlists 4000 --folders 200 --entries 600000 --histories 400 \
    --duplicates 5 --event-playlists 80
}
library_insights_25k() {
  library insights-25k "$1" --seed 7 --tracks 25000 --playlists 1000 --folders 50 --entries 150000 --histories 100 \
    --duplicates 5 --event-playlists 20
}

# start_server NAME EXE WORK [VAR=value...]: starts EXE --headless with its home and data
# folders in WORK (and the settings given), waits for the address it prints, and sets
# pid, url, port and cookie (the access cookie of the home page). NAME prefixes the errors.
start_server() {
  local name=$1 exe=$2 work=$3
  shift 3
  env HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" "$@" \
    "$exe" --headless >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 1 100); do
    [ -s "$work/out" ] && break
    sleep 0.05
  done
  url=$(head -n 1 "$work/out")
  [ -n "$url" ] || { echo "$name: the server did not start" >&2; cat "$work/err" >&2; exit 1; }
  port=${url##*:}
  port=${port%/}
  cookie=$(curl -s -D - -o /dev/null "$url" | sed -n 's/^[Ss]et-[Cc]ookie: *\(mb_jeton=[^;]*\).*/\1/p')
  [ -n "$cookie" ] || { echo "$name: no access cookie from $url" >&2; exit 1; }
}
