// Edits of rekordbox's playlist tree: create a playlist or folder (filled with tracks at
// once, or made at most once under a caller's creation id), rename, move into another
// folder (never into itself or below itself), relist a row that masterPlaylists6.xml lost,
// all as one "arborescence" batch; and the deletion of one playlist or whole folder subtree
// with its entries as one "suppression-playlist" batch. Each request is refused with a
// French text before anything is locked when it is malformed; inside the batch engine's
// exclusive transaction every operation re-reads its rows, skips what no longer fits
// (listed among the skipped), writes through rbtx::Tx and changes the file only through the
// line editor of rbxml, so every other byte of the file stays as it was.
// Callers: the collection manager, the set studio and the mobile-collection sync (tree
// batch); the collection manager (deletion).
// Thread-safety: no state; the functions taking a Tx run on the batch's thread inside its
// transaction. Sources: rbops_tree.cpp (tree operations and batch), rbops_delete.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "base/sqlite.hpp"

namespace tessera::rbops_tree {

using rbops::Given;
using rbtx::Tx;

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view ROOT = "root";  // ParentID of the top level
inline constexpr std::int64_t FIRST_SEQ = 1;      // rank of the first child of an empty folder
inline constexpr std::int64_t FIRST_TREE = 1;     // default limit of operations per tree batch
inline constexpr std::int64_t MAX_TREE = 10;      // ceiling no limit may exceed
inline constexpr std::size_t MAX_SET_TRACKS = 400;
inline constexpr std::string_view kTreeUnit = "playlists";

// Refusals before the batch.
inline constexpr std::string_view kUnknownTreeOpRefusal = "Changement de playlist inconnu.";
inline constexpr std::string_view kSetTracksRefusal = "Un set doit contenir de 1 à 400 morceaux distincts.";
inline constexpr std::string_view kEmptyNameRefusal = "Le nom de la playlist est vide.";
// A name that rekordbox would show garbled or on several lines: control characters
// (category Cc) inside it, or bytes that are not UTF-8.
inline constexpr std::string_view kControlNameRefusal = "Le nom de la playlist contient un caractère de contrôle.";
// `playlist`, `parent`, `expected_name` or `expected_parent` present but not a text, or
// `playlist` missing where the operation needs it (move: `parent` too).
inline constexpr std::string_view kMalformedTreeOpRefusal =
    "Changement de playlist mal formé (playlist ou dossier attendu en texte) : rien n'a été modifié.";
// Refusals inside the batch.
inline constexpr std::string_view kTrackLeftRefusal = "Un morceau a quitté la collection. Recharge la sélection.";
inline constexpr std::string_view kCreationIdSingleRefusal = "Identifiant de création réservé à un seul nouveau set.";
inline constexpr std::string_view kCreationIdSpentRefusal =
    "Ce set a déjà été créé puis modifié ou supprimé dans rekordbox.";

// Skip reasons (besides rbops::STALE and the texts of rbops::playlist_refusal).
inline constexpr std::string_view kFolderGoneReason = "Le dossier d'arrivée n'existe plus.";
inline constexpr std::string_view kSameNameReason = "Porte déjà ce nom.";
inline constexpr std::string_view kSameFolderReason = "Déjà dans ce dossier.";
inline constexpr std::string_view kCycleReason = "Un dossier ne peut pas être rangé dans lui-même.";
inline constexpr std::string_view kNotListedReason =
    "Absente de la liste des playlists de Rekordbox : laissée en place.";
inline constexpr std::string_view kRelistGoneReason = "Cette playlist n'existe plus.";
inline constexpr std::string_view kNoXmlReason = "Liste des playlists introuvable.";
inline constexpr std::string_view kAlreadyListedReason = "Déjà dans la liste.";

// Verification failures after the commit.
inline constexpr std::string_view kRanksCheckFailed = "Les rangs des playlists d'un dossier ne se suivent plus.";
inline constexpr std::string_view kTreeCheckFailed = "Une playlist n'a pas le nom ou le dossier attendu.";

// Deletion texts.
inline constexpr std::string_view kOneNodeRefusal = "Une seule playlist ou un seul dossier par suppression.";
inline constexpr std::string_view kUntouchableInsideRefusal =
    "Ce dossier contient un élément auquel l'application ne touche pas.";
inline constexpr std::string_view kContentChangedRefusal =
    "Le contenu a changé depuis que tu l'as vu : rien n'est supprimé.";
inline constexpr std::string_view kFolderConfirmRefusal =
    "C'est un dossier : sa suppression demande une confirmation distincte.";
inline constexpr std::string_view kDeletionCheckFailed = "La suppression n'a pas donné le résultat attendu.";

// ---------------------------------------------------------------------------
// Operations

// One operation on the tree: "create" a playlist (or a `folder`) named `name` under
// `parent` (ROOT when absent), filled with `tracks` at once; "rename" `playlist` to `name`
// from `expected_name`; "move" `playlist` into `parent` from `expected_parent`; "relist"
// `playlist`. Its members keep the kind the request gave them, so that a member of another
// kind than a text is refused as such.
struct TreeOp {
  std::string op;
  Given playlist{};
  Given parent{};
  Given name{};
  Given expected_name{};
  Given expected_parent{};
  bool folder = false;
  std::optional<std::vector<std::string>> tracks{};
};

// The refusal of one tree operation, or none: unknown op; `tracks` on anything but a
// playlist create, or not 1..400 distinct non-empty texts; a create or rename without a
// non-blank text `name`; a name holding control characters or invalid UTF-8; `playlist`
// (rename, move, relist) or `parent` (move) missing or not a text, or `parent`,
// `expected_name`, `expected_parent` given and not a text. Reads no database.
std::optional<std::string> tree_op_refusal(const TreeOp& op);

// The rank of a new last child: the largest of `seqs` plus 1, FIRST_SEQ for none.
std::int64_t next_seq(const std::vector<std::int64_t>& seqs);

// True when `folder` is `node` or lies below it in `parents` (child id -> parent id). The
// walk stops at an id seen before, so a loop already in the data ends it.
bool is_inside(const std::map<std::string, std::string>& parents, const std::string& node, const std::string& folder);

// ---------------------------------------------------------------------------
// The operations, inside a batch

// What one operation did: the skip reason (none when applied), the working copy of
// masterPlaylists6.xml afterwards (none when the file does not exist), and the id of the
// row it applied to (none when skipped).
struct OpOutcome {
  std::optional<std::string> reason;
  std::optional<std::string> xml;
  std::optional<std::string> id;
};

struct DeletionResult;

namespace detail {
// A text cell value.
base::sql::Value text_value(std::string_view s);
// An integer cell read as rekordbox stores it (integer, or decimal text); nothing else.
std::optional<std::int64_t> integer_of(const base::sql::Value* v);

// (ID, Seq) of the live children of `parent`, by Seq then ID (a NULL Seq reads as 0).
std::vector<std::pair<std::string, std::int64_t>> seqs(Tx& tx, std::string_view parent);
// kFolderGoneReason unless `destination` is ROOT or a live, non-special FOLDER row.
std::optional<std::string> folder_refusal(Tx& tx, std::string_view destination);
// Lowers by one the Seq of every live child of `parent` ranked above `freed`; returns how
// many rows changed.
std::int64_t close_gap(Tx& tx, std::string_view parent, std::int64_t freed);

// Each takes the transaction, a well-formed operation (tree_op_refusal gave none), the
// working copy and `cloud_row` (create only: also insert its djmdCloudFilterPlaylist row).
// Throw WriteRefused (create: a track gone), formats::rekordbox::rbxml::XmlRefused and Mismatch; skips are
// returned, not thrown.
OpOutcome create(Tx& tx, const TreeOp& op, const std::optional<std::string>& xml, bool cloud_row,
                 const std::optional<std::string>& creation_id = std::nullopt);
OpOutcome rename(Tx& tx, const TreeOp& op, const std::optional<std::string>& xml, bool cloud_row);
OpOutcome move(Tx& tx, const TreeOp& op, const std::optional<std::string>& xml, bool cloud_row);
// Puts back the NODE line of a live row missing from the file. Rows of rekordbox's
// internal playlists and rows that are neither playlist nor folder are skipped with the
// texts of rbops::playlist_refusal: a line for them would make rekordbox show them.
OpOutcome relist(Tx& tx, const TreeOp& op, const std::optional<std::string>& xml, bool cloud_row);

using TreeStep = OpOutcome (*)(Tx&, const TreeOp&, const std::optional<std::string>&, bool);
// The step of the operation named `op`, or none.
std::optional<TreeStep> tree_op(std::string_view op);

// An operation the batch applied, and the id of the row it applied to.
struct AppliedTreeOp {
  std::string id;
  TreeOp op;
};
// The breaks in a folder's ranks, read in ascending order (a missing rank first): each rank
// that is missing, or is not one above the rank before it. None for consecutive ranks.
std::size_t rank_breaks(const std::vector<std::optional<std::int64_t>>& ranks);
// The breaks in the ranks of the live children of each folder (by its id's text), as the
// library stands inside the batch; a folder without live children is absent.
using RankBreaks = std::map<std::string, std::size_t>;
RankBreaks folder_breaks(Tx& tx);

// The closing check of tree batches (and of deletions, with no applied operation): the
// live children of each of `folders` have no more breaks in their ranks than `before`
// gives that folder (none when absent): a batch may leave a gap it was given, such as the
// rank of a row deleted earlier, but never open one (kRanksCheckFailed); each applied
// operation's row is live with the expected name and parent (kTreeCheckFailed) and, with
// tracks, those entries (rbops::kMismatchedPlaylist). Throws Mismatch.
void check_tree(base::sql::Database& connection, const std::vector<std::string>& folders,
                const std::vector<AppliedTreeOp>& applied, const RankBreaks& before = {});

// The node and its live descendants, breadth first, siblings by Seq then ID. An id met
// twice (a loop of parent links) is not walked again.
std::vector<std::string> subtree(Tx& tx, std::string_view node);
// The closing check of deletions: no live row or entry left among `report.deleted`, the
// live track count equal to `report.alive` (kDeletionCheckFailed), then the ranks of
// `report.parent` as check_tree, against the breaks it had before. Throws Mismatch.
void check_deletion(base::sql::Database& connection, const DeletionResult& report, const RankBreaks& before = {});

}  // namespace detail

// ---------------------------------------------------------------------------
// Entry points

struct TreeOptions {
  std::int64_t limit = FIRST_TREE;
  bool cloud_row = false;
  // A non-empty text makes the batch's single create happen at most once.
  std::optional<std::string> creation_uuid{};
};

// An applied operation: its place in the request and the id of its row.
struct TreeApplied {
  std::size_t index = 0;
  std::string id;
  bool operator==(const TreeApplied&) const = default;
};
// What a tree batch did: the operations applied and skipped, the folders whose children it
// touched (sorted), and where its changes went. A creation already made under the
// batch's creation id applies nothing and names the playlist it made.
struct TreeResult {
  std::vector<TreeApplied> applied;
  std::vector<rbops::Skipped> skipped;
  std::optional<std::string> already_created{};
  std::vector<std::string> folders;
  std::string backup;
  std::string journal;
};

// Applies `ops` in order as one "arborescence" batch. Throws WriteRefused (a malformed
// operation, the ceilings, the creation-id refusals, a track gone), formats::rekordbox::rbxml::XmlRefused and
// what rbbatch::run throws.
TreeResult edit_playlist_tree(const std::vector<TreeOp>& ops, const TreeOptions& options = {},
                              const rbops::Target& target = {});

// What a deletion did: the playlist or folder deleted, the tracks of each node of its
// subtree as they were (breadth first), the nodes deleted, the folder that held it, the
// live tracks of the collection, and where its changes went.
struct DeletionResult {
  std::string playlist;
  base::OrderedMap<std::vector<std::string>> contents;
  std::vector<std::string> deleted;
  std::string parent;
  std::int64_t alive = 0;
  std::string backup;
  std::string journal;
};

// Deletes the playlist or folder `playlist_id` with everything below it as one
// "suppression-playlist" batch; `expected` maps every node of the subtree to the
// ContentIDs of its live entries as the user saw them; a folder needs `confirm_folder`.
// masterPlaylists6.xml is left as it is. Throws WriteRefused (the refusals of the plan)
// and what rbbatch::run throws.
DeletionResult delete_playlist(const std::string& playlist_id, const rbops::Tracklists& expected,
                               bool confirm_folder = false, const rbops::Target& target = {});

}  // namespace tessera::rbops_tree
