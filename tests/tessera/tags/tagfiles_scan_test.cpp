// Tag scans: which files a folder or a list yields, in which order, and what each row holds.
#include <gtest/gtest.h>

#include "tessera/cleaner/cleaner.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "tagfiles_fixture.hpp"

namespace tagfiles = tessera::tagfiles;
namespace fs = std::filesystem;
using tagfiles_fixture::fresh_audio;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Keeps the order of the rows, which is what the walk tests compare.
std::vector<std::string> names(const std::vector<tagfiles::ScanRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

std::vector<std::string> folders(const std::vector<tagfiles::ScanRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.folder);
  return out;
}

// The suffix starts at the last dot and keeps its case, while the audio check ignores case:
// `a.MP3` gives `.MP3` and counts as audio. A name that only begins with a dot has no suffix, nor
// has one that ends with it. `.m4b` shows that having a suffix is not enough.
TEST(TagScan, Suffixes) {
  struct Case {
    const char* name;
    const char* suffix;
    bool audio;
  };
  const Case cases[] = {
      {"a.MP3", ".MP3", true}, {"b.flac", ".flac", true}, {".mp3", "", false},     {"song.", "", false},
      {"x.tar.Opus", ".Opus", true}, {"noext", "", false}, {"a.aif", ".aif", true}, {"a.m4b", ".m4b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagfiles::suffix_of(c.name), c.suffix) << c.name;
    EXPECT_EQ(tagfiles::is_audio_path(c.name), c.audio) << c.name;
  }
}

// Within a folder the files come first, then each subfolder with everything below it: `Zed/Deep`
// is finished before `alpha` starts. `Zed` comes before `alpha` because capitals sort first in
// byte order. The files are empty, and still get their rows.
TEST(TagScan, FolderWalkOrderSkipsHiddenAndNonAudio) {
  TempDir dir;
  for (const char* f : {"b.mp3", "A.MP3", ".hidden.mp3", "notes.txt", ".cache/x.mp3", "Zed/z.flac", "Zed/Deep/d.wav",
                        "alpha/a.ogg", "alpha/.h/x.mp3", "c.opus"})
    write_file(dir / f, "");
  // If the walk followed links to folders, `a.ogg` would turn up a second time under `linked`.
  fs::create_symlink(dir / "alpha", dir / "linked");
  auto rows = tagfiles::scan_folder(dir.path());
  EXPECT_EQ(names(rows), (std::vector<std::string>{"A.MP3", "b.mp3", "c.opus", "z.flac", "d.wav", "a.ogg"}));
  EXPECT_EQ(folders(rows), (std::vector<std::string>{".", ".", ".", "Zed", "Zed/Deep", "alpha"}));
  EXPECT_EQ(rows[3].path, (dir.path() / "Zed" / "z.flac").string());
  // A folder that does not exist gives no rows and no exception.
  EXPECT_TRUE(tagfiles::scan_folder(dir / "missing").empty());
}

// A file that cannot be read keeps its place in the result: the error is set, the seven fields are
// present but empty, and the proposal is made from the name alone.
TEST(TagScan, UnreadableFileStillGetsARowFromItsName) {
  TempDir dir;
  write_file(dir / "Nova Ash - Dawn (Extended Mix).mp3", "not audio");
  auto rows = tagfiles::scan_folder(dir.path());
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.error.rfind("Fichier illisible : ", 0), 0u) << row.error;
  ASSERT_EQ(row.fields.size(), 7u);
  for (const auto& [k, v] : row.fields) EXPECT_EQ(v, "") << k;
  // The expected proposal gets empty artist and title and the name without its extension, the only
  // input left when the tags cannot be read.
  tessera::cleaner::Proposal p = tessera::cleaner::propose("", "", "Nova Ash - Dawn (Extended Mix)");
  EXPECT_EQ(row.new_artist, p.artist);
  EXPECT_EQ(row.new_title, p.title);
  EXPECT_EQ(row.doubtful, p.doubtful);
  EXPECT_FALSE(row.new_artist.empty());
}

// Three files more than the limit show the cut, and the numbers in the names show that it keeps
// the first ones in order.
TEST(TagScan, MaxFilesCutsTheWalkAndTheList) {
  TempDir dir;
  for (int i = 0; i < 5003; ++i) {
    char name[32];
    // Padding to five digits makes name order equal number order, so the 5000th file is
    // `f04999.mp3`.
    std::snprintf(name, sizeof name, "f%05d.mp3", i);
    write_file(dir / name, "");
  }
  auto rows = tagfiles::scan_folder(dir.path());
  ASSERT_EQ(rows.size(), tagfiles::MAX_FILES);
  EXPECT_EQ(rows.front().name, "f00000.mp3");
  EXPECT_EQ(rows.back().name, "f04999.mp3");

  // In a list the limit counts entries, not files found: 5000 missing paths use it up, and the
  // existing file at place 5001 is never reached.
  std::vector<std::string> list(5000, (dir / "missing.mp3").string());
  list.push_back((dir / "f00001.mp3").string());
  EXPECT_TRUE(tagfiles::scan_files(list).empty());
}

