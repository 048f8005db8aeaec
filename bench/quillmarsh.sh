#!/usr/bin/env bash
# The cloud client's local side: one answer-cache write at 20,000 rows (target under 5 ms)
# and reading a 50,000-track collection file with its inverse correspondence.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_quillmarsh" "$work" 50
