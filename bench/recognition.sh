#!/usr/bin/env bash
# The mix analysis of generated 60- and 120-minute mixes (20 tone tracks an hour) with a
# recogniser that names samples by their tone: time against the mix's length (target under
# 10 %) and peak memory (target under 150 MiB, flat with the length).
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A missed target does not stop the next measure; the script fails at its end.
status=0
"$build/bench/bench_recognition" "$work" 60 || status=1
"$build/bench/bench_recognition" "$work" 120 || status=1
exit $status