class TagScanFiles : public tagfiles_fixture::AudioTest<> {};

// Of six entries three remain: the text file, the missing file and the folder are dropped without
// an error. The file named twice gets two equal rows, and a path starting with `~` comes back in
// full.
TEST_F(TagScanFiles, ListKeepsOrderDuplicatesAndExpandsHome) {
  fs::path a = fresh_audio(dir_.path(), "a", ".mp3");
  fs::path home_file = fresh_audio(testing_support::test_home() / "scan", "h", ".flac");
  write_file(dir_ / "n.txt", "");
  auto rows = tagfiles::scan_files({a.string(), "~/scan/h.flac", (dir_ / "n.txt").string(), (dir_ / "gone.mp3").string(),
                                    dir_.path().string(), a.string()});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].path, a.string());
  EXPECT_EQ(rows[1].path, home_file.string());
  EXPECT_EQ(rows[0], rows[2]);
  // Files from a list have no scanned root to be relative to, so the folder is `.` even for files
  // from different places.
  for (const auto& r : rows) EXPECT_EQ(r.folder, ".");
}

TEST_F(TagScanFiles, RowProposesNameAndCleansExtraFields) {
  fs::path file = fresh_audio(dir_.path(), "Nova Ash - Dawn", ".MP3");
  tagfiles::Fields f;
  // The first pair is spelled out because the type of the list is deduced from it; the bare braces
  // after it could not supply one.
  for (auto [k, v] : {std::pair{"artist", "Nova Ash"}, {"title", "Dawn"}, {"album", "Free Download"},
                      {"year", "2019-05-12"}, {"genre", "House"}, {"label", ""}, {"comment", "Out now on Label"}})
    f.insert_or_assign(k, v);
  tagfiles::write_fields(file, f);
  auto rows = tagfiles::scan_files({file.string()});
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.artist, "Nova Ash");
  EXPECT_EQ(row.title, "Dawn");
  tessera::cleaner::Proposal p = tessera::cleaner::propose("Nova Ash", "Dawn", "Nova Ash - Dawn");
  EXPECT_EQ(row.new_name, tessera::cleaner::file_name_for(p.artist, p.title, ".mp3"));
  // Only the extension's case differs, and that alone makes a "name" change.
  ASSERT_FALSE(row.details.empty());
  EXPECT_EQ(row.details[0].field, "name");
  EXPECT_EQ(row.details[0].label, "Nom");
  EXPECT_EQ(row.details[0].old_value, "Nova Ash - Dawn.MP3");
  EXPECT_EQ(row.details[0].new_value, "Nova Ash - Dawn.mp3");
  std::vector<std::string> changed;
  // Collects the changed fields in row order, so the comparison below also fixes the order of the
  // details: the name first, then the fields.
  for (const auto& d : row.details) changed.push_back(d.field);
  std::vector<std::string> expected_changes = {"name"};
  for (const char* field : {"album", "year", "genre", "label", "comment"}) {
    // Year and comment have cleaning rules of their own, the other fields share one. Expected
    // values come from the cleaner itself, so this test checks that the scan calls the right rule
    // and not the rule's result.
    tessera::cleaner::Cleaning c = std::string(field) == "year"      ? tessera::cleaner::clean_year(f.at(field))
                                   : std::string(field) == "comment" ? tessera::cleaner::clean_comment(f.at(field))
                                                                     : tessera::cleaner::clean_field(f.at(field));
    EXPECT_EQ(row.new_fields.at(field), c.value) << field;
    if (c.value != f.at(field)) expected_changes.push_back(field);
  }
  EXPECT_EQ(changed, expected_changes);
  EXPECT_EQ(row.new_fields.at("year"), "2019");
  EXPECT_TRUE(row.changed);

}

// The counterpart of the test above: name and tags already agree, so the proposed name equals the
// present one and nothing is marked as changed.
TEST_F(TagScanFiles, CleanFileHasNoDetails) {
  fs::path file = fresh_audio(dir_.path(), "Nova Ash - Dawn", ".flac");
  tagfiles::write_tags(file, "Nova Ash", "Dawn");
  auto rows = tagfiles::scan_folder(dir_.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].details.empty());
  EXPECT_FALSE(rows[0].changed);
  EXPECT_EQ(rows[0].new_name, "Nova Ash - Dawn.flac");
}

}  // namespace
