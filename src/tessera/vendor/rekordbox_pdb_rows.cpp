// The strings and the typed rows of the device database.
#include <array>

#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"
#include "formats/rekordbox/device_db.hpp"
#include "formats/rekordbox/device_db_layout.hpp"
#include "tessera/vendor/rekordbox_pdb_walker.hpp"

namespace tessera::vendor {

namespace dd = formats::rekordbox::device_db;
namespace layout = formats::rekordbox::device_db::layout;

namespace {

// Name offsets in the stream's signed positions.
constexpr auto kAlbumFarNameAt = static_cast<std::int64_t>(layout::album::kFarName);
// The constants here are the positions in a row of the u16 that holds the name's offset, not the
// offset of the name itself; far_offset reads that u16 first and string_at then follows it.
constexpr auto kArtistFarNameAt = static_cast<std::int64_t>(layout::artist::kFarName);
constexpr auto kTagFarNameAt = static_cast<std::int64_t>(layout::tag::kFarName);

}  // namespace

// ---- strings ----

RekordboxPdb::DeviceSqlString::DeviceSqlString(KaitaiStream* io, KaitaiStruct* parent,
                                               RekordboxPdb* root)
    : KaitaiStruct(io), parent_(parent), root_(root) {
  // Parsing runs inside the constructor, so a string that exists has its kind byte and its body;
  // an error thrown on the way leaves no object behind.
  read();
}

RekordboxPdb::DeviceSqlString::~DeviceSqlString() = default;

void RekordboxPdb::DeviceSqlString::read() {
  // Reading the kind byte moves the stream to the byte after it, which is where each of the three
  // body constructors expects to start.
  length_and_kind = io()->read_u1();
  if (length_and_kind == layout::kLongUtf16) {
    body = std::make_unique<DeviceSqlLongUtf16le>(io(), this, root_);
  } else if (length_and_kind == layout::kLongAscii) {
    body = std::make_unique<DeviceSqlLongAscii>(io(), this, root_);
  } else {
    // Only the short form takes the kind byte as an argument, since its size is packed in there:
    // 0x0B >> 1 is 5, the kind byte and four characters. The two long forms imply their kind and
    // store a separate size.
    body = std::make_unique<DeviceSqlShortAscii>(length_and_kind, io(), this, root_);
  }
}

void RekordboxPdb::DeviceSqlString::fetch_instances() { body->fetch_instances(); }

namespace {

// Decodes the string whose kind byte `kind` stands just before the position of `io`, and
// leaves `io` after the string's last byte.
dd::DecodedString decoded_after(std::uint8_t kind, KaitaiStream& io) {
  const auto decoded = walker::walked([kind, &io] { return dd::decode_string_after(kind, walker::rest_of(io)); });
  // decoded.size counts the kind byte, which the stream has already passed, hence the - 1: a
  // string of size 5 moves the stream by 4. A caller that reads strings inline relies on ending up
  // exactly behind the string.
  io.seek(io.pos() + static_cast<std::int64_t>(decoded.size) - 1);
  return decoded;
}

}  // namespace

RekordboxPdb::DeviceSqlShortAscii::DeviceSqlShortAscii(std::uint8_t kind, KaitaiStream* io,
                                                       DeviceSqlString* parent,
                                                       RekordboxPdb* root)
    : DeviceSqlBody(io, parent, root), length_and_kind(kind) {
  // The lowest bit is not tested: an even kind byte reads as a short string all the same.
  text = decoded_after(kind, *io).text;
  // This is the size with the kind byte included, not the number of characters: kind byte 0x0B
  // gives 5 for a text of four.
  m_length_ = length_and_kind >> 1;
}

RekordboxPdb::DeviceSqlLongAscii::DeviceSqlLongAscii(KaitaiStream* io, DeviceSqlString* parent,
                                                     RekordboxPdb* root)
    : DeviceSqlBody(io, parent, root) {
  // The size and pad byte lie within the bytes the decoding has found.
  const std::string_view rest = walker::rest_of(*io);
  // The call moves the stream past the string, so rest has to be taken before it; taken after, the
  // two reads below would see the bytes that follow the string.
  text = decoded_after(layout::kLongAscii, *io).text;
  // Positions in rest count from the byte after the kind byte, so 0 and 2 are bytes 1 and 3 of the
  // string. The size is kept as stored, header included: 14 means ten bytes of text.
  length = dd::read_u16(rest, 0);
  unnamed1 = dd::read_u8(rest, 2);
}

RekordboxPdb::DeviceSqlLongUtf16le::DeviceSqlLongUtf16le(KaitaiStream* io,
                                                         DeviceSqlString* parent,
                                                         RekordboxPdb* root)
    : DeviceSqlBody(io, parent, root) {
  // The size and pad byte lie within the bytes the decoding has found.
  const std::string_view rest = walker::rest_of(*io);
  // As in the ASCII form, rest must be taken before this call. The stored size counts bytes, not
  // characters: 14 less the four header bytes leaves ten, or five UTF-16 units.
  text = decoded_after(layout::kLongUtf16, *io).text;
  length = dd::read_u16(rest, 0);
  unnamed1 = dd::read_u8(rest, 2);
}

// ---- rows ----

std::unique_ptr<RekordboxPdb::DeviceSqlString> RekordboxPdb::Row::string_at(std::int64_t offset) {
  KaitaiStream& s = *io();
  std::int64_t saved = s.pos();
  // The offset counts from the row's first byte, not from the page or the current position: with a
  // row base of 1000 and an offset of 22 the kind byte is read at 1022. The position is saved
  // first because the rows read strings on demand from a stream they share with other readers.
  s.seek(parent_->row_base() + offset);
  auto text = std::make_unique<DeviceSqlString>(&s, this, root_);
  s.seek(saved);
  return text;
}

namespace {

// The far offset of a name, read at `at` bytes into the row, the stream put back.
std::uint16_t far_offset(KaitaiStream& s, std::int64_t row_base, std::int64_t at) {
  std::int64_t saved = s.pos();
  s.seek(row_base + at);
  std::uint16_t value = s.read_u2le();
  s.seek(saved);
  return value;
}

}  // namespace

RekordboxPdb::AlbumRow::AlbumRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  // The reads must keep the order and widths of the stored fields, as each starts where the last
  // one ended. They add up to 22 bytes, with ofs_name_near at byte 21, so the far offset, when
  // there is one, starts right behind them.
  subtype = io->read_u2le();
  index_shift = io->read_u2le();
  unnamed2 = io->read_u4le();
  artist_id = io->read_u4le();
  id = io->read_u4le();
  unnamed5 = io->read_u4le();
  unnamed6 = io->read_u1();
  ofs_name_near = io->read_u1();
}

