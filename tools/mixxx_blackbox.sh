#!/bin/sh
# Checks a Mixxx library that the toolkit writes from nothing against a real Mixxx (Debian's
# package), run as a black box under Xvfb: Mixxx must open the database without a schema
# error and, once it has stopped, every row the toolkit wrote must still be there.
# Not part of `make test` (it starts Mixxx three times, about two minutes).
#   tools/mixxx_blackbox.sh [BUILD_DIR]      (default: build; needs build/tools/make_mixxx_sample)
# Needs mixxx, xvfb-run, sqlite3 and ffmpeg; exits 77 when one is missing, 1 when a check fails.
set -eu

build=${1:-build}
sample="$build/tools/make_mixxx_sample"
limit=${MIXXX_BLACKBOX_SECONDS:-40}
for tool in mixxx xvfb-run sqlite3 ffmpeg; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -x "$sample" ] || { echo "skipped: $sample is missing (ninja -C $build make_mixxx_sample)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mixxx-blackbox.XXXXXX")
trap 'rm -rf "$work"' EXIT
music="$work/music"
settings="$work/settings"
mkdir -p "$music" "$settings" "$work/home"
chmod 700 "$work/home"

# Mixxx never sees the user's own home, settings or sound server.
run_mixxx() {
  HOME="$work/home" XDG_RUNTIME_DIR="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    xvfb-run -a timeout -k 5 "$limit" mixxx --settingsPath "$settings/" --logLevel debug --logFlushLevel debug \
    > "$work/mixxx-output.txt" 2>&1 || true
}

for name in a.flac c.flac b.mp3; do
  ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:duration=30" -ac 2 "$music/$name"
done

# 1. Mixxx's own first start: it builds its database and settings files, then waits at its
#    music-folder dialog until the time limit stops it. Its database is kept to compare with.
run_mixxx
[ -f "$settings/mixxxdb.sqlite" ] || { echo "FAIL: Mixxx made no database"; exit 1; }
mv "$settings/mixxxdb.sqlite" "$work/made-by-mixxx.sqlite"
rm -f "$settings"/mixxx.log*

# 2. The toolkit's database from nothing, in place of Mixxx's own.
"$sample" write "$settings" "$music"
db="$settings/mixxxdb.sqlite"
cp "$db" "$work/written.sqlite"
status=0

schema() { sqlite3 "$1" "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"; }
schema "$work/made-by-mixxx.sqlite" > "$work/schema-mixxx.txt"
schema "$db" > "$work/schema-ours.txt"
if cmp -s "$work/schema-mixxx.txt" "$work/schema-ours.txt"; then
  echo "schema: the same tables, columns and indexes as the database Mixxx made itself"
else
  echo "FAIL: the schema differs from the one Mixxx made:"
  diff "$work/schema-mixxx.txt" "$work/schema-ours.txt" || true
  status=1
fi
echo "settings written: $(sqlite3 "$db" "SELECT group_concat(name || '=' || value, ', ') FROM settings")"

# The user's music folder, as Mixxx's dialog would have stored it: Mixxx then opens its
# library view and scans that folder at start.
music_text=$(printf '%s' "$music" | sed "s/'/''/g")
sqlite3 "$db" "INSERT INTO directories (directory) VALUES ('$music_text')"

# The rows the toolkit wrote, column by column as it writes them (Mixxx adds its own cover
# art facts to library rows; those columns are not the toolkit's).
library_columns="id, location, artist, title, album, album_artist, year, genre, tracknumber, comment, composer, \
grouping, duration, bitrate, samplerate, channels, bpm, bpm_lock, filetype, timesplayed, played, rating, key, \
key_id, color, hex(beats), beats_version, beats_sub_version, mixxx_deleted, header_parsed, datetime_added"
rows() { sqlite3 -quote "$1" "SELECT $3 FROM $2" | sed "s/^/$2|/"; }
dump() {
  rows "$1" library "$library_columns"
  rows "$1" track_locations "*"
  rows "$1" cues "*"
  rows "$1" Playlists "id, name, position, hidden, date_created, date_modified"
  rows "$1" PlaylistTracks "*"
  rows "$1" crates "id, name"
  rows "$1" crate_tracks "*"
  rows "$1" settings "name, value"
}
dump "$db" | sort > "$work/before.txt"

# 3. Mixxx on the toolkit's database.
run_mixxx
log="$settings/mixxx.log"
cp "$db" "$work/after.sqlite"
dump "$db" | sort > "$work/after.txt"

echo "--- what Mixxx logged about the database"
grep -E "SchemaManager|Scan took|LibraryTableModel\(.*select\(\)|MissingTableModel\(.*select\(\)" "$log" | sed 's/^/  /' || true
if ! grep -q "Database schema is up-to-date at version 32" "$log"; then
  echo "FAIL: Mixxx did not report its schema up to date at version 32"
  status=1
fi
if grep -E "^(Warning|Critical|Fatal).*" "$log" | grep -i -E "schema|upgrade|sql|no such (column|table)|database"; then
  echo "FAIL: Mixxx logged a database problem (above)"
  status=1
fi

echo "--- rows before and after Mixxx, by table"
for table in library track_locations cues Playlists PlaylistTracks crates crate_tracks settings; do
  echo "  $table: $(grep -c "^$table|" "$work/before.txt") -> $(grep -c "^$table|" "$work/after.txt")"
done
lost=$(comm -23 "$work/before.txt" "$work/after.txt")
if [ -n "$lost" ]; then
  echo "FAIL: rows written by the toolkit that Mixxx lost or changed:"
  echo "$lost"
  status=1
else
  echo "every row the toolkit wrote is still there"
fi
echo "--- rows Mixxx added"
comm -13 "$work/before.txt" "$work/after.txt" | sed 's/^/  /'

echo "--- the library read back by the toolkit after Mixxx"
"$sample" read "$settings" | sed 's/^/  /'

[ "$status" -eq 0 ] && echo "PASS" || echo "FAIL"
exit "$status"
