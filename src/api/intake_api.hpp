// intake_api (the intake of new tracks, over HTTP): the route group "intake" under
// /api/intake. It lists what waits (new audio files of the downloads folder, filed files
// not yet finished in rekordbox), scans dropped files in background jobs (tags, proposed
// names, online facts, tempo, energy and key estimates, playlist proposals), lets the page
// listen to a scanned file and see its waveform, identifies one by listening, stamps tags
// and names, files the files with the ledger and the import XML, and brings them into
// rekordbox (an added batch, or a finalisation after the DJ imported the XML).
// The state and the rules are services::IntakeState's (services/intake.hpp), the work
// tessera::intake's; this module reads the requests, makes one call of the state per
// route, and turns the records into answers (intake_forms).
// Called by the application, which mounts the group; the web page calls the routes.
// Thread-safety: routes run on request threads; see services/intake.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "http/web.hpp"
#include "services/intake.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api::intake_api {

using Json = nlohmann::ordered_json;
using tessera::rekordbox::Library;

// Waveform columns.
inline constexpr std::size_t PEAKS = services::kIntakePeaks;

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

// Where the routes meet the world (services::IntakeWorld). Empty members and paths are
// the running program's; the group fills the cloud record's reading.
using World = services::IntakeWorld;

// The route group "intake" (/api/intake), its thirteen routes in their order: audio,
// peaks, state, scan, job, cancel, stamp, prepare, finalize, add_to_rekordbox, forget,
// identify, reveal. The group's state lives as long as its routes.
web::RouteGroup intaking(World world = {});

// The worker count for `coeurs` cores: max(2, min(4, 2 x coeurs)).
inline int workers_for(int coeurs) { return services::intake_workers_for(coeurs); }

using services::peaks_of;
using services::plain_path;

// A file answer that honours If-None-Match / If-Modified-Since (304) and byte ranges
// (206, 416), with ETag and Last-Modified. Requires an existing regular file.
web::Response file_answer(const web::Request& request, const std::filesystem::path& file);

}  // namespace api::intake_api
