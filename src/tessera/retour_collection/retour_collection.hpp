// retour_collection (receiving the phone's changes): brings back into rekordbox what the
// DJ did on the phone app with the collection this Mac uploaded: the new orders and tag
// corrections of shared playlists, gathered into one review, and the sets made on the
// phone, each created once as a rekordbox playlist under a creation id derived from the
// set. One confirmation, then tags, playlists and sets are written, each as its own edit
// batch, and a report of one line per step comes back.
// Builds on: playlist_mobile (identities, reading and applying corrections), the edit
// batches of rbops / rbops_tree, the account (compte).
// Callers: the desktop bridge's reception of the phone's changes.
// Thread-safety: every entry runs on its caller's thread and keeps no state. `appliquer`
// takes the collection lock without waiting, so one reception or one collection upload
// runs at a time in the process; rekordbox writes take the batch lock one batch at a time.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/platform_words.hpp"
#include "tessera/playlist_mobile/application.hpp"
#include "tessera/playlist_mobile/corrections.hpp"
#include "tessera/playlist_mobile/world.hpp"

namespace tessera::compte {
class Compte;
}
namespace tessera::rekordbox {
struct Library;
}

namespace tessera::retour_collection {

using playlist_mobile::CloudCall;
using playlist_mobile::OrdresActuels;
using playlist_mobile::Origines;
using playlist_mobile::TagsCollection;

// Texts the reception shows or raises.
inline constexpr std::string_view kAlreadyRunning =
    "Une synchronisation de la collection est déjà en cours sur " TESSERA_THIS_COMPUTER ".";
inline constexpr std::string_view kNoUid = "Reconnecte ton compte avant de recevoir les playlists.";
inline constexpr std::string_view kSessionRefused = "Reconnecte le compte avant la synchronisation.";
inline constexpr std::string_view kInvalidSource = "Identité de playlist distante invalide.";
inline constexpr std::string_view kCopyMissing =
    "Une playlist partagée ne possède plus sa copie de référence sur " TESSERA_THIS_COMPUTER ".";
inline constexpr std::string_view kNothingToApply = "Aucune modification applicable.";
inline constexpr std::string_view kKept = "Modifications conservées sur ton compte.";
inline constexpr std::string_view kConfirmTitle = "Appliquer les modifications dans rekordbox";
inline constexpr std::string_view kNotCreated = "La playlist n’a pas été créée.";
inline constexpr std::string_view kMarkUnconfirmed =
    "La playlist existe dans rekordbox. Relance la réception pour confirmer son arrivée.";

// Listing pages of the shared playlists and of the waiting sets.
inline constexpr std::size_t kListingPage = 100;
// Names shown in the confirmation before "…".
inline constexpr std::size_t kNamesShown = 8;

// The host that heads the name of every creation id. Fixed here rather than read from the
// QUILLMARSH_SITE setting, whose built-in host it is: a changed name would no longer
// recognise the playlists created by earlier runs, so it must never change.
inline constexpr std::string_view kCreationDomain = "quillmarsh.app";

// What the reception reaches of the collection upload and of the world.
struct World {
  playlist_mobile::World mobile{};  // the library written, the reference copies' file operations
  // The collection lock shared with the collection upload; null: collection_lock().
  std::mutex* lock = nullptr;
  // The run's cloud call for the account and uid; empty: session().
  std::function<CloudCall(compte::Compte& compte, const std::string& uid)> session{};
  // The values last shared with the phone for a library identity; empty: valeurs_partagees().
  std::function<TagsCollection(const std::string& lib)> valeurs_partagees{};
};

// The process's collection lock: a plain, non-reentrant lock that the collection upload
// and the reception each try without waiting.
std::mutex& collection_lock();

// The call through which one run reaches the service: under the account's lock a valid
// access token is obtained and the secret store's "uid" read again; without a token or
// with another uid, throws compte::CompteErreur(kSessionRefused). The returned call hands
// method, path, body and that one token to the account's transport.
CloudCall session(compte::Compte& compte, const std::string& uid);

// collection_mobile::shared_values in the reading of the corrections' form: track key
// -> {"titre", "artiste", "genre"}, a field whose value was never shared (null) left out.
// Creates the journal when missing, as the collection upload does. Throws base::sql::Error and
// filesystem errors.
TagsCollection valeurs_partagees(const std::string& lib);

// ---------------------------------------------------------------------------
// Review of the phone's changes

struct Review {
  std::vector<playlist_mobile::Plan> selections;     // in playlist order (ascending source)
  std::vector<playlist_mobile::TagCorrection> tags;  // one per track and field, agreed by all playlists
  std::vector<std::string> conflits;                 // the points left aside, French
  bool operator==(const Review&) const = default;
};

// Lists the shared rows of `bibliotheque` whose revision is above 1 (pages of
// kListingPage), reads the rows of each playlist whose reference copy holds an older
// Revision and merges what lire_corrections makes of them; a tag correction on which two
// playlists disagree becomes a point left aside. Reads only. `origines_tags` (may be null)
// receives the origins of the corrections. Throws std::invalid_argument(kInvalidSource)
// for a listed source that is not 64 lower-case hex digits, the reference copy's reading
// errors, and the service's and the correction reader's errors unchanged.
Review preparer(const CloudCall& compte, const rekordbox::Library& library, const OrdresActuels& entries,
                const std::string& bibliotheque, Origines* origines_tags = nullptr, const World& world = {});

// ---------------------------------------------------------------------------
// Sets made on the phone

// The canonical lower-case text of a UUID written in any usual form (hyphens or not,
// braces, "urn:uuid:"). Throws std::invalid_argument (French) for anything else.
std::string canonical_uuid(std::string_view text);

// The creation id of a set: UUID version 5 in the URL namespace over
// kCreationDomain + "/rekordbox/" + lib + "/" + the set's canonical id. Pure.
std::string creation_id(const std::string& lib, const std::string& set_id);

// The waiting sets of `lib` (rows {"id", "nom", "parent", "morceaux"} of
// sets_mobile_rekordbox without playlist_id), by created_at then id, read by pages of
// kListingPage; empty when the service lacks the table. Throws the other CompteErreur.
nlohmann::json envois(const CloudCall& compte, const std::string& lib);

// Creates the playlist of one waiting set (or finds the one an earlier run created under
// its creation id), marks the row with its id through a guarded PATCH and reads it back.
// Returns "<nom> · playlist reçue, <n> morceaux.". Throws std::invalid_argument (an id
// that is not a UUID, a skipped creation, kMarkUnconfirmed), the tree edit's WriteRefused
// / Mismatch / Unverified and the service's CompteErreur.
std::string creer(const CloudCall& compte, const std::string& lib, const nlohmann::json& row, const World& world = {});

// ---------------------------------------------------------------------------
// Receiving the phone's changes

// Shows a title and a text and answers whether the DJ accepts.
using Confirmer = std::function<bool(const std::string& title, const std::string& message)>;

// The whole reception under the collection lock (taken without waiting; throws
// std::invalid_argument(kAlreadyRunning) when held): see recevoir.
std::string appliquer(compte::Compte& compte, const rekordbox::Library& library, const OrdresActuels& entries,
                      const Confirmer& confirmer, const World& world = {});

// The reception without the lock: review and waiting sets, one confirmation, then tag
// slices of rbops::MAX_LINES, playlist orders and sets, each as its own batch. Returns
// the report lines and the points left aside, joined by "\n". A refusal of a step is a
// report line; a batch that fails its check (Mismatch) or was not verified to the end
// (Unverified) stops the reception at once and its text is the last line. Throws
// compte::CompteErreur(kNoUid) without a uid, the session's refusal, and the review's and
// listing's errors (nothing written then).
std::string recevoir(compte::Compte& compte, const rekordbox::Library& library, const OrdresActuels& entries,
                     const Confirmer& confirmer, const World& world = {});

}  // namespace tessera::retour_collection
