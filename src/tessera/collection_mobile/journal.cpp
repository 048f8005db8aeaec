// The local journal: what this Mac last published for each row, and the shared tag values.
#include <filesystem>

#include "base/sqlite.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"

namespace tessera::collection_mobile {
namespace {

// Keeps two SQLite tables per library: etat, the revision and fingerprint last recorded for each
// row, and tags_partages, the tag values last shared. journal opens the database and creates what
// is missing; references loads etat before rows are decided, and remember replaces one entry after
// a row is written or adopted. Column values go through text_or_empty and integer_of, so a value
// of an unexpected type becomes an empty text or zero instead of throwing.
std::string text_or_empty(const base::sql::Value& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
}

std::int64_t integer_of(const base::sql::Value& v) {
  // SQLite types each value and not the column, so a whole number may come back as a double; it is
  // cut to an integer.
  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v);
  if (std::holds_alternative<double>(v)) return static_cast<std::int64_t>(std::get<double>(v));
  return 0;
}

// A shared tag value: a text as it is, a number in its JSON form.
base::sql::Value value_of(const manage::Cell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  return manage::json_of<ordered_json>(cell).dump();
}

}  // namespace

base::sql::Database journal(const World& given) {
  const World world = complete(given);
  std::filesystem::create_directories(world.app_support);
  base::sql::Database db = base::sql::Database::open((world.app_support / kJournalFile).string());
  // Waits up to ten seconds for another connection's lock before a statement fails as busy.
  db.busy_timeout(10000);
  // remember inserts into this table by position, so its nine values must stay in this column
  // order.
  db.exec(
      "CREATE TABLE IF NOT EXISTS etat (bibliotheque TEXT, table_nom TEXT, source TEXT, noeud INTEGER, "
      "revision INTEGER, empreinte TEXT, nom TEXT, pid TEXT, retire INTEGER, "
      "PRIMARY KEY (bibliotheque, table_nom, source, noeud))");
  db.exec(
      "CREATE TABLE IF NOT EXISTS tags_partages (bibliotheque TEXT, cle TEXT, titre TEXT, artiste TEXT, genre TEXT, "
      "PRIMARY KEY (bibliotheque, cle))");
  world.initialiser(db);
  return db;
}

base::OrderedMap<json> shared_values(const std::string& lib, const World& world) {
  base::sql::Database db = journal(world);
  base::OrderedMap<json> out;
  for (const auto& r : db.query("SELECT cle,titre,artiste,genre FROM tags_partages WHERE bibliotheque=?", {lib})) {
    // Anything that is not text becomes JSON null. A number that value_of stored comes back as its
    // text, so 5 reads as "5".
    const auto field = [](const base::sql::Value& v) {
      return std::holds_alternative<std::string>(v) ? json(std::get<std::string>(v)) : json();
    };
    out.insert_or_assign(text_or_empty(r[0]),
                         json{{"titre", field(r[1])}, {"artiste", field(r[2])}, {"genre", field(r[3])}});
  }
  return out;
}

base::OrderedMap<json> shared_values(const std::string& lib) { return shared_values(lib, World{}); }

void remember_tags(base::sql::Database& conn, const std::string& lib, const base::OrderedMap<manage::CatalogTrack>& tracks) {
  // The delete and the inserts commit together, so the library's set is replaced as a whole and
  // tracks that left the collection go with it.
  base::sql::Transaction tx(conn);
  conn.run("DELETE FROM tags_partages WHERE bibliotheque=?", {lib});
  auto insert = conn.prepare("INSERT INTO tags_partages VALUES (?,?,?,?,?)");
  for (const auto& [id, record] : tracks) {
    // The prepared statement is reused for each track, and SQLite refuses new bindings until it
    // has been reset.
    insert.reset(true);
    insert.bind_all({lib, id, value_of(record.title), value_of(record.artist), value_of(record.genre)});
    while (insert.step()) {
    }
  }
  tx.commit();
}

Memos references(base::sql::Database& conn, const std::string& lib) {
  Memos out;
  for (const auto& r :
       conn.query("SELECT table_nom,source,noeud,revision,empreinte,nom,pid,retire FROM etat WHERE bibliotheque=?",
                  {lib})) {
    out.entries.emplace_back(Key{text_or_empty(r[0]), text_or_empty(r[1]), integer_of(r[2])},
                             Memo{integer_of(r[3]), text_or_empty(r[4]), text_or_empty(r[5]), text_or_empty(r[6]),
                                  integer_of(r[7]) != 0});
  }
  return out;
}

void remember(base::sql::Database& conn, const std::string& lib, const Ligne& row, std::int64_t rev,
             const std::string& empreinte, const World& world) {
  // The shared playlist XML goes first: a failure there leaves the journal entry as it was.
  if (!row.pid.empty() && !row.retrait) {
    std::vector<std::string> dossiers;
    for (const auto& name : row.donnees.at("dossier")) dossiers.push_back(name.get<std::string>());
    // A World that has not been through complete has no such hook, so the default is built here on
    // demand.
    const auto write = world.memoriser_base ? world.memoriser_base : complete(world).memoriser_base;
    write(row.source, row.pid, row.donnees.at("nom").get<std::string>(), dossiers, row.donnees.at("morceaux"), rev);
  }
  conn.run("INSERT OR REPLACE INTO etat VALUES (?,?,?,?,?,?,?,?,?)",
           {lib, row.table, row.source, row.noeud, rev, empreinte, row.donnees.at("nom").get<std::string>(), row.pid,
            std::int64_t{row.retrait ? 1 : 0}});
}

}  // namespace tessera::collection_mobile
