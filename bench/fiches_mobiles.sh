#!/usr/bin/env bash
# Preparing the phone sync's private records of 50,000 measured tracks: seconds, median of 3.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_fiches_mobiles" "$work" 3
