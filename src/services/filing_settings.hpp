// The user's filing settings and the playlist sets they decide: the folders excluded from
// filing and the confirmed choice of target playlists (rekordbox-settings.json), the event
// playlists, the filing playlists (targets less events) with the disk folder of each, and
// whether rekordbox already knows a file. Read by the filing, the intake, the cleaner, the
// collection manager and the health checkup.
// Thread-safety: no lock but that of the last shared filing set; the settings are read
// from the file again at each call and saved by an atomic replacement.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

using tessera::rekordbox::Library;

// APP_SUPPORT_DIR / "rekordbox-settings.json".
std::filesystem::path SETTINGS_FILE();
// The folder name of a playlist at the top of the playlist tree.
inline constexpr std::string_view ROOT_FOLDER = "";
// Excluded while the user has saved none, in this order.
inline const std::vector<std::string> DEFAULT_EXCLUDED_FOLDERS = {"", "Lexicon", "UNRELEASED", "TRANSI", "MIRA BEL",
                                                                  "Events"};
// The folder whose playlists, at any depth, are events.
inline constexpr std::string_view EVENTS_FOLDER = "Events";

// The stored settings object; empty when the file is missing, unreadable, not UTF-8 JSON
// or not an object.
nlohmann::ordered_json settings();
// Merges `members` (an object) into the stored settings (existing members keep their
// place), replaces the file atomically and returns the merged object. A file that cannot
// be read as settings is set aside first. Write failures pass.
nlohmann::ordered_json save_settings(const nlohmann::ordered_json& members);
// The saved excluded folder names, or DEFAULT_EXCLUDED_FOLDERS when none are saved.
std::vector<std::string> excluded_folders();
// The confirmed choice, completed by the pre-selection for playlists without a saved
// value: every non-folder playlist of `library` in its order; nothing before the user has
// confirmed a choice.
std::optional<base::OrderedMap<bool>> playlist_choice(const Library& library);
// Whether the user has confirmed a choice of target playlists (a true "choix_fait").
bool choice_made();
// The choice the page confirms saved: of `chosen`, the values of the ids that are
// playlists (not folders) of `library`, in `chosen`'s order, replace the stored choice.
// Returns the target playlists it makes. Write failures pass.
std::set<std::string> save_playlist_choice(const Library& library, const base::OrderedMap<bool>& chosen);
// Saves `names` as the excluded folders. Once a choice is confirmed the choice follows
// them: the playlists of a folder named are unticked, and those of a folder not named
// whose playlists are all unticked are ticked again. `library` is read only then. Write
// failures pass.
void save_excluded_folders(const std::vector<std::string>& names,
                           const std::function<std::shared_ptr<const Library>()>& library);
// A folder of the library tree and whether it shows as excluded.
struct TreeFolder {
  std::string name;
  bool excluded = false;
  bool operator==(const TreeFolder&) const = default;
};
// The folders of the library tree: ROOT_FOLDER, then each folder name in the library's
// order, each once. Once a choice is confirmed a folder shows as excluded when no playlist
// of `targets` sits directly in it; before, when `excluded` names it.
std::vector<TreeFolder> tree_folders(const Library& library, const std::vector<std::string>& excluded,
                                     const std::set<std::string>& targets);
// The target playlists: the true ones of the choice; without a choice every non-folder
// playlist whose folder is not in `excluded`. Event playlists are not removed here.
std::set<std::string> target_playlists(const Library& library, const std::vector<std::string>& excluded);

// The playlists at the top of the tree and those anywhere below a folder named "Events".
std::set<std::string> event_playlists(const Library& library);

// The target playlists for the user's excluded folders, less the event playlists.
std::set<std::string> filing_playlists(const Library& library);
// The same for the excluded folders given.
std::set<std::string> filing_playlists(const Library& library, const std::vector<std::string>& excluded);
// The most characters of a genre handed to the filing opinion.
inline constexpr std::size_t MAX_GENRE_LENGTH = 80;

// The disk folder under PLAYLISTS_ROOT of a filing playlist; nothing for any other id.
std::optional<std::filesystem::path> filing_folder(const Library& library, const std::string& playlist_id);
// Whether `path` is one of the collection's file paths (links resolved, NFC, case folded).
bool rekordbox_knows(const Library& library, const std::filesystem::path& path);

}  // namespace services
