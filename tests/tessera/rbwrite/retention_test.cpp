// Backup retention: the policy, the protection by unconfirmed journals, and the pruning of
// the backup folder per library, with damaged journals and identity files.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "base/logging.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

namespace fs = std::filesystem;
namespace rw = tessera::rbwrite;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
using Names = std::set<std::string>;

// Tests of backup retention at two levels: kept_backups as a pure function over names, then prune
// and unconfirmed on real folders in a temporary directory. Every date is an offset from one fixed
// today, handed in as an argument or through a clock, so the results don't depend on the day of
// the run. The Pruning tests first lay out backups and journals, then call prune, then compare its
// kept, deleted and problems with what is left on disk. Backup names start with a zero-padded
// date, so text order is also age order, and most expectations rest on that.
constexpr std::chrono::year_month_day kToday{std::chrono::year{2024}, std::chrono::month{6}, std::chrono::day{30}};

// The "%Y%m%d" of `days` before kToday, followed by `rest`.
std::string day(int days, const std::string& rest) {
  // Going through sys_days lets the subtraction cross month ends: 30 days before 30 June 2024 is
  // 31 May, giving "20240531".
  const std::chrono::year_month_day d{std::chrono::sys_days{kToday} - std::chrono::days{days}};
  char buffer[16];
  // Zero padding keeps the date at eight characters, so that names compare as text in date order;
  // eight digits and the terminator fit in the buffer.
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buffer + rest;
}

