// The rekordbox web API's shared services: the current collection, cached until the
// database's change signature moves; the user's filing settings (excluded folders and the
// confirmed choice of target playlists, in rekordbox-settings.json); the event playlists;
// and, for filing, the disk folder of a filing playlist and whether rekordbox already
// knows a file. Nearly every route group reads the collection through current_library.
// Thread-safety: current_library serialises its reads with one lock (callers arriving
// during a read wait for it), and current_library_if_read never waits for one; a Library
// is immutable and shared without copying. The settings accessors take no lock and read
// the file again at each call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"
#include "base/platform_words.hpp"
#include "api/unavailable.hpp"  // error_answer, which the intake's routes take from here
#include "http/web.hpp"
#include "tessera/rbwrite/historique.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/judge/judge.hpp"
#include "tessera/online/trackinfo.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace api {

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
// The most characters of a genre handed to the filing opinion.
inline constexpr std::size_t MAX_GENRE_LENGTH = 80;

inline constexpr std::string_view kRekordboxMissing = "Rekordbox est introuvable sur " TESSERA_THIS_COMPUTER " (base master.db absente).";

// The source of the suggestions that lists the unsorted tracks.
inline constexpr std::string_view UNSORTED_SOURCE = "unsorted";
// The largest page of suggestions, and the most items one filing applies.
inline constexpr std::size_t MAX_ROWS = 200;
// At most this many known facts (genre, tempo, energy, year) make a track's proposals weak.
inline constexpr int FEW_FACTS = 2;
// APP_SUPPORT_DIR / "rekordbox-last-write.json": the backup and signature of the last write.
std::filesystem::path LAST_WRITE_FILE();
// APP_SUPPORT_DIR / "empreintes-sonores.npz": the sound index's disk cache.
std::filesystem::path SOUND_CACHE();
// APP_SUPPORT_DIR / "playlist-portraits.json": what each filing playlist is for, in the
// user's words, handed to the language model. Optional; nothing here writes it.
std::filesystem::path PORTRAITS_FILE();

// The process's work folder for library snapshots: a fresh "tessera_rekordbox_…" folder
// in the system's temporary folder, made at the first call and removed with its content
// when the process exits.
const std::filesystem::path& WORKDIR();

// ---------------------------------------------------------------------------
// The current collection

// The collection of one database, read again only when its change signature differs from
// the one it was read under. A failed read leaves the record as it was.
class LibraryCache {
 public:
  using Reader = std::function<Library(const std::filesystem::path& db, const std::filesystem::path& workdir)>;
  LibraryCache(std::filesystem::path db, std::filesystem::path workdir, Reader reader = tessera::rekordbox::read_library);

  // The collection; throws RekordboxUnavailable(rekordbox::missing_library_text(db)) when
  // neither master.db nor its -wal file can be examined (kRekordboxMissing for a library
  // other than the one in use), and whatever the read throws.
  std::shared_ptr<const Library> get();
  // The collection when the one read last is that of the database's change signature now;
  // nothing when it must be read again (or is being read). Never waits for a read. Throws
  // RekordboxUnavailable as get does.
  std::shared_ptr<const Library> if_read();

 private:
  const std::filesystem::path db_;
  const std::filesystem::path workdir_;
  const Reader reader_;
  std::mutex reading_;  // held through a read: one read at a time
  std::mutex kept_;     // guards the two below, never held through a read
  std::optional<tessera::rekordbox::Signature> signature_;
  std::shared_ptr<const Library> library_;
};

// The collection of REKORDBOX_DB, snapshot into WORKDIR / "snapshot".
std::shared_ptr<const Library> current_library();
// LibraryCache::if_read of the same cache: the collection when it is read and current,
// else nothing, without waiting.
std::shared_ptr<const Library> current_library_if_read();

// The prepared form of `library` for metadata suggestions, built once per collection
// snapshot: the last one built is kept with its snapshot (compared by identity) and given
// again while the same snapshot is asked for. Any thread; the build runs under a lock.
std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared_library(std::shared_ptr<const Library> library);

