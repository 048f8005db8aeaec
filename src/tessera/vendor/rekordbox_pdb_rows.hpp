// The typed rows of the rekordbox device database's pages (albums, artists, artwork,
// colours, genres, history, keys, labels, playlists, tags and tracks), each a structure of
// the parser of rekordbox_pdb.hpp built by a row slot: what it reads, owns and throws is
// said there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessera/vendor/rekordbox_pdb.hpp"

namespace tessera::vendor {

// A row of an albums page. Its name lies at an offset from the row's first byte: the u8
// ofs_name_near, or, when subtype & 4 is set, the u16 at byte 22.
class RekordboxPdb::AlbumRow : public Row {
 public:
  AlbumRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~AlbumRow() override;
  void fetch_instances() override;
  // Read on first use; throws the string's errors and keeps nothing then.
  DeviceSqlString& name();
  // The u16 at row_base + 22 while subtype & 4 is set; absent otherwise (nothing read).
  std::optional<std::uint16_t> ofs_name_far();

  std::uint16_t subtype = 0;
  std::uint16_t index_shift = 0;
  std::uint32_t unnamed2 = 0;
  std::uint32_t artist_id = 0;
  std::uint32_t id = 0;
  std::uint32_t unnamed5 = 0;
  std::uint8_t unnamed6 = 0;
  std::uint8_t ofs_name_near = 0;

 private:
  std::unique_ptr<DeviceSqlString> m_name_;
  std::optional<std::uint16_t> m_ofs_name_far_;
};

// A row of an artists page; as the album row, with the far offset at byte 10.
class RekordboxPdb::ArtistRow : public Row {
 public:
  ArtistRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~ArtistRow() override;
  void fetch_instances() override;
  DeviceSqlString& name();
  std::optional<std::uint16_t> ofs_name_far();

  std::uint16_t subtype = 0;
  std::uint16_t index_shift = 0;
  std::uint32_t id = 0;
  std::uint8_t unnamed3 = 0;
  std::uint8_t ofs_name_near = 0;

 private:
  std::unique_ptr<DeviceSqlString> m_name_;
  std::optional<std::uint16_t> m_ofs_name_far_;
};

// A row of an artwork page: id, then the image's path inline.
class RekordboxPdb::ArtworkRow : public Row {
 public:
  ArtworkRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~ArtworkRow() override;
  void fetch_instances() override;

  std::uint32_t id = 0;
  std::unique_ptr<DeviceSqlString> path;
};

// A row of a colors page: five raw bytes, a 16-bit id, a byte, the name inline.
class RekordboxPdb::ColorRow : public Row {
 public:
  ColorRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~ColorRow() override;
  void fetch_instances() override;

  Bytes unnamed0;
  std::uint16_t id = 0;
  std::uint8_t unnamed2 = 0;
  std::unique_ptr<DeviceSqlString> name;
};

// A row of a genres page: id, then the name inline.
class RekordboxPdb::GenreRow : public Row {
 public:
  GenreRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~GenreRow() override;
  void fetch_instances() override;

  std::uint32_t id = 0;
  std::unique_ptr<DeviceSqlString> name;
};

// A row of a history_entries page.
class RekordboxPdb::HistoryEntryRow : public Row {
 public:
  HistoryEntryRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  void fetch_instances() override {}

  std::uint32_t track_id = 0;
  std::uint32_t playlist_id = 0;
  std::uint32_t entry_index = 0;
};

// A row of a history_playlists page: id, then the name inline.
class RekordboxPdb::HistoryPlaylistRow : public Row {
 public:
  HistoryPlaylistRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~HistoryPlaylistRow() override;
  void fetch_instances() override;

  std::uint32_t id = 0;
  std::unique_ptr<DeviceSqlString> name;
};

// A row of a keys page: id, a second id, then the name inline.
class RekordboxPdb::KeyRow : public Row {
 public:
  KeyRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~KeyRow() override;
  void fetch_instances() override;

  std::uint32_t id = 0;
  std::uint32_t id2 = 0;
  std::unique_ptr<DeviceSqlString> name;
};

// A row of a labels page: id, then the name inline.
class RekordboxPdb::LabelRow : public Row {
 public:
  LabelRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~LabelRow() override;
  void fetch_instances() override;

  std::uint32_t id = 0;
  std::unique_ptr<DeviceSqlString> name;
};

// A row of a playlist_entries page.
class RekordboxPdb::PlaylistEntryRow : public Row {
 public:
  PlaylistEntryRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  void fetch_instances() override {}

  std::uint32_t entry_index = 0;
  std::uint32_t track_id = 0;
  std::uint32_t playlist_id = 0;
};

// A row of a playlist_tree page: a playlist or a folder, its name inline at byte 20.
class RekordboxPdb::PlaylistTreeRow : public Row {
 public:
  PlaylistTreeRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~PlaylistTreeRow() override;
  void fetch_instances() override;
  // raw_is_folder != 0.
  bool is_folder();

  std::uint32_t parent_id = 0;
  Bytes unnamed1;
  std::uint32_t sort_order = 0;
  std::uint32_t id = 0;
  std::uint32_t raw_is_folder = 0;
  std::unique_ptr<DeviceSqlString> name;

