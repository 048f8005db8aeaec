#include "tessera/intake/ranking.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <unordered_map>
#include <vector>

#include "base/jsontext.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/quillmarsh/recognition.hpp"

namespace tessera::intake::ranking {

namespace {

using Json = nlohmann::ordered_json;

// The id a record of the blend goes by: its text, or the JSON text of another value.
std::string id_of(const Json& record) {
  const auto found = record.find("playlist_id");
  if (found == record.end()) return "null";
  return found->is_string() ? found->get<std::string>() : base::jsontext::dump(*found, {});
}

using base::jsontext::text_member;

// The service's record, or nothing when it failed (its reason then in the row).
std::optional<CloudTrack> ask_cloud(Row& row, const rekordbox::Library& library, const std::set<std::string>& targets,
                                    const World& world) {
  if (!world.cloud) return std::nullopt;
  std::map<std::string, std::string> names;
  for (const auto& playlist : library.playlists) names.insert_or_assign(playlist.id, playlist.name);
  try {
    return world.cloud(row.artist, row.title, library.memberships, targets, names);
  } catch (const compte::CompteErreur& e) {
    row.cloud_error = e.what();
  } catch (const std::exception& e) {
    row.cloud_error = "Quillmarsh n'a pas répondu (" + kind_of(e) + ").";
  }
  return std::nullopt;
}

// A recognised track's facts stand in for the file's; its genre only fills an empty one.
void take_cloud_facts(Row& row, const CloudTrack& record) {
  if (record.bpm != 0.0) {
    row.bpm = record.bpm;
    row.bpm_source = "Quillmarsh";
  }
  if (!record.key.empty()) {
    row.key = record.key;
    row.key_source = "Quillmarsh";
  }
  if (record.energy != 0) {
    row.energy = record.energy;
    row.energy_source = "Quillmarsh";
  }
  if (!record.style.empty() && row.genre.empty()) {
    row.genre = record.style;
    row.genre_confidence = "sûre";
    row.genre_source = "Quillmarsh";
  }
}

// The service's playlists in the form the blend reads.
Json service_playlists(const std::vector<CloudPlaylist>& playlists) {
  Json out = Json::array();
  for (const auto& playlist : playlists) {
    out.push_back(Json{{"playlist_id", playlist.playlist_id},
                       {"name", playlist.name},
                       {"morceaux", playlist.tracks},
                       {"sets", playlist.sets},
                       {"exemple", playlist.example}});
  }
  return out;
}

// The local proposals and the service's playlists blended, best first, with whether the
// first one is sure. The blend reads each local proposal's id and share, keeps the last
// one of an id, and brings in the service's other playlists.
std::pair<std::vector<Suggestion>, bool> blended(const std::vector<Suggestion>& locals,
                                                 const std::vector<CloudPlaylist>& service,
                                                 const std::pair<double, double>& thresholds) {
  std::vector<Json> records;
  std::unordered_map<std::string, const Suggestion*> by_id;
  for (const auto& local : locals) {
    records.push_back(Json{{"playlist_id", local.playlist_id}, {"share", local.share}});
    by_id[local.playlist_id] = &local;
  }
  const auto ranking =
      quillmarsh::classer(records, service_playlists(service), {thresholds.first, thresholds.second});
  std::vector<Suggestion> out;
  for (const auto& record : ranking.propositions) {
    Suggestion suggestion;
    if (const auto found = by_id.find(id_of(record)); found != by_id.end()) {
      suggestion = *found->second;
    } else {
      suggestion.playlist_id = id_of(record);
      suggestion.name = text_member(record, "name");
      suggestion.neighbours = 0;
    }
    suggestion.blend = Blend{record.at("qm_morceaux").get<std::int64_t>(), record.at("qm_sets").get<std::int64_t>(),
                             record.at("qm_exemple").get<std::string>(), record.at("score").get<double>()};
    out.push_back(std::move(suggestion));
  }
  return {std::move(out), ranking.sure};
}

}  // namespace

void rank(Row& row, const rekordbox::Library& library, const std::set<std::string>& targets, const World& world) {
  std::vector<CloudPlaylist> service;
  if (auto record = ask_cloud(row, library, targets, world)) {
    service = std::move(record->playlists);
    record->playlists.clear();
    row.cloud = *record;
    if (record->recognised) {
      take_cloud_facts(row, *record);
      row.suggestions = proposer_playlists(row, library, targets);
    }
  }
  auto [ranked, sure] = blended(row.suggestions.value_or(std::vector<Suggestion>{}), service, world.thresholds());
  const rekordbox::PlaylistIndex index(library);
  for (auto& proposal : ranked) {
    if (!proposal.folder) proposal.folder = index.folder_of(proposal.playlist_id);
  }
  const std::string first = ranked.empty() ? std::string() : ranked.front().playlist_id;
  if (ranked.size() > 4) ranked.resize(4);
  row.suggestions = std::move(ranked);
  row.verdict = std::string(sure ? VERDICT_SURE : VERDICT_CHECK);
  row.playlist_id = first;
  row.proposed = first;
}

}  // namespace tessera::intake::ranking
