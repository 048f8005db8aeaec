#!/usr/bin/env bash
# The Serato library: a 20,000-track database with 500 crates read with and without file
# tags, and Serato tags stamped into 200 four-minute MP3s, in a scratch folder.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-serato.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_serato" "$work/files" "${2:-3}"
