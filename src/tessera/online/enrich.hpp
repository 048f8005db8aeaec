// Online enrichment of one catalogue track: the artist and title guessed from the title or
// the file name when the library has no artist, and new genre, year, label and album values
// from the online lookup, as proposal rows the DJ ticks. Nothing is changed here.
// `lookup_info` keeps every online answer (a miss too) for the life of the process, keyed by
// the case-folded artist and title, shared by the enrichment jobs and the intake.
// Callers: the enrichment jobs of the collection manager, the intake's scan workers.
// Thread-safety: any thread; the cache's lock is held for each map operation only, never
// during the online lookup (two threads missing one key both ask; the later answer stays).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/online/trackinfo.hpp"

namespace tessera::enrich {

using lookup::TrackInfo;

// The fields an enrichment can ask for, in their usual order.
inline constexpr std::string_view ENRICH_FIELDS[] = {"genre", "year", "label", "album"};

// The part of a catalogue track that enrichment reads.
struct EnrichmentTrack {
  std::string id;
  std::string artist;
  std::string title;
  std::string path;
  std::string genre;
  std::string label;
  std::string album;
  std::int64_t year = 0;  // 0 when none
};

// A text, or a whole number for a year.
using Value = std::variant<std::string, std::int64_t>;

// One proposed change of one field.
struct ProposalRow {
  std::string field;  // "artist", "title", "genre", "year", "label", "album"
  Value current;
  Value value;
  std::string source;
  std::string confidence;  // "sûre", "probable", "estimation", "approximative" or ""
  std::string detail;
  bool checked = false;

  bool operator==(const ProposalRow&) const = default;
};

// What enrich_one gives: `found` false with `why`; or `found` true with `source`, `url`
// and the rows (possibly none).
struct Result {
  std::string id;
  bool found = false;
  std::string why{};
  std::string source{};
  std::string url{};
  std::vector<ProposalRow> proposals{};

  bool operator==(const Result&) const = default;
};

inline constexpr std::string_view kNoArtist = "artiste introuvable : saisis-le d'abord (double-clic)";
inline constexpr std::string_view kNotFound = "version introuvable dans les catalogues";
inline constexpr std::string_view kGuessedSource = "d'après le titre ou le nom du fichier";

// The online lookup that lookup_info asks on a miss; lookup::find_info by default.
struct World {
  std::function<std::optional<TrackInfo>(const std::string& artist, const std::string& title)> find_info;
};
World real_world();

// The cached answer for (artist, title) in any letter case, asking `world.find_info` with
// the texts unchanged on a miss. A failure of the lookup propagates and is not cached.
std::optional<TrackInfo> lookup_info(const std::string& artist, const std::string& title,
                                     const World& world = real_world());

// Words without a capital letter get their first character in capitals; white space runs
// become single blanks.
std::string titlecase(std::string_view text);

// (artist, title) guessed from a title ("Artist - Title", an audio-file ending dropped) or,
// failing that, from the file name's artist; the artist is empty when none is found.
std::pair<std::string, std::string> guess_name(std::string_view title, std::string_view path);

// The proposals for one track: the guessed artist and title when it has no artist, and the
// online values of `fields` (names of ENRICH_FIELDS; std::invalid_argument for others).
// When no online service could be reached, `why` is lookup::kServicesUnreachable (the
// guessed names are still proposed).
// `only_empty`: only fields the track has empty; `strict`: no "approximative" value.
Result enrich_one(const EnrichmentTrack& track, const std::vector<std::string>& fields, bool only_empty, bool strict,
                  const World& world = real_world());

}  // namespace tessera::enrich
