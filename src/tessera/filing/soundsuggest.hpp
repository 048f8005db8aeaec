// soundsuggest (sound-neighbour suggestions): where a track belongs judged by the tracks
// that sound most like it. Its nearest neighbours in the sound index that sit in target
// playlists vote for those playlists (suggest), or for the folders that hold them, named
// as a music style (guess_style, style_of_folder).
// Callers: the rekordbox web API's filing suggestions, the reliability measure (in its
// worker processes too), the collection advisor and the genre guess of the enrichment jobs.
// Thread-safety: pure functions over an immutable index and library; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace tessera::soundsuggest {

inline constexpr std::size_t NEIGHBOURS = 15;   // neighbours in target playlists counted
inline constexpr double MIN_SIMILARITY = 0.85;  // a neighbour weighs its similarity above this
inline constexpr double MIN_SHARE = 0.4;        // least share of a style guess; half of it caps suggest
inline constexpr double PROBABLE_SHARE = 0.6;   // from this share a style guess is "probable"
inline constexpr std::size_t MAX_SUGGESTIONS = 3;
inline constexpr std::size_t MAX_EXAMPLES = 3;

struct SoundSuggestion {
  std::string playlist_id;
  double share = 0.0;                 // its vote / every vote, 3 decimals
  std::vector<std::string> examples;  // up to 3 titles (or ids) of its neighbours, nearest first
  double similarity = 0.0;            // mean similarity of its counted neighbours, 3 decimals
  bool operator==(const SoundSuggestion&) const = default;
};

struct StyleGuess {
  std::string genre;       // the style of the winning family
  std::string family;      // that family's name as stored (a folder, or a playlist)
  double share = 0.0;      // 2 decimals
  std::size_t neighbours = 0;
  std::string confidence;  // "probable" or "estimation"
  bool operator==(const StyleGuess&) const = default;
};

// The style a folder or playlist name names, or "": an exact style word after case
// folding, "_" as a blank and blanks collapsed, else the first style word (longest first)
// found in it as a whole word.
std::string style_of_folder(std::string_view name);

// The target playlists of the track's sound neighbours, best first (see the module
// comment). `limite` caps the list and drops shares under MIN_SHARE / 2; without it every
// playlist met is listed, weight 0 included. Playlists of `already_in` are left out but
// their votes count in the total. Empty for a track the index lacks or when no vote weighs.
std::vector<SoundSuggestion> suggest(const anlz::SoundIndex& index, const rekordbox::Library& library,
                                     const std::set<std::string>& targets, const std::string& track_id,
                                     std::size_t k = NEIGHBOURS, const std::set<std::string>& already_in = {},
                                     std::optional<std::size_t> limite = MAX_SUGGESTIONS);

// suggest from the track's neighbours already found: `neighbours` as
// index.neighbours(track_id, 3 * k) gives them (empty for a track the index lacks), so
// that a caller with many tracks finds them all in one pass (neighbours_of_each).
std::vector<SoundSuggestion> suggest_among(const std::vector<std::pair<std::string, double>>& neighbours,
                                           const rekordbox::Library& library, const std::set<std::string>& targets,
                                           std::size_t k = NEIGHBOURS, const std::set<std::string>& already_in = {},
                                           std::optional<std::size_t> limite = MAX_SUGGESTIONS);

// The style of the family (parent folder, else the playlist's own name) that gathers the
// most of the neighbours' weight; nothing when no vote weighs, when the winner names no
// style or gathers less than MIN_SHARE.
std::optional<StyleGuess> guess_style(const anlz::SoundIndex& index, const rekordbox::Library& library,
                                      const std::set<std::string>& targets, const std::string& track_id,
                                      std::size_t k = NEIGHBOURS);

}  // namespace tessera::soundsuggest
