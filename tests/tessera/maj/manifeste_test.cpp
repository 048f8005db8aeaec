/*
 * Checks the reading of an update manifest down to its refusal messages, along with the Ed25519
 * verification, version comparison, settings and installed-app lookup around it. A manifest
 * travels as text inside a JSON envelope, next to a base64 signature of that text's exact bytes,
 * so the tests build the text first, sign it, then wrap both. ManifestFixture owns a fresh key
 * pair whose public half goes into the settings, which lets a test sign a bad manifest and reach
 * the checks that come after the signature. Its refusal helper turns each outcome into a string,
 * so tables of cases can compare accepted and refused manifests alike.
 */
#include "tessera/maj/manifeste.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>

#include "support/temp_dir.hpp"
#include "tessera/maj/maj_test_support.hpp"

namespace tessera::maj {
namespace {

using maj_testing::from_hex;
using maj_testing::Signer;
using nlohmann::json;

// All four fields are hex, the message included: "af82" stands for the two bytes 0xaf 0x82, and ""
// for an empty message.
struct Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

// Copies byte for byte, so zero bytes and bytes above 0x7f survive; the message has to reach the
// signer and the verifier unchanged.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Ed25519, Rfc8032Vectors) {
  for (const Vector& v : kVectors) {
    const auto key = from_hex(v.public_key);
    const auto message = as_text(from_hex(v.message));
    auto signature = from_hex(v.signature);
    // The vector's own secret signs to the same bytes (so the table is the RFC's).
    EXPECT_EQ(Signer(from_hex(v.secret)).public_key(), key);
    EXPECT_EQ(Signer(from_hex(v.secret)).sign(message), signature);
    EXPECT_TRUE(signature_valide(key, message, signature));
    // One more character is enough to break the signature, even for the first vector, where the
    // empty message becomes "x".
    EXPECT_FALSE(signature_valide(key, message + "x", signature));
    // Byte 10 lies in the first half of the signature, R; one flipped bit there must fail although
    // the length and the s half stay right.
    signature[10] ^= 1;
    EXPECT_FALSE(signature_valide(key, message, signature));
  }
}

// Adds L to the little-endian s of a signature: the same point [s]B, a non-canonical s.
std::vector<std::uint8_t> plus_l(std::vector<std::uint8_t> sig) {
  const auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds byte by byte from the least significant end, handing the overflow on. With the first
  // vector, 0x5f + 0xed = 0x14c stores 0x4c and carries 1, then 0xb8 + 0xd3 + 1 = 0x18c stores
  // 0x8c and carries 1 again.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  // No carry is left over: a valid s is below L, so the sum stays below 2L, which is less than
  // 2^254 and fits the 32 bytes. The last byte here goes from 0x0b to 0x1b.
  return sig;
}

TEST(Ed25519, Refusals) {
  // This vector signs the empty message, which is what the loop below passes. Its untouched key
  // and signature verify in the test above, so each refusal here comes from the one part a case
  // has altered.
  const Vector& v = kVectors[0];
  const auto key = from_hex(v.public_key);
  const auto sig = from_hex(v.signature);
  auto short_key = key;
  short_key.pop_back();
  auto long_key = key;
  long_key.push_back(0);
  auto short_sig = sig;
  short_sig.pop_back();
  auto long_sig = sig;
  long_sig.push_back(0);
  // y = p (non-canonical encoding of 0) and y = 1 with the sign bit (x = 0, "negative").
  const auto y_is_p = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const auto x_zero_signed = from_hex("0100000000000000000000000000000000000000000000000000000000000080");
  auto r_bad = sig;
  // Overwrites R from its first byte and leaves s as it was, so the signature keeps its 64 bytes
  // and is not refused for its length.
  std::copy(y_is_p.begin(), y_is_p.end(), r_bad.begin());
  auto r_signed_zero = sig;
  std::copy(x_zero_signed.begin(), x_zero_signed.end(), r_signed_zero.begin());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, sig;
  };
  const Case cases[] = {
      {"key of 31 bytes", short_key, sig},
      {"key of 33 bytes", long_key, sig},
      {"signature of 63 bytes", key, short_sig},
      {"signature of 65 bytes", key, long_sig},
      {"s + L", key, plus_l(sig)},
      {"A with y = p", y_is_p, sig},
      {"A with x = 0 and sign", x_zero_signed, sig},
      {"R with y = p", key, r_bad},
      {"R with x = 0 and sign", key, r_signed_zero},
  };
  for (const Case& c : cases) EXPECT_FALSE(signature_valide(c.key, "", c.sig)) << c.name;
}

