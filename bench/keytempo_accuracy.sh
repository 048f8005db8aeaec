#!/usr/bin/env bash
# Accuracy of key and tempo detection on 48 synthesised tracks (24 keys, 4 timbres, tempi
# from 85 to 175 BPM, concert pitch 434 to 446 Hz, half of them with hi-hats and noise):
# exact key share, MIREX weighted score, tempo share within 1 BPM.
# An optional second argument sets the tracks per key (default 2).
set -euo pipefail
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/keytempo-accuracy.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/keytempo_accuracy" "$work" "${2:-2}"
