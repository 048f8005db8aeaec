#include "api/intake_forms.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace api::intake_api {

namespace intake = tessera::intake;

namespace {

template <typename T>
void put(Json& out, const char* name, const std::optional<T>& value) {
  if (value) out[name] = *value;
}

// ---------------------------------------------------------------------------
// Reading the page's rows, as the filing always read them

// Absent, null, false, zero or an empty text: no value.
bool is_blank(const Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_number() && value.get<double>() == 0.0);
}

std::string text_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || found->is_null()) return "";
  return found->get<std::string>();
}

// A whole-number member ("241.9" cut to 241); 0 when missing or empty.
std::int64_t whole_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || is_blank(*found)) return 0;
  if (found->is_string()) return static_cast<std::int64_t>(std::stod(found->get<std::string>()));
  return static_cast<std::int64_t>(found->get<double>());
}

double float_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || is_blank(*found)) return 0.0;
  if (found->is_string()) return std::stod(found->get<std::string>());
  return found->get<double>();
}

// The members stamping's tag fields read, and only those: one of the wrong kind that the
// fields never read must not fail the row.
void read_tag_members(intake::Item& item, const Json& row) {
  item.path = text_member(row, "path");
  item.artist = text_member(row, "artist");
  item.title = text_member(row, "title");
  item.genre = text_member(row, "genre");
  item.year = whole_member(row, "year");
  item.label = text_member(row, "label");
  item.energy = whole_member(row, "energy");
  if (item.energy != 0) item.energy_source = text_member(row, "energy_source");
}

}  // namespace

Json stamped_form(const intake::Stamped& stamped) {
  Json out = Json::object();
  out["path"] = stamped.path;
  out["ok"] = !stamped.why;
  if (stamped.why) {
    out["why"] = *stamped.why;
    put(out, "target", stamped.target);
    return out;
  }
  put(out, "target", stamped.target);
  out["name"] = stamped.name;
  out["done"] = stamped.done;
  return out;
}

Json filed_form(const intake::Filed& filed) {
  if (filed.why) return refused_form(filed.path, *filed.why);
  Json out = Json::object();
  out["path"] = filed.path;
  out["ok"] = true;
  out["target"] = filed.target;
  out["playlist"] = filed.playlist;
  return out;
}

Json refused_form(const std::string& path, std::string_view why) {
  Json out = Json::object();
  out["path"] = path;
  out["ok"] = false;
  out["why"] = std::string(why);
  return out;
}

intake::Item stamp_item_of(const Json& row) {
  intake::Item item;
  read_tag_members(item, row);
  if (item.energy != 0 && item.energy_source == "estimée") item.comment = text_member(row, "comment");
  return item;
}

intake::Item filing_item_of(const Json& row) {
  intake::Item item;
  read_tag_members(item, row);
  item.comment = text_member(row, "comment");
  const auto id = row.find("playlist_id");
  if (id != row.end() && !is_blank(*id)) item.playlist_id = id->is_string() ? id->get<std::string>() : id->dump();
  item.key_source = text_member(row, "key_source");
  if (item.key_source != "estimée") item.key = text_member(row, "key");
  item.bpm = float_member(row, "bpm");
  item.seconds = whole_member(row, "seconds");
  item.bitrate = whole_member(row, "bitrate");
  item.sample_rate = whole_member(row, "sample_rate");
  return item;
}

}  // namespace api::intake_api
