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

count=16 length=$((60 * 1024 * 1024)) piece=$((256 * 1024)) send_seconds=60 settle=0.5 answer_timeout=10 \
  allowance_kib=0 held_bodies held_bodies
