// The tag cleaner's rules on their own, over seams and files the tests write:
// which track an advice asks about, the filing check of corrections and the
// order of the rows it answers, the scope of a scan, Mixed In Key's busy mark,
// and a library track's audio.
#include "services/tag_cleaner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "services/filing_settings.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/mixedinkey.hpp"

namespace {

namespace fs = std::filesystem;
namespace tagfiles = tessera::tagfiles;
using services::CleanerState;
using services::CleanerWorld;
using services::FilingItem;
using tessera::rekordbox::Library;
using testing_support::TempDir;
using testing_support::write_file;

// Builds one item for the filing check. The path is copied into the change before it is moved into
// the item, so both carry it; moving first would leave the change with an emptied string. The
// default page folder is a decoy: no expected result contains it, so a check that let the page's
// folder through would show at once.
FilingItem correction(std::string path, std::string playlist, std::string page_folder = "/tmp/elsewhere") {
  tagfiles::ChangeItem change;
  change.path = path;
  change.title = "T";
  change.folder = std::move(page_folder);
  return FilingItem{std::move(path), std::move(playlist), change};
}

// Each field is settled by itself: the page's text wins when it holds something, otherwise the
// file's tag stands. Both are trimmed, which is why the file's title carries spaces and the second
// case asks for "  Page ". Year and energy follow the same idea, with energy taken from the marks
// first and from the comment tag only when the marks have none.
TEST(TagCleaner, TheAdvisedTrackTakesThePageOverTheFile) {
  tagfiles::Fields file;
  file.insert_or_assign("title", " Titre du fichier ");
  file.insert_or_assign("artist", "Artiste du fichier");
  file.insert_or_assign("genre", "House");
  file.insert_or_assign("year", "1999");
  file.insert_or_assign("comment", "Energy 6 - note");
  const fs::path path = "/musique/a.mp3";
  const std::string long_genre(90, 'g');
  // 79 ASCII letters and two accented ones make 81 characters but 83 bytes in UTF-8. The expected
  // genre keeps the first accent whole, 80 characters in 81 bytes, so the limit counts characters;
  // a cut at 80 bytes would split the accent in half.
  const std::string accented_genre = std::string(79, 'e') + "éé";

  struct Case {
    services::AdviceRequest request;
    tagfiles::DjMarks marks;
    std::string title, artist, genre;
    int year, energy;
  };
  // The year cases fix what is read from the page: "20211" gives 2021, so only four characters
  // count, "7" gives 7, and "20x1" gives 0. That last one does not fall back to the file's 1999: a
  // year the page sends but that can't be read means no year. The marks' energy of 8 beats the 6
  // in the comment, and empty marks leave that 6.
  const Case cases[] = {
      {{"", "", "", "", ""}, {}, "Titre du fichier", "Artiste du fichier", "House", 1999, 6},
      {{"", "  Page ", "P", "Techno", "2021"}, {8, "8A"}, "Page", "P", "Techno", 2021, 8},
      {{"", "", "", long_genre, "20211"}, {}, "Titre du fichier", "Artiste du fichier", std::string(80, 'g'), 2021, 6},
      {{"", "", "", accented_genre, "20x1"},
       {},
       "Titre du fichier",
       "Artiste du fichier",
       std::string(79, 'e') + "é",
       0,
       6},
      {{"", "", "", "", "7"}, {}, "Titre du fichier", "Artiste du fichier", "House", 7, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.title + "|" + c.request.genre + "|" + c.request.year);
    const auto track = services::advised_track(c.request, path, file, c.marks);
    // A file outside the library has no track id, so its path behind a "fichier:" prefix serves as
    // one.
    EXPECT_EQ(track.id, "fichier:/musique/a.mp3");
    EXPECT_EQ(track.title, c.title);
    EXPECT_EQ(track.artist, c.artist);
    EXPECT_EQ(track.genre, c.genre);
    EXPECT_EQ(track.year, c.year);
    EXPECT_EQ(track.energy, c.energy);
    EXPECT_EQ(track.key, c.marks.key);
  }
  EXPECT_EQ(services::MAX_GENRE_LENGTH, 80u);

  // A file without a year nor an energy in its comment: none.
  const auto bare = services::advised_track({}, path, tagfiles::Fields{}, {});
  EXPECT_EQ(bare.year, 0);
  EXPECT_EQ(bare.energy, 0);
  EXPECT_EQ(bare.title, "");
}

// Six items go in, one for each way out of the check, and their order matters: the library fails
// on its first read only, so the first item must be the one that meets the failure. One refusal
// must not stop the items after it.
TEST(TagCleaner, TheFilingCheckRefusesInPlaceAndKeepsThePageFromChoosingAFolder) {
  int reads = 0;
  bool down = true;
  CleanerWorld world;
  // Throws on the first call and answers an empty library afterwards. An empty one is enough,
  // because the two seams below decide by name and never look into it.
  world.current_library = [&] {
    ++reads;
    if (down) {
      down = false;
      throw tessera::rekordbox::RekordboxUnavailable("Base Rekordbox illisible : test");
    }
    return std::make_shared<const Library>();
  };
  world.filing_folder = [](const Library&, const std::string& id) -> std::optional<fs::path> {
    if (id == "rangement") return fs::path("/Playlists/Rangement");
    return std::nullopt;
  };
  world.rekordbox_knows = [](const Library&, const fs::path& p) { return p.filename() == "connu.mp3"; };
  CleanerState state("/nowhere/journal.json", world);
  // The busy mark is set under the resolved path, while the item names the plain one. The check
  // has to resolve the item's path before it looks for the mark, or a symlinked spelling would
  // slip past it.
  state.mik_add(base::fsutil::real_path("/musique/busy.mp3").string());

  const auto checked = services::check_filing(
      state, {correction("/musique/down.mp3", "rangement"), correction("/musique/busy.mp3", "rangement"),
              correction("/musique/plain.mp3", ""), correction("/musique/connu.mp3", "rangement"),
              correction("/musique/autre.mp3", "autre"), correction("/musique/range.mp3", "rangement")});
  // The refusals run parallel to the items, with an empty slot for each accepted one, while the
  // list to apply holds the accepted ones alone. Item 5 here is therefore refusal slot 5 but entry
  // 1 of the list to apply.
  ASSERT_EQ(checked.refusals.size(), 6u);
  EXPECT_EQ(checked.refusals[0], services::refusal_row("/musique/down.mp3", "Base Rekordbox illisible : test"));
  EXPECT_EQ(checked.refusals[1], services::refusal_row("/musique/busy.mp3", services::kCleanerMikBusy));
  EXPECT_EQ(checked.refusals[2], std::nullopt);
  EXPECT_EQ(checked.refusals[3], services::refusal_row("/musique/connu.mp3", services::kCleanerKnown));
  EXPECT_EQ(checked.refusals[4], services::refusal_row("/musique/autre.mp3", services::kCleanerNotFiling));
  EXPECT_EQ(checked.refusals[5], std::nullopt);
  // The library is read again after a failure, then once for every later item.
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(checked.to_apply.size(), 2u);
  EXPECT_EQ(checked.to_apply[0].path, "/musique/plain.mp3");
  // Without a playlist the page's folder is blanked, so the file stays where it is; with one, it
  // is replaced by the folder the server side gives for that playlist.
  EXPECT_EQ(checked.to_apply[0].folder, "");
  EXPECT_EQ(checked.to_apply[1].path, "/musique/range.mp3");
  EXPECT_EQ(checked.to_apply[1].folder, "/Playlists/Rangement");
  EXPECT_EQ(checked.to_apply[1].title, "T");

  const tagfiles::ResultRow refusal{"p", "p", "skipped", "non"};
  EXPECT_EQ(services::refusal_row("p", "non"), refusal);
}

// The seams are optional. Leaving out any one of the three must end in an ordinary refusal, since
// calling an empty std::function would throw std::bad_function_call.
TEST(TagCleaner, AStateWithoutTheRekordboxSideRefusesEveryFiling) {
  const auto with = [](bool has_library, bool has_folder, bool has_knows) {
    CleanerWorld world;
    if (has_library) world.current_library = [] { return std::make_shared<const Library>(); };
    if (has_folder)
      world.filing_folder = [](const Library&, const std::string&) { return std::optional<fs::path>("/P"); };
    if (has_knows) world.rekordbox_knows = [](const Library&, const fs::path&) { return false; };
    return CleanerState("/nowhere/journal.json", world);
  };
  // The first three rows each lack one seam; the last has all of them and must pass, which proves
  // that the refusals come from the gap and not from the item.
  for (const auto& [library, playlist_folder, knows] : {std::tuple{false, true, true}, std::tuple{true, false, true},
                                                        std::tuple{true, true, false}, std::tuple{true, true, true}}) {
    SCOPED_TRACE(std::to_string(library) + std::to_string(playlist_folder) + std::to_string(knows));
    const auto checked = services::check_filing(with(library, playlist_folder, knows), {correction("/m/a.mp3", "x")});
    const bool complete = library && playlist_folder && knows;
    EXPECT_EQ(checked.to_apply.size(), complete ? 1u : 0u);
    if (!complete) {
      EXPECT_EQ(checked.refusals[0], services::refusal_row("/m/a.mp3", services::kCleanerNotFiling));
    }
  }
}

// The merge walks the slots and gives each empty one the next applied row. With four slots and two
// applied rows, slot 0 takes "a", slot 1 keeps its refusal, slot 2 takes "b", and slot 3 finds
// nothing left and yields no row.
TEST(TagCleaner, AppliedRowsStandInTheOrderOfTheItems) {
  const tagfiles::ResultRow refused{"r", "r", "skipped", "non"};
  services::Filing checked;
  checked.refusals = {std::nullopt, refused, std::nullopt, std::nullopt};
  const std::vector<tagfiles::ResultRow> applied = {{"a", "a2", "ok", ""}, {"b", "b", "unchanged", ""}};
  const auto rows = services::applied_rows(checked, applied);
  ASSERT_EQ(rows.size(),
            3u);  // no row for an item the application answered nothing for
  EXPECT_EQ(rows[0], applied[0]);
  EXPECT_EQ(rows[1], refused);
  EXPECT_EQ(rows[2], applied[1]);
}

TEST(TagCleaner, TheScopeBoundsFilesAndTheAudioOnesAmongThem) {
  TempDir root;
  write_file(root / "Tri" / "a.mp3", "x");
  write_file(root / "Tri" / "notes.txt", "x");
  write_file(root / "Ailleurs" / "b.mp3", "x");
  CleanerState state(root / "journal.json");
  // Two questions over the same scope: the first accepts any existing file under the scanned
  // folder, the second also wants it to be audio. The text file below tells them apart.
  const auto in = [&](const fs::path& p) { return services::file_in_scope(state, p.string()).has_value(); };
  const auto audio = [&](const fs::path& p) { return services::scanned_file(state, p.string()).has_value(); };
  EXPECT_FALSE(in(root / "Tri" / "a.mp3"));  // no scan yet

  ASSERT_TRUE(services::scan_folder(state, (root / "Tri").string()));
  EXPECT_TRUE(in(root / "Tri" / "a.mp3"));
  EXPECT_TRUE(audio(root / "Tri" / "a.mp3"));
  EXPECT_TRUE(in(root / "Tri" / "notes.txt"));
  EXPECT_FALSE(audio(root / "Tri" / "notes.txt"));
  EXPECT_FALSE(in(root / "Tri" / "absent.mp3"));
  // The scanned folder is not a file of its own scope.
  EXPECT_FALSE(in(root / "Tri"));
  EXPECT_FALSE(in(root / "Ailleurs" / "b.mp3"));
  // The answer is the resolved path, not the text that was asked with.
  EXPECT_EQ(services::scanned_file(state, (root / "Tri" / "a.mp3").string()),
            base::fsutil::real_path(root / "Tri" / "a.mp3"));

  // A folder that is not there leaves the scope as it was.
  EXPECT_FALSE(services::scan_folder(state, (root / "Absent").string()));
  EXPECT_FALSE(services::scan_folder(state, ""));
  EXPECT_TRUE(in(root / "Tri" / "a.mp3"));
}

TEST(TagCleaner, AFolderEntryStartingWithATildeIsInTheHomeFolder) {
  // The test main points HOME at a private folder.
  const fs::path home = base::paths::home();
  write_file(home / "Musique" / "a.mp3", "x");
  CleanerState state(home / "journal.json");
  // Both spellings must reach the same file. From "~" it lies one folder down, so this also shows
  // that the scope covers subfolders.
  for (const auto& [entry, expected] :
       {std::pair{std::string("~"), home}, std::pair{std::string("~/Musique"), home / "Musique"}}) {
    SCOPED_TRACE(entry);
    const auto scan = services::scan_folder(state, entry);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->folder, expected);
    EXPECT_FALSE(scan->truncated);
    EXPECT_TRUE(services::scanned_file(state, (home / "Musique" / "a.mp3").string()));
  }
}

