// The intake's state and rules (new tracks of the downloads folder and dropped files): the
// table of scans, the set of paths the listening routes may serve, the waveform cache, and
// what each request of the intake decides: which files a scan takes, which rows stamping
// and filing take or refuse, what goes into rekordbox and what leaves the ledger, what the
// identification of a heard file suggests. The work itself is tessera::intake's (the
// scans, the stamping, the ledger and the import XML).
// Callers: the intake route group (api/intake_api.hpp) builds one state and turns its
// requests into these calls, and these records into its answers; the seams that only the
// route group can fill (the cloud record's reading) are filled by it before the state is
// built.
// Thread-safety: calls run on request threads; each scan runs a task thread and a pool of
// 2 to 4 workers (see tessera::intake::scan for its locks). The scanned set and the
// waveform cache each have their own lock, held for one operation. Every
// read-change-write of the ledger goes through the intake lock of
// tessera::intake::update_ledger.
// Throws: library() and every call taking no library throw what the world's seams throw;
// rekordbox::RekordboxUnavailable comes from library() only in the calls below.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/subprocess.hpp"
#include "tessera/intake/describe.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/intake/scan.hpp"
#include "tessera/intake/stamp.hpp"
#include "tessera/online/trackinfo.hpp"
#include "tessera/rbops/rbadd.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/recognition/identify.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::compte {
class Compte;
}

