/*
 * Turns the recognition models into JSON objects whose members keep the order in which they are
 * inserted here. The remix and declared-track helpers supply nested objects, while the exported
 * functions build one flat object each and place the nested parts in it. Each call reads its
 * argument and returns a fresh value, so no state is shared between calls.
 */
#include "tessera/recognition/analyzer.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace tessera::recognition::analyzer {

namespace {

using nlohmann::ordered_json;

ordered_json remix_form(const models::RemixInfo& r) {
  // Each inner pair starts with a string, which is what makes nlohmann read the nested braces as
  // an object; a first element of another kind would turn the result into an array of arrays.
  return {{"is_remix", r.is_remix}, {"remix_label", r.remix_label}, {"remixer", r.remixer}, {"base_title", r.base_title}};
}

ordered_json declared_form(const models::DeclaredTrack& t) {
  return {{"start", t.start}, {"title", t.title}, {"source", t.source}, {"artist", t.artist}, {"end", t.end}};
}

}  // namespace

ordered_json entry_form(const models::TrackEntry& e) {
  // Built from an explicit empty array so that no confirmation gives [] rather than null.
  auto confirmations = ordered_json::array();
  for (const auto& source : e.confirmed_by) confirmations.push_back(source);
  ordered_json d = ordered_json::object();
  d["index"] = e.index;
  d["start"] = e.start;
  d["end"] = e.end;
  d["title"] = e.title;
  d["artist"] = e.artist;
  d["album"] = e.album;
  d["label"] = e.label;
  d["year"] = e.year;
  d["genre"] = e.genre;
  d["cover_url"] = e.cover_url;
  d["shazam_url"] = e.shazam_url;
  d["preview_url"] = e.preview_url;
  d["hit_count"] = e.hit_count;
  d["remix"] = remix_form(e.remix);
  d["declared_title"] = e.declared_title;
  d["engine"] = e.engine;
  d["speed"] = e.speed;
  d["confirmed_by"] = std::move(confirmations);
  d["note"] = e.note;
  return d;
}

ordered_json metadata_form(const models::MixMetadata& meta) {
  // Starting from an explicit array keeps declared_tracks a list, [] and not null, when the mix
  // declares no track.
  auto declared = ordered_json::array();
  for (const auto& track : meta.declared_tracks) declared.push_back(declared_form(track));
  ordered_json d = ordered_json::object();
  d["url"] = meta.url;
  d["title"] = meta.title;
  d["uploader"] = meta.uploader;
  d["duration"] = meta.duration;
  d["thumbnail"] = meta.thumbnail;
  d["webpage_url"] = meta.webpage_url;
  d["extractor"] = meta.extractor;
  d["media_id"] = meta.media_id;
  d["declared_tracks"] = std::move(declared);
  return d;
}

ordered_json source_form(const sources::Source& s) {
  ordered_json out = ordered_json::object();
  out["provider"] = s.provider;
  out["title"] = s.title;
  out["artist"] = s.artist;
  out["url"] = s.url;
  out["preview_url"] = s.preview_url;
  out["duration"] = s.duration;
  out["score"] = s.score;
  out["playable"] = s.playable;
  return out;
}

}  // namespace tessera::recognition::analyzer
