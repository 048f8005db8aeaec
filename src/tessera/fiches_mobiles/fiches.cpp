/*
 * Builds a JSON record per track, fingerprints it and compares the result with the fingerprint
 * stored for the library, which sorts the work into records to send and keys to withdraw.
 * track_record applies the field rules, and preparer adds the file measures before empreinte
 * hashes the whole, so a new measure alone makes a record pending. fiches_envoyees is only read
 * here: a record stays pending on later runs until that table holds its new fingerprint.
 */
#include "tessera/fiches_mobiles/fiches.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "base/jsontext.hpp"
#include "base/regex.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace tessera::fiches_mobiles {
namespace {

using ordered_json = nlohmann::ordered_json;

// A text that begins like a file path or an address never leaves the Mac.
const base::Regex& path_or_address() {
  // Anchored at the start, so "/Music/a.mp3", "~/a" and "C:\a" match while "AC/DC" passes.
  static const base::Regex pattern(R"(^(?:/|~[/\\]|[A-Z]:[/\\]|\\\\|[a-z][a-z0-9+.-]*://))", base::Regex::kIgnoreCase);
  return pattern;
}

// Null, false, zero, "" and empty containers all count as empty; the text and number rules later
// turn them into null entries.
bool empty_value(const ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

// A text entry: absent (none), null, or the trimmed text.
std::optional<ordered_json> text_entry(const ordered_json& value) {
  std::string text;
  if (empty_value(value)) {
    text = "";
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_boolean()) {
    // Only true gets here, since false already counted as empty.
    text = "True";
  } else {
    text = base::jsontext::dump(value, base::jsontext::stored_utf8());
  }
  text = base::text::strip(text);
  // Tested after trimming, so leading blanks cannot hide a path. A text that is too long is left
  // out whole, not shortened.
  if (base::text::length(text) > kMaxTextLength || path_or_address().search(text)) return std::nullopt;
  if (text.empty()) return ordered_json(nullptr);
  return ordered_json(text);
}

// A whole number as the records take it, or none when it cannot be had.
std::optional<std::int64_t> whole(const ordered_json& value) {
  if (empty_value(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return std::nullopt;  // beyond 64 bits: out of every range
  if (value.is_number_float()) {
    const double x = std::trunc(value.get<double>());
    // The bound lies just under the 64-bit limit of about 9.22e18, because casting a double
    // outside the range is undefined. Fractions were cut before: 245.9 gives 245.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(x);
  }
  if (value.is_string()) return base::text::parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<ordered_json> number_entry(const ordered_json& value, std::int64_t minimum, std::int64_t maximum) {
  const std::optional<std::int64_t> number = whole(value);
  if (!number) return std::nullopt;
  // Zero is settled before the range test, which would otherwise reject it. For a year, 0 gives
  // null, 98 gives no entry and 1998 is kept.
  if (*number == 0) return ordered_json(nullptr);
  if (*number < minimum || *number > maximum) return std::nullopt;
  return ordered_json(*number);
}

// Any change to this style alters the fingerprints and makes stored ones stop matching, so records
// would be sent again. Sorted keys make the hash independent of insertion order.
base::jsontext::Style fingerprint_style() {
  base::jsontext::Style style;
  style.item_separator = ",";
  style.key_separator = ":";
  style.ensure_ascii = false;
  style.sort_keys = true;
  return style;
}

}  // namespace

ordered_json track_record(const std::string& cle, const ordered_json& track) {
  ordered_json tags = ordered_json::object();
  static const std::array<std::pair<const char*, const char*>, 5> kTexts = {
      {{"album", "album"}, {"label", "label"}, {"key", "tonalite"}, {"remixer", "remixeur"}, {"isrc", "isrc"}}};
  for (const auto& [field, entry] : kTexts) {
    const auto found = track.find(field);
    if (found == track.end()) continue;
    if (auto value = text_entry(*found)) tags[entry] = std::move(*value);
  }
  struct Number {
    const char* field;
    const char* entry;
    std::int64_t minimum;
    std::int64_t maximum;
  };
  static const std::array<Number, 2> kNumbers = {
      {{"year", "annee", kMinYear, kMaxYear}, {"seconds", "duree", kMinDuration, kMaxDuration}}};
  for (const Number& number : kNumbers) {
    const auto found = track.find(number.field);
    if (found == track.end()) continue;
    if (auto value = number_entry(*found, number.minimum, number.maximum)) tags[number.entry] = std::move(*value);
  }
  // Unlike the tags, title and artist are present in every record; a missing one becomes an empty
  // string.
  const auto field = [&](const char* name) {
    const auto found = track.find(name);
    return found == track.end() ? ordered_json("") : *found;
  };
  return ordered_json{{"cle", cle}, {"titre", field("title")}, {"artiste", field("artist")}, {"tags", std::move(tags)}};
}

std::string empreinte(const ordered_json& valeur) {
  const std::string text = base::jsontext::dump(valeur, fingerprint_style());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 indisponible");
  }
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3a is written "3a"; SHA-256's 32 bytes give 64 digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

PreparedRecords preparer(base::sql::Database& conn, const std::string& lib, const Tracks& tracks, bool publier,
                         const Progress& progress, const mesures_mobiles::World& world) {
  auto [mesures, a_lire] = mesures_mobiles::charger(conn, lib, tracks, publier, progress, world);

  struct Stored {
    std::string empreinte;
    bool taken = false;
  };
  // Keeps the order of the query's rows, which the unordered map loses, for the list of withdrawn
  // keys.
  std::vector<std::string> order;
  std::unordered_map<std::string, Stored> stored;
  for (const auto& row : conn.query("SELECT cle,empreinte FROM fiches_envoyees WHERE bibliotheque=?", {lib})) {
    const auto text = [](const base::sql::Value& value) {
      if (const auto* s = std::get_if<std::string>(&value)) return *s;
      // A null fingerprint becomes empty text, which equals no real hash, so that record counts as
      // changed.
      if (std::holds_alternative<base::sql::Null>(value)) return std::string();
      return base::sql::describe(value);
    };
    order.push_back(text(row[0]));
    stored[order.back()] = Stored{text(row[1])};
  }

  PreparedRecords prepared;
  prepared.fichiers_a_lire = a_lire;
  for (const auto& [cle, track] : tracks) {
    ordered_json record = track_record(cle, track);
    // Has to precede the fingerprint. It also fills otherwise empty tags, so a track known only by
    // its measures can still be sent.
    if (const mesures_mobiles::Mesures* found = mesures.find(cle)) record["tags"]["mesures_fichier"] = *found;
    std::string fingerprint = empreinte(record);
    std::optional<std::string> previous;
    if (const auto it = stored.find(cle); it != stored.end() && !it->second.taken) {
      // Marked even if the record turns out unchanged or has empty tags, so a track still in the
      // collection is not listed as withdrawn.
      it->second.taken = true;
      previous = it->second.empreinte;
    }
    // A track without a stored row has no `previous`, which differs from every fingerprint, so it
    // is pending once it has tags.
    if (!record["tags"].empty() && previous != fingerprint) {
      prepared.attente.emplace_back(std::move(record), std::move(fingerprint));
    }
  }
  for (const std::string& cle : order) {
    // What no track claimed has left the collection. This is sound only after the loop above has
    // seen all the tracks.
    if (!stored.at(cle).taken) prepared.retirees.push_back(cle);
  }
  return prepared;
}

}  // namespace tessera::fiches_mobiles
