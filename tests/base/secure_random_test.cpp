/*
 * Checks random bytes, URL-safe tokens, UUIDs and the base64 encoder beneath an URL-safe alphabet.
 * Random output cannot be compared with fixed values, so those tests check length, alphabet, fixed
 * digits and the absence of repeats. The encoder is deterministic and is compared with exact
 * strings.
 */
#include "base/secure_random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/regex.hpp"

namespace base::secure_random {
namespace {

// Turns a literal into the byte vector the encoder takes.
std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SecureRandom, BytesHaveTheAskedLength) {
  for (std::size_t n : {0u, 1u, 16u, 1000u}) EXPECT_EQ(bytes(n).size(), n);
}

TEST(SecureRandom, TokensAreUrlSafeWithoutPadding) {
  struct Case {
    std::size_t nbytes;
    std::size_t length;
  };
  // Without padding, n bytes need 4n/3 characters rounded up: 16 bytes give 21.3, so 22, and 32
  // give 42.7, so 43.
  const std::vector<Case> cases = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}};
  const base::Regex url_safe("[A-Za-z0-9_-]*");
  for (const auto& c : cases) {
    const auto token = token_urlsafe(c.nbytes);
    EXPECT_EQ(token.size(), c.length) << c.nbytes;
    EXPECT_TRUE(url_safe.fullmatch(token)) << token;
  }
  const auto token = token_urlsafe();
  // The default length equals that of 32 bytes in the table above.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find('='), std::string::npos);
}

TEST(SecureRandom, TwoDrawsDiffer) {
  // A set drops duplicates, so 50 entries after 50 draws mean that none was repeated.
  std::set<std::string> tokens;
  std::set<std::string> uuids;
  for (int i = 0; i < 50; ++i) {
    tokens.insert(token_urlsafe());
    uuids.insert(uuid4_hex());
  }
  EXPECT_EQ(tokens.size(), 50u);
  EXPECT_EQ(uuids.size(), 50u);
}

TEST(SecureRandom, Uuid4HexCarriesVersionAndVariant) {
  // 32 lower-case digits; the 13th is the version (4), the 17th holds the variant bits 10xx.
  const base::Regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 200; ++i) {
    const auto id = uuid4_hex();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(form.fullmatch(id)) << id;
  }
}

TEST(SecureRandom, Base64UrlSafeKnownVectors) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::string encoded;
  };
  // For fb ff the bits split into 111110, 111111 and 1111 filled up with two zeros, so 62, 63 and
  // 60, which are "-", "_" and "8".
  const std::vector<Case> cases = {
      {as_bytes(""), ""},
      {as_bytes("f"), "Zg"},
      {as_bytes("fo"), "Zm8"},
      {as_bytes("foo"), "Zm9v"},
      {as_bytes("foob"), "Zm9vYg"},
      {as_bytes("fooba"), "Zm9vYmE"},
      {as_bytes("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff}, "-_8"},  // the two characters that differ from standard base64
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xff, 0xff, 0xff}, "____"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_urlsafe(c.input), c.encoded) << c.encoded;
}

}  // namespace
}  // namespace base::secure_random
