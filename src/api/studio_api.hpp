// The set studio's route group "studio" (URL prefix /api/studio) and its shared state: the
// cache of collection indexes (services/studio_indexes.hpp) and the table of preview
// sessions (at most 60, each a built set under a random 32-hex token). Routes, in order: POST /preview, POST /set/<token>/order,
// GET /set/<token>/audio/<int:position>, GET /set/<token>/m3u8, POST /set/<token>/rekordbox,
// GET /rules, POST /rules, DELETE /rules/<rule_id>, POST /set/<token>/save,
// GET /saved/<saved_id>, POST /set/<token>/after/<int:position>, POST /set/<token>/insert.
// The catalogue-file group (api/catalogue_fichiers_api) is nested at /catalogue.
// Sources (services/studio_sources.hpp): the rekordbox collection through the collection
// manager's catalogue; Lexicon DJ through the Lexicon cache (services::lexicon_source); the
// cloud's next-track rows through a seam of World that its own feature fills (empty: no
// rows).
// The sessions themselves are the application's (services/studio_sessions.hpp), where the
// desktop shell asks the M3U8 document of the set on screen.
// Callers: the application mounts the group first; the waveform group
// (api/studio_wave.hpp) reads sessions.
// Thread-safety: the session table's re-entrant lock guards the index cache too; it is
// held while an index is built, across a whole publication, and released by the
// next-track route while it reads the history and asks the cloud. A session's track list
// is never changed once stored, so it may be read after the lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/catalogue_fichiers_api.hpp"
#include "http/web.hpp"
#include "services/studio_indexes.hpp"
#include "services/studio_sessions.hpp"
#include "services/studio_sources.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/studio/studio.hpp"
#include "tessera/studio/studio_sets.hpp"
#include "tessera/studio/suggestions.hpp"

namespace api {

namespace studio_api {

using tessera::studio::Rule;
using tessera::studio::StudioTrack;
// A source's change signature as text; only compared for equality.
using Revision = services::StudioIndexes::Revision;

// A library that cannot be reached (answered 503 with its French text).
using services::SourceUnavailable;
// A failed call to the product's cloud service (answered 502 with its French text).
struct CloudFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What Lexicon DJ's matching of tracks to rekordbox gives, and Lexicon DJ as the studio
// reads it (services::lexicon_source fills it).
using Resolution = services::StudioResolution;
using services::LexiconSource;

// One row of the cloud's tracks played after a track.
using CloudRow = tessera::studio::CloudRow;

// What the studio reaches; empty members are the running program's.
struct World {
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  std::function<std::filesystem::path()> store;       // APP_SUPPORT_DIR / "studio-playlists.sqlite3"
  std::function<std::shared_ptr<const tessera::manage::Catalog>()> catalog;     // current_catalog
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;  // current_library
  std::function<std::int64_t(std::string_view kind)> limit;                     // the manager's write limits
  tessera::rbbatch::World batch_world{};                                        // seams of the publication's batch
  LexiconSource lexicon{};                                                      // empty members: services::lexicon_source()
  // The cloud's rows after (artist, title); throws CloudFailure. Empty: no rows.
  std::function<std::vector<CloudRow>(const std::string& artist, const std::string& title)> cloud_after;
};

using services::PreviewSession;
using services::SavedLink;
using services::StoredSet;

// The studio's state; one per process in the program (program_studio(), over the
// program's sessions), tests make their own. Its sessions are `sessions`, a table of its
// own when null.
class Studio {
 public:
  explicit Studio(World world = {}, std::shared_ptr<services::PreviewSessions> sessions = nullptr);

  // The lock of the cache, the session table and the sessions.
  std::recursive_mutex& lock() { return sessions_->lock(); }

  // The revision of a source ("lexicon", else rekordbox). Never throws for a missing database.
  Revision signature(const std::string& source);
  // The tracks of a source and playlist (empty: the whole library), in source order.
  // Throws Invalid for a rekordbox playlist that is not a plain playlist of the catalogue,
  // RekordboxUnavailable and SourceUnavailable.
  std::vector<tessera::studio::TrackInput> rows(const std::string& source, const std::string& playlist);
  // The cached or newly built index of the rule's source and playlist with its revision.
  // Caller holds lock(). Throws what rows throws and Invalid("La collection vient de
  // changer. Actualise la sélection.") when the source moved during the build.
  std::pair<Revision, std::shared_ptr<tessera::studio::CollectionIndex>> index_of(const Rule& rule);
  // Stores a new session and returns its public form. Caller holds lock().
  nlohmann::ordered_json keep(const Rule& rule, std::int64_t total, std::vector<StudioTrack> tracks, Revision revision,
                              std::optional<SavedLink> saved = std::nullopt);
  // The session of a token; throws Invalid("Cet aperçu a expiré. Actualise la sélection.").
  // Caller holds lock().
  std::shared_ptr<PreviewSession> snapshot(const std::string& token);

  // The M3U8 document of a session's set; throws Invalid.
  std::string m3u_bytes(const std::string& token);

  // How many indexes are cached and how many were built since the start (for tests).
  std::size_t cached_indexes();
  std::size_t indexes_built() const { return indexes_.built(); }

  const World& world() const { return world_; }

 private:
  World world_;
  std::shared_ptr<services::PreviewSessions> sessions_;
  services::StudioIndexes indexes_;
};

// The public form of a track of a session: id, title, artist, genre, bpm, energy, key,
// seconds, transition when the set was ordered, and audio (a local path is known).
nlohmann::ordered_json public_track(const StudioTrack& track);

// The program's studio.
std::shared_ptr<Studio> program_studio();

}  // namespace studio_api

// The group "studio", its routes registered in order on `studio` (the program's when null),
// with the catalogue-file group nested at /catalogue on the seams `catalogue`.
web::RouteGroup studio_bp(std::shared_ptr<studio_api::Studio> studio = nullptr, CatalogueWorld catalogue = {});

}  // namespace api
