// Files written by the toolkit's device-database writer read back alike through the parser:
// every track, name, playlist and entry of export.pdb, every tag and link of exportExt.pdb.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <string>

#include "tessera/vendor/parsed.hpp"
#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"
#include "zadidevi/rekordbox/pdb.hpp"

namespace pdb_test {
namespace {

namespace pdb = zadidevi::rekordbox::pdb;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(RekordboxPdb::DeviceSqlString& s) { return s.body->text; }

// Gathers a table's rows as pointers to one row class. A missing table or a row of another class
// throws, so neither can pass for a short or empty result. The rows belong to the parsed file,
// which must outlive the pointers.
template <class Row>
std::vector<Row*> rows_named(RekordboxPdb& root, std::string_view table) {
  std::vector<Row*> out;
  auto* t = table_named(root, table);
  if (t == nullptr) throw std::runtime_error("no table " + std::string(table));
  for (auto* r : table_rows(*t)) {
    auto* row = dynamic_cast<Row*>(r);
    if (row == nullptr) throw std::runtime_error("a row of another class");
    out.push_back(row);
  }
  return out;
}

// A library large enough for multi-page tables, with each kind of text.
pdb::Pdb sample_library() {
  pdb::Pdb base;
  base.device_name = "Quillmarsh";
  base.export_date = "2026-12-17";
  for (std::uint32_t i = 1; i <= 40; ++i) {
    // Every fifth artist has accented letters, so names outside plain ASCII stand between plain
    // ones in the same table.
    base.artists.push_back({i, i % 5 == 0 ? "Artiste \xC3\xA9t\xC3\xA9 " + std::to_string(i) : "Artist " + std::to_string(i)});
  }
  for (std::uint32_t i = 1; i <= 6; ++i) base.genres.push_back({i, "Genre " + std::to_string(i)});
  for (std::uint32_t i = 1; i <= 12; ++i) base.keys.push_back({i, std::to_string(i) + "A"});
  base.labels.push_back({1, "Loopmasters"});
  base.albums.push_back({1, 3, "Album \xE2\x99\xAB"});
  for (std::uint32_t id = 1; id <= 250; ++id) {
    pdb::TrackRow t;
    t.id = id;
    // The tests run in order: id 117 divides by both 9 and 13 and gets the accented title. Id 13
    // gets 140 letters and "13", 142 characters in all, so short, long and non-ASCII titles are
    // mixed on the pages.
    t.title = id % 9 == 0 ? "Caf\xC3\xA9 del Mar " + std::to_string(id)
              : id % 13 == 0 ? std::string(140, 'T') + std::to_string(id)
                             : "Track " + std::to_string(id);
    t.file_path = "/Contents/Artist " + std::to_string(id % 40) + "/" + std::to_string(id) + ".mp3";
    // Adding 10000 keeps the folder number at five digits, from 10001 to 10250.
    t.analyze_path = "/PIONEER/USBANLZ/P001/" + std::to_string(10000 + id) + "/ANLZ0000.DAT";
    t.comment = id % 4 == 0 ? "Peak time" : "";
    // Artist, key and genre ids start at 1 and wrap within the rows made above: 1 to 40, 1 to 12
    // and 1 to 6. Id 40 gives artist 1.
    t.artist_id = 1 + id % 40;
    t.key_id = 1 + id % 12;
    t.genre_id = 1 + id % 6;
    // Even tracks get 0 for album and label, an id that no row of those tables has. Odd tracks
    // point to the single album and label.
    t.album_id = id % 2;
    t.label_id = id % 2;
    t.tempo = 12000 + id;
    t.year = static_cast<std::uint16_t>(1990 + id % 30);
    t.rating = static_cast<std::uint8_t>(id % 6);
    t.color_id = static_cast<std::uint8_t>(id % 9);
    t.duration = static_cast<std::uint16_t>(180 + id);
    t.date_added = "2026-01-02";
    t.file_type = std::array<std::uint16_t, 5>{1, 4, 5, 11, 12}[id % 5];
    base.tracks.push_back(t);
  }
  base.playlists.push_back({1, 0, 0, "Sets", true, {}});
  for (std::uint32_t p = 2; p <= 8; ++p) {
    // Playlists 2 to 8 lie in folder 1 and are ordered from 0, so playlist 2 has order 0 and
    // playlist 8 has order 6.
    pdb::PlaylistNode node{p, 1, p - 2, "Set " + std::to_string(p), false, {}};
    // Playlist p has 30 * p entries, from 60 to 240. As 7 and 250 share no factor, tracks would
    // repeat after 250 steps at the earliest, so no playlist holds a track twice. Playlist 2
    // starts with tracks 3, 10 and 17, an order that sorting by id would spoil.
    for (std::uint32_t k = 0; k < 30 * p; ++k) node.track_ids.push_back(1 + (k * 7 + p) % 250);
    base.playlists.push_back(node);
  }
  base.playlists.push_back({9, 0, 1, "Empty", false, {}});
  return base;
}

TEST(PdbWriterCrossCheckTest, AnExportWrittenByTheToolkitReadsBackAlike) {
  pdb::Pdb base = sample_library();
  Parsed parsed(bytes_of(pdb::write_pdb(base)));
  auto& root = parsed.root;
  ASSERT_EQ(root.tables.size(), 20u);
  EXPECT_EQ(root.len_page, 4096u);

  // The tracks fill more than one data page: the index page leads to a first data page
  // that is not the table's last.
  auto* track_table = table_named(root, "tracks");
  ASSERT_NE(track_table, nullptr);
  EXPECT_NE(track_table->first_page->body().next_page->index, track_table->last_page->index);
  auto tracks = rows_named<RekordboxPdb::TrackRow>(root, "tracks");
  // A fatal check on the count comes first, as the loop below goes over the rows read and would
  // not notice a track that was left out.
  ASSERT_EQ(tracks.size(), base.tracks.size());
  std::map<std::uint32_t, const pdb::TrackRow*> written;
  // The map points into `base.tracks`, so that vector must not grow or shrink while the map is in
  // use. Looking up by id makes the comparison independent of the order in which rows come back.
  for (const auto& t : base.tracks) written[t.id] = &t;
  for (auto* t : tracks) {
    const auto& w = *written.at(t->id);
    EXPECT_EQ(text_of(t->title()), w.title) << t->id;
    EXPECT_EQ(text_of(t->file_path()), w.file_path);
    EXPECT_EQ(text_of(t->analyze_path()), w.analyze_path);
    EXPECT_EQ(text_of(t->comment()), w.comment);
    EXPECT_EQ(text_of(t->date_added()), w.date_added);
    EXPECT_EQ(t->artist_id, w.artist_id);
    EXPECT_EQ(t->key_id, w.key_id);
    EXPECT_EQ(t->genre_id, w.genre_id);
    EXPECT_EQ(t->album_id, w.album_id);
    EXPECT_EQ(t->label_id, w.label_id);
    EXPECT_EQ(t->tempo, w.tempo);
    EXPECT_EQ(t->year, w.year);
    EXPECT_EQ(t->rating, w.rating);
    EXPECT_EQ(t->color_id, w.color_id);
    EXPECT_EQ(t->duration, w.duration);
    EXPECT_EQ(t->unnamed29, w.file_type);  // the file-type code, at offset 0x5A
  }

  // Collects id and name pairs from a table. `get` picks the fields because the row classes
  // differ: an artist's name comes from a method, a genre's from a member pointer. Its cast to a
  // reference throws `std::bad_cast` if a row is of another class.
  auto names = [&](std::string_view table, auto get) {
    std::map<std::uint32_t, std::string> out;
    for (auto* r : table_rows(*table_named(root, table))) get(r, out);
    return out;
  };
  auto expected = [](const std::vector<pdb::NamedRow>& rows) {
    std::map<std::uint32_t, std::string> out;
    for (const auto& r : rows) out[r.id] = r.name;
    return out;
  };
  EXPECT_EQ(names("artists",
                  [](auto* r, auto& out) {
                    auto& a = dynamic_cast<RekordboxPdb::ArtistRow&>(*r);
                    out[a.id] = text_of(a.name());
                  }),
            expected(base.artists));
  EXPECT_EQ(names("genres",
                  [](auto* r, auto& out) {
                    auto& g = dynamic_cast<RekordboxPdb::GenreRow&>(*r);
                    out[g.id] = text_of(*g.name);
                  }),
            expected(base.genres));
  EXPECT_EQ(names("keys",
                  [](auto* r, auto& out) {
                    auto& k = dynamic_cast<RekordboxPdb::KeyRow&>(*r);
                    out[k.id] = text_of(*k.name);
                  }),
            expected(base.keys));
  EXPECT_EQ(names("labels",
                  [](auto* r, auto& out) {
                    auto& l = dynamic_cast<RekordboxPdb::LabelRow&>(*r);
                    out[l.id] = text_of(*l.name);
                  }),
            expected(base.labels));
  auto albums = rows_named<RekordboxPdb::AlbumRow>(root, "albums");
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(text_of(albums[0]->name()), "Album \xE2\x99\xAB");
  EXPECT_EQ(albums[0]->artist_id, 3u);
  auto colours = rows_named<RekordboxPdb::ColorRow>(root, "colors");
  // The sample library sets no colours, so these eight rows come from the writer itself.
  ASSERT_EQ(colours.size(), 8u);
  EXPECT_EQ(text_of(*colours[0]->name), "Pink");
  EXPECT_EQ(colours[7]->id, 8);

  std::map<std::uint32_t, RekordboxPdb::PlaylistTreeRow*> tree;
  for (auto* p : rows_named<RekordboxPdb::PlaylistTreeRow>(root, "playlist_tree")) tree[p->id] = p;
  ASSERT_EQ(tree.size(), base.playlists.size());
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> entries;
  for (auto* e : rows_named<RekordboxPdb::PlaylistEntryRow>(root, "playlist_entries")) {
    // Entries of different playlists share one table. They are grouped by playlist, with the entry
    // index first in each pair so that sorting puts them in playing order.
    entries[e->playlist_id].emplace_back(e->entry_index, e->track_id);
  }
  for (const auto& node : base.playlists) {
    auto* row = tree.at(node.id);
    EXPECT_EQ(text_of(*row->name), node.name);
    EXPECT_EQ(row->parent_id, node.parent);
    EXPECT_EQ(row->sort_order, node.order);
    EXPECT_EQ(row->is_folder(), node.is_folder);
    // The folder and the playlist "Empty" have no entries. `operator[]` answers an empty list for
    // them, where `at` would throw.
    auto got = entries[node.id];
    std::stable_sort(got.begin(), got.end());
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> indices;
    for (const auto& [index, track] : got) {
      ids.push_back(track);
      indices.push_back(index);
    }
    EXPECT_EQ(ids, node.track_ids) << node.name;
    // The players number a playlist's entries from 1, without gaps.
    std::vector<std::uint32_t> from_one(node.track_ids.size());
    // A playlist of 60 tracks must have the indices 1 to 60. This catches duplicates and gaps that
    // comparing the sorted track ids alone would miss.
    std::iota(from_one.begin(), from_one.end(), 1u);
    EXPECT_EQ(indices, from_one) << node.name;
  }
}

TEST(PdbWriterCrossCheckTest, AnExtendedDatabaseWrittenByTheToolkitReadsBackAlike) {
  pdb::PdbExt ext;
  ext.master_db_id = 0x05E7FA81;
  // A category has parent 0 and the category flag set. The tags below it carry its id: 1001 and
  // 1002 belong to 1, 2001 belongs to 2. Positions count from 0 within the same parent.
  ext.tags.push_back({1, 0, 0, true, "Genre"});
  ext.tags.push_back({1001, 1, 0, false, "Acid House"});
  ext.tags.push_back({1002, 1, 1, false, "Deep House"});
  ext.tags.push_back({2, 0, 1, true, "Situation"});
  ext.tags.push_back({2001, 2, 0, false, "Peak Time"});
  // Odd tracks are linked to tag 1001 and even ones to 2001, fifteen each.
  for (std::uint32_t t = 1; t <= 30; ++t) ext.tag_tracks.push_back({t, t % 2 ? 1001u : 2001u});
  // The `true` makes table numbers resolve as extended types, so that 3 means tags and not albums.
  Parsed parsed(bytes_of(pdb::write_pdb_ext(ext)), true);
  ASSERT_EQ(parsed.root.tables.size(), 9u);
  auto tags = rows_named<RekordboxPdb::TagRow>(parsed.root, "tags");
  // The count has to be a fatal check, because the loop uses one index for both lists. Unlike the
  // tracks above, tags and links must come back in the order in which they were written.
  ASSERT_EQ(tags.size(), ext.tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i]->id, ext.tags[i].id);
    EXPECT_EQ(tags[i]->category, ext.tags[i].category);
    EXPECT_EQ(tags[i]->category_pos, ext.tags[i].position);
    EXPECT_EQ(tags[i]->is_category(), ext.tags[i].is_category);
    EXPECT_EQ(text_of(tags[i]->name()), ext.tags[i].name);
  }
  auto links = rows_named<RekordboxPdb::TagTrackRow>(parsed.root, "tag_tracks");
  ASSERT_EQ(links.size(), ext.tag_tracks.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(links[i]->track_id, ext.tag_tracks[i].track_id);
    EXPECT_EQ(links[i]->tag_id, ext.tag_tracks[i].tag_id);
  }
}

}  // namespace
}  // namespace pdb_test
