// Lexicon DJ as the application reads it: the snapshot of the user's Lexicon library and
// the path index of the rekordbox collection, cached together in a LexiconCache, and the
// reads the set studio and the publication to Lexicon make through it.
// The snapshot is read again when the signature of main.db and its -wal file changes, the
// index rebuilt when the collection hands out another library object.
// Callers: the Lexicon catalogue routes (api/lexicon_api.hpp), the set studio's Lexicon
// source (services/studio_sources.hpp) and the publication route (api/lexicon_live.hpp),
// all on the one cache of the application's state (services/app_state.hpp).
// Thread-safety: every function may be called from any thread. The cache's re-entrant lock
// is held for a Lexicon read and an index build; the collection is read before it is
// taken, so it never nests with the collection cache's lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/lexicon/lexicon_reader.hpp"
#include "tessera/lexicon/listing.hpp"
#include "tessera/lexicon/local_api.hpp"
#include "tessera/lexicon/matching.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

inline constexpr std::string_view kForeignTrack = "Un morceau appartient à une autre bibliothèque Lexicon ou a été retiré.";

// Where the cache finds Lexicon and rekordbox; empty members are the real ones
// (lexicon::database_path, lexicon::read, the library of a collection of its own over
// REKORDBOX_DB).
struct LexiconWorld {
  std::function<std::filesystem::path()> database_path;
  std::function<std::shared_ptr<const tessera::lexicon::Snapshot>(const std::filesystem::path&)> read;
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> current_library;
};

// The case-folded searched texts of every track of one snapshot, built once per snapshot.
using FoldedTexts = tessera::lexicon::FoldedTexts;

class LexiconCache {
 public:
  explicit LexiconCache(LexiconWorld world = {});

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
  LexiconWorld world_;
  std::recursive_mutex lock_;
  std::shared_ptr<const tessera::lexicon::Snapshot> cached_;
  std::optional<tessera::lexicon::Signature> cached_signature_;
  std::shared_ptr<const tessera::rekordbox::Library> rb_library_;
  std::shared_ptr<const tessera::lexicon::PathIndex> rb_paths_;
  std::shared_ptr<const tessera::lexicon::Snapshot> folded_for_;
  std::shared_ptr<const FoldedTexts> folded_;
};

// A track reference handed to the publication.
using LexiconTrackRef = tessera::lexicon::live::TrackRef;

// For the set studio and the publication, through the application's cache. Throw
// LexiconUnavailable when the snapshot cannot be obtained.

// The signature of the Lexicon main database `cache` reads; reads neither the database
// nor the cache.
tessera::lexicon::Signature studio_signature(LexiconCache& cache);
// Copies of every track record, or (a playlist id given, an empty one included) of the
// tracks of that playlist's order after its check. Throws LexiconSelection on a refusal.
std::vector<tessera::lexicon::LexiconTrack> studio_tracks(const std::optional<std::string>& pid,
                                                          LexiconCache& cache);
// The cached snapshot's history sessions themselves (kept alive by the pointer).
std::shared_ptr<const std::vector<std::vector<tessera::lexicon::HistoryEntry>>> studio_sessions(
    LexiconCache& cache);
// One reference per id, in order; LexiconSelection(kForeignTrack) at the first id the
// current snapshot does not hold.
std::vector<LexiconTrackRef> studio_track_refs(const std::vector<std::string>& ids, LexiconCache& cache);
// The resolution of the ids; an unreadable rekordbox collection is no failure.
tessera::lexicon::Resolution resolve_tracks(const std::vector<std::string>& ids, LexiconCache& cache);

}  // namespace services
