// intake_api (the intake of new tracks, over HTTP): the route group "intake" under
// /api/intake. It lists what waits (new audio files of the downloads folder, filed files
// not yet finished in rekordbox), scans dropped files in background jobs (tags, proposed
// names, online facts, tempo, energy and key estimates, playlist proposals), lets the page
// listen to a scanned file and see its waveform, identifies one by listening, stamps tags
// and names, files the files with the ledger and the import XML, and brings them into
// rekordbox (an added batch, or a finalisation after the DJ imported the XML).
// The work is tessera::intake's, the scans included (tessera::intake::scan); this module
// reads the requests, holds the group's table of scans, the set of scanned paths and the
// waveform cache, and turns the records into answers (intake_forms).
// Called by the application, which mounts the group; the web page calls the routes.
// Thread-safety: routes run on request threads; each scan runs a task thread and a pool of
// 2 to 4 workers (see tessera::intake::scan for its locks). The scanned set and the
// waveform cache each have their own lock, held for one operation. Every
// read-change-write of the ledger goes through the intake lock of
// tessera::intake::update_ledger.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/subprocess.hpp"
#include "http/web.hpp"
#include "tessera/intake/describe.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/recognition/identify.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::compte {
class Compte;
}

namespace api::intake_api {

using Json = nlohmann::ordered_json;
using tessera::rekordbox::Library;

// Waveform columns.
inline constexpr std::size_t PEAKS = 600;
// The decoder's and the reveal's time limits.
inline constexpr std::chrono::seconds kDecodeTimeout{120};
inline constexpr std::chrono::seconds kRevealTimeout{5};

inline constexpr std::string_view kNoAudio = "Aucun fichier audio dans ce qui a été déposé.";
inline constexpr std::string_view kUnknownJob = "Passage inconnu.";
inline constexpr std::string_view kNotScanned = "Ce fichier ne fait pas partie d'un passage en cours.";
inline constexpr std::string_view kWaveformFailed = "Forme d'onde impossible : ";
inline constexpr std::string_view kNothingToWrite = "Rien à écrire.";
inline constexpr std::string_view kOutsideScan = "fichier hors du passage";
inline constexpr std::string_view kItemsCount = "De 1 à 300 morceaux.";
inline constexpr std::string_view kNotAllowed = "playlist de destination manquante ou non autorisée";
inline constexpr std::string_view kNothingToAdd =
    "Aucun morceau rangé en attente d'ajout (ou la playlist n'existe plus).";
inline constexpr std::string_view kNothingToShow = "Aucun fichier à montrer : importe d'abord des morceaux.";
inline constexpr std::string_view kNotInScan = "Ce fichier ne fait pas partie d'une analyse en cours.";
inline constexpr std::string_view kShazamLimited = "Shazam limite les requêtes pour le moment. Réessaie plus tard.";

// The cloud service's record of a new track (artist, title, the library's memberships,
// the targets, playlist and folder names by id); throws compte::CompteErreur.
using NewTrackQuery = std::function<Json(const std::string& artist, const std::string& title,
                                         const tessera::playlists::MembershipMap& memberships,
                                         const std::set<std::string>& targets,
                                         const std::map<std::string, std::string>& names)>;
// Runs a program (argv, options); as base::subprocess::run.
using Runner = std::function<base::subprocess::Result(const std::vector<std::string>&,
                                                          const base::subprocess::Options&)>;

// Where the routes meet the world. Empty members and paths are the running program's.
struct World {
  std::function<std::shared_ptr<const Library>()> library;            // current_library
  std::function<std::set<std::string>(const Library&)> targets;       // filing_playlists
  std::optional<bool> publique;                                        // edition::PUBLIQUE
  int workers = 0;  // worker threads per scan; 0: max(2, min(4, 2 x coeurs)) at build time
  // The scan's online facts and estimates (the lookup of tessera::enrich, none in the
  // public edition, and the estimators of tessera::intake by default).
  tessera::intake::World describe{};
  std::shared_ptr<tessera::compte::Compte> compte;           // COMPTE()
  NewTrackQuery nouveau;                                     // quillmarsh::nouveau with `compte`
  std::function<std::pair<double, double>()> seuils;         // rangement::seuils
  std::function<std::optional<std::pair<int, int>>(std::string_view)> energy_range;  // energy_store::range_of
  Runner run;                                                // base::subprocess::run (ffmpeg, xdg-open)
  std::function<std::optional<tessera::recognition::identify::Identification>(const std::filesystem::path&)>
      identify_file;
  // Adds tracks to playlists as one batch ({"added": {playlist id: [track ids]}, ...});
  // rekordbox_api::write_playlists by default.
  std::function<Json(const Json& add)> write_playlists;
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  tessera::rbbatch::World batch_world{};              // the added batch's seams
  std::filesystem::path ledger{};      // APP_SUPPORT_DIR / nouveaux-morceaux.json
  std::filesystem::path root{};        // PLAYLISTS_ROOT
  std::filesystem::path downloads{};   // the user's downloads folder
  std::filesystem::path cover_file{};  // COVER_FILE
};

// The route group "intake" (/api/intake), its thirteen routes in their order: audio,
// peaks, state, scan, job, cancel, stamp, prepare, finalize, add_to_rekordbox, forget,
// identify, reveal. The group's state lives as long as its routes.
web::RouteGroup intaking(World world = {});

// The worker count for `coeurs` cores: max(2, min(4, 2 x coeurs)).
int workers_for(int coeurs);

// A path text in its plain form: repeated separators and "." components dropped, no
// trailing separator, ".." kept, links not resolved; an empty text gives ".".
std::string plain_path(std::string_view raw);

// The waveform of raw signed 16-bit little-endian samples: `columns` values 0..100, each
// block's peak scaled to the 99th percentile of the peaks (interpolated; 1.0 for silence),
// halves to even; empty when there are fewer samples than columns. Throws
// std::invalid_argument for an odd number of bytes.
std::vector<int> peaks_of(std::string_view s16le, std::size_t columns = PEAKS);

// A file answer that honours If-None-Match / If-Modified-Since (304) and byte ranges
// (206, 416), with ETag and Last-Modified. Requires an existing regular file.
web::Response file_answer(const web::Request& request, const std::filesystem::path& file);

}  // namespace api::intake_api
