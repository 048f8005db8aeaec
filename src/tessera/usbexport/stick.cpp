#include "tessera/usbexport/stick.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/kaitai.hpp"
#include "formats/rekordbox/device_db.hpp"
#include "formats/rekordbox/device_db_layout.hpp"

namespace tessera::usbexport {

namespace fs = std::filesystem;
namespace dd = formats::rekordbox::device_db;
namespace layout = formats::rekordbox::device_db::layout;
using base::kaitai::Bytes;

namespace {

enum class Presence { present, absent, failed };

// stat() following links. `absent_errors` are the errno values that mean "not there";
// any other failure is reported as failed with its errno in `error`.
Presence presence(const fs::path& path, std::initializer_list<int> absent_errors, int& error) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    error = EINVAL;
    return Presence::failed;
  }
  struct stat st {};
  if (::stat(text.c_str(), &st) == 0) return Presence::present;
  error = errno;
  return std::find(absent_errors.begin(), absent_errors.end(), error) != absent_errors.end() ? Presence::absent
                                                                                              : Presence::failed;
}

// The stick's relative path under `root`, every leading "/" dropped ("/" alone is the root);
// nothing for a path whose ".." climbs out of the stick: the stick's database is outside
// input, and what it names must not make the reader test files elsewhere.
std::optional<fs::path> under_root(const fs::path& root, const std::string& stored) {
  const auto first = stored.find_first_not_of('/');
  if (first == std::string::npos) return root;
  const fs::path relative = fs::path(stored.substr(first)).lexically_normal();
  if (!relative.empty() && *relative.begin() == "..") return std::nullopt;
  return root / stored.substr(first);
}

// Whether a volume counts: PDB_PATH exists, or else PLUS_PATH. Throws std::system_error
// for a failure other than a missing path.
bool holds_export(const fs::path& entry) {
  for (const std::string_view relative : {PDB_PATH, PLUS_PATH}) {
    int error = 0;
    switch (presence(entry / relative, {ENOENT, ENOTDIR, ELOOP}, error)) {
      case Presence::present:
        return true;
      case Presence::absent:
        break;
      case Presence::failed:
        throw std::system_error(error, std::generic_category(), (entry / relative).string());
    }
  }
  return false;
}

void scan(const fs::path& volumes, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(volumes, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      base::logging::get("usbexport")->warn("Dossier des volumes illisible : {} ({})", volumes.string(), ec.message());
    }
    return;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    try {
      if (holds_export(entry)) found.push_back(entry);
    } catch (const std::system_error& e) {
      base::logging::get("usbexport")->warn("Volume ignoré : {} ({})", entry.string(), e.what());
    }
  }
  if (ec) base::logging::get("usbexport")->warn("Dossier des volumes lu en partie : {} ({})", volumes.string(), ec.message());
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// The names of the table types, which the stick's errors use.
constexpr std::array<std::string_view, 20> kTableNames{
    "tracks",          "genres",        "artists",          "albums",     "labels",     "keys",
    "colors",          "playlist_tree", "playlist_entries", "unknown_9",  "unknown_10", "history_playlists",
    "history_entries", "artwork",       "unknown_14",       "unknown_15", "columns",    "unknown_17",
    "unknown_18",      "history"};

// The error the stick list has always shown for what the walker found damaged: the words of
// the parser's runtime, and ours for a chain that comes back to a page.
[[noreturn]] void rethrow_as_shown(const dd::Error& e, std::string_view table) {
  using namespace base::kaitai;
  switch (e.fault) {
    case dd::Fault::kPastEnd: throw EndOfStreamError(e.first, e.second);
    case dd::Fault::kNegativeLength: throw NegativeCountError(e.first);
    case dd::Fault::kBeforeStart: throw InvalidPositionError(e.first);
    case dd::Fault::kGap:
      throw ValidationNotEqualError(Bytes(layout::kGapSize, 0), Bytes(e.bytes.begin(), e.bytes.end()), e.first,
                                    e.second == 0 ? "/seq/6" : "/types/page/seq/0");
    case dd::Fault::kNotAscii:
      throw DecodingError(fmt::format("ascii: byte 0x{:02x} at {} is not ASCII", e.first, e.second));
    case dd::Fault::kOddUtf16: throw DecodingError(fmt::format("utf-16-le: odd number of bytes ({})", e.first));
    case dd::Fault::kHighSurrogate:
      throw DecodingError(fmt::format("utf-16-le: unpaired high surrogate at byte {}", e.first));
    case dd::Fault::kLowSurrogate:
      throw DecodingError(fmt::format("utf-16-le: unpaired low surrogate at byte {}", e.first));
    case dd::Fault::kLoop:
      throw StickError("la chaîne de pages de la table '" + std::string(table) + "' revient à la page " +
                       std::to_string(e.first));
    case dd::Fault::kOther: break;
  }
  throw KaitaiError(e.what());
}

