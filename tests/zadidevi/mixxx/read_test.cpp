/*
 * Checks what read_mixxx makes of a Mixxx database: tracks, cues, beat grids, playlists, crates,
 * progress messages, warnings and errors. Most tests build a database with mixxx_fixture in a
 * temporary folder, alter its rows through SQL or set(), read it back and compare the resulting
 * Library. The row ids from add_row tie the two sides together, since a track is found under
 * "mixxx:" plus that id. The resolver handed to the reader decides whether an audio file can be
 * inspected; with kNothing none is found, so MP3 and AAC positions rest on assumed decoder
 * offsets.
 */
#include "zadidevi/mixxx/read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/grid.hpp"
#include "zadidevi/mixxx/beats.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/fixture.hpp"
#include "zadidevi/offsets.hpp"

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using namespace std::chrono;
using mixxx_fixture::add_playlist;
using mixxx_fixture::add_row;
using base::sql::Blob;
using base::sql::Null;
using base::sql::Value;
using testing_support::TempDir;

const Resolver kNothing = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };

// The path may be the folder that holds mixxxdb.sqlite or the database file itself; the tests use
// both forms.
Library read_at(const fs::path& path, const MixxxReadOptions& options = {}, const Resolver& resolve = kNothing) {
  return read_mixxx(path, options, resolve);
}

Blob blob(const Bytes& bytes) { return Blob(bytes.begin(), bytes.end()); }

// SQL cannot bind a column name as a parameter, so it is spliced into the statement and must be a
// plain column name; the value and the id are bound.
void set(base::sql::Database& db, std::int64_t id, const std::string& column, const Value& value) {
  db.run("UPDATE library SET " + column + " = ? WHERE id = ?", {value, id});
}

TEST(MixxxRead, TrackColumns) {
  TempDir dir;
  auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  const std::int64_t id = add_row(db, "/music/Artist - Song.FLAC", "Song", "Artist");
  // The colour 4278255360 is 0xFF00FF00; the reader drops the top byte and keeps 0x00FF00. The
  // text key '8A' alone would give Key(9, true), so the expected Key(0, true) can only come from
  // key_id 13.
  db.run("UPDATE library SET album = 'Album', album_artist = 'Various', genre = 'House', composer = 'C', "
         "grouping = 'G', comment = 'note', year = '2019', tracknumber = '07', duration = 245.5, "
         "samplerate = 48000, bitrate = 320, bpm = 124.0, bpm_lock = 1, key_id = 13, key = '8A', rating = 4, "
         "color = 4278255360, timesplayed = 3, datetime_added = '2024-01-31T12:00:00.000Z' WHERE id = ?",
         {id});
  // There is no WHERE clause, so this sets every location row; it works because the test has a
  // single track.
  db.run("UPDATE track_locations SET filesize = 123456");
  const Library lib = read_at(dir.path());
  // The source names the database file even though the folder was passed in.
  EXPECT_EQ(lib.source, "Mixxx library at " + (dir / "mixxxdb.sqlite").string());
  ASSERT_EQ(lib.tracks.size(), 1u);
  const Track& t = *lib.tracks.find("mixxx:" + std::to_string(id));
  EXPECT_EQ(t.location, "/music/Artist - Song.FLAC");
  EXPECT_EQ(t.title, "Song");
  EXPECT_EQ(t.artist, "Artist");
  EXPECT_EQ(t.album, "Album");
  EXPECT_EQ(t.album_artist, "Various");
  EXPECT_EQ(t.genre, "House");
  EXPECT_EQ(t.composer, "C");
  EXPECT_EQ(t.grouping, "G");
  EXPECT_EQ(t.comment, "note");
  EXPECT_EQ(t.year, "2019");
  EXPECT_EQ(t.track_number, 7);
  EXPECT_EQ(t.duration_s, 245.5);
  EXPECT_EQ(t.sample_rate, 48000);
  EXPECT_EQ(t.bitrate, 320);
  EXPECT_EQ(t.file_size, 123456);
  EXPECT_EQ(t.bpm, 124.0);
  EXPECT_TRUE(t.bpm_locked);
  EXPECT_EQ(t.key, Key(0, true));  // key number 13 wins over the text
  EXPECT_EQ(t.rating, 4);
  EXPECT_EQ(t.colour, 0x00FF00);
  EXPECT_EQ(t.play_count, 3);
  EXPECT_EQ(t.date_added, Date{2024y / January / 31});
  EXPECT_TRUE(lib.warnings.empty());  // a FLAC needs no decoder offset
  EXPECT_TRUE(lib.playlists.children.empty());
}

