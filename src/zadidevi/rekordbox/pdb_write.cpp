/*
 * Builds the bytes of both device databases from plain values. Each row is a string that grows as
 * fields are put at their offsets, with encoded strings appended behind, so the fixed part must
 * have its full length before the first append. A `FileBuilder` collects rows per table and lays
 * out the pages in `finish`, the last call on it. Colors, columns, menu and sort rows come from
 * constants in the format header, not from the caller's data. Offsets and flags written here must
 * agree with the row readers behind `read_pdb` and `read_pdb_ext`.
 */
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/pdb_format.hpp"

namespace zadidevi::rekordbox::pdb {

namespace f = format;

namespace {

// One overload per database, because each numbers its tables in its own enum.
std::uint32_t type_of(f::Table table) { return static_cast<std::uint32_t>(table); }
std::uint32_t type_of(f::ExtTable table) { return static_cast<std::uint32_t>(table); }

// The name lands directly behind the id because the row ends there. A field put after the id would
// move the name away from where the reader looks. Genres, labels and artwork share this layout.
std::string id_and_name(std::uint32_t id, std::string_view name) {
  std::string row;
  put_u32(row, f::named::kId, id);
  return row + encode_string(name);
}

// "a/b/c.mp3" gives "c.mp3". A path without a slash is returned whole, and one that ends in a
// slash gives an empty name.
std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `row` padded to the row alignment, then `slack` zero bytes more.
std::string with_slack(std::string row, std::size_t slack) {
  // Rounds up by whole-number division: with an alignment of 4, 13 bytes give 16 / 4 * 4 = 16, and
  // 16 bytes stay 16.
  const std::size_t aligned = (row.size() + f::kRowAlignment - 1) / f::kRowAlignment * f::kRowAlignment;
  row.resize(aligned + slack, '\0');
  return row;
}

// Three parts: the fixed fields, a table of string offsets, then the strings. The reader finds a
// string only through its offset, so index and offset must stay paired.
std::string track_row(const TrackRow& t) {
  namespace k = f::track;
  std::string row;
  put_u16(row, f::kSubtype, f::kTrackSubtype);
  put_u32(row, k::kBitmask, f::kTrackBitmask);
  put_u32(row, k::kSampleRate, t.sample_rate);
  put_u32(row, k::kComposer, t.composer_id);
  put_u32(row, k::kFileSize, t.file_size);
  put_u32(row, k::kMasterContentId, t.master_content_id);
  put_u32(row, k::kMasterDbId, t.master_db_id);
  put_u32(row, k::kArtwork, t.artwork_id);
  put_u32(row, k::kKey, t.key_id);
  put_u32(row, k::kOriginalArtist, t.original_artist_id);
  put_u32(row, k::kLabel, t.label_id);
  put_u32(row, k::kRemixer, t.remixer_id);
  put_u32(row, k::kBitrate, t.bitrate);
  put_u32(row, k::kTrackNumber, t.track_number);
  put_u32(row, k::kTempo, t.tempo);
  put_u32(row, k::kGenre, t.genre_id);
  put_u32(row, k::kAlbum, t.album_id);
  put_u32(row, k::kArtist, t.artist_id);
  put_u32(row, k::kId, t.id);
  put_u16(row, k::kDiscNumber, t.disc_number);
  put_u16(row, k::kPlayCount, t.play_count);
  put_u16(row, k::kYear, t.year);
  put_u16(row, k::kSampleDepth, t.sample_depth);
  put_u16(row, k::kDuration, t.duration);
  // Has no field in `TrackRow` and is not read back, as is the case for the bitmask and the other
  // constant below.
  put_u16(row, k::kConstant56, f::kTrackConstant56);
  put_u8(row, k::kColor, t.color_id);
  put_u8(row, k::kRating, t.rating);
  put_u16(row, k::kFileType, t.file_type);
  put_u16(row, k::kConstant5C, f::kTrackConstant5C);

  // Slots not assigned here stay empty but are still encoded and given an offset, so each entry of
  // the table points at a real string. The ISRC slot is one of them, since the loop takes its text
  // straight from `t`.
  std::array<std::string, f::kTrackStringCount> strings;
  strings[k::kAutoloadHotCues] = t.autoload_hot_cues ? "ON" : "";
  strings[k::kDateAdded] = t.date_added;
  strings[k::kReleaseDate] = t.release_date;
  strings[k::kMixName] = t.mix_name;
  strings[k::kAnalyzePath] = t.analyze_path;
  strings[k::kAnalyzeDate] = t.analyze_date;
  strings[k::kComment] = t.comment;
  strings[k::kTitle] = t.title;
  strings[k::kFileName] = file_name_of(t.file_path);
  strings[k::kFilePath] = t.file_path;
  // The first string must start right after the fixed part. Without this the row would end at the
  // last field put so far, and the first strings would be written where the offset table belongs.
  row.resize(f::kTrackFixedSize, '\0');
  for (std::size_t i = 0; i < f::kTrackStringCount; ++i) {
    // The current size is the next string's offset and has to fit in 16 bits. At 65536 the cast
    // would give 0 and point the reader at the start of the row. Whether the whole row fits on a
    // page is checked later, by `add_row`.
    if (row.size() > 0xFFFF) throw PdbError("row too long");
    put_u16(row, f::kTrackStringOffsets + 2 * i, static_cast<std::uint16_t>(row.size()));
    // The ISRC has a stored form of its own, which the reader decodes with `decode_isrc`.
    row += i == k::kIsrc ? encode_isrc(t.isrc) : encode_string(strings[i]);
  }
  return row;
}

// The near offset states that the name starts at `kArtistFixedSize`, so the fields put before it
// must add up to exactly that length.
std::string artist_row(const NamedRow& artist) {
  std::string row;
  put_u16(row, f::kSubtype, f::kArtistSubtype);
  put_u32(row, f::artist::kId, artist.id);
  put_u8(row, f::artist::kMarker, f::kNearMarker);
  put_u8(row, f::artist::kNearName, static_cast<std::uint8_t>(f::kArtistFixedSize));
  return row + encode_string(artist.name);
}

// Same scheme as the artist row, with the near offset promising a fixed part of `kAlbumFixedSize`
// bytes.
std::string album_row(const AlbumRow& album) {
  std::string row;
  put_u16(row, f::kSubtype, f::kAlbumSubtype);
  put_u32(row, f::album::kArtist, album.artist_id);
  put_u32(row, f::album::kId, album.id);
  put_u32(row, f::album::kZero, 0);
  put_u8(row, f::album::kMarker, f::kNearMarker);
  put_u8(row, f::album::kNearName, static_cast<std::uint8_t>(f::kAlbumFixedSize));
  return row + encode_string(album.name);
}

// Layout: fixed fields, the date, two one-byte offsets, the version, the device name, then slack.
// The offsets come after a string, so their place follows from the date's encoded length.
std::string property_row(std::size_t track_count, std::string_view date, std::string_view device_name) {
  bool is_date = date.size() == 10;
  // Checks the shape only: "2024-13-99" passes, while "2024-1-05" fails on its length of 9. The
  // loop stops at the first wrong character and does not run at all for a wrong length.
  for (std::size_t i = 0; is_date && i < date.size(); ++i) {
    is_date = (i == 4 || i == 7) ? date[i] == '-' : (date[i] >= '0' && date[i] <= '9');
  }
  if (!is_date) {
    throw PdbError(fmt::format("export date \"{}\" is not YYYY-MM-DD", date));
  }
  std::string row;
  put_u16(row, f::kSubtype, f::kPropertySubtype);
  put_u32(row, f::kPropertyTrackCount, static_cast<std::uint32_t>(track_count));
  row.resize(f::kPropertyDateOffset, '\0');
  row += encode_string(date);
  const std::size_t offsets = row.size();
  // Reserves the two offset bytes first, so that `row.size()` below is already the place where the
  // version will start.
  row.resize(offsets + 2, '\0');
  const std::string version = encode_string(f::kPropertyVersion);
  put_u8(row, offsets, static_cast<std::uint8_t>(row.size()));
  // Both offsets are worked out before either string is appended. With 40 bytes in the row and a
  // version of 5 bytes, they are 40 and 45.
  put_u8(row, offsets + 1, static_cast<std::uint8_t>(row.size() + version.size()));
  return with_slack(row + version + encode_string(device_name), f::kPropertySlack);
}

std::string column_name(std::string_view name) {
  std::u32string wrapped{f::kColumnOpen};
  // Each byte becomes one code point, so the names in the column table must be plain ASCII; a
  // multi-byte UTF-8 character would be split into wrong ones.
  for (const char c : name) wrapped.push_back(static_cast<char32_t>(c));
  wrapped.push_back(f::kColumnClose);
  return encode_string(base::text::to_utf8(wrapped));
}

// Adds a row, naming `what` when it cannot be written.
template <typename Make>
void add(FileBuilder& builder, std::uint32_t type, bool shifted, const std::string& what, Make&& make) {
  // `make` runs inside the try block, so a text that cannot be encoded is reported with the row's
  // name just like a row too large for a page, as in "genre 7: ...".
  try {
    builder.add_row(type, make(), shifted);
  } catch (const PdbError& e) {
    throw PdbError(fmt::format("{}: {}", what, e.what()));
  }
}

}  // namespace

// The order of the blocks does not matter to the tables, which the builder keeps apart, but rows
// of one table are added in the order given. `base.colors` is not used, since the color rows are
// fixed.
std::string write_pdb(const Pdb& base) {
  FileBuilder builder(f::kTableCount);
  for (const TrackRow& track : base.tracks) {
    // `true` asks the builder to fill bytes 2-3 from the row's slot: slot 3 receives 0x60.
    // `track_row` therefore leaves those bytes alone.
    add(builder, type_of(f::Table::kTracks), true, fmt::format("track {} ({})", track.id, track.file_path),
        [&] { return track_row(track); });
  }
  for (const NamedRow& genre : base.genres) {
    add(builder, type_of(f::Table::kGenres), false, fmt::format("genre {}", genre.id),
        [&] { return id_and_name(genre.id, genre.name); });
  }
  for (const NamedRow& artist : base.artists) {
    add(builder, type_of(f::Table::kArtists), true, fmt::format("artist {}", artist.id),
        [&] { return artist_row(artist); });
  }
  for (const AlbumRow& album : base.albums) {
    add(builder, type_of(f::Table::kAlbums), true, fmt::format("album {}", album.id), [&] { return album_row(album); });
  }
  for (const NamedRow& label : base.labels) {
    add(builder, type_of(f::Table::kLabels), false, fmt::format("label {}", label.id),
        [&] { return id_and_name(label.id, label.name); });
  }
  for (const NamedRow& key : base.keys) {
    // The id is stored twice; `read_pdb` uses only the first copy.
    add(builder, type_of(f::Table::kKeys), false, fmt::format("key {}", key.id), [&] {
      std::string row;
      put_u32(row, f::key::kId, key.id);
      put_u32(row, f::key::kId2, key.id);
      return row + encode_string(key.name);
    });
  }
  for (std::size_t i = 0; i < f::kColorNames.size(); ++i) {
    std::string row;
    // Ids start at 1, so the first name gets id 1. The id is stored both as a byte and as 16 bits,
    // and the reader takes the 16-bit one.
    const auto id = static_cast<std::uint16_t>(i + 1);
    put_u8(row, f::color::kIdByte, static_cast<std::uint8_t>(id));
    put_u16(row, f::color::kId, id);
    put_u8(row, f::color::kZero, 0);
    builder.add_row(type_of(f::Table::kColors), row + encode_string(f::kColorNames[i]), false);
  }

  std::unordered_set<std::uint32_t> folders;
  for (const PlaylistNode& node : base.playlists) {
    if (node.is_folder) folders.insert(node.id);
    add(builder, type_of(f::Table::kPlaylistTree), false, fmt::format("playlist {} ({})", node.id, node.name), [&] {
      std::string row;
      put_u32(row, f::tree::kParent, node.parent);
      put_u32(row, f::tree::kOrder, node.order);
      put_u32(row, f::tree::kId, node.id);
      put_u32(row, f::tree::kFolder, node.is_folder ? 1 : 0);
      return row + encode_string(node.name);
    });
  }
  for (const PlaylistNode& node : base.playlists) {
    // `read_pdb` ignores entries of a folder, so writing them would lose the tracks silently.
    // Refusing the folder makes the mistake visible.
    if (node.is_folder && !node.track_ids.empty()) {
      throw PdbError(fmt::format("folder {} ({}) holds tracks", node.id, node.name));
    }
    for (std::size_t i = 0; i < node.track_ids.size(); ++i) {
      std::string row;
      // Positions count from 1 and carry the order: tracks 40, 12 become (1, 40) and (2, 12). A
      // track listed twice gets two rows with different positions.
      put_u32(row, f::entry::kIndex, static_cast<std::uint32_t>(i + 1));
      put_u32(row, f::entry::kTrack, node.track_ids[i]);
      put_u32(row, f::entry::kPlaylist, node.id);
      builder.add_row(type_of(f::Table::kPlaylistEntries), std::move(row), false);
    }
  }
  for (const ArtworkRow& art : base.artwork) {
    add(builder, type_of(f::Table::kArtwork), false, fmt::format("artwork {}", art.id),
        [&] { return id_and_name(art.id, art.path); });
  }
  for (const auto& column : f::kColumns) {
    std::string row;
    put_u16(row, 0, column.id);
    put_u16(row, 2, column.code);
    // The two 16-bit fields fill bytes 0 to 3, so the wrapped name starts at byte 4.
    builder.add_row(type_of(f::Table::kColumns), row + column_name(column.name), false);
  }
  // These rows are 8 bytes of fixed fields without strings, one for each entry of `kMenu` in its
  // order.
  for (const auto& menu : f::kMenu) {
    std::string row;
    put_u16(row, 0, menu.column);
    put_u16(row, 2, menu.selector);
    put_u8(row, 4, menu.unknown);
    put_u8(row, 5, menu.visibility);
    put_u16(row, 6, menu.position);
    builder.add_row(type_of(f::Table::kMenu), std::move(row), false);
  }
  for (const auto& sort : f::kSort) {
    std::string row;
    put_u16(row, 0, sort.column);
    put_u16(row, 2, sort.selector);
    put_u8(row, 4, sort.hidden);
    put_u8(row, 5, sort.position);
    // Writes the last two bytes explicitly, which brings the row to 8 bytes like the menu rows.
    put_u16(row, 6, 0);
    builder.add_row(type_of(f::Table::kSort), std::move(row), false);
  }
  // Exactly one property row is written, so it is also the last one, which is where `read_pdb`
  // looks. The track count is taken from the tracks actually passed in. A date of the wrong shape
  // makes the whole write fail here.
  add(builder, type_of(f::Table::kProperties), true, "export properties",
      [&] { return property_row(base.tracks.size(), base.export_date, base.device_name); });
  return builder.finish();
}

// Tags, tag links and one property row. The property row is written even when there are no tags,
// so the master database id is present in the file.
std::string write_pdb_ext(const PdbExt& ext) {
  FileBuilder builder(f::kExtTableCount);
  for (const TagRow& tag : ext.tags) {
    add(builder, type_of(f::ExtTable::kTags), true, fmt::format("tag {}", tag.id), [&] {
      std::string row;
      put_u16(row, f::kSubtype, f::kTagSubtype);
      put_u32(row, f::tag::kCategory, tag.category);
      put_u32(row, f::tag::kPosition, tag.position);
      put_u32(row, f::tag::kId, tag.id);
      // The category flag is stored as rekordbox stores it: 1 in the row's last byte.
      put_u32(row, f::tag::kIsCategory, tag.is_category ? 0x01000000u : 0u);
      put_u8(row, f::tag::kMarker, f::kNearMarker);
      const std::string name = encode_string(tag.name);
      put_u8(row, f::tag::kNearName, static_cast<std::uint8_t>(f::kTagFixedSize));
      put_u8(row, f::tag::kNearUnknown, static_cast<std::uint8_t>(f::kTagFixedSize + name.size()));
      return row + name + encode_string("");
    });
  }
  for (const TagTrackRow& link : ext.tag_tracks) {
    std::string row;
    put_u32(row, f::tag_track::kTrack, link.track_id);
    put_u32(row, f::tag_track::kTag, link.tag_id);
    // The marker follows the two ids directly; the reader takes only the ids.
    put_u8(row, f::tag_track::kMarker, f::kNearMarker);
    builder.add_row(type_of(f::ExtTable::kTagTracks), std::move(row), false);
  }
  std::string property;
  put_u16(property, f::kSubtype, f::kExtPropertySubtype);
  put_u32(property, f::kExtPropertyMasterDbId, ext.master_db_id);
  put_u8(property, f::kExtPropertyMasterDbId + 4, f::kNearMarker);
  for (std::size_t i = 0; i < f::kExtPropertyStrings; ++i) {
    // One offset byte per string, placed right after the marker. Each string is a single byte, so
    // offsets rise by one: a first string at 20 gives 20, 21, 22.
    put_u8(property, f::kExtPropertyMasterDbId + 5 + i, static_cast<std::uint8_t>(f::kExtPropertyFirstString + i));
  }
  // The appended bytes must begin at `kExtPropertyFirstString`, so the offsets above have to end
  // exactly there. A change to the number of strings moves that point too.
  property += std::string(f::kExtPropertyStrings, static_cast<char>(f::kEmptyString));
  // Slack goes on last, after the strings, so it does not shift the offsets already written.
  builder.add_row(type_of(f::ExtTable::kProperty), with_slack(std::move(property), f::kExtPropertySlack), true);
  return builder.finish();
}

}  // namespace zadidevi::rekordbox::pdb
