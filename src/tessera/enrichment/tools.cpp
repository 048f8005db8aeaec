/*
 * Serves one-track questions from a catalogue, a library and a sound index, none of which it
 * changes. For mashups, partner turns each catalogue id into scoring input, mashup::suggest ranks
 * the pool, and a second pass opens the analysis files of the kept matches to reward long intros
 * before the final sort. For sets, order_set passes the known tracks to setbuilder::build;
 * set_sound and played_pairs supply sound terms and history that a caller can put in its options.
 * The track id given to sound_of or mashups_for must be in the catalogue, because it is looked up
 * with at().
 */
#include "tessera/enrichment/tools.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/rounding.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/sets/mashup.hpp"

namespace tessera::enrichment {

namespace {

namespace fs = std::filesystem;
using manage::text_of;

// A number, 0 when it is not finite.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }
double number_of(const manage::Cell& cell) { return finite(manage::number_of(cell)); }

// Keeps two absences apart: a track outside the index gives none, while an indexed track without a
// vocal value gives 0.
std::optional<double> vocal_of(const anlz::SoundIndex& index, const std::string& id) {
  if (!index.contains(id)) return std::nullopt;
  const auto* vocal = index.vocal().find(id);
  return vocal ? *vocal : 0.0;
}

// The vocal share as the page shows it: two decimals, 0 without a value, none outside the index.
std::optional<double> rounded_vocal(const anlz::SoundIndex& index, const std::string& id) {
  const auto v = vocal_of(index, id);
  if (!v) return std::nullopt;
  // Ties go to the even digit, so 0.125 becomes 0.12.
  return base::round_half_even(*v, 2);
}

// Goes to the analysis file on each call, with no cache, so callers use it sparingly. None when
// the library has no analysis path for the track.
std::optional<anlz::Structure> structure_of(const ToolInputs& in, const std::string& id) {
  const auto* stored = in.library.analysis.find(id);
  if (!stored) return std::nullopt;
  return anlz::read_structure(anlz::anlz_path(*stored, ".EXT", in.share_root));
}

bool estimated(const manage::CatalogTrack& track) { return track.energy_source == energy_store::SOURCE; }

// Needs an id that is in the catalogue. `with_structure` costs a file read, so it stays false
// while a whole pool is built; intro_bars then keeps its default.
mashup::Partner partner(const ToolInputs& in, const std::string& id, bool with_structure) {
  const auto& track = in.catalog.tracks.at(id);
  mashup::Partner p;
  p.id = id;
  p.bpm = finite(track.bpm);
  p.key = text_of(track.key);
  p.energy = static_cast<double>(track.energy);
  if (in.index.contains(id)) {
    if (const auto* vocal = in.index.vocal().find(id)) p.vocal = *vocal;
  }
  if (with_structure) {
    // Beats become bars at four to the bar: 32 beats are 8 bars, just enough for INTRO_BARS.
    if (const auto structure = structure_of(in, id)) p.intro_bars = structure->intro_beats() / 4;
  }
  p.seconds = number_of(track.seconds);
  p.energy_estimated = estimated(track);
  return p;
}

}  // namespace

Sound sound_of(const std::string& track_id, const ToolInputs& in, std::size_t count, const std::string& playlist) {
  const auto& track = in.catalog.tracks.at(track_id);
  // Unset means no restriction and reaches neighbours as a null pointer; an existing but empty
  // playlist passes an empty set instead, so the two cases stay distinct.
  std::optional<std::unordered_set<std::string>> among;
  if (!playlist.empty() && in.catalog.entries.contains(playlist)) {
    const auto& ids = in.catalog.entries.at(playlist);
    among.emplace(ids.begin(), ids.end());
  }
  Sound out;
  out.id = track_id;
  out.has_fingerprint = in.index.contains(track_id);
  out.vocal = rounded_vocal(in.index, track_id);
  if (const auto structure = structure_of(in, track_id)) {
    out.structure = anlz::summarize(*structure, finite(track.bpm));
  }
  for (const auto& [id, similarity] : in.index.neighbours(track_id, count, among ? &*among : nullptr)) {
    // The index may hold tracks the catalogue lacks. They are dropped after `count` was applied,
    // so fewer than `count` neighbours can come back.
    if (!in.catalog.tracks.contains(id)) continue;
    const auto vocal = vocal_of(in.index, id);
    out.neighbours.push_back({id, base::round_half_even(similarity, 3), base::round_half_even(vocal.value_or(0.0), 2)});
  }
  out.indexed = in.index.size();
  return out;
}

Mashups mashups_for(const std::string& track_id, const ToolInputs& in, std::size_t count, std::int64_t shift,
                    const std::string& playlist, const MikMap& mik) {
  std::vector<std::string> candidates;
  if (in.catalog.entries.contains(playlist)) {
    candidates = in.catalog.entries.at(playlist);
  } else {
    for (const auto& [id, record] : in.catalog.tracks) candidates.push_back(id);
  }
  const auto anchor = partner(in, track_id, false);
  std::vector<mashup::Partner> pool;
  for (const auto& id : candidates) {
    // The anchor cannot partner itself, and playlist ids unknown to the catalogue must go before
    // partner looks them up with at().
    if (id == track_id || !in.catalog.tracks.contains(id)) continue;
    pool.push_back(partner(in, id, false));
  }
  const mashup::Similarity similarity = [&](const std::string& a, const std::string& b) {
    return in.index.similarity(a, b);
  };
  auto scored = mashup::suggest(anchor, pool, similarity, 2 * count, static_cast<int>(shift));
  // Cutting before the reward bounds the file reads below to `count`; the reward then only
  // reorders the kept matches.
  if (scored.size() > count) scored.resize(count);
  // Only the kept pairs have their analysis file read: a long intro earns a few points.
  for (auto& match : scored) {
    const auto bars = partner(in, match.id, true).intro_bars;
    // A match whose reasons already mention an intro gets neither the bonus nor a second intro
    // reason.
    const bool told = std::any_of(match.reasons.begin(), match.reasons.end(),
                                  [](const std::string& r) { return r.find("intro") != std::string::npos; });
    if (bars >= INTRO_BARS && !told) {
      // The score stays at most 100: 95 becomes 98, but 99 becomes 100.
      match.score = std::min<std::int64_t>(100, match.score + INTRO_BONUS);
      match.reasons.push_back("intro de " + std::to_string(bars) + " mesures");
    }
  }
  // The bonus may have changed the ranking. Equal scores prefer the smaller key shift in either
  // direction, so -1 comes before 2, and full ties keep their earlier order.
  std::stable_sort(scored.begin(), scored.end(), [](const mashup::Match& a, const mashup::Match& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::llabs(a.shift) < std::llabs(b.shift);
  });
  Mashups out;
  out.id = track_id;
  for (auto& match : scored) {
    // Read before the next line moves `match` away; from there on the id is reached through
    // row.match.
    auto vocal = rounded_vocal(in.index, match.id);
    MashupPartner row{std::move(match), std::move(vocal)};
    const std::string& path = text_of(in.catalog.tracks.at(row.match.id).path);
    if (!path.empty()) {
      if (mik.contains(path)) {
        row.mik = mik.at(path);
      } else {
        // Resolving links touches the disk, so it is tried only when the plain path is unknown.
        // The error_code form keeps a missing file from throwing; the row then simply has no song.
        std::error_code ec;
        const auto resolved = fs::canonical(path, ec);
        if (!ec && mik.contains(resolved.string())) row.mik = mik.at(resolved.string());
      }
    }
    out.mashups.push_back(std::move(row));
  }
  const std::string& anchor_path = text_of(in.catalog.tracks.at(track_id).path);
  out.anchor_vocal = rounded_vocal(in.index, track_id);
  if (mik.contains(anchor_path)) out.anchor_mik = mik.at(anchor_path);
  out.pool = pool.size();
  out.songs = mik.size();
  return out;
}

setbuilder::Sound set_sound(std::shared_ptr<const anlz::SoundIndex> index) {
  return setbuilder::Sound{
      [index](const std::string& a, const std::string& b) { return index->similarity(a, b); },
      [index](const std::string& id) -> std::optional<double> {
        // Unlike vocal_of, a track without a value gives none here, not 0.
        const auto* vocal = index->vocal().find(id);
        return vocal ? std::optional<double>(*vocal) : std::nullopt;
      }};
}

setbuilder::History played_pairs(const rekordbox::Library& library) {
  setbuilder::History pairs;
  for (const auto& set : library.sets) {
    // Starting at 1 makes empty and single-track sets yield nothing. Tracks A, B, C give (A, B)
    // and (B, C), in playing order.
    for (std::size_t i = 1; i < set.tracks.size(); ++i) pairs.emplace(set.tracks[i - 1], set.tracks[i]);
  }
  return pairs;
}

OrderedSet order_set(const std::vector<std::string>& ids, const manage::Catalog& catalog, setbuilder::Options options,
                     bool publique) {
  std::vector<setbuilder::Candidate> candidates;
  for (const auto& id : ids) {
    if (!catalog.tracks.contains(id)) continue;
    const auto& track = catalog.tracks.at(id);
    candidates.push_back({id, text_of(track.artist) + " – " + text_of(track.title), finite(track.bpm),
                          static_cast<double>(track.energy), text_of(track.key), estimated(track)});
  }
  auto result = setbuilder::build(candidates, options);
  // Must come before `result` is moved into the return value, since it reads the summary.
  std::string rationale = setbuilder::rationale(result.summary, publique);
  return {std::move(result), std::move(rationale)};
}

}  // namespace tessera::enrichment
