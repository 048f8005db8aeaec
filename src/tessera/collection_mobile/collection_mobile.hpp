// collection_mobile (mobile collection sync): publishes the rekordbox collection to the
// signed-in account for the phone app. The collection is read from a snapshot of master.db
// and cut into rows (one per playlist in "playlists_rekordbox"; one per smart playlist, up
// to 64 shards of the tracks in no playlist and the tree manifest in
// "index_collections_rekordbox"); each row is compared with the local journal
// "collection-mobile.sqlite3" and with the account's revision of it, then created, updated
// or withdrawn under a revision guard and read back, so that a change made on the phone or
// the web is reported as a conflict instead of being overwritten.
// Uses below: the account (tessera/compte), the collection manager's catalogue and smart
// playlists (tessera/manager), the rekordbox snapshot, the private track records
// (tessera/fiches_mobiles) and the playlist sharing's identities, shared playlist XML and
// memory of what was applied from the phone (tessera/playlist_mobile), each reached
// through a seam of the World of collection_mobile_internal.hpp.
// Callers: the desktop bridge (apercu_collection, synchroniser_collection); the return
// path of the phone's changes (lock() or take_lock(), shared_values).
// Thread-safety: a real run holds lock() (taken without waiting) for its whole length and
// runs on its caller's thread, progress calls included; a dry run takes no lock and may
// run beside it. Every call opens its own journal connection and snapshot folder.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"
#include "base/platform_words.hpp"

namespace tessera::compte {
class Compte;
}

namespace tessera::collection_mobile {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view kBusy = "Une synchronisation de la collection est déjà en cours sur " TESSERA_THIS_COMPUTER ".";

// A value error of the sync: a refusal with its French message for the user.
struct SyncError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A row that must not be written now; the run reports it and goes on with the next row.
struct Conflit : SyncError {
  using SyncError::SyncError;
};

// Receives {"phase", "fait", "total", "nom"} on the run's thread; empty: no progress.
using Progress = std::function<void(const ordered_json& message)>;

// The module lock, plain and non-reentrant: held by a real run and by the return path of
// the phone's changes, each taking it without waiting.
std::mutex& lock();
// Takes lock() without waiting; throws SyncError(kBusy) when it is held.
std::unique_lock<std::mutex> take_lock();

// One row the report names: the row's source and node, its name and why it was left.
struct ReportEntry {
  std::string source;
  std::int64_t node = 0;
  std::string name;
  std::string reason;
  bool operator==(const ReportEntry&) const = default;
};

// How many tracks of the collection have each field filled.
struct FilledFields {
  std::int64_t title = 0, artist = 0, genre = 0, bpm = 0, energy = 0;
  bool operator==(const FilledFields&) const = default;
};

// What the collection was cut into.
struct CollectionCounts {
  std::int64_t playlists = 0, folders = 0, smart = 0, tracks = 0;
  FilledFields filled{};
  std::int64_t outside_playlists = 0;  // tracks in no playlist
  bool operator==(const CollectionCounts&) const = default;
};

// The run's summary, as the window shows it once report_json has put it in words.
struct SyncReport {
  CollectionCounts collection{};
  // The decisions: rows to create, update or withdraw (their sum in `changes`), rows
  // written, rows left as they are.
  std::int64_t changes = 0, to_create = 0, to_update = 0, to_withdraw = 0, published = 0, unchanged = 0;
  std::vector<ReportEntry> conflicts{};
  std::vector<ReportEntry> errors{};
  std::vector<std::string> warnings{};
  bool catalogue_available = true;  // false when the account has no index table yet
  bool finished = false;
  std::int64_t records_to_send = 0, records_sent = 0;
  // The audio files to read for the private records; none when the run ended before them.
  std::optional<std::int64_t> files_to_read{};
  bool operator==(const SyncReport&) const = default;
};

// The report's one text form, read by the page: {"playlists", "dossiers", "intelligentes",
// "morceaux", "champs_renseignes" {"titre", "artiste", "genre", "bpm", "energie"},
// "hors_playlist", "modifications", "a_creer", "a_actualiser", "a_retirer", "publies",
// "inchanges", "conflits", "erreurs" (each entry {"source", "noeud", "nom", "raison"}),
// "avertissements", "catalogue_disponible", "termine", "fiches_a_enrichir",
// "fiches_enrichies"} then "fichiers_a_lire" when it is known.
ordered_json report_json(const SyncReport& report);

// The dry run: reads the collection and the account and decides every row as a real run
// would, writing nothing to the account nor to the journal's entries; takes no lock.
// Answers the report. Throws CompteErreur
// when nobody is signed in ("Connecte-toi à ton compte Quillmarsh.") or the sign-in is
// stale ("Reconnecte le compte avant la synchronisation."), RekordboxUnavailable, SyncError
// for a collection that cannot be cut into rows; row failures are in the report.
SyncReport apercu_collection(compte::Compte& compte);
// The real run under lock(); throws SyncError(kBusy) at once when it is held, else as
// apercu_collection. `progress` gets every message on this thread.
SyncReport synchroniser_collection(compte::Compte& compte, const Progress& progress = {});

// The shared tag values last published for `lib`: track key -> {"titre", "artiste",
// "genre"}, read from the journal (opened, and created when missing, as a run opens it);
// a value never shared (NULL) is null. The one reader of these values: the reception of
// the phone's changes reads them here too. Throws base::sql::Error and filesystem errors.
base::OrderedMap<json> shared_values(const std::string& lib);

}  // namespace tessera::collection_mobile