// Calls the policy with no file system. In the worked example T-90 is the first backup, t30a the
// first of the oldest counted day, and t30c, t1, t0a, t0b and t0c the latest five. t45b stays only
// because it is protected, so just t45a and t30b drop out.
TEST(KeptBackups, ThePolicyKeepsFirstDailyLatestAndProtected) {
  // The worked example: today is T, the oldest day counted T-30.
  const std::string t90 = day(90, "-120000");
  const std::string t45a = day(45, "-090000"), t45b = day(45, "-180000");
  // t30c is t30b plus "-2", and a longer text sorts after its own prefix, so t30c is the later of
  // the two and takes the fifth latest place.
  const std::string t30a = day(30, "-080000"), t30b = day(30, "-081500"), t30c = day(30, "-081500-2");
  const std::string t1 = day(1, "-120000");
  const std::string t0a = day(0, "-090000"), t0b = day(0, "-100000"), t0c = day(0, "-110000");
  // Deliberately out of order: the policy has to sort the names itself to find the first and the
  // latest.
  const std::vector<std::string> example = {t0c, t45a, t90, t30b, t45b, t30a, t30c, t1, t0a, t0b};

  // Seven backups on days too old to count, so that only the first and the latest five stand.
  std::vector<std::string> old;
  // The index runs backwards in time: old[0] is the newest at 40 days and old[6] the oldest at 46.
  // Only old[5] falls outside both the first and the latest five, which is why the protected case
  // names it.
  for (int i = 0; i < 7; ++i) old.push_back(day(40 + i, "-100000"));

  // One row of the table. The expected names are a set, so a row says which names are kept, not in
  // what order they come back.
  struct Case {
    std::string name;
    std::vector<std::string> names;
    Names protected_names;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"worked example", example, {t45b}, {t90, t45b, t30a, t30c, t1, t0a, t0b, t0c}},
      {"empty", {}, {}, {}},
      {"five or fewer: all", {t90, t45a, t45b, t30b, t30c}, {}, {t90, t45a, t45b, t30b, t30c}},
      {"a day exactly KEPT_DAYS back still counts",
       {day(50, "-000000"), day(31, "-080000"), day(30, "-080000"), day(30, "-090000"), day(2, "-1"), day(2, "-2"),
        day(2, "-3"), day(2, "-4"), day(2, "-5")},
       {},
       {day(50, "-000000"), day(30, "-080000"), day(2, "-1"), day(2, "-2"), day(2, "-3"), day(2, "-4"),
        day(2, "-5")}},
      {"only first and latest five among old days", old, {}, {old[6], old[0], old[1], old[2], old[3], old[4]}},
      {"a protected name that is not present is not returned", {t90}, {"20000101-000000"}, {t90}},
      {"protected old backup", old, {old[5]}, {old[6], old[5], old[0], old[1], old[2], old[3], old[4]}},
      {"numbered names sort as text: -10 before -2",
       {day(60, "-000000"), day(60, "-000000-10"), day(60, "-000000-2"), day(60, "-000000-3"), day(60, "-000000-4"),
        day(60, "-000000-5"), day(60, "-000000-6")},
       {},
       {day(60, "-000000"), day(60, "-000000-2"), day(60, "-000000-3"), day(60, "-000000-4"), day(60, "-000000-5"),
        day(60, "-000000-6")}},
      // Letters sort after digits: "archive-" is a day after every dated one, "0000zzzz" before.
      {"a name without a date has its first eight characters as its day",
       {"0000zzzz", "0000zzzz-b", day(60, "-1"), "archive-1", "archive-2", "archive-3", "brouillon-1", "brouillon-2",
        "brouillon-3"},
       {},
       {"0000zzzz", "archive-1", "archive-2", "archive-3", "brouillon-1", "brouillon-2", "brouillon-3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rw::kept_backups(c.names, kToday, c.protected_names), c.expected) << c.name;
  }
}

// A backup area built by hand: folders with or without an identity file, journals.
class Pruning : public ::testing::Test {
 protected:
  // Without a library the folder gets no identity file, which is how the tests stand for a backup
  // of unknown origin.
  void backup(const std::string& name, const std::string& library = "") {
    fs::create_directories(area_ / name);
    write_file(area_ / name / "master.db", "copie");
    if (!library.empty()) {
      write_file(area_ / name / "bibliotheque.json", rw::origin_json({"/Users/dj/" + library + "/master.db", library}));
    }
  }
  void journal(const std::string& file, const std::string& content) {
    write_file(rw::journal_dir(area_) / file, content);
  }
  // Builds a journal naming its backup by full path. The seen value is inserted as raw JSON, so a
  // caller passes either false or a string with its own quotes; when it is empty the key is left
  // out altogether.
  std::string journal_of(const std::string& backup, const std::string& etat, const std::string& seen = "") {
    std::string out = "{\n \"type\": \"playlists\",\n \"sauvegarde\": \"" + (area_ / backup).string() +
                      "\",\n \"etat\": \"" + etat + "\"";
    if (!seen.empty()) out += ",\n \"vu_dans_rekordbox\": " + seen;
    return out + "\n}";
  }
  // Lists plain files as well as folders, so a stray file that prune removed would show up as a
  // difference.
  Names on_disk() const {
    Names out;
    for (const auto& e : fs::directory_iterator(area_)) out.insert(e.path().filename().string());
    return out;
  }
  // Noon of the fixed day, well away from midnight on either side.
  static rw::Clock today() {
    return [] { return std::chrono::sys_days{kToday} + 12h; };
  }

  TempDir dir_;
  // Pins the time zone, so that a date worked out in local time is the same on every machine.
  ScopedEnv tz_{"TZ", "UTC0"};
  // Must stay declared after dir_, whose path it is built from. It is not const because some tests
  // point it at another folder.
  fs::path area_ = dir_ / "rekordbox-backups";
};

// All the backups are older than the counted days, so only the first and latest five of each group
// can stand. Treated as one group, the 17 folders would keep just six; grouped by library they
// keep 6 + 2 + 6 = 14.
TEST_F(Pruning, EachLibraryKeepsItsOwnFirstDailyAndLatest) {
  // Library A: eight backups on old days; library B: two; old backups without identity: seven.
  Names a, b, none;
  for (int i = 0; i < 8; ++i) {
    // A larger i means an older day, so the first backup of each group is the last one created
    // here.
    const std::string n = day(60 + i, "-10000" + std::to_string(i));
    backup(n, "A");
    a.insert(n);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string n = day(70 + i, "-20000" + std::to_string(i));
    backup(n, "B");
    b.insert(n);
  }
  for (int i = 0; i < 7; ++i) {
    const std::string n = day(80 + i, "-30000" + std::to_string(i));
    backup(n);
    none.insert(n);
  }
  write_file(area_ / "note.txt", "un fichier n'est jamais une sauvegarde");

  const auto result = rw::prune(area_, today());

  // A keeps its first (day 67) and its five latest (days 60-64); B keeps both; the old
  // ones keep their first (day 86) and five latest (80-84).
  const Names expected_kept = {day(67, "-100007"), day(64, "-100004"), day(63, "-100003"), day(62, "-100002"),
                               day(61, "-100001"), day(60, "-100000"), day(70, "-200000"), day(71, "-200001"),
                               day(86, "-300006"), day(84, "-300004"), day(83, "-300003"), day(82, "-300002"),
                               day(81, "-300001"), day(80, "-300000")};
  Names expected_on_disk = expected_kept;
  expected_on_disk.insert("note.txt");
  EXPECT_EQ(on_disk(), expected_on_disk);
  EXPECT_EQ(Names(result.kept.begin(), result.kept.end()), expected_kept);
  // The vector comparison also checks the order: deletions come oldest first across the groups,
  // not group by group.
  EXPECT_EQ(result.deleted,
            (std::vector<std::string>{day(85, "-300005"), day(66, "-100006"), day(65, "-100005")}) );
  EXPECT_TRUE(result.problems.empty());
}

// Gives each backup the policy would drop a journal in a different state. Only names[1], with no
// seen value, and names[5], where it is false, stay protected; a seen timestamp, an undone state
// or an abandoned one releases the backup.
TEST_F(Pruning, JournalsProtectUnconfirmedBackupsUntilSeenUndoneOrAbandoned) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(day(100 - i, "-120000"));
    backup(names.back(), "A");
  }
  // names[0] is the first, names[7..11] the latest five; 1..6 are unprotected by policy.
  journal(names[1] + "-playlists.json", journal_of(names[1], "écrit et vérifié"));
  journal(names[2] + "-playlists.json", journal_of(names[2], "écrit et vérifié", "\"2024-06-01 10:00:00.000 +00:00\""));
  journal(names[3] + "-playlists.json", journal_of(names[3], "défait : sauvegarde remise"));
  journal(names[4] + "-playlists.json", journal_of(names[4], "abandonné : rien n'a été écrit"));
  journal(names[5] + "-restauration.json", journal_of(names[5], "ouverture : rien n'est encore validé", "false"));
  // Names no backup, so it yields the empty name in the unconfirmed set, which matches no folder
  // and protects nothing.
  journal("sans-sauvegarde.json", "{\"type\": \"playlists\", \"etat\": \"en cours\"}");
  // The name ends in .tmp rather than .json, so it is not read: it neither protects names[6] nor
  // counts as a problem, though its content isn't JSON.
  journal(names[6] + "-playlists.json.tmp", "pas un journal");

  EXPECT_EQ(rw::unconfirmed(area_), (Names{names[1], names[5], ""}));
  const auto result = rw::prune(area_, today());
  EXPECT_EQ(result.deleted, (std::vector<std::string>{names[2], names[3], names[4], names[6]}));
  EXPECT_TRUE(result.problems.empty());
  EXPECT_FALSE(fs::exists(area_ / names[3]));
  EXPECT_TRUE(fs::exists(area_ / names[5] / "master.db"));
}

