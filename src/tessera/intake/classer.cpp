/*
 * Ranks playlist proposals by joining a local share with the support of cloud playlists, and tells
 * whether the first is clear enough to stand out. Local and cloud proposals are merged by playlist
 * id, scored and sorted, and the verdict is then drawn from the top two. The inputs are copied,
 * not changed.
 */
#include "tessera/intake/classer.hpp"

#include <algorithm>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/rounding.hpp"

namespace tessera::intake {
namespace {

// An absent field and a null one both read as zero; a value of another type makes get throw. The
// two readers below follow the same rule.
double number_or_zero(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0.0;
  return it->get<double>();
}

std::int64_t count_or_zero(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0;
  return it->get<std::int64_t>();
}

std::string text_or_empty(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();
}

}  // namespace

std::pair<std::vector<Json>, bool> classer(const std::vector<Json>& locales,
                                           const std::optional<std::vector<Json>>& qm_playlists,
                                           std::pair<double, double> seuils) {
  // Only the cloud playlists that hold some of the service's linked tracks count.
  std::vector<Json> kept;
  std::map<std::string, Json> kept_by_id;
  std::int64_t total = 0;
  if (qm_playlists) {
    for (const auto& entry : *qm_playlists) {
      // Dropping empty playlists here keeps them out of the total, the merge and the choice of
      // best cloud playlist.
      if (count_or_zero(entry, "morceaux") == 0) continue;
      const std::string id = text_or_empty(entry, "playlist_id");
      kept.push_back(entry);
      kept_by_id.insert_or_assign(id, entry);
      total += count_or_zero(entry, "morceaux");
    }
  }

  // The position map ties an id to its place in the ranking, so a repeated local proposal replaces
  // the earlier one without moving it.
  std::vector<Json> ranked;
  std::map<std::string, std::size_t> position;
  for (const auto& local : locales) {
    const std::string id = text_or_empty(local, "playlist_id");
    if (const auto it = position.find(id); it != position.end()) {
      ranked[it->second] = local;
    } else {
      position.emplace(id, ranked.size());
      ranked.push_back(local);
    }
  }
  for (const auto& entry : kept) {
    const std::string id = text_or_empty(entry, "playlist_id");
    // A playlist already proposed locally gets its cloud figures in the scoring loop, so adding it
    // here would list it twice.
    if (position.count(id)) continue;
    const std::string name = text_or_empty(entry, "name");
    Json only;
    only["playlist_id"] = id;
    only["name"] = name.empty() ? id : name;
    // Without local support, the score rests on the cloud part alone.
    only["share"] = 0.0;
    only["examples"] = Json::array();
    only["voisins"] = 0;
    position.emplace(id, ranked.size());
    ranked.push_back(std::move(only));
  }

  for (auto& proposal : ranked) {
    const std::string id = text_or_empty(proposal, "playlist_id");
    std::int64_t morceaux = 0, sets = 0;
    std::string exemple;
    if (const auto it = kept_by_id.find(id); it != kept_by_id.end()) {
      morceaux = count_or_zero(it->second, "morceaux");
      sets = count_or_zero(it->second, "sets");
      exemple = text_or_empty(it->second, "exemple");
    }
    const double share = number_or_zero(proposal, "share");
    proposal["qm_morceaux"] = morceaux;
    proposal["qm_sets"] = sets;
    proposal["qm_exemple"] = exemple;
    // With no cloud tracks the share is the score, since weighting it would lower it for want of
    // data. Otherwise a playlist with 3 of 12 cloud tracks earns a quarter of CLOUD_WEIGHT on top
    // of its weighted share.
    const double score = total > 0 ? LOCAL_WEIGHT * share +
                                         CLOUD_WEIGHT * static_cast<double>(morceaux) / static_cast<double>(total)
                                   : share;
    // Rounded before sorting, so scores that agree to three decimals tie and the local share
    // decides.
    proposal["score"] = round_half_even(score, 3);
  }

  std::stable_sort(ranked.begin(), ranked.end(), [](const Json& a, const Json& b) {
    const double sa = a["score"].get<double>(), sb = b["score"].get<double>();
    if (sa != sb) return sa > sb;
    return number_or_zero(a, "share") > number_or_zero(b, "share");
  });
  if (ranked.empty()) return {std::move(ranked), false};

  const auto [threshold, lead] = seuils;
  const Json& first = ranked.front();
  const double first_score = first["score"].get<double>();
  const double first_share = number_or_zero(first, "share");
  const std::int64_t first_qm = first["qm_morceaux"].get<std::int64_t>();
  // The first must reach the threshold and beat the second by the given factor: with a lead of 2
  // and a second score of 0.3, it needs 0.6. A lone proposal has just the threshold to meet.
  const bool nette =
      first_score >= threshold && (ranked.size() < 2 || first_score >= lead * ranked[1]["score"].get<double>());
  // When cloud data exists, a clear lead must be backed by both sides.
  const bool appuis = total == 0 || (first_share >= BACKED_SHARE && first_qm >= 1);
  // A second way to a positive verdict, without a clear lead: the top proposal is also the cloud's
  // best, with a local share of a third and two cloud tracks or more.
  bool meme = false;
  if (total > 0) {
    // The cloud's most supported playlist: the first of a tie, in the service's order.
    const Json* best = nullptr;
    for (const auto& entry : kept)
      if (!best || count_or_zero(entry, "morceaux") > count_or_zero(*best, "morceaux")) best = &entry;
    meme = best && text_or_empty(*best, "playlist_id") == text_or_empty(first, "playlist_id") &&
           first_share >= 1.0 / 3.0 && first_qm >= 2;
  }
  // The name first refers into ranked, so the verdict has to be worked out in local flags before
  // the list is moved.
  return {std::move(ranked), (nette && appuis) || meme};
}

}  // namespace tessera::intake