// The sound index of the current collection, built again only when the database's change
// signature (as text, "null" when absent) differs from the one it was built under. The
// sound lock is held across the build and, without a given library, across the call of
// current_library: the sound lock always comes before the collection's. A failed build
// leaves the record as it was; failures pass.
std::shared_ptr<const tessera::anlz::SoundIndex> sound_index(const Library* library = nullptr);

namespace rekordbox_api {

// What the language model's filing opinions are valid for: the library's change
// signature, the excluded folders in their order, and the portraits file's modification
// time (0 when it cannot be read).
struct OpinionState {
  std::optional<tessera::rekordbox::Signature> signature;
  std::vector<std::string> excluded;
  std::int64_t portraits_mtime = 0;
  bool operator==(const OpinionState&) const = default;
};
// The track an opinion was asked for: (id, artist, title, genre, year).
using OpinionKey = std::tuple<std::string, std::string, std::string, std::string, int>;

// The cache of accepted opinions (`_verdicts`), valid for one state at a time and emptied
// whole when the state moves. Shared by the judge route and the cleaner's advice.
// Thread-safety: every member function is atomic; no lock is held while a model is asked.
class Verdicts {
 public:
  struct Found {
    std::uint64_t generation = 0;                           // the state's number, for store
    std::shared_ptr<const nlohmann::ordered_json> opinion;  // null when none is kept
  };
  // Makes `state` the cache's state (emptying the cache when it differs) and gives the
  // opinion kept for `key`.
  Found find(const OpinionState& state, const OpinionKey& key);
  // Keeps `opinion` for `key` only while the cache still holds the state of the find that
  // began the call (same generation) and that state is still `now`: an answer asked
  // before a change of library, settings or portraits is never kept for the new state.
  // Returns whether it was kept.
  bool store(std::uint64_t generation, const OpinionState& now, const OpinionKey& key, nlohmann::ordered_json opinion);

 private:
  std::mutex mutex_;
  std::optional<OpinionState> state_;
  std::uint64_t generation_ = 0;
  std::map<OpinionKey, std::shared_ptr<const nlohmann::ordered_json>> opinions_;
};
// The process's cache.
const std::shared_ptr<Verdicts>& verdicts();

// What the route group reaches; empty members are the running program's.
struct World {
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  std::function<std::shared_ptr<const Library>()> library;  // current_library
  std::function<std::shared_ptr<const tessera::anlz::SoundIndex>(const Library&)> sound;  // sound_index
  // The online release facts of (artist, title); lookup::find_info (nothing in the public
  // edition). Called on the request thread; may take seconds.
  std::function<std::optional<tessera::lookup::TrackInfo>(const std::string& artist, const std::string& title)>
      find_info;
  tessera::rbbatch::World batch_world{};       // the seams of the filing's write batches
  tessera::historique::World restore_world{};  // and of the undo's restore
  tessera::judge::Transport transport{};       // the language model: judge::via_claude_code
  std::shared_ptr<Verdicts> verdicts{};        // the opinion cache: verdicts()
};

// The cache of the sound index of one database's collections.
class SoundCache {
 public:
  using Builder = std::function<tessera::anlz::SoundIndex(const Library&)>;
  using LibrarySource = std::function<std::shared_ptr<const Library>()>;
  SoundCache(std::filesystem::path db, Builder builder, LibrarySource library);

  // The index for the signature now; built from `library`, or from the library source
  // when none is given.
  std::shared_ptr<const tessera::anlz::SoundIndex> get(const Library* library = nullptr);

