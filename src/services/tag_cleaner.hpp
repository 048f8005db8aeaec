// The tag cleaner's state and rules: the scope of the last scan (a folder or chosen
// files, which bounds every later request), the files under Mixed In Key analysis, the
// cache of online facts, and what the cleaner's requests do with them: the scans, the
// filing check and application of corrections, the advice on one file, its
// identification by listening, the online lookup and the local audio of a track.
// The file work and the undo journal are the audio-file tags module's
// (tessera/tags/tagfiles.hpp), which serialises runs against one journal. The rekordbox
// side of filing (current library, filing folder of a playlist, whether rekordbox already
// knows a file) is reached through seams, which the application fills with the
// collection's services; a state without them refuses filing requests and leaves their
// files alone.
// Callers: the application builds one state; the cleaner's route group
// (api/cleaner_api.hpp) turns its requests into these calls.
// Thread-safety: the scope is replaced and read by single atomic operations; the set of
// files under Mixed In Key analysis and the lookup cache each have their own lock, held
// for one operation.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/online/lookup.hpp"
#include "tessera/online/trackinfo.hpp"
#include "tessera/recognition/identify.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace services {

class Collection;  // services/collection.hpp

inline constexpr std::string_view kCleanerMikBusy =
    "Mixed In Key n'a pas encore rendu ce morceau. Redemandez « Où le ranger ? » une fois son analyse finie.";
inline constexpr std::string_view kCleanerNotFiling = "Cette playlist n'est pas une playlist de rangement.";
inline constexpr std::string_view kCleanerKnown =
    "Ce morceau est déjà dans Rekordbox : le déplacer casserait son lien. Ajoutez-le à la playlist depuis Rekordbox.";
inline constexpr std::string_view kCleanerOutsideScan = "Ce fichier ne fait pas partie de l'analyse en cours.";

// The filing opinion on a track of the library ({"choices", "level", "reason", "missing",
// "rejected"}).
using FilingOpinion =
    std::function<nlohmann::ordered_json(const tessera::rekordbox::Library&, const tessera::playlists::Track&)>;

// The rekordbox side of filing and the cleaner's other outside services. Any of the first
// three left empty refuses filing requests.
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
  // The filing opinion of an advice. Empty: the one the route group hands to advise (the
  // rekordbox web API's, whose cache of accepted opinions the judge route answers from).
  FilingOpinion opinion;
  // Whether Mixed In Key is installed, and its analysis of one file (a status text);
  // empty: mixedinkey::available and mixedinkey::analyse.
  std::function<bool()> mik_available;
  std::function<std::string(const std::filesystem::path&)> mik_analyse;
  // The online release facts of (artist, title); empty: lookup::find_info.
  std::function<std::optional<tessera::lookup::TrackInfo>(const std::string&, const std::string&)> find_info;
};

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

  // The online facts by (artist, title) lower-cased; nothing for a miss.
  std::optional<std::optional<tessera::lookup::TrackInfo>> cached_lookup(const std::string& artist,
                                                                         const std::string& title) const;
  void cache_lookup(const std::string& artist, const std::string& title,
                    std::optional<tessera::lookup::TrackInfo> info);

  const std::filesystem::path journal;  // cleaner-journal.json
  const CleanerWorld world;

  // The library the cleaner reads outside filing: world.current_library's, else that of a
  // collection of its own over REKORDBOX_DB, made at construction.
  std::shared_ptr<const tessera::rekordbox::Library> library() const;

 private:
  std::shared_ptr<Collection> own_collection_;  // null when the world gives the library
  mutable std::mutex lookup_mutex_;
  std::map<std::pair<std::string, std::string>, std::optional<tessera::lookup::TrackInfo>> lookup_cache_;
  std::atomic<std::shared_ptr<const tessera::tagfiles::Scope>> scope_;
  mutable std::mutex mik_mutex_;
  std::set<std::string> mik_busy_;
};

// A request naming a file outside the current scan, or made before any scan.
struct OutsideScan : std::runtime_error {
  OutsideScan() : std::runtime_error(std::string(kCleanerOutsideScan)) {}
};

// --- Scans ------------------------------------------------------------------------------

// The rows of the chosen files (see tagfiles::scan_files); the scope becomes the files of
// these rows, links resolved.
std::vector<tessera::tagfiles::ScanRow> scan_selection(CleanerState& state, const std::vector<std::string>& files);

struct FolderScan {
  std::filesystem::path folder;  // the folder scanned, "~" expanded
  std::vector<tessera::tagfiles::ScanRow> rows;
  bool truncated = false;  // the scan stopped at tagfiles::MAX_FILES rows
};
// The scan of the folder `entry` names (a leading "~" is the home folder); nothing, and
// the scope left as it was, when that is not a folder. The scope becomes the folder.
std::optional<FolderScan> scan_folder(CleanerState& state, const std::string& entry);