TEST(MixxxRead, ValueEdgeCases) {
  TempDir dir;
  auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  struct Case {
    std::string column;
    Value stored;
    std::function<void(const Track&)> check;
  };
  // A track number must be a number as a whole: "3/12" gives none, not 3. A colour of 0 is a real
  // colour, black, and stays distinct from NULL, which gives none. A missing or zero sample rate
  // becomes 44100, so that positions can still be turned into times. A date in another form than
  // the ISO one is left out without failing the read.
  const std::vector<Case> cases{
      {"tracknumber", std::string("3/12"), [](const Track& t) { EXPECT_EQ(t.track_number, std::nullopt); }},
      {"tracknumber", std::string(""), [](const Track& t) { EXPECT_EQ(t.track_number, std::nullopt); }},
      {"tracknumber", Null{}, [](const Track& t) { EXPECT_EQ(t.track_number, std::nullopt); }},
      {"color", Null{}, [](const Track& t) { EXPECT_EQ(t.colour, std::nullopt); }},
      {"color", std::int64_t{0}, [](const Track& t) { EXPECT_EQ(t.colour, 0); }},
      {"color", std::int64_t{0x7F123456}, [](const Track& t) { EXPECT_EQ(t.colour, 0x123456); }},
      {"samplerate", Null{}, [](const Track& t) { EXPECT_EQ(t.sample_rate, 44100); }},
      {"samplerate", std::int64_t{0}, [](const Track& t) { EXPECT_EQ(t.sample_rate, 44100); }},
      {"title", Null{}, [](const Track& t) { EXPECT_EQ(t.title, ""); }},
      {"year", std::int64_t{2019}, [](const Track& t) { EXPECT_EQ(t.year, "2019"); }},
      {"bpm_lock", Null{}, [](const Track& t) { EXPECT_FALSE(t.bpm_locked); }},
      {"datetime_added", std::string("31/01/2024"), [](const Track& t) { EXPECT_EQ(t.date_added, std::nullopt); }},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One row per case, added in the same order, so ids[i] belongs to cases[i] when the results
    // are checked below.
    ids.push_back(add_row(db, "/m/" + std::to_string(i) + ".wav"));
    set(db, ids.back(), cases[i].column, cases[i].stored);
  }
  // Keys: a number outside 1-24 falls back to the text.
  const std::int64_t k0 = add_row(db, "/m/k0.wav"), k25 = add_row(db, "/m/k25.wav"), knull = add_row(db, "/m/kn.wav");
  // 0 and 25 lie just outside the range on either side, and NULL stands for no number at all; all
  // three must give the key of '8A', Key(9, true).
  db.run("UPDATE library SET key = '8A', key_id = 0 WHERE id = ?", {k0});
  db.run("UPDATE library SET key = '8A', key_id = 25 WHERE id = ?", {k25});
  db.run("UPDATE library SET key = '8A', key_id = NULL WHERE id = ?", {knull});
  const Library lib = read_at(dir / "mixxxdb.sqlite");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column + " = " + base::sql::describe(cases[i].stored));
    cases[i].check(*lib.tracks.find(track_id(ids[i])));
  }
  for (std::int64_t k : {k0, k25, knull}) EXPECT_EQ(lib.tracks.find(track_id(k))->key, Key(9, true)) << k;
}

TEST(MixxxRead, DeletedAndUnlocatedRowsAreLeftOut) {
  TempDir dir;
  auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  const std::int64_t kept = add_row(db, "/m/kept.wav");
  const std::int64_t gone = add_row(db, "/m/gone.wav", "", "", 1);
  // This row points at a location id that has no row in track_locations, so the track has no path
  // and cannot be read.
  db.run("INSERT INTO library (location, title) VALUES (999, 'no location')");
  // The playlist names a track that is left out, one that exists twice, and an id that no track
  // has. The ids without a track vanish, while the repeated one keeps both its places.
  add_playlist(db, "Set", 1, {gone, kept, kept, 12345});
  const Library lib = read_at(dir.path());
  EXPECT_EQ(lib.tracks.size(), 1u);
  ASSERT_EQ(lib.playlists.children.size(), 1u);
  EXPECT_EQ(lib.playlists.children[0].track_ids, (std::vector<std::string>{track_id(kept), track_id(kept)}));
}

