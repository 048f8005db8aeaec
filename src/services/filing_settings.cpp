/*
 * Turns one JSON settings file and a library into the playlist sets that filing works with. The
 * settings pass from the stored object to the excluded folder names and the confirmed choice, from
 * there to the target playlists, and, less the event playlists, to the filing playlists and their
 * disk folders. Saving goes the other way: changed members are merged into what is stored and the
 * whole file is replaced. The last function keeps one computed filing set and reuses it while the
 * library, the excluded folders and the file's bytes stay the same.
 */
#include "services/filing_settings.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "services/collection.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/filing/rangement.hpp"

namespace services {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Python's truth value of a parsed JSON value: the settings file may hold anything.
bool truth(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return false;
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      // An unsigned number beyond the signed range changes sign in this conversion but cannot
      // become 0, so the test still holds.
      return value.get<std::int64_t>() != 0;
    case ordered_json::value_t::number_float:
      return value.get<double>() != 0.0;
    case ordered_json::value_t::string:
      // Only the length counts: the texts "false" and "0" are true, "" is false.
      return !value.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

// The textual form Python gives a parsed JSON value (str of it): a folder name saved as
// something else than a text still names some folder.
std::string python_str(const ordered_json& value, bool nested = false) {
  // A text stands bare at the top level and is quoted inside an array or object, so a saved folder
  // name comes back unchanged while [1, true, null] gives "[1, True, None]".
  switch (value.type()) {
    case ordered_json::value_t::string:
      return nested ? base::text::python_repr(value.get_ref<const std::string&>())
                    : value.get<std::string>();
    case ordered_json::value_t::null:
      return "None";
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case ordered_json::value_t::number_float:
      return base::jsontext::float_repr(value.get<double>());
    case ordered_json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + python_str(value[i], true);
      return out + "]";
    }
    case ordered_json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        out += (first ? "" : ", ") + base::text::python_repr(key) + ": " + python_str(member, true);
        first = false;
      }
      return out + "}";
    }
    default:
      return "";
  }
}

}  // namespace

fs::path SETTINGS_FILE() { return base::paths::app_support_dir() / "rekordbox-settings.json"; }

ordered_json settings() {
  std::string content;
  try {
    content = base::fsutil::read_file(SETTINGS_FILE());
  } catch (const std::exception&) {
    // A failed read looks the same to callers as a file without settings; save_settings has to
    // tell the two apart itself before it writes.
    return ordered_json::object();
  }
  return base::jsontext::parse_object<ordered_json>(content).value_or(ordered_json::object());
}

ordered_json save_settings(const ordered_json& members) {
  ordered_json merged = settings();
  const fs::path file = SETTINGS_FILE();
  // Empty can mean a missing file, an unreadable one, malformed content or a valid {}. The checks
  // below single out an existing file that does not parse; a valid {} stays where it is and is
  // simply replaced.
  if (merged.empty()) {
    // A file that cannot be read as settings is set aside, not overwritten: the user's
    // choice of playlists it may still hold is not lost without trace.
    std::error_code ec;
    // The error_code form reports a failed check as false instead of throwing.
    if (fs::exists(file, ec)) {
      const std::string content = base::fsutil::read_optional(file).value_or("");
      if (!base::jsontext::parse_object<ordered_json>(content)) {
        const auto aside = base::fsutil::set_aside(file);
        base::logging::get("rekordbox")->warn("rekordbox-settings.json illisible : mis de côté sous {}",
                                                 aside.value_or(file).string());
      }
    }
  }
  // The merge is one level deep: a given "playlists" object replaces the stored one whole, so a
  // caller must pass every entry it wants kept.
  for (const auto& [key, value] : members.items()) merged[key] = value;
  fs::create_directories(file.parent_path());
  base::fsutil::write_atomically(file, base::jsontext::dump(merged, base::jsontext::stored_utf8()));
  return merged;
}

std::vector<std::string> excluded_folders() {
  const ordered_json stored = settings();
  const auto found = stored.find("excluded_folders");
  // A saved empty array is a real answer, nothing excluded, and does not bring the defaults back;
  // a missing member or another type does.
  if (found == stored.end() || !found->is_array()) return DEFAULT_EXCLUDED_FOLDERS;
  std::vector<std::string> out;
  out.reserve(found->size());
  // Elements that are not texts are converted, not dropped: a saved 2024 matches a folder named
  // "2024".
  for (const auto& name : *found) out.push_back(python_str(name));
  return out;
}

