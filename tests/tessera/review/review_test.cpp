// The playlist profile card on small in-memory libraries (spreads, buckets, tempo gaps,
// counts, outliers from the pruning, no track named) and the playlist review over a fake
// model: the exact request, the answer's advice, mark and assessment, and its rejections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "tessera/insights/pruning.hpp"
#include "tessera/review/review.hpp"

namespace tessera::review {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using playlists::Track;
using rekordbox::FileInfo;
using rekordbox::Playlist;

// The tests compare the card and the review as text. This also pins the order of the members and
// the difference between 16 and 16.0, which equality between JSON values would let through.
std::string text(const ordered_json& value) { return base::jsontext::dump(value, base::jsontext::stored_utf8()); }

// playlists may name the same playlist twice, as track "d" does further down. facts left at its
// default stands for a track whose file tells nothing.
struct Member {
  Track track;
  std::vector<std::string> playlists;
  FileInfo facts{};
};
// Spreads each member over three maps that share the track id as key. A second member with the
// same id would replace the first without an error.
Library make_library(std::vector<Playlist> playlists, const std::vector<Member>& members) {
  Library library;
  library.playlists = std::move(playlists);
  for (const auto& m : members) {
    library.tracks.insert_or_assign(m.track.id, m.track);
    library.memberships.insert_or_assign(m.track.id, m.playlists);
    library.files.insert_or_assign(m.track.id, m.facts);
  }
  return library;
}

// "Soirées" 2 in folder "Clubs" 1; "Autre" 3 and "Encore" 4 at the top; "Mariage" 6 in
// folder "Events" 5.
std::vector<Playlist> tree() {
  // Nothing in the tree says that "Mariage" is an event: the tests say so by passing "6" in the
  // third argument of profile.
  return {{.id = "1", .name = "Clubs", .parent_id = "root", .is_folder = true},
          {.id = "2", .name = "Soir\u00e9es", .parent_id = "1"},
          {.id = "3", .name = "Autre", .parent_id = "root"},
          {.id = "4", .name = "Encore", .parent_id = "root"},
          {.id = "5", .name = "Events", .parent_id = "root", .is_folder = true},
          {.id = "6", .name = "Mariage", .parent_id = "5"}};
}

// ---------------------------------------------------------------------------
// The card's parts

TEST(Spread, RoundsTheEndsAndTheMedianHalvesToEven) {
  struct Case {
    std::vector<double> values;
    std::string expected;
  };
  // With an even number of values the median is the mean of the two middle ones, then rounded: 120
  // and 125 give 122.5, hence 122; 4 and 5 give 4.5, hence 4; 5 and 6 give 5.5, hence 6. The ends
  // follow the same rule: 2.5 becomes 2, 89.5 becomes 90. No value gives an empty object, not
  // zeros.
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{125.0, 120.0}, R"({"min": 120, "mediane": 122, "max": 125, "renseignes": 2})"},
      {{4, 5}, R"({"min": 4, "mediane": 4, "max": 5, "renseignes": 2})"},
      {{6, 5}, R"({"min": 5, "mediane": 6, "max": 6, "renseignes": 2})"},
      {{2.5, 3.5, 90.5}, R"({"min": 2, "mediane": 4, "max": 90, "renseignes": 3})"},
      {{89.5}, R"({"min": 90, "mediane": 90, "max": 90, "renseignes": 1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(spread(c.values)), c.expected);
}

// A bucket includes its lower edge and excludes its upper one: 89 falls in "0-90", 90 in "90-100",
// 149 in "140-150" and 150 in "150+". A value below the first edge counts nowhere, and buckets
// without a value are left out. Since the labels are sorted as text, "90-100" comes after "150+".
TEST(Buckets, CountEachValueUnderItsLabelInTextOrder) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> values;
    // A span does not own its edges: it must point to an array that outlives the case, as the
    // three constants do.
    std::span<const std::int64_t> edges;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tempo edges",
       {89, 90, 149, 150, 100, 200},
       TEMPO_EDGES,
       R"({"0-90": 1, "100-110": 1, "140-150": 1, "150+": 2, "90-100": 1})"},
      {"energies", {1, 2, 9, 10, 5}, ENERGY_EDGES, R"({"1-3": 2, "5-7": 1, "9+": 2})"},
      {"years",
       {1990, 2022, 2023, 2025, 1900},
       YEAR_EDGES,
       R"({"1900-1990": 1, "1990-2000": 1, "2020-2023": 1, "2023+": 2})"},
      {"a year before 1900 counts nowhere", {1899, 1066}, YEAR_EDGES, "{}"},
      {"nothing", {}, TEMPO_EDGES, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(buckets(c.values, c.edges)), c.expected) << c.name;
}

