/*
 * Checks the ACRCloud client from its settings and request signature to the hit read from the
 * answer. The signature, environment and parsing tests call their functions directly; the
 * AcrService tests send real HTTPS requests to a local fake server, and the AcrAttempts tests
 * replace the transport with a lambda. Timestamps in the tests with a retry delay come from the
 * loop's clock, so a retry one second later is visible in the signed form. Failed attempts are
 * retried once and then end in an empty hit, while an unreadable sample throws.
 */
#include "tessera/recognition/acrcloud.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "tessera/recognition/answers_internal.hpp"

namespace {

using nlohmann::json;
using tessera::models::RecognitionHit;
using namespace tessera::recognition;
using namespace tessera::recognition::acrcloud;

TEST(AcrSignature, IsTheBase64HmacSha1OfTheSixLines) {
  // Worked out apart from this code (Python's hmac module) over
  // "POST\n/v1/identify\nkey-123\naudio\n1\n1700000000".
  EXPECT_EQ(build_signature("key-123", "secret-456", "1700000000"), "nHutZ4BOBhcSLanUkviKRZ142Hf=");
  // A SHA-1 digest has 20 bytes: six groups of three give 24 characters, and the two bytes left
  // over give four more with padding, hence 28. The next line shows that one second of difference
  // changes the signature.
  EXPECT_EQ(build_signature("key-123", "secret-456", "1700000001").size(), 28u);
  EXPECT_NE(build_signature("key-123", "secret-456", "1700000001"), "nHutZ4BOBhcSLanUkviKRZ142Hf=");
}

// A null pointer stands for an unset variable, as distinct from one set to an empty or blank text;
// both must prevent a client from being made.
struct EnvCase {
  const char* host;
  const char* key;
  const char* secret;
  bool made;
  std::string expected_host;
};

TEST(AcrFromEnv, NeedsThreeNonBlankSettingsAndTrimsThem) {
  const std::vector<EnvCase> cases{
      {"  ", "k", "s", false, ""},
      {nullptr, "k", "s", false, ""},
      {"h.example", "", "s", false, ""},
      {"h.example", "k", nullptr, false, ""},
      {" h.example \t", " k ", " s ", true, "h.example"},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const char* value) {
      if (value) {
        setenv(name, value, 1);
      } else {
        // Needed because the environment outlives each row: without it, a null setting would
        // silently keep the value of the row before.
        unsetenv(name);
      }
    };
    set("ACRCLOUD_HOST", c.host);
    set("ACRCLOUD_ACCESS_KEY", c.key);
    set("ACRCLOUD_ACCESS_SECRET", c.secret);
    auto client = ACRCloudClient::from_env();
    EXPECT_EQ(client.has_value(), c.made) << (c.host ? c.host : "(unset)");
    if (client) {
      EXPECT_EQ(client->host(), c.expected_host);
      EXPECT_EQ(client->access_key(), "k");
    }
  }
  // The environment belongs to the whole process, so the settings are removed before other tests
  // run.
  unsetenv("ACRCLOUD_HOST");
  unsetenv("ACRCLOUD_ACCESS_KEY");
  unsetenv("ACRCLOUD_ACCESS_SECRET");
}

TEST(AcrResponse, ReadsTheFirstMusicEntry) {
  struct Case {
    std::string name;
    json payload;
    RecognitionHit expected;
  };
  // The blank artist name is there to be skipped, giving "A, B" without an empty slot. Of the two
  // genres the first is kept, and the year is the first four characters of the date, "2019".
  const json entry = {{"acrid", "abc"},
                      {"title", "Song"},
                      {"artists", {{{"name", "A"}}, {{"name", ""}}, {{"name", "B"}}}},
                      {"album", {{"name", "LP"}}},
                      {"label", "Lbl"},
                      {"release_date", "2019-05-03"},
                      {"genres", {{{"name", "House"}}, {{"name", "Techno"}}}}};
  // A date shorter than four characters is used as it is, so "19" stays "19". Metadata does not
  // count unless the status code is 0: with code 1001, or with no status at all, the same entry
  // yields a hit holding just the offset.
  const std::vector<Case> cases{
      {"full", {{"status", {{"code", 0}}}, {"metadata", {{"music", {entry, {{"acrid", "second"}}}}}}},
       {.offset = 9, .key = "acr:abc", .title = "Song", .artist = "A, B", .album = "LP", .label = "Lbl",
        .year = "2019", .genre = "House", .engine = "acrcloud"}},
      {"no acrid", {{"status", {{"code", 0}}}, {"metadata", {{"music", {{{"title", "X"}}}}}}},
       {.offset = 9, .key = "acr:", .title = "X", .engine = "acrcloud"}},
      {"short date", {{"status", {{"code", 0}}}, {"metadata", {{"music", {{{"release_date", "19"}}}}}}},
       {.offset = 9, .key = "acr:", .year = "19", .engine = "acrcloud"}},
      {"empty music", {{"status", {{"code", 0}}}, {"metadata", {{"music", json::array()}}}}, {.offset = 9}},
      {"code 1001", {{"status", {{"code", 1001}, {"msg", "No result"}}}, {"metadata", {{"music", {entry}}}}},
       {.offset = 9}},
      {"no status", {{"metadata", {{"music", {entry}}}}}, {.offset = 9}},
  };
  for (const auto& c : cases) {
    const auto hit = parse_acr_response(9, c.payload);
    EXPECT_EQ(hit, c.expected) << c.name;
  }
  // An entry without an acrid has the bare key "acr:", and it still counts as a match.
  EXPECT_TRUE(parse_acr_response(9, cases[1].payload).is_match());
  // An answer of the wrong shape throws, unlike a well-formed answer with no result, which gives
  // an empty hit. The difference matters to identify, where a list answer leads to a second
  // attempt.
  EXPECT_THROW(parse_acr_response(9, json::array({1})), answers::AnswerShapeError);
  EXPECT_THROW(parse_acr_response(9, json{{"status", {{"code", 0}}}, {"metadata", {{"music", "x"}}}}),
               answers::AnswerShapeError);
}

