// Replacement of a track by a better file of the same recording that rekordbox has already
// imported and analysed: the old track's playlist entries and play-history rows move onto
// the new track, its rating, colour, comment and stock date are carried over and its play
// count is added to the new one's. Its cues, mixer settings and file rows stay with it, and
// it stays in the collection. One call is one verified batch of the kind "remplacement".
// Callers: none yet; the function is complete and ready for a route.
// Thread-safety: no state; the plan runs on the caller's thread inside the batch engine's
// lock and exclusive transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/rbops/rbops.hpp"

namespace tessera::rbops_tree {

using nlohmann::ordered_json;
using rbops::Target;
using rbtx::Row;
using rbtx::Tx;

inline constexpr std::int64_t FIRST_TRANSFERS = 1;  // default ceiling of a batch
inline constexpr std::int64_t MAX_TRANSFERS = 10;   // highest ceiling a caller may ask
inline constexpr std::int64_t MAX_LENGTH_GAP = 2;   // seconds; exactly 2 still passes
inline constexpr std::string_view kTransferUnit = "paires";

inline constexpr std::string_view kOldGoneReason = "L'ancien morceau n'est plus dans la collection.";
inline constexpr std::string_view kNewGoneReason =
    "Le nouveau morceau n'est pas dans la collection : importe-le d'abord dans Rekordbox.";
inline constexpr std::string_view kSameTrackReason = "L'ancien et le nouveau morceau sont le même.";
inline constexpr std::string_view kLowerBitRateReason =
    "Le nouveau morceau a un débit plus bas que l'ancien : la paire est-elle à l'envers ?";
inline constexpr std::string_view kNotAnalysedReason = "Le nouveau morceau n'a pas encore été analysé par Rekordbox.";
inline constexpr std::string_view kTransferCheckFailed = "Un transfert n'a pas donné le résultat attendu.";
// Refusals before the batch of a request the caller built wrongly.
inline constexpr std::string_view kMalformedPairRefusal =
    "Paire mal formée (ancien et nouveau morceau attendus en texte, positions vues en nombres entiers) : rien n'a "
    "été modifié.";
inline constexpr std::string_view kSharedTrackRefusal =
    "Un même morceau figure dans deux paires du lot : une seule paire par morceau.";

// The refusal of the pair whose djmdContent rows (any state) are `old_row` and `new_row`,
// with `blocking` the old track's tables that no replacement handles; none when it may go.
// Tests in this order: old gone, new gone, same ID, length gap above MAX_LENGTH_GAP, lower
// bit rate, new not analysed, blocking tables.
std::optional<std::string> pair_refusal(const std::optional<Row>& old_row, const std::optional<Row>& new_row,
                                        const std::vector<std::string>& blocking);

// The values written onto the new track: DJPlayCount (sum of both), then Rating, ColorID,
// Commnt, StockDate of the old track, each only when the old track has one.
Row carried(const Row& old_row, const Row& new_row);

namespace detail {
// Carries out one pair inside the batch: the skip reason, or none and the applied record
// (the pair's keys, "playlists", "sets", "lectures", "reperes_restes_sur_l_ancien").
std::pair<std::optional<std::string>, ordered_json> transfer(Tx& tx, const ordered_json& pair);
// The closing check on the committed copy. Throws Mismatch(kTransferCheckFailed).
void check_transfers(sql::Database& connection, const rbbatch::Outcome& outcome);
}  // namespace detail

// Replaces tracks by better files: `pairs` is an array of objects {"old": track id,
// "new": track id, "expected"?: {playlist id: TrackNo of the old track's entry}, any other
// key returned as is}. Refuses before the batch (WriteRefused): a malformed pair, a track
// named by two pairs, the ceilings (unit "paires", MAX_TRANSFERS). Returns {"appliques",
// "sautes", "sauvegarde", "journal"}; throws what rbbatch::run throws.
ordered_json transfer_tracks(const ordered_json& pairs, const Target& target = {},
                             std::int64_t limit = FIRST_TRANSFERS);

}  // namespace tessera::rbops_tree
