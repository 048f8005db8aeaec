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

}  // namespace api::rekordbox_forms