TEST(Versions, TuplesAndOrder) {
  EXPECT_EQ(version_tuple("1.2.3.4"), (std::vector<int>{1, 2, 3, 4}));
  // Parts are read as decimal numbers, so a leading zero changes nothing.
  EXPECT_EQ(version_tuple("01.2"), (std::vector<int>{1, 2}));
  // In order: five parts, a part of five digits, an empty part, a leading letter, no text at all,
  // a suffix, a trailing newline and a leading space. The newline case matters because a pattern's
  // end anchor can match just before a final newline.
  for (const char* bad : {"1.2.3.4.5", "12345", "1..2", "v1.2", "", "1.2-beta", "1.2\n", " 1"}) {
    try {
      version_tuple(bad);
      ADD_FAILURE() << bad;
    } catch (const MajRefusee& e) {
      // The refused text is quoted as given, without trimming: for "1.2\n" the newline stands
      // inside the quotes.
      EXPECT_EQ(e.what(), "Version illisible : '" + std::string(bad) + "'.");
    }
  }
  struct Case {
    const char *distante, *locale;
    bool newer;
  };
  // Missing parts count as zero, so "1.2" and "1.2.0" are equal and neither is newer. Parts
  // compare as numbers, not as text: 10 is above 9 although "1.10" sorts before "1.9".
  const Case cases[] = {{"1.2", "1.2.0", false},  {"1.2.0", "1.2", false}, {"1.10", "1.9", true},
                        {"1.2.0.1", "1.2", true}, {"2", "1.9.9.9", true},  {"1.9", "1.10", false}};
  for (const Case& c : cases) EXPECT_EQ(plus_recente(c.distante, c.locale), c.newer) << c.distante << " " << c.locale;
  // The first argument is the version required and the second the system's; equality is enough. An
  // unreadable requirement throws instead of answering false.
  EXPECT_TRUE(macos_compatible("0", "0"));
  EXPECT_FALSE(macos_compatible("14", "13.6"));
  EXPECT_TRUE(macos_compatible("13.6", "13.6"));
  EXPECT_TRUE(macos_compatible("2.0"));  // the C library's own version is at least 2.0
  EXPECT_FALSE(macos_compatible("9999"));
  EXPECT_THROW(macos_compatible("14.x", "14"), MajRefusee);
}

// GoogleTest builds a new fixture for each test, so keys and settings are never shared between
// tests.
struct ManifestFixture : ::testing::Test {
  Signer signer = Signer::generate();
  MajSettings settings;
  void SetUp() override {
    settings.public_key = signer.public_key();
    settings.storage = "https://cloud.example/storage/v1/object/public/mac/";
  }
  // The manifest that passes the checks, from which the others are derived. The accent in the
  // notes is deliberate: it makes the signed text hold non-ASCII bytes, which the escaping test
  // depends on.
  json good() const {
    return json{{"version", "2.1.0"},
                {"taille", 1000},
                {"sha256", std::string(64, 'a')},
                {"url", settings.storage + "maj/Quillmarsh-2.1.0.zip"},
                {"notes", "Nouveautés"}};
  }
  // Catches only MajRefusee. Another exception, such as a JSON parse error, leaves the helper and
  // fails the test instead of passing for a refusal.
  std::string refusal(const std::string& envelope) {
    try {
      lire_manifeste(envelope, settings);
    } catch (const MajRefusee& e) {
      return e.what();
    }
    return "<accepted>";
  }
};

TEST_F(ManifestFixture, SignedBytesAreTheDecodedText) {
  const std::string text = good().dump();
  // Escapes in the envelope ("\u00e9") decode to the signed UTF-8 bytes.
  const std::string envelope = json{{"manifeste", text}, {"signature", signer.sign_b64(text)}}.dump(-1, ' ', true);
  // Guards the test itself: without an escape in the envelope, the next check would no longer show
  // that the signature covers the decoded text.
  ASSERT_NE(envelope.find("\\u00e9"), std::string::npos);
  EXPECT_EQ(lire_manifeste(envelope, settings)["notes"], "Nouveautés");
  // Same values, but indented over several lines, while the signature below is that of the compact
  // text. Equal JSON is not enough; the bytes must match.
  const std::string respaced = good().dump(1);
  EXPECT_EQ(refusal(json{{"manifeste", respaced}, {"signature", signer.sign_b64(text)}}.dump()),
            "Signature du manifeste invalide.");
  std::string changed = text;
  // The object's keys are dumped in sorted order, so the first "2.1.0" found is the one in the
  // url, before the version field. The text remains valid JSON, which leaves the signature as the
  // only reason to refuse it.
  changed[changed.find("2.1.0")] = '3';
  EXPECT_EQ(refusal(json{{"manifeste", changed}, {"signature", signer.sign_b64(text)}}.dump()),
            "Signature du manifeste invalide.");
  // Another key given in place of the settings' one.
  const Signer other = Signer::generate();
  EXPECT_NO_THROW(lire_manifeste(json{{"manifeste", text}, {"signature", other.sign_b64(text)}}.dump(), settings,
                                 other.public_key()));
}