// Captures the log lines of one test.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) { base::logging::add_sink(sink_); }
  ~LogCapture() { base::logging::remove_sink(sink_); }
  std::string text() {
    sink_->flush();
    return stream_.str();
  }

 private:
  // Declared before sink_, which writes into it by reference: the stream has to be built first and
  // destroyed last.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Each damaged file must keep exactly one more backup than the policy does, while the five other
// old ones are still deleted. Damage therefore costs disk space, never a backup that might be
// needed.
TEST_F(Pruning, DamagedJournalsAndIdentitiesAreReportedAndDoNotStopThePruning) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(day(100 - i, "-120000"));
  struct Case {
    std::string name;
    // Captures by reference and runs inside the loop, so it sees the area_ of the current case
    // rather than the one at the time the table was built.
    std::function<fs::path()> damage;  // returns the damaged file
    Names kept_besides_policy;         // besides names[0] and names[7..11]
  };
  const std::vector<Case> cases = {
      {"journal not JSON",
       [&] {
         journal(names[2] + "-playlists.json", "{\"etat\": ");
         return rw::journal_dir(area_) / (names[2] + "-playlists.json");
       },
       {names[2]}},
      {"journal not UTF-8",
       [&] {
         // The byte 0xff never occurs in valid UTF-8. The backup can still be told from the start
         // of the journal's file name.
         journal(names[3] + "-annulation-playlists.json", "{\"etat\": \"\xff\"}");
         return rw::journal_dir(area_) / (names[3] + "-annulation-playlists.json");
       },
       {names[3]}},
      {"journal is an array",
       [&] {
         // Valid JSON, but not an object, so there is no state to look up in it.
         journal(names[4] + "-playlists.json", "[]");
         return rw::journal_dir(area_) / (names[4] + "-playlists.json");
       },
       {names[4]}},
      {"journal is a folder",
       [&] {
         fs::create_directories(rw::journal_dir(area_) / (names[5] + "-playlists.json"));
         return rw::journal_dir(area_) / (names[5] + "-playlists.json");
       },
       {names[5]}},
      {"identity file not JSON",
       [&] {
         write_file(area_ / names[6] / "bibliotheque.json", "{pas du json");
         return area_ / names[6] / "bibliotheque.json";
       },
       {names[6]}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that neither the deletions nor the damage of one case reach
    // the next.
    TempDir fresh;
    area_ = fresh / "rekordbox-backups";
    for (const auto& n : names) backup(n, "A");
    // Has to follow the creation of the backups: the identity case overwrites a file that backup()
    // has just written.
    const fs::path damaged = c.damage();
    LogCapture log;

    const auto result = rw::prune(area_, today());

    Names expected = {names[0], names[7], names[8], names[9], names[10], names[11]};
    expected.insert(c.kept_besides_policy.begin(), c.kept_besides_policy.end());
    EXPECT_EQ(on_disk(), expected) << c.name;
    // Must stop the test here on failure, as the next lines index the first problem.
    ASSERT_EQ(result.problems.size(), 1u) << c.name;
    EXPECT_EQ(result.problems[0].file, damaged) << c.name;
    EXPECT_FALSE(result.problems[0].reason.empty()) << c.name;
    const std::string logged = log.text();
    EXPECT_NE(logged.find("WARNING tessera.rbwrite"), std::string::npos) << c.name << logged;
    EXPECT_NE(logged.find(damaged.string()), std::string::npos) << c.name << logged;
  }
}

