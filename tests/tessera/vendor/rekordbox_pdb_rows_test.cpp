// The device database's strings and the typed rows: catalogue, playlist and history,
// track and tag rows.
#include <gtest/gtest.h>

#include <functional>

#include "tessera/vendor/parsed.hpp"
#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"

namespace pdb_test {
namespace {

using base::kaitai::DecodingError;
using base::kaitai::EndOfStreamError;
using base::kaitai::KaitaiStream;
using base::kaitai::NegativeCountError;
using Str = RekordboxPdb::DeviceSqlString;

// A page of `type` whose slot 0 holds `row` at heap offset 0 (extra rows follow).
std::unique_ptr<LoosePage> page_with(std::uint32_t type, const std::vector<Bytes>& rows,
                                     bool ext = false) {
  // The page is number 1 with next page 0; it is parsed alone, with no file header or table
  // directory around it.
  PageImage image(1, type, 0);
  for (const auto& row : rows) image.add_row(row);
  // The rows handed out later belong to this page and read their strings from its stream, so a
  // test has to keep the page alive while it uses them.
  return std::make_unique<LoosePage>(image.bytes(), ext);
}

// Finds a row by its slot number on the page and returns it as the class the test expects. The
// throw turns a missing or differently typed row into a test failure instead of a null
// dereference.
template <class Row>
Row& row_of(LoosePage& page, std::size_t slot = 0) {
  // Slots come in groups of 16: slot 18 would be row 2 of group 1.
  auto* row = page.slot(slot / 16, slot % 16).body_as<Row>();
  if (row == nullptr) throw std::runtime_error("no row of the expected class");
  return *row;
}

// ---- strings ----

struct StringCase {
  // Names the case in failure messages.
  const char* what;
  Bytes bytes;
  std::string expected;
  std::int64_t occupies = 0;  // bytes of the stream the string takes
};

// Covers both length rules. A short string's length is its kind byte halved, counting that byte
// itself: 0x09 gives 4, so 3 characters, and 0x08 gives the same. A long string has a 16-bit
// length that includes its 4 leading bytes: 8 leaves 4 bytes, two UTF-16 units.
TEST(PdbStringTest, TheKindByteChoosesTheBodyAndItsLength) {
  std::string x126(126, 'x');
  const std::vector<StringCase> cases{
      {"short, empty", {0x03}, std::string(), 1},
      {"short abc", cat({0x09}, ascii_bytes("abc")), std::string("abc"), 4},
      {"short 0xFF", cat({0xFF}, ascii_bytes(x126)), x126, 127},
      {"short 0xFE", cat({0xFE}, ascii_bytes(x126)), x126, 127},
      {"even kind 0x08", cat({0x08}, ascii_bytes("abc")), std::string("abc"), 4},
      {"long ascii, empty", {0x40, 0x04, 0x00, 0x00}, std::string(), 4},
      {"long ascii with NUL", long_string(0x40, {0x61, 0x00, 0x62}), std::string("a\0b", 3), 7},
      {"long ascii, any pad", long_string(0x40, ascii_bytes("pad"), 0xEE), std::string("pad"), 7},
      {"utf-16 AB", {0x90, 0x08, 0x00, 0x00, 0x41, 0x00, 0x42, 0x00}, std::string("AB"), 8},
      {"utf-16 accents", long_string(0x90, utf16le(u"Beyonc\u00e9")), std::string("Beyonc\xC3\xA9"), 18},
  };
  for (const auto& c : cases) {
    KaitaiStream io(c.bytes);
    Str s(&io, nullptr, nullptr);
    EXPECT_EQ(s.body->text, c.expected) << c.what;
    EXPECT_EQ(io.pos(), c.occupies) << c.what;
    EXPECT_EQ(s.length_and_kind, c.bytes[0]) << c.what;
    EXPECT_EQ(s.body->parent(), &s);
  }
  KaitaiStream short_io(cat({0x09}, ascii_bytes("abc")));
  Str short_string_read(&short_io, nullptr, nullptr);
  // The cast proves which body class the kind byte selected; the text alone would not tell the
  // classes apart.
  auto* body = dynamic_cast<RekordboxPdb::DeviceSqlShortAscii*>(short_string_read.body.get());
  ASSERT_NE(body, nullptr);
  // Counts the kind byte as well as the three characters.
  EXPECT_EQ(body->length(), 4);
  KaitaiStream long_io(long_string(0x90, utf16le(u"AB"), 7));
  Str long_string_read(&long_io, nullptr, nullptr);
  auto* utf16 = dynamic_cast<RekordboxPdb::DeviceSqlLongUtf16le*>(long_string_read.body.get());
  ASSERT_NE(utf16, nullptr);
  // 4 leading bytes plus two units of 2 bytes.
  EXPECT_EQ(utf16->length, 8);
  // The byte after the length is kept as read and has no effect on the text; 7 here and 0xEE below
  // show it may hold other values than zero.
  EXPECT_EQ(utf16->unnamed1, 7);
  KaitaiStream ascii_io(long_string(0x40, ascii_bytes("pad"), 0xEE));
  Str ascii_read(&ascii_io, nullptr, nullptr);
  auto* ascii = dynamic_cast<RekordboxPdb::DeviceSqlLongAscii*>(ascii_read.body.get());
  ASSERT_NE(ascii, nullptr);
  EXPECT_EQ(ascii->length, 7);
  EXPECT_EQ(ascii->unnamed1, 0xEE);
}

// Sorts bad input by the error it must raise: a length too small for its own leading bytes, text
// that does not decode, and data that ends too soon.
TEST(PdbStringTest, DamagedStringsFailWithTheirOwnErrors) {
  // Constructing the string is enough to raise the error, as the body is read at once.
  auto read = [](KaitaiStream& io) { Str s(&io, nullptr, nullptr); };
  // The text length comes out below zero: kinds 0x00 and 0x01 halve to 0, less 1 for the kind
  // byte; the long ones give 3 - 4 = -1 and 0 - 4 = -4.
  const std::vector<std::pair<const char*, Bytes>> negative{
      {"kind 0x00", {0x00}}, {"kind 0x01", {0x01}}, {"long ascii of 3", {0x40, 0x03, 0x00, 0x00}},
      {"long utf-16 of 0", {0x90, 0x00, 0x00, 0x00}}};
  for (const auto& [what, bytes] : negative) {
    KaitaiStream io(bytes);
    EXPECT_THROW(read(io), NegativeCountError) << what;
  }
  // Here the lengths fit the data and just the decoding fails. A length of 7 leaves 3 bytes, which
  // is not a whole number of UTF-16 units; 00 D8 is the high surrogate 0xD800 with no partner.
  const std::vector<std::pair<const char*, Bytes>> undecodable{
      {"utf-16 of 7", {0x90, 0x07, 0x00, 0x00, 0x41, 0x00, 0x42}},
      {"short non-ascii", {0x07, 0x61, 0xE9}},
      {"long ascii non-ascii", long_string(0x40, {0x61, 0xFF})},
      {"lone surrogate", long_string(0x90, {0x00, 0xD8})}};
  for (const auto& [what, bytes] : undecodable) {
    KaitaiStream io(bytes);
    EXPECT_THROW(read(io), DecodingError) << what;
  }
  // 0x09 promises 3 characters and 1 is there; length 0x10 promises 12 bytes and 1 is there; the
  // last case has one byte of its two-byte length.
  const std::vector<std::pair<const char*, Bytes>> cut{
      {"short cut", {0x09, 0x61}}, {"long cut", {0x40, 0x10, 0x00, 0x00, 0x61}}, {"no size", {0x90, 0x08}}};
  for (const auto& [what, bytes] : cut) {
    KaitaiStream io(bytes);
    EXPECT_THROW(read(io), EndOfStreamError) << what;
  }
}

TEST(PdbStringTest, AStringNeverReadsOnIntoTheNextPage) {
  // A genre row in the last bytes of page 1 whose name says it is longer than what is
  // left of the page; page 2 follows in the file with bytes that would complete it.
  PageImage first(1, 1, 2);
  // Id 5, then a long ASCII string that claims 200 bytes. At heap offset 4000 the row starts at
  // byte 4040 of the page and the name at 4044, so the name would end at 4244, past 4096.
  Bytes row{5, 0, 0, 0, 0x40, 200, 0, 0, 'n', 'n'};
  first.place_row(0, 4000, row);
  PageImage second(2, 1, 0);
  Parsed parsed(file_of(file_header({{1, 3, 1, 2}}), {{1, first.bytes()}, {2, second.bytes()}}));
  auto& page = parsed.root.tables[0]->first_page->body();
  auto& ref = *(*page.row_groups())[0]->rows()[0];
  ASSERT_TRUE(ref.present());
  // Header page plus two pages: the file itself has enough bytes for the claimed 200, so the error
  // below can come only from the page's own limit.
  EXPECT_EQ(parsed.file.size(), 3 * 4096u);
  // The genre name is part of the row, so asking for the row already reads it and fails.
  EXPECT_THROW(ref.body(), EndOfStreamError);
}

// ---- catalogue rows ----

// The fixed part and the two bytes where a far offset goes, then `tail` from byte 12.
Bytes artist_row(std::uint16_t subtype, std::uint8_t near, std::uint16_t far, const Bytes& tail) {
  // The fixed part is 10 bytes; bytes 10 and 11 stay zero unless the subtype asks for a far
  // offset. A near name in the tail therefore sits at 12 in either form.
  Bytes row(12, 0);
  put_u16(row, 0, subtype);
  put_u16(row, 2, 0x20);
  put_u32(row, 4, 77);
  put_u8(row, 8, 3);
  put_u8(row, 9, near);
  if (subtype & 4) put_u16(row, 10, far);
  return cat(row, tail);
}

// The same for albums: `tail` from byte 24.
Bytes album_row(std::uint16_t subtype, std::uint8_t near, std::uint16_t far, const Bytes& tail) {
  // Here the fixed part is 22 bytes and the far offset takes 22 and 23, which puts a near name at
  // 24.
  Bytes row(24, 0);
  put_u16(row, 0, subtype);
  put_u32(row, 8, 12);
  put_u32(row, 12, 34);
  put_u8(row, 20, 3);
  put_u8(row, 21, near);
  if (subtype & 4) put_u16(row, 22, far);
  return cat(row, tail);
}

// The subtypes isolate the bit: 0x0004 has it alone, 0x00FB has every other bit of the low byte,
// and the pairs 0x60/0x64 and 0x80/0x84 differ in nothing else.
TEST(PdbCatalogueTest, OnlyBit2OfTheSubtypeChoosesTheFarNameOffset) {
  struct Case {
    std::uint16_t subtype;
    bool far;
  };
  const std::vector<Case> cases{
      {0x0060, false}, {0x0064, true}, {0x0004, true}, {0x00FB, false}, {0x0080, false}, {0x0084, true}};
  // The near name sits right after the fixed part (or the far offset's two bytes); the far
  // one 40 bytes into the row. Each row holds both, so a wrong choice reads the other.
  for (const auto& c : cases) {
    Bytes artist_tail = short_string("near");
    // Pads the near name so that the far one lands at 12 + 28 = 40. The album tail below starts at
    // 24 and needs 16.
    artist_tail.resize(28, 0);
    artist_tail = cat(artist_tail, short_string("far"));
    auto artists = page_with(2, {artist_row(c.subtype, 12, 40, artist_tail)});
    auto& artist = row_of<RekordboxPdb::ArtistRow>(*artists);
    // An arbitrary position, set to show that reading a name elsewhere on the page puts the stream
    // back where it was.
    artists->io.seek(77);
    EXPECT_EQ(artist.name().body->text, c.far ? "far" : "near") << c.subtype;
    EXPECT_EQ(artists->io.pos(), 77);
    EXPECT_EQ(artist.ofs_name_near, 12);
    EXPECT_EQ(artist.id, 77u);
    EXPECT_EQ(artist.unnamed3, 3);
    EXPECT_EQ(artist.ofs_name_far(), c.far ? std::optional<std::uint16_t>(40) : std::nullopt);

    Bytes album_tail = short_string("near");
    album_tail.resize(16, 0);
    album_tail = cat(album_tail, short_string("far"));
    auto albums = page_with(3, {album_row(c.subtype, 24, 40, album_tail)});
    auto& album = row_of<RekordboxPdb::AlbumRow>(*albums);
    EXPECT_EQ(album.name().body->text, c.far ? "far" : "near") << c.subtype;
    EXPECT_EQ(album.artist_id, 12u);
    EXPECT_EQ(album.id, 34u);
    EXPECT_EQ(album.unnamed6, 3);
    EXPECT_EQ(album.ofs_name_far(), c.far ? std::optional<std::uint16_t>(40) : std::nullopt);
    // This test has not moved the album stream itself: 40 is where the heap starts, and reading
    // the row and its name must leave the position there.
    EXPECT_EQ(albums->io.pos(), 40);
  }
}

TEST(PdbCatalogueTest, ANameIsReadOnceAndKept) {
  auto page = page_with(2, {artist_row(0x0060, 12, 0, short_string("Daft"))});
  auto& artist = row_of<RekordboxPdb::ArtistRow>(*page);
  auto& name = artist.name();
  EXPECT_EQ(name.parent(), &artist);
  // Byte 40 is the heap's start and the row's first byte; the name's kind byte is at 12 and its
  // first letter at 13. A second read of the page would now give "Xaft".
  page->bytes[40 + 13] = 'X';
  // The same object comes back, so references held by callers stay good across calls.
  EXPECT_EQ(&artist.name(), &name);
  EXPECT_EQ(artist.name().body->text, "Daft");
}

TEST(PdbCatalogueTest, AFailedNameKeepsNothingAndLeavesTheRowUsable) {
  // The kind byte 0x09 promises three ASCII characters, and 0xE9 is not one.
  auto page = page_with(2, {artist_row(0x0060, 12, 0, {0x09, 'a', 0xE9, 'c'})});
  auto& artist = row_of<RekordboxPdb::ArtistRow>(*page);
  EXPECT_THROW(artist.name(), DecodingError);
  EXPECT_EQ(artist.id, 77u);
  // Repairs the bad character in place. The next call succeeds because the failed one stored
  // nothing and the name is read from the page again.
  page->bytes[40 + 14] = 'b';
  EXPECT_EQ(artist.name().body->text, "abc");
  // A name offset past the page fails the same way.
  auto far = page_with(2, {artist_row(0x0064, 0, 0xF000, {})});
  EXPECT_THROW(row_of<RekordboxPdb::ArtistRow>(*far).name(), EndOfStreamError);
  // The offset was stored unchecked with the row; 0xF000 is 61440, far beyond a 4096-byte page,
  // and matters only once the name is asked for.
  EXPECT_EQ(row_of<RekordboxPdb::ArtistRow>(*far).ofs_name_far(), 0xF000);
}

// These classes read their string as the last part of the row during construction, so name and
// path are members rather than calls, and a bad string would stop the row from being built.
TEST(PdbCatalogueTest, RowsWithAnInlineName) {
  // The genre row of the bytes 07 00 00 00 0D "House": 10 bytes.
  Bytes genre{0x07, 0x00, 0x00, 0x00, 0x0D, 0x48, 0x6F, 0x75, 0x73, 0x65};
  KaitaiStream io(genre);
  RekordboxPdb::GenreRow g(&io, nullptr, nullptr);
  EXPECT_EQ(g.id, 7u);
  EXPECT_EQ(g.name->body->text, "House");
  // 4 bytes of id, the kind byte and 5 letters: 0x0D is 13, halved to 6, less 1 for the kind byte.
  EXPECT_EQ(io.pos(), 10);

  // Five raw bytes come first, then the id in bytes 5 and 6 and one more byte before the name. The
  // page type given to page_with selects the row class in this and the next cases.
  auto colors = page_with(6, {cat({1, 2, 3, 4, 5, 6, 0, 9}, short_string("Pink"))});
  auto& colour = row_of<RekordboxPdb::ColorRow>(*colors);
  EXPECT_EQ(colour.unnamed0, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(colour.id, 6);
  EXPECT_EQ(colour.unnamed2, 9);
  EXPECT_EQ(colour.name->body->text, "Pink");

  auto keys = page_with(5, {cat({4, 0, 0, 0, 5, 0, 0, 0}, short_string("Am"))});
  auto& key = row_of<RekordboxPdb::KeyRow>(*keys);
  EXPECT_EQ(key.id, 4u);
  EXPECT_EQ(key.id2, 5u);
  EXPECT_EQ(key.name->body->text, "Am");

  auto labels = page_with(4, {cat({1, 0, 0, 0}, short_string("Loopmasters"))});
  EXPECT_EQ(row_of<RekordboxPdb::LabelRow>(*labels).name->body->text, "Loopmasters");

  auto artwork = page_with(13, {cat({3, 0, 0, 0}, long_string(0x90, utf16le(u"/PIONEER/Artwork/a.jpg")))});
  auto& art = row_of<RekordboxPdb::ArtworkRow>(*artwork);
  EXPECT_EQ(art.id, 3u);
  EXPECT_EQ(art.path->body->text, "/PIONEER/Artwork/a.jpg");
  EXPECT_EQ(art.path->parent(), &art);
}

// ---- playlist and history rows ----

TEST(PdbPlaylistTest, TheSameTwelveBytesAsAnEntryAndAsAHistoryEntry) {
  // Three little-endian numbers, 1, 5 and 7. A playlist entry takes them as entry, track,
  // playlist; a history entry as track, playlist, entry. Distinct values make a swapped pair of
  // fields show up.
  Bytes bytes{0x01, 0, 0, 0, 0x05, 0, 0, 0, 0x07, 0, 0, 0};
  KaitaiStream a(bytes);
  RekordboxPdb::PlaylistEntryRow entry(&a, nullptr, nullptr);
  EXPECT_EQ(entry.entry_index, 1u);
  EXPECT_EQ(entry.track_id, 5u);
  EXPECT_EQ(entry.playlist_id, 7u);
  KaitaiStream b(bytes);
  RekordboxPdb::HistoryEntryRow history(&b, nullptr, nullptr);
  EXPECT_EQ(history.track_id, 1u);
  EXPECT_EQ(history.playlist_id, 5u);
  EXPECT_EQ(history.entry_index, 7u);
  EXPECT_EQ(b.pos(), 12);
}

// Any nonzero value of the 32-bit flag marks a folder, not just 1.
TEST(PdbPlaylistTest, TreeRowsAndTheFolderFlag) {
  struct Case {
    std::uint32_t raw;
    bool folder;
  };
  const std::vector<Case> cases{{0, false}, {1, true}, {2, true}, {0xFFFFFFFF, true}};
  for (const auto& c : cases) {
    Bytes row(20, 0);
    put_u32(row, 0, 3);
    // Bytes 4 to 7 are handed back unchanged, and giving them distinct values shows that no
    // neighbouring number takes them in.
    put_bytes(row, 4, {0xAA, 0xBB, 0xCC, 0xDD});
    put_u32(row, 8, 2);
    put_u32(row, 12, 9);
    put_u32(row, 16, c.raw);
    row = cat(row, short_string("Warm up"));
    KaitaiStream io(row);
    RekordboxPdb::PlaylistTreeRow tree(&io, nullptr, nullptr);
    EXPECT_EQ(tree.is_folder(), c.folder) << c.raw;
    EXPECT_EQ(tree.parent_id, 3u);
    EXPECT_EQ(tree.unnamed1, (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(tree.sort_order, 2u);
    EXPECT_EQ(tree.id, 9u);
    EXPECT_EQ(tree.name->body->text, "Warm up");
    // 20 fixed bytes, then the kind byte and the 7 letters of "Warm up".
    EXPECT_EQ(io.pos(), 20 + 8);
  }
  KaitaiStream io(cat({4, 0, 0, 0}, short_string("HISTORY 001")));
  RekordboxPdb::HistoryPlaylistRow history(&io, nullptr, nullptr);
  EXPECT_EQ(history.id, 4u);
  EXPECT_EQ(history.name->body->text, "HISTORY 001");
}

// ---- track rows ----

TEST(PdbTrackTest, TheFixedPartIsReadFromItsOffsets) {
  Bytes row = track_row(0);
  // One entry per number of the fixed part: where it lies, how many bytes it takes, and a getter
  // that widens it to 64 bits so one loop can check them all.
  struct Field {
    std::size_t offset;
    int width;
    std::function<std::uint64_t(const RekordboxPdb::TrackRow&)> get;
  };
  using T = RekordboxPdb::TrackRow;
  // Each entry starts where the one before it ends, from 0 up to 94, where the table of string
  // offsets begins. A new field has to keep this list free of gaps for the check to cover the
  // whole part.
  const std::vector<Field> fields{
      {0, 2, [](const T& t) { return t.subtype; }},
      {2, 2, [](const T& t) { return t.index_shift; }},
      {4, 4, [](const T& t) { return t.bitmask; }},
      {8, 4, [](const T& t) { return t.sample_rate; }},
      {12, 4, [](const T& t) { return t.composer_id; }},
      {16, 4, [](const T& t) { return t.file_size; }},
      {20, 4, [](const T& t) { return t.unnamed6; }},
      {24, 2, [](const T& t) { return t.unnamed7; }},
      {26, 2, [](const T& t) { return t.unnamed8; }},
      {28, 4, [](const T& t) { return t.artwork_id; }},
      {32, 4, [](const T& t) { return t.key_id; }},
      {36, 4, [](const T& t) { return t.original_artist_id; }},
      {40, 4, [](const T& t) { return t.label_id; }},
      {44, 4, [](const T& t) { return t.remixer_id; }},
      {48, 4, [](const T& t) { return t.bitrate; }},
      {52, 4, [](const T& t) { return t.track_number; }},
      {56, 4, [](const T& t) { return t.tempo; }},
      {60, 4, [](const T& t) { return t.genre_id; }},
      {64, 4, [](const T& t) { return t.album_id; }},
      {68, 4, [](const T& t) { return t.artist_id; }},
      {72, 4, [](const T& t) { return t.id; }},
      {76, 2, [](const T& t) { return t.disc_number; }},
      {78, 2, [](const T& t) { return t.play_count; }},
      {80, 2, [](const T& t) { return t.year; }},
      {82, 2, [](const T& t) { return t.sample_depth; }},
      {84, 2, [](const T& t) { return t.duration; }},
      {86, 2, [](const T& t) { return t.unnamed26; }},
      {88, 1, [](const T& t) { return t.color_id; }},
      {89, 1, [](const T& t) { return t.rating; }},
      {90, 2, [](const T& t) { return t.unnamed29; }},
      {92, 2, [](const T& t) { return t.unnamed30; }},
  };
  // Every field gets a value whose bytes differ from its neighbours'.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The low byte is 1 + i and the higher ones 0x40 + i: sample_rate, at i = 3, becomes
    // 0x43434304. With 31 fields the two ranges do not meet, so a field read from a wrong offset
    // or in the wrong byte order gives another value.
    std::uint64_t v = 0x01 + i;
    for (int b = 1; b < fields[i].width; ++b) v |= std::uint64_t{0x40 + i} << (8 * b);
    for (int b = 0; b < fields[i].width; ++b) put_u8(row, fields[i].offset + static_cast<std::size_t>(b), v >> (8 * b));
  }
  // Replaces the pattern written for tempo; the loop below makes the same exception at offset 56.
  put_u32(row, 56, 12800);
  auto page = page_with(0, {row});
  auto& track = row_of<RekordboxPdb::TrackRow>(*page);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint64_t v = 0x01 + i;
    for (int b = 1; b < fields[i].width; ++b) v |= std::uint64_t{0x40 + i} << (8 * b);
    if (fields[i].offset == 56) v = 12800;
    EXPECT_EQ(fields[i].get(track), v) << "field at " << fields[i].offset;
  }
  // The 21 offsets of 2 bytes each follow byte 94, and 94 + 42 = 136 is the first byte after them.
  EXPECT_EQ(track.ofs_strings[0], 136);
  EXPECT_EQ(track.parent(), &page->slot(0, 0));
}

TEST(PdbTrackTest, EachStringMemberReadsItsOwnSlot) {
  std::vector<Bytes> strings;
  // The text of each string is its slot number, so a member that reads another slot returns the
  // wrong text.
  for (int slot = 0; slot < 21; ++slot) strings.push_back(short_string("s" + std::to_string(slot)));
  auto page = page_with(0, {track_row(1, strings)});
  auto& t = row_of<RekordboxPdb::TrackRow>(*page);
  using T = RekordboxPdb::TrackRow;
  // The names do not follow the slots: unknown_string_5 is slot 8, because message, kuvo_public
  // and autoload_hot_cues come between. Hence the explicit pairs.
  const std::vector<std::pair<int, Str& (T::*)()>> members{
      {0, &T::isrc},           {1, &T::texter},           {2, &T::unknown_string_2},
      {3, &T::unknown_string_3}, {4, &T::unknown_string_4}, {5, &T::message},
      {6, &T::kuvo_public},    {7, &T::autoload_hot_cues}, {8, &T::unknown_string_5},
      {9, &T::unknown_string_6}, {10, &T::date_added},    {11, &T::release_date},
      {12, &T::mix_name},      {13, &T::unknown_string_7}, {14, &T::analyze_path},
      {15, &T::analyze_date},  {16, &T::comment},         {17, &T::title},
      {18, &T::unknown_string_8}, {19, &T::filename},     {20, &T::file_path},
  };
  for (const auto& [slot, member] : members) {
    // Set again for every member, so each call is checked for restoring the position by itself.
    page->io.seek(55);
    EXPECT_EQ((t.*member)().body->text, "s" + std::to_string(slot));
    EXPECT_EQ(page->io.pos(), 55);
  }
}

TEST(PdbTrackTest, AStringIsReadOnceAndKept) {
  auto page = page_with(0, {track_row(1, {})});
  // Changes slot 17's offset in the page, at 40 for the heap plus 94 + 34 in the row. This has to
  // come before row_of, since the row copies its offsets when it is built.
  put_u16(page->bytes, 40 + 94 + 2 * 17, 200);
  put_bytes(page->bytes, 40 + 200, short_string("Title"));
  auto& t = row_of<RekordboxPdb::TrackRow>(*page);
  // string_read reports whether a slot has been read without reading it, which is how the test
  // sees that building the row left the title alone.
  EXPECT_FALSE(t.string_read(17));
  auto& title = t.title();
  EXPECT_TRUE(t.string_read(17));
  EXPECT_EQ(title.parent(), &t);
  // Byte 200 of the row is the kind byte, so 201 is the "T"; the kept title must not change with
  // it.
  page->bytes[40 + 201] = 'X';
  EXPECT_EQ(&t.title(), &title);
  EXPECT_EQ(t.title().body->text, "Title");
}

TEST(PdbTrackTest, OffsetsCountFromTheRowsFirstByte) {
  Bytes row = track_row(1);
  // Two slots with one offset: two strings with equal text.
  put_u16(row, 94 + 2 * 12, 136 + 20);
  // Slot 13 is unknown_string_7 and slot 12 mix_name; both now point at byte 156 of the row.
  put_u16(row, 94 + 2 * 13, 136 + 20);
  put_bytes(row, 136 + 20, short_string("Mix"));
  // Offset 0: the string starts at the row's first byte, the subtype's low byte its kind.
  put_u16(row, 0, 0x0007);
  // The row now begins 07 00 41 00. Kind 0x07 halves to 3, less 1 for itself, so the string is the
  // two bytes 00 and 41.
  put_u16(row, 2, 0x0041);
  put_u16(row, 94 + 2 * 16, 0);
  // The row is not the first on its page: offsets do not count from the heap.
  auto page = page_with(0, {Bytes(64, 0), row});
  auto& t = row_of<RekordboxPdb::TrackRow>(*page, 1);
  // The 64-byte filler row comes first in the heap, which starts at 40, so this row starts at 104.
  // Offsets taken from the heap would miss by 64.
  EXPECT_EQ(page->slot(0, 1).row_base(), 40 + 64);
  EXPECT_EQ(t.mix_name().body->text, "Mix");
  EXPECT_EQ(t.unknown_string_7().body->text, "Mix");
  // What is read is kept per slot, not per offset.
  EXPECT_NE(&t.mix_name(), &t.unknown_string_7());
  // The length is given because the text starts with a NUL, where a plain literal would end.
  EXPECT_EQ(t.comment().body->text, std::string("\0A", 2));
}

TEST(PdbTrackTest, TheTitleTakesEachStringKind) {
  const std::vector<std::pair<Bytes, std::string>> cases{
      {long_string(0x90, utf16le(u"Caf\u00e9 del Mar")), "Caf\xC3\xA9 del Mar"},
      {long_string(0x40, ascii_bytes("Long ascii")), "Long ascii"},
      {short_string("Short"), "Short"},
  };
  for (const auto& [bytes, text] : cases) {
    std::vector<Bytes> strings(21, short_string(""));
    // Slot 17 is the title; the other 20 strings stay empty.
    strings[17] = bytes;
    auto page = page_with(0, {track_row(1, strings)});
    EXPECT_EQ(row_of<RekordboxPdb::TrackRow>(*page).title().body->text, text);
  }
}

TEST(PdbTrackTest, ForcingStopsAtTheFirstStringThatFails) {
  Bytes row = track_row(1);
  // 0xFFF0 is 65520, so seeking there runs out of a 4096-byte page.
  put_u16(row, 94 + 2 * 16, 0xFFF0);  // comment, past the page's end
  auto page = page_with(0, {row});
  auto& t = row_of<RekordboxPdb::TrackRow>(*page);
  EXPECT_THROW(t.fetch_instances(), EndOfStreamError);
  // Forcing does not go by slot number: 7, 14 and 15 are read before the comment in slot 16, while
  // slot 10 comes after it and stays unread. Changing the forcing order changes these two lists.
  for (std::size_t slot : {15u, 14u, 7u}) EXPECT_TRUE(t.string_read(slot)) << slot;
  for (std::size_t slot : {16u, 10u, 20u, 17u}) EXPECT_FALSE(t.string_read(slot)) << slot;
  // Asking directly fails again, as the failed attempt left nothing behind.
  EXPECT_THROW(t.comment(), EndOfStreamError);
}

TEST(PdbTrackTest, AFixedPartPastThePageEndBuildsNoRow) {
  PageImage image(1, 0, 0);
  // Puts the row 100 bytes before the page's end, and the fixed part with its string offsets needs
  // 136.
  image.place_row(0, 4096 - 40 - 100, {});
  LoosePage page(image.bytes());
  EXPECT_THROW(page.slot(0, 0).body(), EndOfStreamError);
}

// ---- tag rows of the extended database ----

Bytes tag_row(std::uint16_t subtype, std::uint8_t near, std::uint32_t is_category) {
  Bytes row(31, 0);
  put_u16(row, 0, subtype);
  put_u16(row, 2, 0x40);
  // The top and bottom bits are set, so losing either half of the 64-bit number would show.
  put_u64(row, 4, 0x8000000000000001ull);
  put_u32(row, 12, 1);
  put_u32(row, 16, 2);
  put_u32(row, 20, 0xDEADBEEF);
  put_u32(row, 24, is_category);
  put_u8(row, 28, 3);
  // Byte 30 stays zero here; a far row overwrites it with the low byte of its offset.
  put_u8(row, 29, near);
  return row;
}

TEST(PdbTagTest, NearAndFarNames) {
  // Near: the name right after the fixed part, at 31.
  Bytes near_row = cat(tag_row(0x0000, 31, 0), short_string("Techno"));
  // Far: bytes 30 and 31 are 40 00, the name at 64; the near byte points elsewhere.
  Bytes far_row = tag_row(0x0004, 33, 0);
  // The subtype has bit 2 set, so the name must come from 64. The near byte says 33, where a
  // readable "wrong" is planted to expose a mistaken choice.
  put_u16(far_row, 30, 64);
  put_bytes(far_row, 33, short_string("wrong"));
  put_bytes(far_row, 64, short_string("Vocal"));
  // Bit 2 clear in 0x0003: near.
  Bytes three = cat(tag_row(0x0003, 31, 0), short_string("Dark"));
  // Type 3 on an extended page holds tags, whereas the album test reads type 3 without the flag.
  auto page = page_with(3, {near_row, far_row, three}, true);
  auto& near = row_of<RekordboxPdb::TagRow>(*page, 0);
  auto& far = row_of<RekordboxPdb::TagRow>(*page, 1);
  auto& third = row_of<RekordboxPdb::TagRow>(*page, 2);
  page->io.seek(50);
  EXPECT_EQ(near.name().body->text, "Techno");
  EXPECT_EQ(near.ofs_name_far(), std::nullopt);
  EXPECT_EQ(far.name().body->text, "Vocal");
  EXPECT_EQ(far.ofs_name_far(), 64);
  // Byte 30 is read in both roles: alone as this member, and with byte 31 as the far offset. The
  // low byte of 64 is 64, so both agree.
  EXPECT_EQ(far.ofs_unknown_near, 64);
  EXPECT_EQ(third.name().body->text, "Dark");
  // Three names were read since the seek, and the position is still the one set there.
  EXPECT_EQ(page->io.pos(), 50);
  EXPECT_EQ(near.subtype, 0);
  EXPECT_EQ(near.tag_index, 0x40);
  EXPECT_EQ(near.unnamed2, 0x8000000000000001ull);
  EXPECT_GE(near.unnamed2, std::uint64_t{1} << 63);
  EXPECT_EQ(near.category, 1u);
  EXPECT_EQ(near.category_pos, 2u);
  EXPECT_EQ(near.id, 0xDEADBEEFu);
  EXPECT_EQ(near.unnamed7, 3);
}

TEST(PdbTagTest, TheCategoryFlag) {
  // 256 has a zero low byte, so this case fails if the flag is taken from one byte instead of all
  // four.
  for (auto [raw, category] : std::vector<std::pair<std::uint32_t, bool>>{{0, false}, {1, true}, {256, true}}) {
    auto page = page_with(3, {cat(tag_row(0, 31, raw), short_string("c"))}, true);
    EXPECT_EQ(row_of<RekordboxPdb::TagRow>(*page).is_category(), category) << raw;
  }
}

TEST(PdbTagTest, ATagTrackRowPairsATrackWithATag) {
  // Four numbers of 4 bytes: the track, 0x2A = 42, is the second and the tag the third.
  auto page = page_with(4, {{0, 0, 0, 0, 0x2A, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}}, true);
  auto& row = row_of<RekordboxPdb::TagTrackRow>(*page);
  EXPECT_EQ(row.unnamed0, 0u);
  EXPECT_EQ(row.track_id, 42u);
  EXPECT_EQ(row.tag_id, 7u);
  EXPECT_EQ(row.unnamed3, 0u);
}

}  // namespace
}  // namespace pdb_test
