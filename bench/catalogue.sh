#!/usr/bin/env bash
# The tracklist reader as the upload route runs it (the file in pieces of 64 KiB as they
# come) on a 150 MiB rekordbox XML and a 30,000-line spreadsheet, each against half its size
# (linear: a time ratio near 2), peak memory under 3x the file.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_catalogue" 3
