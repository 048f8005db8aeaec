#!/usr/bin/env bash
# Lexicon's main.db of 50,000 tracks: the read (target under 1 s and within 2x of iterating
# its queries' rows) and a searched track page once cached (target under 50 ms).
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_lexicon" "$work" 5
