#!/usr/bin/env bash
# Writes small tagged audio files (one per container, made with ffmpeg) as the tag fuzzer's
# starting corpus; each file gets the leading byte that picks its suffix in the fuzzer.
# Usage: fuzz/tag_seeds.sh [corpus-dir]
set -euo pipefail
out=${1:-build-fuzz/tag-corpus}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
i=0
for spec in "mp3:-c:a libmp3lame -b:a 32k" "m4a:-c:a aac -b:a 32k" "aiff:" "wav:" "flac:" \
            "ogg:-c:a libvorbis" "opus:-c:a libopus"; do
  ext=${spec%%:*}
  args=${spec#*:}
  rate=8000
  [ "$ext" = opus ] && rate=48000
  # shellcheck disable=SC2086
  ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:duration=0.1:sample_rate=$rate" \
    -metadata artist=Artiste -metadata title=Titre -metadata album=Album -metadata comment=Commentaire \
    $args "$tmp/seed.$ext"
  { printf "\\x$(printf %02x "$i")"; cat "$tmp/seed.$ext"; } > "$out/$ext"
  i=$((i + 1))
done
echo "$out"
