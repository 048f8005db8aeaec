#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/pdb_format.hpp"

namespace zadidevi::rekordbox::pdb {

namespace f = format;

namespace {

const TableView* find_table(const FileView& file, std::uint32_t type) {
  for (const TableView& table : file.tables) {
    if (table.type == type) return &table;
  }
  return nullptr;
}

template <typename Table>
const std::vector<RowView>& rows_of(const FileView& file, Table type) {
  static const std::vector<RowView> none;
  const TableView* table = find_table(file, static_cast<std::uint32_t>(type));
  return table == nullptr ? none : table->rows;
}

// The string of a row that keeps its offset after `near_at` (u8), or, in the far form,
// as a u16 at `far_at`.
std::string offset_string(std::string_view row, std::size_t near_at, std::size_t far_at) {
  const bool far = (read_u16(row, 0) & f::kFarBit) != 0;
  return read_string(row, far ? read_u16(row, far_at) : read_u8(row, near_at)).text;
}

TrackRow track_row(std::string_view row) {
  namespace k = f::track;
  TrackRow t;
  t.sample_rate = read_u32(row, k::kSampleRate);
  t.composer_id = read_u32(row, k::kComposer);
  t.file_size = read_u32(row, k::kFileSize);
  t.master_content_id = read_u32(row, k::kMasterContentId);
  t.master_db_id = read_u32(row, k::kMasterDbId);
  t.artwork_id = read_u32(row, k::kArtwork);
  t.key_id = read_u32(row, k::kKey);
  t.original_artist_id = read_u32(row, k::kOriginalArtist);
  t.label_id = read_u32(row, k::kLabel);
  t.remixer_id = read_u32(row, k::kRemixer);
  t.bitrate = read_u32(row, k::kBitrate);
  t.track_number = read_u32(row, k::kTrackNumber);
  t.tempo = read_u32(row, k::kTempo);
  t.genre_id = read_u32(row, k::kGenre);
  t.album_id = read_u32(row, k::kAlbum);
  t.artist_id = read_u32(row, k::kArtist);
  t.id = read_u32(row, k::kId);
  t.disc_number = read_u16(row, k::kDiscNumber);
  t.play_count = read_u16(row, k::kPlayCount);
  t.year = read_u16(row, k::kYear);
  t.sample_depth = read_u16(row, k::kSampleDepth);
  t.duration = read_u16(row, k::kDuration);
  t.color_id = read_u8(row, k::kColor);
  t.rating = read_u8(row, k::kRating);
  t.file_type = read_u16(row, k::kFileType);
  const auto text = [&](std::size_t index) {
    return read_string(row, read_u16(row, f::kTrackStringOffsets + 2 * index)).text;
  };
  const std::size_t isrc_at = read_u16(row, f::kTrackStringOffsets);
  if (isrc_at >= row.size()) throw PdbError("string starts past the end of its page");
  t.isrc = decode_isrc(row.substr(isrc_at)).text;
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
  } catch (const PdbError& e) {
    throw PdbError(fmt::format("row {} of page {}: {}", row.slot, row.page, e.what()));
  }
}

}  // namespace

