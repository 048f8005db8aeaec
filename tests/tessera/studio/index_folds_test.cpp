// The folded texts of a collection-sized index, made on several threads: every row gets
// its own track's search text and style, in the source's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/studio/studio.hpp"

namespace {

namespace studio = tessera::studio;

TEST(IndexFolds, EveryRowHasItsOwnFoldedTexts) {
  // Enough rows that the folding is shared out, in a count that does not divide evenly.
  constexpr int kRows = 10007;
  const std::vector<std::string> genres{"Deep HOUSE", "Électro", "Techno", "", "ﬁlm"};
  std::vector<studio::TrackInput> rows;
  for (int i = 0; i < kRows; ++i) {
    studio::TrackInput t;
    t.id = std::to_string(i);
    t.title = "Titre " + std::to_string(i) + (i % 3 == 0 ? " Été" : " ONE");
    t.artist = i % 2 == 0 ? "Ärtist" : "ARTIST";
    t.genre = genres[static_cast<std::size_t>(i) % genres.size()];
    t.key = "8A";
    if (i % 5 == 0) t.tags = {"Tag " + std::to_string(i), "Œuvre"};
    rows.push_back(t);
  }
  studio::CollectionIndex index(rows);
  auto st = index.db().prepare("SELECT id, search, style FROM tracks ORDER BY rowid");
  int row = 0;
  int wrong = 0;
  while (st.step()) {
    const studio::TrackInput& t = rows[static_cast<std::size_t>(row)];
    std::string search = studio::fold(t.artist) + " " + studio::fold(t.title) + " " + studio::fold(t.genre) + " " +
                         studio::fold(t.key);
    for (const auto& tag : t.tags) search += " " + studio::fold(tag);
    if (st.column_text(0) != t.id || st.column_text(1) != search || st.column_text(2) != studio::fold(t.genre)) {
      ++wrong;
    }
    ++row;
  }
  EXPECT_EQ(row, kRows);
  EXPECT_EQ(wrong, 0);
  // Spot checks of the folding itself, so the comparison above cannot agree on a wrong fold.
  EXPECT_EQ(studio::fold("Électro"), "electro");
  EXPECT_EQ(studio::fold("Deep HOUSE"), "deep house");
}

}  // namespace