// Fewer than three tempos give no result. Otherwise the values are sorted and each pair of
// neighbours is compared directly and with the slower one doubled, the smaller distance being
// kept. For 70, 124, 128 that gives 16 and 4, so 16; for 70, 140, 141 it gives 0 and 1, so 1. The
// result is rounded to one decimal, halves to even: 0.25 becomes 0.2 and 0.75 becomes 0.8.
TEST(TempoGaps, TakeTheLargestDistanceBetweenSortedNeighbours) {
  struct Case {
    std::vector<double> bpms;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {{120, 128}, std::nullopt},  {{}, std::nullopt},
      {{124, 124, 124}, 0.0},      {{128, 70, 124}, 16.0},  // 70 and 124: |2 x 70 - 124|, not 54
      {{70, 140, 141}, 1.0},                                // a double tempo is close
      {{100, 100.25, 100.5}, 0.2}, {{100, 100.75, 101}, 0.8},
  };
  for (const auto& c : cases) EXPECT_EQ(tempo_gaps(c.bpms), c.expected);
  // A gap of zero must stay a floating number in the card. The text is compared because 0 and 0.0
  // are equal as JSON numbers.
  EXPECT_EQ(text(ordered_json(*tempo_gaps({124, 124, 124}))), "0.0");
}

// ---------------------------------------------------------------------------
// The card

TEST(Profile, AnEmptyPlaylistHasEveryMemberInOrder) {
  // Each kind of member has its own empty form: {} for spreads and distributions, null for the
  // tempo gap, 0 for counts and [] for the outliers. Nothing is left out, so a reader of the card
  // can rely on each key, and the text fixes their order.
  const auto library = make_library(tree(), {});
  EXPECT_EQ(text(profile(library, "2", {"6"}, "2025-03-15")),
            R"({"nom": "Soirées", "dossier": "Clubs", "effectif": 0, "tempo": {}, "tempo_repartition": {}, )"
            R"("tempo_ecart_max_entre_voisins": null, "energie": {}, "energie_repartition": {}, "annees": {}, )"
            R"("annees_repartition": {}, "tonalites": {}, "tonalites_renseignees": 0, "styles": {}, )"
            R"("styles_renseignes": 0, "sans_style": 0, "sans_energie": 0, "sans_annee": 0, )"
            R"("lus_au_moins_une_fois": 0, "jamais_lus": 0, "ajoutes_depuis_un_an": 0, "basse_qualite": 0, )"
            R"("dans_plusieurs_playlists": 0, "loin_du_coeur": []})");
}

TEST(Profile, AFolderIsAcceptedAndAnUnknownIdRefused) {
  // The only track is in "2", a playlist inside folder "1". The folder's card still counts 0
  // members: the tracks of the playlists below are not added up. Its dossier is empty because its
  // parent is the root.
  const auto library = make_library(tree(), {{{.id = "t", .title = "x"}, {"2"}}});
  const auto folder = profile(library, "1", {}, "2025-03-15");
  EXPECT_EQ(folder["nom"], "Clubs");
  EXPECT_EQ(folder["dossier"], "");
  EXPECT_EQ(folder["effectif"], 0);
  // The try block, rather than EXPECT_THROW, gives access to the exception, which must carry the
  // id that was asked for.
  try {
    profile(library, "99", {}, "2025-03-15");
    ADD_FAILURE() << "no refusal";
  } catch (const UnknownPlaylist& e) {
    EXPECT_EQ(e.playlist_id(), "99");
  }
}

