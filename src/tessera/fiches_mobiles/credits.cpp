#include "tessera/fiches_mobiles/credits.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "formats/rekordbox/content.hpp"

namespace tessera::fiches_mobiles {
namespace {

nlohmann::ordered_json to_json(const base::sql::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* blob = std::get_if<base::sql::Blob>(&value)) return std::string(blob->begin(), blob->end());
  return nullptr;
}

std::string id_text(const base::sql::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  return base::sql::describe(value);
}

}  // namespace

void lire_credits(base::sql::Database& connection, Tracks& tracks) {
  bool has_remixer = false;
  bool has_isrc = false;
  for (const auto& row : connection.query("PRAGMA table_info(djmdContent)")) {
    if (row.size() < 2) continue;
    const auto* name = std::get_if<std::string>(&row[1]);
    if (name == nullptr) continue;
    const std::string lower = base::text::lower(*name);
    has_remixer = has_remixer || lower == "remixerid";
    has_isrc = has_isrc || lower == "isrc";
  }

  using formats::rekordbox::content::Column;
  std::vector<Column> columns{Column::kId};
  std::vector<std::pair<std::string, Column>> keys;
  if (has_remixer) keys.emplace_back("remixer", Column::kRemixer);
  if (has_isrc) keys.emplace_back("isrc", Column::kIsrc);
  if (keys.empty()) return;
  for (const auto& [key, column] : keys) columns.push_back(column);

  formats::rekordbox::content::Reader row(connection, columns);
  while (row.step()) {
    nlohmann::ordered_json* record = tracks.find(id_text(row.value(Column::kId)));
    if (record == nullptr) continue;
    for (const auto& [key, column] : keys) (*record)[key] = to_json(row.value(column));
  }
}

void initialiser(base::sql::Database& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS mesures_locales (bibliotheque TEXT, cle TEXT, signature TEXT, mesures TEXT, "
      "PRIMARY KEY(bibliotheque, cle))");
  connection.exec(
      "CREATE TABLE IF NOT EXISTS fiches_envoyees (bibliotheque TEXT, cle TEXT, empreinte TEXT, "
      "PRIMARY KEY(bibliotheque, cle))");
  connection.exec("CREATE TABLE IF NOT EXISTS collection_analysee (bibliotheque TEXT PRIMARY KEY, empreinte TEXT)");
}

}  // namespace tessera::fiches_mobiles
