// The advisor's rules at their thresholds, card ids, the assembly order and the summary.
#include <gtest/gtest.h>

#include "tessera/insights/advisor.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace advisor = tessera::advisor;
using insights_testing::Maker;
using nlohmann::ordered_json;

// Stands in for the check that a track's file exists, so the duplicate rule does not depend on the
// disk of the machine running the tests.
bool always(const std::string&) { return true; }

// printf 'duplicates|1187|205' | sha1sum
const std::string kDuplicatesDigest = "330ccfd0368a";

// Keeps the order of the cards, so a comparison of titles also checks how they are sorted.
std::vector<std::string> titles(const std::vector<advisor::Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.title);
  return out;
}

// A playlist `id` named `name` holding the tracks "<prefix>0".."<prefix>n-1" (made when absent).
void fill(Maker& m, const std::string& id, const std::string& name, const std::string& prefix, int n, int from = 0) {
  // The playlist is created on the first call only. A later call with the same id adds more tracks
  // to it and ignores the name, which the overlap test uses to mix shared and separate tracks.
  if (std::none_of(m.lib.playlists.begin(), m.lib.playlists.end(), [&](const auto& p) { return p.id == id; })) {
    m.playlist(id, name, "F");
  }
  std::vector<std::string> ids;
  for (int i = from; i < from + n; ++i) {
    const std::string t = prefix + std::to_string(i);
    // A track that exists already is left as it is. Tests can therefore create tracks with a
    // genre, bit rate or play count first and file them with this function, and two playlists
    // filled with the same prefix share their tracks.
    if (!m.lib.tracks.contains(t)) m.track({.id = t, .title = "T" + t});
    ids.push_back(t);
  }
  m.put(id, ids);
}

TEST(Advisor, CardIdsDependOnTheRuleAndTheSetOfParts) {
  // The parts are put in text order before hashing, where "1187" comes before "205", so the id
  // does not depend on the order in which a rule found the tracks.
  const std::string id = advisor::advice_id("duplicates", {"205", "1187"});
  EXPECT_EQ(id.size(), std::string("duplicates-").size() + 12);
  EXPECT_EQ(id.rfind("duplicates-", 0), 0u);
  EXPECT_EQ(id, advisor::advice_id("duplicates", {"1187", "205"}));
  EXPECT_NE(id, advisor::advice_id("duplicates", {"1187", "205", "3"}));
  EXPECT_NE(id, advisor::advice_id("sound_twins", {"1187", "205"}));
  // The first 12 hex digits of the SHA-1 of "duplicates|1187|205" (as sha1sum gives it).
  EXPECT_EQ(id, "duplicates-" + kDuplicatesDigest);
  // An unknown rule name throws and gives no card, so a new rule has to be registered before it
  // can make one.
  EXPECT_THROW(advisor::make_card("nothing", {}, "", "", {}), std::out_of_range);
}

TEST(Advisor, DuplicatesCardsCountPlacesAndLines) {
  // Two groups share a title and artist each. In the first, k has more plays and is kept while o
  // sits in both playlists; in the second, neither copy is filed anywhere.
  const auto lib = Maker()
                       .track({.id = "k", .title = "Song", .artist = "Alpha", .plays = 3})
                       .track({.id = "o", .title = "Song", .artist = "Alpha"})
                       .track({.id = "x", .title = "Solo", .artist = "Beta", .plays = 1})
                       .track({.id = "y", .title = "Solo", .artist = "Beta"})
                       .playlist("P1", "Un")
                       .playlist("P2", "Deux")
                       .put("P1", {"k", "o"})
                       .put("P2", {"o"})
                       .done();
  const auto cards = advisor::duplicates_advice(lib, always);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].title, "Alpha – Song : 2 copies");
  EXPECT_EQ(cards[0].detail,
            "Garder la copie conseillée (le plus de lectures comptées par Rekordbox (3 contre 0)) ; les autres occupent "
            "encore 2 rangements.");
  EXPECT_EQ(cards[0].action, ordered_json::parse(R"({"type": "merge", "keep": "k", "others": ["o"], "filed": 2})"));
  // Three fits the changes needed: o leaves P1, where k already is, and in P2 o leaves and k is
  // added. "filed" in the action counts only the 2 places that o occupies.
  EXPECT_EQ(cards[0].lines, 3);
  EXPECT_EQ(cards[0].track_ids, (std::vector<std::string>{"k", "o"}));
  EXPECT_EQ(cards[0].id, advisor::advice_id("duplicates", {"o", "k"}));
  EXPECT_EQ(cards[1].detail,
            "Garder la copie conseillée (le plus de lectures comptées par Rekordbox (1 contre 0)) ; les autres ne sont "
            "dans aucune playlist : à retirer de la collection.");
  // With no playlist holding the other copy there is nothing to change, so the count is zero
  // although the card still appears.
  EXPECT_EQ(cards[1].lines, 0);
  // A card that concerns no single playlist leaves the key out of its JSON; it is not written as
  // null.
  EXPECT_EQ(advisor::to_json(cards[1]).dump().find("playlist_id"), std::string::npos);

  // 130 pairs would make 130 cards; the rule stops at 120.
  Maker many;
  for (int i = 0; i < 130; ++i) {
    many.track({.id = "a" + std::to_string(i), .title = "Song " + std::to_string(i), .artist = "A"});
    many.track({.id = "b" + std::to_string(i), .title = "Song " + std::to_string(i), .artist = "A"});
  }
  EXPECT_EQ(advisor::duplicates_advice(many.done(), always).size(), 120u);
}

