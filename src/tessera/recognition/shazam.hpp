// The Shazam recognition client: the outside component through which the recognizer and
// the listening again reach Shazam. Its protocol is not public, so this build carries no
// implementation: the default factory fails with ShazamUnavailable, and whoever asks for a
// client sees that error. A build or a test that has a client installs its factory.
// Callers: new_shazam (recognizer.hpp) and shazam_recognizer (verify.hpp).
// Thread-safety: the factory is swapped and read under a lock; a client is used on the
// loop of the operation that made it, by many operations at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tessera/recognition/async.hpp"

namespace tessera::recognition {

inline constexpr std::string_view kShazamUnavailableMessage =
    "La reconnaissance à l'écoute n'est pas disponible dans cette version.";

// No Shazam recognition client can be made in this installation.
struct ShazamUnavailable : std::runtime_error {
  ShazamUnavailable() : std::runtime_error(std::string(kShazamUnavailableMessage)) {}
};

// Exponential retry options of the client's HTTP layer.
struct RetryOptions {
  int attempts = 3;             // attempts in all
  double max_wait_seconds = 8;  // the largest wait between attempts
  std::set<int> statuses{};     // HTTP statuses that cause a retry
};

// Asks Shazam what plays in a short audio file.
class ShazamClient {
 public:
  virtual ~ShazamClient() = default;
  // The Shazam answer for the file (a JSON value; one without a recognised track is still
  // an answer). Fails with any error when Shazam cannot answer; may be cancelled at any
  // wait, and the client stays usable.
  virtual async::Task<nlohmann::json> recognize(std::string path) = 0;
};

using ShazamFactory = std::function<std::shared_ptr<ShazamClient>(const RetryOptions&)>;

// A new client over an HTTP client with `options`. Throws ShazamUnavailable (the default)
// or what the installed factory throws.
std::shared_ptr<ShazamClient> make_shazam_client(const RetryOptions& options);

// Installs the factory of clients (an empty one restores the default). Returns the one
// it replaces.
ShazamFactory install_shazam_factory(ShazamFactory factory);

}  // namespace tessera::recognition
