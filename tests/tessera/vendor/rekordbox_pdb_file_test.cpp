// Whole files laid out as exports are (index pages, multi-page tables, every table of the
// directory), read from disk through the parser and walked table by table.
#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"
#include "tessera/vendor/parsed.hpp"
#include "tessera/vendor/pdb_file.hpp"
#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"

namespace pdb_test {
namespace {

using base::kaitai::KaitaiStream;
using testing_support::TempDir;
using testing_support::write_file;

// Goes through body, the parsed form of whichever string kind was found, so tests compare text
// without caring how it was stored.
std::string text_of(RekordboxPdb::DeviceSqlString& s) { return s.body->text; }

// A string in the form an exporter picks: short ASCII up to 126 bytes, long ASCII beyond,
// UTF-16LE for anything else.
Bytes stored(const std::string& s, const std::u16string& utf16 = {}) {
  if (!utf16.empty()) return long_string(0x90, utf16le(utf16));
  // The one-byte kind of a short string also holds its length: 126 characters give (126 + 1) * 2 +
  // 1 = 255, the largest value that fits.
  if (s.size() <= 126) return short_string(s);
  return long_string(0x40, ascii_bytes(s));
}

struct Expected {
  std::string title;
  std::string path;
  std::uint32_t artist_id;
  std::uint32_t tempo;
};

// Builds one row per id together with the values it must read back as, then compares after a round
// trip through disk.
TEST(PdbFileTest, AnExportWithMultiPageTablesReadsBackRowByRow) {
  std::vector<TableContent> tables;
  // Pushed in type order, so tables[n] is the table of type n; every tables[...] index below
  // relies on it.
  for (std::uint32_t type = 0; type < 20; ++type) tables.push_back({type, {}});
  std::map<std::uint32_t, Expected> expected;
  for (std::uint32_t id = 1; id <= 300; ++id) {
    std::vector<Bytes> strings(21, short_string(""));
    std::string title = "Track " + std::to_string(id);
    std::u16string wide;
    // Every seventh title has an accent. The expected text is kept in UTF-8, while the row stores
    // the same title as UTF-16.
    if (id % 7 == 0) {
      title = "Caf\xC3\xA9 " + std::to_string(id);
      std::string digits = std::to_string(id);
      wide = u"Caf\u00e9 " + std::u16string(digits.begin(), digits.end());
    }
    // Ids divisible by 11 but not by 7 get a title past the short form's limit: id 11 gives 150 +
    // 2 = 152 bytes. Id 77 keeps its accented title.
    if (id % 11 == 0 && wide.empty()) title = std::string(150, 'L') + std::to_string(id);
    std::string path = "/Contents/Artist " + std::to_string(id % 12) + "/" + std::to_string(id) + ".mp3";
    strings[17] = stored(title, wide);
    strings[20] = stored(path);
    strings[14] = stored("/PIONEER/USBANLZ/P000/" + std::to_string(id) + "/ANLZ0000.DAT");
    Bytes row = track_row(id, strings);
    // Offset 68 holds the artist id and 56 the tempo. 1 + id % 12 stays within 1 to 12, the ids of
    // the artist rows added below.
    put_u32(row, 68, 1 + id % 12);
    put_u32(row, 56, 12000 + id);
    tables[0].rows.push_back(row);
    expected[id] = {title, path, 1 + id % 12, 12000 + id};
  }
  for (std::uint32_t id = 1; id <= 12; ++id) {
    tables[2].rows.push_back(artist_near(id, short_string("Artist " + std::to_string(id))));
  }
  tables[1].rows.push_back(genre_row(1, short_string("House")));
  tables[7].rows.push_back(playlist_tree_row(0, 0, 1, true, short_string("Sets")));
  for (std::uint32_t p = 2; p <= 6; ++p) {
    tables[7].rows.push_back(playlist_tree_row(1, p - 2, p, false, short_string("Set " + std::to_string(p))));
  }
  // Entries are dealt round the five playlists 2 to 6, so each gets 200. For e = 7 the row is
  // entry 2, track 8, playlist 4.
  for (std::uint32_t e = 0; e < 1000; ++e) {
    tables[8].rows.push_back(playlist_entry_row(e / 5 + 1, e % 300 + 1, e % 5 + 2));
  }
  TempDir dir;
  Bytes bytes = build_file(tables);
  write_file(dir / "export.pdb", std::string(bytes.begin(), bytes.end()));

  // Declared before root, which reads pages and strings through this stream on demand, so the
  // stream is destroyed after it.
  auto io = KaitaiStream::open_file(dir / "export.pdb");
  RekordboxPdb root(false, io.get());
  ASSERT_EQ(root.tables.size(), 20u);
  EXPECT_EQ(root.len_page, 4096u);

  auto* tracks = table_named(root, "tracks");
  ASSERT_NE(tracks, nullptr);
  EXPECT_FALSE(tracks->first_page->body().is_data_page());
  // A table's pages are numbered in a row from its index page, so a last page more than 2 further
  // on means at least three data pages.
  EXPECT_GT(tracks->last_page->index, tracks->first_page->index + 2) << "tracks span pages";
  auto rows = table_rows(*tracks);
  ASSERT_EQ(rows.size(), 300u);
  std::uint32_t previous = 0;
  for (auto* r : rows) {
    auto* t = dynamic_cast<RekordboxPdb::TrackRow*>(r);
    ASSERT_NE(t, nullptr);
    // Rows must come back in the order they were added, with no id skipped or repeated across page
    // boundaries.
    EXPECT_EQ(t->id, previous + 1);
    previous = t->id;
    const auto& e = expected.at(t->id);
    EXPECT_EQ(text_of(t->title()), e.title);
    EXPECT_EQ(text_of(t->file_path()), e.path);
    EXPECT_EQ(text_of(t->analyze_path()), "/PIONEER/USBANLZ/P000/" + std::to_string(t->id) + "/ANLZ0000.DAT");
    EXPECT_EQ(text_of(t->comment()), "");
    EXPECT_EQ(t->artist_id, e.artist_id);
    EXPECT_EQ(t->tempo, e.tempo);
  }

  std::map<std::uint32_t, std::string> artists;
  for (auto* r : table_rows(*table_named(root, "artists"))) {
    auto& a = dynamic_cast<RekordboxPdb::ArtistRow&>(*r);
    artists[a.id] = text_of(a.name());
  }
  ASSERT_EQ(artists.size(), 12u);
  EXPECT_EQ(artists.at(5), "Artist 5");

  auto tree = table_rows(*table_named(root, "playlist_tree"));
  ASSERT_EQ(tree.size(), 6u);
  auto& folder = dynamic_cast<RekordboxPdb::PlaylistTreeRow&>(*tree[0]);
  EXPECT_TRUE(folder.is_folder());
  EXPECT_EQ(text_of(*folder.name), "Sets");
  // The folder is row 0 and playlists start at 2, so row 3 is playlist 4, whose sort order is 4 -
  // 2 = 2.
  auto& set = dynamic_cast<RekordboxPdb::PlaylistTreeRow&>(*tree[3]);
  EXPECT_FALSE(set.is_folder());
  EXPECT_EQ(set.parent_id, 1u);
  EXPECT_EQ(set.sort_order, 2u);
  EXPECT_EQ(text_of(*set.name), "Set 4");

  auto entries = table_rows(*table_named(root, "playlist_entries"));
  ASSERT_EQ(entries.size(), 1000u);
  auto& last = dynamic_cast<RekordboxPdb::PlaylistEntryRow&>(*entries.back());
  // For e = 999 the three values are entry 200, track 100 and playlist 6.
  EXPECT_EQ(last.entry_index, 999u / 5 + 1);
  EXPECT_EQ(last.track_id, 999u % 300 + 1);
  EXPECT_EQ(last.playlist_id, 999u % 5 + 2);

  // Tables without rows hold an index page alone.
  for (const char* empty : {"labels", "keys", "history", "columns"}) {
    auto* table = table_named(root, empty);
    ASSERT_NE(table, nullptr) << empty;
    EXPECT_TRUE(table_rows(*table).empty()) << empty;
    EXPECT_EQ(table->first_page->index, table->last_page->index) << empty;
  }
}

// The default My Tag content of an extended database: categories with their tags.
const std::vector<std::pair<std::string, std::vector<std::string>>> kMyTags{
    {"Genre", {"Acid House", "Deep House", "Techno", "Nu Disco", "Electro House", "Bass Music", "Trap"}},
    {"Components", {"Synth", "Vocal", "Beat", "Sub Bass", "Percussion", "Piano", "Dark", "Upper"}},
    {"Situation",
     {"Main Floor", "Second Floor", "Lounge", "Mid Night", "Morning", "Build up", "Peak Time", "Build down"}},
    {"Untitled Column", {"My Comment"}},
};

TEST(PdbFileTest, AnExtendedDatabaseGivesItsTagsAndTagLinks) {
  std::vector<TableContent> tables;
  for (std::uint32_t type = 0; type < 9; ++type) tables.push_back({type, {}});
  // Tags count up from 1000, clear of the category ids 1 to 4, since both kinds of row share one
  // table.
  std::uint32_t tag_id = 1000;
  for (std::uint32_t c = 0; c < kMyTags.size(); ++c) {
    // A category goes in before its tags, because the reading loop below looks up the category's
    // name as soon as it meets a tag.
    tables[3].rows.push_back(tag_row_near(c + 1, 0, c, true, short_string(kMyTags[c].first)));
    for (std::uint32_t t = 0; t < kMyTags[c].second.size(); ++t) {
      tables[3].rows.push_back(tag_row_near(tag_id++, c + 1, t, false, short_string(kMyTags[c].second[t])));
    }
  }
  for (std::uint32_t track = 1; track <= 40; ++track) {
    // The lists above hold 7 + 8 + 8 + 1 = 24 tags, so the remainder keeps every link on an
    // existing id, 1000 to 1023.
    tables[4].rows.push_back(tag_track_row(track, 1000 + track % 24));
  }
  Bytes property(40, 0);
  put_u16(property, 0, 0x0700);
  tables[7].rows.push_back(property);
  Parsed parsed(build_file(tables), true);
  ASSERT_EQ(parsed.root.tables.size(), 9u);
  EXPECT_FALSE(parsed.root.tables[0]->type.has_value());

  auto tags = table_rows(*table_named(parsed.root, "tags"));
  ASSERT_EQ(tags.size(), 4u + 24u);
  std::map<std::uint32_t, std::string> categories;
  std::map<std::string, std::vector<std::string>> by_category;
  for (auto* r : tags) {
    auto& tag = dynamic_cast<RekordboxPdb::TagRow&>(*r);
    if (tag.is_category()) {
      categories[tag.id] = text_of(tag.name());
    } else {
      // at() throws if a tag names a category not yet seen, so a wrong category id or row order
      // fails the test.
      by_category[categories.at(tag.category)].push_back(text_of(tag.name()));
    }
  }
  // Comparing whole vectors checks the order of the tags as well as their names.
  for (const auto& [category, names] : kMyTags) EXPECT_EQ(by_category.at(category), names) << category;

  auto links = table_rows(*table_named(parsed.root, "tag_tracks"));
  ASSERT_EQ(links.size(), 40u);
  auto& link = dynamic_cast<RekordboxPdb::TagTrackRow&>(*links[6]);
  EXPECT_EQ(link.track_id, 7u);
  EXPECT_EQ(link.tag_id, 1007u);

  // The database-property table has rows but no row class.
  auto* property_table = table_named(parsed.root, "unknown_7");
  // The first page of the table is its index page, so the row has to be looked for on the last
  // one.
  auto& page = property_table->last_page->body();
  ASSERT_TRUE(page.is_data_page());
  auto& ref = *(*page.row_groups())[0]->rows()[0];
  EXPECT_TRUE(ref.present());
  // A present row without a class gives null from both accessors instead of an error.
  EXPECT_EQ(ref.body_ext(), nullptr);
  EXPECT_EQ(ref.body(), nullptr);

  // Read without the extended flag the same numbers name the tables of export.pdb.
  Parsed plain(parsed.file, false);
  // Type 3 was "tags" and type 4 "tag_tracks" above; only the flag differs, not the bytes.
  EXPECT_EQ(plain.root.tables[3]->type->name(), "albums");
  EXPECT_EQ(plain.root.tables[4]->type->name(), "labels");
}

}  // namespace
}  // namespace pdb_test
