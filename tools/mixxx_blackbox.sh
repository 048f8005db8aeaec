#!/bin/sh
# Checks a Mixxx library that the toolkit writes from nothing against a real Mixxx (Debian's
# package), run as a black box under Xvfb: Mixxx must open the database without a schema
# error and, once it has scanned the music folder and stopped, every row the toolkit wrote
# must still be there, none of its tracks marked missing, and a cue at 0:00 of an MP3 must
# stand where Mixxx itself stores one (its import of a Serato cue at 0:00), whatever the header.
# Not part of `make test` (it starts Mixxx twice, a minute or two; longer on a loaded machine).
#   tools/mixxx_blackbox.sh [BUILD_DIR]      (default: build; needs build/tools/make_mixxx_sample)
# Needs mixxx, xvfb-run, sqlite3 and ffmpeg; exits 77 when one is missing, 1 when a check fails.
# MIXXX_BLACKBOX_SECONDS (default 600) bounds each start of Mixxx: the script waits for what
# it needs (Mixxx's database made, the scan finished), not for a fixed time.
# MIXXX_BLACKBOX_DISPLAY (default 99) is the first X display number tried, so that runs side
# by side (tools/mixxx_blackbox_rate.sh) do not race for one; each run has its own home.
# MIXXX_BLACKBOX_OURS_ONLY=1 leaves the folder "new" out: the music folder is then the only
# one Mixxx's first scan looks at, and no file of Mixxx's own is there to compare with.
# MIXXX_BLACKBOX_NO_HASHES=1 deletes the folder hashes (LibraryHashes) the toolkit wrote, so
# that the library is as the toolkit wrote it before it held them: the rate without them.
# MIXXX_BLACKBOX_KEEP, when set, is a folder path that receives a copy of the run's files
# (Mixxx's log, the databases before and after) when the script ends.
# The last line but one says how Mixxx's first scan went: "first scan: kept every track" or
# "first scan: every track missing".
set -eu

build=${1:-build}
sample="$build/tools/make_mixxx_sample"
limit=${MIXXX_BLACKBOX_SECONDS:-600}
display=${MIXXX_BLACKBOX_DISPLAY:-99}
for tool in mixxx xvfb-run sqlite3 ffmpeg; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -x "$sample" ] || { echo "skipped: $sample is missing (ninja -C $build make_mixxx_sample)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mixxx-blackbox.XXXXXX")
keep=${MIXXX_BLACKBOX_KEEP:-}
trap 'stop_mixxx; [ -z "$keep" ] || cp -r "$work" "$keep"; rm -rf "$work"' EXIT
music="$work/music"
settings="$work/settings"
mkdir -p "$music" "$settings" "$work/home"
chmod 700 "$work/home"
wrapper=""

# Starts Mixxx under Xvfb in the background. Mixxx never sees the user's own home, settings
# or sound server. Its own process id lands in $work/mixxx.pid.
start_mixxx() {
  rm -f "$work/mixxx.pid"
  HOME="$work/home" XDG_RUNTIME_DIR="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    timeout -k 5 "$limit" xvfb-run -a -n "$display" sh -c 'mixxx "$@" & echo $! > "$0"; wait' "$work/mixxx.pid" \
    --settingsPath "$settings/" --logLevel debug --logFlushLevel debug > "$work/mixxx-output.txt" 2>&1 &
  wrapper=$!
}

# Stops the Mixxx started last as a user closing it would (SIGTERM), and waits for it.
stop_mixxx() {
  [ -n "$wrapper" ] || return 0
  [ -f "$work/mixxx.pid" ] && kill -TERM "$(cat "$work/mixxx.pid")" 2> /dev/null || true
  wait "$wrapper" 2> /dev/null || true
  wrapper=""
}

# Waits until the shell test "$@" holds, or Mixxx has ended, or $limit seconds have passed;
# fails (status 1) in the last two cases.
wait_for() {
  waited=0
  until "$@"; do
    if ! kill -0 "$wrapper" 2> /dev/null || [ "$waited" -ge "$limit" ]; then return 1; fi
    sleep 1
    waited=$((waited + 1))
  done
}

query() { sqlite3 -cmd ".timeout 5000" "$@"; }
logged() { grep -q "$1" "$settings/mixxx.log" 2> /dev/null; }
# Mixxx's log lines for: its database and its library features' tables made (it then
# looks for the music folders, and asks for one when it has none); its scan finished.
library_ready() { logged "Checking for access to user's library directories"; }
scan_done() { logged "Scan took"; }

