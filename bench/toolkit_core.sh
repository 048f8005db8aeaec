#!/usr/bin/env bash
# The toolkit model on two 100,000-track libraries: merged, select, summary, deep copy.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_toolkit_core" 100000 3