TEST(MixxxRead, ProgressEvery500Tracks) {
  // 499 stops just short of the first report. 1200 gives reports at 500 and 1000 and none at the
  // end, since 1200 is no multiple of 500.
  for (int count : {499, 1200}) {
    TempDir dir;
    auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
    // One transaction around the inserts spares SQLite a commit for each row, which would make
    // 1200 tracks slow.
    db.exec("BEGIN");
    for (int i = 0; i < count; ++i) add_row(db, "/m/" + std::to_string(i) + ".wav");
    db.exec("COMMIT");
    std::vector<std::string> messages;
    read_mixxx(dir.path(), {}, kNothing, [&](const std::string& m) { messages.push_back(m); });
    if (count == 499) EXPECT_TRUE(messages.empty());
    else EXPECT_EQ(messages, (std::vector<std::string>{"Reading Mixxx tracks 500/1200", "Reading Mixxx tracks 1000/1200"}));
  }
}

TEST(MixxxRead, CuesAndGridsAtTheTrackRate) {
  TempDir dir;
  auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  // With a NULL rate this track is read at 44100 Hz, and both its cues and its grid have to use
  // that same fallback.
  const std::int64_t a = add_row(db, "/m/a.wav");
  set(db, a, "samplerate", Null{});
  set(db, a, "beats", blob(encode_beatgrid(128.0, 44100)));
  set(db, a, "beats_version", std::string("BeatGrid-2.0"));
  // Cue positions count single samples of a stereo signal, so at 44100 Hz one second is 88200 and
  // 176400 lies at 2000 ms. The rows are stored out of time order to show that the cues come back
  // sorted. The intro has position -1, meaning no start, and its length 44100 alone gives the end:
  // 44100 / 88.2 = 500 ms. Its hotcue of -1 means no slot.
  db.run("INSERT INTO cues (track_id, type, position, length, hotcue, label, color) VALUES "
         "(?, 1, 176400, 0, 1, 'second', 255), (?, 1, 88200, 0, 0, 'first', 0), (?, 6, -1, 44100, -1, '', 0)",
         {a, a, a});
  // Beats count frames, not samples, so 22050 is 500 ms and 44100 is 1000 ms. They are handed over
  // out of order and must still give the grid of 0, 500 and 1000 ms.
  const std::int64_t b = add_row(db, "/m/b.wav");
  set(db, b, "beats", blob(encode_beatmap({44100, 0, 22050})));
  set(db, b, "beats_version", std::string("BeatMap-1.0"));
  // A lone beat has no distance to a next one, so no tempo follows from it and the grid stays
  // empty.
  const std::int64_t single = add_row(db, "/m/single.wav");
  set(db, single, "beats", blob(encode_beatmap({100})));
  set(db, single, "beats_version", std::string("BeatMap-1.0"));
  // The next three tracks hold a well-formed beat grid, but without a version naming a known
  // format the reader does not interpret the blob.
  const std::int64_t no_version = add_row(db, "/m/nv.wav");
  set(db, no_version, "beats", blob(encode_beatgrid(128.0, 0)));
  const std::int64_t empty_version = add_row(db, "/m/ev.wav");
  set(db, empty_version, "beats", blob(encode_beatgrid(128.0, 0)));
  set(db, empty_version, "beats_version", std::string(""));
  const std::int64_t other_version = add_row(db, "/m/ov.wav");
  set(db, other_version, "beats", blob(encode_beatgrid(128.0, 0)));
  set(db, other_version, "beats_version", std::string("Unknown-1.0"));
  // A blob that does not parse costs only this track its grid; the read goes on and the other
  // tracks keep theirs.
  const std::int64_t broken = add_row(db, "/m/broken.wav");
  set(db, broken, "beats", blob({0x0B}));
  set(db, broken, "beats_version", std::string("BeatMap-1.0"));

  const Library lib = read_at(dir.path());
  const Track& ta = *lib.tracks.find(track_id(a));
  EXPECT_EQ(ta.sample_rate, 44100);
  EXPECT_EQ(ta.cues, (std::vector<Cue>{Cue(CueRole::INTRO, 500.0, {}, {}, "Intro end"),
                                      Cue(CueRole::CUE, 1000.0, {}, 0, "first", 0),
                                      Cue(CueRole::CUE, 2000.0, {}, 1, "second", 255)}));
  // The first beat at frame 44100 lies at 1000 ms, the same moment as the cue at sample 88200.
  EXPECT_EQ(ta.grid, (std::vector<TempoMarker>{TempoMarker(1000.0, 128.0, 1)}));
  EXPECT_EQ(lib.tracks.find(track_id(b))->grid, grid::sections_from_beats({0.0, 500.0, 1000.0}));
  // Without this check the comparison above would also pass if both sides were empty.
  EXPECT_FALSE(lib.tracks.find(track_id(b))->grid.empty());
  for (std::int64_t id : {single, no_version, empty_version, other_version, broken})
    EXPECT_TRUE(lib.tracks.find(track_id(id))->grid.empty()) << id;
}

