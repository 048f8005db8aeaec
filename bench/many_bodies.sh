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

count=1000 length=$((512 * 1024)) piece=$((64 * 1024)) send_seconds=120 settle=1.0 answer_timeout=30 \
  allowance_kib=16 held_bodies many_bodies
