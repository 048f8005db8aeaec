#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/rounding.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/sets/mashup.hpp"

namespace tessera::intake {

namespace {

std::string text_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || found->is_null()) return "";
  return found->get<std::string>();
}

// Absent, null, false, zero or an empty text: no value.
bool is_blank(const Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_number() && value.get<double>() == 0.0);
}

template <typename T>
T number_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || is_blank(*found)) return T{};
  return found->get<T>();
}

}  // namespace

playlists::Track sonde(const Json& row) {
  playlists::Track probe;
  probe.id = "new:" + text_member(row, "path");
  probe.title = text_member(row, "title");
  probe.artist = text_member(row, "artist");
  probe.genre = text_member(row, "genre");
  probe.bpm = number_member<double>(row, "bpm");
  probe.energy = number_member<int>(row, "energy");
  probe.year = number_member<int>(row, "year");
  probe.key = text_member(row, "key");
  return probe;
}

std::vector<Json> proposer_playlists(const Json& row, const rekordbox::Library& library,
                                     const std::set<std::string>& targets,
                                     const std::optional<std::vector<Json>>& corrections) {
  const playlists::Track probe = sonde(row);
  std::unordered_map<std::string, std::string> names;
  for (const auto& playlist : library.playlists) names[playlist.id] = playlist.name;
  const rekordbox::PlaylistIndex index(library);

  std::vector<Json> proposals;
  for (const auto& suggestion : playlists::suggest(probe, library.tracks, library.memberships, targets)) {
    std::vector<const playlists::Track*> neighbours;
    for (const auto& id : suggestion.neighbours) {
      if (const auto* track = library.tracks.find(id)) neighbours.push_back(track);
    }
    std::vector<double> gaps;
    if (probe.bpm != 0.0) {
      for (const auto* track : neighbours) {
        if (track->bpm != 0.0) gaps.push_back(std::abs(track->bpm - probe.bpm));
      }
      std::sort(gaps.begin(), gaps.end());
    }
    std::int64_t keyed = 0;
    std::int64_t related = 0;
    if (!probe.key.empty()) {
      for (const auto* track : neighbours) {
        if (track->key.empty()) continue;
        ++keyed;
        if (mashup::key_relation(probe.key, track->key)) ++related;
      }
    }
    const auto name = names.find(suggestion.playlist_id);
    Json proposal = Json::object();
    proposal["playlist_id"] = suggestion.playlist_id;
    proposal["name"] = name != names.end() ? name->second : suggestion.playlist_id;
    proposal["folder"] = index.folder_of(suggestion.playlist_id);
    proposal["share"] = round_half_even(suggestion.share, 2);
    proposal["examples"] = suggestion.examples;
    proposal["voisins"] = neighbours.size();
    proposal["tempo_ecart"] = gaps.empty() ? Json() : Json(round_half_even(gaps[gaps.size() / 2], 1));
    proposal["cles_proches"] = keyed == 0 ? Json() : Json(related);
    proposal["cles_connues"] = keyed;
    proposals.push_back(std::move(proposal));
  }

  const std::vector<Json> adjusted = rangement::ajuster(
      proposals, probe, corrections ? *corrections : rangement::lire_corrections(), &names);
  std::vector<Json> kept;
  for (const auto& proposal : adjusted) {
    if (targets.contains(proposal.at("playlist_id").get<std::string>())) kept.push_back(proposal);
  }
  return kept;
}

}  // namespace tessera::intake
