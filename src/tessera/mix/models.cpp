/*
 * Feeds each field of a record through one base::Hasher chain, in declaration order, so records
 * can key hashed containers. Equality is defaulted in the header and compares the same fields, so
 * equal records must give equal hashes. A field added to a record but left out here keeps that
 * rule and only costs more collisions; a field hashed but not compared would break it.
 */
#include "tessera/mix/models.hpp"

#include "base/hashing.hpp"

namespace {

using base::Hasher;

}  // namespace

using namespace tessera::models;

std::size_t std::hash<RemixInfo>::operator()(const RemixInfo& r) const noexcept {
  return base::Hasher().add(r.is_remix).add(r.remix_label).add(r.remixer).add(r.base_title).value();
}

std::size_t std::hash<RecognitionHit>::operator()(const RecognitionHit& r) const noexcept {
  return base::Hasher()
      .add(r.offset).add(r.key).add(r.title).add(r.artist).add(r.album).add(r.label).add(r.year)
      .add(r.genre).add(r.cover_url).add(r.shazam_url).add(r.preview_url).add(r.engine).add(r.speed)
      .value();
}

std::size_t std::hash<DeclaredTrack>::operator()(const DeclaredTrack& r) const noexcept {
  return base::Hasher().add(r.start).add(r.title).add(r.source).add(r.artist).add(r.end).value();
}

std::size_t std::hash<ReferenceList>::operator()(const ReferenceList& r) const noexcept {
  return base::Hasher().add(r.source).add(r.url).add(r.tracks).value();
}

// Passes the nested RemixInfo and the list of confirming sources whole to the hasher, so entries
// differing only there can still get different hashes.
std::size_t std::hash<TrackEntry>::operator()(const TrackEntry& r) const noexcept {
  return base::Hasher()
      .add(r.index).add(r.start).add(r.end).add(r.title).add(r.artist).add(r.album).add(r.label)
      .add(r.year).add(r.genre).add(r.cover_url).add(r.shazam_url).add(r.preview_url).add(r.hit_count)
      .add(r.remix).add(r.declared_title).add(r.engine).add(r.speed).add(r.confirmed_by).add(r.note)
      .value();
}

std::size_t std::hash<MixMetadata>::operator()(const MixMetadata& r) const noexcept {
  return base::Hasher()
      .add(r.url).add(r.title).add(r.uploader).add(r.duration).add(r.thumbnail).add(r.webpage_url)
      .add(r.extractor).add(r.media_id).add(r.declared_tracks)
      .value();
}