// --- Applying corrections ---------------------------------------------------------------

// A correction as the page sends it, with the filing playlist it may go to.
struct FilingItem {
  std::string path;                      // the item's path as given: the refusal rows and the busy check use it
  std::string playlist;                  // the filing playlist's id; empty: no filing
  tessera::tagfiles::ChangeItem change;  // its "folder" is set only by the filing check
};

// A refusal row: {path, new_path: the same, status "skipped", message}.
tessera::tagfiles::ResultRow refusal_row(const std::string& path, std::string_view message);

// The filing check of `items`: the refusal rows by position, and the corrections to apply
// in order (those filed into a playlist given its folder).
struct Filing {
  std::vector<std::optional<tessera::tagfiles::ResultRow>> refusals;
  std::vector<tessera::tagfiles::ChangeItem> to_apply;
};
Filing check_filing(const CleanerState& state, const std::vector<FilingItem>& items);

// The rows of an application, in the order of its items: each refusal of the filing check
// where it stood, the applied items' rows in between.
std::vector<tessera::tagfiles::ResultRow> applied_rows(const Filing& checked,
                                                       const std::vector<tessera::tagfiles::ResultRow>& applied);

// Checks the filing of `items`, applies the corrections let through inside `scope` as one
// journal batch and returns one row per item, in order.
std::vector<tessera::tagfiles::ResultRow> apply_corrections(const CleanerState& state,
                                                            const tessera::tagfiles::Scope& scope,
                                                            const std::vector<FilingItem>& items);

// --- One file of the scan ---------------------------------------------------------------

// The resolved path of a regular file of the current scan named by `raw`, or nothing.
std::optional<std::filesystem::path> file_in_scope(const CleanerState& state, const std::string& raw);
// The same, for an audio file only.
std::optional<std::filesystem::path> scanned_file(const CleanerState& state, const std::string& raw);

// The Mixed In Key step of an advice: the status of the analysis run on `file` (empty when
// Mixed In Key is missing or rekordbox knows the file); the file stays marked busy until
// the status is final.
std::string mixed_in_key(CleanerState& state, const tessera::rekordbox::Library& library,
                         const std::filesystem::path& file);

// What an advice is asked about: the file and the names the page shows (empty: the file's
// own tags).
struct AdviceRequest {
  std::string path;
  std::string title, artist, genre, year;
};

// The track the opinion is asked about: the page's names over the file's tags (trimmed;
// the genre cut to MAX_GENRE_LENGTH code points, the year to its first 4, 0 unless they
// are digits), Mixed In Key's energy over the comment's, and its key.
tessera::playlists::Track advised_track(const AdviceRequest& request, const std::filesystem::path& file,
                                        const tessera::tagfiles::Fields& fields,
                                        const tessera::tagfiles::DjMarks& marks);

struct Advice {
  nlohmann::ordered_json opinion;  // the filing opinion, a copy of its own
  std::string mik_status;          // empty: no Mixed In Key step
  tessera::tagfiles::DjMarks marks;
  std::optional<tessera::tagfiles::ScanRow> file;  // the file scanned again once Mixed In Key is done
};
// The advice on a file of the scan: Mixed In Key's analysis, then the filing opinion
// (`opinion` when the world has none). Throws OutsideScan, tagfiles::TagError for an
// unreadable file and rekordbox::RekordboxUnavailable.
Advice advise(CleanerState& state, const AdviceRequest& request, const FilingOpinion& opinion);

struct Identified {
  tessera::recognition::identify::Reconciled names;  // the page's names reconciled with those heard
  std::string engine;
  bool confirmed = false;
};
// The identification by listening of a file of the scan, its names reconciled with
// `artist` and `title` (trimmed); nothing when nothing was recognised. Throws OutsideScan,
// recognition::RecognitionUnavailable and recognition::ShazamUnavailable.
std::optional<Identified> identify(const CleanerState& state, const std::string& path, const std::string& artist,
                                   const std::string& title);

// --- Online lookup ----------------------------------------------------------------------

struct LookupFound {
  tessera::lookup::TrackInfo info;
  std::vector<tessera::lookup::Suggestion> suggestions;
};
// The online facts of (artist, title), kept by letter case for the process's life (a miss
// too), and the corrections they suggest between the page's `fields` and `new_fields`;
// nothing when nothing was found. Throws lookup::ServicesUnreachable, and caches nothing
// then.
std::optional<LookupFound> lookup(CleanerState& state, const std::string& artist, const std::string& title,
                                  const std::map<std::string, std::string>& fields,
                                  const std::map<std::string, std::string>& new_fields);

// --- Local audio ------------------------------------------------------------------------

// The audio file on disk of the library's track `id`; nothing for an unknown id or a file
// that is missing or not audio. Throws rekordbox::RekordboxUnavailable.
std::optional<std::filesystem::path> library_audio(const CleanerState& state, const std::string& id);

}  // namespace services
