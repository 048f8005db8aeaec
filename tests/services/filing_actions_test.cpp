// The filing page's actions on the library: a refined track takes only the facts it lacks,
// with a year read only from plain digits; a filing is written as one playlist write whose
// unfollowed proposals are noted only once it was written; and the last write is undone
// only while the library's signature is the one recorded after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/filing_actions.hpp"
#include "services/last_write.hpp"
#include "support/api_calls.hpp"
#include "support/temp_dir.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
using batch_testing::BatchLibrary;
using tessera::rangement::FilingChoice;
using tessera::rbops::Tracklists;

// Zero stands for "no year", so a text that is refused and the text "0" give the same result.
TEST(FoundYear, OnlyPlainDigitsThatAnIntHoldsAreAYear) {
  struct Case {
    const char* year;
    int expected;
  };
  // The whole text must be digits: a space, a sign, a letter or a point anywhere gives 0, as do
  // the non-ASCII bytes of the last case. Leading zeros are allowed and read as decimal, so "0042"
  // is 42. 2147483647 still fits a 32-bit int; one more gives 0 instead of wrapping or stopping at
  // the limit.
  const std::vector<Case> cases = {
      {"1999", 1999},       {"0", 0},           {"0042", 42},       {"", 0},
      {" 1999", 0},         {"1999 ", 0},       {"+1999", 0},       {"-1", 0},
      {"19a9", 0},          {"1999.0", 0},      {"2147483647", 2147483647},
      {"2147483648", 0},    {"99999999999999999999", 0},            {"\xd9\xa1\xd9\xa9", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(services::found_year(c.year), c.expected) << '"' << c.year << '"';
}

// An empty genre and a year of 0 are what "lacking" means here. Each fact is decided apart from
// the other: a track with "Techno" and no year keeps its genre and still takes 2004.
TEST(RefinedTrack, FillsOnlyWhatTheTrackLacks) {
  tessera::lookup::TrackInfo found;
  found.genre = "Deep House";
  found.year = "2004";
  found.album = "Album trouvé";
  struct Case {
    const char* name;
    std::string genre;
    int year;
    std::string found_year;
    std::string expected_genre;
    int expected_year;
  };
  const std::vector<Case> cases = {
      {"both lacking", "", 0, "2004", "Deep House", 2004},
      {"a genre of its own", "Techno", 0, "2004", "Techno", 2004},
      {"a year of its own", "", 1998, "2004", "Deep House", 1998},
      {"both of its own", "Techno", 1998, "2004", "Techno", 1998},
      {"a found year that is no year", "", 0, "2004?", "Deep House", 0},
      {"nothing found", "", 0, "", "", 0},
  };
  for (const auto& c : cases) {
    const tessera::playlists::Track track{"7", "Sept", "Artiste", c.genre, 124.0, 6, c.year, "8A"};
    auto given = found;
    given.year = c.found_year;
    // An empty found year marks the "nothing found" case, so the genre is cleared with it; the
    // other cases keep "Deep House".
    if (c.found_year.empty()) given.genre.clear();
    auto expected = track;
    expected.genre = c.expected_genre;
    expected.year = c.expected_year;
    // Whole tracks are compared, so a change to the title, tempo, key or another compared field
    // would fail too, not only a wrong genre or year.
    EXPECT_EQ(services::refined_track(track, given), expected) << c.name;
  }
}

TEST(AskedTrack, TheProposedFactsFillOnlyWhatTheTrackLacks) {
  // 80 code points and 81, the last ones two bytes each.
  const std::string longest_genre = std::string(78, 'a') + "\xc3\xa9\xc3\xa9";
  // Here 81 code points take 83 bytes. The limit counts code points: the expected result keeps 79
  // letters and one accented letter, 80 code points in 81 bytes. A cut at 80 bytes would split
  // that letter and leave invalid UTF-8.
  const std::string long_genre = std::string(79, 'a') + "\xc3\xa9\xc3\xa9";
  struct Case {
    const char* name;
    std::string genre;
    int year;
    std::optional<std::string> proposed_genre;
    std::optional<int> proposed_year;
    std::string expected_genre;
    int expected_year;
  };
  // A proposal can be absent or present but blank; an empty genre and a year of 0 leave the track
  // as if nothing had been proposed.
  const std::vector<Case> cases = {
      {"both lacking", "", 0, "Deep House", 2004, "Deep House", 2004},
      {"a genre of its own", "Techno", 0, "Deep House", 2004, "Techno", 2004},
      {"a year of its own", "", 1998, "Deep House", 2004, "Deep House", 1998},
      {"nothing proposed", "", 0, std::nullopt, std::nullopt, "", 0},
      {"an empty genre and a zero year proposed", "", 0, "", 0, "", 0},
      {"the longest genre", "", 0, longest_genre, std::nullopt, longest_genre, 0},
      {"a genre past the longest", "", 0, long_genre, std::nullopt, std::string(79, 'a') + "\xc3\xa9", 0},
  };
  for (const auto& c : cases) {
    const tessera::playlists::Track track{"7", "Sept", "Artiste", c.genre, 124.0, 6, c.year, "8A"};
    auto expected = track;
    expected.genre = c.expected_genre;
    expected.year = c.expected_year;
    EXPECT_EQ(services::asked_track(track, c.proposed_genre, c.proposed_year), expected) << c.name;
  }
}

TEST(UndoRefusal, NothingRecordedOrASignatureThatMovedRefuses) {
  // The backup comes first, then the signature recorded after the write; only the signature is
  // varied below.
  const services::LastWrite last{"/sauvegardes/1", R"([[1,2]])"};
  EXPECT_EQ(services::undo_refusal(std::nullopt, R"([[1,2]])"), services::kNothingToUndo);
  // No value means the undo may go ahead. Signatures have to be equal as text, so "null" refuses
  // just like a changed number.
  EXPECT_EQ(services::undo_refusal(last, R"([[1,2]])"), std::nullopt);
  EXPECT_EQ(services::undo_refusal(last, R"([[1,3]])"), services::kChangedSince);
  EXPECT_EQ(services::undo_refusal(last, "null"), services::kChangedSince);
}

// Each test gets a fresh batch library with its own write and undo worlds, both pointing at the
// same database and backups, so an undo can find what a filing wrote.
class FilingActions : public ::testing::Test {
 protected:
  FilingActions() {
    lib_.write();
    write_world_ = {[this] { return lib_.db(); }, [this] { return lib_.backups; }, lib_.world};
    undo_world_.database = [this] {
      // Counted so that a test can show an undo refused before the library is looked for.
      ++database_calls_;
      return lib_.db();
    };
    undo_world_.backup_dir = [this] { return lib_.backups; };
    // Answers an empty process list in place of the machine's own, so the result does not depend
    // on what is running during the test.
    undo_world_.restore_world.processes = [] { return std::string(); };
  }
  // Opens the library again at each call, so the entries are those stored after the last write or
  // undo.
  std::vector<std::string> entries_of(const std::string& playlist) {
    return testing_support::entries_of(lib_.open(), playlist);
  }
  tessera::rekordbox::Library library() { return tessera::rekordbox::read_library(lib_.db(), work_.path()); }
  // Gives the refusal's text, or an empty string once the undo is done. Other exceptions are not
  // caught and fail the test.
  std::string refusal_of_undo() {
    try {
      services::undo_last_write(undo_world_);
    } catch (const tessera::rbwrite::WriteRefused& e) {
      return e.what();
    }
    return "";
  }

  // Declared before the two worlds, whose lambdas reach it through this, so it is destroyed after
  // them.
  BatchLibrary lib_;
  testing_support::TempDir work_;
  services::PlaylistWriteWorld write_world_;
  services::UndoWorld undo_world_;
  int database_calls_ = 0;
};

TEST_F(FilingActions, AFilingIsOneWriteThatNotesTheProposalsNotFollowed) {
  // Each choice is the track, the playlist chosen and the playlist proposed, the last one empty
  // when there was no proposal.
  const std::vector<FilingChoice> choices = {{"1", "11", "11"}, {"2", "21", "11"}, {"3", "21", ""}, {"4", "21", "11"}};
  // With a limit of 3, the first three choices are written and the fourth is handed back in
  // left_out.
  const auto applied = services::apply_filing(library(), choices, 3, write_world_);
  EXPECT_EQ(applied.written.added, (Tracklists{{"11", {"1"}}, {"21", {"2", "3"}}}));
  ASSERT_EQ(applied.plan.left_out.size(), 1U);
  EXPECT_EQ(applied.plan.left_out[0], choices[3]);
  EXPECT_EQ(entries_of("21"), (std::vector<std::string>{"2", "3"}));
  // Track 4 was already in playlist 11; the filed track is added after it.
  EXPECT_EQ(entries_of("11"), (std::vector<std::string>{"4", "1"}));
  // Track 2 went elsewhere than proposed; 1 followed its proposal, 3 had none, 4 waits.
  const auto corrections = tessera::rangement::lire_corrections();
  ASSERT_EQ(corrections.size(), 1U);
  EXPECT_EQ(corrections[0]["choisie"], "21");
  EXPECT_EQ(corrections[0]["proposee"], "11");
  const auto last = services::last_write();
  ASSERT_TRUE(last);
  // The record must name the backup made by this very write, since that is what an undo would go
  // back to.
  EXPECT_EQ(last->backup, applied.written.backup);
}

TEST_F(FilingActions, ARefusedFilingNotesNothing) {
  // Playlist 20 is a folder: the write refuses the whole filing.
  const std::vector<FilingChoice> choices = {{"2", "21", "11"}, {"3", "20", "11"}};
  // The first choice is valid alone and differs from its proposal, so it would leave both an entry
  // and a correction if the filing were written piece by piece.
  EXPECT_THROW(services::apply_filing(library(), choices, 10, write_world_), tessera::rbwrite::WriteRefused);
  EXPECT_TRUE(tessera::rangement::lire_corrections().empty());
  EXPECT_TRUE(entries_of("21").empty());
  EXPECT_FALSE(services::last_write());
}

TEST_F(FilingActions, TheLastWriteIsUndoneWhileTheSignatureIsTheRecordedOne) {
  EXPECT_EQ(refusal_of_undo(), services::kNothingToUndo);
  // Nothing recorded: the library is not even looked for.
  EXPECT_EQ(database_calls_, 0);

  services::apply_filing(library(), {{"1", "21", ""}}, 10, write_world_);
  ASSERT_EQ(entries_of("21"), std::vector<std::string>{"1"});
  // An empty text means the undo went through without a refusal.
  EXPECT_EQ(refusal_of_undo(), "");
  EXPECT_TRUE(entries_of("21").empty());
  // The XML beside the database has to come back as well, not just the playlist's entries.
  EXPECT_EQ(lib_.read_xml(), lib_.xml_before);
  // A successful undo uses up the record, so a second one is refused as if nothing had been
  // written.
  EXPECT_FALSE(services::last_write());
  EXPECT_EQ(refusal_of_undo(), services::kNothingToUndo);
}

TEST_F(FilingActions, AnUndoAfterRekordboxSavedRestoresNothingAndKeepsTheRecord) {
  services::apply_filing(library(), {{"1", "21", ""}}, 10, write_world_);
  const std::string record = testing_support::read_file(services::LAST_WRITE_FILE());
  // Stands for a save by rekordbox: the change comes after the signature was recorded, so the
  // current signature no longer matches it.
  lib_.builder.then_in_wal("UPDATE djmdContent SET Title = 'Un bis' WHERE ID = '1'");
  EXPECT_EQ(refusal_of_undo(), services::kChangedSince);
  // A refusal leaves the record file as it was, byte for byte.
  EXPECT_EQ(testing_support::read_file(services::LAST_WRITE_FILE()), record);
  // Dropping the write-ahead log and its index discards the title change, leaving the main
  // database file to be read. Track 1 still being in playlist 21 shows that no backup was
  // restored.
  fs::remove(lib_.db().string() + "-wal");
  fs::remove(lib_.db().string() + "-shm");
  EXPECT_EQ(entries_of("21"), std::vector<std::string>{"1"});
}

}  // namespace
