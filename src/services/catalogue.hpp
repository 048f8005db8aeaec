// The catalogue of the whole collection as the collection manager shows it: read from the
// library and cached by its change signature, with the energy levels of Mixed In Key and
// of the estimate store laid over its tracks; and the sync-state audit of the library,
// cached the same way. The collection manager builds one on its seams; its routes, the
// studio, the catalogue files and the desktop's sync read the catalogue through it.
// Thread-safety: one lock guards both caches, held across a new read and the overlay, so
// concurrent callers get the same catalogue. A Catalog handed out is never changed
// afterwards: the overlay builds a new one when the estimates or Mixed In Key's levels
// change.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tessera/analysis/energy_store.hpp"
#include "tessera/enrichment/mik_songs.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

using tessera::manage::Catalog;

// What the catalogue reads; every member is required.
struct CatalogueWorld {
  std::function<std::filesystem::path()> database;  // master.db
  std::function<std::filesystem::path()> workdir;   // the catalogue's snapshot folder
  std::function<Catalog(const std::filesystem::path& db, const std::filesystem::path& workdir)> read_catalog;
  std::function<nlohmann::ordered_json()> load_store;       // the estimate store
  std::function<tessera::energy_store::MikEnergies()> mik;  // Mixed In Key's levels by path
};

class CatalogueCache {
 public:
  explicit CatalogueCache(CatalogueWorld world);

  // The catalogue with the energy overlay. Reads the library again only when its change
  // signature differs from the cached one. Throws RekordboxUnavailable: the text of
  // rekordbox::missing_library_text(db) without master.db, and the reader's
  // "Base Rekordbox introuvable : ..." or "Base Rekordbox illisible : ..."; a failed read
  // keeps the previous catalogue and signature.
  std::shared_ptr<const Catalog> current();

  // The sync-state audit of a private copy of the library, with its "signature"; made
  // again only when the library's signature changed. Throws RekordboxUnavailable without
  // master.db; other failures pass, caching nothing and leaving no work folder.
  nlohmann::ordered_json sync_state();

 private:
  const CatalogueWorld world_;
  std::mutex lock_;
  std::optional<tessera::rekordbox::Signature> signature_;
  std::shared_ptr<const Catalog> read_;   // as read from the library
  std::shared_ptr<const Catalog> shown_;  // read_ with the overlay of the inputs below
  std::optional<nlohmann::ordered_json> shown_store_;
  std::optional<tessera::energy_store::MikEnergies> shown_mik_;
  std::optional<tessera::rekordbox::Signature> sync_signature_;
  std::shared_ptr<const nlohmann::ordered_json> sync_;
};

// Mixed In Key's levels of the songs `mik` holds (those with a level); none when its
// database cannot be read.
tessera::energy_store::MikEnergies mik_levels(tessera::enrichment::MikSongs& mik);

}  // namespace services
