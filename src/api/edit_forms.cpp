#include "api/edit_forms.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace api::edit_forms {

namespace {

using rbops::WriteRefused;

[[noreturn]] void refuse(std::string_view refusal) { throw WriteRefused(std::string(refusal)); }

// The records of the request an answer shows again: the applied ones as they came, the
// skipped ones with their reason.
ordered_json skipped_records(const ordered_json& request, const std::vector<rbops::Skipped>& skipped) {
  ordered_json out = ordered_json::array();
  for (const auto& skip : skipped) {
    ordered_json record = request.at(skip.index);
    record["raison"] = skip.reason;
    out.push_back(std::move(record));
  }
  return out;
}

ordered_json applied_records(const ordered_json& request, const std::vector<std::size_t>& applied) {
  ordered_json out = ordered_json::array();
  for (const std::size_t index : applied) out.push_back(request.at(index));
  return out;
}

std::string text_or_empty(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Request members

rbops::Given given(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return nullptr;
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
      return value.get<std::int64_t>();
    case ordered_json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
      return n;
    }
    case ordered_json::value_t::number_float:
      return value.get<double>();
    case ordered_json::value_t::string:
      return value.get<std::string>();
    default:
      return rbops::Composite{value.dump()};
  }
}

rbops::Given given(const ordered_json& record, std::string_view key) {
  if (!record.is_object()) return rbops::Absent{};
  const auto it = record.find(std::string(key));
  if (it == record.end()) return rbops::Absent{};
  return given(*it);
}

std::string text_member(const ordered_json& item, std::string_view key, std::string_view refusal) {
  if (!item.is_object()) refuse(refusal);
  const auto it = item.find(std::string(key));
  if (it == item.end() || !it->is_string()) refuse(refusal);
  return it->get<std::string>();
}

std::vector<std::string> text_list(const ordered_json& value, std::string_view refusal) {
  if (!value.is_array()) refuse(refusal);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_string()) refuse(refusal);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Requests

rbops::FieldChange field_change(const ordered_json& change) {
  rbops::FieldChange out;
  if (!change.is_object()) {
    out.readable = false;
    return out;
  }
  out.track = text_or_empty(change, "track");
  out.field = text_or_empty(change, "field");
  out.value = given(change, "value");
  out.expected = given(change, "expected");
  return out;
}

std::vector<rbops::FieldChange> field_changes(const ordered_json& changes) {
  if (!changes.is_array()) refuse(rbops::kUnreadableChangeRefusal);
  std::vector<rbops::FieldChange> out;
  out.reserve(changes.size());
  for (const auto& change : changes) out.push_back(field_change(change));
  return out;
}

std::vector<rbops::MyTagOp> mytag_ops(const ordered_json& ops) {
  if (!ops.is_array()) refuse(rbops::kUnreadableMyTagRefusal);
  std::vector<rbops::MyTagOp> out;
  out.reserve(ops.size());
  for (const auto& op : ops) {
    out.push_back({text_member(op, "op", rbops::kUnreadableMyTagRefusal),
                   text_member(op, "track", rbops::kUnreadableMyTagRefusal),
                   text_member(op, "tag", rbops::kUnreadableMyTagRefusal)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Answers

ordered_json records_answer(const ordered_json& request, const rbops::RecordsResult& result) {
  ordered_json out = ordered_json::object();
  out["appliques"] = applied_records(request, result.applied);
  out["sautes"] = skipped_records(request, result.skipped);
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

// ---------------------------------------------------------------------------
// The edits

ordered_json edit_tracks(const ordered_json& changes, const rbops::LineOptions& options, const rbops::Target& target) {
  return records_answer(changes, rbops::edit_tracks(field_changes(changes), options, target));
}

ordered_json edit_mytags(const ordered_json& ops, const rbops::LineOptions& options, const rbops::Target& target) {
  return records_answer(ops, rbops::edit_mytags(mytag_ops(ops), options, target));
}

}  // namespace api::edit_forms
