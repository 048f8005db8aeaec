#include "services/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/rekordbox/syncstate.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace services {

namespace {

using nlohmann::ordered_json;
namespace energy_store = tessera::energy_store;
namespace rekordbox = tessera::rekordbox;
namespace rbwrite = tessera::rbwrite;

// The copy of a read catalogue that the overlay completes. Its tracks, with their texts, are
// nearly all of the work: they are copied on a few threads, then laid into the map in their
// order. Every other field is copied as it is.
Catalog overlay_copy(const Catalog& read) {
  constexpr std::size_t kCopyThreads = 4;
  Catalog out;
  out.nodes = read.nodes;
  out.entries = read.entries;
  out.counter = read.counter;
  out.mytags = read.mytags;
  out.write_refusal = read.write_refusal;
  std::vector<const std::pair<std::string, tessera::manage::CatalogTrack>*> from;
  from.reserve(read.tracks.size());
  for (const auto& item : read.tracks) from.push_back(&item);
  std::vector<tessera::manage::CatalogTrack> records(from.size());
  const std::size_t threads = std::min<std::size_t>(kCopyThreads, std::max(1u, std::thread::hardware_concurrency()));
  tessera::tache::each_index(from.size(), threads, [&](std::size_t i, std::size_t) { records[i] = from[i]->second; });
  out.tracks.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) out.tracks.insert_or_assign(from[i]->first, std::move(records[i]));
  return out;
}

bool same_levels(const energy_store::MikEnergies& a, const energy_store::MikEnergies& b) {
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const auto& [path, level] : a) {
    if (it->first != path || it->second != level) return false;
    ++it;
  }
  return true;
}

}  // namespace

CatalogueCache::CatalogueCache(CatalogueWorld world) : world_(std::move(world)) {}

std::shared_ptr<const Catalog> CatalogueCache::current() {
  const auto db = world_.database();
  const auto signature = rekordbox::db_signature(db);
  if (!signature) throw rekordbox::RekordboxUnavailable(rekordbox::missing_library_text(db));
  // The overlay runs on every call so a new estimate or Mixed In Key analysis shows at
  // once; what it lays over is read before the lock, so that requests do not queue
  // behind each other's file reads. A catalogue already handed out is never changed, so
  // a new one is built only when what is laid over it changed.
  auto store = world_.load_store();
  auto mik = world_.mik();
  std::lock_guard lock(lock_);
  if (!read_ || signature != signature_) {
    auto fresh = std::make_shared<const Catalog>(world_.read_catalog(db, world_.workdir()));
    read_ = std::move(fresh);
    signature_ = signature;
    shown_.reset();
  }
  if (!shown_ || store != *shown_store_ || !same_levels(mik, *shown_mik_)) {
    auto overlaid = std::make_shared<Catalog>(overlay_copy(*read_));
    energy_store::overlay(overlaid->tracks, &store, &mik);
    shown_ = std::move(overlaid);
    shown_store_ = std::move(store);
    shown_mik_ = std::move(mik);
  }
  return shown_;
}

ordered_json CatalogueCache::sync_state() {
  const auto db = world_.database();
  const auto signature = rekordbox::db_signature(db);
  if (!signature) throw rekordbox::RekordboxUnavailable(rekordbox::missing_library_text(db));
  {
    std::lock_guard lock(lock_);
    if (sync_ && sync_signature_ == signature) return *sync_;
  }
  // Each audit copies the library into a folder of its own, removed whatever happens.
  const auto parent = world_.workdir().parent_path();
  std::filesystem::create_directories(parent);
  std::string pattern = (parent / "sync-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "dossier de travail impossible");
  }
  const std::filesystem::path folder = pattern;
  struct Remove {
    std::filesystem::path folder;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove{folder};
  ordered_json report;
  {
    const auto copy = rekordbox::snapshot(db, folder);
    const std::string key = rekordbox::master_db_key();
    // A wrong key is the user's to fix: told in French, about their own master.db.
    auto connection = [&] {
      try {
        return rbwrite::open_readonly(copy, key);
      } catch (const base::sql::Error& e) {
        std::throw_with_nested(rekordbox::RekordboxUnavailable(rekordbox::unreadable_library_text(e, db, copy)));
      }
    }();
    const rekordbox::Installation place = rekordbox::installation_of(db);
    tessera::syncstate::AuditOptions options;
    options.settings_file = place.settings;
    options.settings_places = place.settings_places;
    options.share_dir = place.share;
    options.installation = place;
    try {
      report = tessera::syncstate::to_json(tessera::syncstate::audit(connection, place.playlists, options));
    } catch (const base::sql::Error& e) {
      // An empty master.db opens as an empty database and fails at its first table.
      std::throw_with_nested(rekordbox::RekordboxUnavailable(rekordbox::unreadable_library_text(e, db, copy)));
    }
  }
  report["signature"] = tessera::rekordbox::signature_text(signature);
  std::lock_guard lock(lock_);
  sync_ = std::make_shared<const ordered_json>(report);
  sync_signature_ = signature;
  return report;
}

energy_store::MikEnergies mik_levels(tessera::enrichment::MikSongs& mik) {
  energy_store::MikEnergies energies;
  try {
    const auto songs = mik.get();  // kept alive through the loop
    for (const auto& [path, song] : *songs) {
      if (song.energy != 0.0) energies.insert_or_assign(path, song.energy);
    }
  } catch (const std::exception&) {
    energies = {};  // an unreadable database leaves the catalogue without its levels
  }
  return energies;
}

}  // namespace services