# The music folder holds the toolkit's tracks: b.mp3 as ffmpeg writes an MP3 (an "Info" tag),
# l.mp3, the same audio LAME-tagged, and n.mp3, the same sound without a header frame. Its
# folder "new" holds files in no library the toolkit writes, whose rows Mixxx's scan adds
# itself: d.flac, and b.mp3, l.mp3 and n.mp3 again,
# each with a Serato hot cue at 0:00 that Mixxx imports.
ours_only=${MIXXX_BLACKBOX_OURS_ONLY:-0}
for name in a.flac c.flac b.mp3; do
  ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:duration=30" -ac 2 "$music/$name"
done
cp "$music/b.mp3" "$music/l.mp3"
"$sample" lame "$music/l.mp3"
ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:duration=30" -ac 2 -write_xing 0 "$music/n.mp3"
if [ "$ours_only" != 1 ]; then
  mkdir -p "$music/new"
  ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:duration=30" -ac 2 "$music/new/d.flac"
  cp "$music/b.mp3" "$music/new/s.mp3"
  cp "$music/l.mp3" "$music/new/sl.mp3"
  "$sample" serato-cue "$music/new/s.mp3"
  cp "$music/n.mp3" "$music/new/sn.mp3"
  "$sample" serato-cue "$music/new/sl.mp3"
  "$sample" serato-cue "$music/new/sn.mp3"
fi

# 1. Mixxx's own first start: it builds its database and settings files, then waits at its
#    music-folder dialog; it is stopped once its library is set up. Kept to compare with.
start_mixxx
made=0
wait_for library_ready && made=1
stop_mixxx
[ "$made" -eq 1 ] && [ -f "$settings/mixxxdb.sqlite" ] || {
  echo "FAIL: Mixxx set up no library within $limit s (MIXXX_BLACKBOX_SECONDS)"
  tail -20 "$work/mixxx-output.txt"
  exit 1
}
mv "$settings/mixxxdb.sqlite" "$work/made-by-mixxx.sqlite"
rm -f "$settings"/mixxx.log*

# 2. The toolkit's database from nothing, in place of Mixxx's own.
"$sample" write "$settings" "$music"
db="$settings/mixxxdb.sqlite"
[ "${MIXXX_BLACKBOX_NO_HASHES:-0}" != 1 ] || sqlite3 "$db" "DELETE FROM LibraryHashes"
echo "folder hashes written: $(sqlite3 "$db" "SELECT count(*) FROM LibraryHashes")"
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
# art facts to library rows; those columns are not the toolkit's). A location's fs_deleted
# is Mixxx's verdict on the file, judged apart below.
library_columns="id, location, artist, title, album, album_artist, year, genre, tracknumber, comment, composer, \
grouping, duration, bitrate, samplerate, channels, bpm, bpm_lock, filetype, timesplayed, played, rating, key, \
key_id, color, hex(beats), beats_version, beats_sub_version, mixxx_deleted, header_parsed, datetime_added"
rows() { sqlite3 -quote "$1" "SELECT $3 FROM $2" | sed "s/^/$2|/"; }
dump() {
  rows "$1" library "$library_columns"
  rows "$1" track_locations "id, location, filename, directory, filesize, needs_verification"
  rows "$1" cues "*"
  rows "$1" Playlists "id, name, position, hidden, date_created, date_modified"
  rows "$1" PlaylistTracks "*"
  rows "$1" crates "id, name"
  rows "$1" crate_tracks "*"
  rows "$1" settings "name, value"
}
dump "$db" | sort > "$work/before.txt"

# 3. Mixxx on the toolkit's database, stopped once it has scanned the music folder.
start_mixxx
scanned=0
wait_for scan_done && scanned=1
stop_mixxx
log="$settings/mixxx.log"
if [ "$scanned" -eq 0 ]; then
  echo "FAIL: Mixxx did not finish scanning the music folder within $limit s (MIXXX_BLACKBOX_SECONDS)"
  status=1
fi
cp "$db" "$work/after.sqlite"
dump "$db" | sort > "$work/after.txt"