RekordboxPdb::AlbumRow::~AlbumRow() = default;

std::optional<std::uint16_t> RekordboxPdb::AlbumRow::ofs_name_far() {
  if (m_ofs_name_far_) return m_ofs_name_far_;
  // With the bit clear, nothing is read or cached, and each call comes back to this test.
  if ((subtype & layout::kFarBit) == 0) return std::nullopt;
  m_ofs_name_far_ = far_offset(*io(), parent()->row_base(), kAlbumFarNameAt);
  return m_ofs_name_far_;
}

RekordboxPdb::DeviceSqlString& RekordboxPdb::AlbumRow::name() {
  if (!m_name_) {
    std::int64_t offset =
        (subtype & layout::kFarBit) != 0 ? std::int64_t{*ofs_name_far()} : ofs_name_near;
    // The cache is assigned only once string_at has returned, so a failed read leaves it empty and
    // the next call tries again.
    m_name_ = string_at(offset);
  }
  return *m_name_;
}

void RekordboxPdb::AlbumRow::fetch_instances() {
  name().fetch_instances();
  // On a far row name() has already cached this value; on a near row the call returns without
  // reading.
  ofs_name_far();
}

RekordboxPdb::ArtistRow::ArtistRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  // The fixed part takes 10 bytes, with ofs_name_near at byte 9 and the far offset, if present,
  // directly after it.
  subtype = io->read_u2le();
  index_shift = io->read_u2le();
  id = io->read_u4le();
  unnamed3 = io->read_u1();
  ofs_name_near = io->read_u1();
}

RekordboxPdb::ArtistRow::~ArtistRow() = default;

std::optional<std::uint16_t> RekordboxPdb::ArtistRow::ofs_name_far() {
  if (m_ofs_name_far_) return m_ofs_name_far_;
  if ((subtype & layout::kFarBit) == 0) return std::nullopt;
  m_ofs_name_far_ = far_offset(*io(), parent()->row_base(), kArtistFarNameAt);
  return m_ofs_name_far_;
}

RekordboxPdb::DeviceSqlString& RekordboxPdb::ArtistRow::name() {
  if (!m_name_) {
    std::int64_t offset =
        (subtype & layout::kFarBit) != 0 ? std::int64_t{*ofs_name_far()} : ofs_name_near;
    // Kept only after a successful read, so a later call repeats a failed one.
    m_name_ = string_at(offset);
  }
  return *m_name_;
}

void RekordboxPdb::ArtistRow::fetch_instances() {
  name().fetch_instances();
  ofs_name_far();
}

