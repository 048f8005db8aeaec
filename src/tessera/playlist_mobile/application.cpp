/*
 * Carries out the accepted corrections through rbops and keeps a small SQLite memory of what was
 * applied. The two write paths differ: appliquer_ordre only edits the playlist, leaving the caller
 * to call noter_application afterwards, while appliquer_tags edits the tracks and then fills the
 * memory itself. The next reading of the phone's rows compares against that memory through
 * derniere_version and tags_recus. No connection is shared: each memory operation opens its own
 * through open_memory, so the file is the only common state.
 */
#include "tessera/playlist_mobile/application.hpp"

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "tessera/playlist_mobile/playlist_mobile_internal.hpp"
#include "tessera/rekordbox/occurrence.hpp"

namespace tessera::playlist_mobile {
namespace {

using nlohmann::ordered_json;

// A locked memory waits a while for the other writer rather than failing at once.
constexpr int kBusyMilliseconds = 10'000;

// A new connection to the memory, its two tables made when missing. Nothing is committed
// on the way out: each writer commits before the connection goes.
base::sql::Database open_memory() {
  // SQLite creates a missing database file but not its folder, so the folder has to exist before
  // the open.
  std::filesystem::create_directories(base::paths::app_support_dir());
  auto db = base::sql::Database::open(memory_path().string());
  db.busy_timeout(kBusyMilliseconds);
  db.exec("create table if not exists applique (identite text primary key, contenu text not null)");
  db.exec(
      "create table if not exists tags_recus (base text, track text, field text, value text not null, "
      "primary key (base, track, field))");
  return db;
}

// An integer cell gives its decimal text (42 gives "42"); null and other types give an empty
// string, which callers cannot tell from empty text.
std::string text_cell(const base::sql::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  return {};
}

}  // namespace

// The new value goes before the expected one, the reverse of their order in TagCorrection; both
// are strings, so a swap would still compile.
rbops::FieldChange TagCorrection::change() const { return {track, field, value, expected}; }

std::filesystem::path memory_path() { return base::paths::app_support_dir() / std::string(kMemoryFile); }

std::vector<OrderOp> operations(const std::string& pid, const std::vector<std::string>& avant,
                                const std::vector<std::string>& apres) {
  std::vector<OrderOp> out;
  for (auto& d : occurrence::differences(pid, avant, apres)) {
    out.push_back({std::move(d.op), std::move(d.playlist), std::move(d.track), d.occurrence, d.position});
  }
  return out;
}

std::optional<std::vector<std::string>> derniere_version(const std::string& identite) {
  auto db = open_memory();
  const auto contenu = db.scalar("select contenu from applique where identite=?", {base::sql::Value(identite)});
  if (!contenu) return std::nullopt;
  // A recorded empty order comes back as an empty list, not as none: read_row falls back to the
  // copy's order only for none. Content other than an array of strings throws.
  return base::jsontext::parse<nlohmann::json>(text_cell(*contenu)).get<std::vector<std::string>>();
}

void noter_application(const std::string& identite, const std::vector<std::string>& ordre) {
  auto db = open_memory();
  base::sql::Transaction transaction(db);
  db.run("insert or replace into applique values (?,?)",
         {base::sql::Value(identite), base::sql::Value(detail::default_json(ordered_json(ordre)))});
  transaction.commit();
}

ReceivedValues tags_recus(const std::string& base) {
  auto db = open_memory();
  ReceivedValues out;
  for (const auto& row : db.query("select track, field, value from tags_recus where base=?", {base::sql::Value(base)}))
    out[{text_cell(row[0]), text_cell(row[1])}] = text_cell(row[2]);
  return out;
}

}  // namespace tessera::playlist_mobile

namespace tessera::playlist_mobile {

rbops::OrderResult appliquer_ordre(const std::string& pid, const std::vector<std::string>& avant,
                                   const std::vector<OrderOp>& ops, const std::vector<std::string>& apres,
                                   const World& world) {
  // The DJ saw and confirmed this very change: its own size is the ceiling, and nothing
  // is asked again for a large or emptying order.
  rbops::OrderOptions options;
  // Only the size of `ops` counts here; the batch works from `avant` and `apres`. Three operations
  // shown give a limit of 3.
  options.limit = static_cast<std::int64_t>(ops.size());
  options.confirm_large = true;
  options.confirm_emptying = true;
  options.confirmed_snapshot = true;
  return rbops::edit_occurrence_order(pid, avant, apres, options, world.target);
}

rbops::RecordsResult appliquer_tags(const std::vector<TagCorrection>& lot, const Origines& origines,
                                    const World& world) {
  // One change per correction, in the order of `lot`: the indexes in result.applied are used on
  // `lot` below, so skipping or reordering an entry here would remember the wrong values.
  std::vector<rbops::FieldChange> changes;
  changes.reserve(lot.size());
  for (const auto& correction : lot) changes.push_back(correction.change());
  rbops::LineOptions options;
  options.limit = rbops::MAX_LINES;
  options.confirm_large = true;
  rbops::RecordsResult result = rbops::edit_tracks(changes, options, world.target);

  // Remembered only once rekordbox holds the values, all in one commit.
  auto db = open_memory();
  base::sql::Transaction transaction(db);
  for (const std::size_t index : result.applied) {
    const TagCorrection& written = lot[index];
    const auto key = std::make_tuple(written.track, written.field, written.value);
    const auto found = origines.find(key);
    // The key includes the value, so a correction whose value no origin proposed is written to
    // rekordbox but not remembered.
    if (found == origines.end()) continue;
    // Two origins that proposed the same value get a row each; judge_tag looks values up by
    // origin, and a missing row would leave that origin's correction still pending.
    for (const auto& origin : found->second)
      db.run("insert or replace into tags_recus values (?,?,?,?)",
             {base::sql::Value(origin), base::sql::Value(std::get<0>(key)), base::sql::Value(std::get<1>(key)),
              base::sql::Value(std::get<2>(key))});
  }
  transaction.commit();
  return result;
}

}  // namespace tessera::playlist_mobile