// Ten members of "Soirées" (2), today 15 March 2025.
Library counted_library() {
  // An empty genre, and a tempo, energy or year of 0, mean that the value is unknown: the card
  // leaves them out of its spreads and counts them in sans_style, sans_energie and sans_annee.
  const auto t = [](const char* id, const char* genre, const char* key, double bpm, int energy, int year) {
    return Track{.id = id,
                 .title = std::string("Titre ") + id,
                 .artist = "Artiste",
                 .genre = genre,
                 .bpm = bpm,
                 .energy = energy,
                 .year = year,
                 .key = key};
  };
  std::vector<Member> members = {
      {t("a", "House", "1A", 120, 4, 1990), {"2"}, {.plays = 3, .bitrate = 320, .added = "2024-03-01"}},
      {t("b", "house", "2A", 125, 5, 2022), {"2", "6"}, {.plays = 0, .bitrate = 319, .added = "2024-02-29"}},
      {t("c", "", "3A", 0, 0, 0), {"2", "3"}, {.bitrate = 0}},
      {t("d", "House", "4A", 89.5, 9, 2023), {"3", "2", "2"}, {.plays = 1, .added = "2025-01-10"}},
      {t("e", "Techno", "5A", 150.4, 10, 1899), {"2", "6", "3"}, {}},
      {t("f", "", "6A", 0, 0, 0), {"2"}, {}},
      {t("g", "", "7A", 0, 0, 0), {"2"}, {}},
      {t("h", "", "8A", 0, 0, 0), {"2"}, {}},
      {t("i", "", "9A", 0, 0, 0), {"2"}, {}},
      {t("outsider", "Jazz", "10A", 100, 1, 2000), {"3"}, {}},
  };
  auto library = make_library(tree(), members);
  // make_library gives each track an entry, even one with default facts. Clearing the map and
  // putting back only the facts that differ from the default makes profile meet tracks that have
  // no entry.
  library.files = {};  // "f" to "i" and "outsider" have no file facts at all
  for (const auto& m : members) {
    if (m.facts != FileInfo{}) library.files.insert_or_assign(m.track.id, m.facts);
  }
  return library;
}