TEST(Advisor, SoundTwinsSkipKnownGroupsAndKeepTheMorePlayedCopy) {
  const auto lib = Maker()
                       .track({.id = "1", .title = "One", .artist = "A", .plays = 5, .bitrate = 128})
                       .track({.id = "2", .title = "Two", .plays = 2, .bitrate = 320})
                       .track({.id = "3", .title = "Three", .plays = 1})
                       .track({.id = "4", .title = "Four", .plays = 1})
                       .playlist("P", "P")
                       .put("P", {"3"})
                       .done();
  // Five identical vectors make each pair a perfect match, and equal durations keep length from
  // separating them. Only the known groups and the library can then rule a pair out.
  tessera::anlz::Matrix vectors(5, 64);
  vectors.setZero();
  for (int r = 0; r < 5; ++r) vectors(r, 0) = 1.0f;
  base::OrderedMap<double> seconds;
  for (const char* id : {"1", "2", "3", "4", "gone"}) seconds.insert_or_assign(id, 300.0);
  // "gone" is in the index but not in the library, so it must not appear in a card.
  const tessera::anlz::SoundIndex index({"1", "2", "3", "4", "gone"}, vectors, {}, seconds);
  // Tracks 1 and 2 are already grouped as duplicates. Four library tracks make six pairs, and
  // leaving this one out gives the five expected below.
  const std::vector<tessera::duplicates::Group> known = {{"1", {"1", "2"}, "", {}}};
  const auto cards = advisor::sound_twins_advice(lib, &index, known);
  std::vector<std::vector<std::string>> pairs;
  // Dereferencing is allowed only because the cards of this rule carry track ids; the field is
  // optional on a card.
  for (const auto& c : cards) pairs.push_back(*c.track_ids);
  EXPECT_EQ(pairs, (std::vector<std::vector<std::string>>{{"1", "3"}, {"1", "4"}, {"2", "3"}, {"2", "4"}, {"3", "4"}}));
  EXPECT_EQ(cards[0].title, "A – One ≈ Three");
  // Plays decide before bit rate: the kept copy has 5 plays at 128 kbit/s, although the other is
  // encoded at a higher rate.
  EXPECT_EQ(cards[0].detail,
            "Même son à 100.0 % (empreinte Rekordbox), durées voisines : c'est le même enregistrement. Garder « A – One » "
            "(5 lectures, 128 kbit/s) ; l'autre occupe 1 rangement.");
  // Track 3 is in one playlist where track 1 is not, so one removal and one addition are needed.
  EXPECT_EQ(cards[0].lines, 2);
  // Equal plays and bit rates keep the first of the pair; the other in no playlist.
  EXPECT_EQ(cards[4].action, ordered_json::parse(R"({"type": "merge", "keep": "3", "others": ["4"], "filed": 0})"));
  EXPECT_NE(cards[4].detail.find("(1 lecture, 320 kbit/s) ; l'autre occupe 0 rangement."), std::string::npos);
  // A library without a sound index is a normal state, passed as a null pointer, and yields no
  // cards.
  EXPECT_TRUE(advisor::sound_twins_advice(lib, nullptr, {}).empty());
}