TEST(MixxxRead, PlaylistsAndCrates) {
  TempDir dir;
  auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  // Names chosen so that the order depends on ignoring case: alpha comes first, then beta and Beta
  // count as equal and the titles decide, Apple before Zebra. That gives c, b, a; a comparison by
  // bytes would put Beta ahead of alpha and give b, c, a.
  const std::int64_t a = add_row(db, "/m/a.wav", "Zebra", "beta");
  const std::int64_t b = add_row(db, "/m/b.wav", "Apple", "Beta");
  const std::int64_t c = add_row(db, "/m/c.wav", "Song", "alpha");
  // The number after the name is the position. The two playlists at position 1 come out as A
  // before B although B was added first, and the slash in "House / Deep" stays part of the name
  // instead of making a folder.
  add_playlist(db, "Second", 2, {c});
  add_playlist(db, "B first", 1, {a, b});
  add_playlist(db, "A first", 1, {});
  add_playlist(db, "Hidden", 0, {a}, 1);
  add_playlist(db, "House / Deep", 3, {b});
  // The rows of crate_tracks refer to the crates by the ids they get in this order: techno 1, Acid
  // 2, Empty 3. Reordering the names would move the tracks to other crates.
  db.run("INSERT INTO crates (name) VALUES ('techno'), ('Acid'), ('Empty')");
  db.run("INSERT INTO crate_tracks (crate_id, track_id) VALUES (1, ?), (1, ?), (1, ?), (2, ?)", {a, b, c, c});

  const Library lib = read_at(dir.path());
  std::vector<std::string> names;
  for (const auto& p : lib.playlists.children) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A first", "B first", "Second", "House / Deep", "Crates"}));
  EXPECT_EQ(lib.playlists.children[1].track_ids, (std::vector<std::string>{track_id(a), track_id(b)}));
  EXPECT_FALSE(lib.playlists.children[1].is_crate);
  const Playlist& crates = lib.playlists.children.back();
  // The crates sit together in one folder after the playlists, and a crate without tracks is kept
  // with an empty list.
  ASSERT_TRUE(crates.is_folder());
  ASSERT_EQ(crates.children.size(), 3u);
  EXPECT_EQ(crates.children[0].name, "Acid");
  EXPECT_EQ(crates.children[1].name, "Empty");
  EXPECT_EQ(crates.children[1].track_ids, std::vector<std::string>{});
  EXPECT_EQ(crates.children[2].name, "techno");
  EXPECT_TRUE(crates.children[2].is_crate);
  // Artist then title, without regard to case.
  EXPECT_EQ(crates.children[2].track_ids, (std::vector<std::string>{track_id(c), track_id(b), track_id(a)}));

  MixxxReadOptions hidden;
  hidden.include_hidden_playlists = true;
  const Library all = read_at(dir.path(), hidden);
  // The hidden playlist has position 0, so once included it sorts ahead of the rest: five
  // playlists and the Crates folder make six children.
  EXPECT_EQ(all.playlists.children[0].name, "Hidden");
  EXPECT_EQ(all.playlists.children.size(), 6u);
}

// With no crates the Crates folder is left out altogether, not added empty.
TEST(MixxxRead, NoCratesNoFolder) {
  TempDir dir;
  auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  add_row(db, "/m/a.wav");
  EXPECT_TRUE(read_at(dir.path()).playlists.children.empty());
}