 private:
  const std::filesystem::path db_;
  const Builder builder_;
  const LibrarySource library_;
  std::mutex mutex_;
  std::optional<std::string> signature_;
  std::shared_ptr<const tessera::anlz::SoundIndex> index_;
};

// The addition and removal of tracks in playlists as one verified, backed-up write batch
// ({"added", "removed", "backup", "journal"}); a write that changed something becomes the
// last write (LAST_WRITE_FILE, replaced atomically) that the filing undo can take back.
// Throws WriteRefused and whatever the batch throws. Every feature that changes playlist
// memberships goes through it.
nlohmann::ordered_json write_playlists(const nlohmann::ordered_json& add, const nlohmann::ordered_json& remove,
                                       const World& world = {});

// The filing verdict, under the name the opinion calls it by.
inline constexpr auto judge_track = &tessera::judge::judge;

// The portraits by playlist id; {} when the file is missing, unreadable, not JSON or not
// an object. Never throws for these.
nlohmann::ordered_json portraits();

// The track's fact sheet for the model (`_card`): proposed artist and title (the track's
// own when the cleaner proposes none), genre, rounded tempo, key, energy, year and the
// summary of the event playlists among `events` that hold it; members that would be ""
// or null are left out.
nlohmann::ordered_json card(const Library& library, const tessera::playlists::Track& track,
                            const std::set<std::string>& events);

// The language model's opinion on where to file `track` (possibly a changed copy of a
// collection track): {"choices": [{"playlist_id", "name", "folder", "destination"}],
// "level", "reason", "missing", "rejected"}. Asks the model only when the cache holds no
// accepted opinion for the track under the present state; a rejected answer is a normal
// result ("rejected" set) and never kept. Blocks the calling request thread while the
// model answers (at most 180 s with Claude Code). Throws what reading the settings, the
// profiles or a playlist's disk folder throws.
nlohmann::ordered_json opinion(const Library& library, const tessera::playlists::Track& track, const World& world = {});

// Whether the best of a row's suggestions (objects with "share") is sure: the shares are
// scored rounded to 3 decimals, the best one must reach `threshold` and, when a second one
// exists, `lead` times its score. False without suggestions.
bool sure_proposal(const nlohmann::ordered_json& suggestions, double threshold, double lead);

}  // namespace rekordbox_api

// The group "rekordbox" (/api/rekordbox) and its routes, in their order: signature,
// library tree, settings, playlist choice (GET, POST), suggestions, refining one track
// (its genre and year looked up online, nothing written), filing targets, the language
// model's opinion on one track (judge; reserved in the public edition), apply and undo.
// Request threads only; the group keeps no state of its own beyond `world` and the
// opinion cache.
web::RouteGroup rekordbox_bp(rekordbox_api::World world = {});

// ---------------------------------------------------------------------------
// Filing settings

// The stored settings object; empty when the file is missing, unreadable, not UTF-8 JSON
// or not an object.
nlohmann::ordered_json settings();
// Merges `members` (an object) into the stored settings (existing members keep their
// place), replaces the file atomically and returns the merged object. Write failures pass.
nlohmann::ordered_json save_settings(const nlohmann::ordered_json& members);
// The saved excluded folder names, or DEFAULT_EXCLUDED_FOLDERS when none are saved.
std::vector<std::string> excluded_folders();
// The confirmed choice, completed by the pre-selection for playlists without a saved
// value: every non-folder playlist of `library` in its order; nothing before the user has
// confirmed a choice.
std::optional<base::OrderedMap<bool>> playlist_choice(const Library& library);
// The target playlists: the true ones of the choice; without a choice every non-folder
// playlist whose folder is not in `excluded`. Event playlists are not removed here.
std::set<std::string> target_playlists(const Library& library, const std::vector<std::string>& excluded);

// The playlists at the top of the tree and those anywhere below a folder named "Events".
std::set<std::string> event_playlists(const Library& library);

// ---------------------------------------------------------------------------
// Filing

// The target playlists for the user's excluded folders, less the event playlists.
std::set<std::string> filing_playlists(const Library& library);
// The same for the excluded folders given.
std::set<std::string> filing_playlists(const Library& library, const std::vector<std::string>& excluded);
// The disk folder under PLAYLISTS_ROOT of a filing playlist; nothing for any other id.
std::optional<std::filesystem::path> filing_folder(const Library& library, const std::string& playlist_id);
// Whether `path` is one of the collection's file paths (links resolved, NFC, case folded).
bool rekordbox_knows(const Library& library, const std::filesystem::path& path);

}  // namespace api
