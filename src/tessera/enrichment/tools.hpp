// The collection manager's one-track tools: how a track sounds (fingerprint, vocal share,
// phrase structure and nearest sound neighbours), its mashup partners scored and rewarded
// for a long intro, and the ordering of chosen tracks into a set. Each works on the
// immutable catalogue, library and sound index it is given and writes nothing.
// Callers: the collection manager's routes. Thread-safety: pure over their inputs; the
// sound index and Mixed In Key map are only read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/enrichment/mik_songs.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sets/setbuilder.hpp"
#include "tessera/sound/anlz.hpp"

namespace tessera::enrichment {

inline constexpr std::size_t DEFAULT_COUNT = 20;
inline constexpr std::int64_t MAX_COUNT = 60;
inline constexpr std::int64_t MAX_SHIFT_ALLOWED = 6;
// Intro length from which a partner gains INTRO_BONUS points, in bars.
inline constexpr std::int64_t INTRO_BARS = 8;
inline constexpr std::int64_t INTRO_BONUS = 3;

// What the tools read of one request's world.
struct ToolInputs {
  const manage::Catalog& catalog;
  const rekordbox::Library& library;
  const anlz::SoundIndex& index;
  std::filesystem::path share_root;  // where the analysis files lie
};

// The sound of a known track: "id", "has_fingerprint", "vocal", "structure", "neighbours"
// (at most `count`, catalogue tracks only, from `playlist` when the catalogue has it) and
// "indexed".
nlohmann::ordered_json sound_of(const std::string& track_id, const ToolInputs& in, std::size_t count,
                                const std::string& playlist);

// The mashup partners of a known track: "id", "anchor", "pool", "mashups" (at most
// `count`, best first) and "songs" (the size of `mik`). `shift` is the largest key shift.
nlohmann::ordered_json mashups_for(const std::string& track_id, const ToolInputs& in, std::size_t count,
                                   std::int64_t shift, const std::string& playlist, const MikMap& mik);

// The set of the known ids among `ids` (repeats kept, unknown ones dropped): the builder's
// answer with its "rationale". The history and sound of `options` are the caller's.
// Throws setbuilder::InvalidShape.
nlohmann::ordered_json order_set(const std::vector<std::string>& ids, const manage::Catalog& catalog,
                                 setbuilder::Options options, bool publique);

// The played pairs of the library's sets: each track and the one played right after it.
setbuilder::History played_pairs(const rekordbox::Library& library);

// The sound terms of a set from `index`: the similarity of two tracks and a track's vocal
// share (none when the index holds none). The terms keep the index alive.
setbuilder::Sound set_sound(std::shared_ptr<const anlz::SoundIndex> index);

}  // namespace tessera::enrichment