namespace services {

class Collection;  // services/collection.hpp

using IntakeJson = nlohmann::ordered_json;

// Waveform columns.
inline constexpr std::size_t kIntakePeaks = 600;
// The decoder's and the reveal's time limits.
inline constexpr std::chrono::seconds kIntakeDecodeTimeout{120};
inline constexpr std::chrono::seconds kIntakeRevealTimeout{5};

// The cloud service's record of a new track (artist, title, the library's memberships,
// the targets, playlist and folder names by id); throws compte::CompteErreur.
using NewTrackQuery = std::function<IntakeJson(const std::string& artist, const std::string& title,
                                               const tessera::playlists::MembershipMap& memberships,
                                               const std::set<std::string>& targets,
                                               const std::map<std::string, std::string>& names)>;
// Runs a program (argv, options); as base::subprocess::run.
using IntakeRunner = std::function<base::subprocess::Result(const std::vector<std::string>&,
                                                            const base::subprocess::Options&)>;

// Where the intake meets the world. Empty members and paths are the running program's;
// the cloud record's reading and the track addition the route group fills.
struct IntakeWorld {
  // The collection in use (its library and own writes); null: one of the intake's own over
  // database().
  std::shared_ptr<Collection> collection{};
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;  // the collection's
  std::function<std::set<std::string>(const tessera::rekordbox::Library&)> targets;  // filing_playlists
  std::optional<bool> publique;                                                     // edition::PUBLIQUE
  int workers = 0;  // worker threads per scan; 0: max(2, min(4, 2 x coeurs)) at build time
  // The scan's online facts and estimates (the lookup of tessera::enrich, none in the
  // public edition, and the estimators of tessera::intake by default).
  tessera::intake::World describe{};
  std::shared_ptr<tessera::compte::Compte> compte;           // COMPTE()
  NewTrackQuery nouveau;                                     // quillmarsh::nouveau with `compte`
  std::function<std::pair<double, double>()> seuils;         // rangement::seuils
  std::function<std::optional<std::pair<int, int>>(std::string_view)> energy_range;  // energy_store::range_of
  IntakeRunner run;                                          // base::subprocess::run (ffmpeg, xdg-open)
  std::function<std::optional<tessera::recognition::identify::Identification>(const std::filesystem::path&)>
      identify_file;
  // Adds tracks to playlists (playlist id -> track ids) as one batch: services::
  // write_memberships with the running program's seams by default.
  std::function<tessera::rbops::MembershipResult(const tessera::rbops::Tracklists& add)> write_memberships;
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  tessera::rbbatch::World batch_world{};              // the added batch's seams
  std::filesystem::path ledger{};      // APP_SUPPORT_DIR / nouveaux-morceaux.json
  std::filesystem::path root{};        // PLAYLISTS_ROOT
  std::filesystem::path downloads{};   // the user's downloads folder
  std::filesystem::path cover_file{};  // COVER_FILE
  // The track addition of rows into the library (rbadd::add_tracks); throws the batch's
  // refusals.
  std::function<tessera::rbadd::AddResult(const std::vector<tessera::rbadd::AddItem>& items,
                                          const tessera::rbadd::AddOptions& options,
                                          const tessera::rbadd::Target& target)>
      add_tracks;
};

// The worker count for `coeurs` cores: max(2, min(4, 2 x coeurs)).
int intake_workers_for(int coeurs);

// A path text in its plain form: repeated separators and "." components dropped, no
// trailing separator, ".." kept, links not resolved; an empty text gives ".".
std::string plain_path(std::string_view raw);

// The waveform of raw signed 16-bit little-endian samples: `columns` values 0..100, each
// block's peak scaled to the 99th percentile of the peaks (interpolated; 1.0 for silence),
// halves to even; empty when there are fewer samples than columns. Throws
// std::invalid_argument for an odd number of bytes.
std::vector<int> peaks_of(std::string_view s16le, std::size_t columns = kIntakePeaks);

// A target playlist of the overview.
struct IntakePlaylist {
  std::string id;
  std::string name;
  std::string folder;
};

// What waits: the new audio files of the downloads folder (at most intake::MAX_FILES, none
// the ledger holds), the ledger's entries in their state, the import XML, the targets.
struct IntakeOverview {
  std::filesystem::path downloads;
  std::vector<std::string> files;
  std::vector<tessera::intake::PendingRow> pending;
  std::filesystem::path xml;
  bool xml_exists = false;
  std::vector<IntakePlaylist> playlists;
  std::filesystem::path root;
};

// A row to stamp; its item is read only when the row is stamped (a row outside the scan
// is refused unread).
struct StampRow {
  std::string path;
  std::function<tessera::intake::Item()> item;
};
// One row stamped, or refused as outside the scan (no `stamped`).
struct StampOutcome {
  std::string path;
  std::optional<tessera::intake::Stamped> stamped;
};
struct StampResult {
  std::vector<StampOutcome> outcomes;
  int ok = 0;
  bool cover = false;
};

// A row to file. Its item and probe are read only when used: a row refused for its
// playlist is never read, a row's probe only after it was filed with a proposal.
struct FilingRow {
  std::string path;
  std::string playlist_id;
  std::function<tessera::intake::Item()> item;
  std::optional<std::string> proposed;  // the playlist the scan proposed
  std::function<tessera::intake::Row()> probe;
};
// One row filed, or refused for its playlist (no `filed`).
struct FilingOutcome {
  std::string path;
  std::optional<tessera::intake::Filed> filed;
};
struct PrepareResult {
  std::vector<FilingOutcome> outcomes;
  int prepared = 0;
  std::filesystem::path xml;
  std::size_t pending = 0;
};

// The added batch: what it did, or the refusal it threw (then nothing left the ledger).
struct AddResult {
  std::exception_ptr refusal;
  tessera::rbadd::AddResult added;
  std::size_t remaining = 0;
};

// The item the track addition takes for a ledger row (rbadd::item_of of its entry), but
// that a tempo the entry lacks (or holds as null) is 0 and that its bit depth is never
// read: the entry takes the members a request would give, the ledger keeps no bit depth.
tessera::rbadd::AddItem new_track_item(const tessera::intake::PendingRow& row);

// A playlist the finalisation added tracks to: its name (its id when it has none) and how
// many.
struct PlaylistCount {
  std::string playlist;
  std::size_t count = 0;
};
// The finalisation: the write's refusal (then nothing left the ledger), or what it did.
struct FinalizeResult {
  std::exception_ptr refusal;
  std::vector<PlaylistCount> added;
  std::size_t finished = 0;
  std::size_t remaining = 0;
  std::size_t waiting = 0;
};

// The heard track's online facts that the answer shows.
struct HeardFacts {
  std::optional<long long> year;  // a year of digits only, sure or probable
  std::string year_confidence;
  std::string year_detail;         // "source year · source year"
  std::string genre;               // a sure genre, "" otherwise
  std::string genre_source;
};
// A suggested target playlist of the heard track.
struct HeardSuggestion {
  std::string playlist_id;
  std::string name;  // its id when the library names it not
  double share = 0.0;
  std::vector<std::string> examples;
};
// What identifying a scanned file found.
struct Heard {
  enum class Status { kNotInScan, kLimited, kNoClient, kNotFound, kFound };
  Status status = Status::kNotFound;
  std::string why;  // kNoClient: the client's reason
  tessera::recognition::identify::Reconciled reconciled{};
  // Found with the library available: the facts and suggestions.
  bool with_library = false;
  HeardFacts facts{};
  std::vector<HeardSuggestion> suggestions;
};
// The request of an identification: the file, what the page names it, and the track it
// makes of the heard artist, title and genre with its tempo, energy and key (read only
// after the lookup; throws std::invalid_argument for a value it cannot read).
struct HeardRequest {
  std::string path;
  std::string artist;
  std::string title;
  std::function<tessera::playlists::Track(const std::string& artist, const std::string& title,
                                          const std::string& genre)>
      track;
};

// The intake's state; lives as long as its callers (the scans' threads hold what they use
// of it themselves). The world's empty members are filled with the running program's at
// construction (the edition and the worker count read then).
class IntakeState {
 public:
  explicit IntakeState(IntakeWorld world);

