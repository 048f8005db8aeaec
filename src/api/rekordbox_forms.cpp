/*
 * Builds the JSON objects of a track and of a proposal; ordered_json keeps the members in the
 * order they are assigned here, so moving a line changes the output.
 */
#include "api/rekordbox_forms.hpp"

#include <nlohmann/json.hpp>

namespace api::rekordbox_forms {

using nlohmann::ordered_json;

ordered_json track_json(const tessera::playlists::Track& t) {
  ordered_json out = ordered_json::object();
  out["id"] = t.id;
  out["title"] = t.title;
  out["artist"] = t.artist;
  out["genre"] = t.genre;
  out["bpm"] = t.bpm;
  out["energy"] = t.energy;
  out["year"] = t.year;
  out["key"] = t.key;
  return out;
}

ordered_json proposal_json(const services::Proposal& p) {
  ordered_json out = ordered_json::object();
  out["playlist_id"] = p.playlist_id;
  out["name"] = p.name;
  out["folder"] = p.folder;
  out["share"] = p.share;
  out["examples"] = p.examples;
  out["sources"] = p.sources;
  if (p.sound_share) out["sound_share"] = *p.sound_share;
  // Left out at 0, so a reader must take a missing appris as 0.
  if (p.appris != 0) out["appris"] = p.appris;
  return out;
}

}  // namespace api::rekordbox_forms