TEST(MixxxRead, CuesBeyondTheTrackEndAreDroppedWithAWarning) {
  // Mixxx's misreading of some MP4 tags stores hot cues at 4294967318 ms.
  struct Case {
    const char* name;
    const char* location;
    double duration_s;
    std::vector<double> kept_ms;
    // The number the warning must give. Each case stores the same four cues, and two of them lie
    // past 200 seconds.
    const char* dropped = "2";
  };
  // Rows: hot cues at 1 s, at the last sample (200 s) and one sample past it, and at
  // 4294967318 ms; a 200-second WAV keeps the first two, an M4A (found nowhere: the assumed
  // priming offset is added on reading) keeps them at their shifted times.
  const double past = 200000.0 + 2.0 / 88.2;
  // The end of the track is itself still allowed; 17640002 is one stereo frame later, 2 / 88.2 or
  // about 0.023 ms, and is dropped. For the M4A the limit has to be applied before the decoder
  // offset is added, or the valid cue at 200 s would be pushed past the end and lost. A duration
  // of 0 means unknown, so there is no limit to compare with.
  const std::vector<Case> cases{
      {"wav", "/m/a.wav", 200.0, {1000.0, 200000.0}},
      {"m4a, compared before its decoder offset", "/m/a.m4a", 200.0,
       {1000.0 + offsets::FALLBACK_MP4_OFFSET_MS, 200000.0 + offsets::FALLBACK_MP4_OFFSET_MS}},
      {"a half-second track keeps none", "/m/a.wav", 0.5, {}, "4"},
      {"unknown duration keeps every cue", "/m/a.wav", 0.0, {1000.0, 200000.0, past, 378816117448 / 88.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
    const std::int64_t a = add_row(db, c.location, "Titre", "Artiste");
    set(db, a, "duration", c.duration_s);
    db.run("INSERT INTO cues (track_id, type, position, length, hotcue) VALUES (?, 1, 88200, 0, 0), "
           "(?, 1, 17640000, 0, 1), (?, 1, 17640002, 0, 2), (?, 1, 378816117448, 0, 3)",
           {a, a, a, a});
    // A second track with a valid cue shows that dropping works per track: its cue stays and it
    // adds no warning of its own.
    const std::int64_t other = add_row(db, "/m/b.wav", "Autre");
    set(db, other, "duration", 200.0);
    db.run("INSERT INTO cues (track_id, type, position, length, hotcue) VALUES (?, 1, 88200, 0, 0)", {other});
    const Library lib = read_at(dir.path());
    std::vector<double> kept;
    for (const Cue& cue : lib.tracks.find(track_id(a))->cues) kept.push_back(cue.position_ms);
    // This stops the test on a wrong count, before the loop below could index past the end of
    // kept_ms.
    ASSERT_EQ(kept.size(), c.kept_ms.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_NEAR(kept[i], c.kept_ms[i], 1e-6) << i;
    EXPECT_EQ(lib.tracks.find(track_id(other))->cues.size(), 1u);
    std::vector<std::string> drops;
    // The M4A case also brings a warning about its uninspected decoder offset, so only the
    // messages about dropped cues are collected.
    for (const auto& w : lib.warnings)
      if (w.find("beyond") != std::string::npos) drops.push_back(w);
    if (c.duration_s > 0) {
      EXPECT_EQ(drops, std::vector<std::string>{"Artiste - Titre: " + std::string(c.dropped) +
                                                " cue(s) beyond the end of the track dropped (Mixxx misreads the "
                                                "tags of some files)."});
    } else {
      EXPECT_TRUE(drops.empty());
    }
  }
}

TEST(MixxxRead, DecoderOffsetsFromFilesAndOneWarningForTheUnmeasured) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const std::vector<std::string> codec{"-c:a", "libmp3lame", "-b:a", "64k"};
  const fs::path tagged = testing_support::make_tone(dir / "tagged.mp3", 440, 0.3, 0.5, {44100, 2, codec});
  std::vector<std::string> bare_codec = codec;
  // This ffmpeg option leaves out the Xing/LAME header frame, so the second file differs from the
  // first in its header, not in its sound.
  bare_codec.insert(bare_codec.end(), {"-write_xing", "0"});
  const fs::path bare = testing_support::make_tone(dir / "bare.mp3", 440, 0.3, 0.5, {44100, 2, bare_codec});
  const double tagged_ms = offsets::mp3_offset_ms(tagged, Mp3Decoder::CORE_AUDIO);
  const double bare_ms = offsets::mp3_offset_ms(bare, Mp3Decoder::CORE_AUDIO);
  ASSERT_NE(tagged_ms, bare_ms);  // the two files test two different header kinds

  auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  std::vector<std::int64_t> ids;
  for (const std::string location : {"/here/tagged.mp3", "/here/bare.mp3", "/gone/a.mp3", "/gone/b.mp3",
                                     "/gone/c.m4a", "/gone/d.flac", "/gone/e.wav"}) {
    ids.push_back(add_row(db, location));
    // The cue at sample 88200 and the first beat at frame 44100 both mean 1000 ms, so any
    // difference between them after reading would come from the offset.
    db.run("INSERT INTO cues (track_id, type, position, length, hotcue) VALUES (?, 1, 88200, 0, 0)", {ids.back()});
    set(db, ids.back(), "beats", blob(encode_beatgrid(120.0, 44100)));
    set(db, ids.back(), "beats_version", std::string("BeatGrid-2.0"));
  }
  const Resolver resolve = [&](const std::string& location) -> std::optional<fs::path> {
    // "/here/" is six characters long, so "/here/tagged.mp3" becomes tagged.mp3 in the temporary
    // folder. The other locations resolve to nothing.
    if (location.starts_with("/here/")) return dir / location.substr(6);
    return std::nullopt;
  };
  MixxxReadOptions options;
  // This must be the decoder used for tagged_ms and bare_ms above, because the offset depends on
  // it.
  options.mp3_decoder = Mp3Decoder::CORE_AUDIO;
  const Library lib = read_at(dir.path(), options, resolve);
  // In the order of ids: the two MP3 files found get their measured offsets, the two missing ones
  // are taken to have a LAME header, the missing M4A gets the fallback, and FLAC and WAV need
  // none.
  const double expected[] = {tagged_ms, bare_ms,
                             offsets::decoder_offset_ms(Mp3Decoder::CORE_AUDIO, offsets::Mp3HeaderCase::LAME),
                             offsets::decoder_offset_ms(Mp3Decoder::CORE_AUDIO, offsets::Mp3HeaderCase::LAME),
                             offsets::FALLBACK_MP4_OFFSET_MS, 0.0, 0.0};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Track& t = *lib.tracks.find(track_id(ids[i]));
    ASSERT_EQ(t.cues.size(), 1u);
    EXPECT_DOUBLE_EQ(t.cues[0].position_ms, 1000.0 + expected[i]) << t.location;
    ASSERT_EQ(t.grid.size(), 1u);
    EXPECT_DOUBLE_EQ(t.grid[0].position_ms, 1000.0 + expected[i]) << t.location;  // cues and beats stay aligned
  }
  // The three are a.mp3, b.mp3 and c.m4a. FLAC and WAV are not counted although they are missing
  // as well, and one message covers all three files.
  EXPECT_EQ(lib.warnings, std::vector<std::string>{
                              "3 MP3/AAC file(s) could not be inspected for decoder offsets; their cues may be "
                              "~26-50 ms off."});
}

TEST(MixxxRead, Failures) {
  TempDir dir;
  // Three failures, three types: no database in the folder, a file that is not SQLite, and a real
  // SQLite database without the expected tables and columns.
  EXPECT_THROW(read_at(dir.path()), NotFound);
  testing_support::write_file(dir / "junk/mixxxdb.sqlite", "this is no database at all, just text");
  EXPECT_THROW(read_at(dir / "junk"), MixxxError);
  fs::create_directories(dir / "partial");
  {
    // The inner block closes this connection before the folder is read. SQLite does not create
    // missing folders, hence the create_directories call before it.
    auto db = base::sql::Database::open((dir / "partial/mixxxdb.sqlite").string());
    db.exec("CREATE TABLE library (id INTEGER PRIMARY KEY)");
  }
  EXPECT_THROW(read_at(dir / "partial"), base::sql::Error);
}

}  // namespace
}  // namespace zadidevi::mixxx
