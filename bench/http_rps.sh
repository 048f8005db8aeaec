#!/usr/bin/env bash
# The local server under load, on an authenticated small JSON route (GET /api/history with
# an empty memory):
#  - requests per second and 99th-percentile latency with 64 concurrent connections (wrk);
#  - the same load while 1,000 other connections sit idle (connected, nothing sent), and
#    the time one ordinary request takes to be answered meanwhile.
set -euo pipefail
build=${1:-build}
exe="$build/quillmarsh"
[ -x "$exe" ] || { echo "http_rps: $exe is missing; run make build" >&2; exit 1; }

work=$(mktemp -d)
out="$work/out"
cleanup() {
  [ -n "${idle:-}" ] && kill -TERM "$idle" 2>/dev/null && wait "$idle" 2>/dev/null || true
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" "$exe" --headless >"$out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$out" ] && break
  sleep 0.05
done
url=$(head -n 1 "$out")
[ -n "$url" ] || { echo "http_rps: the server did not start" >&2; cat "$work/err" >&2; exit 1; }
port=${url##*:}
port=${port%/}

cookie=$(curl -s -D - -o /dev/null "$url" | sed -n 's/^[Ss]et-[Cc]ookie: *\(mb_jeton=[^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "http_rps: no access cookie from $url" >&2; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "${url}api/history")
[ "$status" = 200 ] || { echo "http_rps: ${url}api/history answered $status" >&2; exit 1; }

# load LABEL: one wrk run, its requests per second and 99th percentile on one line.
load() {
  wrk -t 2 -c 64 -d 5s --latency -H "Cookie: $cookie" "${url}api/history" >"$work/wrk"
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk")
  errors=$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' "$work/wrk")
  echo "http_rps ($1): ${rps} requests/s, p99 ${p99}${errors:+, $errors}"
}

load "GET /api/history, 64 connections"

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
load "GET /api/history, 64 connections beside ${opened:-0} idle ones"
