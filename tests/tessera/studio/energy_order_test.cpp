// The shaped selections over an index whose rows repeat ids and tie on energy and tempo:
// the ids kept are those of SQLite's own "GROUP BY id ORDER BY" energy order, spread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/studio/studio.hpp"

namespace {

namespace studio = tessera::studio;
using nlohmann::ordered_json;

studio::TrackInput row(const std::string& id, double energy, double bpm, const std::string& genre) {
  studio::TrackInput t;
  t.id = id;
  t.title = "Title " + id;
  t.genre = genre;
  t.energy = energy;
  t.bpm = bpm;
  return t;
}

std::vector<std::string> kept(const studio::Selection& s) {
  std::vector<std::string> out;
  for (const auto& t : s.tracks) out.push_back(t.id);
  std::sort(out.begin(), out.end());
  return out;
}

// Where kept position i of `limit` falls among `total`, halves to even.
std::size_t spread(std::size_t i, std::size_t total, std::size_t limit) {
  const std::size_t num = i * (total - 1), den = limit - 1;
  std::size_t q = num / den;
  const std::size_t twice = 2 * (num % den);
  if (twice > den || (twice == den && q % 2 == 1)) ++q;
  return q;
}

TEST(EnergyOrder, ShapedSelectionsKeepTheIdsOfSqliteOrder) {
  std::vector<studio::TrackInput> rows;
  // Ties on energy broken by tempo, ties on both by id as text ("10" before "9"), tempo
  // standing in for a missing energy, neither (5.5), and ids that repeat with their rows.
  int n = 0;
  for (double energy : {0.0, 3.0, 5.5, 7.0}) {
    for (double bpm : {0.0, 90.0, 124.0, 200.0}) {
      for (int copy = 0; copy < 2; ++copy) {
        rows.push_back(row(std::to_string(n), energy, bpm, n % 3 == 0 ? "House" : "Techno"));
        if (n % 5 == 0) rows.push_back(rows.back());
        ++n;
      }
    }
  }
  studio::CollectionIndex index(rows);
  for (const std::string genre : {"", "House"}) {
    std::vector<std::string> order;
    auto st = index.db().prepare(
        std::string("SELECT id FROM tracks") + (genre.empty() ? "" : " WHERE style='house'") +
        " GROUP BY id ORDER BY CASE WHEN energy>0 THEN energy WHEN bpm>0 THEN max(1,min(10,1+(bpm-60)*9/140)) ELSE 5.5 "
        "END,bpm,id");
    while (st.step()) order.push_back(st.column_text(0));
    for (std::size_t limit : {2u, 5u, 7u, 80u}) {
      ordered_json raw{{"shape", "arc"}, {"limit", limit}};
      if (!genre.empty()) raw["genre"] = genre;
      const auto s = index.select(studio::recipe(raw));
      EXPECT_EQ(s.total, static_cast<std::int64_t>(order.size())) << genre;
      std::vector<std::string> expected;
      if (limit >= order.size()) {
        expected = order;
      } else {
        for (std::size_t i = 0; i < limit; ++i) expected.push_back(order[spread(i, order.size(), limit)]);
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(kept(s), expected) << genre << " limit " << limit;
    }
  }
}

TEST(EnergyOrder, AnIdWhoseRowsDisagreeTakesItsFirstRow) {
  // "x" comes first with energy 9, again with 1: the first row places it last.
  std::vector<studio::TrackInput> rows{row("x", 9, 120, ""), row("a", 2, 120, ""), row("b", 3, 120, ""),
                                       row("x", 1, 120, ""), row("c", 4, 120, "")};
  studio::CollectionIndex index(rows);
  const auto s = index.select(studio::recipe(ordered_json{{"shape", "arc"}, {"limit", 2}}));
  EXPECT_EQ(s.total, 4);
  EXPECT_EQ(kept(s), (std::vector<std::string>{"a", "x"}));
}

TEST(EnergyOrder, AKeptIdIsReadFromItsFirstRowEvenWhenOnlyALaterOneMatches) {
  // The rows of "a" agree on energy and tempo but not on the rest; only the second one is
  // House. A shaped set reads each id's first row, as a look-up of the id finds it.
  std::vector<studio::TrackInput> rows{row("b", 2, 120, "House"), row("a", 4, 120, "Techno"),
                                       row("c", 6, 120, "House"), row("a", 4, 120, "House")};
  rows[1].title = "First of a";
  rows[1].path = "/music/a-first.mp3";
  rows[3].title = "Second of a";
  rows[3].path = "/music/a-second.mp3";
  studio::CollectionIndex index(rows);
  struct Case {
    ordered_json raw;
    std::int64_t total;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {{{"shape", "ascending"}, {"genre", "house"}}, 3, {"b", "a", "c"}},
      {{{"shape", "ascending"}}, 3, {"b", "a", "c"}},
      {{{"shape", "ascending"}, {"genre", "house"}, {"limit", 1}}, 3, {"a"}},
  };
  for (const auto& c : cases) {
    const auto s = index.select(studio::recipe(c.raw));
    EXPECT_EQ(s.total, c.total) << c.raw.dump();
    std::vector<std::string> ids;
    for (const auto& t : s.tracks) {
      ids.push_back(t.id);
      if (t.id == "a") {
        EXPECT_EQ(t.title, "First of a") << c.raw.dump();
        EXPECT_EQ(t.path, "/music/a-first.mp3") << c.raw.dump();
        EXPECT_EQ(t.genre, "Techno") << c.raw.dump();
      }
    }
    EXPECT_EQ(ids, c.ids) << c.raw.dump();
  }
}

}  // namespace