 private:
  std::optional<bool> m_is_folder_;
};

// A row of a tags page of the extended layout: a My Tag tag or category; its name at
// ofs_name_near, or, when subtype & 4 is set, at the u16 at byte 30.
class RekordboxPdb::TagRow : public Row {
 public:
  TagRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~TagRow() override;
  // Reads name (and its body), then ofs_name_far.
  void fetch_instances() override;
  // raw_is_category != 0.
  bool is_category();
  DeviceSqlString& name();
  std::optional<std::uint16_t> ofs_name_far();

  std::uint16_t subtype = 0;
  std::uint16_t tag_index = 0;
  std::uint64_t unnamed2 = 0;
  std::uint32_t category = 0;
  std::uint32_t category_pos = 0;
  std::uint32_t id = 0;
  std::uint32_t raw_is_category = 0;
  std::uint8_t unnamed7 = 0;
  std::uint8_t ofs_name_near = 0;
  std::uint8_t ofs_unknown_near = 0;

 private:
  std::optional<bool> m_is_category_;
  std::unique_ptr<DeviceSqlString> m_name_;
  std::optional<std::uint16_t> m_ofs_name_far_;
};

// A row of a tag_tracks page of the extended layout: one tag given to one track.
class RekordboxPdb::TagTrackRow : public Row {
 public:
  TagTrackRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  void fetch_instances() override {}

  std::uint32_t unnamed0 = 0;
  std::uint32_t track_id = 0;
  std::uint32_t tag_id = 0;
  std::uint32_t unnamed3 = 0;
};

// A row of a tracks page: a 136-byte fixed part, read when the row is built, ending with
// 21 string offsets counted from the row's first byte; each string is read on first use
// and kept (throws the string's errors and keeps nothing then).
class RekordboxPdb::TrackRow : public Row {
 public:
  static constexpr std::size_t kStringCount = 21;

  TrackRow(KaitaiStream* io, RowRef* parent, RekordboxPdb* root);
  ~TrackRow() override;
  // Reads the 21 strings in name order, each with its body; stops at the first failure,
  // keeping the strings read before it.
  void fetch_instances() override;

  DeviceSqlString& isrc() { return string_slot(0); }
  DeviceSqlString& texter() { return string_slot(1); }
  DeviceSqlString& unknown_string_2() { return string_slot(2); }
  DeviceSqlString& unknown_string_3() { return string_slot(3); }
  DeviceSqlString& unknown_string_4() { return string_slot(4); }
  DeviceSqlString& message() { return string_slot(5); }
  DeviceSqlString& kuvo_public() { return string_slot(6); }
  DeviceSqlString& autoload_hot_cues() { return string_slot(7); }
  DeviceSqlString& unknown_string_5() { return string_slot(8); }
  DeviceSqlString& unknown_string_6() { return string_slot(9); }
  DeviceSqlString& date_added() { return string_slot(10); }
  DeviceSqlString& release_date() { return string_slot(11); }
  DeviceSqlString& mix_name() { return string_slot(12); }
  DeviceSqlString& unknown_string_7() { return string_slot(13); }
  DeviceSqlString& analyze_path() { return string_slot(14); }
  DeviceSqlString& analyze_date() { return string_slot(15); }
  DeviceSqlString& comment() { return string_slot(16); }
  DeviceSqlString& title() { return string_slot(17); }
  DeviceSqlString& unknown_string_8() { return string_slot(18); }
  DeviceSqlString& filename() { return string_slot(19); }
  DeviceSqlString& file_path() { return string_slot(20); }
  // Whether the string of a slot has been read (the cache is filled).
  bool string_read(std::size_t slot) const { return m_strings_.at(slot) != nullptr; }

  std::uint16_t subtype = 0;
  std::uint16_t index_shift = 0;
  std::uint32_t bitmask = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t composer_id = 0;
  std::uint32_t file_size = 0;
  std::uint32_t unnamed6 = 0;
  std::uint16_t unnamed7 = 0;
  std::uint16_t unnamed8 = 0;
  std::uint32_t artwork_id = 0;
  std::uint32_t key_id = 0;
  std::uint32_t original_artist_id = 0;
  std::uint32_t label_id = 0;
  std::uint32_t remixer_id = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t track_number = 0;
  std::uint32_t tempo = 0;
  std::uint32_t genre_id = 0;
  std::uint32_t album_id = 0;
  std::uint32_t artist_id = 0;
  std::uint32_t id = 0;
  std::uint16_t disc_number = 0;
  std::uint16_t play_count = 0;
  std::uint16_t year = 0;
  std::uint16_t sample_depth = 0;
  std::uint16_t duration = 0;
  std::uint16_t unnamed26 = 0;
  std::uint8_t color_id = 0;
  std::uint8_t rating = 0;
  std::uint16_t unnamed29 = 0;
  std::uint16_t unnamed30 = 0;
  std::array<std::uint16_t, kStringCount> ofs_strings{};

 private:
  DeviceSqlString& string_slot(std::size_t slot);
  // One cache per string member, by slot (m_title is slot 17).
  std::array<std::unique_ptr<DeviceSqlString>, kStringCount> m_strings_;
};

}  // namespace tessera::vendor
