// The comparison of a stick with the collection: playlist states matched by id, their
// counts, order flag and sample, the tracks that differ or that the collection lacks, and
// the order of the states.
#include "tessera/usbexport/compare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

namespace {

namespace usbexport = tessera::usbexport;
using tessera::manage::Catalog;
using tessera::manage::CatalogTrack;
using usbexport::PlaylistState;
using usbexport::UsbLibrary;
using usbexport::UsbPlaylist;
using usbexport::UsbTrack;

// Title, artist and path are derived from the id, so a test can tell from a text which side it
// came from: track 1 is "T1" by "Stick artist" here and "Titre 1" by "Artiste" in the collection.
// Fields not set here keep their defaults, which the comparison finds equal to an untouched
// catalogue track.
UsbTrack stick_track(const std::string& id, const std::string& title = "") {
  return UsbTrack{id, title.empty() ? "T" + id : title, "Stick artist", "", 120.0, "/Contents/" + id + ".mp3", ""};
}

// The optional callback edits the track before it is returned, so a test names just the fields it
// cares about. The default is an empty std::function, which must be tested before the call because
// calling it would throw.
CatalogTrack catalogue_track(const std::string& id, const std::function<void(CatalogTrack&)>& change = {}) {
  CatalogTrack t{.id = id, .title = "Titre " + id, .artist = "Artiste"};
  if (change) change(t);
  return t;
}

// Holds the two inputs of one comparison, the stick and the collection, which tests fill through
// the helpers or directly. Playlists are tied across the sides by passing the same id to both
// helpers, tracks by sharing an id in both maps. Nothing is compared until report() is called, so
// the order between the two sides does not matter, but the order of playlists within the stick
// does.
struct Sides {
  UsbLibrary usb{"/media/dj/KEY", {}, {}, false, {}, {}};
  Catalog catalog;

  void stick_playlist(const std::string& id, const std::string& name, std::vector<std::string> tracks,
                      bool folder = false) {
    // Assigning under an id already present replaces that playlist. Playlists made here sit at the
    // top of the stick, whose parent id is "0", where the collection uses "root".
    usb.playlists.insert_or_assign(id, UsbPlaylist{id, name, "0", folder, 0, std::move(tracks)});
  }
  void collection_playlist(const std::string& id, const std::string& name, std::vector<std::string> tracks,
                           bool folder = false) {
    // The size must be read before the next line moves the vector away; swapping the two lines
    // would record a count taken from a moved-from vector.
    catalog.nodes.push_back({id, name, "root", folder, 0, static_cast<std::int64_t>(tracks.size())});
    // An empty playlist gets a node but no entries record, so the comparison also has to cope with
    // an id that is absent from the entries.
    if (!tracks.empty()) catalog.entries.insert_or_assign(id, std::move(tracks));
  }
  void both_tracks(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) {
      usb.tracks.insert_or_assign(id, stick_track(id));
      catalog.tracks.insert_or_assign(id, catalogue_track(id));
    }
  }
  usbexport::StickReport report() const { return usbexport::compare(usb, catalog); }
};

// Returns a reference into the given report, so the caller must keep that report in a variable for
// as long as it uses the state. An id without a state throws, which ends the test with the id in
// the message instead of reading past the list.
const PlaylistState& state_named(const usbexport::StickReport& r, const std::string& id) {
  for (const auto& s : r.playlists)
    if (s.id == id) return s;
  throw std::runtime_error("no state " + id);
}

TEST(StickCompare, AnEmptyStickGivesZeroCountsAndEmptyLists) {
  Sides s;
  s.usb.has_plus = true;
  const auto r = s.report();
  EXPECT_EQ(r.device, "/media/dj/KEY");
  EXPECT_TRUE(r.has_plus);
  // One sum checks five counters: it is zero when each of them is, provided none goes negative.
  EXPECT_EQ(r.tracks_on_key + r.playlists_on_key + r.missing_files + r.missing_analysis + r.to_reexport, 0);
  EXPECT_TRUE(r.playlists.empty());
  EXPECT_TRUE(r.stale_tracks.empty());
  EXPECT_TRUE(r.unknown_tracks.empty());
}

