#!/usr/bin/env bash
# The local server under load, with the 50,000-track synthetic library as its rekordbox
# collection:
#  - requests per second and 99th-percentile latency with 64 concurrent connections (wrk)
#    on an authenticated small JSON route (GET /api/history with an empty memory), its floor;
#  - the same on the cached health overview (GET /api/health) once its checkup is kept
#    (target: at least half of /api/history's rate, p99 under 50 ms), and a run of 65 s that
#    crosses the 60 s expiry of that checkup (target: no request waits for the new one);
#  - /api/history while 1,000 other connections sit idle (connected, nothing sent), and
#    the time one ordinary request takes to be answered meanwhile.
# Fails when a route answers other than 200.
set -euo pipefail
build=${1:-build}
exe="$build/quillmarsh"
[ -x "$exe" ] || { echo "http_rps: $exe is missing; run make build" >&2; exit 1; }
. "$(dirname "$0")/common.bash"
data=$(library_50k "$build")
data=$(cd "$data" && pwd)

work=$(mktemp -d)
cleanup() {
  [ -n "${idle:-}" ] && kill -TERM "$idle" 2>/dev/null && wait "$idle" 2>/dev/null || true
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The library is the one the app was pointed at, as a user pins it.
mkdir -p "$work/data/Tessera"
printf '%s' "$data/master.db" >"$work/data/Tessera/rekordbox-chemin.txt"
start_server http_rps "$exe" "$work" REKORDBOX_MASTER_DB_KEY="$key"
for route in api/history api/health; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "${url}$route")
  [ "$status" = 200 ] || { echo "http_rps: ${url}$route answered $status" >&2; exit 1; }
done
# The first checkup was computed by the request above: the clock of its expiry runs.
checked_at=$(date +%s)

# run ROUTE SECONDS: one wrk run of 64 connections; sets rps, p99 (milliseconds), max
# (milliseconds) and errors.
run() {
  wrk -t 2 -c 64 -d "$2" --latency -H "Cookie: $cookie" "${url}$1" >"$work/wrk"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk" | ms)
  max=$(awk '$1 == "Latency" && NF >= 4 {print $4; exit}' "$work/wrk" | ms)
  errors=$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' "$work/wrk")
  if grep -q 'Non-2xx' "$work/wrk"; then
    echo "http_rps: GET /$1 answered other than 200 under load: $errors" >&2
    exit 1
  fi
}
# wrk's durations (123us, 4.56ms, 1.20s, 2.00m) in milliseconds.
ms() {
  awk '{ v = $1; n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /m$/) n *= 60000; else if (v ~ /s$/) n *= 1000; printf "%.2f", n }'
}

run api/history 5s
history_rps=$rps history_p99=$p99
echo "http_rps (GET /api/history, 64 connections): ${rps} requests/s, p99 ${p99} ms${errors:+, $errors}"
run api/health 5s
health_ratio=$(awk -v a="$rps" -v b="$history_rps" 'BEGIN {printf "%.2f", a / b}')
health_p99=$p99
echo "http_rps (GET /api/health cached, 64 connections): ${rps} requests/s ($(awk -v a="$rps" -v b="$history_rps" \
  'BEGIN {printf "%.2f", a / b}') of /api/history, target >= 0.5), p99 ${p99} ms (target < 50; /api/history ${history_p99} ms)${errors:+, $errors}"
# A run that lasts past the checkup's 60 s.
elapsed=$(($(date +%s) - checked_at))
seconds=$((60 - elapsed + 5))
[ "$seconds" -gt 5 ] || seconds=5
run api/health "${seconds}s"
echo "http_rps (GET /api/health for ${seconds} s, crossing the checkup's expiry ${elapsed} s after it was made + $((60 - elapsed)) s): ${rps} requests/s, p99 ${p99} ms, slowest ${max} ms (target: none waits for the new checkup)${errors:+, $errors}"

# 1,000 connections that never send a byte, held open while the server is measured.
python3 - "$port" >"$work/idle" <<'PY' &
import select, socket, sys, time
port = int(sys.argv[1])
start = time.monotonic()
pending = []
for _ in range(1000):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    pending.append(s)
# Connected within 15 s, or not at all: a short listen queue makes the others wait.
held = []
poller = select.poll()
by_fd = {s.fileno(): s for s in pending}
for fd in by_fd:
    poller.register(fd, select.POLLOUT)
while by_fd and time.monotonic() - start < 15:
    for fd, _ in poller.poll(200):
        s = by_fd.pop(fd)
        poller.unregister(fd)
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            held.append(s)
print(len(held), round(time.monotonic() - start, 2), flush=True)
time.sleep(60)
PY
idle=$!
for _ in $(seq 1 1200); do
  [ -s "$work/idle" ] && break
  sleep 0.05
done
read -r opened took <"$work/idle" || true
one=$(curl -s -o /dev/null -m 10 -w '%{http_code} %{time_total}' -H "Cookie: $cookie" "${url}api/history" || true)
echo "http_rps (${opened:-0} idle connections opened in ${took:-?} s; then 1 request): status and seconds ${one:-none}"
run api/history 5s
echo "http_rps (GET /api/history, 64 connections beside ${opened:-0} idle ones): ${rps} requests/s, p99 ${p99} ms${errors:+, $errors}"
# The targets are judged once every figure is printed.
status=0
if ! awk -v r="$health_ratio" 'BEGIN {exit !(r >= 0.5)}'; then
  echo "target missed: http_rps GET /api/health cached at $health_ratio of /api/history's rate (target >= 0.5)"
  status=1
fi
if ! awk -v p="$health_p99" 'BEGIN {exit !(p != "" && p < 50)}'; then
  echo "target missed: http_rps GET /api/health cached p99 $health_p99 ms (target < 50)"
  status=1
fi
exit $status