// The overlap is the number of shared tracks over the tracks in either playlist. For 12 and 12
// with 9 shared that is 9 / 15 = 60 %, just enough, while 8 shared gives 8 / 16 = 50 % and no
// card. Two identical playlists of 7 get none either, because they are too small. For 10 and 16
// with 10 shared, 10 / 16 = 62.5 % is shown as 62, and the smaller has nothing to add.
TEST(Advisor, TwinsAtTheirShareAndSize) {
  struct Case {
    int first_size;
    int second_size;
    int shared;
    // No value means that the row expects no card.
    std::optional<std::string> title;
    std::string detail;
  } cases[] = {
      {12, 12, 9, "« A » et « B » se recouvrent à 60 %",
       "9 morceaux en commun. Fusionner la plus petite dans la plus grande (3 ajouts), puis la supprimer."},
      {12, 12, 8, std::nullopt, ""},
      {10, 16, 10, "« A » et « B » se recouvrent à 62 %",
       "10 morceaux en commun. Fusionner la plus petite dans la plus grande (0 ajouts), puis la supprimer."},
      {9, 9, 8, "« A » et « B » se recouvrent à 80 %",
       "8 morceaux en commun. Fusionner la plus petite dans la plus grande (1 ajout), puis la supprimer."},
      {7, 7, 7, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Maker m;
    m.folder("F", "Dossier");
    // In the first row this gives both playlists s0 to s8, and the separate prefixes a and b add
    // three tracks to each. A playlist wholly inside the other calls the second fill with a count
    // of zero, which adds nothing.
    fill(m, "1200", "A", "s", c.shared);
    fill(m, "1200", "A", "a", c.first_size - c.shared);
    fill(m, "87", "B", "s", c.shared);
    fill(m, "87", "B", "b", c.second_size - c.shared);
    const auto cards = advisor::twins_advice(m.done(), {"1200", "87"});
    ASSERT_EQ(cards.size(), c.title ? 1u : 0u) << c.shared;
    if (!c.title) continue;
    EXPECT_EQ(cards[0].title, *c.title);
    EXPECT_EQ(cards[0].detail, c.detail);
    // The ids are compared as text, so "1200" precedes "87" although the number is larger. In the
    // row with 10 and 16 tracks the size alone makes A the smaller.
    EXPECT_EQ(cards[0].playlist_id, "1200");  // equal sizes: the first in text order is the smaller
    EXPECT_EQ(cards[0].action["then_delete"], "1200");
    // The count on the card has to agree with the list of operations that the action would carry
    // out.
    EXPECT_EQ(cards[0].lines, static_cast<std::int64_t>(cards[0].action["ops"].size()));
  }
}

TEST(Advisor, EmptyNamesAndBigPlaylists) {
  Maker m;
  // Three tracks make a card and four do not, so the pair "w" and "four" marks the limit of the
  // rule.
  m.folder("F", "Dossier ").playlist("w", "Warm up").playlist("four", "Four").playlist("z", "Zero");
  // "ev" is handed to the rule as an exception below. The playlist with id 100000 is empty too,
  // yet is expected in neither list of titles.
  m.playlist("ev", "Event").playlist("100000", "Special").playlist("n1", "  Deep   House ").playlist("n2", "   ");
  m.playlist("n3", "Deep\u00A0House").playlist("n4", "Trailing ");
  fill(m, "w", "Warm up", "w", 3);
  fill(m, "four", "Four", "f", 4);
  fill(m, "big", "Techno", "t", 301);
  // The same prefix reuses t0 to t299 from the playlist above; 300 tracks are still accepted and
  // 301 are too many.
  fill(m, "ok", "Fine", "t", 300);
  const auto lib = m.done();
  // Titles quote the stored name untouched, blanks included. "ev" and "n4" are missing because the
  // second argument excludes them.
  EXPECT_EQ(titles(advisor::empty_advice(lib, {"ev", "n4"})),
            (std::vector<std::string>{"« Warm up » : 3 morceaux", "« Zero » : 0 morceau", "«   Deep   House  » : 0 morceau",
                                      "«     » : 0 morceau", "« Deep\u00A0House » : 0 morceau"}));
  const auto names = advisor::names_advice(lib, {"n4"});
  // Folders are checked as well as playlists. Outer blanks go, inner runs shrink to one blank, and
  // a no-break space counts as a blank. The name made of blanks alone gets no card, since cleaning
  // would leave it empty.
  EXPECT_EQ(titles(names), (std::vector<std::string>{"« Dossier  » → « Dossier »", "«   Deep   House  » → « Deep House »",
                                                     "« Deep\u00A0House » → « Deep House »"}));
  // The action carries the old name exactly as stored, so whoever applies it can tell whether the
  // playlist was renamed in the meantime.
  EXPECT_EQ(names[1].action["ops"][0],
            ordered_json::parse(R"({"op": "rename", "playlist": "n1", "expected_name": "  Deep   House ", "name": "Deep House"})"));
  const auto big = advisor::big_advice(lib, {"big", "ok"});
  EXPECT_EQ(titles(big), (std::vector<std::string>{"« Techno » : 301 morceaux"}));
  EXPECT_EQ(big[0].action, ordered_json::parse(R"({"type": "filter", "playlist": "big", "quick": ""})"));
  // Size is judged only for the playlists passed in; an empty set yields nothing, however large
  // the playlists are.
  EXPECT_TRUE(advisor::big_advice(lib, {}).empty());
}

TEST(Advisor, QualityFieldsAndStaleRules) {
  Maker m;
  m.folder("F", "Dossier");
  m.playlist("Q", "quality");
  // q1, q2 and q6 are the ones below 320. q3 sits on the limit, and q4 has a bit rate of 0, which
  // is not taken as a low one. q5 and q7 are skipped for their file extension, whatever its case,
  // and q8 because it has no facts.
  m.track({.id = "q1", .title = "a", .bitrate = 256}).track({.id = "q2", .title = "b", .bitrate = 319});
  m.track({.id = "q3", .title = "c", .bitrate = 320}).track({.id = "q4", .title = "d", .bitrate = 0});
  m.track({.id = "q5", .title = "e", .bitrate = 192, .path = "/m/e.FLAC"}).track({.id = "q6", .title = "f", .bitrate = 192, .path = "/m/f.m4a"});
  m.track({.id = "q7", .title = "g", .bitrate = 192, .path = "/m/g.aiff"}).track({.id = "q8", .title = "h", .bitrate = 100, .facts = false});
  m.put("Q", {"q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8"});
  const auto quality = advisor::quality_advice(m.done(), {"Q"});
  ASSERT_EQ(quality.size(), 1u);
  EXPECT_EQ(quality[0].title, "« quality » : 3 morceaux sous 320 kbit/s");
  // The eight includes the tracks that could not be flagged, so the share refers to the whole
  // playlist.
  EXPECT_EQ(quality[0].detail.substr(0, 7), "3 sur 8");
  EXPECT_EQ(quality[0].track_ids, (std::vector<std::string>{"q1", "q2", "q6"}));

  Maker f;
  f.folder("F", "Dossier");
  for (int i = 0; i < 30; ++i) {
    // The gaps do not overlap: f0 to f4 lack a genre and f25 to f29 lack a key. The card can thus
    // be checked for counting each field by itself.
    f.track({.id = "f" + std::to_string(i), .title = "t", .genre = i < 5 ? "" : "House", .energy = 5, .year = 2000,
             .key = i >= 25 ? "" : "1A"});
  }
  // The tracks exist by now, so this call only files them and their fields stay as set above.
  fill(f, "thirty", "Thirty", "f", 30);
  const auto fields = advisor::fields_advice(f.done(), {"thirty"}, true);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].title, "« Thirty » : 5 sans style, 5 sans tonalité");
  // Both gaps count five, and the tie goes to the genre filter. The track ids then cover those
  // five alone, not the ten tracks with some gap.
  EXPECT_EQ(fields[0].action["quick"], "no_genre");
  EXPECT_EQ(fields[0].track_ids->size(), 5u);
  EXPECT_NE(fields[0].detail.find("« Modifier… » corrige une sélection d'un coup ; « Mesurer l'intensité » la complète."),
            std::string::npos);
  // The last argument changes only the advice in the text: true offers the measuring of intensity,
  // false points to another program for key and energy.
  EXPECT_NE(advisor::fields_advice(f.done(), {"thirty"}, false)[0].detail.find("Mixed In Key fournit tonalité et énergie."),
            std::string::npos);

  // Seven tracks are too few even if none was played. From eight on the limit is 80 %, and 7 of 10
  // stays below it. Halves round to the even number: 7 / 8 = 87.5 % shows 88, while 33 / 40 = 82.5
  // % shows 82.
  struct Stale {
    int size;
    int unplayed;
    std::optional<std::string> title;
  } stales[] = {{7, 7, std::nullopt}, {10, 8, "« S » : 80 % jamais lus"}, {10, 7, std::nullopt},
                {8, 7, "« S » : 88 % jamais lus"}, {40, 33, "« S » : 82 % jamais lus"}};
  for (const auto& s : stales) {
    Maker st;
    st.folder("F", "Dossier");
    for (int i = 0; i < s.size; ++i) st.track({.id = "s" + std::to_string(i), .title = "t", .plays = i < s.unplayed ? 0 : 2});
    fill(st, "S", "S", "s", s.size);
    const auto cards = advisor::stale_advice(st.done(), {"S"});
    EXPECT_EQ(cards.size(), s.title ? 1u : 0u) << s.size << " " << s.unplayed;
    // The size check above does not end the test when it fails, so the emptiness test guards the
    // access to the first card.
    if (s.title && !cards.empty()) {
      EXPECT_EQ(cards[0].title, *s.title);
    }
  }
}

