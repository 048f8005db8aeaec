// The tag cleaner's routes that the application carries itself: the scan of a folder or
// of chosen files (which fixes the cleaner's scope), the application of the accepted
// corrections (renames, retags and, for a track filed into a playlist, the move into
// that playlist's folder), and the undo of the last applied batch; and the state they
// share. The file work and the undo journal are the audio-file tags module's
// (tessera/tagfiles.hpp), which serialises runs against one journal.
// The rekordbox side of filing (current library, filing folder of a playlist, whether
// rekordbox already knows a file) is reached through seams, which the application fills
// with the rekordbox web API's services; a state without them refuses filing requests
// and leaves their files alone.
// Thread-safety: the scope is replaced and read by single atomic operations; the set of
// files under Mixed In Key analysis has its own lock, held for one membership operation.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/web.hpp"
#include "tessera/online/trackinfo.hpp"
#include "tessera/recognition/identify.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace app {

inline constexpr std::string_view kCleanerNoScan = "Analysez d'abord un dossier ou des morceaux.";
inline constexpr std::string_view kCleanerNoSelection = "Aucun morceau sélectionné.";
inline constexpr std::string_view kCleanerNoFolder = "Dossier introuvable. Vérifie le chemin.";
inline constexpr std::string_view kCleanerBadItems = "Liste de corrections invalide.";
inline constexpr std::string_view kCleanerMikBusy =
    "Mixed In Key n'a pas encore rendu ce morceau. Redemandez « Où le ranger ? » une fois son analyse finie.";
inline constexpr std::string_view kCleanerNotFiling = "Cette playlist n'est pas une playlist de rangement.";
inline constexpr std::string_view kCleanerKnown =
    "Ce morceau est déjà dans Rekordbox : le déplacer casserait son lien. Ajoutez-le à la playlist depuis Rekordbox.";

// The rekordbox side of filing. Any member left empty refuses filing requests.
struct CleanerWorld {
  // The current library; throws rekordbox::RekordboxUnavailable.
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> current_library;
  // The folder on disk of a filing playlist; nothing for any other playlist id.
  std::function<std::optional<std::filesystem::path>(const tessera::rekordbox::Library&, const std::string&)>
      filing_folder;
  // True when the library already holds a track at that file path.
  std::function<bool(const tessera::rekordbox::Library&, const std::filesystem::path&)> rekordbox_knows;
  // Identifies a file by listening; empty: recognition::identify::identify_file.
  std::function<std::optional<tessera::recognition::identify::Identification>(const std::filesystem::path&)>
      identify_file;
  // The filing opinion on a track of the library ({"choices", "level", "reason", "missing",
  // "rejected"}). Empty: rekordbox_api::opinion, whose cache of accepted opinions is the
  // one the judge route answers from.
  std::function<nlohmann::ordered_json(const tessera::rekordbox::Library&, const tessera::playlists::Track&)> opinion;
  // Whether Mixed In Key is installed, and its analysis of one file (a status text);
  // empty: mixedinkey::available and mixedinkey::analyse.
  std::function<bool()> mik_available;
  std::function<std::string(const std::filesystem::path&)> mik_analyse;
  // The online release facts of (artist, title); empty: lookup::find_info.
  std::function<std::optional<tessera::lookup::TrackInfo>(const std::string&, const std::string&)> find_info;
};

inline constexpr std::string_view kLookupNeedsNames = "Artiste et titre requis pour la recherche.";
inline constexpr std::string_view kNoFileOnDisk = "Fichier introuvable sur le disque.";

inline constexpr std::string_view kCleanerOutsideScan = "Ce fichier ne fait pas partie de l'analyse en cours.";
inline constexpr std::string_view kCleanerShazamLimited = "Shazam limite les requêtes pour le moment. Réessaie plus tard.";

class CleanerState {
 public:
  CleanerState(std::filesystem::path journal, CleanerWorld world = {});

  // The scope of the last successful scan; null before the first.
  std::shared_ptr<const tessera::tagfiles::Scope> scope() const { return scope_.load(); }
  void set_scope(tessera::tagfiles::Scope scope);

