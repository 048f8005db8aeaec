#!/usr/bin/env bash
# The start-up's sweep of what killed writers left: a data folder of 20,000 files and a
# music folder of 5,000 files, made in a scratch folder.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-leftovers.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_leftovers" "$work/tree" "${2:-5}"
