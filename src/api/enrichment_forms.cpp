#include "api/enrichment_forms.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "base/rounding.hpp"

namespace api::manage_api {

namespace enrichment = tessera::enrichment;

namespace {

Json value_form(const enrichment::Value& v) {
  return std::holds_alternative<std::string>(v) ? Json(std::get<std::string>(v)) : Json(std::get<std::int64_t>(v));
}

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// The catalogue record's member, null when the record has none.
Json member(const tessera::manage::Record& track, const char* key) {
  const auto it = track.find(key);
  return it == track.end() ? Json(nullptr) : Json(*it);
}

}  // namespace

Json proposal_form(const enrichment::Proposal& row) {
  Json out{{"field", row.field},   {"label", row.label}, {"current", value_form(row.current)},
           {"value", value_form(row.value)}, {"shown", row.shown}, {"source", row.source}};
  if (row.confidence) out["confidence"] = *row.confidence;
  if (row.checked) out["checked"] = *row.checked;
  return out;
}

Json scan_form(const enrichment::ScanResult& result) {
  if (!result.found) return {{"id", result.id}, {"found", false}, {"why", result.why}};
  Json rows = Json::array();
  for (const auto& row : result.proposals) rows.push_back(proposal_form(row));
  return {{"id", result.id}, {"found", true}, {"note", result.note}, {"proposals", std::move(rows)}};
}

Json structure_form(const std::optional<tessera::anlz::StructureSummary>& summary) {
  Json out = Json::object();
  if (!summary) return out;
  out["mood"] = summary->mood;
  out["intro_beats"] = summary->intro_beats;
  out["intro_seconds"] = summary->intro_seconds;
  out["intro_bars"] = summary->intro_bars;
  out["outro_beats"] = summary->outro_beats;
  out["outro_seconds"] = summary->outro_seconds;
  out["outro_bars"] = summary->outro_bars;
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

Json sound_form(const enrichment::Sound& sound, const tessera::manage::Catalog& catalog) {
  Json neighbours = Json::array();
  for (const auto& neighbour : sound.neighbours) {
    const auto& other = catalog.tracks.at(neighbour.id);
    neighbours.push_back({{"id", neighbour.id},
                          {"similarity", neighbour.similarity},
                          {"vocal", neighbour.vocal},
                          {"artist", member(other, "artist")},
                          {"title", member(other, "title")},
                          {"bpm", member(other, "bpm")},
                          {"key", member(other, "key")},
                          {"energy", member(other, "energy")},
                          {"playlists", member(other, "playlists")}});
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
    Json row = tessera::mashup::to_json(partner.match);
    const auto& other = catalog.tracks.at(partner.match.id);
    for (const char* key : {"artist", "title", "bpm", "key", "energy", "playlists"}) row[key] = member(other, key);
    row["vocal"] = optional_number(partner.vocal);
    if (const auto& song = partner.mik) {
      row["mik"] = {{"confidence", tessera::round_half_even(song->confidence, 2)},
                    {"intro_energy", song->intro_energy()},
                    {"peak_energy", song->peak_energy()}};
    }
    rows.push_back(std::move(row));
  }
  const auto& anchor = catalog.tracks.at(mashups.id);
  Json anchor_form{{"key", member(anchor, "key")},
                   {"bpm", member(anchor, "bpm")},
                   {"energy", member(anchor, "energy")},
                   {"vocal", optional_number(mashups.anchor_vocal)},
                   {"mik", mashups.anchor_mik ? enrichment::mik_payload(*mashups.anchor_mik) : Json(nullptr)}};
  return {{"id", mashups.id},
          {"anchor", std::move(anchor_form)},
          {"pool", mashups.pool},
          {"mashups", std::move(rows)},
          {"songs", mashups.songs}};
}

Json ordered_set_form(const enrichment::OrderedSet& set) {
  Json out = tessera::setbuilder::to_json(set.result);
  out["rationale"] = set.rationale;
  return out;
}

}  // namespace api::manage_api
