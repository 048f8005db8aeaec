// The undo links of the batch history: their reading, never failing; their recording, byte
// for byte, with a damaged file set aside; both directions on the history's entries; the
// backup folder a journal names.
#include "tessera/manager/undo_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

namespace fs = std::filesystem;
namespace manage = tessera::manage;
using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Callers can look up a batch in the result without checking the file first: absent, damaged or of
// the wrong JSON type, it reads as having no links.
TEST(UndoLinks, ReadingGivesAnObjectWhateverTheFileHolds) {
  TempDir dir;
  struct Case {
    std::string label;
    std::optional<std::string> content;  // none: no file
    ordered_json links;
  };
  // The last case lists b.json before a.json, so a reader that sorted its keys would fail the text
  // comparison below.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ordered_json::object()},
      {"not JSON", "{", ordered_json::object()},
      {"a list", "[1]", ordered_json::object()},
      {"links", R"({"b.json": "c.json", "a.json": "d.json"})", {{"b.json", "c.json"}, {"a.json", "d.json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = dir / (c.label + ".json");
    if (c.content) write_file(file, *c.content);
    const auto links = manage::annules(file);
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(links.dump(), c.links.dump());  // in the file's order
  }
  // A folder bearing the file's name exists but cannot be read as a file, and still gives an empty
  // object rather than an exception.
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(manage::annules(dir / "folder.json"), ordered_json::object());
}

TEST(UndoLinks, ALinkIsRecordedOverTheEarlierOneOfItsBatch) {
  TempDir dir;
  // The "support" folder is not created here, so the first recording has to make it.
  const auto file = dir / "support" / "lots-annules.json";
  manage::noter_annule(file, "a.json", "b.json");
  manage::noter_annule(file, "c.json", "d.json");
  // The second link for a.json replaces the value where it stands: a.json stays ahead of c.json
  // and no duplicate key is written.
  manage::noter_annule(file, "a.json", "e.json");
  EXPECT_EQ(read_file(file), R"({"a.json": "e.json", "c.json": "d.json"})");
}

TEST(UndoLinks, ADamagedFileIsSetAsideNotOverwritten) {
  TempDir dir;
  const auto file = dir / "lots-annules.json";
  // The text is cut off after an opening brace, so it cannot be parsed and there are no earlier
  // links to merge with the new one.
  write_file(file, "{abîmé");
  manage::noter_annule(file, "a.json", "b.json");
  EXPECT_EQ(read_file(file), R"({"a.json": "b.json"})");
  std::vector<std::string> kept;
  // The damaged copy is found by listing the folder, so its name is left open. Exactly one other
  // file must be there, with its bytes unchanged.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() != file) kept.push_back(read_file(entry.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{abîmé"});
}

TEST(UndoLinks, TheHistoryShowsBothDirectionsTheLaterLinkWinning) {
  TempDir dir;
  const auto backups = dir / "backups";
  const auto journals = tessera::rbwrite::journal_dir(backups);
  fs::create_directories(journals);
  // The second value becomes mtime_ns, which puts the history in the reverse of this order, newest
  // first.
  const std::vector<std::pair<std::string, std::int64_t>> written = {
      {"20240101-100000-playlists.json", 1}, {"20240102-100000-annulation-playlists.json", 2},
      {"20240103-100000-playlists.json", 3}, {"20240104-100000-informations.json", 4}};
  for (const auto& [name, moment] : written) {
    write_file(journals / name, ordered_json{{"type", "playlists"}, {"apres", {{"mtime_ns", moment}}}}.dump());
  }
  // Two batches undone by the same undo batch (a link file edited by hand): the later wins.
  const ordered_json links{{"20240101-100000-playlists.json", "20240102-100000-annulation-playlists.json"},
                           {"20240103-100000-playlists.json", "20240102-100000-annulation-playlists.json"},
                           {"gone.json", 5}};
  std::vector<std::string> marks;
  // Each mark reads "date annule_par|annule": to the left of the bar the batch that undid this
  // one, to the right the batch this one undid. An empty text stands for no link.
  for (const auto& entry : manage::batches_with_links(backups, links)) {
    marks.push_back(entry["journal"].get<std::string>().substr(0, 8) + " " + entry["annule_par"].get<std::string>() +
                    "|" + entry["annule"].get<std::string>());
  }
  // Both 20240101 and 20240103 name 20240102 as their undo, and each keeps that. In the other
  // direction 20240102 has room for a single batch, so it shows 20240103, the later of the two
  // links. The "gone.json" link, with a number for a value and no journal of its name, leaves no
  // trace.
  EXPECT_EQ(marks, (std::vector<std::string>{
                       "20240104 |",
                       "20240103 20240102-100000-annulation-playlists.json|",
                       "20240102 |20240103-100000-playlists.json",
                       "20240101 20240102-100000-annulation-playlists.json|",
                   }));
}

// The path is returned as written in the journal; this test creates no such folder, so its
// existence is not required. A journal that cannot be read and one that names no text both give no
// value instead of throwing.
TEST(JournalBackup, IsTheFolderTheJournalNames) {
  TempDir dir;
  struct Case {
    std::string label;
    std::optional<std::string> content;
    std::optional<fs::path> backup;
  };
  const std::vector<Case> cases = {
      {"named", R"({"sauvegarde": "/sauvegardes/20240101"})", fs::path("/sauvegardes/20240101")},
      {"not a text", R"({"sauvegarde": 3})", std::nullopt},
      {"absent", R"({"type": "playlists"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = dir / (c.label + ".json");
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(manage::journal_backup(file), c.backup);
  }
}

}  // namespace
