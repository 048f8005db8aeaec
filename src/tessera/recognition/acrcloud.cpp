/*
 * Identifies an audio sample through the ACRCloud HTTP service. The client reads the sample once,
 * then for each attempt builds a freshly signed form and posts it from a worker thread, waiting
 * longer after each failure. A readable answer ends the loop even when it reports no match;
 * transport errors and unreadable answers lead to another attempt. The clock and the HTTP post
 * come from a World passed in, so both can be replaced.
 */
#include "tessera/recognition/acrcloud.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "tessera/recognition/answers_internal.hpp"

namespace tessera::recognition::acrcloud {
namespace {

using answers::absent;
using answers::list_member;
using answers::member;
using answers::object_member;
using answers::text;

std::string base64(const unsigned char* data, std::size_t size) {
  // Base64 turns each started group of 3 bytes into 4 characters, so a 20-byte digest needs 28.
  // EVP_EncodeBlock also writes a terminating null, which lands on the string's own terminator,
  // and its return value leaves that null out.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An unset variable and a blank one both give an empty string, which from_env treats as not
// configured.
std::string env_trimmed(const char* name) {
  const char* value = std::getenv(name);
  return value ? base::text::strip(value) : std::string();
}

// One attempt: the answer decoded and read, or nothing when it failed.
std::optional<models::RecognitionHit> attempt(const World& world, const std::string& url,
                                              const std::vector<online::FormPart>& parts, std::int64_t offset) {
  // Standard exceptions end here as an empty optional, which identify takes as a reason to retry.
  // An answer without a match is different: it comes back as a hit carrying just the offset, and
  // is not retried.
  try {
    online::PostFormRequest request{url, parts, TIMEOUT_SECONDS};
    const std::string body = world.post(request);
    const auto payload = base::jsontext::parse<nlohmann::json>(body, false);
    if (payload.is_discarded()) return std::nullopt;
    return parse_acr_response(offset, payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

World real_world() {
  return World{
      [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      },
      [](const online::PostFormRequest& request) { return online::https_post_form(request).body; },
  };
}

std::string build_signature(const std::string& access_key, const std::string& access_secret,
                            const std::string& timestamp) {
  // The signed text must agree with the form: "audio" and "1" here are the data_type and
  // signature_version sent there, and the timestamp must be the same string. Changing one side
  // alone invalidates the signature.
  const std::string to_sign =
      "POST\n" + std::string(ENDPOINT_PATH) + "\n" + access_key + "\naudio\n1\n" + timestamp;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), access_secret.data(), static_cast<int>(access_secret.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest, &length);
  return base64(digest, length);
}

models::RecognitionHit parse_acr_response(std::int64_t offset, const nlohmann::json& payload) {
  const auto& status = object_member(payload, "status");
  const auto& code = member(status, "code");
  const auto& metadata = object_member(payload, "metadata");
  const auto& music = list_member(metadata, "music");
  // The code must be a JSON number equal to zero, so 0 and 0.0 both pass while a missing code or
  // the text "0" counts as no match.
  const bool recognised = code.is_number() && code.get<double>() == 0.0;
  if (!recognised || music.empty()) return models::RecognitionHit{.offset = offset};
  // The first candidate in the list is used; later ones are ignored.
  const auto& entry = music.front();
  std::string artists;
  // Names are joined in answer order, so "A" and "B" give "A, B". An absent name is skipped
  // without leaving a stray separator, while a name of another type rejects the whole answer.
  for (const auto& artist : list_member(entry, "artists")) {
    const auto& name = member(artist, "name");
    if (absent(name)) continue;
    if (!name.is_string()) throw answers::AnswerShapeError("réponse illisible : nom d'artiste");
    if (!artists.empty()) artists += ", ";
    artists += name.get<std::string>();
  }
  std::string genre;
  const auto& genres = list_member(entry, "genres");
  if (!genres.empty()) genre = text(member(genres.front(), "name"));
  // The year is cut from the start of this text, so "2019-05-03" gives "2019"; a shorter text is
  // kept whole.
  const std::string released = text(member(entry, "release_date"));
  const auto& label = member(entry, "label");
  return models::RecognitionHit{
      .offset = offset,
      .key = "acr:" + text(member(entry, "acrid")),
      .title = text(member(entry, "title")),
      .artist = artists,
      .album = text(member(object_member(entry, "album"), "name")),
      .label = absent(label) ? std::string() : text(label),
      .year = base::text::first_code_points(released, 4),
      .genre = genre,
      .engine = "acrcloud",
  };
}

ACRCloudClient::ACRCloudClient(std::string host, std::string access_key, std::string access_secret, World world)
    : host_(std::move(host)),
      access_key_(std::move(access_key)),
      access_secret_(std::move(access_secret)),
      world_(std::move(world)) {}

// All three variables are required; if one is missing or blank there is no client, rather than one
// that would fail on each request.
std::optional<ACRCloudClient> ACRCloudClient::from_env(World world) {
  auto host = env_trimmed("ACRCLOUD_HOST");
  auto key = env_trimmed("ACRCLOUD_ACCESS_KEY");
  auto secret = env_trimmed("ACRCLOUD_ACCESS_SECRET");
  if (host.empty() || key.empty() || secret.empty()) return std::nullopt;
  return ACRCloudClient(std::move(host), std::move(key), std::move(secret), std::move(world));
}

std::vector<online::FormPart> ACRCloudClient::form(const std::string& sample_name, const std::string& data) const {
  // Read once so that the signature and the timestamp field carry the same value even if the clock
  // ticks while the form is built.
  const std::string timestamp = std::to_string(world_.unix_time());
  return {
      {"sample", data, sample_name, "application/octet-stream"},
      {"sample_bytes", std::to_string(data.size())},
      {"access_key", access_key_},
      {"data_type", "audio"},
      {"signature_version", "1"},
      {"signature", build_signature(access_key_, access_secret_, timestamp)},
      {"timestamp", timestamp},
  };
}

// The client must outlive the returned task, because each pass of the loop calls form, which reads
// the keys and clock from it. The path is taken by value so that it survives the coroutine's
// suspensions.
async::Task<models::RecognitionHit> ACRCloudClient::identify(std::filesystem::path sample,
                                                             std::int64_t offset) const {
  const std::string data = base::fsutil::read_file(sample);
  const std::string url = "https://" + host_ + std::string(ENDPOINT_PATH);
  const std::string name = sample.filename().string();
  const World world = world_;
  for (int n = 0; n < MAX_RETRIES; ++n) {
    // Named steps: the compiler mishandles temporaries inside a co_await expression.
    std::function<std::optional<models::RecognitionHit>()> job = [world, url, parts = form(name, data), offset] {
      return attempt(world, url, parts, offset);
    };
    auto waiting = async::in_thread(std::move(job));
    std::optional<models::RecognitionHit> hit = co_await waiting;
    if (hit) co_return std::move(*hit);
    // The wait doubles each time: the base delay after the first failure, twice that after the
    // second, four times after the third. The last failure is followed by no wait, as nothing is
    // left to retry.
    if (n + 1 < MAX_RETRIES) co_await async::sleep(RETRY_BASE_DELAY * std::pow(2.0, n));
  }
  // When every attempt has failed, the result is the same empty hit as for an unrecognised sample,
  // so a caller cannot tell the two apart.
  co_return models::RecognitionHit{.offset = offset};
}

}  // namespace tessera::recognition::acrcloud
