/*
 * Merges remixer and ISRC values into track records that are already loaded, and creates the sync
 * journal's local tables. lire_credits first finds which credit columns exist, then makes a single
 * pass over the rows, matching each to its record by the text of its id. initialiser shares no
 * state with it.
 */
#include "tessera/fiches_mobiles/credits.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sqlite.hpp"
#include "formats/rekordbox/content.hpp"

namespace tessera::fiches_mobiles {
namespace {

nlohmann::ordered_json to_json(const base::sql::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  // The bytes are copied unchanged, without any check that they are valid UTF-8.
  if (const auto* blob = std::get_if<base::sql::Blob>(&value)) return std::string(blob->begin(), blob->end());
  return nullptr;
}

// Track keys are text, so an integer id 42 and a text id "42" both find the record "42".
std::string id_text(const base::sql::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  return base::sql::describe(value);
}

}  // namespace

void lire_credits(base::sql::Database& connection, Tracks& tracks) {
  using formats::rekordbox::content::Column;
  // Tables without a credit's column give no such key rather than no credits at all.
  constexpr std::array<Column, 2> kCredits{Column::kRemixer, Column::kIsrc};
  std::vector<Column> columns{Column::kId};
  std::vector<std::pair<std::string, Column>> keys;
  for (const Column column : formats::rekordbox::content::present_columns(connection, kCredits))
    keys.emplace_back(column == Column::kRemixer ? "remixer" : "isrc", column);
  // With neither column there is nothing to merge, so the rows are not read and the records stay
  // untouched.
  if (keys.empty()) return;
  for (const auto& [key, column] : keys) columns.push_back(column);

  formats::rekordbox::content::Reader row(connection, columns);
  while (row.step()) {
    nlohmann::ordered_json* record = tracks.find(id_text(row.value(Column::kId)));
    if (record == nullptr) continue;
    for (const auto& [key, column] : keys) (*record)[key] = to_json(row.value(column));
  }
}

// The library is part of each primary key, so one journal can serve several libraries, with one
// collection_analysee row for each. Running it again is harmless.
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
