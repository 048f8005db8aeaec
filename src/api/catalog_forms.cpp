/*
 * Turns catalogue tracks, My Tags and My Tag summary rows into ordered JSON. Values held as cells
 * go through cell(), which hands them to json_of, while members that already have a plain C++ type
 * are written directly. The ordered type keeps members in the order they are written, so moving a
 * line moves the member in the answer.
 */
#include "api/catalog_forms.hpp"

#include <nlohmann/json.hpp>

namespace api::catalog_forms {

namespace {

using nlohmann::ordered_json;
using tessera::manage::Cell;

// The members of a track's form: 23 of its own and the three the overlay may add.
constexpr std::size_t kTrackMembers = 26;

ordered_json cell(const Cell& value) { return tessera::manage::json_of<ordered_json>(value); }

}  // namespace

ordered_json track_json(const tessera::manage::CatalogTrack& t) {
  ordered_json out = ordered_json::object();
  // Members are appended rather than assigned by name: the keys are new and fixed, and
  // each assignment would search those already there.
  auto& members = out.get_ref<ordered_json::object_t&>();
  // The 23 fixed members and the three optional ones make 26, so the storage is not reallocated
  // while they are added; raise kTrackMembers along with a new member.
  members.reserve(kTrackMembers);
  // emplace_back does not look for an existing key: adding a key twice would leave two members of
  // that name in the object.
  const auto add = [&members](const char* key, ordered_json value) { members.emplace_back(key, std::move(value)); };
  add("id", t.id);
  add("title", cell(t.title));
  add("artist", cell(t.artist));
  add("album", cell(t.album));
  add("genre", cell(t.genre));
  add("label", cell(t.label));
  add("bpm", t.bpm);
  add("key", cell(t.key));
  add("comment", cell(t.comment));
  add("energy", t.energy);
  add("year", cell(t.year));
  add("rating", cell(t.rating));
  add("color", t.color);
  add("plays", cell(t.plays));
  add("bitrate", cell(t.bitrate));
  add("seconds", cell(t.seconds));
  add("added", t.added);
  add("path", cell(t.path));
  add("format", t.format);
  add("stock", t.stock);
  add("cues", t.cues);
  add("playlists", t.playlists);
  add("mytags", t.mytags);
  if (t.energy_low) add("energy_low", *t.energy_low);
  if (t.energy_high) add("energy_high", *t.energy_high);
  if (t.energy_source) add("energy_source", *t.energy_source);
  return out;
}

ordered_json mytag_json(const tessera::manage::MyTag& tag) {
  ordered_json out = ordered_json::object();
  out["id"] = tag.id;
  out["name"] = cell(tag.name);
  out["parent"] = tag.parent;
  out["is_column"] = tag.is_column;
  out["seq"] = cell(tag.seq);
  return out;
}

ordered_json mytag_summary_json(const std::vector<tessera::mytags::SummaryRow>& rows) {
  // Starting from an array makes an empty list of rows answer [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) {
    ordered_json row = ordered_json::object();
    row["rule"] = r.rule;
    row["label"] = r.label;
    row["tag"] = r.tag;
    row["tag_name"] = r.tag_name;
    row["count"] = r.count;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace api::catalog_forms
