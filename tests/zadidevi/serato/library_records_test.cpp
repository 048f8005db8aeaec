/*
 * Checks how single database records and crate files are translated to and from the library's
 * types. Paths and display texts come first, since both directions build on them; then
 * track_from_fields reads a record, track_fields writes one, and merge_track combines new fields
 * with an existing record. The final tests cover crate file names, the tree that place_crate
 * builds step by step, and the field layout of a crate. Field order is part of many expectations,
 * so inserting a field can break tests that use a fixed index.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zadidevi/serato/library.hpp"

using namespace zadidevi;
using namespace zadidevi::serato;
using namespace std::chrono;

namespace {

// The tag otrk marks a track record; the fields inside it decide what the reader can make of it.
Field record(std::vector<Field> children) { return Field("otrk", std::move(children)); }

Playlist crate(const std::string& name, std::vector<std::string> ids) {
  Playlist p;
  p.name = name;
  p.track_ids = std::move(ids);
  p.is_crate = true;
  return p;
}

}  // namespace

TEST(SeratoPaths, ToSeratoPath) {
  struct Case {
    const char* location;
    const char* root;
    const char* expected;
  };
  // The volume root is removed from the front whatever its case, accented letters included, and
  // with or without a trailing slash. A location outside the root loses only its drive letter or
  // leading slash, and backslashes turn into slashes. When location and root are equal the path is
  // kept, so the result is not empty.
  for (const Case& c : std::vector<Case>{
           {"/Volumes/USB/Music/a.mp3", "/Volumes/USB", "Music/a.mp3"},
           {"/volumes/usb/Music/a.mp3", "/Volumes/USB/", "Music/a.mp3"},
           {"/Users/dj/Music/a.mp3", "/", "Users/dj/Music/a.mp3"},
           {"C:\\Music\\a.mp3", "/", "Music/a.mp3"},
           {"/Users/dj/a.mp3", "/Volumes/USB", "Users/dj/a.mp3"},
           {"/Volumes/USB", "/Volumes/USB", "Volumes/USB"},
           {"/media/ÉTÉ/Set/a.mp3", "/media/été", "Set/a.mp3"},
           {"E:\\Set\\a.mp3", "E:\\", "Set/a.mp3"},
       })
    EXPECT_EQ(to_serato_path(c.location, c.root), c.expected) << c.location << " " << c.root;
}

TEST(SeratoPaths, FromSeratoPath) {
  EXPECT_EQ(from_serato_path("Music/a.mp3", "/Volumes/USB"), "/Volumes/USB/Music/a.mp3");
  EXPECT_EQ(from_serato_path("Users/dj/a.mp3", "/"), "/Users/dj/a.mp3");
  // A stored path that already starts with a slash does not get a second one.
  EXPECT_EQ(from_serato_path("/Users/dj/a.mp3", "/"), "/Users/dj/a.mp3");
  // Backslashes in the root are turned into slashes, while the next case shows that those in the
  // stored path stay as they are.
  EXPECT_EQ(from_serato_path("Music/a.mp3", "C:\\"), "C:/Music/a.mp3");
  EXPECT_EQ(from_serato_path("Music\\a.mp3", ""), "/Music\\a.mp3");
}

TEST(SeratoFieldParsers, DisplayTexts) {
  // Parts are weighted by 60 from the right: 1:02:03 is 3600 + 120 + 3 = 3723. One unreadable or
  // empty part makes the whole result 0, not just that part.
  for (const auto& [text, seconds] : std::vector<std::pair<const char*, double>>{
           {"3:45", 225.0}, {"03:45.50", 225.5}, {"1:02:03", 3723.0}, {"225.5", 225.5}, {"", 0.0}, {"3:xx", 0.0}, {"4:", 0.0}})
    EXPECT_EQ(parse_duration(text), seconds) << text;
  // Leading blanks are skipped, then the run of digits and dots at the front is read. The comma
  // therefore ends 1,411.2kbps at 1, a minus sign leaves nothing to read, and 1.2.3 is not a
  // number and gives 0.
  for (const auto& [text, number] : std::vector<std::pair<const char*, double>>{
           {"320.0kbps", 320.0}, {"44.1k", 44.1}, {"   128", 128.0}, {"-3", 0.0}, {"1,411.2kbps", 1.0}, {".", 0.0}, {"1.2.3", 0.0}, {"", 0.0}})
    EXPECT_EQ(parse_number(text), number) << text;
  // Small values are taken as kHz and multiplied by 1000, so 48 gives 48000, whereas 1000 already
  // counts as Hz.
  for (const auto& [text, rate] : std::vector<std::pair<const char*, int>>{
           {"44.1k", 44100}, {"48", 48000}, {"44100", 44100}, {"1000", 1000}, {"", 0}, {"96000", 96000}})
    EXPECT_EQ(parse_sample_rate(text), rate) << text;
}

TEST(SeratoTrackRecords, RecordsWithoutAUsablePathGiveNoTrack) {
  // The path may be missing, of the wrong type or empty; in each case the reader returns nothing
  // instead of throwing.
  EXPECT_FALSE(track_from_fields(record({Field("tsng", "x")}), "/", 1));
  EXPECT_FALSE(track_from_fields(record({Field("pfil", 5)}), "/", 1));
  EXPECT_FALSE(track_from_fields(record({Field("pfil", "")}), "/", 1));
}

TEST(SeratoTrackRecords, ARecordWithOnlyItsPath) {
  // The last argument is the record's position and becomes the id, here serato:3. The comparison
  // with a bare Track also shows that absent fields keep their defaults.
  auto track = track_from_fields(record({Field("pfil", "Music/a.mp3")}), "/Volumes/USB", 3);
  ASSERT_TRUE(track);
  Track expected("serato:3", "/Volumes/USB/Music/a.mp3");
  EXPECT_EQ(*track, expected);
  EXPECT_EQ(track_from_fields(record({Field("pfil", "Music/a.mp3")}), "/", 1)->location, "/Music/a.mp3");
}

TEST(SeratoTrackRecords, FieldsAreReadLeniently) {
  // Each field is read on its own, so one of the wrong type, like the number in tart, is left
  // empty and does not spoil the rest.
  auto track = track_from_fields(
      record({Field("pfil", " a.mp3 "), Field("tsng", "  Title  "), Field("tart", 5), Field("ttrk", "07"),
              Field("tlen", "1:02:03"), Field("tsmp", "44.1k"), Field("tbit", "320.0kbps"), Field("tbpm", "128.00"),
              Field("bbgl", Value(true)), Field("tkey", "8A"), Field("ulbl", 0), Field("utpc", 4),
              Field("uadd", 86400), Field("tcom", "c"), Field("tcmp", "m")}),
      "/", 1);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->location, "/ a.mp3 ");  // the stored path is not trimmed
  EXPECT_EQ(track->title, "Title");
  EXPECT_EQ(track->artist, "");
  EXPECT_EQ(track->track_number, 7);
  EXPECT_EQ(track->duration_s, 3723.0);
  EXPECT_EQ(track->sample_rate, 44100);
  EXPECT_EQ(track->bitrate, 320);
  EXPECT_EQ(track->bpm, 128.0);
  EXPECT_TRUE(track->bpm_locked);
  // Key(9, true) is A minor, counting semitones from C as 0; the writing test below gives the same
  // key as Am, 8A and 1m.
  EXPECT_EQ(track->key, Key(9, true));
  EXPECT_EQ(track->colour, 0x333333);
  EXPECT_EQ(track->play_count, 4);
  // The value 86400 is one day of seconds, hence the day after 1 January 1970.
  EXPECT_EQ(track->date_added, Date(year(1970), month(1), day(2)));
  EXPECT_EQ(track->comment, "c");
  EXPECT_EQ(track->composer, "m");

  // These values read as unset: a track number with a total behind it, the white label 0xFFFFFF
  // and a date stamp of 0. A duration that cannot be read becomes 0.
  auto other = track_from_fields(record({Field("pfil", "a"), Field("ttrk", "7/12"), Field("ulbl", 0xFFFFFF),
                                         Field("uadd", 0), Field("tlen", "3:xx")}),
                                 "/", 1);
  EXPECT_FALSE(other->track_number);
  EXPECT_FALSE(other->colour);
  EXPECT_FALSE(other->date_added);
  EXPECT_EQ(other->duration_s, 0.0);
  // A boolean is not accepted where a number is expected, so it gives no colour instead of turning
  // into 1.
  EXPECT_FALSE(track_from_fields(record({Field("pfil", "a"), Field("ulbl", Value(true))}), "/", 1)->colour);
}

TEST(SeratoTrackFields, OnlyALocation) {
  SeratoWriteOptions options;
  options.volume_root = "/Volumes/USB";
  Track track("x", "/Volumes/USB/Music/a.mp3");
  // Unset properties produce no field at all, but type, path and the two flags are written even
  // for a bare track.
  EXPECT_EQ(track_fields(track, options),
            (std::vector<Field>{Field("ttyp", "mp3"), Field("pfil", "Music/a.mp3"), Field("bmis", Value(false)),
                                Field("bbgl", Value(false))}));
  options.volume_root = "/";
  EXPECT_EQ(track_fields(Track("x", "/Users/me/a.MP3"), options)[1], Field("pfil", "Users/me/a.MP3"));
  // The type is taken from the file extension, so a name without one gives an empty text and the
  // field itself stays.
  EXPECT_EQ(track_fields(Track("x", "/Users/me/noext"), options)[0], Field("ttyp", ""));
}

TEST(SeratoTrackFields, EveryFieldInOrder) {
  SeratoWriteOptions options;
  options.volume_root = "/";
  Track track("x", "/a.flac");
  track.title = "T";
  track.artist = "A";
  track.album = "Al";
  track.genre = "G";
  track.comment = "C";
  track.grouping = "Gr";
  track.label = "L";
  track.composer = "Co";
  track.remixer = "R";
  track.year = "1999";
  track.track_number = 12;
  track.bpm = 174.5;
  track.key = Key(9, true);
  track.date_added = Date(year(2024), month(3), day(1));
  track.colour = 0;
  track.bpm_locked = true;
  // Midnight UTC at the start of 1 March 2024, in seconds since 1970. It is written twice, as text
  // in tadd and as a number in uadd.
  const std::int64_t stamp = 1709251200;
  // Tempo is text with two decimals, so 174.5 becomes 174.50. Colour 0 is a set value and still
  // produces ulbl.
  EXPECT_EQ(track_fields(track, options),
            (std::vector<Field>{Field("ttyp", "flac"), Field("pfil", "a.flac"), Field("tsng", "T"), Field("tart", "A"),
                                Field("talb", "Al"), Field("tgen", "G"), Field("tcom", "C"), Field("tgrp", "Gr"),
                                Field("tlbl", "L"), Field("tcmp", "Co"), Field("trmx", "R"), Field("ttyr", "1999"),
                                Field("ttrk", "12"), Field("tbpm", "174.50"), Field("tkey", "Am"),
                                Field("tadd", std::to_string(stamp)), Field("uadd", Value(stamp)), Field("ulbl", 0),
                                Field("bmis", Value(false)), Field("bbgl", Value(true))}));
  options.key_notation = KeyNotation::CAMELOT;
  // Index 14 is tkey in the full list above; a field added before it moves this index.
  EXPECT_EQ(track_fields(track, options)[14], Field("tkey", "8A"));
  options.key_notation = KeyNotation::OPEN_KEY;
  EXPECT_EQ(track_fields(track, options)[14], Field("tkey", "1m"));

  // Track number 0 is treated as not set and leaves out ttrk, whereas the date 1 January 1970
  // gives the stamp 0 and must still be written. A plain test for zero would be wrong for the
  // date.
  track.track_number = 0;
  track.bpm = 128;
  track.date_added = Date(year(1970), month(1), day(1));
  auto fields = track_fields(track, options);
  EXPECT_EQ(std::count_if(fields.begin(), fields.end(), [](const Field& f) { return f.tag == "ttrk"; }), 0);
  EXPECT_NE(std::find(fields.begin(), fields.end(), Field("tbpm", "128.00")), fields.end());
  EXPECT_NE(std::find(fields.begin(), fields.end(), Field("tadd", "0")), fields.end());
  EXPECT_NE(std::find(fields.begin(), fields.end(), Field("uadd", 0)), fields.end());
  // A date Serato's field cannot hold is left out; the record stays writable.
  track.date_added = Date(year(1969), month(12), day(31));
  // The last day of 1969 would be -86400, a negative stamp, so uadd is missing from the list.
  fields = track_fields(track, options);
  EXPECT_EQ(std::find_if(fields.begin(), fields.end(), [](const Field& f) { return f.tag == "uadd"; }), fields.end());
}

TEST(SeratoTrackFields, DatesSurviveWriteAndRead) {
  SeratoWriteOptions options;
  options.volume_root = "/";
  Track track("x", "/a.mp3");
  track.date_added = Date(year(2024), month(3), day(1));
  // Reading goes through the same root as writing, and the date must come back as the same day,
  // with no shift from a time zone.
  auto back = track_from_fields(Field("otrk", track_fields(track, options)), "/", 1);
  EXPECT_EQ(back->date_added, track.date_added);
}

TEST(SeratoMerge, NewFieldsFirstThenTheOldOnesTheyDoNotReplace) {
  Field existing = record({Field("pfil", "Music/A.MP3"), Field("talb", "Old"), Field("tlen", "3:00"),
                           Field("utpc", 3), Field("bmis", Value(true))});
  // The new fields lead, in their own order. An old field with the same tag is removed, so bmis
  // changes from true to false and the path takes the new spelling. The others, such as the play
  // count in utpc, follow in their old order, which keeps what the new list does not mention.
  merge_track(existing, {Field("ttyp", "mp3"), Field("pfil", "music/a.mp3"), Field("bmis", Value(false)),
                         Field("bbgl", Value(false))});
  EXPECT_EQ(existing, record({Field("ttyp", "mp3"), Field("pfil", "music/a.mp3"), Field("bmis", Value(false)),
                              Field("bbgl", Value(false)), Field("talb", "Old"), Field("tlen", "3:00"),
                              Field("utpc", 3)}));
  merge_track(existing, {Field("talb", "New")});
  // The second merge passes only talb, and its new value replaces the old text.
  EXPECT_EQ(*as_text(existing.get("talb")), "New");
}

TEST(SeratoCrates, FileNames) {
  struct Case {
    std::vector<std::string> names;
    const char* expected;
  };
  // Nested names are joined with %%, so a pair inside one name is reduced: 50%% off becomes 50%
  // off. Characters such as a colon, slash or question mark turn into a dash. Names are trimmed,
  // the wide space U+3000 included, and a blank name becomes Untitled. With no names at all only
  // the extension remains.
  for (const Case& c : std::vector<Case>{
           {{"Techno"}, "Techno.crate"},
           {{"House", "Deep"}, "House%%Deep.crate"},
           {{"Live: Part 1/2?"}, "Live- Part 1-2-.crate"},
           {{"50%% off"}, "50% off.crate"},
           {{"%%%"}, "%%.crate"},
           {{"%%%%"}, "%%.crate"},
           {{"", " B "}, "Untitled%%B.crate"},
           {{"   "}, "Untitled.crate"},
           {{" : "}, "-.crate"},
           {{"a\\b*c\"d<e>f|g"}, "a-b-c-d-e-f-g.crate"},
           {{"\xE3\x80\x80x\xE3\x80\x80"}, "x.crate"},
           {{}, ".crate"},
       })
    EXPECT_EQ(crate_filename(c.names), c.expected);
}

TEST(SeratoCrates, PlacingByArrivalOrder) {
  struct Case {
    const char* what;
    // Each arrival pairs the crate's path of names with its track ids.
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> arrivals;
    Playlist expected;
  };
  // A crate with tracks that also has children becomes a folder containing a crate of its own
  // name, placed in order of arrival among them. An empty parent adds no such crate and survives
  // only as the folder, but an empty crate without children stays a crate. Names are compared with
  // case, so house and House are separate.
  const std::vector<Case> cases{
      {"parent then child, parent holds tracks",
       {{{"Z"}, {"z"}}, {{"A"}, {"1"}}, {{"A", "B"}, {"2"}}},
       Playlist::folder("ROOT", {crate("Z", {"z"}), Playlist::folder("A", {crate("A", {"1"}), crate("B", {"2"})})})},
      {"parent then child, parent empty",
       {{{"A"}, {}}, {{"A", "B"}, {"2"}}},
       Playlist::folder("ROOT", {Playlist::folder("A", {crate("B", {"2"})})})},
      {"child then parent holding tracks",
       {{{"A", "B"}, {"2"}}, {{"A"}, {"1"}}},
       Playlist::folder("ROOT", {Playlist::folder("A", {crate("B", {"2"}), crate("A", {"1"})})})},
      {"child then empty parent",
       {{{"A", "B"}, {"2"}}, {{"A"}, {}}},
       Playlist::folder("ROOT", {Playlist::folder("A", {crate("B", {"2"})})})},
      {"one name, empty crate", {{{"T"}, {}}}, Playlist::folder("ROOT", {crate("T", {})})},
      {"case matters",
       {{{"house"}, {"1"}}, {{"House", "Deep"}, {"2"}}},
       Playlist::folder("ROOT", {crate("house", {"1"}), Playlist::folder("House", {crate("Deep", {"2"})})})},
      {"empty middle name",
       {{{"A", "", "B"}, {"2"}}},
       Playlist::folder("ROOT", {Playlist::folder("A", {Playlist::folder("", {crate("B", {"2"})})})})},
  };
  for (const Case& c : cases) {
    Playlist root = Playlist::folder("ROOT");
    // Every call changes root, so the result depends on the crates placed before it; swapping two
    // arrivals can swap the entries in a folder.
    for (const auto& [names, ids] : c.arrivals) place_crate(root, names, ids);
    EXPECT_EQ(root, c.expected) << c.what;
  }
}

TEST(SeratoCrates, CrateFieldsAsSeratoWritesThem) {
  auto fields = crate_fields({"a.mp3", "a.mp3"});
  // The same path is passed twice, and the total covers the version, the sort order, the column
  // records and the tracks at the end.
  ASSERT_EQ(fields.size(), 11u);
  EXPECT_EQ(fields[0], Field("vrsn", std::string(CRATE_VERSION)));
  EXPECT_EQ(fields[1], Field("osrt", std::vector<Field>{Field("tvcn", "#"), Field("brev", Value(false))}));
  EXPECT_EQ(fields[4], Field("ovct", std::vector<Field>{Field("tvcn", "bpm"), Field("tvcw", "0")}));
  EXPECT_EQ(fields[8], Field("ovct", std::vector<Field>{Field("tvcn", "comment"), Field("tvcw", "0")}));
  // Tracks in a crate carry their path under ptrk, whereas database records use pfil.
  EXPECT_EQ(fields[10], Field("otrk", std::vector<Field>{Field("ptrk", "a.mp3")}));
}
