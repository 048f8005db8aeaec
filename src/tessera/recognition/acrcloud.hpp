// The optional second recognition engine: ACRCloud's identification service, asked about
// a sample that Shazam did not match. It exists only when its three settings are in the
// environment; a failed or empty identification never raises, it yields the empty hit.
// Callers: the mix analysis makes one client per analysis (from_env) and hands its
// identify to recognize_all (recognizer.hpp).
// Thread-safety: a client holds only its three unchanging texts and its world; identify
// runs on the caller's loop, each request on a worker thread, and calls share nothing.
// The secret only signs: it is never sent and never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/mix/models.hpp"
#include "tessera/online/http.hpp"
#include "tessera/recognition/async.hpp"

namespace tessera::recognition::acrcloud {

inline constexpr std::string_view ENDPOINT_PATH = "/v1/identify";
inline constexpr double TIMEOUT_SECONDS = 15;
inline constexpr int MAX_RETRIES = 2;  // attempts in all
inline constexpr double RETRY_BASE_DELAY = 1.0;

// Where a client meets the world: the Unix time in whole seconds, and one multipart POST
// that returns the answer's body whatever its status (throws on a connection or TLS
// failure and on the total time-out). Runs on a worker thread.
struct World {
  std::function<std::int64_t()> unix_time;
  std::function<std::string(const online::PostFormRequest&)> post;
};
// The system clock and online::https_post_form.
World real_world();

// HMAC-SHA1 keyed with the secret over "POST\n/v1/identify\n<key>\naudio\n1\n<timestamp>",
// in standard Base64 (28 characters).
std::string build_signature(const std::string& access_key, const std::string& access_secret,
                            const std::string& timestamp);

// The hit of one decoded answer at `offset`: the first music entry when status.code is 0,
// else the empty hit. Throws answers::AnswerShapeError for an answer of another shape.
models::RecognitionHit parse_acr_response(std::int64_t offset, const nlohmann::json& payload);

class ACRCloudClient {
 public:
  ACRCloudClient(std::string host, std::string access_key, std::string access_secret, World world = real_world());

  // A client from ACRCLOUD_HOST, ACRCLOUD_ACCESS_KEY and ACRCLOUD_ACCESS_SECRET, each
  // trimmed; nothing unless all three are non-empty.
  static std::optional<ACRCloudClient> from_env(World world = real_world());

  // The form of one request, in the service's field order, with a fresh timestamp:
  // sample, sample_bytes, access_key, data_type, signature_version, signature, timestamp.
  std::vector<online::FormPart> form(const std::string& sample_name, const std::string& data) const;

  // ACRCloud's hit for the sample file at `offset`: two attempts at most, 1 s apart, each
  // with its own timestamp and signature; the empty hit when both fail. Throws
  // std::system_error only when the sample cannot be read (before any request).
  async::Task<models::RecognitionHit> identify(std::filesystem::path sample, std::int64_t offset) const;

  const std::string& host() const { return host_; }
  const std::string& access_key() const { return access_key_; }

 private:
  std::string host_;
  std::string access_key_;
  std::string access_secret_;
  World world_;
};

}  // namespace tessera::recognition::acrcloud
