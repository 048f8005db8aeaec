#!/usr/bin/env bash
# The Mixxx library on 20,000 tracks: read, write into an empty and a full target, and
# editor additions into a large and a small library.
set -euo pipefail
build=${1:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/bench/bench_toolkit_mixxx" "$scratch" 5