// Recomputes a signature through OpenSSL directly, so the form tests do not check build_signature
// against itself. The 20-byte digest encodes to 28 characters plus a terminating NUL, well inside
// the 64-byte buffer, and the returned length excludes that NUL.
std::string hmac_base64(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &n);
  unsigned char out[64] = {};
  const int m = EVP_EncodeBlock(out, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(m));
}

class AcrService : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_file = temp.path() / "ca.pem";
    authority.write_pem(ca_file);
    // The certificate must be written and this variable set before a client connects, so that the
    // transport can accept the fake server's certificate.
    setenv("QUILLMARSH_CA_FILE", ca_file.c_str(), 1);
    sample = temp.path() / "sample_0042.wav";
    // The explicit length keeps the NUL inside the sample, which would otherwise end the string
    // after "RIFF". The 14 bytes include the literal's own terminating NUL.
    std::ofstream(sample, std::ios::binary) << std::string("RIFF\0\x01\x02 bytes", 14);
  }
  void TearDown() override { unsetenv("QUILLMARSH_CA_FILE"); }

  // The real transport, with a Unix time that follows the loop's clock.
  World world_on(async::Loop& loop) {
    World w = real_world();
    // The loop is captured by reference and must outlive the World. Fractions of a second are cut
    // off, so a loop time of 1.0 gives 1700000001.
    w.unix_time = [&loop] { return 1700000000 + static_cast<std::int64_t>(loop.now()); };
    return w;
  }
  // Strips the scheme because the client is given a bare host; the port stays in the result.
  std::string host() const { return server.base_url().substr(std::string("https://").size()); }

  testing_support::TempDir temp;
  testing_support::TestCertificateAuthority authority;
  // Must stay below authority, since members are built in declaration order and the server is
  // constructed from it.
  testing_support::FakeHttpsServer server{authority};
  std::filesystem::path ca_file;
  std::filesystem::path sample;
};

