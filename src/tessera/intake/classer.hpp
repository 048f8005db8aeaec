// classer (ranking of filing proposals): blends a new track's local playlist suggestions
// with the playlists the cloud service names for it, scores each, and says whether the
// first one is sure enough to be taken without a look.
// Called by the intake scan's per-file step (through the intake routes' classer step).
// Thread-safety: a pure function of its arguments.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace tessera::intake {

using Json = nlohmann::ordered_json;

// Weights of the local share and of the cloud's track count in a blended score.
inline constexpr double LOCAL_WEIGHT = 0.55;
inline constexpr double CLOUD_WEIGHT = 0.45;
// A first proposal is backed by the neighbours when its share reaches this.
inline constexpr double BACKED_SHARE = 0.2;

// (the proposals best first, sure). `locales`: local suggestions ({"playlist_id", "share",
// ...}); `qm_playlists`: the cloud's playlists ({"playlist_id", "name", "morceaux", "sets",
// "exemple"}), nothing when the service gave none; `seuils`: (threshold, lead). Each
// proposal keeps its members and gains "qm_morceaux", "qm_sets", "qm_exemple" and "score"
// (three decimals); a playlist only the cloud names starts as {"playlist_id", "name",
// "share": 0.0, "examples": [], "voisins": 0}. The inputs are not changed.
// Throws nlohmann::json::exception for members of the wrong kind.
std::pair<std::vector<Json>, bool> classer(const std::vector<Json>& locales,
                                           const std::optional<std::vector<Json>>& qm_playlists,
                                           std::pair<double, double> seuils);

}  // namespace tessera::intake
