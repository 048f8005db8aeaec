// The audit's answer as JSON: its sections, its samples and its cards.
#include "tessera/rekordbox/syncstate.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessera::syncstate {

using nlohmann::ordered_json;
using base::sql::Value;

namespace {

// A stored value in the answer: numbers as numbers, texts as texts.
ordered_json stored_json(const Value& v) {
  // get_if gives null for a type that is not held, so the alternatives are probed one by one: an
  // integer 3 leaves as 3, while a double 3.0 stays a floating-point number.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<base::sql::Blob>(&v)) return std::string(b->begin(), b->end());
  // A value of none of the four types above becomes JSON null, so its key still appears in the
  // answer.
  return nullptr;
}

// kOk breaks out to the last return, which also covers a value outside the enumerators. Leaving
// out a default label lets a compiler that warns about unhandled enumerators point here when a
// level is added.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::kBad: return "bad";
    case Level::kWarn: return "warn";
    case Level::kInfo: return "info";
    case Level::kOk: break;
  }
  return "ok";
}

// The samples_json overloads differ in their entry type, and counted_json and the cards' visitor
// pick one at compile time. Starting from array() makes an empty sample come out as [], where a
// default-built value would be null.
ordered_json samples_json(const std::vector<TrackSample>& sample) {
  ordered_json out = ordered_json::array();
  for (const auto& e : sample) {
    ordered_json entry = ordered_json::object();
    entry["id"] = e.id;
    entry["title"] = stored_json(e.title);
    entry["path"] = stored_json(e.path);
    out.push_back(std::move(entry));
  }
  return out;
}

ordered_json samples_json(const std::vector<DuplicateEntry>& sample) {
  ordered_json out = ordered_json::array();
  for (const auto& e : sample) {
    // Each inner pair starts with a string, which is how nlohmann decides to read the braces as an
    // object rather than as an array of arrays.
    out.push_back({{"playlist", stored_json(e.playlist)}, {"track", e.track}, {"times", stored_json(e.times)}});
  }
  return out;
}

ordered_json samples_json(const std::vector<NumberingGap>& sample) {
  ordered_json out = ordered_json::array();
  for (const auto& e : sample) {
    out.push_back({{"playlist", stored_json(e.playlist)},
                   {"entries", stored_json(e.entries)},
                   {"max", stored_json(e.max)},
                   {"min", stored_json(e.min)}});
  }
  return out;
}

// The count is copied as stored, not taken from the sample's length, so the two may differ. The
// samples_json overloads have to stand above this template: argument-dependent lookup does not
// search the unnamed namespace, so one declared further down would not be found.
template <class Entry>
ordered_json counted_json(const Counted<Entry>& found) {
  ordered_json out = ordered_json::object();
  out["count"] = found.count;
  out["sample"] = samples_json(found.sample);
  return out;
}

ordered_json playlists_json(const std::vector<NamedPlaylist>& lists) {
  ordered_json out = ordered_json::array();
  for (const auto& p : lists) out.push_back({{"id", p.id}, {"name", stored_json(p.name)}});
  return out;
}

ordered_json counts_json(const TableCounts& counts) {
  ordered_json out = ordered_json::object();
  for (const auto& [table, n] : counts) out[table] = n;
  return out;
}

}  // namespace

// This function and its overloads take one argument and return the value; they are not the
// two-argument to_json hook that nlohmann looks up for conversions, so a section has to be passed
// through them explicitly.
ordered_json to_json(const Cloud& section) {
  ordered_json out = ordered_json::object();
  out["library_sync_enabled"] = section.library_sync_enabled;
  out["direct_play_enabled"] = section.direct_play_enabled;
  // Set before the loop, so that a section without services still shows [].
  out["services"] = ordered_json::array();
  for (const auto& s : section.services) {
    out["services"].push_back({{"service", stored_json(s.service)}, {"last", stored_json(s.last)}});
  }
  out["last_sync_time"] = stored_json(section.last_sync_time);
  out["local_update_count"] = stored_json(section.local_update_count);
  out["cloud_update_count"] = stored_json(section.cloud_update_count);
  out["pending_upload"] = counts_json(section.pending_upload);
  out["pending_deletions"] = counts_json(section.pending_deletions);
  out["received_from_cloud"] = counts_json(section.received_from_cloud);
  out["direct_play_filters"] = section.direct_play_filters;
  out["devices"] = ordered_json::array();
  for (const auto& d : section.devices) {
    out["devices"].push_back(
        {{"name", stored_json(d.name)}, {"db_id", stored_json(d.db_id)}, {"since", stored_json(d.since)}});
  }
  return out;
}

