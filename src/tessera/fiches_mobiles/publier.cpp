/*
 * Sends a library's pending records to the remote account and journals in SQLite what was
 * accepted. A digest of the collection's revisions is compared with the stored one, and a
 * difference triggers a remote analysis before any batch goes out. Batches then follow one at a
 * time, each confirmed by its answer and committed before the next, so a run that fails keeps what
 * it had already recorded.
 */
#include "tessera/fiches_mobiles/publier.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/jsontext.hpp"
#include "base/sqlite.hpp"

namespace tessera::fiches_mobiles {
namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json event(std::size_t fait, std::size_t total, std::string_view nom) {
  return ordered_json{{"phase", "envoi"}, {"fait", fait}, {"total", total}, {"nom", std::string(nom)}};
}

}  // namespace

std::string version(const Revisions& revisions) {
  // std::map walks its keys in ascending order, element by element.
  ordered_json rows = ordered_json::array();
  for (const auto& [key, revision] : revisions) {
    rows.push_back(ordered_json::array({std::get<0>(key), std::get<1>(key), std::get<2>(key), revision}));
  }
  return empreinte(rows);
}

std::size_t taille(const ordered_json& record) { return base::jsontext::dump(record, base::jsontext::stored_utf8()).size() + 2; }

std::size_t lot(const std::vector<PendingRecord>& attente, std::size_t debut) {
  std::size_t count = 0;
  std::size_t octets = 0;
  for (std::size_t i = debut; i < attente.size() && count < kRecordsPerBatch; ++i) {
    const std::size_t record_size = taille(attente[i].first);
    // The first record is taken whatever its size: a result of 0 would keep the loop in publier
    // from ever advancing. Records of 1,000,000 and 900,000 bytes total 1,900,000, past the
    // budget, so the second waits for the next batch.
    if (count > 0 && octets + record_size > kBytesPerBatch) break;
    octets += record_size;
    ++count;
  }
  return count;
}

void publier(base::sql::Database& conn, const Appeler& appeler, const std::string& lib, const Revisions& revisions,
             const std::vector<PendingRecord>& attente, const std::vector<std::string>& retirees, std::int64_t& records_sent,
             const Progress& progress) {
  const std::string current_version = version(revisions);
  const std::optional<base::sql::Value> stored = conn.scalar("SELECT empreinte FROM collection_analysee WHERE bibliotheque=?", {lib});
  const auto* stored_text = stored ? std::get_if<std::string>(&*stored) : nullptr;
  // A missing row and a stored value that is not text both count as a changed version.
  if (stored_text == nullptr || *stored_text != current_version) {
    if (progress) progress(event(0, 0, kAnalysisName));
    const compte::json answer =
        appeler("POST", std::string(kAnalysisPath), compte::ordered_json{{"p_bibliotheque", lib}});
    if (!answer.is_object() || !answer.contains("total"))
      throw std::invalid_argument(std::string(kAnalysisRestartMessage));
    // Reached only after a usable answer, so a failed analysis is asked for again next time. Both
    // writes commit together: with the version saved alone, the next run would find it unchanged,
    // skip this block and leave the retired keys in the journal.
    base::sql::Transaction transaction(conn);
    conn.run("INSERT OR REPLACE INTO collection_analysee VALUES (?,?)", {lib, current_version});
    for (const std::string& cle : retirees) conn.run("DELETE FROM fiches_envoyees WHERE bibliotheque=? AND cle=?", {lib, cle});
    transaction.commit();
  }

  std::size_t debut = 0;
  while (debut < attente.size()) {
    if (progress) progress(event(debut, attente.size(), kTagsName));
    const std::size_t count = lot(attente, debut);
    ordered_json pistes = ordered_json::array();
    for (std::size_t i = debut; i < debut + count; ++i) pistes.push_back(attente[i].first);
    compte::json nombre;
    try {
      nombre = appeler("POST", std::string(kTagsPath), compte::ordered_json{{"p_bibliotheque", lib}, {"p_pistes", std::move(pistes)}});
    } catch (const compte::CompteErreur& error) {
      // With the stored row gone, the next run sees a changed version and calls the analysis again
      // before any batch.
      if (error.pg_code == kCodeVersion || error.pg_code == kCodeAbsent) {
        base::sql::Transaction transaction(conn);
        conn.run("DELETE FROM collection_analysee WHERE bibliotheque=?", {lib});
        transaction.commit();
      }
      throw;
    }
    // Only a JSON integer confirms a batch: not a boolean, not 3.0, not "3".
    const bool integer = nombre.is_number_integer() || nombre.is_number_unsigned();
    // Throwing before the insert keeps an unconfirmed batch out of the journal.
    if (!integer || nombre.get<std::int64_t>() != static_cast<std::int64_t>(count)) {
      throw std::invalid_argument(std::string(kReceiptMessage));
    }
    {
      base::sql::Transaction transaction(conn);
      base::sql::Statement insert = conn.prepare("INSERT OR REPLACE INTO fiches_envoyees VALUES (?,?,?)");
      for (std::size_t i = debut; i < debut + count; ++i) {
        const ordered_json& cle = attente[i].first["cle"];
        insert.bind_all({lib, base::jsontext::text_or_json(cle), attente[i].second});
        insert.step();
        insert.reset(true);
      }
      transaction.commit();
    }
    // Counted only after the commit, so the total stays in step with the journal when a later
    // batch throws.
    records_sent += static_cast<std::int64_t>(count);
    debut += count;
  }
}

}  // namespace tessera::fiches_mobiles
