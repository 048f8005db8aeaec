/*
 * Groups the first choices by playlist for one write, sets the surplus aside, and passes the
 * choices that had a proposal to noter.
 */
#include "tessera/filing/filing_plan.hpp"

#include <algorithm>

#include "tessera/filing/rangement_classement.hpp"

namespace tessera::rangement {

FilingPlan filing_plan(const std::vector<FilingChoice>& choices, std::size_t most) {
  FilingPlan plan;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i >= most) {
      plan.left_out.push_back(choices[i]);
      continue;
    }
    plan.playlists[choices[i].playlist_id].push_back(choices[i].track_id);
  }
  return plan;
}

void note_proposals(const rekordbox::Library& library, const std::vector<FilingChoice>& choices, std::size_t most) {
  // Cuts at `most` as filing_plan does, so a choice left for later is not noted before it is
  // filed.
  for (std::size_t i = 0; i < std::min(choices.size(), most); ++i) {
    if (choices[i].proposee.empty()) continue;
    noter(*library.tracks.find(choices[i].track_id), choices[i].proposee, choices[i].playlist_id);
  }
}

}  // namespace tessera::rangement
