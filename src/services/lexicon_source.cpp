/*
 * Serves Lexicon data from a cache that is checked at each request rather than expired by time.
 * The snapshot is keyed by file signature, the path index and the folded texts by the identity of
 * the object they were built from. The studio functions take one snapshot from the cache and work
 * on it to the end, so a refresh by another thread cannot change it under them.
 */
#include "services/lexicon_source.hpp"

#include "services/collection.hpp"

namespace services {
namespace {

namespace lexicon = tessera::lexicon;

}  // namespace

LexiconCache::LexiconCache(LexiconWorld world) : world_(std::move(world)) {
  if (!world_.database_path) world_.database_path = lexicon::database_path;
  if (!world_.read) world_.read = lexicon::read;
  if (!world_.current_library) {
    // std::function needs a copyable callable; through the shared_ptr, copies of this lambda share
    // one Collection.
    world_.current_library = [collection = std::make_shared<Collection>()] { return collection->library(); };
  }
}

std::shared_ptr<const lexicon::Snapshot> LexiconCache::library() {
  std::lock_guard guard(lock_);
  const auto path = world_.database_path();
  // Taken before the read: if the file changes meanwhile, the older signature is stored and the
  // next call reads again.
  auto sig = lexicon::signature(path);
  if (!cached_ || sig != cached_signature_) {
    auto fresh = world_.read(path);
    cached_ = std::move(fresh);
    cached_signature_ = std::move(sig);
  }
  return cached_;
}

std::shared_ptr<const lexicon::PathIndex> LexiconCache::rekordbox_index() {
  std::shared_ptr<const tessera::rekordbox::Library> library;
  try {
    library = world_.current_library();
  } catch (const tessera::rekordbox::RekordboxUnavailable&) {
    return nullptr;
  }
  if (!library) return nullptr;
  std::lock_guard guard(lock_);
  // Comparing pointers is enough because rb_library_ keeps the indexed library alive, so a new one
  // cannot reuse its address.
  if (library && library == rb_library_) return rb_paths_;
  rb_paths_ = lexicon::build_index(library);
  rb_library_ = std::move(library);
  return rb_paths_;
}

std::shared_ptr<const FoldedTexts> LexiconCache::folded(const std::shared_ptr<const lexicon::Snapshot>& snapshot) {
  std::lock_guard guard(lock_);
  if (snapshot == folded_for_ && folded_) return folded_;
  folded_ = std::make_shared<const FoldedTexts>(lexicon::folded_texts(*snapshot));
  folded_for_ = snapshot;
  return folded_;
}

lexicon::Signature studio_signature(LexiconCache& cache) { return lexicon::signature(cache.database_path()); }

std::vector<lexicon::LexiconTrack> studio_tracks(const std::optional<std::string>& pid, LexiconCache& cache) {
  const auto snap = cache.library();
  std::vector<lexicon::LexiconTrack> out;
  if (!pid) {
    out.reserve(snap->tracks.size());
    for (const auto& [id, t] : snap->tracks) out.push_back(t);
    return out;
  }
  // Called only for its refusal, which must come before the order is looked up.
  snap->playlist(*pid);
  for (const auto& id : snap->order.at(*pid)) out.push_back(snap->tracks.at(id));
  return out;
}

std::shared_ptr<const std::vector<std::vector<lexicon::HistoryEntry>>> studio_sessions(LexiconCache& cache) {
  auto snap = cache.library();
  // Aliasing constructor: the result points at the sessions but shares ownership of the whole
  // snapshot, so nothing is copied.
  return {snap, &snap->sessions};
}

std::vector<LexiconTrackRef> studio_track_refs(const std::vector<std::string>& ids, LexiconCache& cache) {
  const auto snap = cache.library();
  std::vector<LexiconTrackRef> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    const auto* t = snap->tracks.find(id);
    if (!t) throw lexicon::LexiconSelection(std::string(kForeignTrack));
    out.push_back({t->id, t->lexicon_id, t->path, t->title, t->artist});
  }
  return out;
}

lexicon::Resolution resolve_tracks(const std::vector<std::string>& ids, LexiconCache& cache) {
  const auto snap = cache.library();
  const auto index = cache.rekordbox_index();
  // The local index keeps the bare pointer valid even if another thread rebuilds the cached one;
  // it is null when rekordbox cannot be read.
  return lexicon::resolve(*snap, ids, index.get());
}

}  // namespace services
