#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "tessera/collection_mobile/collection_mobile.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/retour_collection/retour_collection.hpp"

namespace tessera::retour_collection {

namespace fs = std::filesystem;

std::mutex& collection_lock() { return collection_mobile::lock(); }

Appel session(compte::Compte& compte, const std::string& uid) {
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
  const fs::path journal = paths::app_support_dir() / "collection-mobile.sqlite3";
  if (!fs::is_regular_file(journal)) return out;
  auto db = sql::Database::open(journal.string(), sql::OpenMode::kReadOnly);
  db.busy_timeout(10000);
  if (!db.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tags_partages'")) return out;
  const auto text = [](const sql::Value& value) {
    return std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : std::string();
  };
  for (const auto& row :
       db.query("SELECT cle, titre, artiste, genre FROM tags_partages WHERE bibliotheque = ?", {sql::Value(lib)}))
    out[text(row[0])] = {{"titre", text(row[1])}, {"artiste", text(row[2])}, {"genre", text(row[3])}};
  return out;
}

}  // namespace tessera::retour_collection
