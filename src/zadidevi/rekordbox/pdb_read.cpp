/*
 * Turns the bytes of the two device databases into plain values, and a `Pdb` into a form that can
 * be compared. `read_pdb` and `read_pdb_ext` first call `walk`, which checks the pages and raises
 * `PdbError` itself, then decode rows table by table. The row decoders use the `dd` reads, whose
 * `dd::Error` becomes a `PdbError` naming the row in `at_row`, so a new decoder has to run through
 * it. `signature` works on a finished `Pdb` only and never touches file bytes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/pdb_format.hpp"

namespace zadidevi::rekordbox::pdb {

namespace dd = formats::rekordbox::device_db;
namespace f = format;

namespace {

// Takes the table enum of either database, since both are cast to the plain number that the walk
// uses.
template <typename Table>
const std::vector<RowView>& rows_of(const FileView& file, Table type) {
  return dd::rows_of(file, static_cast<std::uint32_t>(type));
}

// Fixed fields come from constant offsets, strings through a table of 16-bit offsets inside the
// row. The stored file name is not read: it repeats the end of the file path, from which the
// writer derives it.
TrackRow track_row(std::string_view row) {
  namespace k = f::track;
  TrackRow t;
  t.sample_rate = dd::read_u32(row, k::kSampleRate);
  t.composer_id = dd::read_u32(row, k::kComposer);
  t.file_size = dd::read_u32(row, k::kFileSize);
  t.master_content_id = dd::read_u32(row, k::kMasterContentId);
  t.master_db_id = dd::read_u32(row, k::kMasterDbId);
  t.artwork_id = dd::read_u32(row, k::kArtwork);
  t.key_id = dd::read_u32(row, k::kKey);
  t.original_artist_id = dd::read_u32(row, k::kOriginalArtist);
  t.label_id = dd::read_u32(row, k::kLabel);
  t.remixer_id = dd::read_u32(row, k::kRemixer);
  t.bitrate = dd::read_u32(row, k::kBitrate);
  t.track_number = dd::read_u32(row, k::kTrackNumber);
  t.tempo = dd::read_u32(row, k::kTempo);
  t.genre_id = dd::read_u32(row, k::kGenre);
  t.album_id = dd::read_u32(row, k::kAlbum);
  t.artist_id = dd::read_u32(row, k::kArtist);
  t.id = dd::read_u32(row, k::kId);
  t.disc_number = dd::read_u16(row, k::kDiscNumber);
  t.play_count = dd::read_u16(row, k::kPlayCount);
  t.year = dd::read_u16(row, k::kYear);
  t.sample_depth = dd::read_u16(row, k::kSampleDepth);
  t.duration = dd::read_u16(row, k::kDuration);
  t.color_id = dd::read_u8(row, k::kColor);
  t.rating = dd::read_u8(row, k::kRating);
  t.file_type = dd::read_u16(row, k::kFileType);
  // Each entry of the offset table takes two bytes and counts from the start of the row, so string
  // 3 has its offset at `kTrackStringOffsets + 6`.
  const auto at = [&](std::size_t index) { return dd::read_u16(row, f::kTrackStringOffsets + 2 * index); };
  const auto text = [&](std::size_t index) { return dd::read_string(row, at(index)).text; };
  const std::size_t isrc_at = at(k::kIsrc);
  // `substr` throws `std::out_of_range` for a start past the end, which would not be reported as a
  // damaged row. This check raises the reader's own error first, and also refuses a start exactly
  // at the end, where no byte is left to decode.
  if (isrc_at >= row.size()) throw dd::Error("string starts past the end of its page");
  t.isrc = dd::decode_isrc(row.substr(isrc_at)).text;
  // Only the exact text "ON" counts as on. An empty string, which the writer stores for off, and
  // any other text read as false.
  t.autoload_hot_cues = text(k::kAutoloadHotCues) == "ON";
  t.date_added = text(k::kDateAdded);
  t.release_date = text(k::kReleaseDate);
  t.mix_name = text(k::kMixName);
  t.analyze_path = text(k::kAnalyzePath);
  t.analyze_date = text(k::kAnalyzeDate);
  t.comment = text(k::kComment);
  t.title = text(k::kTitle);
  t.file_path = text(k::kFilePath);
  return t;
}

// Runs `read` on a row, naming the row's place when it fails.
template <typename Read>
auto at_row(const RowView& row, Read&& read) {
  try {
    return read(row.bytes);
  } catch (const dd::Error& e) {
    // Gives messages such as "row 3 of page 12: ..." and changes the type to the one callers of
    // this namespace expect. Other exceptions pass through unchanged.
    throw PdbError(fmt::format("row {} of page {}: {}", row.slot, row.page, e.what()));
  }
}

}  // namespace

// Rows keep the order of their table, except playlists, which are merged by id and sorted at the
// end. The row views point into `data`, so it must stay valid for the whole call.
Pdb read_pdb(std::string_view data) {
  const FileView file = walk(data);
  Pdb base;
  for (const RowView& row : rows_of(file, f::Table::kTracks)) base.tracks.push_back(at_row(row, track_row));
  // Serves the tables whose rows hold a 32-bit id and a string at a fixed place. Artists and
  // albums need their own readers because their names are reached through an offset stored in the
  // row.
  const auto named = [&](f::Table type, std::size_t id_at, std::size_t name_at, std::vector<NamedRow>& out) {
    for (const RowView& row : rows_of(file, type)) {
      out.push_back(at_row(row, [&](std::string_view b) {
        return NamedRow{dd::read_u32(b, id_at), dd::read_string(b, name_at).text};
      }));
    }
  };
  named(f::Table::kGenres, f::named::kId, f::named::kName, base.genres);
  named(f::Table::kLabels, f::named::kId, f::named::kName, base.labels);
  named(f::Table::kKeys, f::key::kId, f::key::kName, base.keys);
  for (const RowView& row : rows_of(file, f::Table::kArtists)) {
    base.artists.push_back(at_row(row, [](std::string_view b) {
      namespace k = f::artist;
      return NamedRow{dd::read_u32(b, k::kId), dd::read_offset_string(b, k::kNearName, k::kFarName).text};
    }));
  }
  for (const RowView& row : rows_of(file, f::Table::kAlbums)) {
    base.albums.push_back(at_row(row, [](std::string_view b) {
      namespace k = f::album;
      return AlbumRow{dd::read_u32(b, k::kId), dd::read_u32(b, k::kArtist),
                      dd::read_offset_string(b, k::kNearName, k::kFarName).text};
    }));
  }
  for (const RowView& row : rows_of(file, f::Table::kColors)) {
    base.colors.push_back(at_row(row, [](std::string_view b) {
      // The color id is 16 bits wide here, unlike the 32-bit ids of the other named rows.
      return NamedRow{dd::read_u16(b, f::color::kId), dd::read_string(b, f::color::kName).text};
    }));
  }
  for (const RowView& row : rows_of(file, f::Table::kArtwork)) {
    base.artwork.push_back(at_row(row, [](std::string_view b) {
      return ArtworkRow{dd::read_u32(b, f::named::kId), dd::read_string(b, f::named::kName).text};
    }));
  }

  // Tree rows by id, a later row replacing an earlier one; nodes keep their first place.
  std::unordered_map<std::uint32_t, std::size_t> node_at;
  for (const RowView& row : rows_of(file, f::Table::kPlaylistTree)) {
    PlaylistNode node = at_row(row, [](std::string_view b) {
      namespace k = f::tree;
      PlaylistNode n;
      n.parent = dd::read_u32(b, k::kParent);
      n.order = dd::read_u32(b, k::kOrder);
      n.id = dd::read_u32(b, k::kId);
      n.is_folder = dd::read_u32(b, k::kFolder) != 0;
      n.name = dd::read_string(b, k::kName).text;
      return n;
    });
    // The size before the push is the index the new node will get. For rows with ids 5, 7, 5 the
    // first two take places 0 and 1, and the third finds place 0 and overwrites it. These indices
    // hold only until the final sort moves the nodes.
    const auto [it, added] = node_at.try_emplace(node.id, base.playlists.size());
    if (added) {
      base.playlists.push_back(std::move(node));
    } else {
      base.playlists[it->second] = std::move(node);
    }
  }
  struct Entry {
    std::uint32_t index;
    std::uint32_t track;
  };
  // Entries are gathered by playlist id first, so they need not lie together or in order in their
  // table.
  std::unordered_map<std::uint32_t, std::vector<Entry>> entries;
  for (const RowView& row : rows_of(file, f::Table::kPlaylistEntries)) {
    at_row(row, [&](std::string_view b) {
      namespace k = f::entry;
      entries[dd::read_u32(b, k::kPlaylist)].push_back({dd::read_u32(b, k::kIndex), dd::read_u32(b, k::kTrack)});
      return 0;
    });
  }
  for (PlaylistNode& node : base.playlists) {
    const auto found = entries.find(node.id);
    // Entries under a folder's id, or under an id without a tree row, are dropped without an
    // error.
    if (found == entries.end() || node.is_folder) continue;
    auto& list = found->second;
    // Entries with the same index keep their row order. Indices 3, 1, 2 with tracks 30, 10, 20
    // give 10, 20, 30; the indices themselves are not kept, so gaps disappear.
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    for (const Entry& e : list) node.track_ids.push_back(e.track);
  }
  // Brings children of one parent together in display order, with the id settling ties. This is
  // not a walk of the tree: a child can come before its own parent when its parent's id is smaller
  // than the parent's own `parent` value.
  std::stable_sort(base.playlists.begin(), base.playlists.end(), [](const PlaylistNode& a, const PlaylistNode& b) {
    return std::tie(a.parent, a.order, a.id) < std::tie(b.parent, b.order, b.id);
  });

  const auto& properties = rows_of(file, f::Table::kProperties);
  // Without a property row, the export date and device name keep their initial values.
  if (!properties.empty()) {
    // Each export adds a row and deletes the previous one: the last present row is current.
    at_row(properties.back(), [&](std::string_view b) {
      const dd::DecodedString date = dd::read_string(b, f::kPropertyDateOffset);
      // The date has a variable stored length, so the two one-byte offsets after it are found from
      // `date.size`. The first belongs to the version string, which is skipped; the second gives
      // the device name's place, counted from the start of the row.
      const std::size_t offsets = f::kPropertyDateOffset + date.size;
      base.export_date = date.text;
      base.device_name = dd::read_string(b, dd::read_u8(b, offsets + 1)).text;
      return 0;
    });
  }
  return base;
}

// Tags and their track links stay in row order, with repeated ids kept as they are.
PdbExt read_pdb_ext(std::string_view data) {
  const FileView file = walk(data);
  PdbExt ext;
  for (const RowView& row : rows_of(file, f::ExtTable::kTags)) {
    ext.tags.push_back(at_row(row, [](std::string_view b) {
      namespace k = f::tag;
      TagRow tag;
      tag.category = dd::read_u32(b, k::kCategory);
      tag.position = dd::read_u32(b, k::kPosition);
      tag.id = dd::read_u32(b, k::kId);
      // Tested against zero, not one, because the writer stores the flag as 0x01000000.
      tag.is_category = dd::read_u32(b, k::kIsCategory) != 0;
      tag.name = dd::read_offset_string(b, k::kNearName, k::kFarName).text;
      return tag;
    }));
  }
  for (const RowView& row : rows_of(file, f::ExtTable::kTagTracks)) {
    ext.tag_tracks.push_back(at_row(row, [](std::string_view b) {
      return TagTrackRow{dd::read_u32(b, f::tag_track::kTrack), dd::read_u32(b, f::tag_track::kTag)};
    }));
  }
  const auto& property = rows_of(file, f::ExtTable::kProperty);
  if (!property.empty()) {
    // As in `read_pdb`, the last row is the current one. With no row, `master_db_id` keeps its
    // initial value.
    ext.master_db_id = at_row(property.back(), [](std::string_view b) { return dd::read_u32(b, f::kExtPropertyMasterDbId); });
  }
  return ext;
}

// Replaces track ids by file paths, so two databases that number their tracks differently can
// still match. Playlist ids, parents and orders remain part of the comparison.
Signature signature(const Pdb& base) {
  // Holds pointers to strings inside `base`, which is not changed during the call. When a track id
  // repeats, the later track's path is used.
  std::unordered_map<std::uint32_t, const std::string*> paths;
  for (const TrackRow& track : base.tracks) paths[track.id] = &track.file_path;
  Signature out;
  out.reserve(base.playlists.size());
  for (const PlaylistNode& node : base.playlists) {
    std::vector<std::string> files;
    files.reserve(node.track_ids.size());
    for (const std::uint32_t id : node.track_ids) {
      const auto found = paths.find(id);
      if (found == paths.end()) {
        throw zadidevi::MissingKey(fmt::format("playlist {} holds track {}, which the database lacks", node.id, id));
      }
      files.push_back(*found->second);
    }
    out.emplace_back(node.id, node.parent, node.order, node.name, node.is_folder, std::move(files));
  }
  // Makes the result independent of the order of `base.playlists`; the files within a playlist
  // keep their order, which is part of its content.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zadidevi::rekordbox::pdb
