// What the master.db layer makes of the cells a library holds: numbers as rekordbox or
// another tool stored them (integer, real, text), flags, and the library's own id.
#include "zadidevi/rekordbox/masterdb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zadidevi::rekordbox::masterdb {
namespace {

namespace rb = testing_support::rekordbox;
using base::sql::Blob;
using base::sql::Null;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Counts and positions: some libraries hold them as text, some tools wrote reals. A real
// is cut toward zero; one past what a whole number holds, or not finite, is refused, as is
// a text that is no whole number.
TEST(MasterDbValues, AWholeNumberIsReadFromEachFormALibraryStoresItIn) {
  struct Case {
    Value cell;
    std::optional<std::int64_t> number;  // nothing: NULL
    bool refused;
  } cases[] = {
      {Null{}, std::nullopt, false},
      {std::int64_t{12}, 12, false},
      {std::int64_t{-3}, -3, false},
      {12.9, 12, false},
      {-12.9, -12, false},
      {9.19e18, 9190000000000000000, false},
      {-9.19e18, -9190000000000000000, false},
      {9.2e18, std::nullopt, true},
      {-9.2e18, std::nullopt, true},
      {std::numeric_limits<double>::infinity(), std::nullopt, true},
      {std::nan(""), std::nullopt, true},
      {std::string("12"), 12, false},
      {std::string(" +12 "), 12, false},
      {std::string("-7"), -7, false},
      {std::string("12.5"), std::nullopt, true},
      {std::string(""), std::nullopt, true},
      {std::string("douze"), std::nullopt, true},
      {Blob{'1'}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::sql::describe(c.cell));
    if (c.refused) {
      try {
        to_int(c.cell, "djmdContent DJPlayCount");
        ADD_FAILURE() << "read as a number";
      } catch (const InvalidValue& e) {
        EXPECT_EQ(std::string(e.what()), "djmdContent DJPlayCount is not a whole number: " + base::sql::describe(c.cell));
      }
    } else {
      EXPECT_EQ(to_int(c.cell, "djmdContent DJPlayCount"), c.number);
    }
  }
}

// A real whatever the process's locale: a decimal point, never a comma; an optional sign
// and blanks around it.
TEST(MasterDbValues, ARealIsReadFromEachFormALibraryStoresItIn) {
  struct Case {
    Value cell;
    std::optional<double> number;
    bool refused;
  } cases[] = {
      {Null{}, std::nullopt, false},
      {std::int64_t{128}, 128.0, false},
      {127.5, 127.5, false},
      {std::string("12800.5"), 12800.5, false},
      {std::string(" +128.25 "), 128.25, false},
      {std::string("-0.5"), -0.5, false},
      {std::string("1e3"), 1000.0, false},
      {std::string("128,5"), std::nullopt, true},
      {std::string("128.5 bpm"), std::nullopt, true},
      {std::string("+"), std::nullopt, true},
      {std::string(""), std::nullopt, true},
      {std::string("  "), std::nullopt, true},
      {Blob{'1'}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::sql::describe(c.cell));
    if (c.refused) {
      try {
        to_real(c.cell, "djmdContent BPM");
        ADD_FAILURE() << "read as a number";
      } catch (const InvalidValue& e) {
        EXPECT_EQ(std::string(e.what()), "djmdContent BPM is not a number: " + base::sql::describe(c.cell));
      }
    } else {
      EXPECT_EQ(to_real(c.cell, "djmdContent BPM"), c.number);
    }
  }
}

// rb_local_deleted and the other flags: NULL, zero, an empty text or blob are "not set";
// anything else is, the text "0" included (Python's truth of a text).
TEST(MasterDbValues, AFlagIsSetByAnythingButNullZeroOrEmpty) {
  struct Case {
    Value cell;
    bool set;
  } cases[] = {
      {Null{}, false},          {std::int64_t{0}, false}, {std::int64_t{1}, true}, {std::int64_t{-1}, true},
      {0.0, false},             {0.5, true},              {std::string(""), false}, {std::string("0"), true},
      {std::string("1"), true}, {Blob{}, false},          {Blob{0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_set(c.cell), c.set) << base::sql::describe(c.cell);
}

// The library's identity (djmdProperty.DBID) names the library only when it is one
// non-empty id; a table with two rows names none, whichever comes first.
TEST(MasterDbValues, TheLibrarysIdIsItsOneNonEmptyDbid) {
  struct Case {
    const char* what;
    std::function<void(rb::LibraryBuilder&)> change;
    std::string sql;  // run on the written library
    std::optional<std::string> id;
  } cases[] = {
      {"one id", [](rb::LibraryBuilder& b) { b.set_dbid("1234567890"); }, "", "1234567890"},
      {"an id kept as stored", [](rb::LibraryBuilder& b) { b.set_dbid(" 12 "); }, "", " 12 "},
      {"an empty id", [](rb::LibraryBuilder& b) { b.set_dbid(""); }, "", std::nullopt},
      {"a NULL id", [](rb::LibraryBuilder& b) { b.set_dbid("1"); }, "UPDATE djmdProperty SET DBID = NULL", std::nullopt},
      {"two rows", [](rb::LibraryBuilder& b) { b.add_second_property_row("999"); }, "", std::nullopt},
      {"two rows, the first empty",
       [](rb::LibraryBuilder& b) {
         b.set_dbid("");
         b.add_second_property_row("999");
       },
       "", std::nullopt},
      {"no row", [](rb::LibraryBuilder& b) { b.set_dbid("1"); }, "DELETE FROM djmdProperty", std::nullopt},
  };
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    rb::LibraryBuilder builder(dir / "rekordbox");
    c.change(builder);
    const auto file = builder.write();
    if (!c.sql.empty()) rb::open_library(file).exec(c.sql);
    MasterDb db(file, file.parent_path(), MasterDb::Mode::READ);
    EXPECT_EQ(db.database_id(), c.id);
  }
}

// A library opened for reading refuses every write before touching anything; a closed one
// refuses to be read.
TEST(MasterDbValues, AReadingOpenRefusesWritesAndAClosedOneRefusesReads) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::LibraryBuilder builder(dir / "rekordbox");
  builder.add_track({.id = "1"});
  const auto file = builder.write();
  MasterDb db(file, file.parent_path(), MasterDb::Mode::READ);
  try {
    db.create_playlist("Nouvelle", std::nullopt);
    ADD_FAILURE() << "a reading open wrote";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "the rekordbox library " + file.string() + " is open for reading only");
  }
  std::size_t playlists = 0;
  db.for_each_playlist([&](const PlaylistRow&) { ++playlists; });
  EXPECT_EQ(playlists, 0u);
  EXPECT_EQ(db.journal_size(), 0u);
  db.close();
  try {
    db.get_content("1");
    ADD_FAILURE() << "a closed library read";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "the rekordbox library " + file.string() + " is closed");
  }
}

// New rows' ids and UUIDs are drawn from the system's secure random bytes when no seam
// gives them: every one of the 32 bits of a draw is free, and no byte of it follows
// another, so that the ids spread over their whole range and a UUID holds its 122 bits.
// (A fault fails here with a chance below 2^-190.)
TEST(MasterDbValues, ADrawWithoutASeamGivesEachOfItsBitsAndBytesFreely) {
  const World world;
  std::uint32_t ones = 0, zeros = 0;
  bool bytes_differ[4][4] = {};
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t r = world.draw();
    ones |= r;
    zeros |= ~r;
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) bytes_differ[a][b] |= ((r >> (8 * a)) & 0xFF) != ((r >> (8 * b)) & 0xFF);
    }
  }
  EXPECT_EQ(ones, 0xFFFFFFFFu);
  EXPECT_EQ(zeros, 0xFFFFFFFFu);
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) EXPECT_TRUE(bytes_differ[a][b]) << "bytes " << a << " and " << b;
  }
  World seeded;
  seeded.random = [] { return 0x12345678u; };
  EXPECT_EQ(seeded.draw(), 0x12345678u);
}

}  // namespace
}  // namespace zadidevi::rekordbox::masterdb