TEST(Profile, CountsTheMembersFactsAsTheyStand) {
  const auto card = profile(counted_library(), "2", {"6"}, "2025-03-15");
  EXPECT_EQ(card["effectif"], 9);  // "d", listed twice, counts once
  // The four known tempos are 89.5, 120, 125 and 150.4. The median is the mean of 120 and 125, so
  // 122.5, rounded to the even 122.
  EXPECT_EQ(text(card["tempo"]), R"({"min": 90, "mediane": 122, "max": 150, "renseignes": 4})");
  EXPECT_EQ(text(card["tempo_repartition"]), R"({"118-124": 1, "124-128": 1, "150+": 1, "90-100": 1})")
      << "89.5 rounds to 90, 150.4 to 150, 120 and 125 fill two more";
  // Doubling does not help here: 2 x 89.5 is 179, which is 59 from 120, so the direct distance of
  // 30.5 is kept. The next neighbours are 5 and 25.4 apart.
  EXPECT_EQ(card["tempo_ecart_max_entre_voisins"], 30.5);  // 89.5 and 120
  EXPECT_EQ(text(card["energie_repartition"]), R"({"3-5": 1, "5-7": 1, "9+": 2})");
  // The years are 1899, 1990, 2022 and 2023, and the mean of the middle two is 2006. The spread
  // takes 1899 in, while the distribution below has no bucket for it and adds up to 3.
  EXPECT_EQ(text(card["annees"]), R"({"min": 1899, "mediane": 2006, "max": 2023, "renseignes": 4})");
  EXPECT_EQ(text(card["annees_repartition"]), R"({"1990-2000": 1, "2020-2023": 1, "2023+": 1})");
  // Nine keys have one track each but only eight are listed: "9A" is cut, while the count on the
  // next line still covers all nine.
  EXPECT_EQ(text(card["tonalites"]), R"({"1A": 1, "2A": 1, "3A": 1, "4A": 1, "5A": 1, "6A": 1, "7A": 1, "8A": 1})");
  EXPECT_EQ(card["tonalites_renseignees"], 9);
  // Styles are counted as written, so "House" and "house" stay apart. The most frequent comes
  // first; on equal counts the order is not that of the text, where "Techno" would come before
  // "house".
  EXPECT_EQ(text(card["styles"]), R"({"House": 2, "house": 1, "Techno": 1})");
  EXPECT_EQ(card["styles_renseignes"], 4);
  EXPECT_EQ(card["sans_style"], 5);
  EXPECT_EQ(card["sans_energie"], 5);
  EXPECT_EQ(card["sans_annee"], 5);
  // Tracks "a" and "d" have plays. The other seven count as never played, whether their count is
  // 0, as for "b", or there are no facts about the file, as for "f".
  EXPECT_EQ(card["lus_au_moins_une_fois"], 2);
  EXPECT_EQ(card["jamais_lus"], 7);
  // For 15 March 2025 the mark is 1 March 2024, itself included. Track "b", added on 29 February
  // 2024, falls just before it, and a track without a date is not counted.
  EXPECT_EQ(card["ajoutes_depuis_un_an"], 2);  // "2024-03-01" and "2025-01-10"
  // 320 is not low, and a bitrate of 0, as on track "c", is not counted as low quality.
  EXPECT_EQ(card["basse_qualite"], 1);         // 319 only
  // "c" and "d" share with "Autre"; "b" only with an event; "e" with an event and "Autre".
  EXPECT_EQ(card["dans_plusieurs_playlists"], 3);
  EXPECT_EQ(card["loin_du_coeur"], ordered_json::array());  // fewer than 10 members
  EXPECT_EQ(card.size(), 23u);
}

// When the playlist under review is itself an event, one other playlist is not enough: "a", in "6"
// and "3", does not count, while "b", also in "4", does. For "Soirées", in the test above, a
// single other playlist that is not an event was enough.
TEST(Profile, ReviewingAnEventPlaylistCountsOnlyTracksOfTwoOtherPlaylists) {
  const auto library = make_library(tree(), {{{.id = "a", .title = "x"}, {"6", "3"}},
                                             {{.id = "b", .title = "y"}, {"6", "3", "4"}},
                                             {{.id = "c", .title = "z"}, {"6"}}});
  EXPECT_EQ(profile(library, "6", {"6"}, "2025-03-15")["dans_plusieurs_playlists"], 1);
}

TEST(Profile, TheDateMarkIsTheFirstDayOfTheMonthAYearBefore) {
  const auto library = make_library(tree(), {{{.id = "a", .title = "x"}, {"2"}, {.added = "2024-01-01"}},
                                             {{.id = "b", .title = "y"}, {"2"}, {.added = "2023-12-31"}}});
  // The mark for 31 January 2025 is 1 January 2024: "a", added that very day, counts, and "b", a
  // day older, does not.
  EXPECT_EQ(profile(library, "2", {}, "2025-01-31")["ajoutes_depuis_un_an"], 1);
  // For December 2024 the mark goes back to 1 December 2023, and both tracks count.
  EXPECT_EQ(profile(library, "2", {}, "2024-12-01")["ajoutes_depuis_un_an"], 2);
}

