// The route group "lexicon_live" (URL prefix /api/studio/lexicon): the system talking to
// Lexicon DJ over its Local API, plain HTTP on 127.0.0.1. Holds the client every call to
// the Local API goes through (no redirect followed, a bounded answer, French Problems), the
// pairing that obtains Lexicon's token and keeps it in the secret store, and the status
// of that pairing. The token travels only in the Authorization header: it is never logged,
// put in a path, a query, a body sent elsewhere or an error text.
// Called by the page (status, pair) and by the publication of a set to Lexicon.
// Thread-safety: no lock; each call opens and closes its own connection; the secret store
// is safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
    "Le trousseau du Mac n’a pas enregistré l’autorisation. Vérifie son accès puis renouvelle l’association.";
inline constexpr std::string_view kBadBody = "Le contenu de la demande est invalide.";

// The error of this group: a French message (its what()), the HTTP status of the answer
// and whether Lexicon certainly did not carry the request out (never sent to the page).
struct Problem : std::runtime_error {
  explicit Problem(const std::string& message, int status = 409, bool rejected = false);
  int status;
  bool rejected;
};

// The seams: the secret store and the time-outs (per connection attempt and per wait).
struct World {
  std::shared_ptr<tessera::compte::Trousseau> keychain;  // default_trousseau() when empty
  std::chrono::milliseconds pair_timeout{125'000};
  std::chrono::milliseconds call_timeout{15'000};
};

// One call to the Local API at 127.0.0.1:`port`: `method` with "/v1" + `endpoint` (already
// encoded, query included), the token in "Authorization" when not empty, `body` as JSON.
// Returns the answer's "data" object (an empty object when absent, and for every PATCH).
// Throws Problem for every failure (the messages above).
nlohmann::json call(const World& world, int port, std::string_view method, std::string_view endpoint,
                    std::string_view token = {}, const nlohmann::json* body = nullptr);

// The stored pairing ({"port", "token"} and any further members), or an empty object when
// none is usable: a port from 1 to 65535 and a token of ASCII 0x21..0x7E, as pair writes
// them, so nothing read from the store can break a header. Never throws.
nlohmann::json credentials(const World& world);

// Whether `token` may stand in a header: not empty, ASCII 0x21..0x7E only.
bool usable_token(std::string_view token);

// The request's body when it is a JSON object sent as JSON; else Problem(kBadBody, 400).
nlohmann::json request_body(const web::Request& req);

// The group: GET /status, POST /pair (and the publication's route).
web::RouteGroup lexicon_live_bp(World world = {});

}  // namespace api::lexicon_live
