// Enrichment of one track: name guessing, the lookup cache and the proposal rows, with a
// lookup of the test's own (no request leaves).
#include "tessera/online/enrich.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tessera/online/lookup.hpp"

namespace tessera::enrich {
namespace {

// Works word by word: a word that already has a capital anywhere is left alone, as "FOO" or
// "eMotion", and another gets its first letter raised, accented letters included ("édith" becomes
// "Édith"). Runs of blanks shrink to one and those at the ends go.
TEST(Titlecase, CapitalisesWordsWithoutCapitals) {
  EXPECT_EQ(titlecase("dj  nova x FOO"), "Dj Nova X FOO");
  EXPECT_EQ(titlecase(""), "");
  EXPECT_EQ(titlecase(" eMotion mixTape édith "), "eMotion mixTape Édith");
}

TEST(GuessName, FromTheTitleThenTheFileName) {
  struct Case {
    std::string title, path;
    std::pair<std::string, std::string> expected;
  };
  // A title that splits at a separator is enough and keeps its case; only names taken from the
  // file are capitalised. The split is at the last separator, so "A – B - C" gives "A – B" and
  // "C". "Intro - " has nothing after its separator and stays whole. A known audio suffix is cut
  // in any case and only at the very end, so ".mp3 edit" stays.
  const Case cases[] = {
      {"Nova - Glass.mp3", "", {"Nova", "Glass"}},
      {"A – B - C", "", {"A – B", "C"}},
      {"nova - glass", "", {"nova", "glass"}},
      {"Glass.MP3", "/music/Nova - Glass.mp3", {"Nova", "Glass"}},
      {"Glass", "/music/nova - glass.mp3", {"Nova", "Glass"}},
      {"nova, Glass", "/music/nova - glass.mp3", {"Nova", "Glass"}},
      {"Someone Else, Glass", "/music/nova - glass.mp3", {"Nova", "Glass"}},
      {"Glass (Extended Mix), Part 2", "/music/nova - glass.mp3", {"Nova", "Glass (Extended Mix), Part 2"}},
      {"Intro - ", "", {"", "Intro -"}},
      {"Glass", "", {"", "Glass"}},
      {"", "", {"", ""}},
      // Each separator of artist and title, and each audio file suffix a title may keep.
      {"Nova — Glass", "", {"Nova", "Glass"}},
      {"Nova – Glass.wav", "", {"Nova", "Glass"}},
      {"Nova - Glass.aif", "", {"Nova", "Glass"}},
      {"Nova - Glass.AIFF", "", {"Nova", "Glass"}},
      {"Nova - Glass.flac", "", {"Nova", "Glass"}},
      {"Nova - Glass.m4a", "", {"Nova", "Glass"}},
      {"Nova - Glass.ogg", "", {"Nova", "Glass"}},
      {"Nova - Glass.Opus", "", {"Nova", "Glass"}},
      {"Nova - Glass.mp4", "", {"Nova", "Glass.mp4"}},
      {"Nova - Glass.mp3 edit", "", {"Nova", "Glass.mp3 edit"}},
      {"nova: Glass", "/music/nova - glass.mp3", {"Nova", "Glass"}},
      // A leading name before a comma is taken for the artist when shorter than 60 characters.
      {std::string(59, 'x') + ", Glass", "/music/nova - glass.mp3", {"Nova", "Glass"}},
      {std::string(58, 'x') + "é, Glass", "/music/nova - glass.mp3", {"Nova", "Glass"}},
      {std::string(60, 'x') + ", Glass", "/music/nova - glass.mp3", {"Nova", std::string(60, 'x') + ", Glass"}},
  };
  // When the artist comes from the file, a leading name before a comma is cut from the title. The
  // limit counts characters and not bytes: 58 x and "é" are 59 characters in 60 bytes and are cut,
  // while 60 x stay in the title.
  for (const auto& c : cases) EXPECT_EQ(guess_name(c.title, c.path), c.expected) << c.title << " | " << c.path;
}

// A lookup of the test's own that counts its calls.
struct FakeLookup {
  // Tells a cached answer from a real lookup: a call served by the cache leaves it unchanged.
  std::atomic<int> calls{0};
  // The names as the lookup received them, which shows whether the guess was used in place of the
  // raw title.
  std::vector<std::pair<std::string, std::string>> asked;
  // Read at each call, so a test can change it between two lookups; empty stands for a track that
  // was not found.
  std::optional<TrackInfo> answer;
  World world() {
    // Captures `this`, so the FakeLookup has to outlive each World made from it.
    return World{[this](const std::string& artist, const std::string& title) {
      ++calls;
      asked.emplace_back(artist, title);
      return answer;
    }};
  }
};

// The cache outlives a single call and is not tied to the World passed in. The names used here are
// therefore the test's own, so that no other test's entry answers for them.
TEST(LookupInfo, CachesAnswersAndMissesInAnyCase) {
  FakeLookup fake;
  fake.answer = TrackInfo{"Album", "2019", "", "", "Beatport", ""};
  EXPECT_EQ(lookup_info("Cache Artist", "Cache Title", fake.world())->album, "Album");
  // From here a real lookup would find nothing, so "Album" can only come from the cache.
  fake.answer = std::nullopt;
  EXPECT_EQ(lookup_info("CACHE ARTIST", "cache title", fake.world())->album, "Album");
  EXPECT_EQ(fake.calls, 1);
  // A miss is kept too. "Straße" and "STRASSE" share an entry because the key folds "ß" to "ss",
  // which plain lowercasing would not do.
  EXPECT_FALSE(lookup_info("Miss Artist", "Straße", fake.world()));
  EXPECT_FALSE(lookup_info("miss artist", "STRASSE", fake.world()));
  // One call for the answer and one for the miss; the two repeats in another case added none.
  EXPECT_EQ(fake.calls, 2);
  const World failing{[](const std::string&, const std::string&) -> std::optional<TrackInfo> {
    throw std::runtime_error("hors ligne");
  }};
  EXPECT_THROW(lookup_info("Fail Artist", "Title", failing), std::runtime_error);
  fake.answer = TrackInfo{"Later", "", "", "", "Deezer", ""};
  EXPECT_EQ(lookup_info("Fail Artist", "Title", fake.world())->album, "Later");  // the failure was not kept
}

// Leaves path, genre, label, album and year at their defaults, which the expected rows show as
// empty texts and year 0.
EnrichmentTrack track(const std::string& id, const std::string& artist, const std::string& title) {
  EnrichmentTrack t;
  t.id = id;
  t.artist = artist;
  t.title = title;
  return t;
}

TEST(EnrichOne, GuessedNamesAndMissingArtist) {
  FakeLookup fake;
  EnrichmentTrack nova = track("t1", "", "Nova - Glass.mp3");
  nova.path = "/m/x.mp3";
  // The lookup finds nothing, yet the result counts as found because the guess alone gives rows.
  // Artist and title are proposed although only "genre" was asked for.
  Result result = enrich_one(nova, {"genre"}, true, true, fake.world());
  EXPECT_EQ(fake.asked, (std::vector<std::pair<std::string, std::string>>{{"Nova", "Glass"}}));
  // A row holds the field, the track's value, the proposed value, the source, the confidence, a
  // detail and whether it starts ticked.
  const std::vector<ProposalRow> guessed{
      {"artist", std::string(), std::string("Nova"), std::string(kGuessedSource), "probable", "", true},
      {"title", std::string("Nova - Glass.mp3"), std::string("Glass"), std::string(kGuessedSource), "probable", "", true}};
  EXPECT_EQ(result, (Result{"t1", true, "", "", "", guessed}));

  EXPECT_EQ(enrich_one(track("t2", "", "Glass"), {"genre"}, true, true, fake.world()),
            (Result{"t2", false, std::string(kNoArtist)}));
  // A missing title ends with the same message as a missing artist.
  EXPECT_EQ(enrich_one(track("t3", "Nova", ""), {"genre"}, true, true, fake.world()),
            (Result{"t3", false, std::string(kNoArtist)}));
  EXPECT_EQ(enrich_one(track("t4", "Unknown Artist X", "Unknown Title X"), {"genre"}, true, true, fake.world()),
            (Result{"t4", false, std::string(kNotFound)}));
  // Only t1 and t4 reach the lookup; t2 and t3 stop before it for want of a name.
  EXPECT_EQ(fake.calls, 2);
}

// The names guessed from the title or the file are our own facts: with every service out
// of reach they are still proposed, and the lookup's failure is not kept. A guess that
// leaves the title as it was proposes the artist alone.
TEST(EnrichOne, GuessedNamesStayProposedWhenNoServiceAnswers) {
  int calls = 0;
  const World offline{[&calls](const std::string&, const std::string&) -> std::optional<TrackInfo> {
    ++calls;
    throw lookup::ServicesUnreachable();
  }};
  EnrichmentTrack nova = track("u1", "", "Offline Nova - Offline Glass");
  const std::vector<ProposalRow> guessed{
      {"artist", std::string(), std::string("Offline Nova"), std::string(kGuessedSource), "probable", "", true},
      {"title", std::string("Offline Nova - Offline Glass"), std::string("Offline Glass"), std::string(kGuessedSource),
       "probable", "", true}};
  // The lookup's exception is swallowed here: the result is found and carries no error text,
  // because there are guessed rows to show.
  EXPECT_EQ(enrich_one(nova, {"genre"}, true, true, offline), (Result{"u1", true, "", "", "", guessed}));

  EnrichmentTrack from_file = track("u2", "", "Unreached");
  // The file gives "Nobody" and "Unreached". The second equals the present title, so a title row
  // would change nothing and is left out.
  from_file.path = "/music/nobody - unreached.mp3";
  const std::vector<ProposalRow> artist_only{
      {"artist", std::string(), std::string("Nobody"), std::string(kGuessedSource), "probable", "", true}};
  EXPECT_EQ(enrich_one(from_file, {"genre"}, true, true, offline), (Result{"u2", true, "", "", "", artist_only}));

  // With artist and title both known nothing is guessed, so the failure becomes the result, with
  // its message.
  EXPECT_EQ(enrich_one(track("u3", "Known Offline", "Song"), {"genre"}, true, true, offline),
            (Result{"u3", false, std::string(lookup::kServicesUnreachable)}));
  // One lookup for each of the three tracks: a guess that is already made does not spare the call.
  EXPECT_EQ(calls, 3);
}

TEST(EnrichOne, OnlineRows) {
  TrackInfo info{"Summer Hits", "2019", "Blue Room", "House", "Beatport", "https://bp/1"};
  // The year has its own source and confidence, apart from those of the record. Label and album
  // have none, so their rows say "probable".
  info.year_source = "Discogs";
  info.year_confidence = "sûre";
  // Becomes the detail of the year row, "Discogs 2019 · Beatport 2020", so that the user can see
  // where the services disagree.
  info.year_sources = {{"2019", "Discogs"}, {"2020", "Beatport"}};
  info.genre_confidence = "sûre";
  struct Case {
    const char* name;
    EnrichmentTrack track;
    std::vector<std::string> fields;
    bool only_empty, strict;
    TrackInfo info;
    std::vector<ProposalRow> expected;
  };
  const auto with = [](EnrichmentTrack t, auto change) {
    change(t);
    return t;
  };
  // Changes a copy, so one case's edits don't leak into the next.
  const auto tweak = [&info](auto change) {
    TrackInfo copy = info;
    change(copy);
    return copy;
  };
  int n = 0;
  // Numbers the artists ("A1", "B2", ...) so that each case has names of its own; with a repeated
  // name the lookup cache would return the info of an earlier case.
  const auto fresh = [&n](const char* artist) { return track("id", artist + std::to_string(++n), "Song"); };
  // only_empty drops a row whose field already has a value, and strict drops an "approximative"
  // one, which without strict is shown unticked. A value equal to the track's gives no row. The
  // digit limit for years comes from the 64-bit number: 100000000000000000 fits, but
  // 9999999999999999999 is above its maximum of about 9.2 * 10^18.
  const Case cases[] = {
      {"all four", fresh("A"), {"genre", "year", "label", "album"}, true, true, info,
       {{"genre", std::string(), std::string("House"), "Beatport", "sûre", "", true},
        {"year", std::int64_t{0}, std::int64_t{2019}, "Discogs", "sûre", "Discogs 2019 · Beatport 2020", true},
        {"label", std::string(), std::string("Blue Room"), "Beatport", "probable", "", true},
        {"album", std::string(), std::string("Summer Hits"), "Beatport", "probable", "", true}}},
      {"same year", with(fresh("B"), [](EnrichmentTrack& t) { t.year = 2019; }), {"year"}, false, true, info, {}},
      {"year not digits", fresh("C"), {"year"}, true, true, tweak([](TrackInfo& i) { i.year = "2019-05"; }), {}},
      {"only empty keeps House", with(fresh("D"), [](EnrichmentTrack& t) { t.genre = "House"; }), {"genre"}, true, true,
       tweak([](TrackInfo& i) { i.genre = "Techno"; }), {}},
      {"not only empty", with(fresh("E"), [](EnrichmentTrack& t) { t.genre = "House"; }), {"genre"}, false, true,
       tweak([](TrackInfo& i) { i.genre = "Techno"; }),
       {{"genre", std::string("House"), std::string("Techno"), "Beatport", "sûre", "", true}}},
      {"approximative strict", fresh("F"), {"genre"}, true, true,
       tweak([](TrackInfo& i) { i.genre_confidence = "approximative"; }), {}},
      {"approximative lenient", fresh("G"), {"genre"}, true, false,
       tweak([](TrackInfo& i) { i.genre_confidence = "approximative"; }),
       {{"genre", std::string(), std::string("House"), "Beatport", "approximative", "", false}}},
      {"probable year unticked", fresh("H"), {"year"}, true, true,
       tweak([](TrackInfo& i) {
         // A "probable" year starts unticked, although a "probable" label or album starts ticked.
         // With no list of sources, the detail falls back to the year's source alone.
         i.year_confidence = "probable";
         i.year_sources.clear();
       }),
       {{"year", std::int64_t{0}, std::int64_t{2019}, "Discogs", "probable", "Discogs", false}}},
      // Each field is set against the track's own value of that field.
      {"each field against its own", with(fresh("J"), [](EnrichmentTrack& t) {
         // Four different old values, so a row that compared or showed another field's value would
         // be noticed.
         t.genre = "Old Genre";
         t.label = "Old Label";
         t.album = "Old Album";
         t.year = 2001;
       }), {"genre", "year", "label", "album"}, false, true, info,
       {{"genre", std::string("Old Genre"), std::string("House"), "Beatport", "sûre", "", true},
        {"year", std::int64_t{2001}, std::int64_t{2019}, "Discogs", "sûre", "Discogs 2019 · Beatport 2020", true},
        {"label", std::string("Old Label"), std::string("Blue Room"), "Beatport", "probable", "", true},
        {"album", std::string("Old Album"), std::string("Summer Hits"), "Beatport", "probable", "", true}}},
      // What the services did not give never replaces what the track has.
      {"nothing found replaces nothing", with(fresh("K"), [](EnrichmentTrack& t) {
         // With only_empty and strict both off, neither can hold a row back: what stops them is
         // that the values are empty or, for the year, not all digits.
         t.genre = "House";
         t.label = "Label";
         t.album = "Album";
         t.year = 2001;
       }), {"genre", "year", "label", "album"}, false, false, tweak([](TrackInfo& i) {
         i.genre.clear();
         i.label.clear();
         i.album.clear();
         i.year = "2019-05";
       }), {}},
      // A year is plain ASCII digits that a whole number holds: 18 digits at most.
      {"year of 18 digits", fresh("L"), {"year"}, true, true, tweak([](TrackInfo& i) { i.year = "100000000000000000"; }),
       {{"year", std::int64_t{0}, std::int64_t{100000000000000000}, "Discogs", "sûre", "Discogs 2019 · Beatport 2020",
         true}}},
      {"year of 19 digits", fresh("M"), {"year"}, true, true,
       tweak([](TrackInfo& i) { i.year = "9999999999999999999"; }), {}},
      {"empty year", with(fresh("N"), [](EnrichmentTrack& t) { t.year = 2001; }), {"year"}, false, true,
       tweak([](TrackInfo& i) { i.year.clear(); }), {}},
      {"fields in the order given", fresh("I"), {"album", "label"}, true, true, info,
       {{"album", std::string(), std::string("Summer Hits"), "Beatport", "probable", "", true},
        {"label", std::string(), std::string("Blue Room"), "Beatport", "probable", "", true}}},
  };
  for (const auto& c : cases) {
    FakeLookup fake;
    fake.answer = c.info;
    const Result result = enrich_one(c.track, c.fields, c.only_empty, c.strict, fake.world());
    // Holds for the cases without rows too: found says that the lookup gave an answer, not that
    // there is something to propose.
    EXPECT_TRUE(result.found) << c.name;
    EXPECT_EQ(result.source, "Beatport") << c.name;
    EXPECT_EQ(result.url, "https://bp/1") << c.name;
    EXPECT_EQ(result.proposals, c.expected) << c.name;
  }
  // With no source for the record itself, the result names the source of the year. It is still
  // found although the genre is empty and no row comes out.
  FakeLookup year_only;
  TrackInfo dated{"", "2016", "", "", "", ""};
  dated.year_source = "la mise en ligne YouTube";
  year_only.answer = dated;
  const Result result = enrich_one(track("y", "Year Only Artist", "Song"), {"genre"}, true, true, year_only.world());
  EXPECT_EQ(result.source, "la mise en ligne YouTube");
  EXPECT_TRUE(result.proposals.empty());
  // A field name that is not known is an error of the caller and throws; it is not passed over
  // like a field without a value.
  EXPECT_THROW(enrich_one(track("z", "A", "B"), {"bpm"}, true, true, year_only.world()), std::invalid_argument);
}

}  // namespace
}  // namespace tessera::enrich
