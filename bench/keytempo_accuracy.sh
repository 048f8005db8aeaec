#!/usr/bin/env bash
# Accuracy of key and tempo detection, set by set (see keytempo_accuracy.cpp), read the way
# the scans read a track: synthesised tracks, dance-music loops, loops with a held tonic,
# General MIDI pieces of 25, 40 and 60 s, General MIDI beats of 60 s and the key sets (each
# piece rendered once and cut at 25, 40, 60 and 120 s) and drum and bass pieces, rendered by
# fluidsynth from the MIDI files that keytempo_pieces.py and keytempo_dnb.py write; beside
# Essentia.js's key extractor (npm essentia.js, installed under BUILD/keypeer) and Debian's
# bpm-tools (`bpm`) reading the same files.
# Exact keys, MIREX weighted key score and tempo within 1 BPM per set, each with a target
# line; the script fails when a target is missed.
# The rendered pieces are made once under BUILD/bench-data/keytempo-pieces,
# BUILD/bench-data/keytempo-keysets and BUILD/bench-data/keytempo-dnb, again when their
# generator changes. Without fluidsynth
# and its sound font, without node, or without bpm, the sets or the peer that need them are
# skipped, and the script says so.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
# `keytempo_accuracy.sh BUILD --tempo`: the sets whose tempo is judged, for their tempo alone.
tempo_only=no
[ "${2:-}" = --tempo ] && tempo_only=yes
work=$(mktemp -d "${TMPDIR:-/tmp}/keytempo-accuracy.XXXXXX")
trap 'rm -rf "$work"' EXIT
args=()

font=/usr/share/sounds/sf2/FluidR3_GM.sf2
pieces="$build/bench-data/keytempo-pieces"
if command -v fluidsynth >/dev/null && command -v ffmpeg >/dev/null && command -v python3 >/dev/null && [ -f "$font" ]; then
  stamp=$(sha256sum "$here/keytempo_pieces.py" | cut -d' ' -f1)
  if [ "$(cat "$pieces/stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "(rendering the General MIDI pieces once into $pieces)"
    rm -rf "$pieces"
    python3 "$here/keytempo_pieces.py" "$pieces" 25 40 60
    for seconds in 25 40 60; do
      for mid in "$pieces/$seconds"/*.mid; do
        fluidsynth -ni -q -r 22050 -g 0.5 -F "$work/render.wav" "$font" "$mid" >/dev/null
        ffmpeg -v error -y -i "$work/render.wav" -t "$seconds" -ac 1 -c:a pcm_s16le "${mid%.mid}.wav"
      done
    done
    # The beats whose tempo alone is judged, 60 s each.
    python3 "$here/keytempo_pieces.py" --beats "$pieces/beats"
    for mid in "$pieces/beats"/*/*.mid; do
      fluidsynth -ni -q -r 22050 -g 0.5 -F "$work/render.wav" "$font" "$mid" >/dev/null
      ffmpeg -v error -y -i "$work/render.wav" -t 60 -ac 1 -c:a pcm_s16le "${mid%.mid}.wav"
    done
    rm -f "$work/render.wav"
    echo "$stamp" > "$pieces/stamp"
  fi
  args+=(--rendered "$pieces" --beats "$pieces/beats")

  # Drum and bass apart from the fast beats (keytempo_dnb.py), 60 s each.
  dnb="$build/bench-data/keytempo-dnb"
  dnb_stamp=$(cat "$here/keytempo_dnb.py" "$here/keytempo_pieces.py" | sha256sum | cut -d' ' -f1)
  if [ "$(cat "$dnb/stamp" 2>/dev/null)" != "$dnb_stamp" ]; then
    echo "(rendering the drum and bass pieces once into $dnb)"
    rm -rf "$dnb"
    python3 "$here/keytempo_dnb.py" "$dnb"
    for mid in "$dnb"/*.mid; do
      fluidsynth -ni -q -r 22050 -g 0.5 -F "$work/render.wav" "$font" "$mid" >/dev/null
      ffmpeg -v error -y -i "$work/render.wav" -t 60 -ac 1 -c:a pcm_s16le "${mid%.mid}.wav"
    done
    rm -f "$work/render.wav"
    echo "$dnb_stamp" > "$dnb/stamp"
  fi
  args+=(--dnb "$dnb")

  # The key sets: each piece rendered once and cut at 25, 40, 60 and 120 s.
  key_sets="$build/bench-data/keytempo-keysets"
  if [ "$(cat "$key_sets/stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "(rendering the key sets once into $key_sets)"
    rm -rf "$key_sets"
    python3 "$here/keytempo_pieces.py" --key-sets "$key_sets"
    for mid in "$key_sets"/*/*.mid; do
      fluidsynth -ni -q -r 22050 -g 0.5 -F "$work/render.wav" "$font" "$mid" >/dev/null
      for seconds in 25 40 60 120; do
        mkdir -p "$(dirname "$mid")/$seconds"
        ffmpeg -v error -y -i "$work/render.wav" -t "$seconds" -ac 1 -c:a pcm_s16le \
          "$(dirname "$mid")/$seconds/$(basename "${mid%.mid}").wav"
      done
    done
    rm -f "$work/render.wav"
    echo "$stamp" > "$key_sets/stamp"
  fi
  args+=(--key-sets "$key_sets")
else
  echo "(fluidsynth, its General MIDI sound font fluid-soundfont-gm, ffmpeg or python3 missing: the rendered sets are skipped)"
fi

if command -v node >/dev/null; then
  if [ ! -d "$build/keypeer/node_modules/essentia.js" ] && command -v npm >/dev/null; then
    npm install --silent --prefix "$build/keypeer" essentia.js@0.1.3 >/dev/null 2>&1 || true
  fi
fi
if [ -d "$build/keypeer/node_modules/essentia.js" ] && command -v node >/dev/null; then
  export NODE_PATH="$build/keypeer/node_modules"
  args+=(--peer "$here/keytempo_peer.js")
else
  echo "(Essentia.js not installed under $build/keypeer: the sets are read by this system alone)"
fi
[ "$tempo_only" = yes ] && args+=(--tempo-only yes)
"$build/bench/keytempo_accuracy" "$work" "${args[@]}"