TEST_F(AcrService, SendsTheSignedFormInOrderAndReadsTheAnswer) {
  server.answer("/v1/identify",
                json{{"status", {{"code", 0}}}, {"metadata", {{"music", {{{"acrid", "x1"}, {"title", "T"}}}}}}}.dump());
  async::Loop loop(true);
  ACRCloudClient client(host(), "key-1", "secret-1", world_on(loop));
  const auto hit = loop.run(client.identify(sample, 42));
  EXPECT_EQ(hit.key, "acr:x1");
  EXPECT_EQ(hit.offset, 42);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/identify");
  ASSERT_EQ(r.parts.size(), 7u);
  const std::vector<std::string> names{"sample",    "sample_bytes", "access_key", "data_type", "signature_version",
                                       "signature", "timestamp"};
  // Compares by position, so the order of the form's parts is fixed as well as their names.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(r.parts[i].name, names[i]);
  EXPECT_EQ(r.parts[0].filename, "sample_0042.wav");
  EXPECT_EQ(r.parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(r.parts[0].content, std::string("RIFF\0\x01\x02 bytes", 14));
  EXPECT_EQ(r.parts[1].content, "14");
  EXPECT_EQ(r.parts[2].content, "key-1");
  EXPECT_EQ(r.parts[3].content, "audio");
  EXPECT_EQ(r.parts[4].content, "1");
  EXPECT_EQ(r.parts[6].content, "1700000000");
  // Signs with the timestamp literal already checked in part 6, which ties the signature to the
  // time actually sent.
  EXPECT_EQ(r.parts[5].content, hmac_base64("secret-1", "POST\n/v1/identify\nkey-1\naudio\n1\n1700000000"));
  for (const auto& part : r.parts) EXPECT_EQ(part.content.find("secret-1"), std::string::npos);
}

// An HTML page cannot be read as an answer, so it counts as a failed attempt. The second failure
// is returned as an empty hit and not thrown.
TEST_F(AcrService, TwoErrorPagesMakeTwoSignedAttemptsOneSecondApartThenTheEmptyHit) {
  server.answer("/v1/identify", "<html>502 Bad Gateway</html>", 502, "text/html");
  async::Loop loop(true);
  ACRCloudClient client(host(), "key-1", "secret-1", world_on(loop));
  const auto hit = loop.run(client.identify(sample, 7));
  EXPECT_EQ(hit, RecognitionHit{.offset = 7});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].parts.at(6).content, "1700000000");
  EXPECT_EQ(requests[1].parts.at(6).content, "1700000001");  // a fresh timestamp, one second later
  for (const auto& r : requests) {
    EXPECT_EQ(r.parts.at(5).content,
              hmac_base64("secret-1", "POST\n/v1/identify\nkey-1\naudio\n1\n" + r.parts.at(6).content));
  }
  // One second in total means a single pause between the attempts and none after the last.
  EXPECT_DOUBLE_EQ(loop.now(), 1.0);
}

// Whether the body can be read decides, not the HTTP status: a 401 carrying a JSON status ends the
// search at once, with one request and no time spent waiting.
TEST_F(AcrService, AReadableErrorAnswerIsFinalEvenWithAnErrorStatus) {
  server.answer("/v1/identify", json{{"status", {{"code", 3001}, {"msg", "Missing/Invalid Access Key"}}}}.dump(), 401);
  async::Loop loop(true);
  ACRCloudClient client(host(), "key-1", "secret-1", world_on(loop));
  EXPECT_EQ(loop.run(client.identify(sample, 7)), RecognitionHit{.offset = 7});
  EXPECT_EQ(server.count("/v1/identify"), 1u);
  EXPECT_DOUBLE_EQ(loop.now(), 0.0);
}

// A local file error reaches the caller as system_error, whereas failures of the transport are
// absorbed into an empty hit.
TEST_F(AcrService, AnUnreadableSampleFailsBeforeAnyRequest) {
  async::Loop loop(true);
  ACRCloudClient client(host(), "key-1", "secret-1", world_on(loop));
  EXPECT_THROW(loop.run(client.identify(temp.path() / "missing.wav", 7)), std::system_error);
  EXPECT_EQ(server.total(), 0u);
}

TEST(AcrAttempts, ATimedOutFirstAttemptIsFollowedByASecondOne) {
  testing_support::TempDir temp;
  const auto sample = temp.path() / "s.wav";
  std::ofstream(sample) << "x";
  async::Loop loop(true);
  std::vector<std::string> stamps;
  // The clock starts at 0 and the throwing lambda does not advance it, so the stamps "0" and "1"
  // differ by the retry pause alone.
  World world{[&loop] { return static_cast<std::int64_t>(loop.now()); },
              [&stamps](const tessera::online::PostFormRequest& request) -> std::string {
                stamps.push_back(request.parts.at(6).value);
                EXPECT_EQ(request.total_timeout_seconds, 15);
                if (stamps.size() == 1) throw std::runtime_error("Operation timed out after 15000 milliseconds");
                return json{{"status", {{"code", 0}}}, {"metadata", {{"music", {{{"acrid", "z"}}}}}}}.dump();
              }};
  ACRCloudClient client("h", "k", "s", world);
  EXPECT_EQ(loop.run(client.identify(sample, 3)).key, "acr:z");
  EXPECT_EQ(stamps, (std::vector<std::string>{"0", "1"}));
}

// "[1, 2]" is valid JSON, so this covers an answer that parses but has the wrong shape: it costs a
// second post and ends in the empty hit.
TEST(AcrAttempts, AListAnswerIsAFailedAttempt) {
  testing_support::TempDir temp;
  const auto sample = temp.path() / "s.wav";
  std::ofstream(sample) << "x";
  async::Loop loop(true);
  int posts = 0;
  World world{[] { return std::int64_t{5}; },
              [&posts](const tessera::online::PostFormRequest&) -> std::string {
                ++posts;
                return "[1, 2]";
              }};
  ACRCloudClient client("h", "k", "s", world);
  EXPECT_EQ(loop.run(client.identify(sample, 3)), RecognitionHit{.offset = 3});
  EXPECT_EQ(posts, 2);
}

}  // namespace
