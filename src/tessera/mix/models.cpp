#include "tessera/mix/models.hpp"

#include <nlohmann/json.hpp>


#include "base/hashing.hpp"

namespace tessera::models {
namespace {

nlohmann::ordered_json remix_dict(const RemixInfo& r) {
  return {{"is_remix", r.is_remix}, {"remix_label", r.remix_label}, {"remixer", r.remixer}, {"base_title", r.base_title}};
}

nlohmann::ordered_json declared_dict(const DeclaredTrack& t) {
  return {{"start", t.start}, {"title", t.title}, {"source", t.source}, {"artist", t.artist}, {"end", t.end}};
}

}  // namespace

nlohmann::ordered_json TrackEntry::to_dict() const {
  // Built from an explicit empty array so that no confirmation gives [] rather than null.
  auto confirmations = nlohmann::ordered_json::array();
  for (const auto& source : confirmed_by) confirmations.push_back(source);
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["index"] = index;
  d["start"] = start;
  d["end"] = end;
  d["title"] = title;
  d["artist"] = artist;
  d["album"] = album;
  d["label"] = label;
  d["year"] = year;
  d["genre"] = genre;
  d["cover_url"] = cover_url;
  d["shazam_url"] = shazam_url;
  d["preview_url"] = preview_url;
  d["hit_count"] = hit_count;
  d["remix"] = remix_dict(remix);
  d["declared_title"] = declared_title;
  d["engine"] = engine;
  d["speed"] = speed;
  d["confirmed_by"] = std::move(confirmations);
  d["note"] = note;
  return d;
}

nlohmann::ordered_json MixMetadata::to_dict() const {
  auto declared = nlohmann::ordered_json::array();
  for (const auto& track : declared_tracks) declared.push_back(declared_dict(track));
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["url"] = url;
  d["title"] = title;
  d["uploader"] = uploader;
  d["duration"] = duration;
  d["thumbnail"] = thumbnail;
  d["webpage_url"] = webpage_url;
  d["extractor"] = extractor;
  d["media_id"] = media_id;
  d["declared_tracks"] = std::move(declared);
  return d;
}

}  // namespace tessera::models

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
