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

#include "tessera/enrichment/mik_songs.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sets/mashup.hpp"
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

// One sound neighbour of a track.
struct Neighbour {
  std::string id;           // a catalogue track
  double similarity = 0.0;  // three decimals
  double vocal = 0.0;       // its vocal share, two decimals; 0 without one
  bool operator==(const Neighbour&) const = default;
};

// The sound of a known track.
struct Sound {
  std::string id;
  bool has_fingerprint = false;  // the sound index holds it
  std::optional<double> vocal;   // two decimals, 0 without a value; none outside the sound index
  std::optional<anlz::StructureSummary> structure;  // at the catalogue's tempo; none without a phrase structure
  std::vector<Neighbour> neighbours;
  std::size_t indexed = 0;       // tracks in the sound index
  bool operator==(const Sound&) const = default;
};

// One mashup partner of a track.
struct MashupPartner {
  mashup::Match match;              // its score with the long-intro reward
  std::optional<double> vocal;      // as Sound::vocal
  std::optional<mik::MikSong> mik{};  // Mixed In Key's song of its file, by its path or the path it resolves to
  bool operator==(const MashupPartner&) const = default;
};

// The mashup partners of a known track.
struct Mashups {
  std::string id;
  std::optional<double> anchor_vocal;      // as Sound::vocal
  std::optional<mik::MikSong> anchor_mik;  // Mixed In Key's song of the track's own path only
  std::size_t pool = 0;                    // candidates scored
  std::vector<MashupPartner> mashups;      // best first
  std::size_t songs = 0;                   // songs Mixed In Key knows
  bool operator==(const Mashups&) const = default;
};

// A set ordered from chosen tracks, with its French explanation.
struct OrderedSet {
  setbuilder::Result result;
  std::string rationale;  // setbuilder::rationale of its summary
};

// The sound of a known track: its vocal share, phrase structure (at the catalogue's
// tempo) and nearest neighbours (at most `count`, catalogue tracks only, from `playlist`
// when the catalogue has it).
Sound sound_of(const std::string& track_id, const ToolInputs& in, std::size_t count, const std::string& playlist);

// The mashup partners of a known track (at most `count`, best first), among the tracks of
// `playlist` when the catalogue has it, else the whole catalogue. `shift` is the largest
// key shift.
Mashups mashups_for(const std::string& track_id, const ToolInputs& in, std::size_t count, std::int64_t shift,
                    const std::string& playlist, const MikMap& mik);

// The set of the known ids among `ids` (repeats kept, unknown ones dropped), with its
// rationale. The history and sound of `options` are the caller's.
// Throws setbuilder::InvalidShape.
OrderedSet order_set(const std::vector<std::string>& ids, const manage::Catalog& catalog,
                     setbuilder::Options options, bool publique);

// The played pairs of the library's sets: each track and the one played right after it.
setbuilder::History played_pairs(const rekordbox::Library& library);

// The sound terms of a set from `index`: the similarity of two tracks and a track's vocal
// share (none when the index holds none). The terms keep the index alive.
setbuilder::Sound set_sound(std::shared_ptr<const anlz::SoundIndex> index);

}  // namespace tessera::enrichment
