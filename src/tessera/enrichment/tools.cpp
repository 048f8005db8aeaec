#include "tessera/enrichment/tools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/rounding.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/sets/mashup.hpp"

namespace tessera::enrichment {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using manage::text_of;

// A number, 0 when it is not finite.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }
double number_of(const manage::Cell& cell) { return finite(manage::number_of(cell)); }

// The members of a catalogue track that the answers repeat, as the collection's answers
// give them.
ordered_json cell_json(const manage::Cell& cell) { return manage::json_of<ordered_json>(cell); }
void add_members(ordered_json& row, const manage::Track& track) {
  row["artist"] = cell_json(track.artist);
  row["title"] = cell_json(track.title);
  row["bpm"] = track.bpm;
  row["key"] = cell_json(track.key);
  row["energy"] = track.energy;
  row["playlists"] = track.playlists;
}

std::optional<double> vocal_of(const anlz::SoundIndex& index, const std::string& id) {
  if (!index.contains(id)) return std::nullopt;
  const auto* vocal = index.vocal().find(id);
  return vocal ? *vocal : 0.0;
}

// The vocal share as the page shows it: two decimals, 0 without a value, null outside the index.
ordered_json vocal_json(const anlz::SoundIndex& index, const std::string& id) {
  const auto v = vocal_of(index, id);
  return v ? ordered_json(round_half_even(*v, 2)) : ordered_json(nullptr);
}

std::optional<anlz::Structure> structure_of(const ToolInputs& in, const std::string& id) {
  const auto* stored = in.library.analysis.find(id);
  if (!stored) return std::nullopt;
  return anlz::read_structure(anlz::anlz_path(*stored, ".EXT", in.share_root));
}

bool estimated(const manage::Track& track) { return track.energy_source == energy_store::SOURCE; }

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
    if (const auto structure = structure_of(in, id)) p.intro_bars = structure->intro_beats() / 4;
  }
  p.seconds = number_of(track.seconds);
  p.energy_estimated = estimated(track);
  return p;
}

}  // namespace

ordered_json sound_of(const std::string& track_id, const ToolInputs& in, std::size_t count,
                      const std::string& playlist) {
  const auto& track = in.catalog.tracks.at(track_id);
  std::optional<std::unordered_set<std::string>> among;
  if (!playlist.empty() && in.catalog.entries.contains(playlist)) {
    const auto& ids = in.catalog.entries.at(playlist);
    among.emplace(ids.begin(), ids.end());
  }
  const auto structure = structure_of(in, track_id);
  ordered_json neighbours = ordered_json::array();
  for (const auto& [id, similarity] : in.index.neighbours(track_id, count, among ? &*among : nullptr)) {
    if (!in.catalog.tracks.contains(id)) continue;
    const auto& other = in.catalog.tracks.at(id);
    const auto vocal = vocal_of(in.index, id);
    ordered_json row{{"id", id},
                     {"similarity", round_half_even(similarity, 3)},
                     {"vocal", round_half_even(vocal.value_or(0.0), 2)}};
    add_members(row, other);
    neighbours.push_back(std::move(row));
  }
  return {{"id", track_id},
          {"has_fingerprint", in.index.contains(track_id)},
          {"vocal", vocal_json(in.index, track_id)},
          {"structure", anlz::structure_summary(structure, finite(track.bpm))},
          {"neighbours", std::move(neighbours)},
          {"indexed", in.index.size()}};
}

ordered_json mashups_for(const std::string& track_id, const ToolInputs& in, std::size_t count, std::int64_t shift,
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
    if (id == track_id || !in.catalog.tracks.contains(id)) continue;
    pool.push_back(partner(in, id, false));
  }
  const mashup::Similarity similarity = [&](const std::string& a, const std::string& b) {
    return in.index.similarity(a, b);
  };
  auto scored = mashup::suggest(anchor, pool, similarity, 2 * count, static_cast<int>(shift));
  if (scored.size() > count) scored.resize(count);
  // Only the kept pairs have their analysis file read: a long intro earns a few points.
  for (auto& match : scored) {
    const auto bars = partner(in, match.id, true).intro_bars;
    const bool told = std::any_of(match.reasons.begin(), match.reasons.end(),
                                  [](const std::string& r) { return r.find("intro") != std::string::npos; });
    if (bars >= INTRO_BARS && !told) {
      match.score = std::min<std::int64_t>(100, match.score + INTRO_BONUS);
      match.reasons.push_back("intro de " + std::to_string(bars) + " mesures");
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const mashup::Match& a, const mashup::Match& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::llabs(a.shift) < std::llabs(b.shift);
  });
  ordered_json mashups = ordered_json::array();
  for (const auto& match : scored) {
    auto row = mashup::to_json(match);
    const auto& other = in.catalog.tracks.at(match.id);
    add_members(row, other);
    row["vocal"] = vocal_json(in.index, match.id);
    const std::string& path = text_of(other.path);
    if (!path.empty()) {
      const mik::MikSong* song = nullptr;
      if (mik.contains(path)) {
        song = &mik.at(path);
      } else {
        std::error_code ec;
        const auto resolved = fs::canonical(path, ec);
        if (!ec && mik.contains(resolved.string())) song = &mik.at(resolved.string());
      }
      if (song) {
        row["mik"] = {{"confidence", round_half_even(song->confidence, 2)},
                      {"intro_energy", song->intro_energy()},
                      {"peak_energy", song->peak_energy()}};
      }
    }
    mashups.push_back(std::move(row));
  }
  const auto& anchor_track = in.catalog.tracks.at(track_id);
  const std::string& anchor_path = text_of(anchor_track.path);
  ordered_json anchor_json{{"key", cell_json(anchor_track.key)},
                           {"bpm", anchor_track.bpm},
                           {"energy", anchor_track.energy},
                           {"vocal", vocal_json(in.index, track_id)},
                           {"mik", mik.contains(anchor_path) ? mik_payload(mik.at(anchor_path)) : ordered_json(nullptr)}};
  return {{"id", track_id},
          {"anchor", std::move(anchor_json)},
          {"pool", pool.size()},
          {"mashups", std::move(mashups)},
          {"songs", mik.size()}};
}

setbuilder::History played_pairs(const rekordbox::Library& library) {
  setbuilder::History pairs;
  for (const auto& set : library.sets) {
    for (std::size_t i = 1; i < set.tracks.size(); ++i) pairs.emplace(set.tracks[i - 1], set.tracks[i]);
  }
  return pairs;
}

setbuilder::Sound set_sound(std::shared_ptr<const anlz::SoundIndex> index) {
  return setbuilder::Sound{
      [index](const std::string& a, const std::string& b) { return index->similarity(a, b); },
      [index](const std::string& id) -> std::optional<double> {
        const auto* vocal = index->vocal().find(id);
        return vocal ? std::optional<double>(*vocal) : std::nullopt;
      }};
}

ordered_json order_set(const std::vector<std::string>& ids, const manage::Catalog& catalog,
                       setbuilder::Options options, bool publique) {
  std::vector<setbuilder::Candidate> candidates;
  for (const auto& id : ids) {
    if (!catalog.tracks.contains(id)) continue;
    const auto& track = catalog.tracks.at(id);
    candidates.push_back({id, text_of(track.artist) + " – " + text_of(track.title), finite(track.bpm),
                          static_cast<double>(track.energy), text_of(track.key), estimated(track)});
  }
  const auto result = setbuilder::build(candidates, options);
  auto out = setbuilder::to_json(result);
  out["rationale"] = setbuilder::rationale(result.summary, publique);
  return out;
}

}  // namespace tessera::enrichment