Pdb read_pdb(std::string_view data) {
  const FileView file = walk(data);
  Pdb base;
  for (const RowView& row : rows_of(file, f::Table::kTracks)) base.tracks.push_back(at_row(row, track_row));
  const auto named = [&](f::Table type, std::size_t name_at, std::vector<NamedRow>& out) {
    for (const RowView& row : rows_of(file, type)) {
      out.push_back(at_row(row, [&](std::string_view b) {
        return NamedRow{read_u32(b, 0), read_string(b, name_at).text};
      }));
    }
  };
  named(f::Table::kGenres, 4, base.genres);
  named(f::Table::kLabels, 4, base.labels);
  named(f::Table::kKeys, 8, base.keys);
  for (const RowView& row : rows_of(file, f::Table::kArtists)) {
    base.artists.push_back(at_row(row, [](std::string_view b) {
      return NamedRow{read_u32(b, 4), offset_string(b, 9, f::kArtistFarOffset)};
    }));
  }
  for (const RowView& row : rows_of(file, f::Table::kAlbums)) {
    base.albums.push_back(at_row(row, [](std::string_view b) {
      return AlbumRow{read_u32(b, 12), read_u32(b, 8), offset_string(b, 21, f::kAlbumFarOffset)};
    }));
  }
  for (const RowView& row : rows_of(file, f::Table::kColors)) {
    base.colors.push_back(at_row(row, [](std::string_view b) {
      return NamedRow{read_u16(b, 5), read_string(b, 8).text};
    }));
  }
  for (const RowView& row : rows_of(file, f::Table::kArtwork)) {
    base.artwork.push_back(at_row(row, [](std::string_view b) {
      return ArtworkRow{read_u32(b, 0), read_string(b, 4).text};
    }));
  }

  // Tree rows by id, a later row replacing an earlier one; nodes keep their first place.
  std::unordered_map<std::uint32_t, std::size_t> node_at;
  for (const RowView& row : rows_of(file, f::Table::kPlaylistTree)) {
    PlaylistNode node = at_row(row, [](std::string_view b) {
      PlaylistNode n;
      n.parent = read_u32(b, 0);
      n.order = read_u32(b, 8);
      n.id = read_u32(b, 12);
      n.is_folder = read_u32(b, 16) != 0;
      n.name = read_string(b, f::kTreeNameOffset).text;
      return n;
    });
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
  std::unordered_map<std::uint32_t, std::vector<Entry>> entries;
  for (const RowView& row : rows_of(file, f::Table::kPlaylistEntries)) {
    at_row(row, [&](std::string_view b) {
      entries[read_u32(b, 8)].push_back({read_u32(b, 0), read_u32(b, 4)});
      return 0;
    });
  }
  for (PlaylistNode& node : base.playlists) {
    const auto found = entries.find(node.id);
    if (found == entries.end() || node.is_folder) continue;
    auto& list = found->second;
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    for (const Entry& e : list) node.track_ids.push_back(e.track);
  }
  std::stable_sort(base.playlists.begin(), base.playlists.end(), [](const PlaylistNode& a, const PlaylistNode& b) {
    return std::tie(a.parent, a.order, a.id) < std::tie(b.parent, b.order, b.id);
  });

  const auto& properties = rows_of(file, f::Table::kProperties);
  if (!properties.empty()) {
    // Each export adds a row and deletes the previous one: the last present row is current.
    at_row(properties.back(), [&](std::string_view b) {
      const DecodedString date = read_string(b, f::kPropertyDateOffset);
      const std::size_t offsets = f::kPropertyDateOffset + date.size;
      base.export_date = date.text;
      base.device_name = read_string(b, read_u8(b, offsets + 1)).text;
      return 0;
    });
  }
  return base;
}

PdbExt read_pdb_ext(std::string_view data) {
  const FileView file = walk(data);
  PdbExt ext;
  for (const RowView& row : rows_of(file, f::ExtTable::kTags)) {
    ext.tags.push_back(at_row(row, [](std::string_view b) {
      TagRow tag;
      tag.category = read_u32(b, 0x0C);
      tag.position = read_u32(b, 0x10);
      tag.id = read_u32(b, 0x14);
      tag.is_category = read_u32(b, 0x18) != 0;
      tag.name = offset_string(b, 0x1D, f::kTagFarOffset);
      return tag;
    }));
  }
  for (const RowView& row : rows_of(file, f::ExtTable::kTagTracks)) {
    ext.tag_tracks.push_back(at_row(row, [](std::string_view b) {
      return TagTrackRow{read_u32(b, 4), read_u32(b, 8)};
    }));
  }
  const auto& property = rows_of(file, f::ExtTable::kProperty);
  if (!property.empty()) {
    ext.master_db_id = at_row(property.back(), [](std::string_view b) { return read_u32(b, f::kExtPropertyMasterDbId); });
  }
  return ext;
}

Signature signature(const Pdb& base) {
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
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zadidevi::rekordbox::pdb
