#!/usr/bin/env bash
# Preparing a 200 MiB update package: download from a loopback HTTPS server, digest and
# extraction, MB/s, and the preparation's peak memory (target under 64 MiB).
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_maj" "$work" 200
