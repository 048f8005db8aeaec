/*
 * Covers reading from a Mixxx database: finding the file, copying it into an independent snapshot,
 * and converting stored dates and cue rows into toolkit values. The snapshot tests build real
 * SQLite files in a temporary folder and then delete the source, leave data in its write-ahead log
 * or replace it with junk. The conversion tests need no database, since stored_date and
 * stored_cues work on plain values. Unusable values there yield an empty optional or no cue,
 * whereas a missing or unreadable file throws.
 */
#include "zadidevi/mixxx/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/mixxx/fixture.hpp"

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using namespace std::chrono;
using testing_support::TempDir;
using base::sql::Null;
using base::sql::Value;

// Runs the body and returns the text of what it threw. The fallback text makes a body that doesn't
// throw fail the comparison with a readable message.
std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// A folder is searched for mixxxdb.sqlite, while any other path is taken as the database itself,
// whatever its name. The error names the path that was looked for, so for a folder it includes the
// file name.
TEST(MixxxDatabase, FindDatabase) {
  TempDir dir;
  mixxx_fixture::make_database(dir / "lib/mixxxdb.sqlite");
  fs::copy_file(dir / "lib/mixxxdb.sqlite", dir / "copy.db");
  fs::create_directories(dir / "empty");
  EXPECT_EQ(find_database(dir / "lib"), dir / "lib/mixxxdb.sqlite");
  EXPECT_EQ(find_database(dir / "copy.db"), dir / "copy.db");
  EXPECT_THROW(find_database(dir / "empty"), NotFound);
  EXPECT_EQ(message_of([&] { find_database(dir / "empty"); }),
            "no Mixxx database at " + (dir / "empty/mixxxdb.sqlite").string());
  EXPECT_EQ(message_of([&] { find_database(dir / "absent.sqlite"); }),
            "no Mixxx database at " + (dir / "absent.sqlite").string());
}

// The inner block closes the writing connection before the copy is made. Once the source is
// removed, the copy can answer queries only from content it holds itself.
TEST(MixxxDatabase, SnapshotOutlivesTheFile) {
  TempDir dir;
  {
    auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
    mixxx_fixture::add_row(db, "/music/a.mp3", "A");
  }
  base::sql::Database copy = snapshot(dir / "mixxxdb.sqlite");
  fs::remove(dir / "mixxxdb.sqlite");
  EXPECT_EQ(mixxx_fixture::count(copy, "SELECT count(*) FROM library"), 1);
  EXPECT_EQ(std::get<std::string>(*copy.scalar("SELECT title FROM library")), "A");
}

TEST(MixxxDatabase, SnapshotSeesCommittedWalContent) {
  TempDir dir;
  auto db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  // With automatic checkpoints off, the new row stays in the log and is not moved to the main
  // file. The connection must also stay open, because SQLite normally checkpoints and removes the
  // log when the last one closes.
  db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  mixxx_fixture::add_row(db, "/music/wal.mp3", "In the WAL only");
  // Confirms the setup: without content in the log, the check below would prove nothing about it.
  ASSERT_GT(fs::file_size(dir / "mixxxdb.sqlite-wal"), 0u);
  base::sql::Database copy = snapshot(dir / "mixxxdb.sqlite");
  EXPECT_EQ(mixxx_fixture::count(copy, "SELECT count(*) FROM library"), 1);
}

// The message has the form "could not read path: first reason; second reason", and both reasons
// must say that the file is not a database.
TEST(MixxxDatabase, SnapshotOfANonDatabaseNamesBothFailures) {
  TempDir dir;
  testing_support::write_file(dir / "mixxxdb.sqlite", std::string(2048, 'z'));
  const std::string message = message_of([&] { snapshot(dir / "mixxxdb.sqlite"); });
  const std::string head = "could not read " + (dir / "mixxxdb.sqlite").string() + ": ";
  // Checked with ASSERT because substr on the next step throws if the message is shorter than the
  // head.
  ASSERT_EQ(message.substr(0, head.size()), head) << message;
  const std::string rest = message.substr(head.size());
  const auto separator = rest.find("; ");
  ASSERT_NE(separator, std::string::npos) << message;
  EXPECT_NE(rest.substr(0, separator).find("not a database"), std::string::npos) << message;
  EXPECT_NE(rest.substr(separator + 2).find("not a database"), std::string::npos) << message;
  EXPECT_THROW(snapshot(dir / "mixxxdb.sqlite"), MixxxError);
}