// The fixed part of each row kind, its field sizes in file order, and where its inline
// string starts (0: none): a row is used only once its page holds the whole fixed part,
// and the first field that runs past the page names the error, as the parser always did.
struct RowKind {
  std::vector<std::size_t> fields;
  std::size_t inline_string = 0;
};
const RowKind* row_kind(std::uint32_t type) {
  using T = layout::Table;
  const auto number = [](T table) { return static_cast<std::uint32_t>(table); };
  // A track row: subtype, index shift, five u32 (bitmask to the master content id), two
  // u16, twelve u32 (artwork to the id), six u16 (disc to a constant), colour and rating,
  // file type, a constant, then its 21 string offsets.
  static const std::map<std::uint32_t, RowKind> kinds{
      {number(T::kTracks), {{2, 2, 4, 4, 4, 4, 4, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2,
                             2, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}}},
      {number(T::kGenres), {{4}, layout::named::kName}},
      {number(T::kArtists), {{2, 2, 4, 1, 1}}},
      {number(T::kAlbums), {{2, 2, 4, 4, 4, 4, 1, 1}}},
      {number(T::kLabels), {{4}, layout::named::kName}},
      {number(T::kKeys), {{4, 4}, layout::key::kName}},
      {number(T::kColors), {{5, 2, 1}, layout::color::kName}},
      {number(T::kPlaylistTree), {{4, 4, 4, 4, 4}, layout::tree::kName}},
      {number(T::kPlaylistEntries), {{4, 4, 4}}},
      {number(T::kHistoryPlaylists), {{4}, layout::named::kName}},
      {number(T::kHistoryEntries), {{4, 4, 4}}},
      {number(T::kArtwork), {{4}, layout::named::kName}},
  };
  const auto it = kinds.find(type);
  return it == kinds.end() ? nullptr : &it->second;
}

// Fault::kPastEnd for the first field of the fixed part that runs past `row`.
void check_fixed_part(std::string_view row, const RowKind& kind) {
  std::size_t at = 0;
  for (const std::size_t size : kind.fields) {
    if (at + size > row.size()) {
      const auto available = static_cast<std::int64_t>(at < row.size() ? row.size() - at : 0);
      throw dd::Error("row runs past the end of its page", dd::Fault::kPastEnd, static_cast<std::int64_t>(size),
                      available);
    }
    at += size;
  }
}

// One present row of a table's chain, read far enough to be of its page's kind.
struct Row {
  std::string_view bytes;
  std::string inline_text;

  std::uint32_t u32(std::size_t at) const { return dd::read_u32(bytes, at); }
  std::uint16_t u16(std::size_t at) const { return dd::read_u16(bytes, at); }
  std::uint8_t u8(std::size_t at) const { return dd::read_u8(bytes, at); }
  std::string string_at(std::size_t offset) const { return dd::read_string(bytes, offset, dd::Form::kAsRead).text; }
};

// The stick's export.pdb, read one table at a time.
class StickFile {
 public:
  explicit StickFile(const fs::path& file) {
    // Opened as the parser opened it, so that a missing or odd file fails in the same words.
    const auto stream = base::kaitai::KaitaiStream::open_file(file);
    stored_ = stream->read_bytes(stream->size());
    bytes_ = std::string_view(reinterpret_cast<const char*>(stored_.data()), stored_.size());
    try {
      header_ = dd::read_header(bytes_, dd::Form::kAsRead);
    } catch (const dd::Error& e) {
      rethrow_as_shown(e, {});
    }
    for (const dd::TablePointer& table : header_.tables) {
      if (table.type >= kTableNames.size()) throw StickError("type de table inconnu : " + std::to_string(table.type));
      tables_[std::string(kTableNames[table.type])] = &table;
    }
  }

  bool has(std::string_view name) const { return tables_.find(name) != tables_.end(); }

  // Every present row of the table `name` to `visit`, which the kind of the table's own
  // type must fit. A missing table is StickError with its name between single quotes.
  void each_row(std::string_view name, const std::function<void(const Row&)>& visit) const {
    const auto it = tables_.find(name);
    if (it == tables_.end()) throw StickError("'" + std::string(name) + "'");
    const dd::TablePointer& table = *it->second;
    try {
      dd::walk_table(
          bytes_, header_, table, dd::Form::kAsRead, [](const dd::PageView&) {},
          [&](const dd::PageView& page, const dd::RowView& view) {
            const RowKind* kind = row_kind(page.type);
            if (kind == nullptr) {
              throw StickError("une ligne sans type connu dans la table '" + std::string(name) + "' (page " +
                               std::to_string(page.stored_index) + ")");
            }
            Row row{view.bytes, {}};
            check_fixed_part(row.bytes, *kind);
            if (kind->inline_string != 0) row.inline_text = row.string_at(kind->inline_string);
            if (page.type != table.type) {
              throw StickError("une ligne d’un autre type dans la table '" + std::string(name) + "'");
            }
            visit(row);
          });
    } catch (const dd::Error& e) {
      rethrow_as_shown(e, name);
    }
  }

