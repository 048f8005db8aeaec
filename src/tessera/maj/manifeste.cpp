/*
 * Decides whether an update may be offered, going from raw bytes to checked fields. lire_manifeste
 * opens an outer JSON envelope, checks the signature over the inner text, then parses that text
 * and tests its fields. Version strings pass through version_tuple, which serves both as validator
 * and as the base of plus_recente and macos_compatible. A refused field or version throws
 * MajRefusee, whereas app_en_cours and infos, which look at the installed folder, report failure
 * as an absent value. The functions keep no state between calls.
 */
#include "tessera/maj/manifeste.hpp"

#include <gnu/libc-version.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/compte/compte_http.hpp"

namespace tessera::maj {
namespace {

using json = nlohmann::json;

// Curve constants as 32 little-endian bytes: the field prime p = 2^255 - 19 and the
// group order L = 2^252 + 27742317777372353535851937790883648493.
constexpr std::array<std::uint8_t, 32> kP = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// a < b for 32-byte little-endian numbers.
bool less_le(const std::uint8_t* a, const std::array<std::uint8_t, 32>& b) {
  // Byte 31 is the most significant, so the first difference met from the top decides. Equal
  // numbers give false, which puts p and L themselves out of range.
  for (int i = 31; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    if (a[k] != b[k]) return a[k] < b[k];
  }
  return false;
}

// A point encoding the verification may take: y (the low 255 bits) below p, and not
// x = 0 with the sign bit set (y = 1 or y = p - 1 give x = 0).
bool canonical_point(const std::uint8_t* encoded) {
  std::array<std::uint8_t, 32> y{};
  // Reads 32 bytes without being given a length, so the caller must have checked the size first.
  std::copy(encoded, encoded + 32, y.begin());
  const bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  if (!less_le(y.data(), kP)) return false;
  if (sign) {
    bool one = y[0] == 1;
    bool minus_one = y[0] == 0xec;
    for (std::size_t i = 1; i < 32; ++i) {
      one = one && y[i] == 0;
      minus_one = minus_one && y[i] == (i == 31 ? 0x7f : 0xff);
    }
    if (one || minus_one) return false;
  }
  return true;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// Follows Python's text forms for null and booleans. The JSON number 2 gives "2", which
// version_tuple accepts as a version; null gives "None", which it refuses.
std::string py_text(const json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return base::jsontext::float_repr(v.get<double>());
  return v.dump();
}

std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
  try {
    const auto content = base::fsutil::read_optional(file);
    if (!content || !base::text::is_valid_utf8(*content)) return std::nullopt;
    return base::text::strip(*content);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

MajSettings maj_settings() {
  MajSettings s;
  const std::string cle = env_or("CLE_PUBLIQUE", "");
  // Text that is not base64 becomes an empty key, which signature_valide refuses for its length,
  // so no manifest passes with it.
  s.public_key = base64_strict(cle).value_or(std::vector<std::uint8_t>{});
  const char* channel = std::getenv("QUILLMARSH_MAJ_CANAL");
  s.channel = channel ? std::string(channel) : std::string("maj");
  const compte::CloudSettings cloud = compte::cloud_settings();
  s.storage = cloud.supabase_url + std::string(kStoragePath);
  s.manifeste_url = s.storage + s.channel + "/manifeste.json";
  s.bundle_id = env_or("BUNDLE_ID", "");
  s.download_page = env_or("QUILLMARSH_DOWNLOAD_PAGE", "");
  s.dossier = base::paths::app_support_dir() / "maj";
  s.ca_file = cloud.ca_file;
  return s;
}

std::optional<std::vector<std::uint8_t>> base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock tolerates surrounding white space, so the alphabet is checked first. With at
  // most two "=" counted as padding, "A===" fails here on its second character.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "QUI=" yields 3, less 1 for the "=", leaving the 2
  // bytes of "AB".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool signature_valide(const std::vector<std::uint8_t>& cle, std::string_view message,
                      const std::vector<std::uint8_t>& signature) {
  try {
    // Sizes come first because the next checks read fixed offsets: bytes 0 to 31 of the signature
    // are a point, 32 to 63 the number s.
    if (cle.size() != 32 || signature.size() != 64) return false;
    if (!canonical_point(cle.data()) || !canonical_point(signature.data())) return false;
    if (!less_le(signature.data() + 32, kL)) return false;  // s is never reduced
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, cle.data(), cle.size()), EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 hashes internally; it needs the one-shot
    // EVP_DigestVerify, where 1 alone means valid and a negative value is an error.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  } catch (...) {
    return false;
  }
}

std::vector<int> version_tuple(std::string_view version) {
  const auto refuse = [&] { throw MajRefusee("Version illisible : '" + std::string(version) + "'."); };
  std::vector<int> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Four digits at most keep a part at 9999 or below, so value cannot overflow. The empty-part
    // test refuses "1." and "1..2".
    if (part.empty() || part.size() > 4) refuse();
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') refuse();
      value = value * 10 + (c - '0');
    }
    parts.push_back(value);
    if (parts.size() > 4) refuse();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool plus_recente(std::string_view distante, std::string_view locale) {
  std::vector<int> a = version_tuple(distante);
  std::vector<int> b = version_tuple(locale);
  const std::size_t n = std::max(a.size(), b.size());
  // Padding makes 1.2 equal to 1.2.0; unpadded, the longer vector would compare as greater. Parts
  // compare as numbers, so 1.10 is newer than 1.9.
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

std::string member_text(const json& object, const char* member) {
  const auto found = object.find(member);
  return found == object.end() ? std::string("None") : py_text(*found);
}

AnnouncedPackage announced_package(const json& manifeste) {
  AnnouncedPackage out{member_text(manifeste, "sha256"), member_text(manifeste, "version")};
  const auto found = manifeste.find("taille");
  if (found == manifeste.end()) return out;
  // Tested first because is_number_integer is also true for unsigned values, and a very large one
  // would not fit in int64_t.
  if (found->is_number_unsigned()) {
    out.size = std::min(found->get<std::uint64_t>(), static_cast<std::uint64_t>(TAILLE_MAX));
  } else if (found->is_number_integer() && found->get<std::int64_t>() > 0) {
    out.size = static_cast<std::uint64_t>(std::min(found->get<std::int64_t>(), TAILLE_MAX));
  }
  return out;
}

json lire_manifeste(std::string_view brut, const MajSettings& settings, const std::vector<std::uint8_t>& cle) {
  const MajRefusee illisible("Manifeste illisible.");
  json envelope = base::jsontext::parse<json>(brut, false);
  if (envelope.is_discarded() || !envelope.is_object() || !envelope.contains("manifeste") ||
      !envelope.contains("signature") || !envelope["signature"].is_string()) {
    throw illisible;
  }
  const auto signature = base64_strict(envelope["signature"].get<std::string>());
  if (!signature) throw illisible;
  const json& manifeste = envelope["manifeste"];
  // The signature covers the characters of this string, so it is verified before being parsed; no
  // field is read from a manifest that fails.
  if (!manifeste.is_string() ||
      !signature_valide(cle.empty() ? settings.public_key : cle, manifeste.get<std::string>(), *signature)) {
    throw MajRefusee("Signature du manifeste invalide.");
  }
  json m = base::jsontext::parse<json>(manifeste.get<std::string>());
  if (!m.is_object()) throw json::type_error::create(302, "le manifeste n'est pas un objet", nullptr);
  // Called for its refusal alone: a missing version reads as "None" and fails, while a missing
  // macos_min counts as 0.
  version_tuple(member_text(m, "version"));
  version_tuple(m.contains("macos_min") ? member_text(m, "macos_min") : std::string("0"));
  const auto taille = m.find("taille");
  bool size_ok = false;
  if (taille != m.end() && taille->is_number_unsigned()) {
    const auto v = taille->get<std::uint64_t>();
    // Accepts 1 to 629145600. A value such as 5.0 or "5" is not an integer in JSON terms and
    // leaves size_ok false.
    size_ok = v > 0 && v <= static_cast<std::uint64_t>(TAILLE_MAX);
  } else if (taille != m.end() && taille->is_number_integer()) {
    const auto v = taille->get<std::int64_t>();
    size_ok = v > 0 && v <= TAILLE_MAX;
  }
  if (!size_ok) throw MajRefusee("Taille du paquet invalide.");
  const std::string sha = member_text(m, "sha256");
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw MajRefusee("Empreinte SHA-256 invalide.");
  }
  for (const char* member : {"url", "dmg"}) {
    // rfind from position 0 can match just at the start, so this is a prefix test. A dmg that is
    // present but null reads as "None" and is refused; leaving it out is allowed.
    if (m.contains(member) && member_text(m, member).rfind(settings.storage, 0) != 0) {
      throw MajRefusee("Adresse du paquet hors du canal Quillmarsh.");
    }
  }
  if (!m.contains("url")) throw MajRefusee("Adresse du paquet absente.");
  return m;
}

std::string system_version() { return gnu_get_libc_version(); }

bool macos_compatible(std::string_view minimum, std::string_view actuelle) {
  std::string current = actuelle.empty() ? system_version() : std::string(actuelle);
  if (current.empty()) current = "0";
  // An equal version is enough: minimum 2.39 on 2.39 passes, while 2.40 on 2.39 does not.
  return !plus_recente(minimum, current);
}

std::optional<std::filesystem::path> app_en_cours(const std::filesystem::path& executable) {
  std::error_code ec;
  // canonical resolves links, so a program started through a symbolic link is judged by the folder
  // holding the real file.
  const std::filesystem::path exe =
      std::filesystem::canonical(executable.empty() ? std::filesystem::path("/proc/self/exe") : executable, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path folder = exe.parent_path();
  if (!base::fsutil::is_file(folder / kVersionFile)) return std::nullopt;
  return folder;
}

Infos infos(const std::filesystem::path& app) {
  // The two files are read separately, so a missing one leaves the other value intact.
  return Infos{read_trimmed(app / kVersionFile), read_trimmed(app / kAppIdFile)};
}

}  // namespace tessera::maj