TEST(StickCompare, PlaylistStatesFollowTheEntriesOnBothSides) {
  struct Case {
    std::string name;
    std::vector<std::string> stick;
    std::vector<std::string> collection;
    std::string state;
    std::int64_t missing, extra;
    bool order_ok;
  };
  // Missing and extra count entries whose id the other side does not hold at all, and order is
  // judged on what remains. So {1, 1, 2} against {1, 2} has nothing missing or extra, yet 1, 1, 2
  // is not the sequence 1, 2 and the order flag falls. In {1, 3, 2} against {1, 2}, dropping the
  // extra 3 leaves equal sequences. Against {1, 2, 2} the absent 2 counts twice.
  const std::vector<Case> cases = {
      {"same tracks, same order", {"1", "2", "3"}, {"1", "2", "3"}, "à jour", 0, 0, true},
      {"another order", {"2", "1", "3"}, {"1", "2", "3"}, "à réexporter", 0, 0, false},
      {"a twice on the stick", {"1", "1", "2"}, {"1", "2"}, "à réexporter", 0, 0, false},
      {"a missing track counted per entry", {"1"}, {"1", "2", "2"}, "à réexporter", 2, 0, true},
      {"an extra track", {"1", "3", "2"}, {"1", "2"}, "à réexporter", 0, 1, true},
      {"both empty", {}, {}, "à jour", 0, 0, true},
  };
  for (const auto& c : cases) {
    // Fresh sides for each row, otherwise the collection node pushed by one row would still be
    // there for the next.
    Sides s;
    s.both_tracks({"1", "2", "3"});
    s.stick_playlist("5", "P", c.stick);
    s.collection_playlist("5", "P", c.collection);
    const auto r = s.report();
    ASSERT_EQ(r.playlists.size(), 1u) << c.name;
    const auto& st = r.playlists[0];
    EXPECT_EQ(st.state, c.state) << c.name;
    // An assertion that stops the test, since the lines below dereference the optional
    // counterpart.
    ASSERT_TRUE(st.counterpart) << c.name;
    EXPECT_EQ(st.on_key, static_cast<std::int64_t>(c.stick.size())) << c.name;
    EXPECT_EQ(st.counterpart->in_rekordbox, static_cast<std::int64_t>(c.collection.size())) << c.name;
    EXPECT_EQ(st.counterpart->missing, c.missing) << c.name;
    EXPECT_EQ(st.counterpart->extra, c.extra) << c.name;
    EXPECT_EQ(st.counterpart->order_ok, c.order_ok) << c.name;
    EXPECT_EQ(r.to_reexport, c.state == "à jour" ? 0 : 1) << c.name;
  }
}

TEST(StickCompare, FoldersAndAbsentPlaylistsAndFolderCounterparts) {
  Sides s;
  s.both_tracks({"1"});
  // A folder on the stick yields no state and is not counted, which is why three stick nodes give
  // two playlists.
  s.stick_playlist("1", "Dossier", {}, true);
  // The repeated track shows that the count on the stick is of entries, not of distinct tracks: 2
  // here.
  s.stick_playlist("2", "Partie", {"1", "1"});
  s.stick_playlist("3", "Dans un dossier", {"1"});
  // The collection holds id 3 as a folder. It still serves as the counterpart and gives its name,
  // but it has no entries, so the single stick track becomes an extra one.
  s.collection_playlist("3", "Un dossier", {}, true);
  const auto r = s.report();
  EXPECT_EQ(r.playlists_on_key, 2);
  ASSERT_EQ(r.playlists.size(), 2u);
  const auto& absent = state_named(r, "2");
  EXPECT_EQ(absent, (PlaylistState{"2", "Partie", "absente de Rekordbox", 2, std::nullopt}));
  const auto& in_folder = state_named(r, "3");
  EXPECT_EQ(in_folder.state, "à réexporter");
  EXPECT_EQ(in_folder.name, "Un dossier");
  EXPECT_EQ(in_folder.counterpart->extra, 1);
  EXPECT_EQ(in_folder.counterpart->in_rekordbox, 0);
  // A playlist absent from the collection counts towards the re-export total as well as one that
  // differs: playlists 2 and 3 make 2.
  EXPECT_EQ(r.to_reexport, 2);
}