TEST_F(ManifestFixture, EnvelopeRefusals) {
  const std::string text = good().dump();
  const std::string sig = signer.sign_b64(text);
  std::string urlsafe = sig;
  for (char& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // A random signature may hold neither '+' nor '/'. Forcing a '-' in front then keeps this case
  // outside the standard alphabet on each run.
  if (urlsafe == sig) urlsafe[0] = '-';
  // 64 bytes encode to 88 characters ending in "==", so dropping two removes exactly the padding.
  const std::string unpadded = sig.substr(0, sig.size() - 2);
  const std::string wrapped = sig.substr(0, 40) + "\n" + sig.substr(40);
  // 63 and 65 bytes are well-formed base64 of the wrong length, so they get past the decoding and
  // are refused as invalid signatures, not as an unreadable envelope.
  const std::string sixty_three = Signer::b64(std::vector<std::uint8_t>(63, 1));
  const std::string sixty_five = Signer::b64(std::vector<std::uint8_t>(65, 1));
  struct Case {
    std::string envelope, message;
  };
  const Case cases[] = {
      {"not json", "Manifeste illisible."},
      {"[1]", "Manifeste illisible."},
      {json{{"signature", sig}}.dump(), "Manifeste illisible."},
      {json{{"manifeste", text}}.dump(), "Manifeste illisible."},
      {json{{"manifeste", text}, {"signature", 5}}.dump(), "Manifeste illisible."},
      {json{{"manifeste", text}, {"signature", urlsafe}}.dump(), "Manifeste illisible."},
      {json{{"manifeste", text}, {"signature", unpadded}}.dump(), "Manifeste illisible."},
      {json{{"manifeste", text}, {"signature", wrapped}}.dump(), "Manifeste illisible."},
      {json{{"manifeste", text}, {"signature", sixty_three}}.dump(), "Signature du manifeste invalide."},
      {json{{"manifeste", text}, {"signature", sixty_five}}.dump(), "Signature du manifeste invalide."},
      {json{{"manifeste", good()}, {"signature", sig}}.dump(), "Signature du manifeste invalide."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.envelope), c.message) << c.envelope;
  MajSettings no_key = settings;
  // A key one byte short makes the signature invalid; it must not skip the check or raise another
  // kind of error.
  no_key.public_key = std::vector<std::uint8_t>(31, 1);
  EXPECT_THROW(
      try {
        lire_manifeste(json{{"manifeste", text}, {"signature", sig}}.dump(), no_key);
      } catch (const MajRefusee& e) {
        EXPECT_EQ(e.what(), std::string("Signature du manifeste invalide."));
        // Rethrown so that the surrounding EXPECT_THROW sees the refusal after its message has
        // been compared; if nothing is thrown, that macro reports the failure.
        throw;
      },
      MajRefusee);
  // A signed text that is not JSON is no refusal: the updater reports it as unreadable.
  EXPECT_THROW(lire_manifeste(json{{"manifeste", "{oops"}, {"signature", signer.sign_b64("{oops")}}.dump(), settings),
               json::parse_error);
}

TEST_F(ManifestFixture, FieldChecks) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
  };
  // Shares the host and the path with the settings' storage up to the bucket name, so a check of
  // the host alone would let it through.
  const std::string other_bucket = "https://cloud.example/storage/v1/object/public/autre/x.zip";
  // The size bounds are inclusive, from 1 to 600 * 1,048,576 = 629,145,600 bytes. Addresses must
  // start with the storage prefix but may name another channel. A dmg address is checked even when
  // url is good, and does not stand in for a missing url.
  const Case cases[] = {
      {"good", [](json&) {}, "<accepted>"},
      {"four-part version", [](json& m) { m["version"] = "1.2.3.4"; }, "<accepted>"},
      {"no version", [](json& m) { m.erase("version"); }, "Version illisible : 'None'."},
      {"numeric version", [](json& m) { m["version"] = 3; }, "<accepted>"},
      {"bad macos_min", [](json& m) { m["macos_min"] = "14.x"; }, "Version illisible : '14.x'."},
      {"taille max (600 MiB)", [](json& m) { m["taille"] = 629'145'600; }, "<accepted>"},
      {"taille max + 1", [](json& m) { m["taille"] = 629'145'601; }, "Taille du paquet invalide."},
      {"taille max + 1, unsigned", [](json& m) { m["taille"] = std::uint64_t{629'145'601}; },
       "Taille du paquet invalide."},
      {"taille 1", [](json& m) { m["taille"] = 1; }, "<accepted>"},
      {"taille 0", [](json& m) { m["taille"] = 0; }, "Taille du paquet invalide."},
      {"taille -1", [](json& m) { m["taille"] = -1; }, "Taille du paquet invalide."},
      {"taille 1.5", [](json& m) { m["taille"] = 1.5; }, "Taille du paquet invalide."},
      {"taille text", [](json& m) { m["taille"] = "100"; }, "Taille du paquet invalide."},
      {"taille absent", [](json& m) { m.erase("taille"); }, "Taille du paquet invalide."},
      {"upper-case sha", [](json& m) { m["sha256"] = std::string(64, 'A'); }, "Empreinte SHA-256 invalide."},
      {"short sha", [](json& m) { m["sha256"] = std::string(63, 'a'); }, "Empreinte SHA-256 invalide."},
      {"other channel", [this](json& m) { m["url"] = settings.storage + "beta/x.zip"; }, "<accepted>"},
      {"other bucket", [&](json& m) { m["url"] = other_bucket; }, "Adresse du paquet hors du canal Quillmarsh."},
      {"other host", [](json& m) { m["url"] = "https://evil.example/storage/v1/object/public/mac/x.zip"; },
       "Adresse du paquet hors du canal Quillmarsh."},
      {"bad dmg", [&](json& m) { m["dmg"] = other_bucket; }, "Adresse du paquet hors du canal Quillmarsh."},
      {"dmg without url",
       [this](json& m) {
         m.erase("url");
         m["dmg"] = settings.storage + "maj/x.dmg";
       },
       "Adresse du paquet absente."},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh good manifest and is signed after its change, so the signature
    // holds and the outcome comes from the changed field.
    json m = good();
    c.change(m);
    const std::string text = m.dump();
    EXPECT_EQ(refusal(json{{"manifeste", text}, {"signature", signer.sign_b64(text)}}.dump()), c.message) << c.name;
  }
}

