// The route group "lexicon" (URL prefix /api/lexicon, both editions): the catalogue of the
// user's Lexicon library, a paged and searchable track list where every track carries its
// rekordbox counterpart, and the resolution of one Lexicon playlist into rekordbox track
// ids. Also the functions the set studio and the publication to Lexicon call.
// The Lexicon snapshot and the path index of the rekordbox collection are cached together
// in a LexiconCache under one re-entrant lock: the snapshot is read again when the
// signature of main.db and its -wal file changes, the index rebuilt when current_library
// hands out another collection object.
// Thread-safety: every function may be called from any request thread. The cache's lock is
// held for a Lexicon read and an index build; current_library is called before it is
// taken, so it never nests with the collection cache's lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/web.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"
#include "tessera/lexicon/listing.hpp"
#include "tessera/lexicon/local_api.hpp"
#include "tessera/lexicon/matching.hpp"

namespace api {

namespace lexicon_api {

// Where the cache finds Lexicon and rekordbox; empty members are the real ones
// (lexicon::database_path, lexicon::read, services::current_library).
struct World {
  std::function<std::filesystem::path()> database_path;
  std::function<std::shared_ptr<const tessera::lexicon::Snapshot>(const std::filesystem::path&)> read;
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> current_library;
};

// The case-folded searched texts of every track of one snapshot, built once per snapshot.
using FoldedTexts = tessera::lexicon::FoldedTexts;

class LexiconCache {
 public:
  explicit LexiconCache(World world = {});

  // The current snapshot, read again when the signature changed. Throws LexiconUnavailable;
  // a failed read leaves the cached one as it was (never served once its signature moved).
  std::shared_ptr<const tessera::lexicon::Snapshot> library();
  // The path index of the current rekordbox collection; nullptr when it cannot be read
  // (RekordboxUnavailable). Other failures pass.
  std::shared_ptr<const tessera::lexicon::PathIndex> rekordbox_index();
  // The folded texts of `snapshot`, kept for the most recent snapshot asked.
  std::shared_ptr<const FoldedTexts> folded(const std::shared_ptr<const tessera::lexicon::Snapshot>& snapshot);
  std::filesystem::path database_path() const { return world_.database_path(); }

 private:
  World world_;
  std::recursive_mutex lock_;
  std::shared_ptr<const tessera::lexicon::Snapshot> cached_;
  std::optional<tessera::lexicon::Signature> cached_signature_;
  std::shared_ptr<const tessera::rekordbox::Library> rb_library_;
  std::shared_ptr<const tessera::lexicon::PathIndex> rb_paths_;
  std::shared_ptr<const tessera::lexicon::Snapshot> folded_for_;
  std::shared_ptr<const FoldedTexts> folded_;
};

// The process-wide cache with the real world, made at first use.
LexiconCache& process_cache();

// A track reference handed to the publication.
using TrackRef = tessera::lexicon::live::TrackRef;

// JSON forms of the records, in the members' order.
nlohmann::ordered_json track_json(const tessera::lexicon::LexiconTrack& track);
nlohmann::ordered_json playlist_json(const tessera::lexicon::Playlist& playlist);
nlohmann::ordered_json resolution_json(const tessera::lexicon::Resolution& resolution);

}  // namespace lexicon_api

inline constexpr std::string_view kBadPaging = "Pagination invalide.";
inline constexpr std::string_view kPageRange = "Choisis une page de 1 à 200 morceaux.";
inline constexpr std::string_view kForeignTrack = "Un morceau appartient à une autre bibliothèque Lexicon ou a été retiré.";
inline constexpr int kDefaultPage = 40;
inline constexpr int kLargestPage = 200;

// The group, its routes in order: GET /catalog, GET /tracks, GET /playlist/<pid>/resolve.
// Without a cache, the process-wide one.
web::RouteGroup lexicon_bp(std::shared_ptr<lexicon_api::LexiconCache> cache = nullptr);

// For the set studio and the publication; each uses the process-wide cache unless given
// one. Throw LexiconUnavailable when the snapshot cannot be obtained.

// The signature of Lexicon's main database (the one `cache` reads when given); reads
// neither the database nor the cache.
tessera::lexicon::Signature studio_signature(lexicon_api::LexiconCache* cache = nullptr);
// Copies of every track record, or (a playlist id given, an empty one included) of the
// tracks of that playlist's order after its check. Throws LexiconSelection on a refusal.
std::vector<tessera::lexicon::LexiconTrack> studio_tracks(const std::optional<std::string>& pid = std::nullopt,
                                                   lexicon_api::LexiconCache* cache = nullptr);
// The cached snapshot's history sessions themselves (kept alive by the pointer).
std::shared_ptr<const std::vector<std::vector<tessera::lexicon::HistoryEntry>>> studio_sessions(
    lexicon_api::LexiconCache* cache = nullptr);
// One reference per id, in order; LexiconSelection(kForeignTrack) at the first id the
// current snapshot does not hold.
std::vector<lexicon_api::TrackRef> studio_track_refs(const std::vector<std::string>& ids,
                                                     lexicon_api::LexiconCache* cache = nullptr);
// The resolution of the ids; an unreadable rekordbox collection is no failure.
tessera::lexicon::Resolution resolve_tracks(const std::vector<std::string>& ids,
                                            lexicon_api::LexiconCache* cache = nullptr);

}  // namespace api
