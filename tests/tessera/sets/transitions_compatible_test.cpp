// Compatible next tracks (pool, filters, ranking, notes, reasons) and the title search
// (folding of case, accents and ß; ranking; limits).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sets_fixture.hpp"
#include "tessera/sets/transitions.hpp"

namespace {

namespace tr = tessera::transitions;
using sets_testing::LibraryBuilder;

// Checks which tracks may follow a given one, in what order and with what French wording, and
// which tracks a typed query finds. Each test fills a small library through the builder, calls the
// function under test and compares the resulting ids as an ordered list, so one comparison covers
// both membership and rank. Many candidates are made equal on purpose, which leaves the order to
// the later tie-breaks, down to the order of insertion.
std::vector<std::string> ids_of(const tr::Compatible& c) {
  std::vector<std::string> out;
  for (const auto& row : c.compatible) out.push_back(row.track.id);
  return out;
}

std::vector<std::string> ids_of(const std::vector<tr::TrackPayload>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// The pool is made of the tracks that share with the source a playlist named in the sorting set. S
// is in P and Q while P and R sort, so P alone counts and gives a and d. When no such playlist is
// left, or the whole collection is asked for, the pool is the collection and the scope says so.
// The source itself is left out in each case.
TEST(Compatible, CandidatesComeFromTheSharedSortingPlaylists) {
  LibraryBuilder b;
  b.track({"S", "Source", "", 124, 6, "8A", 0, true, {"P", "Q"}});
  b.track({"a", "a", "", 124, 6, "8A", 0, true, {"P"}});
  b.track({"b", "b", "", 124, 6, "8A", 0, true, {"Q"}});        // only in a playlist that does not sort
  b.track({"c", "c", "", 124, 6, "8A", 0, true, {"R"}});        // a sorting playlist without the source
  b.track({"d", "d", "", 124, 6, "8A", 0, true, {"R", "P"}});
  b.track({"e", "e", "", 124, 6, "8A"});                        // in no playlist
  b.track({"Q1", "q", "", 124, 6, "8A", 0, true, {"Q"}});
  const std::set<std::string> sorting{"P", "R"};
  struct Case {
    std::string source;
    std::set<std::string> sorting;
    bool whole;
    std::vector<std::string> ids;
    std::string scope;
  };
  // All candidates tie on key, tempo and energy, so titles decide: "Source" comes first because
  // capitals have lower codes, and Q1 comes last because its title is "q". Track e has no file
  // facts and still stands before Q1, so a missing play count ranks as 0.
  const std::vector<Case> cases = {
      {"S", sorting, false, {"a", "d"}, "playlists"},
      {"S", sorting, true, {"a", "b", "c", "d", "e", "Q1"}, "collection"},
      {"S", {}, false, {"a", "b", "c", "d", "e", "Q1"}, "collection"},
      {"Q1", sorting, false, {"S", "a", "b", "c", "d", "e"}, "collection"},  // in no sorting playlist
      {"e", sorting, false, {"S", "a", "b", "c", "d", "Q1"}, "collection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + (c.whole ? " whole" : ""));
    const auto result = tr::compatible(b.get(), c.source, c.sorting, c.whole);
    EXPECT_EQ(ids_of(result), c.ids);
    EXPECT_EQ(result.scope, c.scope);
    EXPECT_EQ(result.note, "");
    EXPECT_EQ(result.total, static_cast<std::int64_t>(c.ids.size()));
  }
  // An unknown source id throws, unlike a source without key or tempo, which gives an empty list
  // with a note.
  EXPECT_THROW(tr::compatible(b.get(), "absent", sorting), std::out_of_range);
}

TEST(Compatible, KeyTempoAndEnergyFilters) {
  LibraryBuilder b;
  b.track({"S", "Source", "", 125.0, 6, "8A"});
  struct Case {
    std::string id;
    double bpm;
    int energy;
    std::string key;
    bool accepted;
  };
  // Each case changes one property of the source (125 BPM, energy 6, 8A). The 4 % is taken of the
  // source's tempo: 125 × 0.04 = 5, so 120 to 130 pass, ends included. Taken of the candidate, 120
  // would be 4.17 % away and fall out. Half and double tempo get no special treatment. "C" is C
  // major, 8B, the relative of 8A. Energy may differ by 1, and 0 means unknown and passes.
  const std::vector<Case> cases = {
      {"bpm 130.0", 130.0, 6, "8A", true},  // a gap of exactly 4 %
      {"bpm 120.0", 120.0, 6, "8A", true},
      {"bpm 130.01", 130.01, 6, "8A", false},
      {"bpm 119.99", 119.99, 6, "8A", false},
      {"half tempo", 62.5, 6, "8A", false},
      {"double tempo", 250.0, 6, "8A", false},
      {"no tempo", 0.0, 6, "8A", false},
      {"neighbour", 125.0, 6, "9A", true},
      {"relative", 125.0, 6, "C", true},
      {"two steps", 125.0, 6, "10A", false},
      {"diagonal", 125.0, 6, "9B", false},
      {"no key", 125.0, 6, "", false},
      {"unreadable key", 125.0, 6, "Hm", false},
      {"energy 5", 125.0, 5, "8A", true},
      {"energy 7", 125.0, 7, "8A", true},
      {"energy 4", 125.0, 4, "8A", false},
      {"energy 8", 125.0, 8, "8A", false},
      {"no energy", 125.0, 0, "8A", true},
  };
  std::vector<std::string> accepted;
  for (const auto& c : cases) {
    b.track({c.id, c.id, "", c.bpm, c.energy, c.key});
    if (c.accepted) accepted.push_back(c.id);
  }
  auto got = ids_of(tr::compatible(b.get(), "S", {}));
  // Only membership matters here, and the result comes back in rank order rather than case order,
  // so both lists are sorted before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(got, accepted);

  // Without an energy of its own, the source refuses no candidate for its energy.
  LibraryBuilder unknown;
  unknown.track({"S", "Source", "", 125.0, 0, "8A"});
  for (int energy : {1, 4, 8, 10}) unknown.track({"e" + std::to_string(energy), "t", "", 125.0, energy, "8A"});
  const auto all = tr::compatible(unknown.get(), "S", {});
  // The four candidates tie on everything that ranks them, so they keep the order of insertion.
  // Sorting by id would put e10 before e4.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"e1", "e4", "e8", "e10"}));
  for (const auto& row : all.compatible) EXPECT_TRUE(row.reason.ends_with("énergie inconnue")) << row.reason;
}

TEST(Compatible, RankingAndReasons) {
  LibraryBuilder b;
  b.track({"S", "Source", "", 124.0, 6, "8A"});
  b.track({"u1", "u", "", 124.0, 0, "8A"});         // energy unknown: after every known one
  b.track({"r1", "r", "", 124.0, 6, "8B"});         // relative
  b.track({"n1", "n", "", 124.0, 6, "9A"});         // neighbour
  b.track({"s1", "s", "", 126.0, 6, "Am"});         // same key, tempo gap 2
  b.track({"s2", "s", "", 125.0, 7, "8A"});         // tempo gap 1, energy gap 1
  b.track({"s6", "alpha", "", 125.0, 6, "8A", 0});  // then title by character code
  b.track({"s5", "alpha", "", 125.0, 6, "8A", 0});  // equal to s6: collection order
  b.track({"s4", "Zulu", "", 125.0, 6, "8A", 0});
  b.track({"s3", "zz", "", 125.0, 6, "8A", 3});     // more plays first
  const auto result = tr::compatible(b.get(), "S", {});
  // Known energy outweighs everything, so u1 is last despite its equal key and tempo. The same key
  // then beats a smaller tempo gap: s1, 2 BPM away, precedes n1 and r1 at 0. Tempo beats energy,
  // which puts s2 before s1. Plays beat the title, so "zz" leads, and "Zulu" precedes "alpha"
  // because Z has a lower code than a.
  EXPECT_EQ(ids_of(result), (std::vector<std::string>{"s3", "s4", "s6", "s5", "s2", "s1", "n1", "r1", "u1"}));
  const auto reason_of = [&](const std::string& id) {
    for (const auto& row : result.compatible)
      if (row.track.id == id) return row.relation + " | " + row.reason;
    // An id missing from the result gives an empty string, so the comparison fails with a readable
    // message.
    return std::string();
  };
  EXPECT_EQ(reason_of("n1"), "tonalité voisine | tonalité voisine 8A → 9A, 124 → 124 BPM, énergie 6 → 6");
  EXPECT_EQ(reason_of("r1"), "relatif majeur | relatif majeur 8A → 8B, 124 → 124 BPM, énergie 6 → 6");
  // The key "Am" is shown in its Camelot form, and since both keys are 8A it is written once,
  // without an arrow.
  EXPECT_EQ(reason_of("s1"), "même tonalité | même tonalité 8A, 124 → 126 BPM, énergie 6 → 6");
  EXPECT_EQ(reason_of("u1"), "même tonalité | même tonalité 8A, 124 → 124 BPM, énergie inconnue");

  // Whole-number tempos in the reason, halves to even.
  LibraryBuilder halves;
  halves.track({"S", "Source", "", 124.5, 6, "8B"});
  halves.track({"x", "x", "", 125.5, 7, "Am"});
  // Both tempos are exact ties in binary: 124.5 goes down to 124 and 125.5 up to 126. Rounding
  // halves upwards would print 125 for the source.
  EXPECT_EQ(tr::compatible(halves.get(), "S", {}).compatible.at(0).reason,
            "relatif mineur 8B → 8A, 124 → 126 BPM, énergie 6 → 7");
}

TEST(Compatible, NotesForASourceWithoutKeyOrTempoAndTheCut) {
  struct Case {
    double bpm;
    std::string key;
    std::string note;
  };
  // An unreadable key such as "H" counts as no key, and a source lacking both facts gets one
  // combined note rather than two.
  const std::vector<Case> cases = {
      {124.0, "", "Tonalité inconnue pour ce morceau : impossible de proposer des compatibles."},
      {124.0, "H", "Tonalité inconnue pour ce morceau : impossible de proposer des compatibles."},
      {0.0, "8A", "Tempo inconnu pour ce morceau : impossible de proposer des compatibles."},
      {0.0, "", "Tonalité inconnue et tempo inconnu pour ce morceau : impossible de proposer des compatibles."},
  };
  for (const auto& c : cases) {
    LibraryBuilder b;
    b.track({"S", "Source", "", c.bpm, 6, c.key, 0, true, {"P"}});
    b.track({"a", "a", "", 124.0, 6, "8A", 0, true, {"P"}});
    // Candidate a shares P with the source, so the empty result comes from the source's missing
    // fact and not from an empty pool. The scope is still filled in.
    const auto result = tr::compatible(b.get(), "S", {"P"});
    EXPECT_EQ(result.note, c.note);
    EXPECT_TRUE(result.compatible.empty());
    EXPECT_EQ(result.total, 0);
    EXPECT_EQ(result.scope, "playlists");
  }

  LibraryBuilder many;
  many.track({"S", "Source", "", 124.0, 6, "8A"});
  for (int i = 0; i < 45; ++i) many.track({"c" + std::to_string(i), "t", "", 124.0, 6, "8A"});
  const auto cut = tr::compatible(many.get(), "S", {});
  EXPECT_EQ(cut.compatible.size(), tr::MAX_COMPATIBLE);
  // The total is counted before the cut. All 45 candidates tie, so the rows kept are the first
  // inserted, c0 to c29.
  EXPECT_EQ(cut.total, 45);
  EXPECT_EQ(cut.compatible.back().track.id, "c29");
}

TEST(Search, FoldsCaseAccentsAndSharpS) {
  struct Fold {
    std::string text;
    std::string folded;
  };
  const std::vector<Fold> folds = {
      {"Déjà Vu", "deja vu"},
      {"DÉJÀ", "deja"},
      {"Straße", "strasse"},
      {"Smørrebrød", "smørrebrød"},  // ø has no decomposition
      {"Œuvre", "œuvre"},
      {"e\u0301te\u0301", "ete"},   // marks already apart
      {"\uFB01n", "fin"},          // the ligature folds to two letters
      {"\uD55C", "\u1112\u1161\u11AB"},  // a Hangul syllable stays decomposed
  };
  // The folded text may be longer than the input (ß gives two letters) and may stay decomposed, so
  // it matches only text that went through the same folding.
  for (const auto& f : folds) EXPECT_EQ(tr::fold(f.text), f.folded) << f.text;

  LibraryBuilder b;
  b.track({"1", "Déjà Vu", "Ana Lou"});
  b.track({"2", "Smørrebrød", "Kro"});
  b.track({"3", "Straße", "Nord"});
  b.track({"4", "Bleu", "Cab"});
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"deja", {"1"}},
      {"DÉJÀ", {"1"}},
      {"vu deja", {"1"}},
      {"deja vu", {"1"}},
      {"eja", {"1"}},
      {"lou vu", {"1"}},        // one word in the artist, one in the title
      {"anavu", {}},            // a word never spans artist and title
      {"smorrebrod", {}},
      {"smørrebrød", {"2"}},
      {"strasse", {"3"}},
      {"ß", {"3"}},             // two characters once folded
      {"", {}},
      {"   ", {}},
      {"a", {}},
      {"é", {}},
      {"\u00A0a\u2003", {}},
      {"a b", {"4"}},           // two one-letter words: searched
      {"\tBLEU\n", {"4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.query + "]");
    EXPECT_EQ(ids_of(tr::search(b.get(), c.query)), c.ids);
  }
}

TEST(Search, MostPlayedFirstThenFoldedTitleAndTheLimit) {
  LibraryBuilder b;
  b.track({"f", "flame", "Mix", 0, 0, "", 2});
  b.track({"e", "Éclipse", "Mix", 0, 0, "", 2});
  b.track({"d", "dawn", "Mix", 0, 0, "", 2});
  b.track({"h", "zulu", "Mix", 0, 0, "", 9});
  b.track({"n", "dawn", "Mix", 0, 0, ""});  // no file facts: 0 plays
  b.track({"o", "other", "Solo", 0, 0, "", 50});
  // Among the three tracks with 2 plays the folded titles give dawn, eclipse, flame; by raw bytes
  // "Éclipse" would come after "flame". Track o has the most plays but does not contain the word,
  // so plays only rank the matches.
  EXPECT_EQ(ids_of(tr::search(b.get(), "mix")), (std::vector<std::string>{"h", "d", "e", "f", "n"}));

  LibraryBuilder many;
  for (int i = 0; i < 25; ++i) many.track({"t" + std::to_string(i), "same", "Dup"});
  const auto found = tr::search(many.get(), "dup same");
  // A fatal check, because front() and back() below need a non-empty vector.
  ASSERT_EQ(found.size(), tr::MAX_SEARCH);
  EXPECT_EQ(found.front().id, "t0");
  // The 25 tracks tie on plays and title, so the cut keeps the first 20 inserted, t0 to t19.
  EXPECT_EQ(found.back().id, "t19");
}

}  // namespace