  // Files (absolute, links resolved) whose Mixed In Key analysis is still running.
  bool mik_busy(const std::string& resolved) const;
  void mik_add(const std::string& resolved);
  void mik_remove(const std::string& resolved);

  // LOOKUP_CACHE: the online facts by (artist, title) lower-cased; nothing for a miss.
  std::optional<std::optional<tessera::lookup::TrackInfo>> cached_lookup(const std::string& artist,
                                                                          const std::string& title) const;
  void cache_lookup(const std::string& artist, const std::string& title,
                    std::optional<tessera::lookup::TrackInfo> info);

  const std::filesystem::path journal;  // cleaner-journal.json
  const CleanerWorld world;

 private:
  mutable std::mutex lookup_mutex_;
  std::map<std::pair<std::string, std::string>, std::optional<tessera::lookup::TrackInfo>> lookup_cache_;
  std::atomic<std::shared_ptr<const tessera::tagfiles::Scope>> scope_;
  mutable std::mutex mik_mutex_;
  std::set<std::string> mik_busy_;
};

// A refusal row: {"path", "new_path": the same, "status": "skipped", "message"}.
tessera::tagfiles::ResultRow refusal_row(const std::string& path, std::string_view message);

// The scan answer (status and body) of a selection scan of `files` (any JSON value);
// sets the scope on success.
std::pair<int, nlohmann::ordered_json> scan_selection(CleanerState& state, const nlohmann::json& files);
// The same for a folder scan of `folder` (any JSON value: taken as text, trimmed, "~"
// expanded).
std::pair<int, nlohmann::ordered_json> scan_folder_request(CleanerState& state, const nlohmann::json& folder);

// The filing check of apply items (JSON objects): the refusal rows by position, and the
// items to apply in order ("folder" set only by the check).
struct Filing {
  std::vector<std::optional<tessera::tagfiles::ResultRow>> refusals;
  std::vector<tessera::tagfiles::ChangeItem> to_apply;
};
Filing filing(const CleanerState& state, const std::vector<nlohmann::json>& items);

// The resolved path of an audio file of the current scan named by `raw`, or nothing.
std::optional<std::filesystem::path> scanned_file(const CleanerState& state, const nlohmann::json& raw);

// The answer to an identification request (a JSON object with "path", "artist", "title"):
// 403 outside the scan, 503 when recognition is unavailable or refused, {"found": false}
// when nothing was recognised, else the reconciled names with the engine and the flags.
std::pair<int, nlohmann::ordered_json> identify_request(const CleanerState& state, const nlohmann::json& body);

// The Mixed In Key step of an advice: the status of the analysis run on `file` (empty when
// Mixed In Key is missing or rekordbox knows the file); the file stays marked busy until
// the status is final.
std::string mixed_in_key(CleanerState& state, const tessera::rekordbox::Library& library,
                         const std::filesystem::path& file);

// The answers of the advice (a body with "path", "title", "artist", "genre", "year"), of
// the lookup (a body with "artist", "title", "fields", "new_fields") and of the local
// audio by query (the file's answer, or an error).
std::pair<int, nlohmann::ordered_json> advise_request(CleanerState& state, const nlohmann::json& body);
std::pair<int, nlohmann::ordered_json> lookup_request(CleanerState& state, const nlohmann::json& body);
web::Response local_audio(const CleanerState& state, const web::Request& request);

// A JSON object as a map of texts (keys and values in their text form); anything else
// gives an empty map.
std::map<std::string, std::string> text_fields(const nlohmann::json& value);

// Registers, in the application's order, POST /api/cleaner/scan (cleaner_scan),
// /api/cleaner/apply (cleaner_apply), /api/cleaner/advise (cleaner_advise), GET
// /api/local-audio (local_audio), POST /api/cleaner/identify (cleaner_identify),
// /api/cleaner/lookup (cleaner_lookup) and /api/cleaner/undo (cleaner_undo).
void register_cleaner_routes(web::Application& app, CleanerState& state);

}  // namespace app
