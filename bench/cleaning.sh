#!/usr/bin/env bash
# The correction recipes' preview path ("nettoyage" on titles) over 50,000 titles, and the
# cleaning rules alone over the same titles: microseconds per title (target under 20).
set -euo pipefail
build=${1:-build}
"$build/bench/bench_cleaning" 50000 5