TEST(Advisor, GenreFillVotesWithMajorities) {
  // Seven tagged tracks are too few even when they agree. With eight, 6 / 8 = 75 % is enough; with
  // ten, 7 reach the limit and 6 do not.
  struct Case {
    int tagged;
    int techno;
    bool card;
  } cases[] = {{7, 7, false}, {8, 6, true}, {10, 7, true}, {10, 6, false}};
  for (const auto& c : cases) {
    Maker m;
    m.folder("F", "Dossier");
    m.track({.id = "none", .title = "Nameless"});
    for (int i = 0; i < c.tagged; ++i) {
      // The minority differs only in its capital letter. The row with 6 of 10 expects no card, so
      // the two spellings vote separately; merged, they would agree completely.
      m.track({.id = "g" + std::to_string(i), .title = "t", .genre = i < c.techno ? "Techno" : "techno"});
    }
    fill(m, "P", "Deep Vibes", "g", c.tagged);
    m.put("P", {"none"});
    // Q holds nothing but the untagged track and so casts no vote, yet it is one of the playlists
    // behind "et d’autres" in the text.
    m.playlist("Q", "Other", "F").put("Q", {"none"});
    const auto cards = advisor::genre_fill_advice(m.done(), {"P", "Q"});
    ASSERT_EQ(cards.size(), c.card ? 1u : 0u) << c.tagged << " " << c.techno;
    if (!c.card) continue;
    EXPECT_EQ(cards[0].title, "Nameless : style « Techno » ?");
    EXPECT_EQ(cards[0].detail,
              "Sans style. Dans « Deep Vibes » et d’autres, plus de 70 % des morceaux étiquetés sont en « Techno ».");
    EXPECT_EQ(cards[0].action,
              ordered_json::parse(R"({"type": "informations", "changes": [{"track": "none", "field": "genre", "expected": "", "value": "Techno"}]})"));
  }
}