TEST(StickCompare, ARenamedPlaylistIsUpToDateUnderTheCollectionsName) {
  Sides s;
  s.both_tracks({"1"});
  s.stick_playlist("4", "Ancien nom", {"1"});
  s.collection_playlist("4", "Nouveau nom", {"1"});
  // The report is kept in a variable because st refers into it; taking at(0) of a temporary report
  // would leave the reference dangling.
  const auto report = s.report();
  const auto& st = report.playlists.at(0);
  EXPECT_EQ(st.state, "à jour");
  EXPECT_EQ(st.name, "Nouveau nom");
  EXPECT_TRUE(st.counterpart->renamed);
}

TEST(StickCompare, TheMissingSampleTakesTheFirstFiveAndDropsUnknownIds) {
  Sides s;
  // Id 2 is left out of the catalogue's tracks although the playlist below lists it, so it has no
  // title to show.
  for (const char* id : {"1", "3", "4", "5", "6", "7"}) s.catalog.tracks.insert_or_assign(id, catalogue_track(id));
  s.stick_playlist("9", "P", {});
  s.collection_playlist("9", "P", {"1", "2", "3", "4", "5", "6", "7"});
  const auto report = s.report();
  const auto& c = *report.playlists.at(0).counterpart;
  EXPECT_EQ(c.missing, 7);
  // The cut to five comes before the lookup of titles: ids 1 to 5 are taken, 2 is dropped for want
  // of a track, and 6 does not move up to fill the gap. The missing count above still covers all 7
  // entries.
  EXPECT_EQ(c.missing_sample, (std::vector<std::string>{"Titre 1", "Titre 3", "Titre 4", "Titre 5"}));
}

TEST(StickCompare, StatesNotUpToDateComeFirstThenByNameInCodePointOrder) {
  Sides s;
  s.both_tracks({"1"});
  s.stick_playlist("1", "B", {"1"});
  s.collection_playlist("1", "B", {"1"});
  s.stick_playlist("2", "b", {"1"});
  s.collection_playlist("2", "b", {});
  // Neither this playlist nor "Éte" has a collection side, so both are absent, while "b" is
  // present but differs.
  s.stick_playlist("3", "A", {});
  s.stick_playlist("4", "Éte", {});
  s.stick_playlist("5", "Z", {"1"});
  s.collection_playlist("5", "Z", {"1"});
  std::vector<std::string> order;
  // Ranging over a direct member of the temporary report keeps the whole report alive for the
  // loop. A function call in between, such as a getter returning a reference, would not give that
  // guarantee before C++23.
  for (const auto& st : s.report().playlists) order.push_back(st.name);
  // Absent and differing states share one group: A and "Éte" are absent, "b" lies between them.
  // Within the group the code points decide, 65 for A, 98 for b, 201 for É. The up-to-date B and Z
  // follow, although B would sort before b by name alone.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "b", "Éte", "B", "Z"}));
}

