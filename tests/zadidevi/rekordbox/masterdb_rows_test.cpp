// The toolkit's djmdContent rows as the master.db layer reads them: each cell by column,
// texts as SQLite gives them, values as stored, over rows read one after another.
#include "zadidevi/rekordbox/masterdb.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zadidevi::rekordbox::masterdb {
namespace {

namespace rb = testing_support::rekordbox;
using formats::rekordbox::content::Column;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Text = std::optional<std::string>;

Text text_of(const ContentRow& row, Column column) {
  const auto text = row.text(column);
  return text ? Text(*text) : std::nullopt;
}

TEST(ToolkitContentRows, EachCellKeepsItsColumnsValueFromRowToRow) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::LibraryBuilder builder(dir / "rekordbox");
  // Rows follow one another so that each cell changes kind from one row to the next: a
  // row filled in place must leave nothing of the row before it.
  struct Case {
    std::string id;
    std::map<std::string, rb::Cell> cells;
    Text title;           // a text cell: NULL or SQLite's text of what is stored
    rb::Cell colour;      // value cells: as stored
    rb::Cell created;
    rb::Cell length;
  };
  using base::sql::Null;
  const rb::Cell blob = base::sql::Blob{'B', 'l'};
  // Title and the two dates' columns are declared VARCHAR and Length INTEGER: SQLite
  // stores a number given to the first as text and a number text given to the second as a
  // number, but keeps a blob, and a text that is no number, as they are.
  const std::vector<Case> cases = {
      {"1",
       {{"Title", std::string("Alpha")}, {"ColorID", std::string("3")}, {"DateCreated", std::string("2024-01-02")},
        {"Length", std::int64_t{301}}, {"ISRC", std::string("FRXXX2400001")}},
       "Alpha", std::string("3"), std::string("2024-01-02"), std::int64_t{301}},
      {"2",
       {{"Title", blob}, {"ColorID", Null{}}, {"DateCreated", blob}, {"Length", 301.5}},
       "Bl", Null{}, blob, 301.5},
      {"3",
       {{"Title", Null{}}, {"ColorID", std::string("5")}, {"DateCreated", std::string("2024-01-04")},
        {"Length", std::string("n/a")}},
       std::nullopt, std::string("5"), std::string("2024-01-04"), std::string("n/a")},
      {"4",
       {{"Title", std::int64_t{42}}, {"ColorID", blob}, {"DateCreated", Null{}}, {"Length", Null{}}},
       "42", blob, Null{}, Null{}},
  };
  for (const Case& c : cases) {
    rb::TrackRow row;
    row.id = c.id;
    row.extra = c.cells;
    builder.add_track(std::move(row));
  }
  const auto db_file = builder.write();
  MasterDb db(db_file, db_file.parent_path(), MasterDb::Mode::READ);

  std::vector<ContentRow> rows;
  db.for_each_content([&](const ContentRow& row) { rows.push_back(row); });
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    for (const ContentRow& row : {rows[i], db.get_content(c.id).value()}) {
      EXPECT_EQ(row.id(), c.id);
      EXPECT_EQ(text_of(row, Column::kTitle), c.title);
      EXPECT_EQ(row[Column::kTitle], c.title ? rb::Cell(*c.title) : rb::Cell(Null{}));
      EXPECT_EQ(row[Column::kColorId], c.colour);
      EXPECT_EQ(row[Column::kDateCreated], c.created);
      EXPECT_EQ(row[Column::kLength], c.length);
      // Columns the toolkit does not read stay empty, whatever the table holds.
      EXPECT_EQ(row[Column::kIsrc], rb::Cell(Null{}));
      EXPECT_EQ(row[Column::kCues], rb::Cell(Null{}));
    }
  }
  EXPECT_FALSE(db.get_content("no such id").has_value());
}

TEST(ToolkitContentRows, ATrackWithoutAnIdReadsAsAnEmptyOne) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::LibraryBuilder builder(dir / "rekordbox");
  rb::TrackRow first;
  first.id = "7";
  builder.add_track(std::move(first));
  rb::TrackRow nameless;
  nameless.extra = {{"ID", base::sql::Null{}}};
  builder.add_track(std::move(nameless));
  const auto db_file = builder.write();
  MasterDb db(db_file, db_file.parent_path(), MasterDb::Mode::READ);
  std::vector<std::string> ids;
  db.for_each_content([&](const ContentRow& row) { ids.emplace_back(row.id()); });
  EXPECT_EQ(ids, (std::vector<std::string>{"7", ""}));
}

}  // namespace
}  // namespace zadidevi::rekordbox::masterdb