TEST(MajSettingsTest, ChannelAndAddresses) {
  testing_support::ScopedEnv url("SUPABASE_URL", "https://proj.supabase.co");
  {
    testing_support::ScopedEnv channel("QUILLMARSH_MAJ_CANAL", "beta");
    EXPECT_EQ(maj_settings().manifeste_url,
              "https://proj.supabase.co/storage/v1/object/public/mac/beta/manifeste.json");
  }
  {
    // An empty channel is not an unset one: it is used as it stands and leaves a double slash in
    // the address, whereas the unset variable further down gives "maj".
    testing_support::ScopedEnv channel("QUILLMARSH_MAJ_CANAL", "");
    EXPECT_EQ(maj_settings().manifeste_url, "https://proj.supabase.co/storage/v1/object/public/mac//manifeste.json");
  }
  testing_support::ScopedEnv channel("QUILLMARSH_MAJ_CANAL", nullptr);
  // Base64 of the first vector's public key, so the decoded setting can be compared with the hex
  // in the table.
  testing_support::ScopedEnv key("CLE_PUBLIQUE", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  const MajSettings s = maj_settings();
  EXPECT_EQ(s.manifeste_url, "https://proj.supabase.co/storage/v1/object/public/mac/maj/manifeste.json");
  EXPECT_EQ(s.public_key, from_hex(kVectors[0].public_key));
}

TEST(InstalledApp, FolderWithVersionAndIdentity) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "Quillmarsh" / "quillmarsh", "#!/bin/sh\n");
  testing_support::write_file(dir / "Quillmarsh" / "VERSION", "2.0.1\n");
  testing_support::write_file(dir / "Quillmarsh" / "APP_ID", "app.quillmarsh.mac\n");
  std::filesystem::create_directories(dir / "bin");
  // The program is looked up through a link: the answer must be the folder that holds the real
  // file, not the link's own folder "bin".
  std::filesystem::create_symlink(dir / "Quillmarsh" / "quillmarsh", dir / "bin" / "quillmarsh");
  // A program with no VERSION or APP_ID beside it, as in a build folder, does not count as an
  // installed application.
  testing_support::write_file(dir / "dev" / "quillmarsh", "x");
  EXPECT_EQ(app_en_cours(dir / "bin" / "quillmarsh"), std::filesystem::canonical(dir / "Quillmarsh"));
  EXPECT_EQ(app_en_cours(dir / "dev" / "quillmarsh"), std::nullopt);
  const Infos i = infos(dir / "Quillmarsh");
  // The file ends with a newline that the returned version no longer has.
  EXPECT_EQ(i.version, "2.0.1");
  EXPECT_EQ(i.identifiant, "app.quillmarsh.mac");
  EXPECT_EQ(infos(dir / "dev").version, std::nullopt);
  // 0xff and 0xfe never occur in UTF-8. Such a VERSION gives no version, just like an absent file,
  // and does not throw.
  testing_support::write_file(dir / "garbled" / "VERSION", std::string("\xff\xfe", 2));
  EXPECT_EQ(infos(dir / "garbled").version, std::nullopt);
}

}  // namespace
}  // namespace tessera::maj
