#!/usr/bin/env bash
# Audio-file tags: fields read and written per container, a folder scan, and a batch rename
# and retag with its undo journal, on short tones made with ffmpeg in a scratch folder.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-tags.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_tags" "$work/files" "${2:-100}"
