/*
 * Turns the intake's records into the JSON the routes answer with, and reads the rows the page
 * sends back into items for stamping and filing or into a probe row. On the way out, record_form
 * calls row_form for each result, which writes either an error or the file facts, the facts found
 * and the proposals. On the way in, small member readers decide what counts as missing and what
 * throws, and the stamping and filing readers share one reading of the tags. No state is kept
 * between calls, so a wrong kind of value shows up as an exception from the reader, not as a bad
 * answer later.
 */
#include "api/intake_forms.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "base/jsontext.hpp"

namespace api::intake_api {

namespace intake = tessera::intake;

namespace {

// ---------------------------------------------------------------------------
// Forms

Json suggestion_form(const intake::Suggestion& suggestion) {
  // Optional parts without a value leave their keys out, so the page can tell "not computed" from
  // a computed zero or an empty list.
  Json out = Json::object();
  out["playlist_id"] = suggestion.playlist_id;
  out["name"] = suggestion.name;
  if (suggestion.folder) out["folder"] = *suggestion.folder;
  out["share"] = suggestion.share;
  out["examples"] = suggestion.examples;
  if (suggestion.neighbours) out["voisins"] = *suggestion.neighbours;
  if (const auto& near = suggestion.neighbourhood) {
    // Once a neighbourhood exists its three keys are written together: a missing tempo gap or
    // related-keys value becomes null here, whereas a missing neighbourhood leaves out the keys
    // themselves.
    out["tempo_ecart"] = near->tempo_gap ? Json(*near->tempo_gap) : Json();
    out["cles_proches"] = near->related_keys ? Json(*near->related_keys) : Json();
    out["cles_connues"] = near->known_keys;
  }
  if (suggestion.learned) out["appris"] = *suggestion.learned;
  if (const auto& blend = suggestion.blend) {
    out["qm_morceaux"] = blend->tracks;
    out["qm_sets"] = blend->sets;
    out["qm_exemple"] = blend->example;
    out["score"] = blend->score;
  }
  return out;
}

// The cloud service's record as the row shows it: without its playlists.
Json cloud_form(const intake::CloudTrack& track) {
  Json out = Json::object();
  // An unrecognised track gives just {"reconnu": false}; the remaining members are written for a
  // recognised one.
  out["reconnu"] = track.recognised;
  if (!track.recognised) return out;
  out["id"] = track.id;
  out["lien"] = track.link;
  out["style"] = track.style;
  out["djs"] = track.djs;
  out["bpm"] = track.bpm;
  out["cle"] = track.key;
  out["energie"] = track.energy;
  out["cover"] = track.cover;
  return out;
}

// Tests whether the optional holds a value, not what the value is: a held 0, false or "" is still
// written, and an empty optional adds no key.
template <typename T>
void put(Json& out, const char* name, const std::optional<T>& value) {
  if (value) out[name] = *value;
}

// The tags, the cleaner's proposal and the audio facts: every readable row has them.
void put_file_facts(Json& out, const intake::Row& row) {
  out["artist"] = row.artist;
  out["title"] = row.title;
  out["doubtful"] = row.doubtful;
  out["notes"] = row.notes;
  out["tag_artist"] = row.tag_artist;
  out["tag_title"] = row.tag_title;
  out["genre"] = row.genre;
  out["year"] = row.year;
  out["label"] = row.label;
  out["comment"] = row.comment;
  out["energy"] = row.energy;
  out["energy_source"] = row.energy_source;
  out["key"] = row.key;
  out["seconds"] = row.seconds;
  out["bitrate"] = row.bitrate;
  out["sample_rate"] = row.sample_rate;
  out["bpm"] = row.bpm;
  out["new_name"] = row.new_name;
  put(out, "why", row.why);
}

void put_facts_found(Json& out, const intake::Row& row) {
  put(out, "year_online", row.year_online);
  put(out, "year_confidence", row.year_confidence);
  put(out, "year_detail", row.year_detail);
  put(out, "genre_confidence", row.genre_confidence);
  put(out, "genre_source", row.genre_source);
  put(out, "online_source", row.online_source);
  put(out, "online_url", row.online_url);
  put(out, "bpm_source", row.bpm_source);
  put(out, "bpm_confidence", row.bpm_confidence);
  put(out, "key_source", row.key_source);
  put(out, "key_confidence", row.key_confidence);
}

// A suggestions list that is present but empty is written as [], while an absent one gives no
// "suggestions" key.
void put_proposals(Json& out, const intake::Row& row) {
  if (row.suggestions) {
    Json list = Json::array();
    for (const auto& suggestion : *row.suggestions) list.push_back(suggestion_form(suggestion));
    out["suggestions"] = std::move(list);
  }
  put(out, "playlist_id", row.playlist_id);
  put(out, "energy_range", row.energy_range);
  put(out, "energy_label", row.energy_label);
  put(out, "qm_erreur", row.cloud_error);
  if (row.cloud) out["qm"] = cloud_form(*row.cloud);
  put(out, "verdict", row.verdict);
  put(out, "proposee", row.proposed);
}

// ---------------------------------------------------------------------------
// Reading the page's rows, as the filing always read them

// Absent, null, false, zero or an empty text: no value.
bool is_blank(const Json& value) {
  // The text "0" is not blank and goes on to be parsed, and neither is a text of spaces, an array
  // or an object.
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_number() && value.get<double>() == 0.0);
}

// Stricter than is_blank: false or 0 is not taken as missing here, and get throws for any value
// that is neither text nor null, such as "title": 12.
std::string text_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || found->is_null()) return "";
  return found->get<std::string>();
}

