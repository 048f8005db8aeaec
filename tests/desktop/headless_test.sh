#!/usr/bin/env bash
# Starts the real executable without a window and checks what a user of the local
# server sees: the address on the first line, the home page with the access cookie,
# the refusals of the guard, a clean exit on SIGTERM, and a worker child that starts nothing.
set -euo pipefail
exe=$1
work=$(mktemp -d)
trap 'if [ -n "${pid:-}" ]; then kill -KILL "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" DISPLAY= WAYLAND_DISPLAY= \
  "$exe" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/out" ] && break
  sleep 0.05
done
url=$(head -n 1 "$work/out")
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] || fail "first line is not the address: '$url'"

headers=$(curl -s -D - -o "$work/page" "$url")
grep -q '^HTTP/1.1 200' <<<"$headers" || fail "home page: $headers"
cookie_line=$(grep -i '^set-cookie:' <<<"$headers" | tr -d '\r')
[[ "$cookie_line" =~ ^[Ss]et-[Cc]ookie:\ mb_jeton=[A-Za-z0-9_-]{43}\;\ HttpOnly\;\ Path=/\;\ SameSite=Strict$ ]] \
  || fail "cookie: '$cookie_line'"
cookie=$(sed 's/^[^:]*: *\(mb_jeton=[^;]*\).*/\1/' <<<"$cookie_line")

status=$(curl -s -o "$work/body" -w '%{http_code}' "${url}api/history")
[ "$status" = 403 ] || fail "without cookie: $status"
grep -q '"error":"Action refus\\u00e9e par l'"'"'app. Relance Quillmarsh."' "$work/body" || fail "403 body: $(cat "$work/body")"

status=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: evil.example" -H "Cookie: $cookie" "${url}api/history")
[ "$status" = 403 ] || fail "foreign host: $status"

status=$(curl -s -o "$work/body" -w '%{http_code}' -H "Cookie: $cookie" "${url}api/history")
[ "$status" = 200 ] || fail "with cookie: $status"
[ "$(cat "$work/body")" = '{"mixes":[],"size_bytes":0}' ] || fail "history: $(cat "$work/body")"

[ -s "$work/state/Quillmarsh/quillmarsh.log" ] || fail "no log file"

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
# A worker child of an unknown kind: status 2, a French message, no logging, no server.
rc=0
HOME="$work" XDG_STATE_HOME="$work/worker-state" "$exe" --worker inconnue >"$work/worker-out" 2>"$work/worker-err" || rc=$?
[ "$rc" = 2 ] || fail "unknown worker kind: exit code $rc"
grep -q 'Processus de travail inconnu : « inconnue »' "$work/worker-err" || fail "worker: $(cat "$work/worker-err")"
[ ! -e "$work/worker-state" ] || fail "a worker child set up logging"
[ ! -s "$work/worker-out" ] || fail "a worker child printed an address"
echo "headless: ok"