std::optional<base::OrderedMap<bool>> playlist_choice(const Library& library) {
  const ordered_json stored = settings();
  const auto made = stored.find("choix_fait");
  // Nothing returned means that no choice is confirmed, which sends target_playlists to its folder
  // rule; an empty map would instead mean a choice without playlists.
  if (made == stored.end() || !truth(*made)) return std::nullopt;
  const auto saved_member = stored.find("playlists");
  const ordered_json saved =
      saved_member != stored.end() && saved_member->is_object() ? *saved_member : ordered_json::object();
  const auto events = event_playlists(library);
  const auto excluded = excluded_folders();
  const auto preselection = tessera::rangement::pre_cocher(library, events, excluded);
  base::OrderedMap<bool> choice;
  // The pre-selection drives the loop, so saved ids it does not hold drop out and playlists
  // without a saved value take its proposal. With 12 and 34 both proposed as ticked and {"12":
  // false} saved, the result is 12 false, 34 true.
  for (const auto& [id, proposed] : preselection) {
    const auto entry = saved.find(id);
    choice.insert_or_assign(id, entry != saved.end() ? truth(*entry) : proposed.ticked);
  }
  return choice;
}

bool choice_made() {
  // Applies the same test as playlist_choice but needs no library, so callers can ask before
  // loading one.
  const ordered_json stored = settings();
  const auto made = stored.find("choix_fait");
  return made != stored.end() && truth(*made);
}

std::set<std::string> save_playlist_choice(const Library& library, const base::OrderedMap<bool>& chosen) {
  std::set<std::string> playlists;
  for (const auto& p : library.playlists) {
    if (!p.is_folder) playlists.insert(p.id);
  }
  ordered_json kept = ordered_json::object();
  for (const auto& [id, value] : chosen) {
    if (playlists.count(id) != 0) kept[id] = value;
  }
  // Both members go into one write, so no reader finds the choice confirmed without its values.
  save_settings({{"choix_fait", true}, {"playlists", std::move(kept)}});
  // Computed from the file just written: playlists that `chosen` left out take their pre-selected
  // value here.
  return target_playlists(library, excluded_folders());
}

void save_excluded_folders(const std::vector<std::string>& names,
                           const std::function<std::shared_ptr<const Library>()>& library_of) {
  const ordered_json stored_names(names);
  if (!choice_made()) {
    save_settings({{"excluded_folders", stored_names}});
    return;
  }
  const auto library = library_of();
  // Must run before the new names are saved: playlists without a saved value are completed by a
  // pre-selection that reads the stored excluded folders, here still the former ones.
  const auto choice = playlist_choice(*library);
  const tessera::rekordbox::PlaylistIndex index(*library);
  // The playlists of the choice grouped by their folder, in the choice's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  ordered_json updated = ordered_json::object();
  if (choice) {
    for (const auto& [id, chosen] : *choice) {
      const std::string folder = index.folder_of(id);
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == folder; });
      if (group == groups.end()) group = groups.insert(groups.end(), {folder, {}});
      group->second.push_back(id);
      // Starts as a full copy of the choice, since the save below replaces the stored "playlists"
      // object whole.
      updated[id] = chosen;
    }
  }
  for (const auto& [folder, ids] : groups) {
    const bool named = std::find(names.begin(), names.end(), folder) != names.end();
    // The ids come from the choice itself, so find cannot return null here.
    const bool any_ticked = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return *choice->find(id); });
    // Take a folder with a ticked and b unticked. Named, both become false; not named, both stay
    // as they are, which keeps a partial selection made by hand. Had both been unticked and the
    // folder not named, both would become true.
    if (!named && any_ticked) continue;
    for (const auto& id : ids) updated[id] = !named;
  }
  // Folders and choice are saved together so that they cannot disagree between two writes.
  save_settings({{"excluded_folders", stored_names}, {"playlists", std::move(updated)}});
}

std::vector<TreeFolder> tree_folders(const Library& library, const std::vector<std::string>& excluded,
                                     const std::set<std::string>& targets) {
  const tessera::rekordbox::PlaylistIndex index(library);
  const bool chosen = choice_made();
  // The top of the tree has no folder entry in the library, so its name is put in by hand.
  std::vector<std::string> names{std::string(ROOT_FOLDER)};
  for (const auto& p : library.playlists) {
    if (p.is_folder) names.push_back(p.name);
  }
  std::vector<TreeFolder> out;
  std::set<std::string> seen;
  for (auto& name : names) {
    // Folders are told apart by name alone: two with the same name share one entry, at the place
    // of the first.
    if (!seen.insert(name).second) continue;
    // Once a choice is made it decides, whatever names the excluded folders hold.
    const bool shown_excluded =
        chosen ? std::none_of(targets.begin(), targets.end(), [&](const std::string& id) { return index.folder_of(id) == name; })
               : std::find(excluded.begin(), excluded.end(), name) != excluded.end();
    // The name is moved only now because the exclusion test above still reads it; `seen` holds its
    // own copy.
    out.push_back({std::move(name), shown_excluded});
  }
  return out;
}

