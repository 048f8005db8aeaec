// The set studio's sources read as its index takes them: the rekordbox collection through
// the collection manager's catalogue, and Lexicon DJ through the Lexicon cache
// (services/lexicon_source.hpp), with Lexicon's failures turned into the studio's.
// Callers: the studio's route group (api/studio_api.hpp) reads its sources here at each
// request and hands them to its index cache (services/studio_indexes.hpp).
// Thread-safety: no state of its own; the Lexicon source is safe from any thread (the
// cache's lock), the catalogue reading shares one catalogue between a few threads of its
// own and returns once they are done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform_words.hpp"
#include "services/lexicon_source.hpp"
#include "services/studio_indexes.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/studio/studio.hpp"
#include "tessera/studio/studio_sets.hpp"

namespace services {

inline constexpr std::string_view kPlaylistGone = "Cette playlist a été déplacée ou supprimée. Choisis une autre source.";
inline constexpr std::string_view kNoLexicon =
    "Aucune bibliothèque Lexicon principale trouvée sur " TESSERA_THIS_COMPUTER ".";

// A library that cannot be reached (the studio answers 503 with its French text).
struct SourceUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What Lexicon DJ's matching of tracks to rekordbox gives.
struct StudioResolution {
  std::vector<std::string> track_ids;  // rekordbox ids of the surely matched tracks, in order
  std::int64_t total = 0, matched = 0, unmatched = 0, ambiguous = 0;
  bool rekordbox_available = false;
  bool complete = false;
};

// Lexicon DJ as the studio reads it. Each member throws SourceUnavailable when the library
// cannot be read and an invalid value for an unusable playlist.
struct LexiconSource {
  std::function<StudioIndexes::Revision()> signature;
  std::function<std::vector<tessera::studio::TrackInput>(const std::optional<std::string>& playlist)> tracks;
  std::function<std::vector<tessera::studio::PlayedSequence>()> sessions;
  std::function<StudioResolution(const std::vector<std::string>& ids)> resolve;
};

// Lexicon DJ read through `cache` (one of its own when null): its snapshot and the
// path index of the rekordbox collection. Lexicon missing or unreadable becomes
// SourceUnavailable with its French text; a refused playlist stays the reader's
// LexiconSelection (an invalid value). The signature is the database's path and the
// stamps of main.db and its -wal file as text ("null" for a missing file).
LexiconSource lexicon_source(std::shared_ptr<LexiconCache> cache = nullptr);

// A Lexicon track as the studio's index takes it, as tessera::studio::track_input takes
// its JSON form: its texts, its numbers read with studio::number, whether a playlist lists
// it, its tags.
tessera::studio::TrackInput input_of(const tessera::lexicon::LexiconTrack& track);
// A catalogue track as the studio's index takes it: its texts, its numbers read with
// studio::number, whether it has entries. The catalogue gives no tags and no
// "energy_estimated".
tessera::studio::TrackInput input_of(const tessera::manage::CatalogTrack& track);

// The tracks of the catalogue's playlist `playlist` in its order (empty: every track, in
// the catalogue's order). Throws tessera::studio::Invalid(kPlaylistGone) for a playlist
// that is not a plain playlist of the catalogue.
std::vector<tessera::studio::TrackInput> catalogue_rows(const tessera::manage::Catalog& catalog,
                                                        const std::string& playlist);

}  // namespace services
