// Which rekordbox track plays the same audio file as a Lexicon track: an index of the
// rekordbox collection's file paths, the match of one Lexicon track with its fixed order
// of tests, and the resolution of a list of Lexicon tracks into rekordbox track ids.
// Called by the Lexicon catalogue routes and the functions they offer the set studio.
// Thread-safety: pure functions over immutable records; a PathIndex is never changed once
// built and may be shared. Matching reads file statuses (following symbolic links).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessera/lexicon/lexicon_reader.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::lexicon {

// The labels of a verdict, the only values of a track row's "match".
inline constexpr std::string_view kMatchPath = "path";
inline constexpr std::string_view kMatchFileIdentity = "file_identity";
inline constexpr std::string_view kMatchAmbiguous = "ambiguous";
inline constexpr std::string_view kMatchUnmatched = "unmatched";
inline constexpr std::string_view kMatchRekordboxUnavailable = "rekordbox_unavailable";

// The path index of one rekordbox collection. Lists hold ids in the order of the
// collection's paths, each id at most once per list.
struct PathIndex {
  std::unordered_map<std::string, std::vector<std::string>> exact;  // path key -> ids
  std::unordered_map<std::string, std::vector<std::string>> names;  // folded file name -> ids
  std::shared_ptr<const rekordbox::Library> library;                // its paths, shared

  const base::OrderedMap<std::string>& paths() const { return library->paths; }
};

// The index of `library` (one pass over its paths; entries with an empty key or an id that
// is not a track of the collection are skipped).
std::shared_ptr<const PathIndex> build_index(std::shared_ptr<const rekordbox::Library> library);

struct Verdict {
  std::optional<std::string> rekordbox_id;
  std::string_view label;
  bool operator==(const Verdict&) const = default;
};

// The verdict for `track` (nothing for a track the snapshot does not hold) against
// `index` (nothing when the collection cannot be read). A match by path key reads no
// file; otherwise the statuses of the Lexicon file and of the candidates are compared.
Verdict match(const LexiconTrack* track, const PathIndex* index);

// The resolution of a list of Lexicon track ids.
struct Resolution {
  std::vector<std::string> track_ids;  // rekordbox ids of the matched tracks, input order
  std::size_t total = 0;
  std::size_t unmatched = 0;  // no id and a label other than "ambiguous"
  std::size_t ambiguous = 0;
  bool complete = false;  // the collection was readable and every track matched
  bool rekordbox_available = false;
  std::size_t matched() const { return track_ids.size(); }
};

Resolution resolve(const Snapshot& snapshot, const std::vector<std::string>& lexicon_ids, const PathIndex* index);

// The case-folded last component of a path key ("" for "/").
std::string name_key(std::string_view key);

}  // namespace tessera::lexicon
