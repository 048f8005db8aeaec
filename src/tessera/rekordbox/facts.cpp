#include "tessera/rekordbox/facts.hpp"

#include "base/regex.hpp"
#include "tessera/rekordbox/installation.hpp"

namespace tessera::rekordbox {

namespace {

const base::Regex& sync_setting() {
  static const base::Regex re(kSyncSetting);
  return re;
}

}  // namespace

std::filesystem::path SETTINGS() { return INSTALLATION().settings; }

bool cloud_sync_enabled(std::string_view settings) {
  // The pattern is ASCII: a byte that is not UTF-8 never takes part in a match, which is
  // what decoding with replacement first would give.
  const auto match = sync_setting().search(settings);
  return !match || match->str(1) != "0";
}

std::optional<std::string> version_refusal(const std::vector<std::string>& versions) {
  const auto validated = [](std::string_view v) {
    for (const auto& [key, note] : VALIDATED_VERSIONS) {
      if (key == v) return true;
    }
    return false;
  };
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
