// compte_http (cloud transport): the one blocking JSON request to the product's cloud
// service (authentication, row tables, remote procedures, functions, storage), its two
// error classes with the French messages the page shows unchanged, and the identifier of
// this computer. Settings name the backend; without an address every call is offline
// and nothing is sent.
// Callers: the account (compte.hpp) and, through the account, every cloud feature.
// Thread-safety: every call opens and closes its own connection; callable from any
// thread at once. Settings are plain values passed in.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessera::compte {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The error of a cloud call; what() is the French message for the user.
class CompteErreur : public std::runtime_error {
 public:
  explicit CompteErreur(const std::string& message) : std::runtime_error(message) {}
  // The status of the refused request; none unless the transport set it.
  std::optional<int> http_status;
  // The member "code" of the service's error object: a text code as it stands (such as
  // "23505"), any other JSON value in its JSON text; none unless set.
  std::optional<std::string> pg_code;
  // The address of a redirect that the transport did not follow (to another origin, or a
  // write's 301, 302 or 303); none unless set, and none for a redirect without an address.
  std::optional<std::string> refused_redirect;
};

// The service cannot be reached. Always "Pas de connexion à Internet.", no status.
class HorsLigne : public CompteErreur {
 public:
  explicit HorsLigne(const std::string& message) : CompteErreur(message) {}
};

inline constexpr std::string_view kOfflineMessage = "Pas de connexion à Internet.";
inline constexpr std::string_view kCodeMessage = "Code incorrect ou expiré. Demande un nouveau code.";
inline constexpr std::string_view kRateMessage = "Trop de demandes. Réessaie dans une minute.";
inline constexpr std::string_view kSessionMessage = "Session expirée. Reconnecte-toi.";
inline constexpr std::string_view kServerMessage =
    "Le serveur Quillmarsh ne répond pas correctement. Réessaie plus tard.";

// The backend's settings, fixed for the life of whoever holds them.
struct CloudSettings {
  std::string supabase_url;       // https origin, no trailing "/"; empty: offline
  std::string publishable_key;    // the publishable key, sent as "apikey"
  std::filesystem::path ca_file;  // the only authorities trusted; empty: offline
  double timeout_seconds = 15;    // connecting and each wait for the answer
  // The largest answer body taken in; a longer one is refused rather than held whole.
  std::size_t max_answer_bytes = std::size_t{64} << 20;
};

// From the environment: SUPABASE_URL (trailing "/" removed), CLE_PUBLIABLE,
// QUILLMARSH_CLOUD_CA_FILE. Never throws.
CloudSettings cloud_settings();

// The account's transport: method, path (appended to the backend's address as it is),
// body (none: no body) and access token (none or empty: no Authorization).
using Transport = std::function<json(const std::string& method, const std::string& path,
                                     const std::optional<ordered_json>& body, const std::optional<std::string>& jeton)>;

// Sends one request and returns the decoded answer (an empty body gives {}). Headers:
// apikey, Content-Type application/json, and "Authorization: Bearer <jeton>" only with
// a non-empty token. The body is written as ASCII JSON with ", " and ": ".
// Redirects are followed only to the service's own origin (a GET or HEAD on 301-308, any
// other method on 307 and 308 only). Throws CompteErreur (message of refusal_message,
// http_status, pg_code) for a status outside 200-299; CompteErreur kServerMessage with the
// redirect's status for a redirect it does not follow (to another origin, a write's 301,
// 302 or 303, one without an address: its address in refused_redirect when it gives one)
// or too many of them; HorsLigne when the service cannot be reached, the TLS check fails,
// the time-out expires or no address / CA file is configured (nothing sent then);
// nlohmann::json::parse_error for a success answer that is not JSON; std::runtime_error
// for an answer whose body passes max_answer_bytes or is not UTF-8.
json http_request(const CloudSettings& settings, const std::string& method, const std::string& path,
                  const std::optional<ordered_json>& body, const std::optional<std::string>& jeton);
// The same without a body and without a token.
json http_request(const CloudSettings& settings, const std::string& method, const std::string& path);

// The French text for a refused request of status `code` whose error object is `detail`
// (a non-object detail counts as {}).
std::string refusal_message(int code, const json& detail);

// Where appareil reads the machine's identity; tests replace both.
struct World {
  std::filesystem::path machine_id = "/etc/machine-id";
  std::function<std::string()> hostname;  // empty: gethostname
  std::function<std::string()> arch;      // empty: uname's machine
};

// The device label (QUILLMARSH_DEVICE_LABEL, else the built-in one): 18 ASCII
// characters, the last "|".
std::string device_label();

// This computer's identifier: lower-case hex SHA-256 of the label followed by the
// machine id (first line of machine_id, trimmed), or "hostname|arch" when it cannot be
// read or is empty. Never throws.
std::string appareil(const World& world = {});

}  // namespace tessera::compte
