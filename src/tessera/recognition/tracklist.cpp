/*
 * Folds recognition hits into track entries in one pass over the matches sorted by offset, then
 * gives the finished entries their declared titles in a second pass. Two hits name one track by
 * equal keys or, failing that, by equal normalised title and artist. The fold looks only at the
 * latest entry, so a track that returns after another one opens a new entry: A, B, A gives three.
 */
#include "tessera/recognition/tracklist.hpp"

#include <algorithm>
#include <cstdlib>

#include "tessera/cleaner/remix.hpp"
#include "tessera/mix/config.hpp"
#include "tessera/online/sources.hpp"

namespace tessera::recognition::tracklist {
namespace {

// The text's normalised words, sorted and joined by blanks: a comparison form only.
std::string joined_words(std::string_view text) {
  std::string out;
  for (const auto& word : sources::words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> identity(const models::RecognitionHit& hit) {
  auto title = joined_words(sources::base_title(hit.title));
  auto artist = joined_words(sources::main_artist(hit.artist));
  if (title.empty() || artist.empty()) return std::nullopt;
  return std::make_pair(std::move(title), std::move(artist));
}

bool same_track(const models::RecognitionHit& a, const models::RecognitionHit& b) {
  if (a.key == b.key) return true;
  const auto first = identity(a);
  // Two empty optionals compare equal, so without the test on `first` any two hits lacking an
  // identity would pass as one track.
  return first && first == identity(b);
}

std::vector<models::TrackEntry> build_tracklist(const std::vector<models::RecognitionHit>& hits, int spacing,
                                                const std::vector<models::DeclaredTrack>& declared) {
  std::vector<models::RecognitionHit> matches;
  for (const auto& hit : hits) {
    if (hit.is_match()) matches.push_back(hit);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  // Widened before the product so that it cannot overflow an int. If MAX_GAP_SAMPLES were 1, a
  // spacing of 30 would give 60: a hit 60 s after the last one still joins, one at 61 s does not.
  const std::int64_t max_gap = static_cast<std::int64_t>(spacing) * (config::MAX_GAP_SAMPLES + 1);
  std::vector<models::TrackEntry> entries;
  std::vector<models::RecognitionHit> firsts;
  std::int64_t last_offset = 0;
  for (const auto& hit : matches) {
    // Compared with the entry's first hit, whose facts it carries, while the gap runs from its
    // last hit, so a long track can grow well past max_gap.
    if (!entries.empty() && same_track(firsts.back(), hit) && hit.offset - last_offset <= max_gap) {
      auto& entry = entries.back();
      ++entry.hit_count;
      entry.end = hit.offset + config::SAMPLE_LENGTH_SECONDS;
      last_offset = hit.offset;
      continue;
    }
    models::TrackEntry entry{
        .index = static_cast<std::int64_t>(entries.size()) + 1,
        .start = hit.offset,
        .end = hit.offset + config::SAMPLE_LENGTH_SECONDS,
        .title = hit.title,
        .artist = hit.artist,
        .album = hit.album,
        .label = hit.label,
        .year = hit.year,
        .genre = hit.genre,
        .cover_url = hit.cover_url,
        .shazam_url = hit.shazam_url,
        .preview_url = hit.preview_url,
        .hit_count = 1,
        .remix = remix::parse_remix(hit.title),
        .engine = hit.engine,
        .speed = hit.speed,
    };
    entries.push_back(std::move(entry));
    firsts.push_back(hit);
    last_offset = hit.offset;
  }
  for (auto& entry : entries) {
    const models::DeclaredTrack* best = nullptr;
    std::int64_t best_distance = 0;
    for (const auto& line : declared) {
      const auto distance = std::llabs(line.start - entry.start);
      if (distance > config::DECLARED_MATCH_TOLERANCE) continue;
      // The strict comparison keeps the line listed first when two are equally near.
      if (!best || distance < best_distance) {
        best = &line;
        best_distance = distance;
      }
    }
    if (best) entry.declared_title = best->title;
  }
  return entries;
}

}  // namespace tessera::recognition::tracklist
