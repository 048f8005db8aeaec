/*
 * Fills in the studio's world once at construction, then answers from it. A source name picks
 * Lexicon or the rekordbox catalogue; the index cache gets its signature and rows through
 * callbacks, and built sets go to the session table, which gives back a token. Sessions and cached
 * indexes share one lock, which cached_indexes takes itself.
 */
#include "services/studio.hpp"

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "services/collection.hpp"
#include "services/catalogue.hpp"
#include "services/own_writes.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/manager/manage_history.hpp"
#include "tessera/quillmarsh/recognition.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace services {

namespace {

using tessera::studio::CloudRow;

// The tracks DJs played after a track, as the cloud client gives them with the account;
// its failures become the studio's CloudFailure (answered 502 or passed over).
std::vector<CloudRow> cloud_rows_after(tessera::compte::Compte& account, const std::string& artist,
                                       const std::string& title) {
  nlohmann::ordered_json lines;
  try {
    lines = tessera::quillmarsh::suite_par_titre(account, artist, title);
  } catch (const tessera::compte::CompteErreur& e) {
    throw CloudFailure(e.what());
  }
  std::vector<CloudRow> rows;
  for (const auto& line : lines) {
    // Entries that aren't objects are skipped, so there may be fewer rows than lines.
    if (!line.is_object()) continue;
    rows.push_back(CloudRow{base::jsontext::text_member(line, "titre"), base::jsontext::text_member(line, "remix"),
                            base::jsontext::text_member(line, "artistes")});
  }
  return rows;
}

// Sets a default only where a member is empty, in an order that matters: the collection is made
// from `database`, the catalogue and library capture `collection`, and `limit` captures
// `backup_dir`. A default moved above what it captures would copy an empty function or a null
// pointer.
StudioWorld filled(StudioWorld w) {
  if (!w.database) w.database = [] { return tessera::rekordbox::REKORDBOX_DB(); };
  if (!w.backup_dir) w.backup_dir = [] { return tessera::rbwrite::BACKUP_DIR(); };
  if (!w.store) w.store = [] { return base::paths::app_support_dir() / "studio-playlists.sqlite3"; };
  if (!w.collection) w.collection = std::make_shared<Collection>(w.database());
  if (!w.catalog) {
    // Outside an application, a catalogue of the studio's own, without Mixed In Key's levels.
    auto catalogue = std::make_shared<CatalogueCache>(CatalogueWorld{
        w.database, [collection = w.collection] { return collection->workdir() / "catalog"; },
        tessera::manage::read_catalog, [] { return tessera::energy_store::load(); },
        [] { return tessera::energy_store::MikEnergies{}; }});
    // The lambda owns the cache, so successive calls share it for as long as this function lives.
    w.catalog = [catalogue] { return catalogue->current(); };
  }
  if (!w.library) w.library = [collection = w.collection] { return collection->library(); };
  // The defaults taken from this one source share its cache; a caller may supply some members and
  // leave the rest.
  const auto lexicon = lexicon_source();
  if (!w.lexicon.signature) w.lexicon.signature = lexicon.signature;
  if (!w.lexicon.tracks) w.lexicon.tracks = lexicon.tracks;
  if (!w.lexicon.sessions) w.lexicon.sessions = lexicon.sessions;
  if (!w.lexicon.resolve) w.lexicon.resolve = lexicon.resolve;
  if (!w.limit) {
    // The backup folder is asked for at each call, not fixed when the studio is made.
    w.limit = [backup = w.backup_dir](std::string_view kind) { return tessera::manage::limit_for(kind, backup()); };
  }
  if (!w.cloud_after) {
    // The process account is made at its first use, not with every studio.
    w.cloud_after = [account = w.compte](const std::string& artist, const std::string& title) {
      return cloud_rows_after(account ? *account : *tessera::compte::COMPTE(), artist, title);
    };
  }
  // Needs the collection settled above: with a null one the batch world would get no note.
  w.batch_world = noting_own_writes(std::move(w.batch_world), w.collection);
  return w;
}

}  // namespace

Studio::Studio(StudioWorld world, std::shared_ptr<PreviewSessions> sessions)
    : world_(filled(std::move(world))),
      sessions_(sessions ? std::move(sessions) : std::make_shared<PreviewSessions>()) {}

// Any name but "lexicon" means rekordbox, here and in rows. The two must agree, or an index would
// be checked against the revision of another source.
StudioIndexes::Revision Studio::signature(const std::string& source) {
  if (source == "lexicon") return world_.lexicon.signature();
  return tessera::rekordbox::signature_text(world_.database());
}

std::vector<tessera::studio::TrackInput> Studio::rows(const std::string& source, const std::string& playlist) {
  if (source == "lexicon") {
    // Lexicon's reader takes the whole library as nullopt, so the empty string is converted first.
    return world_.lexicon.tracks(playlist.empty() ? std::nullopt : std::optional<std::string>(playlist));
  }
  // The pointer returned by catalog() lives until the end of this statement, which keeps the
  // catalogue alive while its rows are copied.
  return catalogue_rows(*world_.catalog(), playlist);
}

// The cache calls these lambdas only during this call and doesn't keep them, so capturing `this`
// is enough.
std::pair<StudioIndexes::Revision, std::shared_ptr<tessera::studio::CollectionIndex>> Studio::index_of(
    const tessera::studio::Rule& rule) {
  return indexes_.index_of(rule, {[this](const std::string& source) { return signature(source); },
                                  [this](const std::string& source, const std::string& playlist) {
                                    return rows(source, playlist);
                                  }});
}

KeptSet Studio::keep(const tessera::studio::Rule& rule, std::int64_t total,
                     std::vector<tessera::studio::StudioTrack> tracks, StudioIndexes::Revision revision,
                     std::optional<SavedLink> saved) {
  auto session = std::make_shared<PreviewSession>();
  session->source = rule.source;
  session->rule = rule;
  session->total = total;
  session->revision = std::move(revision);
  // From here the list is const and shared: the returned KeptSet points to the same vector as the
  // session.
  session->tracks = std::make_shared<const std::vector<tessera::studio::StudioTrack>>(std::move(tracks));
  session->saved = std::move(saved);
  // `session` is copied, not moved, because its track list is still read for the result below.
  std::string token = sessions_->keep(session);
  return KeptSet{std::move(token), total, session->tracks};
}

std::shared_ptr<PreviewSession> Studio::snapshot(const std::string& token) { return sessions_->find(token); }

std::string Studio::m3u_bytes(const std::string& token) {
  // Qualified because the member of the same name hides the free function.
  return services::m3u_bytes(*sessions_, token, world_.database());
}

std::size_t Studio::cached_indexes() {
  std::lock_guard hold(lock());
  return indexes_.size();
}

}  // namespace services
