#!/usr/bin/env bash
# The health page while batches change its library, as a DJ's library is in use: a copy of
# the 50,000-track library served by the application, a one-row batch on it every 5 s by
# another writer, and 64 connections asking GET /api/health meanwhile (wrk, 5 s time-out,
# a request that times out counted as the worst). Beside it, one request right after each
# batch. The floor is the first checkup of the same run: the first request on the server,
# which reads the library and checks it. Target: no request waits for a new checkup: the
# worst request, and every request right after a batch, under a quarter of that floor,
# and no request timed out. A missed target fails the script.
set -euo pipefail
build=${1:-build}
exe="$build/quillmarsh"
[ -x "$exe" ] || { echo "health_batches: $exe is missing; run make build" >&2; exit 1; }
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
data=$(cd "$data" && pwd)

work=$(mktemp -d)
cleanup() {
  [ -n "${writer:-}" ] && kill -TERM "$writer" 2>/dev/null && wait "$writer" 2>/dev/null || true
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The library the batches write: a copy, pinned as a user pins theirs.
mkdir -p "$work/rekordbox" "$work/data/Tessera"
for f in master.db masterPlaylists6.xml rekordbox3.settings; do cp "$data/$f" "$work/rekordbox/$f"; done
printf '%s' "$work/rekordbox/master.db" >"$work/data/Tessera/rekordbox-chemin.txt"
start_server health_batches "$exe" "$work" REKORDBOX_MASTER_DB_KEY="$key"

# seconds_of URL: the seconds one request takes, or 999 when it does not answer 200.
seconds_of() {
  local out
  out=$(curl -s -o /dev/null -m 30 -w '%{http_code} %{time_total}' -H "Cookie: $cookie" "$1" || true)
  [ "${out%% *}" = 200 ] && echo "${out#* }" || echo 999
}
floor=$(seconds_of "${url}api/health")
[ "$floor" != 999 ] || { echo "health_batches: the first checkup did not answer" >&2; exit 1; }

batches=4
# Made before the writer and the probe start: the probe reads them at once, and a file the
# writer's redirection has not made yet would end the probe (and the script) silently.
: >"$work/batches"
: >"$work/after"
"$build/bench/bench_batch_loop" "$work" "$key" "$batches" 5 >"$work/batches" 2>"$work/batches.err" &
writer=$!
# One request right after each batch, beside the load.
(
  seen=0
  while [ "$seen" -lt "$batches" ] && kill -0 "$writer" 2>/dev/null || [ "$(wc -l <"$work/batches")" -gt "$seen" ]; do
    done_now=$(wc -l <"$work/batches")
    while [ "$seen" -lt "$done_now" ]; do
      seen=$((seen + 1))
      seconds_of "${url}api/health" >>"$work/after"
    done
    sleep 0.05
  done
) &
probe=$!
wrk -t 2 -c 64 -d $((batches * 5 + 4))s --timeout 5s --latency -H "Cookie: $cookie" "${url}api/health" >"$work/wrk"
wait "$writer" || { echo "health_batches: a batch failed" >&2; cat "$work/batches.err" >&2; exit 1; }
writer=
wait "$probe" || true

ms() {
  awk '{ v = $1; n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /m$/) n *= 60000; else if (v ~ /s$/) n *= 1000; printf "%.1f", n }'
}
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk" | ms)
max=$(awk '$1 == "Latency" && NF >= 4 {print $4; exit}' "$work/wrk" | ms)
rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk")
timeouts=$(awk '/Socket errors/ {for (i = 1; i <= NF; i++) if ($i == "timeout") print $(i - 1)}' "$work/wrk" | tr -d ',')
timeouts=${timeouts:-0}
non200=$(awk '/Non-2xx/ {print $NF}' "$work/wrk")
non200=${non200:-0}
after_max=$(sort -g "$work/after" 2>/dev/null | tail -n 1)
after_max=${after_max:-999}
batch_times=$(awk '{printf "%s%s", sep, $3; sep = ", "}' "$work/batches")
floor_ms=$(awk -v f="$floor" 'BEGIN {printf "%.1f", f * 1000}')
after_ms=$(awk -v f="$after_max" 'BEGIN {printf "%.1f", f * 1000}')
worst=$max
[ "$timeouts" -gt 0 ] && worst=5000.0
verdict=$(awk -v w="$worst" -v a="$after_ms" -v f="$floor_ms" -v t="$timeouts" -v e="$non200" \
  'BEGIN { print (w < f / 4 && a < f / 4 && t == 0 && e == 0) ? "met" : "MISSED" }')
echo "health_batches (GET /api/health, 64 connections, a one-row batch every 5 s, $batches batches of ${batch_times} s): ${rps} requests/s, p99 ${p99} ms, worst ${worst} ms (${timeouts} timed out, ${non200} not 200); one request right after each batch: worst ${after_ms} ms; floor, the first checkup of the run: ${floor_ms} ms; target: all under a quarter of the floor and none timed out: ${verdict}; load $(cut -d' ' -f1 /proc/loadavg)"
[ "$verdict" = met ] || {
  echo "target missed: health_batches worst ${worst} ms, right after a batch ${after_ms} ms, ${timeouts} timed out, ${non200} not 200 (target: under a quarter of the floor ${floor_ms} ms, none timed out)"
  exit 1
}
