#!/usr/bin/env bash
# The local server while 16 other local connections each send 60 MiB to
# POST /api/recettes/apercu at once and hold back the last byte: the server's resident
# memory before and at its peak (target: the peak no more than the bodies' budget, 256 MiB,
# above the start), how many bodies it kept and refused (503), and the time an ordinary
# request (GET /api/history) takes meanwhile. Fails when the target is missed or the request
# is not answered.
set -euo pipefail
build=${1:-build}
exe="$build/quillmarsh"
[ -x "$exe" ] || { echo "held_bodies: $exe is missing; run make build" >&2; exit 1; }
. "$(dirname "$0")/common.bash"

work=$(mktemp -d)
cleanup() {
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server held_bodies "$exe" "$work"

python3 - "$port" "$cookie" "$pid" <<'PY'
import selectors, socket, sys, time
port, cookie, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
BUDGET_MIB = 256
COUNT, LENGTH = 16, 60 * 1024 * 1024

def status(field):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")

def ordinary():
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("GET /api/history HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nConnection: close\r\n\r\n"
               % (port, cookie)).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.startswith(b"HTTP/1.1 200"), (time.monotonic() - t) * 1000

ok, alone_ms = ordinary()
start_rss = status("VmRSS")
head = ("POST /api/recettes/apercu HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nContent-Type: application/json\r\n"
        "Content-Length: %d\r\n\r\n" % (port, cookie, LENGTH)).encode()
piece = b" " * (256 * 1024)
sel = selectors.DefaultSelector()
left = {}
refused = 0
for _ in range(COUNT):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    s.sendall(head)
    left[s] = LENGTH - 1
    sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
began = time.monotonic()
while any(n > 0 for n in left.values()) and time.monotonic() - began < 60:
    for key, ev in sel.select(timeout=0.1):
        s = key.fileobj
        if ev & selectors.EVENT_READ:
            try:
                answer = s.recv(65536)
            except OSError:
                answer = b""
            if answer.startswith(b"HTTP/1.1 503"):
                refused += 1
            sel.unregister(s)
            left[s] = 0
            continue
        if left[s] > 0:
            try:
                n = s.send(piece[: min(len(piece), left[s])])
                left[s] -= n
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s)
                left[s] = 0
        if left[s] == 0:
            try:
                sel.modify(s, selectors.EVENT_READ)
            except (KeyError, ValueError):
                pass
sent_s = time.monotonic() - began
time.sleep(0.5)  # the server reads what the last sends left in the sockets
answered, meanwhile_ms = ordinary()
peak = status("VmHWM")
print("held_bodies: 16 x 60 MiB sent in %.1f s: %d refused with 503, %d kept; server RSS %.0f MiB at start, "
      "peak %.0f MiB = %.0f MiB above the start (target <= %d MiB)"
      % (sent_s, refused, COUNT - refused, start_rss, peak, peak - start_rss, BUDGET_MIB))
print("held_bodies: GET /api/history alone %.1f ms, meanwhile %.1f ms (%s)"
      % (alone_ms, meanwhile_ms, "200" if answered else "FAILED"))
for s in left:
    s.close()
if peak - start_rss > BUDGET_MIB or not answered:
    print("target missed: held_bodies peak %.0f MiB above the start (target <= %d MiB), GET /api/history meanwhile %s"
          % (peak - start_rss, BUDGET_MIB, "200" if answered else "FAILED"), flush=True)
    sys.exit(1)
PY
