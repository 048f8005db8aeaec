#include "api/rekordbox_forms.hpp"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace api::rekordbox_forms {

namespace {

using nlohmann::ordered_json;

ordered_json optional_number(const std::optional<std::int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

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

ordered_json profile_json(const tessera::rekordbox::PlaylistProfile& p) {
  ordered_json out = ordered_json::object();
  out["id"] = p.id;
  out["nom"] = p.name;
  out["dossier"] = p.folder;
  out["morceaux"] = p.tracks;
  out["bpm_median"] = optional_number(p.bpm_median);
  out["energie_mediane"] = optional_number(p.energy_median);
  out["annee_mediane"] = optional_number(p.year_median);
  out["styles_principaux"] = p.main_genres;
  return out;
}

}  // namespace api::rekordbox_forms