  bool publique() const { return publique_; }
  int workers() const { return workers_; }
  const IntakeWorld& world() const { return world_; }

  // The library in use; throws rekordbox::RekordboxUnavailable.
  std::shared_ptr<const tessera::rekordbox::Library> library() const;
  // The target playlists of the library (the user's, less events).
  std::set<std::string> targets_of(const tessera::rekordbox::Library& library) const;

  IntakeOverview overview(const tessera::rekordbox::Library& library) const;

  // Starts a scan of the candidate files of `paths` and `folder`, their plain paths
  // served by the listening calls from now on: the job id, or none without audio file.
  std::optional<std::string> start_scan(const std::vector<std::string>& paths,
                                        const std::optional<std::string>& folder, bool online);
  std::optional<tessera::intake::scan::Record> record(const std::string& job) const;
  void cancel(const std::string& job);

  // The path, in plain form, when a scan took it (or stamping moved it there) and it is a
  // regular file.
  std::optional<std::filesystem::path> scanned_file(const std::string& raw);
  bool is_scanned(const std::string& path);
  // The waveform of a scanned file (kIntakePeaks columns), cached per path. Throws
  // subprocess::Failure, std::system_error or std::invalid_argument when decoding fails.
  std::vector<int> peaks(const std::filesystem::path& file);

  // Stamps the rows taken by a scan (with the brand cover unless `cover` is false, when its
  // file reads); a row stamped follows its file: energy measure, served path, waveform.
  StampResult stamp(const tessera::rekordbox::Library& library, const std::vector<StampRow>& rows, bool cover);
  // Files the rows whose playlist is a target (notes the proposal of each filed one), then
  // rewrites the import XML.
  PrepareResult prepare(const tessera::rekordbox::Library& library, const std::vector<FilingRow>& rows);
  // Adds the filed tracks of `wanted` (every one when empty) to rekordbox as one batch,
  // past the manager's import limit only when `confirm_large`, and drops those added from
  // the ledger: none when nothing waits to be added.
  std::optional<AddResult> add(const tessera::rekordbox::Library& library, const std::set<std::string>& wanted,
                               bool confirm_large);
  // Adds the imported tracks to their playlists and drops the finished rows.
  FinalizeResult finalize(const tessera::rekordbox::Library& library);
  // Drops `paths` from the ledger and the XML: the count left.
  std::size_t forget(const std::set<std::string>& paths);
  // Opens the import XML's folder: false when there is no XML. Rethrows a timeout only.
  bool reveal();
  // Identifies a file of a scan by listening, and what the library suggests for it.
  Heard identify(const HeardRequest& request);

 private:
  void stamped(const std::string& path, const std::string& target);
  std::filesystem::path xml_path() const;

  bool publique_ = false;
  int workers_ = 2;
  IntakeWorld world_;
  tessera::intake::scan::Table scans_;

  // The paths the listening calls serve: every file scanned, and where stamping put it.
  std::mutex scanned_lock_;
  std::set<std::string> scanned_;

  std::mutex peaks_lock_;
  std::map<std::string, std::vector<int>> peaks_;
};

}  // namespace services
