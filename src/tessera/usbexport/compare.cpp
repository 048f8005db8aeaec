#include "tessera/usbexport/compare.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "zadidevi/keys.hpp"

namespace tessera::usbexport {

namespace {

using tessera::manage::CatalogTrack;
using Cell = tessera::manage::Cell;

// A catalogue field as text: a text as it is, a number in its JSON form.
std::string text_member(const Cell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  return tessera::manage::json_of<nlohmann::json>(cell).dump();
}

// A whole-number field: nothing for the empty text; throws StickError for a value that is
// not a whole number.
std::optional<std::int64_t> integer_member(const Cell& cell, const char* name, const std::string& track_id) {
  if (const auto* integer = std::get_if<std::int64_t>(&cell)) return *integer;
  if (const auto* real = std::get_if<double>(&cell)) {
    if (std::isfinite(*real) && std::abs(*real) < 9.2e18) return static_cast<std::int64_t>(*real);
  } else {
    const auto& text = std::get<std::string>(cell);
    if (text.empty()) return std::nullopt;
    if (const auto parsed = base::text::parse_int(text)) return parsed;
  }
  throw StickError("valeur « " + std::string(name) + " » illisible pour le morceau " + track_id + " : " +
                   text_member(cell));
}

// The elements of `list` that `other` holds (`keep`) or does not hold, in list order.
std::vector<std::string> filtered(const std::vector<std::string>& list, const std::unordered_set<std::string>& other,
                                  bool keep) {
  std::vector<std::string> out;
  for (const auto& id : list)
    if ((other.count(id) != 0) == keep) out.push_back(id);
  return out;
}

// The collection id a stick track stands for: the collection's id that the stick kept
// beside its own numbering, else the stick's id.
std::string collection_id(const UsbTrack& track) {
  return track.master_content_id != 0 ? std::to_string(track.master_content_id) : track.id;
}

// The stick playlist's entries as collection ids. An id the stick's tracks lack is taken
// as it is.
std::vector<std::string> entries_of(const UsbPlaylist& up, const UsbLibrary& usb) {
  std::vector<std::string> out;
  out.reserve(up.tracks.size());
  for (const auto& id : up.tracks) {
    const UsbTrack* track = usb.tracks.find(id);
    out.push_back(track ? collection_id(*track) : id);
  }
  return out;
}

using NamePath = std::vector<std::string>;

// The names of the folders above `up` on the stick, from the top, then its own name. A
// parent the stick lacks ends the climb, as does a loop.
NamePath stick_path(const UsbPlaylist& up, const UsbLibrary& usb) {
  NamePath path{up.name};
  std::unordered_set<std::string> seen{up.id};
  for (const UsbPlaylist* parent = usb.playlists.find(up.parent); parent && seen.insert(parent->id).second;
       parent = usb.playlists.find(parent->parent)) {
    path.push_back(parent->name);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// The collection's playlists (folders left out) by their path of names; the first in
// catalogue order when two share one.
std::map<NamePath, const tessera::manage::Node*> playlists_by_path(const tessera::manage::Catalog& catalog) {
  std::unordered_map<std::string_view, const tessera::manage::Node*> by_id;
  for (const auto& node : catalog.nodes) by_id.emplace(node.id, &node);
  std::map<NamePath, const tessera::manage::Node*> out;
  for (const auto& node : catalog.nodes) {
    if (node.is_folder) continue;
    NamePath path{node.name};
    std::unordered_set<std::string_view> seen{node.id};
    for (auto parent = by_id.find(node.parent); parent != by_id.end() && seen.insert(parent->second->id).second;
         parent = by_id.find(parent->second->parent)) {
      path.push_back(parent->second->name);
    }
    std::reverse(path.begin(), path.end());
    out.emplace(std::move(path), &node);
  }
  return out;
}

PlaylistState state_of(const UsbPlaylist& up, const std::vector<std::string>& on_key,
                       const tessera::manage::Node& node, const tessera::manage::Catalog& catalog) {
  static const std::vector<std::string> kNone;
  const auto* found = catalog.entries.find(node.id);
  const std::vector<std::string>& wanted = found ? *found : kNone;
  const std::unordered_set<std::string> on_stick(on_key.begin(), on_key.end());
  const std::unordered_set<std::string> in_collection(wanted.begin(), wanted.end());

  PlaylistState::Counterpart c;
  const auto missing = filtered(wanted, on_stick, false);
  const auto extra = filtered(on_key, in_collection, false);
  c.in_rekordbox = static_cast<std::int64_t>(wanted.size());
  c.missing = static_cast<std::int64_t>(missing.size());
  c.extra = static_cast<std::int64_t>(extra.size());
  c.order_ok = filtered(on_key, in_collection, true) == filtered(wanted, on_stick, true);
  c.renamed = node.name != up.name;
  for (std::size_t i = 0; i < missing.size() && i < kMissingSample; ++i) {
    if (const CatalogTrack* track = catalog.tracks.find(missing[i])) c.missing_sample.push_back(text_member(track->title));
  }
  const bool up_to_date = missing.empty() && extra.empty() && c.order_ok;
  return PlaylistState{up.id, node.name, std::string(up_to_date ? kUpToDate : kToReexport),
                       static_cast<std::int64_t>(up.tracks.size()), std::move(c)};
}

// Whether two key texts name one key. The stick stores the key it read in its own
// spelling ("Ebm" for the library's "D#m", "G" for "Gmaj", "Cm" for "5A"), and no text for
// one it cannot read: a text that names no key equals the empty text.
bool same_key(const std::string& stick, const std::string& collection) {
  if (stick == collection) return true;
  const auto on_stick = zadidevi::keys::parse_key(std::string_view(stick));
  const auto in_collection = zadidevi::keys::parse_key(std::string_view(collection));
  if (on_stick || in_collection) return on_stick == in_collection;
  return stick.empty() || collection.empty();
}

std::vector<Difference> differences(const UsbTrack& track, const CatalogTrack& record) {
  std::vector<Difference> diffs;
  std::string key = text_member(record.key);
  if (!same_key(track.key, key)) diffs.push_back({"key", std::pair{track.key, std::move(key)}});
  std::string genre = text_member(record.genre);
  if (track.genre != genre) diffs.push_back({"genre", std::pair{track.genre, std::move(genre)}});
  const std::int64_t rating = integer_member(record.rating, "rating", track.id).value_or(0);
  if (track.rating != rating) diffs.push_back({"rating", std::pair{track.rating, rating}});
  const std::string comment = text_member(record.comment);
  if (track.comment != comment) {
    diffs.push_back({"comment", std::pair{base::text::first_code_points(track.comment, kCommentShown),
                                          base::text::first_code_points(comment, kCommentShown)}});
  }
  const auto year = integer_member(record.year, "year", track.id);
  if (year && *year != 0 && *year != track.year) diffs.push_back({"year", std::pair{track.year, *year}});
  return diffs;
}

}  // namespace

StickReport compare(const UsbLibrary& usb, const tessera::manage::Catalog& catalog) {
  StickReport report;
  report.device = usb.root;
  report.has_plus = usb.has_plus;
  report.tracks_on_key = static_cast<std::int64_t>(usb.tracks.size());
  report.missing_files = static_cast<std::int64_t>(usb.missing_files.size());
  report.missing_analysis = static_cast<std::int64_t>(usb.missing_analysis.size());

  std::unordered_map<std::string_view, const tessera::manage::Node*> nodes;
  for (const auto& node : catalog.nodes) nodes.emplace(node.id, &node);
  std::optional<std::map<NamePath, const tessera::manage::Node*>> by_path;  // built when first needed

  for (const auto& [id, up] : usb.playlists) {
    if (up.is_folder) continue;
    ++report.playlists_on_key;
    const tessera::manage::Node* node = nullptr;
    if (const auto same_id = nodes.find(up.id); same_id != nodes.end()) {
      node = same_id->second;
    } else {
      // Sticks number their playlists anew: the place in the tree names the playlist.
      if (!by_path) by_path = playlists_by_path(catalog);
      if (const auto same_path = by_path->find(stick_path(up, usb)); same_path != by_path->end()) {
        node = same_path->second;
      }
    }
    if (node == nullptr) {
      report.playlists.push_back({up.id, up.name, std::string(kAbsent), static_cast<std::int64_t>(up.tracks.size()), {}});
    } else {
      report.playlists.push_back(state_of(up, entries_of(up, usb), *node, catalog));
    }
  }

  for (const auto& [id, track] : usb.tracks) {
    const std::string collection = collection_id(track);
    const CatalogTrack* record = catalog.tracks.find(collection);
    if (record == nullptr) {
      report.unknown_tracks.push_back({track.id, track.title, track.artist});
      continue;
    }
    auto diffs = differences(track, *record);
    if (!diffs.empty()) {
      report.stale_tracks.push_back(
          {collection, text_member(record->title), text_member(record->artist), std::move(diffs)});
    }
  }

  // UTF-8 bytes compare in code-point order.
  std::stable_sort(report.playlists.begin(), report.playlists.end(), [](const PlaylistState& a, const PlaylistState& b) {
    const bool a_up = a.state == kUpToDate;
    const bool b_up = b.state == kUpToDate;
    if (a_up != b_up) return !a_up;
    return a.name < b.name;
  });
  report.to_reexport = std::count_if(report.playlists.begin(), report.playlists.end(),
                                     [](const PlaylistState& s) { return s.state != kUpToDate; });
  return report;
}

}  // namespace tessera::usbexport
