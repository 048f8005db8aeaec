/*
 * Reads, changes and rewrites a JSON file of entries, and turns those entries into two other
 * shapes. Bytes pass through parse_ledger, which tells a damaged file from an empty list:
 * read_ledger treats both as no entries, while update_ledger sets the damaged file aside before
 * writing. Entries then go to pending_state, which joins them to the collection by normalised
 * path, or to import_tracks, which renders their members as text. The one mutex is taken by
 * update_ledger alone.
 */
#include "tessera/intake/ledger.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/filing/filing.hpp"

namespace tessera::intake {

namespace fs = std::filesystem;

namespace {

std::mutex& intake_lock() {
  static std::mutex lock;
  return lock;
}

// An empty array or object does not count as blank, so parse_ledger keeps an entry whose path is
// [] but drops one whose path is 0 or "".
bool is_blank(const Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_number() && value.get<double>() == 0.0);
}

// The file's entries, or nothing when the file exists but is no readable array.
std::optional<std::vector<Json>> parse_ledger(const std::string& bytes) {
  if (!base::text::is_valid_utf8(bytes)) return std::nullopt;
  // With exceptions off, malformed text yields a value that is no array, so the test below reports
  // it as damaged too.
  const Json parsed = base::jsontext::parse<Json>(bytes, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<Json> entries;
  for (const auto& element : parsed) {
    // A skipped element is not damage: the rest is still returned, and the next update_ledger
    // writes the file without it.
    if (!element.is_object()) continue;
    const auto path = element.find("path");
    if (path == element.end() || is_blank(*path)) continue;
    entries.push_back(element);
  }
  return entries;
}

using base::jsontext::text_member;

// A member in its plain text form; `fallback` when missing (or, with `numeric`, empty).
std::string member_text(const Json& entry, const char* name, const std::string& fallback, bool numeric = false) {
  const auto found = entry.find(name);
  // With `numeric`, a blank value counts as missing: a year of null gives the fallback "0", while
  // a title of null goes on and gives "".
  if (found == entry.end() || (numeric && is_blank(*found))) return fallback;
  const Json& value = *found;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return base::jsontext::float_repr(value.get<double>());
  if (value.is_null()) return "";
  return value.dump();
}

// A member as one text: null or absent as "", a value of another kind in its JSON text.
std::string value_text(const Json& entry, const char* name) {
  const auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return {};
  return base::jsontext::text_or_json(*it);
}

double tempo_of(const Json& entry) {
  const auto found = entry.find("bpm");
  // A tempo held as text, such as "128", gives 0.0.
  if (found == entry.end() || is_blank(*found) || !found->is_number()) return 0.0;
  return found->get<double>();
}

}  // namespace

fs::path LEDGER() { return base::paths::app_support_dir() / "nouveaux-morceaux.json"; }

std::vector<Json> read_ledger(const fs::path& ledger) {
  try {
    const auto bytes = base::fsutil::read_optional(ledger);
    if (!bytes) return {};
    return parse_ledger(*bytes).value_or(std::vector<Json>{});
  } catch (const std::exception&) {
    return {};
  }
}

std::string ledger_text(const std::vector<Json>& entries) {
  base::jsontext::Style style;
  style.item_separator = ",";
  style.key_separator = ": ";
  style.ensure_ascii = false;
  style.indent = 1;
  // Starts as an array because a default Json is null, and an empty list would then be written as
  // "null" instead of "[]".
  Json array = Json::array();
  for (const auto& entry : entries) array.push_back(entry);
  return base::jsontext::dump(array, style);
}

void write_ledger(const fs::path& ledger, const std::vector<Json>& entries) {
  base::fsutil::write_atomically(ledger, ledger_text(entries));
}

std::vector<Json> update_ledger(const fs::path& ledger,
                                const std::function<std::vector<Json>(std::vector<Json>)>& change) {
  // Held from the read to the write, so no other update slips in between. The mutex is not
  // recursive: `change` must not call update_ledger itself.
  const std::lock_guard guard(intake_lock());
  std::vector<Json> entries;
  bool damaged = false;
  // An exception from the read is not caught here as it is in read_ledger: going on with no
  // entries would replace a ledger that is still there.
  if (const auto bytes = base::fsutil::read_optional(ledger)) {
    if (auto parsed = parse_ledger(*bytes)) {
      entries = std::move(*parsed);
    } else {
      damaged = true;
    }
  }
  // Runs before the disk is touched, so if `change` throws, the file stays where it is, damaged or
  // not.
  std::vector<Json> changed = change(std::move(entries));
  // What the user had is kept beside the new ledger rather than replaced by it.
  if (damaged) base::fsutil::set_aside(ledger);
  write_ledger(ledger, changed);
  return changed;
}

std::vector<PendingRow> pending_state(const std::vector<Json>& entries, const rekordbox::Library& library) {
  std::unordered_map<std::string, std::string> by_path;
  // Stored paths are normalised in the same way as the entry paths looked up below; without that
  // on both sides, two spellings of one path would not meet.
  for (const auto& [track_id, stored] : library.paths) by_path[filing::normal_path(stored)] = track_id;
  std::vector<PendingRow> pending;
  pending.reserve(entries.size());
  for (const auto& entry : entries) {
    const std::string path = text_member(entry, "path");
    const auto found = by_path.find(filing::normal_path(path));
    PendingRow row;
    row.track_id = found != by_path.end() ? found->second : std::string();
    if (!row.track_id.empty()) {
      // A track that has no membership record leaves already_filed false.
      if (const auto* playlists = library.memberships.find(row.track_id)) {
        const std::string playlist_id = text_member(entry, "playlist_id");
        row.already_filed = std::find(playlists->begin(), playlists->end(), playlist_id) != playlists->end();
      }
    }
    row.in_rekordbox = found != by_path.end();
    row.file_exists = !path.empty() && base::fsutil::is_file(path);
    // The lookup above reads the path with text_member; here a value of another kind is kept as
    // its JSON text, so the row can still be matched to its entry.
    row.path = value_text(entry, "path");
    row.playlist_id = value_text(entry, "playlist_id");
    row.entry = entry;
    pending.push_back(std::move(row));
  }
  return pending;
}

std::vector<ImportTrack> import_tracks(const std::vector<Json>& entries) {
  std::vector<ImportTrack> tracks;
  tracks.reserve(entries.size());
  for (const auto& entry : entries) {
    ImportTrack track;
    track.path = member_text(entry, "path", "");
    track.title = member_text(entry, "title", "");
    track.artist = member_text(entry, "artist", "");
    track.genre = member_text(entry, "genre", "");
    track.seconds = member_text(entry, "seconds", "0", true);
    track.year = member_text(entry, "year", "0", true);
    track.bpm = tempo_of(entry);
    // The fallback is "" and the blank test is on, so a `when` of 0 or false gives "" and not "0".
    track.when = member_text(entry, "when", "", true);
    track.bitrate = member_text(entry, "bitrate", "0", true);
    track.sample_rate = member_text(entry, "sample_rate", "0", true);
    track.comment = member_text(entry, "comment", "");
    track.key = member_text(entry, "key", "");
    track.label = member_text(entry, "label", "");
    track.folder = member_text(entry, "folder", "");
    // Only an absent member gets this name; a null or empty playlist stays "".
    track.playlist = member_text(entry, "playlist", "Sans playlist");
    tracks.push_back(std::move(track));
  }
  return tracks;
}

}  // namespace tessera::intake
