/*
 * Pins down the binary layout of export.pdb and exportExt.pdb and the rules their readers and
 * writers follow. Libraries built by make_track and rich_library go through write_pdb; tests then
 * look at raw bytes with the page helpers, or read the file back and compare it with
 * expected_reading. Odd content comes from crafted(), which hands rows straight to a FileBuilder,
 * or from overwriting single fields of a good file. The last tests compare libraries by signature,
 * where file paths take the place of track ids.
 */
#include "zadidevi/rekordbox/pdb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zadidevi/rekordbox/pdb_format.hpp"

namespace {

using namespace zadidevi::rekordbox::pdb;
namespace f = zadidevi::rekordbox::pdb::format;

constexpr std::size_t kPage = 4096;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
std::uint32_t u32(const std::string& s, std::size_t at) { return read_u32(s, at); }
std::uint16_t u16(const std::string& s, std::size_t at) { return read_u16(s, at); }
// Pages are numbered from 0, the header page included. A page cut off by the end of the file comes
// back shorter, and substr throws when the index lies wholly beyond it.
std::string page_of(const std::string& file, std::uint32_t index) { return file.substr(index * kPage, kPage); }
// Table pointers are fixed-size entries in the header page; field is a byte offset inside the
// entry, one of the kPointer constants.
std::uint32_t table_field(const std::string& file, std::uint32_t table, std::size_t field) {
  return u32(file, f::kHeaderTablesOffset + table * f::kTablePointerSize + field);
}
// Slots and rows share three bytes: 13 low bits for slots, 11 high bits for rows. The bytes 1B 60
// 03 read as 0x03601B, which gives 27 slots and, shifted right by 13, 27 rows. rows_of masks off
// the fourth byte because it is not part of the counts.
std::uint32_t slots_of(const std::string& page) { return u32(page, f::kPageCountsOffset) & f::kMaxSlots; }
std::uint32_t rows_of(const std::string& page) { return (u32(page, f::kPageCountsOffset) & 0xFFFFFF) >> 13; }

// Most values depend on the id, so a row read from the wrong place or in the wrong order fails a
// comparison. Durations run from 200 to 299, well inside 16 bits, and the tempo of track 1 is
// 12801.
TrackRow make_track(std::uint32_t id) {
  TrackRow t;
  t.id = id;
  t.title = "Track " + std::to_string(id);
  t.file_path = "/Contents/Artist/Album/Track " + std::to_string(id) + ".mp3";
  t.analyze_path = "/PIONEER/USBANLZ/P000/0000" + std::to_string(1000 + id) + "/ANLZ0000.DAT";
  t.comment = "comment " + std::to_string(id);
  t.date_added = "2024-01-02";
  t.analyze_date = "2024-01-03";
  t.sample_rate = 44100;
  t.bitrate = 320;
  t.tempo = 12800 + id;
  t.duration = static_cast<std::uint16_t>(200 + id % 100);
  t.file_type = 1;
  t.sample_depth = 16;
  t.file_size = 1000000 + id;
  return t;
}

Pdb rich_library() {
  Pdb base;
  base.device_name = "Clé de Léa";
  base.export_date = "2025-06-30";
  // The 300-character name is too long for the one-byte string header, and the accented one needs
  // UTF-16, so the three artists cover the three stored forms.
  base.artists = {{1, "Ame"}, {2, "Âme & Dixon"}, {3, std::string(300, 'x')}};
  base.albums = {{1, 2, "Rej"}, {2, 0, "Ünïcode Album"}};
  base.genres = {{1, "Deep House"}, {2, "Électro"}};
  base.labels = {{1, "Innervisions"}};
  base.keys = {{1, "Am"}, {2, "8A"}};
  base.artwork = {{1, "/PIONEER/Artwork/00001/a1.jpg"}};
  TrackRow a = make_track(1);
  a.title = "Rej (Original Mix) — 日本語";
  a.artist_id = 2;
  a.album_id = 1;
  a.genre_id = 2;
  a.label_id = 1;
  a.key_id = 1;
  a.artwork_id = 1;
  a.composer_id = 1;
  a.remixer_id = 3;
  a.original_artist_id = 1;
  a.isrc = "DEAB12345678";
  a.mix_name = "Original Mix";
  a.release_date = "2006-05-01";
  a.year = 2006;
  a.rating = 5;
  a.color_id = 3;
  a.disc_number = 2;
  a.track_number = 7;
  a.play_count = 12;
  a.master_content_id = 123456;
  a.master_db_id = 0x05E7FA81;
  a.autoload_hot_cues = false;
  a.comment = std::string(200, 'c');  // long ASCII
  TrackRow b = make_track(2);
  // The emoji lies outside the 16-bit range and has to be stored as a surrogate pair.
  b.file_path = "/Contents/Émile/Über 😀.flac";
  b.file_type = 5;
  // List 11 below holds track 2 twice and list 13 holds nothing, so repeated and empty entry lists
  // are both covered.
  base.tracks = {a, b, make_track(3)};
  base.playlists = {
      {10, 0, 0, "Sets", true, {}},
      {11, 10, 0, "Warm-up", false, {2, 1, 2}},
      {12, 10, 1, "Peak", false, {3}},
      {13, 0, 1, "Vide", false, {}},
  };
  return base;
}

// What the reader gives back for `base`: the fixed colours, playlists by parent and order.
Pdb expected_reading(Pdb base) {
  // Whatever colours the library had are replaced by the fixed names, numbered from 1.
  base.colors.clear();
  for (std::size_t i = 0; i < f::kColorNames.size(); ++i) {
    base.colors.push_back({static_cast<std::uint32_t>(i + 1), std::string(f::kColorNames[i])});
  }
  // For rich_library this gives 10, 13, 11, 12: the two root nodes first, then the two children of
  // folder 10.
  std::stable_sort(base.playlists.begin(), base.playlists.end(), [](const auto& x, const auto& y) {
    return std::tie(x.parent, x.order, x.id) < std::tie(y.parent, y.order, y.id);
  });
  return base;
}

// ---------------------------------------------------------------------------------------
// Strings

TEST(PdbStrings, EachTextTakesItsStoredForm) {
  // A short ASCII text has one header byte, twice its length plus one, plus one more for the
  // header itself: "Pink" gives 2 * (4 + 1) + 1 = 0x0B. At 126 characters that byte reaches 0xFF,
  // so 127 characters switch to kind 0x40 with a four-byte header and a length that includes it,
  // 127 + 4 = 131. Other text uses kind 0x90 and UTF-16LE, where "é" takes 4 + 2 = 6 bytes.
  struct Case {
    std::string text;
    std::string stored;
  } cases[] = {
      {"", bytes({0x03})},
      {"Pink", bytes({0x0B}) + "Pink"},
      {"Dm", bytes({0x07}) + "Dm"},
      {std::string(126, 'a'), bytes({0xFF}) + std::string(126, 'a')},
      {std::string(127, 'a'), bytes({0x40, 131, 0, 0}) + std::string(127, 'a')},
      {"é", bytes({0x90, 6, 0, 0, 0xE9, 0})},
      {"😀", bytes({0x90, 8, 0, 0, 0x3D, 0xD8, 0x00, 0xDE})},
      {"\xEF\xBF\xBAGENRE\xEF\xBF\xBB", bytes({0x90, 0x12, 0, 0, 0xFA, 0xFF, 'G', 0, 'E', 0, 'N', 0, 'R', 0, 'E', 0,
                                               0xFB, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_string(c.text), c.stored);
    // The extra bytes make sure the decoder stops at the stored length and reports the string's
    // own size, not what is left of the buffer.
    const DecodedString back = decode_string(c.stored + "trailing");
    EXPECT_EQ(back.text, c.text);
    EXPECT_EQ(back.size, c.stored.size());
  }
}

// Each input breaks one rule of the stored forms. Header 0x0B promises four characters but "Pin"
// has three; a UTF-16 length of 7 leaves three bytes after the header, which is not a whole number
// of units.
TEST(PdbStrings, DamagedStringsAreRefused) {
  const std::string cases[] = {
      "",                                   // nothing left in the page
      bytes({0x00}),                        // short string of length 0
      bytes({0x01}),                        // idem, odd
      bytes({0x20, 'a'}),                   // a kind no writer uses
      bytes({0x0B}) + "Pin",                // runs past the page
      bytes({0x40, 3, 0, 0}),               // length shorter than the header
      bytes({0x40, 9, 0, 0}) + "ab",        // runs past the page
      bytes({0x90, 7, 0, 0, 'A', 0, 'B'}),  // odd UTF-16
      bytes({0x90, 6, 0, 0, 0x00, 0xDC}),   // unpaired low surrogate
      bytes({0x90, 6, 0, 0, 0x00, 0xD8}),   // pair cut short
      bytes({0x07, 'a', 0xE9}),             // ASCII above 0x7F
  };
  for (const auto& c : cases) EXPECT_THROW(decode_string(c), PdbError) << testing::PrintToString(c);
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, and 70000 characters exceed what a
  // 16-bit length can express.
  EXPECT_THROW(encode_string("\xC3"), PdbError);
  EXPECT_THROW(encode_string(std::string(70000, 'a')), PdbError);
}

TEST(PdbStrings, IsrcTakesItsOwnForm) {
  // An ISRC shares kind 0x90 with UTF-16 text but holds a 0x03 byte, the ASCII characters and a
  // closing zero: 4 + 1 + 12 + 1 = 18 bytes. The 14 bytes after the header also form seven valid
  // UTF-16 units, so decode_string would return wrong text without an error; these rows need
  // decode_isrc.
  const std::string stored = encode_isrc("GBAYE0601498");
  EXPECT_EQ(stored, bytes({0x90, 18, 0, 0, 0x03}) + "GBAYE0601498" + bytes({0}));
  EXPECT_EQ(decode_isrc(stored).text, "GBAYE0601498");
  EXPECT_EQ(decode_isrc(stored).size, 18u);
  EXPECT_EQ(encode_isrc(""), bytes({0x03}));
  EXPECT_EQ(decode_isrc(bytes({0x03})).text, "");
  EXPECT_THROW(encode_isrc("ÉÉ"), PdbError);
}

// ---------------------------------------------------------------------------------------
// Pages

TEST(PdbWriter, EmptyExportHasEveryTableAndTheFixedRows) {
  Pdb base;
  base.export_date = "2022-02-02";
  const std::string file = write_pdb(base);
  ASSERT_EQ(file.size() % kPage, 0u);
  const auto pages = static_cast<std::uint32_t>(file.size() / kPage);
  EXPECT_EQ(u32(file, 0), 0u);
  EXPECT_EQ(u32(file, f::kHeaderPageSizeOffset), kPage);
  EXPECT_EQ(u32(file, f::kHeaderTableCountOffset), 20u);
  EXPECT_EQ(u32(file, f::kHeaderConstantOffset), 5u);

  std::uint32_t largest = 0;
  std::set<std::uint32_t> candidates;
  std::uint32_t highest_sequence = 0;
  // Maps a table type to its number of rows in an empty export; the tables not listed here have an
  // index page and no data page.
  const std::map<std::uint32_t, std::uint32_t> fixed_rows{{6, 8}, {16, 27}, {17, 22}, {18, 17}, {19, 1}};
  for (std::uint32_t t = 0; t < 20; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(table_field(file, t, f::kPointerTypeOffset), t);
    const std::uint32_t candidate = table_field(file, t, f::kPointerCandidateOffset);
    const std::uint32_t first = table_field(file, t, f::kPointerFirstOffset);
    const std::uint32_t last = table_field(file, t, f::kPointerLastOffset);
    // A candidate is the page number a table would grow into. It lies past the end of the file,
    // and no two tables may share one, or both would claim the same page.
    EXPECT_GE(candidate, pages);  // never a page of the file
    EXPECT_TRUE(candidates.insert(candidate).second);
    largest = std::max({largest, candidate, first, last});

    // Each table starts with an index page, flagged 0x64, while data pages carry 0x24. Its entries
    // run from 0x3C to 0xFEB, 1004 of four bytes, and the last 20 bytes stay zero.
    const std::string index = page_of(file, first);
    EXPECT_EQ(u32(index, f::kPageIndexOffset), first);
    EXPECT_EQ(u32(index, f::kPageTypeOffset), t);
    EXPECT_EQ(static_cast<std::uint8_t>(index[f::kPageFlagsOffset]), 0x64);
    EXPECT_EQ(u16(index, f::kPageFreeOffset), 0);
    EXPECT_EQ(u16(index, 0x20), 0x1FFF);
    EXPECT_EQ(u16(index, 0x22), 0x1FFF);
    EXPECT_EQ(u16(index, 0x24), 0x03EC);
    EXPECT_EQ(u16(index, 0x26), 0);
    EXPECT_EQ(u32(index, 0x28), first);
    EXPECT_EQ(u32(index, 0x30), 0x03FFFFFFu);
    EXPECT_EQ(u16(index, 0x38), 0);
    EXPECT_EQ(u16(index, 0x3A), 0x1FFF);
    EXPECT_EQ(u32(index, 0x3C), 0x1FFFFFF8u);
    EXPECT_EQ(u32(index, 0x3C + 4 * 1003), 0x1FFFFFF8u);
    EXPECT_EQ(index.substr(0xFEC), std::string(20, '\0'));
    highest_sequence = std::max(highest_sequence, u32(index, f::kPageSequenceOffset));

    const auto rows = fixed_rows.find(t);
    if (rows == fixed_rows.end()) {
      // A table without rows is its index page alone, whose next pointer already names the
      // candidate.
      EXPECT_EQ(last, first);
      EXPECT_EQ(u32(index, f::kPageNextOffset), candidate);
      EXPECT_EQ(u32(index, 0x2C), 0x03FFFFFFu);
      continue;
    }
    // An assertion that stops the test, since the lines below take the page after the index page
    // to be the table's data page.
    ASSERT_EQ(last, first + 1);
    EXPECT_EQ(u32(index, f::kPageNextOffset), last);
    EXPECT_EQ(u32(index, 0x2C), last);
    const std::string data = page_of(file, last);
    EXPECT_EQ(u32(data, f::kPageNextOffset), candidate);
    EXPECT_EQ(static_cast<std::uint8_t>(data[f::kPageFlagsOffset]), 0x24);
    EXPECT_EQ(slots_of(data), rows->second);
    EXPECT_EQ(rows_of(data), rows->second);
    EXPECT_EQ(u16(data, 0x20), rows->second);  // one transaction wrote them all
    EXPECT_EQ(u16(data, 0x22), 0);
    highest_sequence = std::max(highest_sequence, u32(data, f::kPageSequenceOffset));
  }
  // The next unused page has to lie beyond the reserved candidates too, not just beyond the pages
  // present in the file.
  EXPECT_EQ(u32(file, f::kHeaderNextUnusedOffset), largest + 1);
  EXPECT_GT(u32(file, f::kHeaderSequenceOffset), highest_sequence);

  // Packed counts as rekordbox writes them: colours 8/8, columns 27/27.
  const std::string colours = page_of(file, table_field(file, 6, f::kPointerLastOffset));
  // 8 slots and 8 rows pack to 8 + 8 * 8192 = 0x010008, stored low byte first.
  EXPECT_EQ(colours.substr(0x18, 3), bytes({0x08, 0x00, 0x01}));
  // Rows begin at 0x28, after the page header. This one takes 8 bytes plus 5 for the string, then
  // three zeros bring it from 13 to 16 so that the next row starts on a multiple of four.
  EXPECT_EQ(colours.substr(0x28, 16), bytes({0, 0, 0, 0, 1, 1, 0, 0, 0x0B}) + "Pink" + bytes({0, 0, 0}));
  const std::string columns = page_of(file, table_field(file, 16, f::kPointerLastOffset));
  EXPECT_EQ(columns.substr(0x18, 3), bytes({0x1B, 0x60, 0x03}));
  EXPECT_EQ(columns.substr(0x28, 22), bytes({1, 0, 0x80, 0, 0x90, 0x12, 0, 0, 0xFA, 0xFF, 'G', 0, 'E', 0, 'N', 0, 'R',
                                             0, 'E', 0, 0xFB, 0xFF}));
  const std::string menu = page_of(file, table_field(file, 17, f::kPointerLastOffset));
  EXPECT_EQ(menu.substr(0x28, 8), bytes({1, 0, 1, 0, 0x63, 1, 0, 0}));
  // Menu rows are 8 bytes long, so the 22nd and last starts 8 * 21 bytes into the row area.
  EXPECT_EQ(menu.substr(0x28 + 8 * 21, 8), bytes({22, 0, 0x1B, 0, 0x63, 0, 10, 0}));
  const std::string sort = page_of(file, table_field(file, 18, f::kPointerLastOffset));
  EXPECT_EQ(sort.substr(0x28 + 8 * 16, 8), bytes({11, 0, 12, 0, 0, 7, 0, 0}));
  const std::string property = page_of(file, table_field(file, 19, f::kPointerLastOffset));
  EXPECT_EQ(property.substr(0x28, 0x1F), bytes({0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x17}) + "2022-02-02" +
                                             bytes({0x19, 0x1E, 0x0B}) + "1000" + bytes({0x03}));
}

TEST(PdbWriter, DataPagesKeepTheirRowIndexAndSizesConsistent) {
  Pdb base = rich_library();
  // 300 tracks and 1000 entries force the track and entry tables over several pages, which a small
  // library would not do. Entry ids cycle through 1 to 300, so each names an existing track.
  for (std::uint32_t id = 4; id <= 300; ++id) base.tracks.push_back(make_track(id));
  base.playlists.push_back({20, 0, 2, "Long", false, {}});
  for (std::uint32_t i = 0; i < 1000; ++i) base.playlists.back().track_ids.push_back(1 + i % 300);
  const std::string file = write_pdb(base);
  const FileView view = walk(file);
  std::size_t data_pages = 0;
  for (const TableView& table : view.tables) {
    // Page 0 of a table is its index page, which has no row slots, so the loop starts at 1.
    for (std::size_t p = 1; p < table.pages.size(); ++p) {
      const std::string page = page_of(file, table.pages[p]);
      const std::uint32_t n = slots_of(page);
      // The row index grows down from the end of the page: two bytes per slot and four per started
      // group of 16. With 17 slots it takes 34 + 8 = 42 bytes. Row area, free space, index and the
      // 0x28-byte header must add up to the page size.
      const std::size_t index = 2 * n + 4 * ((n + 15) / 16);
      const std::size_t used = u16(page, f::kPageUsedOffset);
      EXPECT_EQ(u16(page, f::kPageFreeOffset), kPage - 0x28 - used - index) << table.pages[p];
      EXPECT_EQ(page.substr(0x28 + used, kPage - 0x28 - used - index), std::string(kPage - 0x28 - used - index, '\0'));
      for (std::uint32_t s = 0; s < n; ++s) {
        // A full group takes 16 * 2 + 4 = 36 bytes, so slot 17 belongs to the group ending at 4060
        // and its offset is stored at 4060 - 6 - 2 = 4052.
        const std::size_t end = kPage - 36 * (s / 16);
        const std::uint16_t offset = u16(page, end - 6 - 2 * (s % 16));
        EXPECT_EQ(offset % 4, 0u);
        EXPECT_LT(offset, used);
        if (table.type == 0) {
          EXPECT_EQ(u16(page, 0x28 + offset + 2), 0x20 * s);  // index shift restarts per page
        }
      }
      for (std::uint32_t g = 0; g < (n + 15) / 16; ++g) {
        const std::size_t end = kPage - 36 * g;
        const std::uint32_t in_group = std::min<std::uint32_t>(16, n - 16 * g);
        // One bit per slot in use. With 20 slots the second group holds four, which gives 0x000F.
        const auto mask = static_cast<std::uint16_t>(in_group == 16 ? 0xFFFF : (1u << in_group) - 1);
        EXPECT_EQ(u16(page, end - 4), mask);
        EXPECT_EQ(u16(page, end - 2), mask);
      }
      ++data_pages;
    }
  }
  EXPECT_GT(view.tables[0].pages.size(), 3u);  // tracks spread over several pages
  EXPECT_GT(view.tables[8].pages.size(), 3u);  // and so do the entries
  // Guards against the loops above passing because they found hardly any pages to inspect.
  EXPECT_GT(data_pages, 10u);
  // Pages follow each other in the chain, the last one pointing at the table's candidate.
  const TableView& tracks = view.tables[0];
  for (std::size_t p = 0; p + 1 < tracks.pages.size(); ++p) {
    EXPECT_EQ(u32(page_of(file, tracks.pages[p]), f::kPageNextOffset), tracks.pages[p + 1]);
  }
  EXPECT_EQ(u32(page_of(file, tracks.last_page), f::kPageNextOffset), tracks.empty_candidate);
}

TEST(PdbWriter, TrackRowHoldsItsFieldsWhereThePlayersLook) {
  Pdb base = rich_library();
  const std::string file = write_pdb(base);
  // The first data page follows the index page, and its first row is track 1 of rich_library, the
  // one with nearly all fields set.
  const std::string page = page_of(file, table_field(file, 0, f::kPointerFirstOffset) + 1);
  const std::string row = page.substr(0x28);
  EXPECT_EQ(u16(row, 0), 0x24);
  EXPECT_EQ(u32(row, 0x04), 0x000C0700u);
  EXPECT_EQ(u32(row, 0x08), 44100u);
  EXPECT_EQ(u32(row, 0x14), 123456u);
  EXPECT_EQ(u32(row, 0x18), 0x05E7FA81u);
  EXPECT_EQ(u32(row, 0x38), 12801u);
  EXPECT_EQ(u32(row, 0x44), 2u);
  EXPECT_EQ(u32(row, 0x48), 1u);
  EXPECT_EQ(u16(row, 0x50), 2006);
  EXPECT_EQ(u16(row, 0x56), 0x29);
  EXPECT_EQ(static_cast<std::uint8_t>(row[0x58]), 3);
  EXPECT_EQ(static_cast<std::uint8_t>(row[0x59]), 5);
  EXPECT_EQ(u16(row, 0x5A), 1);
  EXPECT_EQ(u16(row, 0x5C), 3);
  // 21 two-byte string offsets start at 0x5E, and 0x5E + 42 = 0x88.
  EXPECT_EQ(u16(row, 0x5E), 0x88);  // strings start right after the offsets
  EXPECT_EQ(decode_isrc(row.substr(0x88)).text, "DEAB12345678");
  // String offsets count from the start of the row, not of the page. String 0 is the ISRC, which
  // is why it is read with decode_isrc above instead of through this helper.
  const auto text = [&](std::size_t i) { return read_string(row, u16(row, 0x5E + 2 * i)).text; };
  EXPECT_EQ(text(17), "Rej (Original Mix) — 日本語");
  // The writer derives the file name from file_path; no field of the track holds it.
  EXPECT_EQ(text(19), "Track 1.mp3");
  EXPECT_EQ(text(20), "/Contents/Artist/Album/Track 1.mp3");
  EXPECT_EQ(text(14), "/PIONEER/USBANLZ/P000/00001001/ANLZ0000.DAT");
  EXPECT_EQ(text(7), "");  // hot cues not loaded automatically
  for (const std::size_t empty : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 13u, 18u}) EXPECT_EQ(text(empty), "") << empty;
}

TEST(PdbWriter, RefusesWhatCannotBeStored) {
  Pdb huge;
  huge.export_date = "2025-01-01";
  huge.tracks = {make_track(1)};
  // The encoded comment takes 4004 bytes and the fixed part of the row 0x88 = 136. Together they
  // exceed the 4096 - 0x28 = 4056 bytes after the page header, so the row fits on no page.
  huge.tracks[0].comment = std::string(4000, 'x');
  try {
    write_pdb(huge);
    ADD_FAILURE() << "a row larger than a page was written";
  } catch (const PdbError& e) {
    // The message has to name the track, so that a user can find which one stopped the export.
    EXPECT_NE(std::string(e.what()).find("track 1"), std::string::npos) << e.what();
  }
  Pdb bad_date;
  bad_date.export_date = "30/06/2025";
  EXPECT_THROW(write_pdb(bad_date), PdbError);
  Pdb folder_with_tracks;
  folder_with_tracks.export_date = "2025-01-01";
  folder_with_tracks.playlists = {{1, 0, 0, "F", true, {1}}};
  EXPECT_THROW(write_pdb(folder_with_tracks), PdbError);
  Pdb not_utf8;
  not_utf8.export_date = "2025-01-01";
  not_utf8.genres = {{1, "\xFF"}};
  EXPECT_THROW(write_pdb(not_utf8), PdbError);
}

// ---------------------------------------------------------------------------------------
// Round trips and the reader's rules

TEST(PdbRoundTrip, ReaderGivesBackWhatTheWriterWrote) {
  const Pdb base = rich_library();
  EXPECT_EQ(read_pdb(write_pdb(base)), expected_reading(base));
}

TEST(PdbRoundTrip, LargeTablesSpanningPagesComeBackInOrder) {
  Pdb base;
  base.export_date = "2025-06-30";
  for (std::uint32_t id = 1; id <= 2000; ++id) {
    base.tracks.push_back(make_track(id));
    base.artists.push_back({id, "Artist " + std::to_string(id)});
  }
  for (std::uint32_t p = 1; p <= 120; ++p) {
    // Playlists 1 to 10 are folders at the root, and the others go to folder 1 + p % 10, so 11
    // lands in folder 2 and 20 in folder 1. Using p as the order keeps siblings in a definite
    // sequence.
    PlaylistNode node{p, p <= 10 ? 0 : 1 + p % 10, p, "Playlist " + std::to_string(p), p <= 10, {}};
    if (!node.is_folder) {
      // Track ids stay within 1 to 2000, so signature() can find each of them.
      for (std::uint32_t e = 0; e < 40; ++e) node.track_ids.push_back(1 + (p * 37 + e * 11) % 2000);
    }
    base.playlists.push_back(node);
  }
  const Pdb back = read_pdb(write_pdb(base));
  EXPECT_EQ(back, expected_reading(base));
  EXPECT_EQ(signature(back), signature(base));
}

// A file whose rows are written as given, to show the reader's rules on odd content.
std::string crafted(const std::vector<std::pair<std::uint32_t, std::string>>& rows) {
  // Rows go to the builder as raw bytes in the given order, bypassing write_pdb's refusals and its
  // fixed rows. A test can thus store duplicates, orphans and entries inside folders.
  FileBuilder builder(f::kTableCount);
  for (const auto& [type, row] : rows) builder.add_row(type, row, false);
  return builder.finish();
}
// The argument order follows the row, parent first, and not PlaylistNode, which starts with the
// id. The name starts at byte 20, right after the folder field.
std::string tree_row(std::uint32_t parent, std::uint32_t order, std::uint32_t id, std::uint32_t folder,
                     const std::string& name) {
  std::string row;
  put_u32(row, 0, parent);
  put_u32(row, 8, order);
  put_u32(row, 12, id);
  put_u32(row, 16, folder);
  return row + encode_string(name);
}
std::string entry_row(std::uint32_t index, std::uint32_t track, std::uint32_t playlist) {
  std::string row;
  put_u32(row, 0, index);
  put_u32(row, 4, track);
  put_u32(row, 8, playlist);
  return row;
}

TEST(PdbReader, BuildsThePlaylistTreeByTheRules) {
  // Rows are deliberately out of order. A later row replaces an earlier one with the same id, so
  // list 5 ends up with order 2 and the new name; its entries are sorted by index into 10, 20, 30.
  // The folder flag 2 counts as a folder just as 1 does.
  const std::string file = crafted({
      {7, tree_row(0, 1, 5, 0, "old name")},
      {7, tree_row(0, 0, 6, 2, "Folder")},
      {7, tree_row(6, 0, 7, 0, "Inner")},
      {7, tree_row(0, 2, 5, 0, "new name")},  // replaces the first row of id 5
      {8, entry_row(3, 30, 5)},
      {8, entry_row(1, 10, 5)},
      {8, entry_row(2, 20, 5)},
      {8, entry_row(1, 10, 99)},  // no such playlist
      {8, entry_row(1, 11, 6)},   // a folder holds no entry
      {8, entry_row(1, 12, 7)},
  });
  const Pdb back = read_pdb(file);
  ASSERT_EQ(back.playlists.size(), 3u);
  EXPECT_EQ(back.playlists[0], (PlaylistNode{6, 0, 0, "Folder", true, {}}));
  EXPECT_EQ(back.playlists[1], (PlaylistNode{5, 0, 2, "new name", false, {10, 20, 30}}));
  EXPECT_EQ(back.playlists[2], (PlaylistNode{7, 6, 0, "Inner", false, {12}}));
}

TEST(PdbReader, SkipsSlotsWhoseRowIsNotPresent) {
  std::string file = crafted({{4, bytes({1, 0, 0, 0, 0x07}) + "AB"}, {4, bytes({2, 0, 0, 0, 0x07}) + "CD"}});
  // The last group's presence mask sits four bytes before the page end. Value 2 sets only bit 1,
  // so slot 0 counts as absent although its row bytes and offset are still there.
  const std::uint32_t page = table_field(file, 4, f::kPointerLastOffset);
  put_u16(file, page * kPage + kPage - 4, 0x0002);  // only slot 1 present
  const Pdb back = read_pdb(file);
  EXPECT_EQ(back.labels, (std::vector<NamedRow>{{2, "CD"}}));
}

// Subtypes 0x64 and 0x84 keep the name's offset in 16 bits, at byte 10 for an artist and byte 22
// for an album. The zero padding before each name means that a reader which ignored the offset and
// read straight after the fixed fields would not find it.
TEST(PdbReader, ReadsFarStringOffsets) {
  std::string artist;
  put_u16(artist, 0, 0x0064);
  put_u32(artist, 4, 9);
  put_u16(artist, 8, 3);
  put_u16(artist, 10, 16);
  artist.resize(16, '\0');
  artist += encode_string("Far Artist");
  std::string album;
  put_u16(album, 0, 0x0084);
  put_u32(album, 8, 9);
  put_u32(album, 12, 4);
  put_u16(album, 20, 3);
  put_u16(album, 22, 40);
  album.resize(40, '\0');
  album += encode_string("Far Album");
  const Pdb back = read_pdb(crafted({{2, artist}, {3, album}}));
  EXPECT_EQ(back.artists, (std::vector<NamedRow>{{9, "Far Artist"}}));
  // AlbumRow lists the album id first, while the stored row has artist 9 at byte 8 and album id 4
  // at byte 12.
  EXPECT_EQ(back.albums, (std::vector<AlbumRow>{{4, 9, "Far Album"}}));
}

TEST(PdbReader, RefusesDamagedFiles) {
  Pdb base = rich_library();
  for (std::uint32_t id = 4; id <= 200; ++id) base.tracks.push_back(make_track(id));
  const std::string good = write_pdb(base);
  const FileView view = walk(good);
  const TableView& tracks = view.tables[0];
  // Entry 0 is the index page, so four pages mean at least three data pages, which the chain cases
  // below need.
  ASSERT_GE(tracks.pages.size(), 4u);
  const std::uint32_t second_data = tracks.pages[2];
  const std::uint32_t third_data = tracks.pages[3];

  struct Case {
    std::string name;
    std::string data;
    std::string message;
  };
  // Each case changes a fresh copy of the good file in one respect. Matching on part of the
  // message proves that the reader refused it for that reason and not because of some later
  // effect.
  std::vector<Case> cases;
  cases.push_back({"empty", "", "not an export.pdb (unexpected page size)"});
  cases.push_back({"shorter than a page", good.substr(0, kPage - 1), "not an export.pdb (unexpected page size)"});
  std::string small_pages = good;
  put_u32(small_pages, 4, 512);
  cases.push_back({"other page size", small_pages, "not an export.pdb (unexpected page size)"});
  cases.push_back({"cut inside the last page", good.substr(0, good.size() - 100), "lies beyond the end of the file"});
  cases.push_back({"header page only", good.substr(0, kPage), "lies beyond the end of the file"});
  std::string cycle = good;
  // The third data page now points back to the second, a loop that would never reach the last
  // page.
  put_u32(cycle, third_data * kPage + f::kPageNextOffset, second_data);
  cases.push_back({"chain back to a visited page", cycle, "returns to page"});
  std::string self_loop = good;
  put_u32(self_loop, second_data * kPage + f::kPageNextOffset, second_data);
  cases.push_back({"page pointing at itself", self_loop, "returns to page"});
  std::string wrong_type = good;
  put_u32(wrong_type, second_data * kPage + f::kPageTypeOffset, 3);
  cases.push_back({"page of another table", wrong_type, "belongs to table 3"});
  std::string too_many_slots = good;
  // The low 13 bits become 0x1FFF, or 8191 slots. Their offsets alone would take 16382 bytes, four
  // times the size of the page.
  put_u8(too_many_slots, second_data * kPage + f::kPageCountsOffset, 0xFF);
  put_u8(too_many_slots, second_data * kPage + f::kPageCountsOffset + 1, 0x1F);
  cases.push_back({"more slots than a page holds", too_many_slots, "more than a page holds"});
  std::string row_outside = good;
  // This is the offset of slot 0. 0x28 + 0x0FF0 = 4120 lies beyond the 4096 bytes of the page.
  put_u16(row_outside, second_data * kPage + kPage - 6, 0x0FF0);
  cases.push_back({"row past its page", row_outside, "past the end of its page"});
  std::string string_outside = good;
  // Changes the title offset, string 17, of the page's first row. The row itself is in range, so
  // only following the string offset reveals the damage.
  put_u16(string_outside, second_data * kPage + 0x28 + 0x5E + 2 * 17, 0x0FFF);
  cases.push_back({"string past its page", string_outside, "past the end of its page"});
  std::string header_loop = good;
  put_u32(header_loop, f::kHeaderTablesOffset + f::kPointerFirstOffset, 0);
  cases.push_back({"table starting at the header", header_loop, "header page"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_pdb(c.data);
      ADD_FAILURE() << "read without error";
    } catch (const PdbError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(PdbReader, StopsAtTheLastPageWhateverItsNextPageSays) {
  // The last page points at a candidate past the end of the file; the reader must not go there.
  const Pdb base = rich_library();
  const std::string file = write_pdb(base);
  EXPECT_GE(table_field(file, 0, f::kPointerCandidateOffset), file.size() / kPage);
  EXPECT_EQ(read_pdb(file).tracks.size(), 3u);
}

// ---------------------------------------------------------------------------------------
// exportExt.pdb

TEST(PdbExt, EmptyTagTablesAndTheDatabaseProperty) {
  PdbExt ext;
  ext.master_db_id = 0x05E7FA81;
  const std::string file = write_pdb_ext(ext);
  EXPECT_EQ(u32(file, f::kHeaderTableCountOffset), 9u);
  for (std::uint32_t t = 0; t < 9; ++t) {
    const bool has_rows = t == 7;
    // Adds 1 only for table 7: the one table with a row has a data page after its index page, and
    // the others end on the index page.
    EXPECT_EQ(table_field(file, t, f::kPointerLastOffset), table_field(file, t, f::kPointerFirstOffset) + has_rows) << t;
  }
  const std::string page = page_of(file, table_field(file, 7, f::kPointerLastOffset));
  // The database id is stored low byte first. The five bytes 0x22 to 0x26 are offsets from the row
  // start, each pointing at one of the five empty strings that follow, and a final zero pads the
  // row to 40 bytes.
  EXPECT_EQ(page.substr(0x28, 0x28), bytes({0x00, 0x07}) + std::string(0x16, '\0') +
                                         bytes({0x81, 0xFA, 0xE7, 0x05, 0x03, 0x22, 0x23, 0x24, 0x25, 0x26, 3, 3, 3, 3,
                                                3, 0}));
  EXPECT_EQ(read_pdb_ext(file), ext);
}

TEST(PdbExt, TagsAndLinksComeBack) {
  PdbExt ext;
  ext.master_db_id = 42;
  // The first tag is the category that the other two belong to through their second field; the
  // links name only tags that exist.
  ext.tags = {{1, 0, 0, true, "Genre"}, {1001, 1, 0, false, "Acid House"}, {1002, 1, 1, false, "Tëchno"}};
  ext.tag_tracks = {{5, 1001}, {6, 1002}};
  const std::string file = write_pdb_ext(ext);
  EXPECT_EQ(read_pdb_ext(file), ext);
  const std::string page = page_of(file, table_field(file, 3, f::kPointerLastOffset));
  // Read low byte first, the flag has its 1 in the last of the four bytes, so writing a plain 1
  // here would put it at the wrong end.
  EXPECT_EQ(u32(page, 0x28 + 0x18), 0x01000000u);  // the category flag as rekordbox stores it
  EXPECT_EQ(static_cast<std::uint8_t>(page[0x28 + 0x1D]), 0x1F);
}

// ---------------------------------------------------------------------------------------
// Signature

Pdb two_track_reading(std::uint32_t first_id, std::uint32_t second_id) {
  // The ids vary with the arguments but the paths are fixed, so two calls describe the same
  // playlists under different numbering.
  Pdb p;
  TrackRow a;
  a.id = first_id;
  a.file_path = "/Contents/a.mp3";
  TrackRow b;
  b.id = second_id;
  b.file_path = "/Contents/b.mp3";
  p.tracks = {a, b};
  p.playlists = {{1, 0, 0, "Folder", true, {}}, {2, 1, 0, "List", false, {first_id, second_id}}};
  return p;
}

TEST(PdbSignature, ComparesPlaylistsByTheFilesTheyHold) {
  const Signature reference = signature(two_track_reading(1, 2));
  // Stops the test here on a wrong size, since the next check indexes the second entry.
  ASSERT_EQ(reference.size(), 2u);
  EXPECT_EQ(reference[1],
            (SignatureEntry{2, 1, 0, "List", false, std::vector<std::string>{"/Contents/a.mp3", "/Contents/b.mp3"}}));

  struct Case {
    std::string name;
    Pdb reading;
    bool equal;
  };
  std::vector<Case> cases;
  // Equal cases change what a signature leaves out: track ids, the order in which nodes are
  // listed, and tracks no playlist holds. The unequal ones change what it keeps, such as name,
  // parent, position, folder flag, and the order and repetition of entries.
  cases.push_back({"other track ids", two_track_reading(70, 80), true});
  Pdb reversed = two_track_reading(1, 2);
  std::reverse(reversed.playlists.begin(), reversed.playlists.end());
  cases.push_back({"nodes listed in another order", reversed, true});
  Pdb extra = two_track_reading(1, 2);
  extra.tracks.push_back(TrackRow{});
  extra.tracks.back().id = 9;
  extra.tracks.back().file_path = "/Contents/c.mp3";
  cases.push_back({"a track in no playlist", extra, true});
  Pdb other_order = two_track_reading(1, 2);
  other_order.playlists[1].track_ids = {2, 1};
  cases.push_back({"entries in another order", other_order, false});
  Pdb twice = two_track_reading(1, 2);
  twice.playlists[1].track_ids = {1, 1, 2};
  cases.push_back({"a track held twice", twice, false});
  Pdb renamed = two_track_reading(1, 2);
  renamed.playlists[1].name = "list";
  cases.push_back({"renamed", renamed, false});
  Pdb moved = two_track_reading(1, 2);
  moved.playlists[1].parent = 0;
  cases.push_back({"moved", moved, false});
  Pdb reordered = two_track_reading(1, 2);
  reordered.playlists[1].order = 3;
  cases.push_back({"another position", reordered, false});
  Pdb folder = two_track_reading(1, 2);
  folder.playlists[0].is_folder = false;
  cases.push_back({"folder turned playlist", folder, false});
  for (const Case& c : cases) EXPECT_EQ(signature(c.reading) == reference, c.equal) << c.name;

  // No playlists gives an empty signature, not an error.
  EXPECT_TRUE(signature(Pdb{}).empty());
  Pdb missing = two_track_reading(1, 2);
  // Track 77 is not in the library, so it has no path to stand for it. signature() must throw and
  // name the id instead of dropping the entry, which would make two different playlists look
  // equal.
  missing.playlists[1].track_ids.push_back(77);
  try {
    signature(missing);
    ADD_FAILURE() << "an entry of an unknown track was accepted";
  } catch (const zadidevi::MissingKey& e) {
    EXPECT_NE(std::string(e.what()).find("77"), std::string::npos);
  }
}

}  // namespace
