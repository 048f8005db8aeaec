#!/usr/bin/env bash
# Accuracy of key and tempo detection on 48 synthesised tracks (24 keys, 4 timbres, tempi
# from 85 to 175 BPM, concert pitch 434 to 446 Hz, half of them with hi-hats and noise):
# exact key share, MIREX weighted score, tempo share within 1 BPM.
# Then 72 dance-music loops with drums (both modes on each tonic, relative keys with the same
# chords; a third of them bare four-chord loops whose minor and major twins share one chord
# cycle) and 72 loops a listener can tell apart (the tonic chord held longest, a tonic pedal,
# I-vi-IV-V against i-iv-VI-V), beside Essentia.js's key extractor when it is installed
# under the build folder (npm install --prefix BUILD/keypeer essentia.js).
# An optional second argument sets the tracks per key (default 2).
set -euo pipefail
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/keytempo-accuracy.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -d "$build/keypeer/node_modules/essentia.js" ] && command -v node >/dev/null; then
  NODE_PATH="$build/keypeer/node_modules" "$build/bench/keytempo_accuracy" "$work" "${2:-2}" "$(dirname "$0")/keytempo_peer.js"
else
  echo "(Essentia.js not installed under $build/keypeer: the loops are read by this system alone)"
  "$build/bench/keytempo_accuracy" "$work" "${2:-2}"
fi