// Twelve core members at 124 BPM and ten far ones at 170 without energy, year or genre,
// all old and never played: the pruning proposes the ten, the card keeps eight.
TEST(Profile, ShowsAtMostEightOutliersWithTheirGapsOnly) {
  std::vector<Member> members;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "trk-core-" + std::to_string(i);
    members.push_back({{.id = id,
                        .title = "Coeur " + id,
                        .artist = "Secret Artist",
                        .genre = "House",
                        .bpm = 124,
                        .energy = 6,
                        .year = 2015},
                       {"2"},
                       {.added = "2020-01-01"}});
  }
  for (int i = 0; i < 10; ++i) {
    const std::string id = "trk-far-" + std::to_string(i);
    members.push_back({{.id = id, .title = "Loin " + std::to_string(i), .artist = "Secret Artist", .bpm = 170.4},
                       {"2"},
                       {.added = "2020-01-01"}});
  }
  const auto library = make_library(tree(), members);
  // The pruning is called with the same arguments as the card, so its candidates say which
  // outliers to expect and in which order. The assertion on ten also shows that the eight below
  // come from a limit, and makes candidates[i] valid in the loop.
  const auto candidates = pruning::candidates(library, "2", {"6"}, "2025-03-15");
  ASSERT_EQ(candidates.size(), 10u);

  const auto card = profile(library, "2", {"6"}, "2025-03-15");
  const auto& outliers = card["loin_du_coeur"];
  ASSERT_EQ(outliers.size(), 8u);
  for (std::size_t i = 0; i < outliers.size(); ++i) {
    ordered_json gaps = ordered_json::array();
    // The first two reasons of each candidate are left out of the card and the rest become ecarts.
    // For the first outlier one reason remains, the tempo far from the median.
    for (std::size_t r = 2; r < candidates[i].reasons.size(); ++r) gaps.push_back(candidates[i].reasons[r]);
    // The tempo is rounded from 170.4 to 170. An unknown energy or year is null, not 0, while an
    // unknown genre stays an empty text.
    EXPECT_EQ(text(outliers[i]),
              R"({"tempo": 170, "energie": null, "annee": null, "style": "", "ecarts": )" + text(gaps) + "}");
  }
  // The raw string needs its own delimiter: the text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string too early.
  EXPECT_EQ(text(outliers[0]["ecarts"]), R"x(["Tempo 170 BPM, loin de la médiane de la playlist (124 BPM)"])x");

  const std::string dumped = text(card);
  // The fragments cover the ids, both kinds of title and the artist, so a track named anywhere in
  // the card, not only among the outliers, makes the test fail.
  for (const char* name : {"trk-", "Loin", "Coeur", "Secret"}) {
    EXPECT_EQ(dumped.find(name), std::string::npos) << name << " named in " << dumped;
  }
}

// ---------------------------------------------------------------------------
// The review

