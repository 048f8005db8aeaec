// The route group "lexicon_live" (URL prefix /api/studio/lexicon): the system talking to
// Lexicon DJ over its Local API, plain HTTP on 127.0.0.1. Holds the client every call to
// the Local API goes through (no redirect followed, a bounded answer, French Problems), the
// pairing that obtains Lexicon's token and keeps it in the secret store, and the status
// of that pairing. The token travels only in the Authorization header: it is never logged,
// put in a path, a query, a body sent elsewhere or an error text.
// Also the publication of a studio set as a Lexicon playlist (POST /publish): every track's
// file checked against what the running Lexicon reports, a receipt per request fingerprint
// in RECEIPTS() written durably before each step that changes Lexicon, and a non-blocking
// lock file beside it, so that a repeated request resumes and never creates a playlist or
// adds its tracks twice.
// Called by the page (status, pair, publish).
// Thread-safety: no lock in memory; each call opens and closes its own connection; the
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

#include "api/lexicon_api.hpp"
#include "base/fsutil.hpp"
#include "base/platform_words.hpp"
#include "http/web.hpp"
#include "tessera/compte/trousseau.hpp"

namespace api::lexicon_live {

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
inline constexpr std::string_view kBadPort = "Choisis un port compris entre 1 et 65535.";
inline constexpr std::string_view kBadToken = "Lexicon n’a pas renvoyé de jeton d’association utilisable.";
inline constexpr std::string_view kNotKept =
    "Le trousseau " TESSERA_OF_THE_COMPUTER " n’a pas enregistré l’autorisation. Vérifie son accès puis renouvelle l’association.";
inline constexpr std::string_view kBadBody = "Le contenu de la demande est invalide.";

// The publication's refusals; the content check's text is built around the set's name.
inline constexpr std::string_view kBadSet = "Donne un nom au set et sélectionne entre 1 et 10 000 morceaux Lexicon.";
inline constexpr std::string_view kBadIds = "Les identifiants de ce brouillon sont invalides.";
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

// Bounds of a publication request, in Unicode characters.
inline constexpr std::size_t kMaxSetName = 200;
inline constexpr std::size_t kMaxSetTracks = 10'000;
inline constexpr std::size_t kMaxIdLength = 160;
// Tracks asked of Lexicon per search while checking a set.
inline constexpr std::size_t kSearchGroup = 100;

// The error of this group: a French message (its what()), the HTTP status of the answer
// and whether Lexicon certainly did not carry the request out (never sent to the page).
struct Problem : std::runtime_error {
  explicit Problem(const std::string& message, int status = 409, bool rejected = false);
  int status;
  bool rejected;
};

// The seams: the secret store, the time-outs (per connection attempt and per wait), and
// for the publication the snapshot's track references, the receipts folder and the file
// operations receipts are written with.
struct World {
  std::shared_ptr<tessera::compte::Trousseau> keychain;  // default_trousseau() when empty
  std::chrono::milliseconds pair_timeout{125'000};
  std::chrono::milliseconds call_timeout{15'000};
  // api::studio_track_refs over the process-wide Lexicon cache when empty.
  std::function<std::vector<lexicon_api::TrackRef>(const std::vector<std::string>&)> track_refs;
  std::function<std::filesystem::path()> receipts;  // RECEIPTS() when empty
  base::fsutil::FileOps* file_ops = nullptr;     // base::fsutil::real_ops() when null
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

// The stored pairing ({"port", "token"} and any further members), or an empty object when
// none is usable: a port from 1 to 65535 and a token of ASCII 0x21..0x7E, as pair writes
// them, so nothing read from the store can break a header. Never throws.
nlohmann::json credentials(const World& world);

// Whether `token` may stand in a header: not empty, ASCII 0x21..0x7E only.
bool usable_token(std::string_view token);

// The request's body when it is a JSON object sent as JSON; HttpError 415 for a body sent
// with another Content-Type, as on every JSON route; else Problem(kBadBody, 400).
nlohmann::json request_body(const web::Request& req);

// The idempotence key of a publication: SHA-256, 64 lower-case hex digits, of the JSON
// text [port, request_id, name, ids] with ", " between elements and every character
// outside U+0020..U+007E escaped. The token takes no part in it.
std::string fingerprint(std::int64_t port, const std::string& request_id, const std::string& name,
                        const std::vector<std::string>& ids);

// The stored pairing as publication uses it.
struct Pairing {
  int port = DEFAULT_PORT;
  std::string token;
};

// Checks every track of the set against what the running Lexicon reports for it: the
// distinct track numbers are searched by groups of kSearchGroup, and each number's
// location must have the path key of the snapshot's path. Writes nothing. Throws Problem
// (kNoTrackList 502, kWrongLibrary 409, or the call's own).
void verify_tracks(const World& world, const std::vector<lexicon_api::TrackRef>& refs, const Pairing& pairing);

// The receipt's stage machine for one publication under its lock: creates the playlist
// (receipt "creating" written first), adds the tracks when Lexicon holds it empty
// ("adding" written first), and succeeds only when the playlist read back holds exactly
// `numbers` in order. Returns {"id", "name", "count"}. Throws Problem, and file-system or
// JSON errors of the receipt (a receipt of no known form is std::invalid_argument).
nlohmann::ordered_json publish_from_receipt(const World& world, const std::filesystem::path& receipt,
                                            const std::string& name, const std::vector<std::int64_t>& numbers,
                                            const Pairing& pairing);

// The receipt's first stage, for a publication without a receipt: "creating" written, the
// playlist created, then "created" with its id when Lexicon gave a positive one. The
// receipt is removed when Lexicon certainly made nothing, so the same request may start
// over. Returns the receipt's state. Throws Problem and the receipt's file-system errors.
nlohmann::ordered_json create_playlist(const World& world, const std::filesystem::path& receipt,
                                       const std::string& name, const Pairing& pairing);

// The track numbers of playlist `id` as Lexicon reports them, after checking the playlist
// still is the publication's (same id, exactly `name`, type 2). Throws Problem.
nlohmann::json read_playlist(const World& world, std::int64_t id, const std::string& name, const Pairing& pairing);

// Replaces `receipt` with the JSON text of `state` by a synced temporary file and one
// rename. Throws std::system_error; a failure before the rename leaves the old receipt.
void save_receipt(const World& world, const std::filesystem::path& receipt, const nlohmann::ordered_json& state);

// A publication request as the page sends it: the set's name, trimmed, the ids of its
// tracks and the request's own id.
struct PublicationRequest {
  std::string name;
  std::vector<std::string> ids;
  std::string request_id;
};
// The request in `body`: a name of 1 to kMaxSetName characters that is not blank and 1 to
// kMaxSetTracks ids, else Problem(kBadSet, 400); ids of at most kMaxIdLength characters and
// a request id of 1 to kMaxIdLength, else Problem(kBadIds, 400).
PublicationRequest publication_request(const nlohmann::json& body);

// The stored pairing; Problem(kNotPaired, 409) when none is usable.
Pairing stored_pairing(const World& world);

// The snapshot's references of the set's tracks; Problem 409 with the integration's text
// when Lexicon's library cannot be read or refuses the selection.
std::vector<lexicon_api::TrackRef> set_refs(const World& world, const std::vector<std::string>& ids);

// The Lexicon track number of each reference, in order; Problem(kWrongLibrary, 409) when
// one has none.
std::vector<std::int64_t> lexicon_numbers(const std::vector<lexicon_api::TrackRef>& refs);

// The publication route's work on a request body (an object): checks the request, the
// pairing and the tracks, takes the lock of its fingerprint and publishes. Returns the
// success answer. Throws Problem only: the receipts' file-system and JSON failures are
// kJournal with 503.
nlohmann::ordered_json publish(const World& world, const nlohmann::json& body);

// The group: GET /status, POST /pair, POST /publish.
web::RouteGroup lexicon_live_bp(World world = {});

}  // namespace api::lexicon_live
