#!/usr/bin/env bash
# The local server while 1,000 other local connections each send a body of 512 KiB to
# POST /api/recettes/apercu at once and hold back the last byte: what each connection
# holds besides its body (its read buffer) counts too. Prints the server's resident memory
# at the start and at its peak beside the budget (target: the peak no more than the budget,
# 256 MiB, above the start, with 16 KiB a connection for what the budget does not count:
# the first 4 KiB of its read buffer, its own state, about 3.5 KiB, and the allocator's
# page around each of its two buffers), how many bodies it kept and refused (503), and the
# time an ordinary request (GET /api/history) takes meanwhile. Fails when the target is
# missed or the request is not answered. MANY_BODIES_ENV: settings for the server.
set -euo pipefail
build=${1:-build}
exe="$build/quillmarsh"
[ -x "$exe" ] || { echo "many_bodies: $exe is missing; run make build" >&2; exit 1; }
. "$(dirname "$0")/common.bash"

work=$(mktemp -d)
cleanup() {
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server many_bodies "$exe" "$work" ${MANY_BODIES_ENV:-}

python3 - "$port" "$cookie" "$pid" <<'PY'
import resource, selectors, socket, sys, time
port, cookie, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
BUDGET_MIB = 256
ALLOWANCE_KIB = 16  # what each connection holds that the budget does not count
COUNT, LENGTH = 1000, 512 * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))

def status(field):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")

def ordinary():
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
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
piece = b" " * (64 * 1024)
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
while any(n > 0 for n in left.values()) and time.monotonic() - began < 120:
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
time.sleep(1.0)  # the server reads what the last sends left in the sockets
# Refusals answered after the last send.
for key, _ in sel.select(timeout=0.5):
    try:
        if key.fileobj.recv(65536).startswith(b"HTTP/1.1 503"):
            refused += 1
    except OSError:
        pass
answered, meanwhile_ms = ordinary()
peak = status("VmHWM")
target = BUDGET_MIB + COUNT * ALLOWANCE_KIB / 1024.0
print("many_bodies: %d x %d KiB sent in %.1f s: %d refused with 503, %d kept; server RSS %.0f MiB at start, "
      "peak %.0f MiB = %.0f MiB above the start (budget %d MiB; target <= %.0f MiB with %d KiB a connection)"
      % (COUNT, LENGTH // 1024, sent_s, refused, COUNT - refused, start_rss, peak, peak - start_rss, BUDGET_MIB,
         target, ALLOWANCE_KIB))
print("many_bodies: GET /api/history alone %.1f ms, meanwhile %.1f ms (%s)"
      % (alone_ms, meanwhile_ms, "200" if answered else "FAILED"))
for s in left:
    s.close()
if peak - start_rss > target or not answered:
    print("target missed: many_bodies peak %.0f MiB above the start (target <= %.0f MiB), GET /api/history meanwhile %s"
          % (peak - start_rss, target, "200" if answered else "FAILED"), flush=True)
    sys.exit(1)
PY