TEST(ReviewRequest, SendsTheCardAloneUnderTheFixedPrompt) {
  // These checks fix the prompt by its length, its number of lines, its start, two passages and
  // its end. An intended change to its wording needs the figures here changed with it.
  EXPECT_EQ(base::text::length(SYSTEM_PROMPT), 1042u);
  EXPECT_EQ(base::text::splitlines(SYSTEM_PROMPT).size(), 10u);
  // substr counts bytes. The first 32 are plain ASCII, so the cut cannot fall inside an accented
  // letter.
  EXPECT_EQ(SYSTEM_PROMPT.substr(0, 32), "Tu conseilles un DJ (clubs, mari");
  EXPECT_NE(SYSTEM_PROMPT.find("\n \"note\": entier de 1 \u00e0 10, coh\u00e9rence"), std::string::npos);
  EXPECT_NE(SYSTEM_PROMPT.find("loin du c\u0153ur."), std::string::npos);
  EXPECT_EQ(SYSTEM_PROMPT.back(), '.');

  const ordered_json card = {{"nom", "Soir\u00e9es \"chic\""},
                             {"effectif", 3},
                             {"tempo_ecart_max_entre_voisins", 16.0},
                             {"tempo", ordered_json::object()},
                             {"loin_du_coeur", ordered_json::array()}};
  // The user message is the card written as JSON text under a single key. The quotes in the name
  // are escaped once for that inner JSON, accents stay as they are, and 16.0 keeps its decimal.
  const auto request = build_request(card);
  EXPECT_EQ(request["messages"][1]["content"],
            "{\"fiche_de_la_playlist\": {\"nom\": \"Soir\u00e9es \\\"chic\\\"\", \"effectif\": 3, "
            "\"tempo_ecart_max_entre_voisins\": 16.0, \"tempo\": {}, \"loin_du_coeur\": []}}");
  // The messages are removed from a copy so that all the other settings can be compared in one
  // text; a setting added to the request would show up here too.
  auto without_messages = request;
  without_messages.erase("messages");
  EXPECT_EQ(
      text(without_messages),
      R"({"model": "anthropic/claude-sonnet-5.5", "temperature": 0, "max_tokens": 900, "usage": {"include": true}})");
  EXPECT_EQ(text(request["messages"][0]), text(ordered_json{{"role", "system"}, {"content", SYSTEM_PROMPT}}));
  EXPECT_EQ(request["messages"][1].begin().key(), "role");
  EXPECT_EQ(request["messages"][1]["role"], "user");
}

// The depth of the braces decides the JSON type: here choices is a list holding one object. With
// one pair fewer it would be an object, the shape that the "choices not a list" case below uses on
// purpose.
json answer_with(const json& content) { return {{"choices", {{{"message", {{"content", content}}}}}}}; }

// A transport that ignores the request and the key. The answer is captured by value because the
// lambda outlives this function's parameter.
judge::Transport returning(json answer) {
  return [answer](const ordered_json&, const std::string&) { return answer; };
}

// Builds n tips numbered from t0. The extra member "autre" must not appear in the review, which
// keeps only titre, pourquoi and action.
json advice(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"titre", "t" + std::to_string(i)}, {"pourquoi", "p"}, {"action", "a"}, {"autre", 1}});
  }
  return list;
}

