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

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The dry run: reads the collection and the account and decides every row as a real run
// would, writing nothing to the account nor to the journal's entries; takes no lock.
// Answers the report ("modifications", "a_creer", ..., "termine"). Throws CompteErreur
// when nobody is signed in ("Connecte-toi à ton compte Quillmarsh.") or the sign-in is
// stale ("Reconnecte le compte avant la synchronisation."), RekordboxUnavailable, SyncError
// for a collection that cannot be cut into rows; row failures are in the report.
ordered_json apercu_collection(compte::Compte& compte);
// The real run under lock(); throws SyncError(kBusy) at once when it is held, else as
// apercu_collection. `progress` gets every message on this thread.
ordered_json synchroniser_collection(compte::Compte& compte, const Progress& progress = {});

// The shared tag values last published for `lib`: track key -> {"titre", "artiste",
// "genre"}, read from the journal (opened, and created when missing, as a run opens it);
// a value never shared (NULL) is null. The one reader of these values: the reception of
// the phone's changes reads them here too. Throws base::sql::Error and filesystem errors.
base::OrderedMap<json> shared_values(const std::string& lib);

}  // namespace tessera::collection_mobile
