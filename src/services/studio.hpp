// The set studio's object, one per application: the world it reaches (the running program's for
// every member left empty), its preview sessions (services/studio_sessions.hpp) and its
// cache of collection indexes (services/studio_indexes.hpp) over its sources
// (services/studio_sources.hpp). The cloud's next-track rows default to the product's
// cloud with the process account.
// Callers: the studio's route groups (api/studio_api.hpp, api/studio_wave.hpp) take the
// application's (AppState::studio) or a test's, and hand it to the waveform overviews
// (services/studio_waveforms.hpp); tests make their own.
// Thread-safety: the session table's re-entrant lock (lock()) guards the index cache too;
// it is held while an index is built and while a session is stored or read. A session's
// track list is never changed once stored, so it may be read after the lock is released.
// The world is set once at construction and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/studio_indexes.hpp"
#include "services/studio_sessions.hpp"
#include "services/studio_sources.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/studio/studio.hpp"
#include "tessera/studio/studio_sets.hpp"
#include "tessera/studio/suggestions.hpp"

namespace tessera::compte {
class Compte;
}

namespace services {

class Collection;  // services/collection.hpp

// A failed call to the product's cloud service (the studio answers 502 with its French text).
struct CloudFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the studio reaches; empty members are the running program's.
struct StudioWorld {
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  std::function<std::filesystem::path()> store;       // APP_SUPPORT_DIR / "studio-playlists.sqlite3"
  // The collection in use (its library and own writes); null: one of the studio's own over
  // database().
  std::shared_ptr<Collection> collection{};
  // The collection manager's catalogue (Manager::current_catalog); empty: a catalogue of
  // the studio's own over database(), without Mixed In Key's levels.
  std::function<std::shared_ptr<const tessera::manage::Catalog>()> catalog;
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;  // the collection's
  std::function<std::int64_t(std::string_view kind)> limit;                     // the manager's write limits
  tessera::rbbatch::World batch_world{};                                        // seams of the publication's batch
  LexiconSource lexicon{};  // each empty member: services::lexicon_source()'s, over a cache of its own
  // The cloud's rows after (artist, title); throws CloudFailure. Empty: the product's
  // cloud with `compte`.
  std::function<std::vector<tessera::studio::CloudRow>(const std::string& artist, const std::string& title)>
      cloud_after;
  std::shared_ptr<tessera::compte::Compte> compte;  // the default cloud_after's account; empty: COMPTE()
};

// A session just stored: its token and what the page is shown of it.
struct KeptSet {
  std::string token;
  std::int64_t total = 0;
  std::shared_ptr<const std::vector<tessera::studio::StudioTrack>> tracks;
};

// The studio's state; one per application (AppState::studio, over the application's
// sessions), tests make their own. Its sessions are `sessions`, a table of its
// own when null.
class Studio {
 public:
  explicit Studio(StudioWorld world = {}, std::shared_ptr<PreviewSessions> sessions = nullptr);

  // The lock of the cache, the session table and the sessions.
  std::recursive_mutex& lock() { return sessions_->lock(); }

  // The revision of a source ("lexicon", else rekordbox). Never throws for a missing database.
  StudioIndexes::Revision signature(const std::string& source);
  // The tracks of a source and playlist (empty: the whole library), in source order.
  // Throws Invalid for a rekordbox playlist that is not a plain playlist of the catalogue,
  // RekordboxUnavailable and SourceUnavailable.
  std::vector<tessera::studio::TrackInput> rows(const std::string& source, const std::string& playlist);
  // The cached or newly built index of the rule's source and playlist with its revision.
  // Caller holds lock(). Throws what rows throws and Invalid("La collection vient de
  // changer. Actualise la sélection.") when the source moved during the build.
  std::pair<StudioIndexes::Revision, std::shared_ptr<tessera::studio::CollectionIndex>> index_of(
      const tessera::studio::Rule& rule);
  // Stores a new session of the rule's source with these tracks, the selection's total,
  // the source's revision and the saved set it belongs to; returns its token and content.
  // Caller holds lock().
  KeptSet keep(const tessera::studio::Rule& rule, std::int64_t total, std::vector<tessera::studio::StudioTrack> tracks,
               StudioIndexes::Revision revision, std::optional<SavedLink> saved = std::nullopt);
  // The session of a token; throws Invalid("Cet aperçu a expiré. Actualise la sélection.").
  // Caller holds lock().
  std::shared_ptr<PreviewSession> snapshot(const std::string& token);

  // The M3U8 document of a session's set; throws Invalid.
  std::string m3u_bytes(const std::string& token);

  // How many indexes are cached and how many were built since the start (for tests).
  std::size_t cached_indexes();
  std::size_t indexes_built() const { return indexes_.built(); }

  // Every member filled.
  const StudioWorld& world() const { return world_; }

 private:
  StudioWorld world_;
  std::shared_ptr<PreviewSessions> sessions_;
  StudioIndexes indexes_;
};

}  // namespace services
