/*
 * Decodes the bytes of a settings file to UTF-8, looks up the cloud sync setting in them, and
 * decides whether a set of database versions bars writing. cloud_sync_enabled runs its input
 * through settings_text, which picks the decoding by byte-order mark, before the search.
 * version_refusal works apart from these, on its argument and VALIDATED_VERSIONS alone.
 */
#include "tessera/rekordbox/facts.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "tessera/rekordbox/installation.hpp"

namespace tessera::rekordbox {

namespace {

// Compiled on the first call and then shared; the language makes that first initialisation safe
// between threads.
const base::Regex& sync_setting() {
  static const base::Regex re(kSyncSetting);
  return re;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

std::string from_utf16(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Comparing i + 1 leaves out an odd last byte and, unlike size() - 1, cannot wrap on empty
  // input.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    // Bytes 41 00 give 0x0041, "A", in little-endian order, but 0x4100 in big-endian.
    units.push_back(static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first));
  }
  std::string out = base::text::from_utf16(units);
  if (bytes.size() % 2 != 0) out += "\xEF\xBF\xBD";  // a half unit at the end
  return out;
}

}  // namespace

std::filesystem::path SETTINGS() { return INSTALLATION().settings; }

std::string settings_text(std::string_view raw) {
  if (raw.starts_with(kUtf16LeMark)) return from_utf16(raw.substr(kUtf16LeMark.size()), false);
  if (raw.starts_with(kUtf16BeMark)) return from_utf16(raw.substr(kUtf16BeMark.size()), true);
  if (raw.starts_with(kUtf8Mark)) raw.remove_prefix(kUtf8Mark.size());
  return std::string(raw);
}

bool cloud_sync_enabled(std::string_view settings) {
  // The pattern is ASCII: a byte that is not UTF-8 never takes part in a match, which is
  // what decoding with replacement first would give.
  const auto match = sync_setting().search(settings_text(settings));
  return !match || match->str(1) != "0";
}

std::optional<std::string> version_refusal(const std::vector<std::string>& versions) {
  const auto validated = [](std::string_view v) {
    for (const auto& [key, note] : VALIDATED_VERSIONS) {
      if (key == v) return true;
    }
    return false;
  };
  // Duplicates are not merged: "6000" given twice is refused, and the message shows "6000, 6000".
  if (versions.size() == 1 && validated(versions[0])) return std::nullopt;
  std::string found;
  for (std::size_t i = 0; i < versions.size(); ++i) found += (i ? ", " : "") + versions[i];
  if (found.empty()) found = "inconnue";
  std::string keys;
  for (std::size_t i = 0; i < VALIDATED_VERSIONS.size(); ++i) {
    keys += (i ? ", " : "") + std::string(VALIDATED_VERSIONS[i].first);
  }
  return "Cette version de la base rekordbox (" + found +
         ") n'a pas encore été validée par l'application : lecture seule, rien n'est écrit. Versions validées : " +
         keys + ".";
}

}  // namespace tessera::rekordbox