TEST(Advisor, OutliersNeedTwoGapsAndVisitPlaylistsByName) {
  Maker m;
  m.folder("F", "Dossier");
  for (const auto& [id, name] : {std::pair{"z", "Zouk"}, std::pair{"a", "afro"}}) {
    for (int i = 0; i < 20; ++i) {
      const std::string t = std::string(id) + std::to_string(i);
      // Twenty equal tracks fix the median tempo at 124, and the two odd ones added below cannot
      // shift it.
      m.track({.id = t, .title = "t", .genre = "House", .bpm = 124.0, .year = 2015});
    }
    fill(m, id, name, id, 20);
    const std::string far = std::string(id) + "far";
    // This track differs in both tempo and genre, which is enough for a card. The next one differs
    // in tempo alone and must not get one.
    m.track({.id = far, .title = "Far", .genre = "Disco", .bpm = 140.0, .year = 2015}).put(id, {far});
    const std::string one = std::string(id) + "one";
    m.track({.id = one, .title = "One", .genre = "House", .bpm = 140.0, .year = 2015}).put(id, {one});
  }
  // Only the copy from Zouk is filed elsewhere, so its text names two other playlists while the
  // card for "afro" ends without that remark.
  m.playlist("O1", "o1").playlist("O2", "o2").put("O1", {"zfar"}).put("O2", {"zfar"});
  const auto cards = advisor::outlier_advice(m.done(), {"z", "a"}, {}, "2025-03-31");
  ASSERT_EQ(cards.size(), 2u);
  // Playlists are visited in plain character order of their names, where the capital Z comes
  // before the small a. Sorting by id or ignoring case would put "afro" first.
  EXPECT_EQ(cards[0].title, "Far — sortir de « Zouk » ?");
  EXPECT_EQ(cards[0].detail,
            "Tempo 140 BPM, loin de la médiane de la playlist (124 BPM) ; Style « Disco » : 1 morceau sur 22 dans cette "
            "playlist. Jamais lu, dans la collection depuis longtemps, encore dans 2 autres playlists.");
  EXPECT_EQ(cards[1].playlist_id, "a");
  EXPECT_TRUE(cards[1].detail.ends_with("longtemps."));
}

