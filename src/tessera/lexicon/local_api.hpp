// Talking to Lexicon DJ over its Local API, plain HTTP on 127.0.0.1: the client every call
// goes through (no redirect followed, a bounded answer, French Problems), the pairing that
// obtains Lexicon's token and keeps it in the secret store, and the publication of a set
// as a Lexicon playlist. The token travels only in the Authorization header: it is never
// logged, put in a path, a query, a body sent elsewhere or an error text.
// The publication checks every track's file against what the running Lexicon reports,
// writes a receipt per request fingerprint in RECEIPTS() durably before each step that
// changes Lexicon, and holds a non-blocking lock file beside it, so that a repeated request
// resumes and never creates a playlist or adds its tracks twice.
// Called by the Lexicon Local API routes (status, pairing, publication).
// Thread-safety: no state in memory; each call opens and closes its own connection; the
// secret store is safe from any thread; the publication's lock file orders requests with
// one fingerprint between threads and processes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsutil.hpp"
#include "base/platform_words.hpp"
#include "tessera/compte/trousseau.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"

namespace tessera::lexicon::live {

// The Local API port taken when the user names none and when no pairing is stored.
inline constexpr int DEFAULT_PORT = 48624;
// The secret store item that holds the pairing: {"port": <int>, "token": "<text>"}.
inline constexpr std::string_view CREDENTIAL = "lexicon-local-api-v1";
// Every call names the application in this header and goes below this prefix.
inline constexpr std::string_view kAppName = "Quillmarsh";
inline constexpr std::string_view kVersionPrefix = "/v1";
inline constexpr std::string_view kPairEndpoint = "/auth/pair";
// The largest answer body accepted; one byte more is read to tell it was exceeded.
inline constexpr std::size_t kMaxAnswerBytes = 2'000'000;
// Tracks asked of Lexicon per search while checking a set.
inline constexpr std::size_t kSearchGroup = 100;

// The publication receipts' folder: APP_SUPPORT_DIR / "exports-lexicon" (not created here).
std::filesystem::path RECEIPTS();

inline constexpr std::string_view kRefusedAuth =
    "Lexicon a refusé la demande. Vérifie l’autorisation de Quillmarsh dans ses réglages Local API.";
inline constexpr std::string_view kAlreadyPaired =
    "Lexicon connaît déjà Quillmarsh. Retire l’ancienne autorisation dans Local API pour refaire l’association.";
inline constexpr std::string_view kTooLarge = "La réponse de Lexicon dépasse la taille attendue.";
inline constexpr std::string_view kClosed = "Ouvre Lexicon et active son API locale dans les réglages.";
inline constexpr std::string_view kSilent =
    "Lexicon ne répond pas. Vérifie que l’application est ouverte et que le port Local API est correct.";
inline constexpr std::string_view kUnreadable = "La réponse de Lexicon est illisible.";
inline constexpr std::string_view kBadToken = "Lexicon n’a pas renvoyé de jeton d’association utilisable.";
inline constexpr std::string_view kNotKept =
    "Le trousseau " TESSERA_OF_THE_COMPUTER " n’a pas enregistré l’autorisation. Vérifie son accès puis renouvelle l’association.";

// The publication's refusals; the content check's text is built around the set's name.
inline constexpr std::string_view kNotPaired = "Associe d’abord Quillmarsh à Lexicon sur " TESSERA_THIS_COMPUTER ".";
inline constexpr std::string_view kBusy = "Ce set est déjà en cours de publication.";
inline constexpr std::string_view kNoTrackList = "Lexicon n’a pas renvoyé la liste des morceaux demandés.";
inline constexpr std::string_view kWrongLibrary =
    "Les fichiers du set ne correspondent pas à la bibliothèque ouverte dans Lexicon. Rouvre la bonne bibliothèque.";
inline constexpr std::string_view kUnconfirmed =
    "Création non confirmée. Vérifie dans Lexicon si la playlist existe avant toute nouvelle publication.";
inline constexpr std::string_view kPlaylistMoved =
    "La playlist de cette publication a été déplacée, renommée ou supprimée. Vérifie-la dans Lexicon.";
inline constexpr std::string_view kNoContent = "Lexicon n’a pas confirmé le contenu de la playlist.";
inline constexpr std::string_view kJournal =
    "Le journal de publication est indisponible. Vérifie l’espace disque et les droits du dossier Quillmarsh.";

// The error of the Local API and of the publication: a French message (its what()), the
// HTTP status the routes answer it with and whether Lexicon certainly did not carry the
// request out (never sent to the page).
struct Problem : std::runtime_error {
  explicit Problem(const std::string& message, int status = 409, bool rejected = false);
  int status;
  bool rejected;
};

// A track of a set as the publication checks it: the set's track id, Lexicon's number of
// the track as its snapshot stores it, and the file path.
struct TrackRef {
  std::string id;
  Scalar lexicon_id;
  std::string path;
  std::string title;
  std::string artist;
};

// The seams: the secret store, the time-outs (per connection attempt and per wait), and
// for the publication the snapshot's track references, the receipts folder and the file
// operations receipts are written with.
struct World {
  std::shared_ptr<tessera::compte::Trousseau> keychain;  // default_trousseau() when empty
  std::chrono::milliseconds pair_timeout{125'000};
  std::chrono::milliseconds call_timeout{15'000};
  // The references of the set's tracks, one per id, in order; throws LexiconUnavailable or
  // LexiconSelection. Required by publish; the routes give the process-wide snapshot's.
  std::function<std::vector<TrackRef>(const std::vector<std::string>&)> track_refs;
  std::function<std::filesystem::path()> receipts;  // RECEIPTS() when empty
  base::fsutil::FileOps* file_ops = nullptr;        // base::fsutil::real_ops() when null
};

// What came back from one call to the Local API.
struct Exchange {
  int status = 0;          // the answer's HTTP status; 0 when none came
  bool too_large = false;  // the body went past kMaxAnswerBytes
  bool completed = false;  // the exchange ended without a transport failure
  bool refused = false;    // the connection could not be made
  std::string body;        // what was read of the body (nothing of a refused answer's)
};

// The answer's "data" object for a call of `method` on `endpoint`: an empty object when
// absent, for an empty body and for every PATCH. Throws the Problem each failure stands
// for, first match: 401 or 403 kRefusedAuth (rejected), 409 on pairing kAlreadyPaired,
// another status out of 2xx "Lexicon a refusé l’opération (HTTP n)." 502 (rejected for
// 4xx), kTooLarge 502, a refused connection kClosed 503 (rejected), another transport
// failure kSilent 503, and kUnreadable 502 for a body that is no UTF-8 JSON object or
// whose "data" is no object.
nlohmann::json answer_data(const Exchange& exchange, std::string_view method, std::string_view endpoint);

// One call to the Local API at 127.0.0.1:`port`: `method` with "/v1" + `endpoint` (already
// encoded, query included), the token in "Authorization" when not empty, `body` as JSON.
// Returns the answer's "data" object (an empty object when absent, and for every PATCH).
// Throws Problem for every failure (the messages above).
nlohmann::json call(const World& world, int port, std::string_view method, std::string_view endpoint,
                    std::string_view token = {}, const nlohmann::ordered_json* body = nullptr);

// Whether `token` may stand in a header: not empty, ASCII 0x21..0x7E only.
bool usable_token(std::string_view token);

// The stored pairing as the calls use it.
struct Pairing {
  int port = DEFAULT_PORT;
  std::string token;
};

// The stored pairing, or none when none is usable: a port from 1 to 65535 and a token of
// ASCII 0x21..0x7E, as pair writes them, so nothing read from the store can break a
// header. Never throws.
std::optional<Pairing> read_pairing(const World& world);

// The stored pairing; Problem(kNotPaired, 409) when none is usable.
Pairing stored_pairing(const World& world);

// Asks Lexicon at `port` (1 to 65535, checked by the caller) for a token, keeps
// {"port", "token"} in the secret store and reads it back. Throws the call's Problem,
// Problem(kBadToken, 502) for an answer without a usable token, Problem(kNotKept, 503)
// when the store does not give back exactly what was written.
Pairing pair(const World& world, int port);

// The idempotence key of a publication: SHA-256, 64 lower-case hex digits, of the JSON
// text [port, request_id, name, ids] with ", " between elements and every character
// outside U+0020..U+007E escaped. The token takes no part in it.
std::string fingerprint(std::int64_t port, const std::string& request_id, const std::string& name,
                        const std::vector<std::string>& ids);

// Checks every track of the set against what the running Lexicon reports for it: the
// distinct track numbers are searched by groups of kSearchGroup, and each number's
// location must have the path key of the snapshot's path. Writes nothing. Throws Problem
// (kNoTrackList 502, kWrongLibrary 409, or the call's own).
void verify_tracks(const World& world, const std::vector<TrackRef>& refs, const Pairing& pairing);

// A playlist the publication made and read back: its id, name and number of tracks.
struct Published {
  std::int64_t id = 0;
  std::string name;
  std::size_t count = 0;
};

// The receipt's stage machine for one publication under its lock: creates the playlist
// (receipt "creating" written first), adds the tracks when Lexicon holds it empty
// ("adding" written first), and succeeds only when the playlist read back holds exactly
// `numbers` in order. Throws Problem, and file-system or JSON errors of the receipt (a
// receipt of no known form is std::invalid_argument).
Published publish_from_receipt(const World& world, const std::filesystem::path& receipt, const std::string& name,
                               const std::vector<std::int64_t>& numbers, const Pairing& pairing);

// The receipt's first stage, for a publication without a receipt: "creating" written, the
// playlist created, then "created" with its id when Lexicon gave a positive one. The
// receipt is removed when Lexicon certainly made nothing, so the same request may start
// over. Returns the receipt's state (its stored JSON form). Throws Problem and the
// receipt's file-system errors.
nlohmann::ordered_json create_playlist(const World& world, const std::filesystem::path& receipt,
                                       const std::string& name, const Pairing& pairing);

// The track numbers of playlist `id` as Lexicon reports them, after checking the playlist
// still is the publication's (same id, exactly `name`, type 2). Throws Problem.
nlohmann::json read_playlist(const World& world, std::int64_t id, const std::string& name, const Pairing& pairing);

// Replaces `receipt` with the JSON text of `state` by a synced temporary file and one
// rename. Throws std::system_error; a failure before the rename leaves the old receipt.
void save_receipt(const World& world, const std::filesystem::path& receipt, const nlohmann::ordered_json& state);

// A publication as the routes checked it: the set's name, trimmed and not blank, the ids
// of its tracks and the request's own id.
struct PublicationRequest {
  std::string name;
  std::vector<std::string> ids;
  std::string request_id;
};

// The snapshot's references of the set's tracks; Problem 409 with the snapshot's text
// when Lexicon's library cannot be read or refuses the selection.
std::vector<TrackRef> set_refs(const World& world, const std::vector<std::string>& ids);

// The Lexicon track number of each reference, in order; Problem(kWrongLibrary, 409) when
// one has none.
std::vector<std::int64_t> lexicon_numbers(const std::vector<TrackRef>& refs);

// The publication: the pairing and the tracks checked, the lock of the request's
// fingerprint taken, then the receipt's stage machine. Throws Problem only: the receipts'
// file-system and JSON failures are kJournal with 503 (their cause logged, never the
// token).
Published publish(const World& world, const PublicationRequest& request);

}  // namespace tessera::lexicon::live