// The calendar date is taken as written and no zone is applied: 23:30 at -05:00 on 1 May stays 1
// May, though it is already 2 May in UTC. Week dates count too: week 5 of 2024 begins on Monday 29
// January, so its day 3 is the 31st. A bad time part makes the whole text invalid, even if the
// date before it is good.
TEST(MixxxDatabase, StoredDates) {
  const Date jan31 = 2024y / January / 31;
  struct Case {
    Value value;
    std::optional<Date> expected;
  };
  const std::vector<Case> cases{
      {std::string("2024-01-31T12:34:56.000Z"), jan31},
      {std::string("2024-01-31 12:34:56"), jan31},
      {std::string("2024-01-31"), jan31},
      {std::string("2024-01-31T00:00:00.000Z"), jan31},
      {std::string("20240131"), jan31},
      {std::string("2024-01-31T23:30"), jan31},
      {std::string("2023-05-01T23:30:00-05:00"), Date{2023y / May / 1}},
      {std::string("2024-W05-3"), jan31},
      {std::string("2024W053"), jan31},
      {Null{}, std::nullopt},
      {std::string(""), std::nullopt},
      {std::int64_t{0}, std::nullopt},
      {std::string("yesterday"), std::nullopt},
      {std::string("31/01/2024"), std::nullopt},
      {std::string("2024-02-30"), std::nullopt},
      {std::string("2024-01-31T25:00:00"), std::nullopt},
      {std::string("2024-01-31Tnoon"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_date(c.value), c.expected) << base::sql::describe(c.value);
}

// Builds a row from the columns a case cares about; colour and label default to NULL. The braces
// fill CueRow by position, so the arguments must keep the order of its fields.
CueRow row(std::int64_t type, Value hotcue, Value position, Value length, Value colour = Null{},
           Value label = Null{}) {
  return CueRow{type, std::move(hotcue), std::move(position), std::move(length), std::move(colour), std::move(label)};
}

// Stored positions count samples of two interleaved channels, so milliseconds are position / (2 *
// rate) * 1000: 88200 at 44100 Hz and 96000 at 48000 Hz are both 1000 ms. The last argument is an
// offset in milliseconds that is added afterwards.
TEST(MixxxDatabase, StoredCuesConvertAndShift) {
  EXPECT_EQ(stored_cues({row(HOT_CUE, std::int64_t{0}, std::int64_t{88200}, Null{})}, 44100, 0.0),
            std::vector<Cue>{Cue(CueRole::CUE, 1000.0, std::nullopt, 0)});
  EXPECT_EQ(stored_cues({row(HOT_CUE, std::int64_t{3}, std::int64_t{96000}, Null{})}, 48000, 0.0),
            std::vector<Cue>{Cue(CueRole::CUE, 1000.0, std::nullopt, 3)});
  EXPECT_EQ(stored_cues({row(HOT_CUE, std::int64_t{0}, std::int64_t{88200}, Null{})}, 44100, 26.0),
            std::vector<Cue>{Cue(CueRole::CUE, 1026.0, std::nullopt, 0)});
}

TEST(MixxxDatabase, StoredCueRows) {
  const std::int64_t red = 0xC50A08;
  struct Case {
    std::string name;
    CueRow row;
    std::vector<Cue> expected;
  };
  const Value none = Null{};
  // A position of -1 or NULL means there is none, while 0 is a real position. A hot cue number of
  // -1 or NULL makes a memory cue. A loop ends at position plus length, here 1000 + 1000 = 2000
  // ms, and is dropped unless its length is positive. An intro or outro without a position uses
  // its length as the place of a single marker. Colours keep their low 24 bits, and 0 is black,
  // not absent. The label with NULs is built with an explicit length because a plain literal would
  // stop at the first one.
  const std::vector<Case> cases{
      {"memory cue", row(HOT_CUE, std::int64_t{-1}, std::int64_t{88200}, none), {Cue(CueRole::CUE, 1000.0)}},
      {"hot cue NULL number", row(HOT_CUE, none, std::int64_t{88200}, none), {Cue(CueRole::CUE, 1000.0)}},
      {"hot cue at -1", row(HOT_CUE, std::int64_t{0}, std::int64_t{-1}, none), {}},
      {"hot cue without position", row(HOT_CUE, std::int64_t{0}, none, none), {}},
      {"hot cue at 0", row(HOT_CUE, std::int64_t{1}, std::int64_t{0}, none), {Cue(CueRole::CUE, 0.0, {}, 1)}},
      {"main cue without position", row(MAIN_CUE, std::int64_t{-1}, std::int64_t{-1}, none), {}},
      {"main cue keeps label, drops colour and number",
       row(MAIN_CUE, std::int64_t{4}, std::int64_t{88200}, none, red, std::string("Start")),
       {Cue(CueRole::MAIN, 1000.0, {}, {}, "Start")}},
      {"loop", row(LOOP, std::int64_t{2}, std::int64_t{88200}, std::int64_t{88200}, red, std::string("L")),
       {Cue(CueRole::LOOP, 1000.0, 2000.0, 2, "L", 0xC50A08)}},
      {"loop of length 0", row(LOOP, std::int64_t{2}, std::int64_t{88200}, std::int64_t{0}), {}},
      {"loop of negative length", row(LOOP, std::int64_t{2}, std::int64_t{88200}, std::int64_t{-5}), {}},
      {"intro end only", row(INTRO, std::int64_t{-1}, std::int64_t{-1}, std::int64_t{88200}),
       {Cue(CueRole::INTRO, 1000.0, {}, {}, "Intro end")}},
      {"outro end only, labelled", row(OUTRO, none, none, std::int64_t{88200}, none, std::string("Out")),
       {Cue(CueRole::OUTRO, 1000.0, {}, {}, "Out")}},
      {"intro range", row(INTRO, none, std::int64_t{0}, std::int64_t{88200}),
       {Cue(CueRole::INTRO, 0.0, 1000.0)}},
      {"outro point", row(OUTRO, none, std::int64_t{0}, std::int64_t{0}), {Cue(CueRole::OUTRO, 0.0)}},
      {"intro with nothing", row(INTRO, none, std::int64_t{-1}, std::int64_t{0}), {}},
      {"type 3", row(3, std::int64_t{0}, std::int64_t{88200}, std::int64_t{100}), {}},
      {"type 5", row(5, std::int64_t{0}, std::int64_t{88200}, std::int64_t{100}), {}},
      {"type 0", row(0, std::int64_t{0}, std::int64_t{88200}, std::int64_t{100}), {}},
      {"trailing NULs", row(HOT_CUE, std::int64_t{0}, std::int64_t{0}, none, none, std::string("Drop\0 x\0\0", 9)),
       {Cue(CueRole::CUE, 0.0, {}, 0, std::string("Drop\0 x", 7))}},
      {"colour above 24 bits", row(HOT_CUE, std::int64_t{0}, std::int64_t{0}, none, std::int64_t{0x7F123456}),
       {Cue(CueRole::CUE, 0.0, {}, 0, "", 0x123456)}},
      {"colour 0 is black", row(HOT_CUE, std::int64_t{0}, std::int64_t{0}, none, std::int64_t{0}),
       {Cue(CueRole::CUE, 0.0, {}, 0, "", 0)}},
      {"real position", row(HOT_CUE, std::int64_t{0}, 44100.0, none), {Cue(CueRole::CUE, 500.0, {}, 0)}},
  };
  // Each row is converted alone, so a skipped row shows up as an empty list and can't be hidden by
  // its neighbours.
  for (const Case& c : cases) EXPECT_EQ(stored_cues({c.row}, 44100, 0.0), c.expected) << c.name;
  // Offsets move end-only markers as well.
  EXPECT_EQ(stored_cues({row(INTRO, none, std::int64_t{-1}, std::int64_t{88200})}, 44100, 26.0),
            std::vector<Cue>{Cue(CueRole::INTRO, 1026.0, {}, {}, "Intro end")});
}

}  // namespace
}  // namespace zadidevi::mixxx