// The journals live outside the backup area, so a damaged one can exist and be reported while the
// area itself doesn't. Pruning must not create the area either.
TEST_F(Pruning, AMissingAreaPrunesNothingButStillReadsTheJournals) {
  journal("20240101-000000-playlists.json", "[]");
  const auto result = rw::prune(area_, today());
  EXPECT_TRUE(result.deleted.empty());
  EXPECT_TRUE(result.kept.empty());
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0].file, rw::journal_dir(area_) / "20240101-000000-playlists.json");
  EXPECT_FALSE(fs::exists(area_));
}

TEST_F(Pruning, TodaysDateComesFromTheClock) {
  // Seven backups, one a day from T-35 to T-29: which firsts count depends on today.
  const fs::path first_area = area_;
  for (int i = 35; i >= 29; --i) backup(day(i, "-080000"));
  // Today T: the oldest day counted is T-30. Kept: the first (T-35) and the latest five
  // (T-33..T-29). Deleted: T-34.
  const auto result = rw::prune(first_area, [] { return std::chrono::sys_days{kToday} + 5h; });
  EXPECT_EQ(result.deleted, (std::vector<std::string>{day(34, "-080000")}));

  // Five days earlier every one of them is the first of a counted day.
  area_ = dir_ / "autre";
  for (int i = 35; i >= 29; --i) backup(day(i, "-080000"));
  // With today at T-5 the oldest counted day becomes T-35, so all seven are kept as the first of
  // their day, T-34 included.
  const auto earlier = rw::prune(area_, [] { return std::chrono::sys_days{kToday} - std::chrono::days{5} + 5h; });
  EXPECT_TRUE(earlier.deleted.empty());
  EXPECT_EQ(earlier.kept.size(), 7u);
}

}  // namespace