RekordboxPdb::ArtworkRow::ArtworkRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  id = io->read_u4le();
  // An inline string is read at once at the current position, so the id must be read first, and a
  // string that fails to parse fails the whole row. Album, artist, tag and track rows put that off
  // until the string is asked for.
  path = std::make_unique<DeviceSqlString>(io, this, root);
}

RekordboxPdb::ArtworkRow::~ArtworkRow() = default;

void RekordboxPdb::ArtworkRow::fetch_instances() { path->fetch_instances(); }

RekordboxPdb::ColorRow::ColorRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  unnamed0 = io->read_bytes(5);
  id = io->read_u2le();
  unnamed2 = io->read_u1();
  // The fields above take 5 + 2 + 1 bytes, so the name starts at byte 8 of the row.
  name = std::make_unique<DeviceSqlString>(io, this, root);
}

RekordboxPdb::ColorRow::~ColorRow() = default;

void RekordboxPdb::ColorRow::fetch_instances() { name->fetch_instances(); }

RekordboxPdb::GenreRow::GenreRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  id = io->read_u4le();
  name = std::make_unique<DeviceSqlString>(io, this, root);
}

RekordboxPdb::GenreRow::~GenreRow() = default;

void RekordboxPdb::GenreRow::fetch_instances() { name->fetch_instances(); }

RekordboxPdb::HistoryEntryRow::HistoryEntryRow(KaitaiStream* io, RowRef* parent,
                                               RekordboxPdb* root)
    : Row(io, parent, root) {
  // The three words come in a different order from those of PlaylistEntryRow, which starts with
  // entry_index; the two constructors can't share their reads.
  track_id = io->read_u4le();
  playlist_id = io->read_u4le();
  entry_index = io->read_u4le();
}

RekordboxPdb::HistoryPlaylistRow::HistoryPlaylistRow(KaitaiStream* io, RowRef* parent,
                                                     RekordboxPdb* root)
    : Row(io, parent, root) {
  id = io->read_u4le();
  name = std::make_unique<DeviceSqlString>(io, this, root);
}

RekordboxPdb::HistoryPlaylistRow::~HistoryPlaylistRow() = default;

void RekordboxPdb::HistoryPlaylistRow::fetch_instances() { name->fetch_instances(); }

RekordboxPdb::KeyRow::KeyRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  id = io->read_u4le();
  id2 = io->read_u4le();
  // Both ids must be consumed first; the name starts at byte 8, not at byte 4 as in the genre and
  // label rows.
  name = std::make_unique<DeviceSqlString>(io, this, root);
}

RekordboxPdb::KeyRow::~KeyRow() = default;

void RekordboxPdb::KeyRow::fetch_instances() { name->fetch_instances(); }

RekordboxPdb::LabelRow::LabelRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  id = io->read_u4le();
  name = std::make_unique<DeviceSqlString>(io, this, root);
}

RekordboxPdb::LabelRow::~LabelRow() = default;

void RekordboxPdb::LabelRow::fetch_instances() { name->fetch_instances(); }

RekordboxPdb::PlaylistEntryRow::PlaylistEntryRow(KaitaiStream* io, RowRef* parent,
                                                 RekordboxPdb* root)
    : Row(io, parent, root) {
  // Here the index comes first and the track before the playlist, unlike in HistoryEntryRow.
  entry_index = io->read_u4le();
  track_id = io->read_u4le();
  playlist_id = io->read_u4le();
}

RekordboxPdb::PlaylistTreeRow::PlaylistTreeRow(KaitaiStream* io, RowRef* parent,
                                               RekordboxPdb* root)
    : Row(io, parent, root) {
  parent_id = io->read_u4le();
  unnamed1 = io->read_bytes(4);
  sort_order = io->read_u4le();
  id = io->read_u4le();
  raw_is_folder = io->read_u4le();
  name = std::make_unique<DeviceSqlString>(io, this, root);
}

RekordboxPdb::PlaylistTreeRow::~PlaylistTreeRow() = default;

bool RekordboxPdb::PlaylistTreeRow::is_folder() {
  // Any nonzero value counts as a folder. The result is kept from the first call, so a later
  // change to raw_is_folder has no effect on it.
  if (!m_is_folder_) m_is_folder_ = raw_is_folder != 0;
  return *m_is_folder_;
}

void RekordboxPdb::PlaylistTreeRow::fetch_instances() { name->fetch_instances(); }

RekordboxPdb::TagRow::TagRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  subtype = io->read_u2le();
  tag_index = io->read_u2le();
  unnamed2 = io->read_u8le();
  category = io->read_u4le();
  category_pos = io->read_u4le();
  id = io->read_u4le();
  raw_is_category = io->read_u4le();
  unnamed7 = io->read_u1();
  ofs_name_near = io->read_u1();
  // This is byte 30 of the row, where the far offset also starts: when the far bit is set, the
  // value read here is the low byte of that u16.
  ofs_unknown_near = io->read_u1();
}

