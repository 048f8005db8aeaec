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
#include <type_traits>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/kaitai.hpp"
#include "formats/rekordbox/device_db.hpp"
#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"

namespace tessera::usbexport {

namespace fs = std::filesystem;
namespace dd = formats::rekordbox::device_db;
using base::kaitai::Bytes;
using tessera::vendor::RekordboxPdb;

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

// The text of a stored string: "" for no string, no body or an empty text.
std::string text_of(const RekordboxPdb::DeviceSqlString* string) {
  if (string == nullptr || string->body == nullptr) return {};
  return string->body->text;
}

std::string_view table_name(const RekordboxPdb::Table& table) {
  return table.type ? table.type->name().value_or(std::string_view()) : std::string_view();
}

// The walk over a table's chain of pages: every present row of every data page, one at a
// time, to `visit`. Ends at the page whose index is the table's last, or whose next_page is
// 0; a page reached a second time ends the walk with StickError, as a damaged chain would
// otherwise be walked for ever. The walk takes the chain out of the table and lets each page
// go once its rows are visited, so that a table of any length holds one page at a time: a
// table is walked once.
void walk_rows(RekordboxPdb::Table& table, const std::function<void(tessera::vendor::KaitaiStruct&)>& visit) {
  dd::Chain chain(table.type ? table.type->value() : 0, table.last_page->index);
  std::unique_ptr<RekordboxPdb::PageRef> held = std::move(table.first_page);
  RekordboxPdb::PageRef* ref = held.get();
  while (true) {
    try {
      chain.enter(ref->index);
    } catch (const dd::Error&) {
      throw StickError("la chaîne de pages de la table '" + std::string(table_name(table)) + "' revient à la page " +
                       std::to_string(ref->index));
    }
    RekordboxPdb::Page& page = ref->body();
    if (page.is_data_page()) {
      for (auto& group : *page.row_groups()) {
        for (auto& row : group->rows()) {
          if (!row->present()) continue;
          tessera::vendor::KaitaiStruct* body = row->body();
          if (body == nullptr) {
            throw StickError("une ligne sans type connu dans la table '" + std::string(table_name(table)) + "' (page " +
                             std::to_string(page.page_index) + ")");
          }
          visit(*body);
        }
      }
    }
    if (chain.ends_after(page.page_index, page.next_page->index)) return;
    held = std::move(page.next_page);  // the page just walked goes with the reference that held it
    ref = held.get();
  }
}

// The rows of a table as `Row`; a row of another kind (a page of another table linked into
// the chain) ends the read.
template <class Row>
void each_row(RekordboxPdb::Table& table, const std::function<void(Row&)>& visit) {
  walk_rows(table, [&](tessera::vendor::KaitaiStruct& body) {
    auto* row = dynamic_cast<Row*>(&body);
    if (row == nullptr) {
      throw StickError("une ligne d’un autre type dans la table '" + std::string(table_name(table)) + "'");
    }
    visit(*row);
  });
}

RekordboxPdb::Table& required(std::map<std::string, RekordboxPdb::Table*, std::less<>>& tables, std::string_view name) {
  const auto it = tables.find(name);
  if (it == tables.end()) throw StickError("'" + std::string(name) + "'");
  return *it->second;
}

template <class Row>
std::map<std::uint32_t, std::string> names(std::map<std::string, RekordboxPdb::Table*, std::less<>>& tables,
                                           std::string_view table) {
  std::map<std::uint32_t, std::string> out;
  const auto it = tables.find(table);
  if (it == tables.end()) return out;
  each_row<Row>(*it->second, [&](Row& row) {
    if constexpr (std::is_same_v<Row, RekordboxPdb::ArtistRow>) {
      out[row.id] = text_of(&row.name());
    } else {
      out[row.id] = text_of(row.name.get());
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
    // Read whole and closed at once; the parser then cuts its pages out of the copy.
    base::kaitai::KaitaiStream stream([&root] {
      const auto file = base::kaitai::KaitaiStream::open_file(root / PDB_PATH);
      return file->read_bytes(file->size());
    }());
    RekordboxPdb pdb(false, &stream);

    std::map<std::string, RekordboxPdb::Table*, std::less<>> tables;
    for (auto& table : pdb.tables) {
      const auto name = table->type ? table->type->name() : std::nullopt;
      if (!name) {
        throw StickError("type de table inconnu : " + std::to_string(table->type ? table->type->value() : 0));
      }
      tables[std::string(*name)] = table.get();
    }

    const auto artists = names<RekordboxPdb::ArtistRow>(tables, "artists");
    const auto keys = names<RekordboxPdb::KeyRow>(tables, "keys");
    const auto genres = names<RekordboxPdb::GenreRow>(tables, "genres");

    each_row<RekordboxPdb::TrackRow>(required(tables, "tracks"), [&](RekordboxPdb::TrackRow& row) {
      UsbTrack track{decimal(row.id),
                     text_of(&row.title()),
                     name_at(artists, row.artist_id),
                     name_at(keys, row.key_id),
                     static_cast<double>(row.tempo) / 100.0,
                     text_of(&row.file_path()),
                     text_of(&row.analyze_path()),
                     name_at(genres, row.genre_id),
                     row.rating,
                     row.color_id,
                     text_of(&row.comment()),
                     row.year,
                     row.unnamed6};
      std::string id = track.id;
      usb.tracks.insert_or_assign(id, std::move(track));
    });

    each_row<RekordboxPdb::PlaylistTreeRow>(required(tables, "playlist_tree"), [&](RekordboxPdb::PlaylistTreeRow& row) {
      UsbPlaylist playlist{decimal(row.id), text_of(row.name.get()), decimal(row.parent_id), row.is_folder(),
                           row.sort_order};
      std::string id = playlist.id;
      usb.playlists.insert_or_assign(id, std::move(playlist));
    });

    struct Entry {
      std::uint32_t playlist;
      std::uint32_t index;
      std::uint32_t track;
    };
    std::vector<Entry> entries;
    each_row<RekordboxPdb::PlaylistEntryRow>(required(tables, "playlist_entries"),
                                             [&](RekordboxPdb::PlaylistEntryRow& row) {
                                               entries.push_back({row.playlist_id, row.entry_index, row.track_id});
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
