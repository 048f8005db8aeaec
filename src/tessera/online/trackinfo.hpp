// The release facts of a track found online (album, year, label, genre, where they were
// found) and the confidence words that grade a merged year and genre.
// Built by the store providers (lookup.hpp, catalogs.hpp), merged by lookup::reconcile,
// read by the cleaner's lookup, the refinement of one track and the enrichment jobs.
// Thread-safety: a value; share freely.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::lookup {

// A year and the name of its source, always in this order: (year text, source name).
using YearPair = std::pair<std::string, std::string>;

struct TrackInfo {
  std::string album;
  std::string year;  // text, normally four digits; may be empty
  std::string label;
  std::string genre;
  std::string source;  // "Beatport", "Traxsource", "Discogs", "Deezer", "iTunes"; may be empty when merged
  std::string url;
  // Filled by the reconciliation only.
  std::string year_source{};
  std::string year_confidence{};
  std::vector<YearPair> year_sources{};  // sorted by year, then source name
  std::string genre_confidence{};

  bool operator==(const TrackInfo&) const = default;
};

inline constexpr std::string_view SURE = "sûre";
inline constexpr std::string_view PROBABLE = "probable";
inline constexpr std::string_view ESTIMATE = "estimation";
inline constexpr std::string_view APPROXIMATE = "approximative";

}  // namespace tessera::lookup
