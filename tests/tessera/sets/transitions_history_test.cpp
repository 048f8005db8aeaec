// The transitions of rekordbox's history: breaks and repeats, the ranking of neighbours and
// of the most played transitions, their French reasons, and the payload of a track.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sets_fixture.hpp"
#include "tessera/sets/transitions.hpp"

namespace {

namespace tr = tessera::transitions;
using sets_testing::LibraryBuilder;

// Checks how played sets become transitions, and how these are counted, ranked and worded.
// Neighbouring tracks of a set form dated pairs; the neighbours of one track and the overall top
// list group such pairs by count and latest date. The helpers flatten results into short strings,
// so that a single comparison covers content and order. The last tests cover the French wording
// and the payload that describes a track.
std::vector<std::string> pair_texts(const tessera::rekordbox::Library& library) {
  std::vector<std::string> out;
  for (const auto& p : tr::played_pairs(library))
    out.push_back(std::string(p.first) + ">" + std::string(p.second) + "@" + std::string(p.date));
  return out;
}

// "id:count:last" of each row, in order.
std::vector<std::string> row_texts(const std::vector<tr::NeighbourRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.track.id + ":" + std::to_string(r.count) + ":" + r.last);
  return out;
}

// A break at index i cuts the pair between tracks i-1 and i. With {2}, W X Y Z loses X>Y; with {1,
// 3}, only X>Y is left. A track followed by itself makes no pair, yet its links to the tracks
// around it stay. The date is carried over as it stands, hence the plain "d".
TEST(PlayedPairs, RepeatsBreaksAndShortSets) {
  struct Case {
    std::string name;
    std::vector<std::string> tracks;
    std::vector<std::int64_t> breaks;
    std::vector<std::string> pairs;
  };
  const std::vector<Case> cases = {
      {"one track", {"A"}, {}, {}},
      {"empty", {}, {}, {}},
      {"played twice in a row", {"X", "A", "A", "Y"}, {}, {"X>A@d", "A>Y@d"}},
      {"back and forth", {"A", "B", "A"}, {}, {"A>B@d", "B>A@d"}},
      {"break at 2", {"W", "X", "Y", "Z"}, {2}, {"W>X@d", "Y>Z@d"}},
      {"breaks at 1 and 3", {"W", "X", "Y", "Z"}, {1, 3}, {"X>Y@d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryBuilder b;
    b.tracks({"A", "B", "W", "X", "Y", "Z"}).played("d", c.tracks, c.breaks);
    EXPECT_EQ(pair_texts(b.get()), c.pairs);
    EXPECT_EQ(tr::transitions_counted(b.get()), static_cast<std::int64_t>(c.pairs.size()));
  }
}

TEST(PlayedNeighbours, CountsAndRanksWhatWasPlayedAfterAndBefore) {
  LibraryBuilder b;
  b.tracks({"A", "B", "C", "D", "E", "X"});
  b.played("2023-01-10", {"A", "B", "A", "C"});
  b.played("2023-06-01", {"A", "C", "X", "A"});
  b.played("2024-02-17", {"A", "D", "E", "A", "B"});
  b.played("2022-12-31", {"A", "E"});  // an old set read last: its date does not win
  // Rows are ranked by count, then by latest date. B and C both follow A twice, and B leads
  // because its last time is later. The sets are not added in date order, so the ranking cannot
  // lean on their position.
  const auto n = tr::played_neighbours(b.get(), "A");
  // After A: B twice (last 2024-02-17), C twice (last 2023-06-01), D once (2024-02-17),
  // E once (2022-12-31).
  EXPECT_EQ(row_texts(n.played_after),
            (std::vector<std::string>{"B:2:2024-02-17", "C:2:2023-06-01", "D:1:2024-02-17", "E:1:2022-12-31"}));
  // Before A: B once (2023-01-10), X once (2023-06-01), E once (2024-02-17).
  EXPECT_EQ(row_texts(n.played_before),
            (std::vector<std::string>{"E:1:2024-02-17", "X:1:2023-06-01", "B:1:2023-01-10"}));
  EXPECT_EQ(n.played_after[0].reason, "enchaîné 2 fois, dernière fois le 17/02/2024");
  EXPECT_EQ(n.played_after[3].reason, "enchaîné 1 fois, le 31/12/2022");
  // The title comes from the library's track entry, where tracks() made it from "T" and the id.
  EXPECT_EQ(n.played_after[0].track.title, "TB");

  // Equal count and date: the first met in the history (older set, earlier place) first.
  LibraryBuilder ties;
  ties.tracks({"A", "B", "C", "D"});
  ties.played("2024-01-01", {"A", "C"});
  ties.played("2024-01-01", {"A", "B", "D", "A", "D", "A", "D"});
  // A>D is played twice within the second set, and both count. C precedes B because its set comes
  // first, although both have one play on the same date and B sorts first by id.
  EXPECT_EQ(row_texts(tr::played_neighbours(ties.get(), "A").played_after),
            (std::vector<std::string>{"D:2:2024-01-01", "C:1:2024-01-01", "B:1:2024-01-01"}));

  for (const char* id : {"Z", "B"}) {
    // Z is not in the library and B was never played: both give empty lists and no exception. The
    // temporary builder lives until the end of this statement, long enough for the call, but a
    // reference from get() kept beyond it would dangle.
    const auto none = tr::played_neighbours(LibraryBuilder().tracks({"A", "B"}).get(), id);
    EXPECT_TRUE(none.played_after.empty());
    EXPECT_TRUE(none.played_before.empty());
  }
}

// Only transitions played at least twice enter the list, ranked by count, then latest date, then
// first appearance in the history.
TEST(TopTransitions, KeepsRepeatedOnesRankedAndCapped) {
  LibraryBuilder b;
  b.tracks({"A", "B", "C", "D"});
  b.played("2024-02-17", {"A", "B", "C"});
  b.played("2023-11-03", {"A", "B", "D", "C"});
  b.played("2023-12-01", {"C", "D", "B", "C"});
  b.played("2023-12-01", {"D", "C"});
  const auto top = tr::top_transitions(b.get());
  // A>B twice (last 2024-02-17), B>C twice (2024-02-17), D>C twice (2023-12-01); A>B is met
  // before B>C. C>D, B>D and D>B were played once.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first.id + top[0].second.id, "AB");
  EXPECT_EQ(top[1].first.id + top[1].second.id, "BC");
  EXPECT_EQ(top[2].first.id + top[2].second.id, "DC");
  EXPECT_EQ(top[0].count, 2);
  // The 2024 set is added before the 2023 one that repeats A>B, so the date kept is the latest and
  // not the last one read.
  EXPECT_EQ(top[0].last, "2024-02-17");
  EXPECT_EQ(top[0].reason, "enchaîné 2 fois, dernière fois le 17/02/2024");
  EXPECT_EQ(top[2].last, "2023-12-01");
  // This total also includes the transitions played once: 2 + 3 + 3 + 1 pairs over the four sets.
  EXPECT_EQ(tr::transitions_counted(b.get()), 9);

  // 51 transitions played twice, one of them three times: the latter first, 50 in all.
  LibraryBuilder many;
  std::vector<std::string> ids;
  for (int i = 0; i < 52; ++i) ids.push_back("t" + std::to_string(i));
  many.tracks(ids);
  // 52 tracks in a row make 51 pairs, and the second set repeats them all on a later date. Apart
  // from t50>t51 they tie on count and date, so they follow their order of appearance.
  many.played("2020-01-01", ids);
  many.played("2020-01-02", ids);
  many.played("2020-01-03", {"t50", "t51"});
  const auto capped = tr::top_transitions(many.get());
  ASSERT_EQ(capped.size(), tr::MAX_TOP);
  EXPECT_EQ(capped[0].first.id, "t50");
  EXPECT_EQ(capped[0].count, 3);
  EXPECT_EQ(capped[1].first.id, "t0");
  // Row 0 is t50 and row i is t(i-1) after it, so the fiftieth row is t48 and t49>t50 is cut.
  EXPECT_EQ(capped[49].first.id, "t48");
  EXPECT_EQ(tr::transitions_counted(many.get()), 51 + 51 + 1);

  EXPECT_TRUE(tr::top_transitions(LibraryBuilder().tracks({"A"}).get()).empty());
  EXPECT_EQ(tr::transitions_counted(LibraryBuilder().tracks({"A"}).get()), 0);
}

TEST(TransitionTexts, FrenchDatesAndReasons) {
  struct Case {
    std::string date;
    std::string french;
  };
  // The text is split at the dashes and turned round when it has three parts and the last is not
  // empty; otherwise it comes back unchanged. The parts are neither checked nor padded, so
  // "2024-5-2" gives "2/5/2024" and "--x", with two empty parts, gives "x//".
  const std::vector<Case> dates = {
      {"2024-05-12", "12/05/2024"}, {"2024-5-2", "2/5/2024"}, {"2024-05", "2024-05"}, {"2024", "2024"},
      {"", ""},                     {"2024-05-", "2024-05-"}, {"--x", "x//"},         {"2024-05-12T10", "12T10/05/2024"},
  };
  for (const auto& c : dates) EXPECT_EQ(tr::french_date(c.date), c.french) << c.date;
  EXPECT_EQ(tr::played_reason(3, "2024-05-12"), "enchaîné 3 fois, dernière fois le 12/05/2024");
  EXPECT_EQ(tr::played_reason(1, "2024-05-12"), "enchaîné 1 fois, le 12/05/2024");
  // An empty date leaves the phrase with its trailing space.
  EXPECT_EQ(tr::played_reason(1, ""), "enchaîné 1 fois, le ");
}

TEST(TrackPayload, RoundsTheTempoAndFillsMissingFacts) {
  LibraryBuilder b;
  b.track({"1", "Déjà Vu", "Ana", 128.25, 7, "Am", 12, true});
  b.track({"2", "B", "", 128.75, 0, "", -1, false});
  b.track({"3", "C", "", 128.15, 0, "Hm", 0, true});
  b.track({"4", "D", "", 0.0, 0, "08b"});
  struct Case {
    std::string id;
    double bpm;
    std::optional<std::string> camelot;
    std::int64_t plays;
    bool playable;
  };
  // 128.25 and 128.75 are exact in binary, so they are true ties and go to the even digit, 128.2
  // and 128.8. The double nearest 128.15 lies just above it and gives 128.2. The key "08b" is read
  // despite its zero and small letter, while "Hm" gives no Camelot key. Missing file facts give 0
  // plays.
  const std::vector<Case> cases = {
      {"1", 128.2, "8A", 12, true},
      {"2", 128.8, std::nullopt, 0, false},
      {"3", 128.2, std::nullopt, 0, true},
      {"4", 0.0, "8B", 0, true},
  };
  for (const auto& c : cases) {
    const auto p = tr::track_payload(b.get(), b.get().tracks.at(c.id));
    // The comparison is exact, so the rounding must yield the very double that the literal 128.2
    // stands for.
    EXPECT_EQ(p.bpm, c.bpm) << c.id;
    EXPECT_EQ(p.camelot, c.camelot) << c.id;
    EXPECT_EQ(p.plays, c.plays) << c.id;
    EXPECT_EQ(p.playable, c.playable) << c.id;
  }
}

}  // namespace
