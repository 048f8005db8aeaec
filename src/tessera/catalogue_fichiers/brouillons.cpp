/*
 * Checks a draft, turns it into one line of JSON and keeps that text in a single-table SQLite
 * file, one row per account key. draft_text does the checking and gives the text that write_draft
 * stores; write_draft itself looks at nothing, so the check has to come first. Reads and writes
 * must use the same key form, which identite produces from an address. Both go through
 * open_drafts, so neither depends on the other having run before.
 */
#include "tessera/catalogue_fichiers/brouillons.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>

#include "base/jsontext.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"

namespace tessera::catalogue_fichiers {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr int kBusyMilliseconds = 5000;
const std::set<std::string> kShapes = {"plateau", "vague", "pic", "montee"};

// A catalogue track id: an integer from 1 to the largest a signed 64-bit id holds (the
// export reads the set's ids as such, and no library holds a larger one).
bool is_track_id(const ordered_json& v) {
  // Unsigned values are compared as unsigned first: 9223372036854775808 is refused here, whereas
  // read as a signed number it would turn negative.
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
  }
  return v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

// Creating the folder and the table at each open lets a first read find an empty table instead of
// failing. The busy timeout is set before the CREATE so that this statement waits for a lock too.
base::sql::Database open_drafts(const fs::path& db) {
  fs::create_directories(db.parent_path());
  auto conn = base::sql::Database::open(db.string());
  conn.busy_timeout(kBusyMilliseconds);
  conn.exec("CREATE TABLE IF NOT EXISTS brouillons (compte TEXT PRIMARY KEY, contenu TEXT NOT NULL)");
  return conn;
}

}  // namespace

fs::path BROUILLONS(const fs::path& app_support) { return app_support / "brouillons-catalogue.sqlite3"; }

std::string identite(std::string_view email) { return base::text::casefold(base::text::strip(email)); }

bool is_uuid(std::string_view text) {
  std::string s(text);
  for (const std::string prefix : {"urn:", "uuid:"}) {
    for (auto at = s.find(prefix); at != std::string::npos; at = s.find(prefix)) s.erase(at, prefix.size());
  }
  const auto first = s.find_first_not_of("{}");
  const auto last = s.find_last_not_of("{}");
  // Text that is empty or made of braces alone has no first character to keep; it becomes empty
  // and fails the length test below.
  s = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
  std::string digits;
  for (const char c : s) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32) return false;
  for (const char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string canonical_uuid(std::string_view text) {
  if (!is_uuid(text)) throw std::invalid_argument("badly formed hexadecimal UUID string");
  std::string digits;
  std::string s(text);
  // The prefixes have to go before the digits are picked: the "d" of "uuid:" is itself a
  // hexadecimal digit and would shift every group by one. Braces and hyphens need no such step, as
  // the digit filter drops them.
  for (const std::string prefix : {"urn:", "uuid:"}) {
    for (auto at = s.find(prefix); at != std::string::npos; at = s.find(prefix)) s.erase(at, prefix.size());
  }
  for (const char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(static_cast<char>(std::tolower(c)));
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

std::string draft_text(const ordered_json& corps) {
  // An absent member reads as null. That fails the checks on the first four members, while
  // "enregistre" is not checked and is stored as null.
  const auto member = [&](const char* name) {
    const auto it = corps.find(name);
    return it == corps.end() ? ordered_json() : *it;
  };
  const ordered_json morceaux = member("morceaux");
  // An empty list passes, as does one of exactly kMaxSetTracks entries.
  bool tracks_ok = morceaux.is_array() && morceaux.size() <= kMaxSetTracks;
  if (tracks_ok) {
    for (const auto& m : morceaux) {
      if (!m.is_object() || !m.contains("id") || !is_track_id(m["id"])) tracks_ok = false;
    }
  }
  if (!tracks_ok) throw InputError(std::string(kSetTracksMessage));
  const ordered_json forme = member("forme");
  if (!forme.is_string() || !kShapes.contains(forme.get<std::string>()) || !member("nom").is_string()) {
    throw InputError(std::string(kNameShapeMessage));
  }
  const ordered_json operation = member("operation");
  const bool operation_ok = (operation.is_string() && is_uuid(operation.get<std::string>())) ||
                            (operation.is_number_integer() && is_uuid(operation.dump()));
  if (!operation_ok) throw InputError(std::string(kOperationMessage));
  ordered_json brouillon = ordered_json::object();
  for (const char* name : {"nom", "forme", "morceaux", "operation", "enregistre"}) brouillon[name] = member(name);
  return base::jsontext::dump(brouillon, base::jsontext::stored_utf8());
}

std::optional<std::string> read_draft(const fs::path& db, const std::string& compte) {
  auto conn = open_drafts(db);
  base::sql::Transaction tx(conn);
  const auto value = conn.scalar("SELECT contenu FROM brouillons WHERE compte=?", {compte});
  tx.commit();
  // An account without a row and a value that is not text both read as no draft.
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

void write_draft(const fs::path& db, const std::string& compte, const std::string& contenu) {
  auto conn = open_drafts(db);
  base::sql::Transaction tx(conn);
  // compte is the primary key, so REPLACE drops the account's earlier row and each account keeps
  // at most one.
  conn.run("INSERT OR REPLACE INTO brouillons VALUES (?,?)", {compte, contenu});
  tx.commit();
}

}  // namespace tessera::catalogue_fichiers
