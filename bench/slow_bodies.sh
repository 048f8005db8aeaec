#!/usr/bin/env bash
# The local server while 5,000 other local connections each announce a 1 MB body and send
# one byte of it every 2 s (a connection that the server ends is opened again at once, as
# a hostile program would): the time ordinary requests (GET /api/history, a new connection
# each) take to be answered meanwhile, 50th and 99th percentiles, and how many failed;
# the same on the server alone first, and the load average before and after.
# Needs about 5,100 descriptors for the program that holds the connections (ulimit -n).
set -euo pipefail
build=${1:-build}
exe="$build/quillmarsh"
[ -x "$exe" ] || { echo "slow_bodies: $exe is missing; run make build" >&2; exit 1; }
. "$(dirname "$0")/common.bash"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge 5200 ] || {
  echo "slow_bodies: ulimit -n is $(ulimit -n); 5,200 descriptors are needed" >&2
  exit 1
}

work=$(mktemp -d)
cleanup() {
  [ -n "${slow:-}" ] && kill -TERM "$slow" 2>/dev/null && wait "$slow" 2>/dev/null || true
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server slow_bodies "$exe" "$work"

# ordinary LABEL: 300 ordinary requests, one after the other, each on a new connection, timed.
ordinary() {
  python3 - "$port" "$cookie" "$1" <<'PY'
import socket, sys, time
port, cookie, label = int(sys.argv[1]), sys.argv[2], sys.argv[3]
req = ("GET /api/history HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nConnection: close\r\n\r\n" % (port, cookie)).encode()
times, connects, failed = [], [], 0
for _ in range(300):
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        connects.append(time.monotonic() - t)
        s.sendall(req)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if not data.startswith(b"HTTP/1.1 200"):
            failed += 1
            continue
        times.append(time.monotonic() - t)
    except OSError:
        failed += 1
    time.sleep(0.05)
times.sort()
def pct(p):
    return times[min(len(times) - 1, int(p * len(times)))] * 1000 if times else float("nan")
print("slow_bodies: %s: %d answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms"
      % (label, len(times), failed, pct(0.50), pct(0.99), times[-1] * 1000 if times else float("nan")))
connects.sort()
if connects:
    print("slow_bodies: %s: connecting alone: p99 %.1f ms, max %.1f ms"
          % (label, connects[min(len(connects) - 1, int(0.99 * len(connects)))] * 1000, connects[-1] * 1000))
PY
}

# The same requests first on the server alone, for comparison within this run (the machine
# may be busy with other work).
echo "slow_bodies: load average $(cut -d' ' -f1 /proc/loadavg)"
ordinary alone

# The slow connections: a POST with the cookie to a JSON route, 1 MB announced, one byte
# every 2 s each (spread over the 2 s).
python3 - "$port" "$cookie" >"$work/slow" <<'PY' &
import random, selectors, socket, sys, time
port, cookie = int(sys.argv[1]), sys.argv[2]
COUNT = 5000
head = ("POST /api/history HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000\r\n\r\n" % (port, cookie)).encode()
sel = selectors.DefaultSelector()
due = {}
reopened = 0
def open_one():
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_WRITE)
    due[s] = None
def drop(s):
    global reopened
    try:
        sel.unregister(s)
    except Exception:
        pass
    due.pop(s, None)
    s.close()
    reopened += 1
    open_one()
for _ in range(COUNT):
    open_one()
start = time.monotonic()
reported = False
while True:
    now = time.monotonic()
    for key, ev in sel.select(timeout=0.05):
        s = key.fileobj
        if ev & selectors.EVENT_WRITE and due.get(s) is None:
            try:
                s.send(head + b"[")
                due[s] = now + random.uniform(0, 2)
                sel.modify(s, selectors.EVENT_READ)
            except OSError:
                drop(s)
        elif ev & selectors.EVENT_READ:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                drop(s)
    for s, t in list(due.items()):
        if t is not None and t <= now:
            try:
                s.send(b" ")
                due[s] = now + 2
            except OSError:
                drop(s)
    if not reported and now - start > 5:
        print(len(due), flush=True)
        reported = True
    if now - start > 40:
        print("reopened", reopened, flush=True)
        break
PY
slow=$!
for _ in $(seq 1 400); do
  [ -s "$work/slow" ] && break
  sleep 0.05
done
held=$(head -n 1 "$work/slow" || true)

ordinary "with 5,000 slow connections"
echo "slow_bodies: ${held:-?} slow connections open in the attacking program 5 s after it began"
wait "$slow" || true
tail -n 1 "$work/slow" | sed 's/^/slow_bodies: connections ended by the server and opened again: /'
echo "slow_bodies: load average $(cut -d' ' -f1 /proc/loadavg)"