// A folder scan says it was cut once it holds MAX_FILES rows: at 4999 files it was not.
TEST(TagCleaner, AFolderScanIsTruncatedFromMaxFilesRows) {
  TempDir root;
  const fs::path folder = root / "Vrac";
  fs::create_directories(folder);
  // Writes the half-open range [from, to), so the second call below adds exactly one file, the one
  // that brings the folder to the limit. The files are empty, and each must still count as a row.
  const auto add = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) write_file(folder / ("t" + std::to_string(i) + ".mp3"), "");
  };
  CleanerState state(root / "journal.json");
  add(0, tagfiles::MAX_FILES - 1);
  auto scan = services::scan_folder(state, folder.string());
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->rows.size(), tagfiles::MAX_FILES - 1);
  EXPECT_FALSE(scan->truncated);
  add(tagfiles::MAX_FILES - 1, tagfiles::MAX_FILES);
  scan = services::scan_folder(state, folder.string());
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->rows.size(), tagfiles::MAX_FILES);
  EXPECT_TRUE(scan->truncated);
}

TEST(TagCleaner, MixedInKeyKeepsAFileBusyUntilItsAnswerIsFinal) {
  struct Case {
    bool installed, known;
    std::string status;
    std::string expected;
    bool busy_after;
  };
  // An empty expected answer means the file was not handed over at all, because the program is not
  // installed or Rekordbox already knows the track. Of the statuses, NO_ANSWER alone leaves the
  // mark in place, since the analysis may still be under way.
  const Case cases[] = {
      {true, false, tessera::mixedinkey::DONE, tessera::mixedinkey::DONE, false},
      {true, false, tessera::mixedinkey::ALREADY, tessera::mixedinkey::ALREADY, false},
      {true, false, tessera::mixedinkey::UNAVAILABLE, tessera::mixedinkey::UNAVAILABLE, false},
      {true, false, tessera::mixedinkey::NO_ANSWER, tessera::mixedinkey::NO_ANSWER, true},
      {false, false, tessera::mixedinkey::DONE, "", false},
      {true, true, tessera::mixedinkey::DONE, "", false},
  };
  const fs::path file = "/musique/a.mp3";
  const std::string resolved = base::fsutil::real_path(file).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.installed ? " installed" : "") + (c.known ? " known" : ""));
    bool busy_while_analysed = false;
    CleanerWorld world;
    world.mik_available = [&] { return c.installed; };
    world.rekordbox_knows = [&](const Library&, const fs::path&) { return c.known; };
    // The analysis seam has to question the state, but the state is built from the world that
    // holds the seam. The pointer breaks that circle; it must be set before mixed_in_key runs.
    CleanerState* self = nullptr;
    world.mik_analyse = [&](const fs::path&) {
      busy_while_analysed = self->mik_busy(resolved);
      return c.status;
    };
    CleanerState state("/nowhere/journal.json", world);
    self = &state;
    EXPECT_EQ(services::mixed_in_key(state, Library{}, file), c.expected);
    EXPECT_EQ(state.mik_busy(resolved), c.busy_after);
    // Read from inside the analysis, this shows that the mark is set before the call rather than
    // after it. Where nothing is handed over, the flag keeps its initial false.
    EXPECT_EQ(busy_while_analysed, !c.expected.empty());
  }
}

TEST(TagCleaner, ALibraryTrackIsServedOnlyFromAnAudioFileOnDisk) {
  TempDir root;
  write_file(root / "a.mp3", "x");
  write_file(root / "notes.txt", "x");
  // One library entry per outcome: "1" is audio on disk, "2" is not audio, "3" is missing from the
  // disk and "4" is a folder. Id "5", asked below, has no entry. No scan is run, so the scan's
  // scope plays no part here.
  auto library = std::make_shared<Library>();
  library->paths.insert_or_assign("1", (root / "a.mp3").string());
  library->paths.insert_or_assign("2", (root / "notes.txt").string());
  library->paths.insert_or_assign("3", (root / "absent.mp3").string());
  library->paths.insert_or_assign("4", root.path().string());
  CleanerWorld world;
  world.current_library = [library] { return library; };
  CleanerState state(root / "journal.json", world);
  EXPECT_EQ(services::library_audio(state, "1"), root / "a.mp3");
  for (const char* id : {"2", "3", "4", "5"}) EXPECT_EQ(services::library_audio(state, id), std::nullopt) << id;
}

}  // namespace