TEST(Advisor, UnsortedFollowsTheMetadataPick) {
  Maker m;
  m.folder("F", "Dossier");
  for (int i = 0; i < 10; ++i) {
    // All ten tracks match the new one in genre, tempo and year, so its neighbours are all filed
    // in the same playlist and the share is 100 %.
    m.track({.id = "h" + std::to_string(i), .title = "House " + std::to_string(i), .genre = "House", .bpm = 124.0, .year = 2015});
  }
  fill(m, "H", "Deep", "h", 10);
  m.track({.id = "new", .title = "New", .genre = "House", .bpm = 124.0, .year = 2015});
  // The new track is in a playlist, but E is passed as an event below, and being in an event does
  // not count as being filed.
  m.playlist("E", "Event").put("E", {"new"});
  const auto cards = advisor::unsorted_advice(m.done(), {"H"}, {"E"});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "New → « Deep »");
  // Only the start is compared, because the sentence continues with example titles.
  EXPECT_TRUE(cards[0].detail.starts_with(
      "Dans aucune playlist de rangement. 100 % de ses voisins (même style, tempo, énergie, époque) y sont rangés : "));
  EXPECT_EQ(cards[0].action, ordered_json::parse(R"({"type": "playlists", "ops": [{"op": "add", "playlist": "H", "track": "new"}]})"));
}

TEST(Advisor, AdviseGradesCardsAndSummaryCountsEveryRule) {
  Maker m;
  // The names differ in case and accent on purpose, to test the sorting of titles. No targets are
  // passed to advise, so only the rules on duplicates and on small playlists produce cards here.
  m.playlist("zk", "zouk").playlist("af", "Afro").playlist("et", "Été").playlist("zz", "Zouk");
  m.track({.id = "1", .title = "Song", .artist = "A"}).track({.id = "2", .title = "Song", .artist = "A"});
  m.put("zk", {"1", "2"}).put("af", {"1"});
  const auto lib = m.done();
  const auto cards = advisor::advise(lib, {}, {}, "2025-03-31", always);
  // Titles compare case-folded ("0" before "2"); accents stay, so « Été » comes after « Zouk ».
  EXPECT_EQ(titles(cards), (std::vector<std::string>{"A – Song : 2 copies", "« Afro » : 1 morceau",
                                                     "« Zouk » : 0 morceau", "« zouk » : 2 morceaux",
                                                     "« Été » : 0 morceau"}));
  const auto counts = advisor::summary(cards);
  // The summary lists a rule even when it has no card, so positions 0 and 6 below follow the fixed
  // rule order and not the order of the cards.
  ASSERT_EQ(counts.size(), 12u);
  EXPECT_EQ(counts[0], (advisor::SummaryEntry{"duplicates", "Doublons", 1, "warn"}));
  EXPECT_EQ(counts[6], (advisor::SummaryEntry{"empty", "Playlists vides", 4, "info"}));
  std::vector<std::string> order;
  // Without cards the full list still comes back with zero counts, which lets a caller show the
  // rules in a stable order.
  for (const auto& e : advisor::summary({})) {
    order.push_back(e.rule);
    EXPECT_EQ(e.count, 0);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"duplicates", "sound_twins", "unsorted", "outlier", "genre_fill", "twins",
                                             "empty", "names", "quality", "fields", "stale", "big"}));
  EXPECT_TRUE(advisor::advise(Maker().done(), {}, {}, "2025-03-31").empty());
}

}  // namespace
