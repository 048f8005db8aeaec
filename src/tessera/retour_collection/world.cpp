#include <nlohmann/json.hpp>

#include "tessera/collection_mobile/collection_mobile.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/retour_collection/retour_collection.hpp"

namespace tessera::retour_collection {

std::mutex& collection_lock() { return collection_mobile::lock(); }

CloudCall session(compte::Compte& compte, const std::string& uid) {
  // Compte::jeton takes the account's lock for the token; the uid is read again so that a
  // sign-in to another account meanwhile refuses the run.
  const auto jeton = compte.jeton();
  const auto stored = compte.trousseau().lire(compte::kUidItem);
  if (!jeton || jeton->empty() || !stored || *stored != uid) throw compte::CompteErreur(std::string(kSessionRefused));
  const compte::Transport http = compte.http();
  const std::string token = *jeton;
  return [http, token](const std::string& method, const std::string& path,
                       const std::optional<nlohmann::ordered_json>& body) { return http(method, path, body, token); };
}

TagsCollection valeurs_partagees(const std::string& lib) {
  TagsCollection out;
  for (const auto& [cle, values] : collection_mobile::shared_values(lib)) {
    auto& fields = out[cle];
    // A value never shared stays out of the map: the reading of the corrections then
    // tells that the original value is missing instead of comparing with an empty text.
    for (const auto& [field, value] : values.items())
      if (value.is_string()) fields.emplace(field, value.get<std::string>());
  }
  return out;
}

}  // namespace tessera::retour_collection
