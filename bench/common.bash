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

# held_bodies NAME: with the server of start_server running (pid, port, cookie), `count` other
# local connections each send a body of `length` bytes, in pieces of `piece` bytes, to
# POST /api/recettes/apercu at once and hold back the last byte, for `send_seconds` at the
# most; `settle` seconds later, prints the server's resident memory at the start and at its
# peak beside the bodies' budget (256 MiB above the start, and `allowance_kib` a connection
# for what the budget does not count), how many bodies it kept and refused (503), and the time
# an ordinary request (GET /api/history, `answer_timeout` seconds at the most) takes alone and
# meanwhile. Fails when the peak passes the target or the request is not answered. The
# settings are given as variables on the call's line; NAME prefixes each line.
held_bodies() {
  python3 - "$1" "$port" "$cookie" "$pid" "${count:?}" "${length:?}" "${piece:?}" "${send_seconds:?}" \
    "${settle:?}" "${answer_timeout:?}" "${allowance_kib:?}" <<'PY'
import resource, selectors, socket, sys, time
name, port, cookie, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
COUNT, LENGTH, PIECE, SEND_SECONDS = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8])
SETTLE, ANSWER_TIMEOUT, ALLOWANCE_KIB = float(sys.argv[9]), float(sys.argv[10]), int(sys.argv[11])
BUDGET_MIB = 256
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
    s = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_TIMEOUT)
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
piece = b" " * PIECE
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
while any(n > 0 for n in left.values()) and time.monotonic() - began < SEND_SECONDS:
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
time.sleep(SETTLE)  # the server reads what the last sends left in the sockets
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
size = "%d MiB" % (LENGTH >> 20) if LENGTH % (1 << 20) == 0 else "%d KiB" % (LENGTH >> 10)
budget = ("(target <= %d MiB)" % BUDGET_MIB if ALLOWANCE_KIB == 0
          else "(budget %d MiB; target <= %.0f MiB with %d KiB a connection)" % (BUDGET_MIB, target, ALLOWANCE_KIB))
print("%s: %d x %s sent in %.1f s: %d refused with 503, %d kept; server RSS %.0f MiB at start, "
      "peak %.0f MiB = %.0f MiB above the start %s"
      % (name, COUNT, size, sent_s, refused, COUNT - refused, start_rss, peak, peak - start_rss, budget))
print("%s: GET /api/history alone %.1f ms, meanwhile %.1f ms (%s)"
      % (name, alone_ms, meanwhile_ms, "200" if answered else "FAILED"))
for s in left:
    s.close()
if peak - start_rss > target or not answered:
    print("target missed: %s peak %.0f MiB above the start (target <= %.0f MiB), GET /api/history meanwhile %s"
          % (name, peak - start_rss, target, "200" if answered else "FAILED"), flush=True)
    sys.exit(1)
PY
}