// A whole-number member ("241.9" cut to 241); 0 when missing or empty.
std::int64_t whole_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || is_blank(*found)) return 0;
  // std::stod throws std::invalid_argument when no number can be read and std::out_of_range when
  // the number is too large for a double. The cast cuts toward zero, so "-3.7" gives -3.
  if (found->is_string()) return static_cast<std::int64_t>(std::stod(found->get<std::string>()));
  return static_cast<std::int64_t>(found->get<double>());
}

// Reads like whole_member but keeps the fraction: "127.5" stays 127.5.
double float_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || is_blank(*found)) return 0.0;
  if (found->is_string()) return std::stod(found->get<std::string>());
  return found->get<double>();
}

// Does not parse texts: "" counts as blank and gives 0, but "128" makes get throw. With T = int a
// JSON number is cut, 7.9 to 7.
template <typename T>
T number_member(const Json& row, const char* name) {
  const auto found = row.find(name);
  if (found == row.end() || is_blank(*found)) return T{};
  return found->get<T>();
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
  // Must follow the energy's reading, since the test is on the cut value: an energy of 0.4 becomes
  // 0, and its source is then not read.
  if (item.energy != 0) item.energy_source = text_member(row, "energy_source");
}

}  // namespace

Json record_form(const intake::scan::Record& record) {
  Json results = Json::array();
  for (const auto& row : record.results) results.push_back(row_form(row));
  Json files = Json::array();
  for (const auto& file : record.files) files.push_back(Json{{"path", file.path}, {"name", file.name}, {"order", file.order}});
  Json out = Json::object();
  out["id"] = record.id;
  out["total"] = record.total;
  out["progress"] = record.progress;
  out["results"] = std::move(results);
  out["done"] = record.done;
  out["cancel"] = record.cancel;
  out["error"] = record.error;
  out["started"] = record.started;
  out["files"] = std::move(files);
  return out;
}

// A row with an error carries only its path, name, known mark if set, error and order; the facts
// and proposals are skipped even if some were filled.
Json row_form(const intake::Row& row) {
  Json out = Json::object();
  out["path"] = row.path;
  out["name"] = row.name;
  put(out, "known", row.known);
  if (row.error) {
    out["error"] = *row.error;
  } else {
    put_file_facts(out, row);
    put_facts_found(out, row);
    put_proposals(out, row);
  }
  out["order"] = row.order;
  return out;
}

Json stamped_form(const intake::Stamped& stamped) {
  Json out = Json::object();
  out["path"] = stamped.path;
  // The presence of a reason decides success: "ok" is true exactly when "why" holds no value.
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
  // Goes through refused_form so that a refusal met while filing has the same shape as one the
  // route makes itself.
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
  // Relies on read_tag_members having set the energy and its source. With energy 6 and source
  // "estimée" the comment is read; with another source it is left alone, and a comment of the
  // wrong kind cannot fail the row.
  if (item.energy != 0 && item.energy_source == "estimée") item.comment = text_member(row, "comment");
  return item;
}

intake::Item filing_item_of(const Json& row) {
  intake::Item item;
  read_tag_members(item, row);
  item.comment = text_member(row, "comment");
  const auto id = row.find("playlist_id");
  // A playlist id of 42 becomes "42"; a numeric 0 is blank and leaves the id unset, while the text
  // "0" is kept.
  if (id != row.end() && !is_blank(*id)) item.playlist_id = base::jsontext::text_or_json(*id);
  item.key_source = text_member(row, "key_source");
  // The source has to be read first. An estimated key is not looked at, so the item's key keeps
  // its default.
  if (item.key_source != "estimée") item.key = text_member(row, "key");
  item.bpm = float_member(row, "bpm");
  item.seconds = whole_member(row, "seconds");
  item.bitrate = whole_member(row, "bitrate");
  item.sample_rate = whole_member(row, "sample_rate");
  return item;
}

// Stricter on numbers than filing_item_of for the same row: "bpm": "128" is read there but throws
// here. The key is taken whatever its source, so an estimated key reaches the probe though the
// filed item leaves it out.
intake::Row probe_row_of(const Json& row) {
  intake::Row probe;
  probe.path = text_member(row, "path");
  probe.title = text_member(row, "title");
  probe.artist = text_member(row, "artist");
  probe.genre = text_member(row, "genre");
  probe.bpm = number_member<double>(row, "bpm");
  probe.energy = number_member<int>(row, "energy");
  probe.year = number_member<int>(row, "year");
  probe.key = text_member(row, "key");
  return probe;
}

}  // namespace api::intake_api