// Two playlists of one name in one state (a "Warm up" in two folders) keep the order in
// which the stick holds them, whichever way their ids run.
TEST(StickCompare, PlaylistsOfTheSameNameAndStateKeepTheSticksOrder) {
  for (const bool up_to_date : {false, true}) {
    Sides s;
    s.both_tracks({"1"});
    // The ids run neither up nor down, so a sort that broke ties by id in either direction would
    // fail. Passing needs both a stick container that remembers insertion order and a sort that
    // keeps ties in place.
    for (const char* id : {"7", "3", "5"}) {
      s.stick_playlist(id, "Warm up", {"1"});
      s.collection_playlist(id, "Warm up", up_to_date ? std::vector<std::string>{"1"} : std::vector<std::string>{});
    }
    std::vector<std::string> ids;
    for (const auto& st : s.report().playlists) ids.push_back(st.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"7", "3", "5"})) << up_to_date;
  }
}

TEST(StickCompare, TracksDifferingFromTheCollectionAreListedWithBothValues) {
  using Diff = usbexport::Difference;
  using Texts = std::pair<std::string, std::string>;
  using Ints = std::pair<std::int64_t, std::int64_t>;
  // The two comments agree on 79 characters and differ at the 80th, beyond what is shown. The
  // difference is still reported, with two identical shown values, so the comparison works on the
  // full texts and cuts afterwards.
  const std::string eighty_a = std::string(79, 'c') + "a";
  const std::string eighty_b = std::string(79, 'c') + "b";
  struct Case {
    std::string name;
    std::function<void(UsbTrack&)> stick;
    std::function<void(CatalogTrack&)> collection;
    std::vector<Diff> diffs;
  };
  // An empty list of differences means the track must not be listed at all. Numbers may come from
  // the catalogue as integer, real or text: "5" is read as 5, 2.5 is cut to 2, and an empty rating
  // equals 0. A year that is empty or 0 in the collection is not held against the stick's 2019,
  // whereas an absent genre is, and shows as an empty text.
  const std::vector<Case> cases = {
      {"nothing differs", [](UsbTrack&) {}, {}, {}},
      {"another key, shown as stored", [](UsbTrack& t) { t.key = "8A"; }, [](CatalogTrack& t) { t.key = "8b"; },
       {{"key", Texts{"8A", "8b"}}}},
      {"key held as a number", [](UsbTrack& t) { t.key = "8A"; }, [](CatalogTrack& t) { t.key = std::int64_t{8}; },
       {{"key", Texts{"8A", "8"}}}},
      {"genre missing in the collection", [](UsbTrack& t) { t.genre = "House"; }, {},
       {{"genre", Texts{"House", ""}}}},
      {"rating as text", [](UsbTrack& t) { t.rating = 3; }, [](CatalogTrack& t) { t.rating = "5"; }, {{"rating", Ints{3, 5}}}},
      {"rating as a real", [](UsbTrack& t) { t.rating = 3; }, [](CatalogTrack& t) { t.rating = 2.5; },
       {{"rating", Ints{3, 2}}}},
      {"no rating equals 0", [](UsbTrack&) {}, [](CatalogTrack& t) { t.rating = ""; }, {}},
      {"comments cut to 60 characters", [&](UsbTrack& t) { t.comment = eighty_a; },
       [&](CatalogTrack& t) { t.comment = eighty_b; }, {{"comment", Texts{std::string(60, 'c'), std::string(60, 'c')}}}},
      {"year differs", [](UsbTrack& t) { t.year = 2019; }, [](CatalogTrack& t) { t.year = std::int64_t{2020}; },
       {{"year", Ints{2019, 2020}}}},
      {"no year in the collection", [](UsbTrack& t) { t.year = 2019; }, [](CatalogTrack& t) { t.year = ""; }, {}},
      {"year 0 in the collection", [](UsbTrack& t) { t.year = 2019; }, [](CatalogTrack& t) { t.year = std::int64_t{0}; }, {}},
      {"every field, in order",
       [](UsbTrack& t) {
         t.key = "1A";
         t.genre = "g";
         t.rating = 1;
         t.comment = "x";
         t.year = 1;
       },
       [](CatalogTrack& t) {
         // The fields are set in the reverse of the expected order, though the differences come
         // out in one fixed sequence: key, genre, rating, comment, year.
         t.year = std::int64_t{2};
         t.comment = "y";
         t.rating = std::int64_t{2};
         t.genre = "h";
         t.key = "2A";
       },
       {{"key", Texts{"1A", "2A"}},
        {"genre", Texts{"g", "h"}},
        {"rating", Ints{1, 2}},
        {"comment", Texts{"x", "y"}},
        {"year", Ints{1, 2}}}},
  };
  for (const auto& c : cases) {
    Sides s;
    // The track belongs to no playlist, so these rows also show that the track check goes through
    // the stick's tracks and not through playlist entries.
    UsbTrack t = stick_track("8");
    c.stick(t);
    s.usb.tracks.insert_or_assign("8", t);
    s.catalog.tracks.insert_or_assign("8", catalogue_track("8", c.collection));
    const auto r = s.report();
    if (c.diffs.empty()) {
      EXPECT_TRUE(r.stale_tracks.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(r.stale_tracks.size(), 1u) << c.name;
    // Title and artist of a stale track are the collection's, "Titre 8" and "Artiste", not the
    // stick's.
    EXPECT_EQ(r.stale_tracks[0], (usbexport::StaleTrack{"8", "Titre 8", "Artiste", c.diffs})) << c.name;
  }
}

// Keys compare by the key they name: the stick's own spelling of a key ("Ebm", "G") against
// the library's, in every notation the toolkit reads; a text that names no key is the
// stick's empty text.
TEST(StickCompare, KeysDifferOnlyWhenTheyNameAnotherKey) {
  struct Case {
    std::string stick, collection;
    bool differs;
  };
  // Equal rows pair spellings of one key: Ebm and D#m are the same pitch, Am is 8A in Camelot and
  // 1m in Open Key notation. In 5A against 5B the number matches but the letter turns minor into
  // major, so they differ. An unreadable "Gmaj7" in the collection equals an empty stick key, but
  // not a real one such as Am; two different unreadable texts differ, two identical ones do not.
  const std::vector<Case> cases{
      {"Ebm", "D#m", false},     {"Ebm", "Ebm", false},   {"G", "Gmaj", false},   {"G", "G major", false},
      {"Cm", "5A", false},       {"Cm", "05a", false},    {"Am", "1m", false},    {"Am", "8A", false},
      {"F#m", "F♯m", false},     {"F#m", "Gb minor", false}, {"Db", "C#", false}, {"B", "Cb", false},
      {"", "Gmaj7", false},      {"", "", false},         {"Ebm", "Em", true},    {"Am", "A", true},
      {"Cm", "5B", true},        {"Am", "1d", true},      {"", "Am", true},       {"Am", "", true},
      {"Am", "Gmaj7", true},     {"Gmaj7", "Am7", true},  {"Gmaj7", "Gmaj7", false},
  };
  for (const auto& c : cases) {
    Sides s;
    UsbTrack t = stick_track("8");
    t.key = c.stick;
    s.usb.tracks.insert_or_assign("8", t);
    s.catalog.tracks.insert_or_assign("8", catalogue_track("8", [&](CatalogTrack& r) { r.key = c.collection; }));
    const auto r = s.report();
    const std::string label = "stick " + c.stick + ", collection " + c.collection;
    if (!c.differs) {
      EXPECT_TRUE(r.stale_tracks.empty()) << label;
      continue;
    }
    ASSERT_EQ(r.stale_tracks.size(), 1u) << label;
    // The difference carries both spellings as they were stored, not the normalised key that
    // decided it.
    EXPECT_EQ(r.stale_tracks[0].diffs,
              (std::vector<usbexport::Difference>{{"key", std::pair<std::string, std::string>{c.stick, c.collection}}}))
        << label;
  }
}

// Comments are shown cut to 60 characters (code points, not bytes): a difference at the
// 60th shows, one at the 61st leaves two equal shown values.
TEST(StickCompare, CommentsAreShownCutTo60Characters) {
  struct Case {
    std::string name, stick, collection, shown_stick, shown_collection;
  };
  const std::string c59(59, 'c');
  // Each é takes two bytes in UTF-8, so this text is 60 characters but 120 bytes. A cut by bytes
  // would keep 30 of them and fail the accents row.
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "é";
  // With 59 c's, the x is the 60th character and the last one shown, so the a or b after it
  // disappears from both values. A comment of 59 characters is shown whole, without padding.
  const std::vector<Case> cases{
      {"differ at the 60th", c59 + "a", c59 + "b", c59 + "a", c59 + "b"},
      {"differ at the 61st", c59 + "xa", c59 + "xb", c59 + "x", c59 + "x"},
      {"59 against 60", c59, c59 + "z", c59, c59 + "z"},
      {"accents count once", e60 + "a", e60 + "b", e60, e60},
  };
  for (const auto& c : cases) {
    Sides s;
    UsbTrack t = stick_track("8");
    t.comment = c.stick;
    s.usb.tracks.insert_or_assign("8", t);
    s.catalog.tracks.insert_or_assign("8", catalogue_track("8", [&](CatalogTrack& r) { r.comment = c.collection; }));
    const auto r = s.report();
    ASSERT_EQ(r.stale_tracks.size(), 1u) << c.name;
    EXPECT_EQ(r.stale_tracks[0].diffs, (std::vector<usbexport::Difference>{
                                           {"comment", std::pair<std::string, std::string>{c.shown_stick,
                                                                                           c.shown_collection}}}))
        << c.name;
  }
}

// The sample names at most five missing tracks: all of five, the first five of six.
TEST(StickCompare, TheMissingSampleStopsAtFive) {
  // One below the limit, the limit itself and one above it. With 6 the count of missing tracks
  // says 6 while the sample ends at "Titre 5".
  for (const std::size_t count : {std::size_t{4}, std::size_t{5}, std::size_t{6}}) {
    Sides s;
    std::vector<std::string> wanted, titles;
    for (std::size_t i = 1; i <= count; ++i) {
      const std::string id = std::to_string(i);
      s.catalog.tracks.insert_or_assign(id, catalogue_track(id));
      wanted.push_back(id);
      if (i <= 5) titles.push_back("Titre " + id);
    }
    // The stick playlist is empty, so each wanted track is missing and the sample follows the
    // collection's order.
    s.stick_playlist("9", "P", {});
    s.collection_playlist("9", "P", wanted);
    const auto report = s.report();
    EXPECT_EQ(report.playlists.at(0).counterpart->missing, static_cast<std::int64_t>(count)) << count;
    EXPECT_EQ(report.playlists.at(0).counterpart->missing_sample, titles) << count;
  }
}

// A rating or year of the catalogue that is no whole number fails the comparison with a
// text naming the field, the track and the value; reals are cut toward 0 up to the largest
// a whole number holds.
TEST(StickCompare, NumbersThatAreNoWholeNumberFailTheComparison) {
  struct Case {
    std::string name;
    std::function<void(CatalogTrack&)> change;
    std::string error;                 // empty: no failure
    // Rows without an error text must set this value, since the check at the end of the loop
    // dereferences it.
    std::optional<std::int64_t> rating;  // the collection's rating shown, when it differs
  };
  // Negative reals tell cutting from rounding down: -2.7 becomes -2, where a floor would give -3.
  // Likewise 3.9 becomes 3 and not 4. The value 9.1e18 is exactly representable as a double, so
  // the expected integer can be written out in full. In the messages NaN appears as null.
  const std::vector<Case> cases{
      {"a year in words", [](CatalogTrack& t) { t.year = "deux mille"; },
       "valeur « year » illisible pour le morceau 8 : deux mille", std::nullopt},
      {"a rating that is no number", [](CatalogTrack& t) { t.rating = std::nan(""); },
       "valeur « rating » illisible pour le morceau 8 : null", std::nullopt},
      {"a rating too large", [](CatalogTrack& t) { t.rating = 9.2e18; },
       "valeur « rating » illisible pour le morceau 8 : 9.2e+18", std::nullopt},
      {"just below that", [](CatalogTrack& t) { t.rating = 9.1e18; }, "", std::int64_t{9100000000000000000}},
      {"a negative real", [](CatalogTrack& t) { t.rating = -2.7; }, "", std::int64_t{-2}},
      {"a rating of 3.9", [](CatalogTrack& t) { t.rating = 3.9; }, "", std::int64_t{3}},
  };
  for (const auto& c : cases) {
    Sides s;
    // The stick track keeps its default rating of 0, which is the first number of each expected
    // pair.
    s.usb.tracks.insert_or_assign("8", stick_track("8"));
    s.catalog.tracks.insert_or_assign("8", catalogue_track("8", c.change));
    if (!c.error.empty()) {
      // One unreadable value makes the whole report throw; the track is not skipped. The failure
      // line is reached only when nothing was thrown, and an exception of another type would pass
      // this handler and fail the test.
      try {
        s.report();
        ADD_FAILURE() << c.name << ": no refusal";
      } catch (const usbexport::StickError& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.name;
      }
      continue;
    }
    const auto r = s.report();
    ASSERT_EQ(r.stale_tracks.size(), 1u) << c.name;
    EXPECT_EQ(r.stale_tracks[0].diffs,
              (std::vector<usbexport::Difference>{{"rating", std::pair<std::int64_t, std::int64_t>{0, *c.rating}}}))
        << c.name;
  }
}

// A stick playlist that lists an id its own tracks lack compares that id as it is; states of
// one name keep the stick's order whatever their kinds.
TEST(StickCompare, EntriesTheSticksTracksLackAndTiesOfDifferentStates) {
  Sides s;
  s.both_tracks({"1"});
  s.catalog.tracks.insert_or_assign("9", catalogue_track("9"));
  s.stick_playlist("5", "P", {"1", "9"});  // "9" is no track of the stick
  s.collection_playlist("5", "P", {"1", "9"});
  s.stick_playlist("7", "Same", {"1"});  // absent from the collection
  s.stick_playlist("6", "Same", {"1"});
  s.collection_playlist("6", "Same", {});  // to export again
  const auto r = s.report();
  EXPECT_EQ(state_named(r, "5").state, "à jour");
  EXPECT_EQ(state_named(r, "5").counterpart->missing, 0);
  EXPECT_EQ(state_named(r, "5").counterpart->extra, 0);
  std::vector<std::string> order;
  for (const auto& st : r.playlists) order.push_back(st.id);
  // The stick holds 5, 7, 6. Playlist 5 is up to date and goes last; 7 (absent) and 6 (differing)
  // share a name and a group, so they stay in the stick's order.
  EXPECT_EQ(order, (std::vector<std::string>{"7", "6", "5"}));
  EXPECT_EQ(r.to_reexport, 2);
}

// A stick playlist whose id the collection lacks is the collection playlist at the same
// path of names, the first of two in catalogue order; folders that loop end the path.
TEST(StickCompare, ARenumberedPlaylistIsTheFirstCollectionPlaylistAtItsPath) {
  // The ids of the two sides have nothing in common here, so a match can come only from the names
  // on the way up through the folders.
  Sides s;
  s.both_tracks({"1"});
  // Unlike the helpers of Sides, these two take a parent, which is needed to build nested paths.
  // The size is again read before the tracks are moved.
  const auto collection_node = [&](const std::string& id, const std::string& name, const std::string& parent,
                                   bool folder, std::vector<std::string> tracks) {
    s.catalog.nodes.push_back({id, name, parent, folder, 0, static_cast<std::int64_t>(tracks.size())});
    if (!tracks.empty()) s.catalog.entries.insert_or_assign(id, std::move(tracks));
  };
  const auto stick_node = [&](const std::string& id, const std::string& name, const std::string& parent, bool folder,
                              std::vector<std::string> tracks) {
    s.usb.playlists.insert_or_assign(id, UsbPlaylist{id, name, parent, folder, 0, std::move(tracks)});
  };
  collection_node("700", "Sets", "root", true, {});
  collection_node("701", "Warm", "700", false, {"1"});
  // This later twin is left empty so that the count of entries reveals which of the two was
  // matched: 1 for node 701, 0 for this one.
  collection_node("705", "Warm", "700", false, {});  // the same path, later
  // Each folder is the other's parent, so a walk upwards would never end without noticing a folder
  // it has already visited. From "Deep" in 800 it meets A, then B, then A again and stops, giving
  // B / A / Deep.
  collection_node("800", "A", "801", true, {});      // two folders in a loop
  collection_node("801", "B", "800", true, {});
  collection_node("802", "Deep", "800", false, {"1"});
  stick_node("10", "Sets", "0", true, {});
  stick_node("12", "Warm", "10", false, {"1"});
  stick_node("20", "A", "21", true, {});
  stick_node("21", "B", "20", true, {});
  // Walking up from here meets A, then B, which gives the same path as collection node 802.
  // Starting in folder 21 instead gives B, then A, hence the other path of the next node.
  stick_node("22", "Deep", "20", false, {"1"});
  stick_node("23", "Deep", "21", false, {"1"});  // A / B / Deep, which the collection lacks
  const auto r = s.report();
  EXPECT_EQ(state_named(r, "12").state, "à jour");
  EXPECT_EQ(state_named(r, "12").counterpart->in_rekordbox, 1);
  EXPECT_EQ(state_named(r, "22").state, "à jour");
  EXPECT_EQ(state_named(r, "23").state, "absente de Rekordbox");
}

TEST(StickCompare, TracksTheCollectionLacksAreUnknownWithTheSticksTexts) {
  Sides s;
  s.both_tracks({"1"});
  UsbTrack lost = stick_track("2", "Perdu");
  // Gives the lost track a key of its own, to show that a track without a collection side is
  // listed as unknown only and not as differing too.
  lost.key = "1A";
  s.usb.tracks.insert_or_assign("2", lost);
  const auto r = s.report();
  EXPECT_EQ(r.unknown_tracks, (std::vector<usbexport::UnknownTrack>{{"2", "Perdu", "Stick artist"}}));
  EXPECT_TRUE(r.stale_tracks.empty());
  EXPECT_EQ(r.tracks_on_key, 2);
}

TEST(StickCompare, ARatingThatIsNotAWholeNumberFailsTheComparison) {
  Sides s;
  s.usb.tracks.insert_or_assign("1", stick_track("1"));
  s.catalog.tracks.insert_or_assign("1", catalogue_track("1", [](CatalogTrack& t) { t.rating = "cinq"; }));
  try {
    s.report();
    ADD_FAILURE() << "no refusal";
  } catch (const usbexport::StickError& e) {
    // Compares the characters; EXPECT_EQ on what() and a literal would compare two addresses.
    EXPECT_STREQ(e.what(), "valeur « rating » illisible pour le morceau 1 : cinq");
  }
}

TEST(StickCompare, MissingFileCountsComeFromTheStick) {
  Sides s;
  // The stick has no tracks here, so the figures can come only from the lengths of these two
  // lists. Id 2 stands in both and is counted in each.
  s.usb.missing_files = {"1", "2"};
  s.usb.missing_analysis = {"2"};
  const auto r = s.report();
  EXPECT_EQ(r.missing_files, 2);
  EXPECT_EQ(r.missing_analysis, 1);
}

}  // namespace
