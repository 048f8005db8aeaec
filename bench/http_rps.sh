#!/usr/bin/env bash
# Requests per second of the local server on an authenticated small JSON route
# (GET /api/history with an empty memory), 64 concurrent connections, measured by wrk.
set -euo pipefail
build=${1:-build}
exe="$build/quillmarsh"
[ -x "$exe" ] || { echo "http_rps: $exe is missing; run make build" >&2; exit 1; }

work=$(mktemp -d)
out="$work/out"
cleanup() {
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

cookie=$(curl -s -D - -o /dev/null "$url" | sed -n 's/^[Ss]et-[Cc]ookie: *\(mb_jeton=[^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "http_rps: no access cookie from $url" >&2; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "${url}api/history")
[ "$status" = 200 ] || { echo "http_rps: ${url}api/history answered $status" >&2; exit 1; }

rps=$(wrk -t 2 -c 64 -d 5s -H "Cookie: $cookie" "${url}api/history" | awk '/^Requests\/sec:/ {print $2}')
echo "http_rps (GET /api/history, 64 connections): ${rps} requests/s"