echo "--- what Mixxx logged about the database"
grep -E "SchemaManager|Scan took|LibraryTableModel\(.*select\(\)|MissingTableModel\(.*select\(\)" "$log" | sed 's/^/  /' || true
if ! grep -q "Database schema is up-to-date at version 32" "$log"; then
  echo "FAIL: Mixxx did not report its schema up to date at version 32"
  status=1
fi
# Mixxx failing to add the files only it scans belongs to its first-scan race, judged below.
if grep -E "^(Warning|Critical|Fatal).*" "$log" | grep -v "Failed to add track to database QFileInfo(.*/new/" |
  grep -i -E "schema|upgrade|sql|no such (column|table)|database"; then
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
# Mixxx 2.3.3's first scan of a folder it holds no hash for races with its own import of
# the folder's files and, about one time in three, ends first and marks every track of the
# folder missing. The toolkit stores the hash of the music folder, which holds only its own
# files: none of them may be marked missing. The folder "new" is Mixxx's to scan: its
# files may be added, or not this time (nothing is lost: a later scan adds them).
music_like=$(printf '%s' "$music/" | sed "s/'/''/g")
missing() { query "$db" "SELECT count(*) FROM track_locations WHERE ifnull(fs_deleted, 0) != 0 $1"; }
own="location LIKE '${music_like}new/%'"
ours_total=$(query "$db" "SELECT count(*) FROM track_locations WHERE NOT ($own)")
own_rows=$(query "$db" "SELECT count(*) FROM track_locations WHERE $own AND ifnull(fs_deleted, 0) = 0")
ours_missing=$(missing "AND NOT ($own)")
echo "--- the toolkit's files Mixxx marked missing (fs_deleted): $ours_missing of $ours_total"
[ "$ours_only" = 1 ] || echo "--- Mixxx's own files it added and kept this scan: $own_rows of 4"
if [ "$ours_missing" -eq 0 ]; then
  first_scan="kept every track"
elif [ "$ours_missing" -eq "$ours_total" ]; then
  first_scan="every track missing"
  echo "FAIL: Mixxx's first scan marked every track of the toolkit's missing"
  status=1
else
  first_scan="some of the toolkit's tracks missing"
  echo "FAIL: Mixxx marked $ours_missing of the toolkit's tracks missing"
  status=1
fi

# A cue at 0:00 of an MP3, whatever its header, where Mixxx stores it: the toolkit's cue on
# b.mp3 and l.mp3 against Mixxx's own import of the Serato cue at 0:00 of the same audio.
at_start() {
  query "$db" "SELECT group_concat(printf('%.17g', c.position)) FROM cues c JOIN library l ON l.id = c.track_id
    JOIN track_locations tl ON tl.id = l.location WHERE tl.location = '${music_like}$1' AND c.label = 'At 0:00'"
}
ours_b=$(at_start b.mp3)
ours_l=$(at_start l.mp3)
ours_n=$(at_start n.mp3)
mixxx_b=$(at_start new/s.mp3)
mixxx_l=$(at_start new/sl.mp3)
mixxx_n=$(at_start new/sn.mp3)
echo "--- a cue at 0:00 of an MP3: the toolkit's ${ours_b:-none} (ffmpeg's header), ${ours_l:-none} (LAME tag), ${ours_n:-none} (no header);"
[ "$ours_only" = 1 ] ||
  echo "    Mixxx's own import of a Serato cue at 0:00: ${mixxx_b:-not added this scan} (ffmpeg's header), ${mixxx_l:-not added this scan} (LAME tag), ${mixxx_n:-not added this scan} (no header)"
for mixxx_value in "$mixxx_b" "$mixxx_l" "$mixxx_n"; do
  if [ -n "$mixxx_value" ] && { [ "$mixxx_value" != "$ours_b" ] || [ "$mixxx_value" != "$ours_l" ] || [ "$mixxx_value" != "$ours_n" ]; }; then
    echo "FAIL: the toolkit stores a cue at 0:00 elsewhere than Mixxx"
    status=1
    break
  fi
done

echo "--- rows Mixxx added"
comm -13 "$work/before.txt" "$work/after.txt" | sed 's/^/  /'

echo "--- the library read back by the toolkit after Mixxx"
"$sample" read "$settings" | sed 's/^/  /'

echo "first scan: $first_scan"
[ "$status" -eq 0 ] && echo "PASS" || echo "FAIL"
exit "$status"
