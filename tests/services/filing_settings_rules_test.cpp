// The filing settings' rules that the library tree and its two saving routes ask for: which
// folders show as excluded, what saving the excluded folders does to a confirmed choice,
// and what saving a choice keeps; each checked in the settings file, byte for byte.
#include "services/filing_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace {

using services::TreeFolder;
using tessera::rekordbox::Library;
using tessera::rekordbox::Playlist;
using testing_support::ScopedEnv;
using testing_support::TempDir;

Playlist playlist(std::string id, std::string name, std::string parent = "root") {
  return Playlist{.id = std::move(id), .name = std::move(name), .parent_id = std::move(parent), .count = 10};
}
Playlist folder(std::string id, std::string name, std::string parent = "root") {
  auto p = playlist(std::move(id), std::move(name), std::move(parent));
  p.is_folder = true;
  return p;
}

// Folders A (playlists 10, 11), B (12, 13), a second folder named A (14), C (empty) and
// the top of the tree (15).
Library tree() {
  Library library;
  library.playlists = {folder("1", "A"),      playlist("10", "Dix", "1"),    playlist("11", "Onze", "1"),
                       folder("2", "B"),      playlist("12", "Douze", "2"),  playlist("13", "Treize", "2"),
                       folder("3", "A"),      playlist("14", "Quatorze", "3"), folder("4", "C"),
                       playlist("15", "Quinze")};
  return library;
}

class FilingRules : public ::testing::Test {
 protected:
  FilingRules() : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), home_env_("HOME", home_.path().c_str()) {}
  static void store(const std::string& content) { testing_support::write_file(services::SETTINGS_FILE(), content); }
  static std::string stored() { return testing_support::read_file(services::SETTINGS_FILE()); }
  // A library function that must not be called.
  static std::shared_ptr<const Library> unread() { throw std::logic_error("la collection a été lue"); }

  TempDir home_;
  ScopedEnv data_;
  ScopedEnv home_env_;
};

TEST_F(FilingRules, ChoiceMadeIsTheTruthOfTheStoredMark) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},  // no file
      {R"({"choix_fait": true})", true},
      {R"({"choix_fait": 1})", true},
      {R"({"choix_fait": "oui"})", true},
      {R"({"choix_fait": 0})", false},
      {R"({"choix_fait": ""})", false},
      {R"({"choix_fait": null})", false},
      {R"({"autre": true})", false},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    std::filesystem::remove(services::SETTINGS_FILE());
    if (!content.empty()) store(content);
    EXPECT_EQ(services::choice_made(), expected);
  }
}

TEST_F(FilingRules, TreeFoldersFollowTheNamesUntilAChoiceIsMadeThenTheTargets) {
  const Library library = tree();
  // Before a choice: the names decide, whatever the targets; each name once, the top first.
  EXPECT_EQ(services::tree_folders(library, {"A", ""}, {"10", "15"}),
            (std::vector<TreeFolder>{{"", true}, {"A", true}, {"B", false}, {"C", false}}));
  // Once made: a folder is excluded when no target sits directly in it, named or not.
  store(R"({"choix_fait": true})");
  EXPECT_EQ(services::tree_folders(library, {"A", ""}, {"14", "15"}),
            (std::vector<TreeFolder>{{"", false}, {"A", false}, {"B", true}, {"C", true}}));
  EXPECT_EQ(services::tree_folders(library, {}, {}),
            (std::vector<TreeFolder>{{"", true}, {"A", true}, {"B", true}, {"C", true}}));
}

TEST_F(FilingRules, SavingExcludedFoldersWithoutAChoiceStoresTheNamesAlone) {
  store(R"({"autre": 1})");
  services::save_excluded_folders({"B", "", "Été"}, unread);
  EXPECT_EQ(stored(), R"({"autre": 1, "excluded_folders": ["B", "", "Été"]})");
}

TEST_F(FilingRules, SavingExcludedFoldersMovesTheConfirmedChoiceFolderByFolder) {
  const Library library = tree();
  // A: 10 ticked, 11 not; B: both unticked; the second A: 14 unticked; the top: 15 ticked.
  store(R"({"choix_fait": true, "playlists": {"10": true, "11": false, "12": false, "13": false, "14": false, "15": true}})");
  const auto shared = std::make_shared<const Library>(library);
  services::save_excluded_folders({"", "C"}, [&] { return shared; });
  // The top is named: unticked. A is not named and holds a ticked playlist: left as it was
  // (both folders named A are one). B is not named and wholly unticked: ticked again.
  EXPECT_EQ(stored(),
            R"({"choix_fait": true, "playlists": {"10": true, "11": false, "12": true, "13": true, "14": false, "15": false}, )"
            R"("excluded_folders": ["", "C"]})");

  // Naming A unticks both folders of that name.
  services::save_excluded_folders({"A"}, [&] { return shared; });
  EXPECT_EQ(stored(),
            R"({"choix_fait": true, "playlists": {"10": false, "11": false, "12": true, "13": true, "14": false, "15": true}, )"
            R"("excluded_folders": ["A"]})");
}

TEST_F(FilingRules, SavingAChoiceKeepsThePlaylistsOfTheLibraryInTheGivenOrder) {
  const Library library = tree();
  base::OrderedMap<bool> chosen;
  chosen.insert_or_assign("13", true);
  chosen.insert_or_assign("1", true);    // a folder
  chosen.insert_or_assign("99", true);   // no playlist of the library
  chosen.insert_or_assign("10", false);
  chosen.insert_or_assign("15", true);
  store(R"({"excluded_folders": ["B"], "playlists": {"11": true}})");
  const auto targets = services::save_playlist_choice(library, chosen);
  EXPECT_EQ(stored(), R"({"excluded_folders": ["B"], "playlists": {"13": true, "10": false, "15": true}, "choix_fait": true})");
  // The choice completed by the pre-selection decides the targets: those the saved choice
  // ticks, whatever folders are excluded.
  const auto expected = services::target_playlists(library, services::excluded_folders());
  EXPECT_EQ(targets, expected);
  EXPECT_TRUE(targets.count("13") && targets.count("15"));
  EXPECT_FALSE(targets.count("10"));
}

}  // namespace
