// publier (publishing private track records): the last step of a real collection sync.
// Hands the account the private records it has not received yet through two remote
// procedures: "pub_analyser_collection_rekordbox", called only when the collection's
// remote rows changed since the last analysis that succeeded (or a batch voided it), and
// "pub_tags_prives_rekordbox", which receives the records in batches of at most 250
// records and 1,800,000 measured bytes (a larger record goes alone) and answers how many
// it received. The journal remembers the analysed version and every accepted record, so
// the next sync sends only what is new and an interrupted one picks up where it stopped.
// Callers: the collection upload, on its own thread under its lock, after preparer.
// Thread-safety: no lock of its own; the calls go out one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/compte/compte_http.hpp"
#include "tessera/fiches_mobiles/fiches.hpp"

namespace tessera::fiches_mobiles {

inline constexpr std::string_view kAnalysisPath = "/rest/v1/rpc/pub_analyser_collection_rekordbox";
inline constexpr std::string_view kTagsPath = "/rest/v1/rpc/pub_tags_prives_rekordbox";
inline constexpr std::size_t kRecordsPerBatch = 250;
inline constexpr std::size_t kBytesPerBatch = 1800000;
// Service codes of the records call that void the last analysis.
inline constexpr std::string_view kCodeVersion = "40001";
inline constexpr std::string_view kCodeAbsent = "P0002";

inline constexpr std::string_view kAnalysisRestartMessage = "L’analyse des fiches de la collection doit être reprise.";
inline constexpr std::string_view kReceiptMessage =
    "La réception des tags privés reste à confirmer. Relance la synchronisation.";
inline constexpr std::string_view kAnalysisName = "Analyse des fiches de la collection";
inline constexpr std::string_view kTagsName = "Tags des fiches privées";

// The run's authenticated call: method, path, body; the decoded answer. Throws
// compte::CompteErreur (pg_code, http_status) or compte::HorsLigne.
using Appeler = std::function<compte::json(const std::string& method, const std::string& path,
                                           const std::optional<compte::ordered_json>& body)>;

// (table name, source, noeud) -> revision of every remote row of the collection.
using RevisionKey = std::tuple<std::string, std::string, std::int64_t>;
using Revisions = std::map<RevisionKey, std::int64_t>;

// The collection's version: empreinte of the sorted [table, source, noeud, revision] rows.
std::string version(const Revisions& revisions);

// The measure of one record against a batch's budget: its JSON text with ", " and ": ",
// keys in their order, non-ASCII as itself, in UTF-8 bytes, plus 2.
std::size_t taille(const nlohmann::ordered_json& record);

// How many records of `attente`, from index `debut`, the next batch takes (at least one
// when any are left).
std::size_t lot(const std::vector<PendingRecord>& attente, std::size_t debut);

// Publishes `attente` for `lib` (see the header's paragraph); deletes the `retirees` keys
// from fiches_envoyees when it records a new analysis; adds each accepted batch's count to
// `records_sent` (the sync report's); reports "envoi" events to `progress` when it is set.
// Throws std::invalid_argument with kAnalysisRestartMessage (the analysis answered no
// object with "total") or kReceiptMessage (a batch's answer is not its size as an
// integer), the call's CompteErreur unchanged (after forgetting the analysis for
// kCodeVersion and kCodeAbsent), and base::sql::Error (its transaction rolled back). Every
// batch accepted before a failure stays recorded.
void publier(base::sql::Database& conn, const Appeler& appeler, const std::string& lib, const Revisions& revisions,
             const std::vector<PendingRecord>& attente, const std::vector<std::string>& retirees,
             std::int64_t& records_sent, const Progress& progress);

}  // namespace tessera::fiches_mobiles
