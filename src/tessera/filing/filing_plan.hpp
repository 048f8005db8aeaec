// The filing the user chose on the filing page turned into what one write into rekordbox
// takes: the tracks of each playlist, and the choices past what one filing takes.
// Callers: the rekordbox routes' filing, which writes the plan and notes the proposals the
// user did not follow. Thread-safety: filing_plan is pure; note_proposals writes the
// corrections file as noter does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rangement {

// One track the user filed into a playlist, with the playlist the page proposed for it
// (empty: none was proposed).
struct FilingChoice {
  std::string track_id;
  std::string playlist_id;
  std::string proposee;
  bool operator==(const FilingChoice&) const = default;
};

struct FilingPlan {
  // Playlist id -> its tracks in the order chosen; the playlists in the order of their
  // first choice, as the page sent them.
  base::OrderedMap<std::vector<std::string>> playlists;
  // The choices past the first `most`, in their order: left for the next filing.
  std::vector<FilingChoice> left_out;
};

// The plan of the first `most` choices; the others are left out. A track chosen twice for
// one playlist is listed twice (the write decides what a repeated track does).
FilingPlan filing_plan(const std::vector<FilingChoice>& choices, std::size_t most);

// Records, for each of the first `most` choices that came with a proposal, that the user
// filed its track there (noter: nothing is recorded when the proposal was followed). Every
// choice's track must be one of `library`'s. Throws what noter throws.
void note_proposals(const rekordbox::Library& library, const std::vector<FilingChoice>& choices, std::size_t most);

}  // namespace tessera::rangement