ordered_json to_json(const Files& section) {
  ordered_json out = ordered_json::object();
  out["tracks"] = section.tracks;
  out["db_id"] = stored_json(section.db_id);
  out["streaming"] = counted_json(section.streaming);
  out["relative_paths"] = counted_json(section.relative_paths);
  out["dropbox_paths"] = counted_json(section.dropbox_paths);
  out["foreign_db"] = counted_json(section.foreign_db);
  out["missing_files"] = counted_json(section.missing_files);
  out["no_analysis"] = counted_json(section.no_analysis);
  // This finding carries a third number, the groups, so the two-member shape of counted_json does
  // not fit and the object is built here.
  out["duplicate_paths"] = {{"count", section.duplicate_paths.count},
                            {"groups", section.duplicate_paths.groups},
                            {"sample", samples_json(section.duplicate_paths.sample)}};
  return out;
}

ordered_json to_json(const Playlists& section) {
  ordered_json out = ordered_json::object();
  out["count"] = section.count;
  out["orphan_children"] = playlists_json(section.orphan_children);
  out["entries_to_removed_tracks"] = section.entries_to_removed_tracks;
  out["entries_without_playlist"] = section.entries_without_playlist;
  out["ghost_entries"] = section.ghost_entries;
  out["duplicate_entries"] = counted_json(section.duplicate_entries);
  out["numbering_gaps"] = counted_json(section.numbering_gaps);
  out["xml_only"] = ordered_json::array();
  for (const auto& id : section.xml_only) out["xml_only"].push_back(id);
  out["db_only"] = playlists_json(section.db_only);
  // Both totals come from the section's own fields, so they need not match the lengths of the
  // lists above.
  out["xml_only_count"] = section.xml_only_count;
  out["db_only_count"] = section.db_only_count;
  return out;
}

ordered_json to_json(const StatusCounts& section) {
  ordered_json out = ordered_json::object();
  for (const auto& [table, labels] : section) out[table] = counts_json(labels);
  return out;
}

ordered_json to_json(const std::vector<Card>& cards) {
  ordered_json out = ordered_json::array();
  for (const auto& c : cards) {
    ordered_json entry = ordered_json::object();
    entry["level"] = level_name(c.level);
    entry["title"] = c.title;
    entry["text"] = c.text;
    // A card without a sample gets no "sample" key, while an empty sample gives []. The generic
    // lambda is instantiated for every alternative of the variant, so a new entry type without its
    // samples_json overload fails to compile.
    if (c.sample) entry["sample"] = std::visit([](const auto& sample) { return samples_json(sample); }, *c.sample);
    out.push_back(std::move(entry));
  }
  return out;
}

ordered_json to_json(const Report& report) {
  ordered_json out = ordered_json::object();
  out["settings"] = ordered_json::object();
  for (const auto& [name, value] : report.settings) out["settings"][name] = value;
  // Without a settings file the key is left out altogether rather than set to null.
  if (const auto& file = report.settings_file) {
    ordered_json f = ordered_json::object();
    f["path"] = file->path;
    f["found"] = file->found;
    f["read"] = file->read;
    f["looked_at"] = ordered_json::array();
    for (const auto& place : file->looked_at) f["looked_at"].push_back(place);
    out["settings_file"] = std::move(f);
  }
  out["cloud"] = to_json(report.cloud);
  out["files"] = to_json(report.files);
  out["playlists"] = to_json(report.playlists);
  out["status"] = to_json(report.status);
  out["advice"] = to_json(report.advice);
  return out;
}

}  // namespace tessera::syncstate
