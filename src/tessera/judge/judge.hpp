// Where to file one track, asked of a language model and checked before it is believed.
// The model sees only the track's fact sheet, the sorting playlists it may choose from and
// the candidates of the local filing calculation; its answer is refused when it names no
// playlist it was offered, gives an unknown confidence level, or cites a number or a
// capitalised word that the request did not hold. A refusal is a verdict with a French
// `rejected` text: judging never throws because of a bad answer or a failed call.
// Called by the rekordbox web API's opinion (and the cleaner's advice) on request threads;
// the playlist review reuses MODEL and parse_answer.
// Thread-safety: no state between calls; the compiled patterns are only read.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/subprocess.hpp"

namespace tessera::judge {

inline constexpr std::string_view MODEL = "anthropic/claude-sonnet-5.5";
inline constexpr int MAX_ANSWER_TOKENS = 600;
inline constexpr std::size_t MAX_CHOICES = 3;
// Precomposed letters (U+00FB, U+00C0): a level must equal one of these byte for byte.
inline constexpr std::string_view LEVELS[] = {"S\u00fbr", "Probable", "\u00c0 vous de choisir"};

// The system message of every filing request (877 characters).
extern const std::string SYSTEM_PROMPT;

// The model's answer on where to file one track. Accepted exactly when `rejected` is empty.
struct Verdict {
  std::vector<std::string> choices;  // at most MAX_CHOICES ids of offered playlists, best first
  std::string level;                 // one of LEVELS when accepted
  std::string reason;                // the model's explanation ("raison")
  std::string missing;               // what the model lacks to decide ("manque")
  std::string rejected;              // French reason of the refusal, empty when accepted
  double cost = 0.0;                 // as the service reported it, in its unit
};

// A failed call to a language model: `kind` is the short name shown after
// "appel échoué : " (HTTPError, URLError, TimeoutExpired...), `status` the HTTP status of
// an error answer. The message is for logs only: it is never shown to the DJ.
class TransportFailure : public std::runtime_error {
 public:
  TransportFailure(std::string kind, const std::string& detail, std::optional<int> status = std::nullopt);
  const std::string& kind() const { return kind_; }
  std::optional<int> status() const { return status_; }

 private:
  std::string kind_;
  std::optional<int> status_;
};

// Takes a request in chat-completions form and the key; returns the answer in the same
// form. Throws on every failure (TransportFailure, or any other exception).
using Transport = std::function<nlohmann::json(const nlohmann::ordered_json& request, const std::string& key)>;

// {"evenements": n, "dont_mariages": m} over the named event playlists among
// `event_playlist_ids` (repeats count; unnamed ids are skipped), or {} when none is named.
nlohmann::ordered_json event_summary(const std::vector<std::string>& event_playlist_ids,
                                     const std::map<std::string, std::string>& names);

// The user message: one line of JSON holding the playlists, the fact sheet and the candidates.
std::string user_message(const nlohmann::ordered_json& card, const nlohmann::ordered_json& playlists,
                         const nlohmann::ordered_json& candidates);

// The chat-completions request for one track. `playlists` and `candidates` are arrays.
nlohmann::ordered_json build_request(const nlohmann::ordered_json& card, const nlohmann::ordered_json& playlists,
                                     const nlohmann::ordered_json& candidates);

// The JSON object between the first "{" and the last "}" of a model's answer text.
// Throws std::invalid_argument when there is none, it is not JSON, or not an object
// ("objet attendu").
nlohmann::ordered_json parse_answer(std::string_view text);

// The first number or capitalised word of `reason` that `context` does not hold, as
// written in `reason`; empty when every one is found. Numbers are tested before words.
std::string invented(std::string_view reason, std::string_view context);

// Asks the model through `transport` and checks its answer (see the header's paragraph).
// Throws only when an entry of `playlists` has no "id".
Verdict judge(const nlohmann::ordered_json& card, const nlohmann::ordered_json& playlists,
              const nlohmann::ordered_json& candidates, const std::string& key, const Transport& transport);

// --- Transports -------------------------------------------------------------------------

// The key the callers pass with via_claude_code, which signs in on its own.
inline constexpr std::string_view SUBSCRIPTION = "abonnement Claude";
inline constexpr std::chrono::seconds TIMEOUT_SECONDS{180};
inline constexpr std::string_view CLAUDE_CODE_MODEL = "sonnet";

// The chat-completions endpoint: the service's address (setting QUILLMARSH_LLM_URL, an
// https origin) followed by the fixed path "/api/v1/chat/completions".
std::string api_url();
// Largest answer body `post` reads: a service that sends more is cut off.
inline constexpr std::size_t MAX_ANSWER_BYTES = 8u << 20;

// Sends `request` (ASCII JSON) to api_url() with the key as a bearer token over a new TLS
// connection verified against the CA file (setting QUILLMARSH_LLM_CA_FILE, else the
// system's bundle). Returns the parsed answer. Follows only a 307 or 308 to api_url()'s
// own origin (the body is sent again; the key never goes elsewhere). Throws TransportFailure:
// "URLError" (not https, no connection, bad certificate, a redirect to another origin: the
// service could not be reached safely, base::https::refused_redirect_text the detail),
// "HTTPError" with the status for any other status of 300 and above, "TimeoutError"
// (nothing for `timeout`), "ValueError" (body too large), "JSONDecodeError". The key is
// never part of an error text.
nlohmann::json post(const nlohmann::ordered_json& request, const std::string& key,
                    std::chrono::milliseconds timeout = TIMEOUT_SECONDS);

// The fixed options of every `claude` run (no tools, no MCP, no slash commands, no
// settings files), empty arguments included.
std::vector<std::string> claude_code_options();

// ~/.local/bin/claude when anything is there, else the first "claude" on PATH, else the
// bare name. Searched afresh at every call.
std::string claude_code_binary();

// Starts a process in place of base::subprocess::run (tests give their own).
using Runner = std::function<base::subprocess::Result(const std::vector<std::string>& argv, const base::subprocess::Options& options)>;

// Runs `claude` once with the system text as its prompt argument and the user text on
// standard input, in the temporary folder, killed at `timeout`. Ignores `key` and the
// request's model and limits. Returns {"choices": [{"message": {"content": result}}],
// "usage": {"cost": 0.0}}. Throws TransportFailure ("ValueError" for a request without
// exactly two messages, before any start; "RuntimeError" when the command refuses or exits
// non-zero; "JSONDecodeError" / "TypeError" for an unreadable output) and
// base::subprocess::Failure ("FileNotFoundError", "TimeoutExpired").
nlohmann::json via_claude_code(const nlohmann::ordered_json& request, const std::string& key, const Runner& run = {},
                               std::chrono::milliseconds timeout = TIMEOUT_SECONDS);

}  // namespace tessera::judge