std::set<std::string> target_playlists(const Library& library, const std::vector<std::string>& excluded) {
  std::set<std::string> out;
  // A confirmed choice settles the result alone, and `excluded` is then not consulted.
  if (const auto choice = playlist_choice(library)) {
    for (const auto& [id, chosen] : *choice) {
      if (chosen) out.insert(id);
    }
    return out;
  }
  const tessera::rekordbox::PlaylistIndex index(library);
  for (const auto& playlist : library.playlists) {
    if (playlist.is_folder) continue;
    const std::string folder = index.folder_of(playlist.id);
    // Names are compared exactly; an empty name in `excluded` leaves out the playlists at the top
    // of the tree.
    if (std::find(excluded.begin(), excluded.end(), folder) == excluded.end()) out.insert(playlist.id);
  }
  return out;
}

std::set<std::string> event_playlists(const Library& library) {
  const tessera::rekordbox::PlaylistIndex index(library);
  const auto under_events = [&](const tessera::rekordbox::Playlist& entry) {
    // A parent chain that loops back stops at the first entry met twice.
    std::set<const tessera::rekordbox::Playlist*> seen;
    // The walk starts at the parent, so a playlist that is itself called "Events" does not qualify
    // by its own name. For Events / 2023 / Night it meets "2023", then "Events", and stops there.
    for (const auto* above = index.find(entry.parent_id); above != nullptr && seen.insert(above).second;
         above = index.find(above->parent_id)) {
      if (above->name == EVENTS_FOLDER) return true;
    }
    return false;
  };
  std::set<std::string> out;
  for (const auto& entry : library.playlists) {
    if (entry.is_folder) continue;
    if (index.folder_of(entry.id) == ROOT_FOLDER || under_events(entry)) out.insert(entry.id);
  }
  return out;
}

std::set<std::string> filing_playlists(const Library& library) { return filing_playlists(library, excluded_folders()); }

std::set<std::string> filing_playlists(const Library& library, const std::vector<std::string>& excluded) {
  std::set<std::string> targets = target_playlists(library, excluded);
  // Removing an id that is not a target does nothing; an event playlist is taken out even when the
  // user ticked it.
  for (const auto& id : event_playlists(library)) targets.erase(id);
  return targets;
}

std::optional<fs::path> filing_folder(const Library& library, const std::string& playlist_id) {
  // An unticked playlist, an event playlist, a folder's id and an unknown id all end here, before
  // a disk path is built.
  if (filing_playlists(library).count(playlist_id) == 0) return std::nullopt;
  return tessera::filing::playlist_folder(library, playlist_id, tessera::filing::PLAYLISTS_ROOT());
}

bool rekordbox_knows(const Library& library, const fs::path& path) {
  return tessera::filing::is_known(path, tessera::filing::known_paths(library));
}

namespace {

// The playlist choice the shared set was computed under; unreadable counts as absent, as
// the settings reader takes it.
std::optional<std::string> settings_bytes() {
  try {
    return base::fsutil::read_optional(SETTINGS_FILE());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The single entry of the cache: the first three members are the key, the last is the result,
// shared so that a caller can go on using it after the entry is replaced.
struct Collection::SharedFiling {
  std::shared_ptr<const Library> library;  // held: its address names it only while it lives
  std::vector<std::string> excluded;
  std::optional<std::string> settings;
  std::shared_ptr<const std::set<std::string>> filing;
};

std::shared_ptr<const std::set<std::string>> Collection::filing_playlists(const std::shared_ptr<const Library>& library,
                                                                          std::vector<std::string> excluded) {
  // Read before the computation, so that the second read below can reveal a save made meanwhile,
  // and outside the lock, which then never waits for the disk.
  std::optional<std::string> settings = settings_bytes();
  {
    std::lock_guard<std::mutex> guard(filing_lock_);
    if (filing_ && filing_->library == library && filing_->excluded == excluded && filing_->settings == settings) {
      return filing_->filing;
    }
  }
  // Runs without the lock: two threads that miss together each compute the set and the later one's
  // entry stays. The services:: prefix is needed because this member function hides the free
  // function of the same name.
  auto filing = std::make_shared<const std::set<std::string>>(services::filing_playlists(*library, excluded));
  // A choice saved during the computation may or may not be in the set: it is not kept.
  if (settings_bytes() != settings) return filing;
  // `excluded` and `settings` are moved away here, so this must come after the comparison above.
  auto computed = std::make_shared<const SharedFiling>(SharedFiling{library, std::move(excluded), std::move(settings), filing});
  std::lock_guard<std::mutex> guard(filing_lock_);
  filing_ = std::move(computed);
  return filing;
}

}  // namespace services