RekordboxPdb::TagRow::~TagRow() = default;

bool RekordboxPdb::TagRow::is_category() {
  // Computed once, as is_folder is; the optional tells "not yet asked" from false.
  if (!m_is_category_) m_is_category_ = raw_is_category != 0;
  return *m_is_category_;
}

std::optional<std::uint16_t> RekordboxPdb::TagRow::ofs_name_far() {
  if (m_ofs_name_far_) return m_ofs_name_far_;
  if ((subtype & layout::kFarBit) == 0) return std::nullopt;
  m_ofs_name_far_ = far_offset(*io(), parent()->row_base(), kTagFarNameAt);
  return m_ofs_name_far_;
}

RekordboxPdb::DeviceSqlString& RekordboxPdb::TagRow::name() {
  if (!m_name_) {
    std::int64_t offset =
        (subtype & layout::kFarBit) != 0 ? std::int64_t{*ofs_name_far()} : ofs_name_near;
    // The offset is either the near byte or the far u16, chosen by the subtype bit, and both count
    // from the row's first byte.
    m_name_ = string_at(offset);
  }
  return *m_name_;
}

void RekordboxPdb::TagRow::fetch_instances() {
  name().fetch_instances();
  ofs_name_far();
}

RekordboxPdb::TagTrackRow::TagTrackRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  unnamed0 = io->read_u4le();
  // The two ids sit at bytes 4 and 8, between two words that are kept as read.
  track_id = io->read_u4le();
  tag_id = io->read_u4le();
  unnamed3 = io->read_u4le();
}

RekordboxPdb::TrackRow::TrackRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
    : Row(io, parent, root) {
  subtype = io->read_u2le();
  index_shift = io->read_u2le();
  bitmask = io->read_u4le();
  sample_rate = io->read_u4le();
  composer_id = io->read_u4le();
  file_size = io->read_u4le();
  unnamed6 = io->read_u4le();
  unnamed7 = io->read_u2le();
  unnamed8 = io->read_u2le();
  artwork_id = io->read_u4le();
  key_id = io->read_u4le();
  original_artist_id = io->read_u4le();
  label_id = io->read_u4le();
  remixer_id = io->read_u4le();
  bitrate = io->read_u4le();
  track_number = io->read_u4le();
  tempo = io->read_u4le();
  genre_id = io->read_u4le();
  album_id = io->read_u4le();
  artist_id = io->read_u4le();
  id = io->read_u4le();
  disc_number = io->read_u2le();
  play_count = io->read_u2le();
  year = io->read_u2le();
  sample_depth = io->read_u2le();
  duration = io->read_u2le();
  unnamed26 = io->read_u2le();
  color_id = io->read_u1();
  rating = io->read_u1();
  unnamed29 = io->read_u2le();
  unnamed30 = io->read_u2le();
  // The fields above take 94 bytes, so the offset of slot n is at byte 94 + 2 x n: slot 17, the
  // title, has its offset at byte 128, and the table ends at 136. Only the offsets are read here,
  // not the strings.
  for (auto& offset : ofs_strings) offset = io->read_u2le();
}

RekordboxPdb::TrackRow::~TrackRow() = default;

RekordboxPdb::DeviceSqlString& RekordboxPdb::TrackRow::string_slot(std::size_t slot) {
  // at() throws on a slot of 21 or more before the unchecked ofs_strings[slot] below is reached.
  auto& cache = m_strings_.at(slot);
  // A string is built at most once per slot, so references handed out earlier stay valid while the
  // row lives. If string_at throws, the slot stays empty and can be tried again.
  if (!cache) cache = string_at(ofs_strings[slot]);
  return *cache;
}

void RekordboxPdb::TrackRow::fetch_instances() {
  // The members in the order of their names: analyze_date, analyze_path,
  // autoload_hot_cues, comment, date_added, file_path, filename, isrc, kuvo_public,
  // message, mix_name, release_date, texter, title, unknown_string_2 ... 8.
  static constexpr std::array<std::size_t, kStringCount> kByName{
      15, 14, 7, 16, 10, 20, 19, 0, 6, 5, 12, 11, 1, 17, 2, 3, 4, 8, 9, 13, 18};
  // The list holds each slot from 0 to 20 once. Its order decides which strings are already cached
  // when one fails: an error in slot 7, the third entry, leaves 15 and 14 filled.
  for (std::size_t slot : kByName) string_slot(slot).fetch_instances();
}

}  // namespace tessera::vendor
