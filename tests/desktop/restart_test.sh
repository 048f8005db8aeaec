#!/usr/bin/env bash
# The restart route on the real executable without a window: refused while a rekordbox
# write holds the batch lock, then the program replaces itself with a new run (same
# process, arguments kept) which prints a new address and serves it.
set -euo pipefail
exe=$1
work=$(mktemp -d)
trap 'if [ -n "${pid:-}" ]; then kill -KILL "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

wait_lines() {  # waits until the output holds $1 lines
  for _ in $(seq 1 200); do
    [ "$(grep -c '^http' "$work/out" 2>/dev/null || true)" -ge "$1" ] && return 0
    sleep 0.05
  done
  fail "no address line $1: $(cat "$work/out") $(tail -5 "$work/err")"
}

cookie_of() {
  curl -s -D - -o /dev/null "$1" | tr -d '\r' | grep -i '^set-cookie:' | sed 's/^[^:]*: *\(mb_jeton=[^;]*\).*/\1/'
}

HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" DISPLAY= WAYLAND_DISPLAY= \
  "$exe" --headless >"$work/out" 2>"$work/err" &
pid=$!
wait_lines 1
first=$(sed -n 1p "$work/out")
cookie=$(cookie_of "$first")
[ -n "$cookie" ] || fail "no cookie"

lock="$work/data/Tessera/rekordbox-backups-journaux/lot.verrou"
mkdir -p "$(dirname "$lock")"
status=$(flock -n "$lock" curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Cookie: $cookie" "${first}api/compte/redemarrer")
[ "$status" = 409 ] || fail "restart during a write: $status $(cat "$work/body")"
grep -q 'Un lot est d\\u00e9j\\u00e0 en cours.' "$work/body" || fail "409 body: $(cat "$work/body")"

status=$(curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Cookie: $cookie" "${first}api/compte/redemarrer")
[ "$status" = 200 ] || fail "restart: $status $(cat "$work/body")"
[ "$(cat "$work/body")" = '{"redemarrage":true}' ] || fail "restart answer: $(cat "$work/body")"

wait_lines 2
second=$(sed -n 2p "$work/out")
[[ "$second" =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] || fail "second line is not an address: '$second'"
kill -0 "$pid" || fail "the process is gone"
cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline")
[[ "$cmd" == "$(readlink -f "$exe") --headless " ]] || fail "arguments not kept: '$cmd'"
status=$(curl -s -o /dev/null -w '%{http_code}' "$second")
[ "$status" = 200 ] || fail "new run does not serve: $status"
# The lock of the restart went with the old image: a write can start again.
flock -n "$lock" true || fail "batch lock still held after the restart"

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
echo "restart: ok"