// The review looks for a JSON object inside the model's text, so a sentence before or after it
// does no harm. The mark is kept only if it is a whole number from 1 to 10: 0, 11, 7.5 and also
// 7.0, "7" and true give null. A bad mark does not reject the rest of the answer.
TEST(Review, ReadsTheAdviceTheMarkAndTheAssessment) {
  const auto conseil = [](const std::string& titre) {
    return R"({"titre": ")" + titre + R"(", "pourquoi": "p", "action": "a"})";
  };
  // The limit of six applies before the entries that are not objects are dropped: of the eight
  // here, the first six are two texts and four tips, so four remain and t4 is not used.
  const json two_texts_then_objects = [] {
    json list = json::array({"texte", "encore"});
    for (const auto& item : advice(6)) list.push_back(item);
    return list;
  }();
  struct Case {
    const char* name;
    json content;
    std::string expected;
  };
  // Where a text is expected, a missing, null or zero value becomes an empty text, and other
  // values are written out: 5 as "5", true as "True", a list as its JSON. Advice that is not a
  // list counts as no advice. An entry without any usable member is still kept, with three empty
  // texts.
  const std::vector<Case> cases = {
      {"prose around the object",
       "Voici mon avis : {\"bilan\": \"Saine.\", \"conseils\": [], \"note\": 7} Bonne soir\u00e9e.",
       R"({"bilan": "Saine.", "conseils": [], "note": 7})"},
      {"mark 1", json({{"note", 1}}).dump(), R"({"bilan": "", "conseils": [], "note": 1})"},
      {"mark 10", json({{"note", 10}}).dump(), R"({"bilan": "", "conseils": [], "note": 10})"},
      {"mark 0", json({{"note", 0}}).dump(), R"({"bilan": "", "conseils": [], "note": null})"},
      {"mark 11", json({{"note", 11}}).dump(), R"({"bilan": "", "conseils": [], "note": null})"},
      {"mark -3", json({{"note", -3}}).dump(), R"({"bilan": "", "conseils": [], "note": null})"},
      {"mark 7.5", R"({"note": 7.5})", R"({"bilan": "", "conseils": [], "note": null})"},
      {"mark 7.0", R"({"note": 7.0})", R"({"bilan": "", "conseils": [], "note": null})"},
      {"mark as a text", R"({"note": "7"})", R"({"bilan": "", "conseils": [], "note": null})"},
      {"mark true", R"({"note": true})", R"({"bilan": "", "conseils": [], "note": null})"},
      {"no mark", R"({"bilan": "ok"})", R"({"bilan": "ok", "conseils": [], "note": null})"},
      {"eight tips give six", json({{"conseils", advice(8)}}).dump(),
       R"({"bilan": "", "conseils": [)" + conseil("t0") + ", " + conseil("t1") + ", " + conseil("t2") + ", " +
           conseil("t3") + ", " + conseil("t4") + ", " + conseil("t5") + R"(], "note": null})"},
      {"two texts then objects give four", json({{"conseils", two_texts_then_objects}}).dump(),
       R"({"bilan": "", "conseils": [)" + conseil("t0") + ", " + conseil("t1") + ", " + conseil("t2") + ", " +
           conseil("t3") + R"(], "note": null})"},
      {"advice as an object", R"({"bilan": "b", "conseils": {"titre": "x"}, "note": 5})",
       R"({"bilan": "b", "conseils": [], "note": 5})"},
      {"advice as a text", R"({"bilan": "b", "conseils": "x", "note": 5})",
       R"({"bilan": "b", "conseils": [], "note": 5})"},
      {"advice as a number", R"({"bilan": "b", "conseils": 3, "note": 5})",
       R"({"bilan": "b", "conseils": [], "note": 5})"},
      {"advice true", R"({"bilan": "b", "conseils": true, "note": 5})", R"({"bilan": "b", "conseils": [], "note": 5})"},
      {"missing and empty members", R"({"conseils": [{"titre": "x", "pourquoi": null}, {"action": 0}]})",
       R"({"bilan": "", "conseils": [{"titre": "x", "pourquoi": "", "action": ""}, )"
       R"({"titre": "", "pourquoi": "", "action": ""}], "note": null})"},
      {"values that are not texts",
       R"({"bilan": ["a", 1], "conseils": [{"titre": 5, "pourquoi": 2.5, "action": true}]})",
       R"({"bilan": "[\"a\", 1]", "conseils": [{"titre": "5", "pourquoi": "2.5", "action": "True"}], "note": null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(review({{"nom", "x"}}, "cle", returning(answer_with(c.content)))), c.expected) << c.name;
  }
}

// The cases fail at different depths: the answer is no object, choices or the message has the
// wrong shape, the content is not a text, or the text holds no readable object. All end in the
// same rejection, returned as a value, so the caller gets no exception.
TEST(Review, AnUnreadableAnswerIsRejected) {
  struct Case {
    const char* name;
    json answer;
  };
  const std::vector<Case> cases = {
      {"empty content", answer_with("")},
      {"null content", answer_with(nullptr)},
      {"no object in the text", answer_with("Je ne sais pas.")},
      {"a list in the text", answer_with("[1, 2]")},
      {"broken JSON", answer_with("{\"bilan\": ")},
      {"a number as content", answer_with(42)},
      {"no choices", json({{"usage", {{"cost", 0}}}})},
      {"empty choices", json({{"choices", json::array()}})},
      {"choices not a list", json({{"choices", {{"message", {{"content", "{}"}}}}}})},
      {"message not an object", json({{"choices", {{{"message", "{}"}}}}})},
      {"no content", json({{"choices", {{{"message", {{"role", "assistant"}}}}}}})},
      {"not an object", json::array({1})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(review({{"nom", "x"}}, "cle", returning(c.answer))), R"({"rejected": "réponse illisible"})")
        << c.name;
  }
}

// Failures from the subprocess and from the transport carry a kind as their first argument, and
// only that kind reaches the result. The detail ("180 s", "boom") and the status 429 are left out.
// An exception of another type is reported as "Exception".
TEST(Review, AFailedCallNamesOnlyTheFailuresKind) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"time-out", [] { throw base::subprocess::Failure("TimeoutExpired", "180 s"); },
       "appel \u00e9chou\u00e9 : TimeoutExpired"},
      {"no command", [] { throw base::subprocess::Failure("FileNotFoundError", "claude"); },
       "appel \u00e9chou\u00e9 : FileNotFoundError"},
      {"refusal", [] { throw judge::TransportFailure("RuntimeError", "Claude Code a refus\u00e9 la demande"); },
       "appel \u00e9chou\u00e9 : RuntimeError"},
      {"an error status has no code here", [] { throw judge::TransportFailure("HTTPError", "429", 429); },
       "appel \u00e9chou\u00e9 : HTTPError"},
      {"anything else", [] { throw std::runtime_error("boom"); }, "appel \u00e9chou\u00e9 : Exception"},
  };
  for (const auto& c : cases) {
    // Each fail throws, so the return after it is not reached; it only gives the lambda a value
    // for its declared type.
    const auto result = review({{"nom", "x"}}, "cle", [&](const ordered_json&, const std::string&) -> json {
      c.fail();
      return {};
    });
    EXPECT_EQ(result, ordered_json({{"rejected", c.expected}})) << c.name;
  }
}

