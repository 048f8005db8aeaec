// The studio's store routes: recipes (list, save, forget) and saved sets (save with the
// revision check, reopen as a new preview session).
#include <nlohmann/json.hpp>

#include "api/studio_api_internal.hpp"
#include "base/jsontext.hpp"
#include "base/secure_random.hpp"
#include "base/platform_words.hpp"

namespace api::studio_api::detail {

namespace {

using nlohmann::ordered_json;
using tessera::studio::Invalid;
using web::Response;
namespace sql = base::sql;
namespace studio = tessera::studio;

constexpr std::string_view kNothingToSave = "Ajoute un morceau avant d’enregistrer le set.";
constexpr std::string_view kConflict = "Ce set a été modifié depuis son ouverture. Rouvre-le avant d’enregistrer.";
constexpr std::string_view kSetGone = "Ce set n’existe plus sur " TESSERA_THIS_COMPUTER ".";
constexpr std::string_view kTrackMoved =
    "Un morceau a changé d’identité ou d’emplacement. Le set enregistré est conservé.";

// Any value that is not text, NULL included, reads as an empty string.
std::string text_of(const base::sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// Items {id, name, rule} of one table; names compare with only A-Z folded.
ordered_json listed(base::sql::Database& db, const std::string& table) {
  // A table name cannot be a bound parameter, so it is joined into the query. It must stay a
  // literal chosen by the code, as both calls do, and never come from a request.
  ordered_json items = ordered_json::array();
  for (const auto& row : db.query("SELECT id,name,rule FROM " + table + " ORDER BY name COLLATE NOCASE,id")) {
    items.push_back({{"id", text_of(row[0])},
                     {"name", text_of(row[1])},
                     {"rule", base::jsontext::parse<ordered_json>(text_of(row[2]))}});
  }
  return items;
}

// No row gives nullopt, which stays distinct from a row with empty texts. save_set relies on this
// to tell a missing set from a changed one.
std::optional<StoredSet> stored_set(base::sql::Database& db, const std::string& id) {
  const auto rows = db.query("SELECT name,rule,tracks FROM sets WHERE id=?", {base::sql::Value(id)});
  if (rows.empty()) return std::nullopt;
  return StoredSet{text_of(rows[0][0]), text_of(rows[0][1]), text_of(rows[0][2])};
}

}  // namespace

Response list_rules(Studio& studio) {
  auto db = studio::open_rules(studio.world().store());
  ordered_json sets = listed(db, "sets");
  ordered_json rules = listed(db, "rules");
  return Response::json(ordered_json{{"rules", std::move(rules)}, {"sets", std::move(sets)}});
}

Response save_rule(Studio& studio, web::Request& req) {
  const auto body = body_object(req);
  const std::string name = studio::checked_name(name_member(body));
  const auto rule_member = body.find("rule");
  // A missing "rule" is passed on as null, so recipe alone decides what is acceptable.
  const studio::Rule rule = studio::recipe(rule_member == body.end() ? ordered_json(nullptr) : *rule_member);
  // Each save gets a new id, so saving twice under one name keeps two recipes.
  const std::string id = base::secure_random::uuid4_hex();
  auto db = studio::open_rules(studio.world().store());
  base::sql::Transaction tx(db);
  // No columns are named, so the values must follow the table's column order.
  db.run("INSERT INTO rules VALUES(?,?,?)",
         {base::sql::Value(id), base::sql::Value(name),
          base::sql::Value(base::jsontext::dump(studio::rule_json(rule), base::jsontext::stored_utf8()))});
  tx.commit();
  return Response::json(ordered_json{{"id", id}, {"name", name}});
}

// The number of rows deleted is not looked at: an unknown or already deleted id gets the same
// answer.
Response forget_rule(Studio& studio, const std::string& rule_id) {
  auto db = studio::open_rules(studio.world().store());
  base::sql::Transaction tx(db);
  db.run("DELETE FROM rules WHERE id=?", {base::sql::Value(rule_id)});
  tx.commit();
  return Response::json(ordered_json{{"id", rule_id}});
}

Response save_set(Studio& studio, web::Request& req, const std::string& token) {
  const auto body = body_object(req);
  const std::string name = studio::checked_name(name_member(body));
  std::lock_guard hold(studio.lock());
  const auto session = studio.snapshot(token);
  if (session->tracks->empty()) throw Invalid(std::string(kNothingToSave));
  // A set never saved takes the session's token as its id; one that was opened or saved before
  // keeps its own id.
  const std::string id = session->saved ? session->saved->id : token;
  // What the store should still hold if nobody else wrote: the content last opened or saved
  // through this session, or no row at all.
  const std::optional<StoredSet> expected =
      session->saved ? std::optional<StoredSet>(session->saved->content) : std::nullopt;
  const StoredSet content{name,
                          base::jsontext::dump(studio::rule_json(session->rule), base::jsontext::stored_ascii()),
                          studio::stored_tracks(*session->tracks)};
  auto db = studio::open_rules(studio.world().store());
  // The write lock is held from before the read to the commit: the comparison and the
  // write are one step against every other connection.
  base::sql::Transaction tx(db, base::sql::Transaction::Kind::kImmediate);
  const auto current = stored_set(db, id);
  // Three cases follow. If the store already holds this content, nothing is written. If it holds
  // what was expected, it is replaced. Otherwise the answer is 409: opened as A, changed elsewhere
  // to B, saving C is refused. A set deleted meanwhile is refused too, since no row differs from
  // A.
  if (current != content) {
    if (current != expected) return Response::error(409, kConflict);
    db.run(
        "INSERT INTO sets(id,name,rule,tracks) VALUES(?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
        "name=excluded.name,rule=excluded.rule,tracks=excluded.tracks",
        {base::sql::Value(id), base::sql::Value(content.name), base::sql::Value(content.rule), base::sql::Value(content.tracks)});
  }
  tx.commit();
  // Set only after the commit, so a failed save leaves the earlier expectation in place. The next
  // save compares the store with this content.
  session->saved = SavedLink{id, content};
  return Response::json(ordered_json{{"id", id}, {"name", name}});
}

Response open_set(Studio& studio, const std::string& saved_id) {
  std::optional<StoredSet> stored;
  {
    // The block closes the connection before the studio's lock is taken and an index possibly
    // built.
    auto db = studio::open_rules(studio.world().store());
    stored = stored_set(db, saved_id);
  }
  if (!stored) return Response::error(404, kSetGone);
  const studio::Rule rule = studio::rule_of(base::jsontext::parse<ordered_json>(stored->rule));
  const auto pairs = studio::stored_pairs(stored->tracks);
  std::lock_guard hold(studio.lock());
  auto [revision, index] = studio.index_of(whole_library(rule));
  std::vector<studio::StudioTrack> tracks;
  // Each track is looked up by both id and path. One failure refuses the whole set rather than
  // opening it with a gap, and the stored row is not touched.
  for (const auto& [id, path] : pairs) {
    auto track = index->find(id, path);
    if (!track) throw Invalid(std::string(kTrackMoved));
    tracks.push_back(std::move(*track));
  }
  // Read before the call below moves the list away.
  const auto total = static_cast<std::int64_t>(tracks.size());
  // The link carries the content exactly as read, which is what save_set will later expect to find
  // in the store.
  return Response::json(
      kept_form(studio.keep(rule, total, std::move(tracks), revision, SavedLink{saved_id, *stored})));
}

}  // namespace api::studio_api::detail
