#include "api/enrichment_forms.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace api::manage_api {

namespace enrichment = tessera::enrichment;

namespace {

Json value_form(const enrichment::Value& v) {
  return std::holds_alternative<std::string>(v) ? Json(std::get<std::string>(v)) : Json(std::get<std::int64_t>(v));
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

}  // namespace api::manage_api