 private:
  Bytes stored_;
  std::string_view bytes_;
  dd::Header header_;
  std::map<std::string, const dd::TablePointer*, std::less<>> tables_;
};

// The names of the table `name` by id, a later row of an id replacing an earlier one;
// none when the stick has no such table.
std::map<std::uint32_t, std::string> names(const StickFile& stick, std::string_view name) {
  std::map<std::uint32_t, std::string> out;
  if (!stick.has(name)) return out;
  stick.each_row(name, [&](const Row& row) {
    if (name == "artists") {
      const std::string text =
          dd::read_offset_string(row.bytes, layout::artist::kNearName, layout::artist::kFarName, dd::Form::kAsRead)
              .text;
      out[row.u32(layout::artist::kId)] = text;
    } else {
      out[row.u32(name == "keys" ? layout::key::kId : layout::named::kId)] = row.inline_text;
    }
  });
  return out;
}

std::string name_at(const std::map<std::uint32_t, std::string>& names, std::uint32_t id) {
  const auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

}  // namespace

std::vector<fs::path> find_devices(const fs::path& volumes) {
  std::vector<fs::path> found;
  scan(volumes, found);
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<fs::path> find_devices() {
  std::vector<fs::path> found;
  std::set<fs::path> scanned;
  for (const auto& root : base::paths::stick_mount_roots()) {
    if (scanned.insert(root.lexically_normal()).second) scan(root, found);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

UsbLibrary read(const fs::path& root, bool check_files) {
  UsbLibrary usb;
  usb.root = root;
  {
    const StickFile stick(root / PDB_PATH);
    const auto artists = names(stick, "artists");
    const auto keys = names(stick, "keys");
    const auto genres = names(stick, "genres");

    namespace track = layout::track;
    const auto text = [](const Row& row, std::size_t string) {
      return row.string_at(row.u16(layout::kTrackStringOffsets + 2 * string));
    };
    stick.each_row("tracks", [&](const Row& row) {
      UsbTrack usb_track{decimal(row.u32(track::kId)),
                         text(row, track::kTitle),
                         name_at(artists, row.u32(track::kArtist)),
                         name_at(keys, row.u32(track::kKey)),
                         static_cast<double>(row.u32(track::kTempo)) / 100.0,
                         text(row, track::kFilePath),
                         text(row, track::kAnalyzePath),
                         name_at(genres, row.u32(track::kGenre)),
                         row.u8(track::kRating),
                         row.u8(track::kColor),
                         text(row, track::kComment),
                         row.u16(track::kYear),
                         row.u32(track::kMasterContentId)};
      std::string id = usb_track.id;
      usb.tracks.insert_or_assign(id, std::move(usb_track));
    });

    stick.each_row("playlist_tree", [&](const Row& row) {
      UsbPlaylist playlist{decimal(row.u32(layout::tree::kId)), row.inline_text,
                           decimal(row.u32(layout::tree::kParent)), row.u32(layout::tree::kFolder) != 0,
                           row.u32(layout::tree::kOrder)};
      std::string id = playlist.id;
      usb.playlists.insert_or_assign(id, std::move(playlist));
    });

    struct Entry {
      std::uint32_t playlist;
      std::uint32_t index;
      std::uint32_t track;
    };
    std::vector<Entry> entries;
    stick.each_row("playlist_entries", [&](const Row& row) {
      entries.push_back(
          {row.u32(layout::entry::kPlaylist), row.u32(layout::entry::kIndex), row.u32(layout::entry::kTrack)});
    });
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.playlist, a.index) < std::tie(b.playlist, b.index);
    });
    for (const auto& entry : entries) {
      if (UsbPlaylist* playlist = usb.playlists.find(decimal(entry.playlist))) {
        playlist->tracks.push_back(decimal(entry.track));
      }
    }
  }  // the file is closed here, before the file tests

  if (check_files) {
    const auto missing = [&](const std::string& stored) {
      if (stored.empty()) return false;
      int error = 0;
      // Whatever stops the test counts as missing: a file the player cannot open either.
      const auto path = under_root(root, stored);
      return !path || presence(*path, {}, error) != Presence::present;
    };
    for (const auto& [id, track] : usb.tracks) {
      if (missing(track.path)) usb.missing_files.push_back(id);
      if (missing(track.analyze_path)) usb.missing_analysis.push_back(id);
    }
  }

  int error = 0;
  switch (presence(root / PLUS_PATH, {ENOENT, ENOTDIR, EBADF, ELOOP, ENAMETOOLONG}, error)) {
    case Presence::present:
      usb.has_plus = true;
      break;
    case Presence::absent:
      break;
    case Presence::failed:
      if (error == EINVAL) break;  // a path the system does not take
      throw std::system_error(error, std::generic_category(), (root / PLUS_PATH).string());
  }
  return usb;
}

}  // namespace tessera::usbexport