// Without a transport the review runs Claude Code with the subscription key: a fake
// `claude` on PATH answers, and receives the card's text on its standard input.
TEST(Review, TheDefaultCallGoesThroughClaudeCode) {
  testing_support::TempDir root;
  // HOME points into the temporary folder, so the call does not see the user's own settings. The
  // objects are named so that both variables stay set until the end of the test.
  testing_support::ScopedEnv home("HOME", (root / "home").c_str());
  // The folder of the fake command comes first, so it is found before any installed claude.
  // /usr/bin and /bin stay on the path because the script needs cat.
  testing_support::ScopedEnv path("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str());
  std::filesystem::create_directories(root / "home");
  const auto script = root / "bin" / "claude";
  // The quotes pass through three layers. The C++ literal leaves two backslashes and a quote in
  // the script, printf reduces them to one backslash and a quote, and the JSON reader then sees an
  // escaped quote inside "result". The text in "result" is thus itself the JSON object that the
  // review parses.
  testing_support::write_file(
      script, "#!/bin/sh\ncat > '" + (root / "stdin").string() +
                  "'\nprintf '{\"is_error\": false, \"result\": \"{\\\\\"bilan\\\\\": \\\\\"Saine.\\\\\", "
                  "\\\\\"note\\\\\": 8}\"}'\n");
  ::chmod(script.c_str(), 0755);

  const ordered_json card = {{"nom", "Soir\u00e9es"}, {"effectif", 3}};
  // Neither key nor transport is given, so this goes through the default path down to the process.
  EXPECT_EQ(text(review(card)), R"({"bilan": "Saine.", "conseils": [], "note": 8})");
  // Standard input receives the content of the user message exactly, with nothing added before or
  // after it.
  EXPECT_EQ(testing_support::read_file(root / "stdin"),
            build_request(card)["messages"][1]["content"].get<std::string>());
}

}  // namespace
}  // namespace tessera::review
