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
#include <cstddef>
#include <map>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rbops/rbops.hpp"

namespace tessera::rbops_tree {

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

// One replacement: the track `old_id` by the track `new_id`, the old track's entries as the
// user saw them in `expected` (playlist id -> TrackNo). A request item that could not be
// read as a pair is kept as one that is not `readable`, so that it is refused in its turn.
struct TransferPair {
  std::string old_id;
  std::string new_id;
  std::map<std::string, std::int64_t> expected{};
  bool readable = true;
};
// A pair carried out: its place in the request, the playlists whose entries moved
// (sorted), the history rows moved ("sets"), the new track's play count, the cues left on
// the old track, and the new track's entries afterwards (playlist id -> TrackNo).
struct Transferred {
  std::size_t index = 0;
  std::vector<std::string> playlists;
  std::int64_t sets = 0;
  std::int64_t plays = 0;
  std::int64_t cues_left = 0;
  base::OrderedMap<std::int64_t> positions{};
};
struct TransferResult {
  std::vector<Transferred> applied;
  std::vector<rbops::Skipped> skipped;
  std::string backup;
  std::string journal;
};

namespace detail {
// Carries out one pair inside the batch: the skip reason, or none and what it did (all
// but its positions, read once every pair is done).
std::pair<std::optional<std::string>, Transferred> transfer(Tx& tx, const TransferPair& pair);
// The closing check on the committed copy: each applied pair's old track has no entry
// left, its new track holds the planned positions and play count. Throws
// Mismatch(kTransferCheckFailed).
void check_transfers(base::sql::Database& connection, const std::vector<TransferPair>& pairs,
                     const std::vector<Transferred>& applied);
}  // namespace detail

// Replaces tracks by better files. Refuses before the batch (WriteRefused): a pair that is
// not readable, a track named by two pairs, the ceilings (unit "paires", MAX_TRANSFERS).
// Throws what rbbatch::run throws.
TransferResult transfer_tracks(const std::vector<TransferPair>& pairs, const Target& target = {},
                               std::int64_t limit = FIRST_TRANSFERS);

}  // namespace tessera::rbops_tree
