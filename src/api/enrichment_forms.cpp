/*
 * Turns the results of the track scan, sound, mashup and set-building tools into JSON answers.
 * Larger forms are built from smaller ones: a set from its steps and summary, a mashup row from
 * its match plus catalogue members, a scan from its proposals. The sound and mashup answers also
 * take the catalogue, because their results refer to other tracks by id. The functions share no
 * state and only read their arguments. A missing value is shown in one of several ways (null, an
 * absent member, 0 or an empty object), and each form keeps its own choice.
 */
#include "api/enrichment_forms.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "base/rounding.hpp"

namespace api::manage_api {

namespace enrichment = tessera::enrichment;
namespace setbuilder = tessera::setbuilder;

namespace {

// Keeps the kind of the value: the text "2019" stays a text and the integer 2019 stays a number.
// What is not a text is taken as a 64-bit integer, so another alternative in the variant would
// need its own branch here.
Json value_form(const enrichment::Value& v) {
  return std::holds_alternative<std::string>(v) ? Json(std::get<std::string>(v)) : Json(std::get<std::int64_t>(v));
}

// Gives null for no value, so the member stays in the answer; a held 0 is still written as 0.
Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

Json cell_form(const tessera::manage::Cell& cell) { return tessera::manage::json_of<Json>(cell); }

// The members of a catalogue track that the tools' answers repeat, as the collection's
// answers give them.
void add_members(Json& row, const tessera::manage::CatalogTrack& track) {
  // Assignment by key replaces a member already in the row, so callers must not use these six
  // names for values of their own.
  row["artist"] = cell_form(track.artist);
  row["title"] = cell_form(track.title);
  row["bpm"] = track.bpm;
  row["key"] = cell_form(track.key);
  row["energy"] = track.energy;
  row["playlists"] = track.playlists;
}

Json step_form(const setbuilder::Step& step) {
  Json out{{"id", step.id},
           {"position", step.position},
           {"energy", step.energy},
           {"energy_known", step.energy_known},
           {"energy_estimated", step.energy_estimated},
           {"target", step.target},
           {"bpm", step.bpm},
           {"key", step.key}};
  // Without a link these members are left out together; with one, an unknown tempo jump is still
  // written, as null.
  if (step.link) {
    out["harmony"] = step.link->harmony;
    out["bpm_jump"] = optional_number(step.link->bpm_jump);
    out["played_before"] = step.link->played_before;
    if (step.sound_given) out["sound"] = optional_number(step.link->sound);
  }
  // Three cases stay apart: no member when sound was not given, null when it was given but this
  // step has no value, else the number.
  if (step.sound_given) out["vocal"] = optional_number(step.vocal);
  return out;
}

}  // namespace

Json proposal_form(const enrichment::Proposal& row) {
  Json out{{"field", row.field},   {"label", row.label}, {"current", value_form(row.current)},
           {"value", value_form(row.value)}, {"shown", row.shown}, {"source", row.source}};
  // Both tests ask whether a value is held, not what it is, so a confidence of 0 is still written.
  if (row.confidence) out["confidence"] = *row.confidence;
  if (row.checked) out["checked"] = *row.checked;
  return out;
}

Json scan_form(const enrichment::ScanResult& result) {
  // An unfound track carries its reason and neither "note" nor "proposals", so "found" must be
  // read first.
  if (!result.found) return {{"id", result.id}, {"found", false}, {"why", result.why}};
  Json rows = Json::array();
  for (const auto& row : result.proposals) rows.push_back(proposal_form(row));
  return {{"id", result.id}, {"found", true}, {"note", result.note}, {"proposals", std::move(rows)}};
}

Json calibration_step_form(const enrichment::CalibrationStep& step) {
  // The presence of a reason alone decides "found"; even an empty text counts as one.
  if (step.why) return {{"id", step.id}, {"found", false}, {"why", *step.why}};
  return {{"id", step.id}, {"found", true}, {"proposals", Json::array()}};
}

Json structure_form(const std::optional<tessera::anlz::StructureSummary>& summary) {
  Json out = Json::object();
  // No summary gives {} rather than null.
  if (!summary) return out;
  out["mood"] = summary->mood;
  out["intro_beats"] = summary->intro_beats;
  out["intro_seconds"] = summary->intro_seconds;
  out["intro_bars"] = summary->intro_bars;
  out["outro_beats"] = summary->outro_beats;
  out["outro_seconds"] = summary->outro_seconds;
  out["outro_bars"] = summary->outro_bars;
  // 0 stands for no chorus, so the member is present whenever there is a summary.
  if (summary->first_chorus_seconds)
    out["first_chorus_seconds"] = *summary->first_chorus_seconds;
  else
    out["first_chorus_seconds"] = 0;
  Json phrases = Json::array();
  for (const auto& phrase : summary->phrases) {
    Json item = Json::object();
    item["kind"] = phrase.kind;
    item["start"] = phrase.start;
    item["bars"] = phrase.bars;
    phrases.push_back(std::move(item));
  }
  out["phrases"] = std::move(phrases);
  return out;
}

Json match_form(const tessera::mashup::Match& match) {
  return Json{{"id", match.id},
              {"shift", match.shift},
              {"relation", match.relation},
              {"mik_rule", match.mik_rule},
              {"shifted_key", match.shifted_key},
              {"tempo_gap", match.tempo_gap},
              {"tempo_factor", match.tempo_factor},
              {"score", match.score},
              {"reasons", match.reasons}};
}

Json summary_form(const setbuilder::Summary& summary) {
  Json out{{"count", summary.count}, {"shape", summary.shape}, {"harmonic_ok", summary.harmonic_ok}};
  // Left out, not null, when there is no share to give.
  if (summary.harmonic_share) out["harmonic_share"] = *summary.harmonic_share;
  out["bpm_jumps"] = summary.bpm_jumps;
  out["played_before"] = summary.played_before;
  out["unknown_energy"] = summary.unknown_energy;
  return out;
}

Json set_form(const setbuilder::Result& result) {
  Json steps = Json::array();
  for (const auto& step : result.steps) steps.push_back(step_form(step));
  return Json{{"order", result.order}, {"steps", std::move(steps)}, {"summary", summary_form(result.summary)}};
}

Json sound_form(const enrichment::Sound& sound, const tessera::manage::Catalog& catalog) {
  Json neighbours = Json::array();
  for (const auto& neighbour : sound.neighbours) {
    // Each neighbour must be in the catalogue: at() throws for an unknown id, and the whole answer
    // is then lost rather than one row.
    const auto& other = catalog.tracks.at(neighbour.id);
    Json row{{"id", neighbour.id}, {"similarity", neighbour.similarity}, {"vocal", neighbour.vocal}};
    add_members(row, other);
    neighbours.push_back(std::move(row));
  }
  return {{"id", sound.id},
          {"has_fingerprint", sound.has_fingerprint},
          {"vocal", optional_number(sound.vocal)},
          {"structure", structure_form(sound.structure)},
          {"neighbours", std::move(neighbours)},
          {"indexed", sound.indexed}};
}

Json mashups_form(const enrichment::Mashups& mashups, const tessera::manage::Catalog& catalog) {
  Json rows = Json::array();
  for (const auto& partner : mashups.mashups) {
    Json row = match_form(partner.match);
    const auto& other = catalog.tracks.at(partner.match.id);
    add_members(row, other);
    row["vocal"] = optional_number(partner.vocal);
    // A partner without this reading gets no "mik" member, and one with it gets a short form; the
    // anchor below gets the full form, or null.
    if (const auto& song = partner.mik) {
      row["mik"] = {{"confidence", base::round_half_even(song->confidence, 2)},
                    {"intro_energy", song->intro_energy()},
                    {"peak_energy", song->peak_energy()}};
    }
    rows.push_back(std::move(row));
  }
  // The anchor must be in the catalogue too, even when there are no partners.
  const auto& anchor = catalog.tracks.at(mashups.id);
  Json anchor_form{{"key", cell_form(anchor.key)},
                   {"bpm", anchor.bpm},
                   {"energy", anchor.energy},
                   {"vocal", optional_number(mashups.anchor_vocal)},
                   {"mik", mashups.anchor_mik ? mik_form(*mashups.anchor_mik) : Json(nullptr)}};
  return {{"id", mashups.id},
          {"anchor", std::move(anchor_form)},
          {"pool", mashups.pool},
          {"mashups", std::move(rows)},
          {"songs", mashups.songs}};
}

Json ordered_set_form(const enrichment::OrderedSet& set) {
  Json out = set_form(set.result);
  out["rationale"] = set.rationale;
  return out;
}

Json mik_form(const tessera::mik::MikSong& song) {
  Json curve = Json::array();
  for (const auto& segment : song.segments) {
    // Start and length are rounded separately, so segments may not join up exactly: one starting
    // at 1.4 with length 1.4 reads 1 and 1, while the next, at 2.8, reads 3.
    curve.push_back({{"start", base::round_half_even(segment.start)},
                     {"length", base::round_half_even(segment.length)},
                     {"energy", segment.energy}});
  }
  Json cues = Json::array();
  // The cue's level is sent as "energy", and its time is not rounded, unlike the segments above.
  for (const auto& cue : song.cues) cues.push_back({{"time", cue.time}, {"energy", cue.level}});
  return {{"key", song.key},
          {"confidence", base::round_half_even(song.confidence, 2)},
          {"second_key", song.second_key},
          {"energy", song.energy},
          {"lufs", base::round_half_even(song.lufs, 1)},
          {"clipped", song.clipped_peaks},
          {"tempo", base::round_half_even(song.tempo, 2)},
          {"curve", std::move(curve)},
          {"cues", std::move(cues)}};
}

}  // namespace api::manage_api
