#!/usr/bin/env bash
# The device-database parser: a generated export.pdb of 20,000 tracks, 1,000 playlists and
# 200,000 entries parsed and walked, in a scratch folder.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-pdb.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_rekordbox_pdb" "$work" "${2:-5}"
