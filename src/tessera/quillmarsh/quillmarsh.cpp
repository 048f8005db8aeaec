#include "tessera/quillmarsh/quillmarsh.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::quillmarsh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultSite = "https://quillmarsh.app";
constexpr int kBusyMs = 5000;

// One lock for every cache file of the process: connections are short and the work under
// it is a single statement or two, so sharing it costs nothing and keeps writers in order.
std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}

double now(const World& world) { return maintenant(world); }

base::sql::Database ouvrir(const fs::path& fichier) {
  fs::path db = cache_db(fichier);
  fs::create_directories(db.parent_path());
  auto conn = base::sql::Database::open(db.string());
  conn.busy_timeout(kBusyMs);
  conn.exec("CREATE TABLE IF NOT EXISTS reponses (cle TEXT PRIMARY KEY, quand REAL, valeur TEXT)");
  // The trim at each write takes the oldest rows: without this index it sorts the whole
  // cache every time.
  conn.exec("CREATE INDEX IF NOT EXISTS reponses_quand ON reponses (quand)");
  return conn;
}

double as_real(const base::sql::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  throw std::runtime_error("quand");
}

}  // namespace

double maintenant(const World& world) {
  if (world.horloge) return world.horloge();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

fs::path FICHIER() { return base::paths::app_support_dir() / "quillmarsh-collection.json"; }

std::string SITE() {
  const char* v = std::getenv("QUILLMARSH_SITE");
  std::string value = v && *v ? v : std::string(kDefaultSite);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::pair<std::string, std::string> separer_titre(const std::optional<std::string>& titre) {
  static const base::Regex remix(REMIX_PATTERN, base::Regex::kIgnoreCase);
  std::string t = base::text::strip(titre.value_or(""));
  try {
    if (auto m = remix.search(t)) return {base::text::strip(m->str(1)), base::text::strip(m->str(2))};
  } catch (const base::RegexError&) {
    // A title that exhausts the matcher keeps its whole text as the base title.
  }
  return {t, ""};
}

fs::path cache_db(const fs::path& fichier) { return fichier.parent_path() / "quillmarsh-cache.sqlite"; }

std::optional<std::pair<double, json>> cached_answer(const std::string& cle, const fs::path& fichier) {
  double quand = 0;
  std::string valeur;
  try {
    std::lock_guard lock(cache_lock());
    auto conn = ouvrir(fichier);
    auto rows = conn.query("SELECT quand, valeur FROM reponses WHERE cle = ?", {cle});
    if (rows.empty()) return std::nullopt;
    quand = as_real(rows[0][0]);
    const auto* s = std::get_if<std::string>(&rows[0][1]);
    if (!s) return std::nullopt;
    valeur = *s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  json decoded = base::jsontext::parse<json>(valeur, false);
  if (decoded.is_discarded()) return std::nullopt;
  return std::make_pair(quand, std::move(decoded));
}

std::optional<json> read_cache(const std::string& cle, std::optional<double> duree, const fs::path& fichier,
                               const World& world) {
  auto row = cached_answer(cle, fichier);
  if (!row) return std::nullopt;
  if (!duree || row->first + *duree > now(world)) return std::move(row->second);
  return std::nullopt;
}

void write_cache(const std::string& cle, const json& valeur, const fs::path& fichier, const World& world) noexcept {
  try {
    std::lock_guard lock(cache_lock());
    std::string texte = base::jsontext::dump(valeur, base::jsontext::stored_ascii());
    auto conn = ouvrir(fichier);
    base::sql::Transaction tx(conn);
    conn.run("INSERT OR REPLACE INTO reponses VALUES (?, ?, ?)", {cle, now(world), texte});
    // Only the rows beyond MAX_CACHE, oldest first: the same rows as keeping the MAX_CACHE
    // most recent, without building the set of every key the cache keeps at each write.
    const auto rows = conn.scalar("SELECT COUNT(*) FROM reponses");
    const std::int64_t excess = (rows ? std::get<std::int64_t>(*rows) : 0) - MAX_CACHE;
    if (excess > 0)
      conn.run("DELETE FROM reponses WHERE rowid IN (SELECT rowid FROM reponses ORDER BY quand ASC LIMIT ?)",
               {excess});
    tx.commit();
  } catch (...) {
    // The answer is only lost; the transaction rolled back, so the cache is as it was.
  }
}

json memo(const std::string& cle, std::optional<double> duree, const std::function<json()>& calcul,
          const std::optional<fs::path>& fichier, const World& world) {
  const fs::path f = fichier ? *fichier : FICHIER();
  if (auto fresh = read_cache(cle, duree, f, world)) return *fresh;
  json valeur;
  try {
    valeur = calcul();
  } catch (const compte::CompteErreur& e) {
    std::string_view message = e.what();
    if (message.find("Session") != std::string_view::npos || message.find("Connecte") != std::string_view::npos)
      throw;
    auto ancien = read_cache(cle, std::nullopt, f, world);
    if (!ancien) throw;
    return *ancien;
  }
  if (!valeur.is_null()) write_cache(cle, valeur, f, world);
  return valeur;
}

void oublier(const std::string& prefixe, const std::optional<fs::path>& fichier) noexcept {
  try {
    const fs::path f = fichier ? *fichier : FICHIER();
    std::lock_guard lock(cache_lock());
    auto conn = ouvrir(f);
    base::sql::Transaction tx(conn);
    conn.run("DELETE FROM reponses WHERE cle LIKE ?", {prefixe + "%"});
    tx.commit();
  } catch (...) {
    // A cache that cannot be opened has nothing to forget.
  }
}

std::string account_identity(const compte::Compte* compte) {
  if (!compte) return "";
  json etat = compte->etat();
  if (!etat.is_object()) return "";
  auto it = etat.find("email");
  if (it == etat.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return base::jsontext::dump(*it, base::jsontext::stored_ascii());
}

}  // namespace tessera::quillmarsh
