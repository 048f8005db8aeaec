// The ranking of a new file's proposals, the last step of its row in a scan: the cloud
// service's record of the track (public edition), whose tempo, key, energy and style stand
// in for the file's own and bring fresh proposals when the service recognises it; then the
// local proposals blended with the service's playlists (quillmarsh::classer), at most four
// kept, folders named, the first one proposed and a verdict given.
// Uses the cloud service's blend (tessera/quillmarsh) and its account errors
// (tessera/compte). Called by the scan's workers, once per new file describe could read.
// Thread-safety: no state; the World's callables are called from several threads at once
// (the scan serialises the cloud requests itself).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tessera/intake/row.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::intake::ranking {

inline constexpr std::string_view VERDICT_SURE = "sûr";
inline constexpr std::string_view VERDICT_CHECK = "à vérifier";

// The cloud service's record of a new track (artist, title, the library's memberships,
// the targets, playlist names by id), as quillmarsh::nouveau gives it. Throws
// compte::CompteErreur when the service refuses or cannot be reached.
using CloudQuery = std::function<CloudTrack(const std::string& artist, const std::string& title,
                                            const playlists::MembershipMap& memberships,
                                            const std::set<std::string>& targets,
                                            const std::map<std::string, std::string>& names)>;

// What the ranking asks of the world.
struct World {
  // The cloud service's record; empty in the personal edition, which asks nothing.
  CloudQuery cloud{};
  // rangement::seuils: the lowest score of a sure first proposal and its lead over the
  // second. Required.
  std::function<std::pair<double, double>()> thresholds;
};

// Ranks the proposals of `row` in place. A failed cloud request leaves its reason in
// `cloud_error` ("Quillmarsh n'a pas répondu (<kind>)." when it is no CompteErreur), the
// record less its playlists goes to `cloud`; then `suggestions`, `verdict`, `playlist_id`
// and `proposed` are set. Throws what the proposals or `thresholds` throw.
void rank(Row& row, const rekordbox::Library& library, const std::set<std::string>& targets, const World& world);

}  // namespace tessera::intake::ranking
