// What the sources of the edit operations share and their tests look into: the batch
// runner, the deletion mark, ceilings, playlist refusals, reading and renumbering a
// playlist's entries, fresh identifiers, cue counts, rows no operation handles, the
// comparison of given values, the storage-free core of playlist edits, and each
// operation's plan steps and closing check. Nothing outside src/tessera/rbops includes this
// header.
// Thread-safety: as rbops.hpp; the functions taking a Tx run on the batch's thread inside
// its transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"
#include "base/sqlite.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace tessera::rbops {

using rbtx::Row;
using rbtx::Tx;

// ---------------------------------------------------------------------------
// Identifiers and rows a track keeps

inline constexpr std::uint32_t MIN_NEW_ID = 300000;  // smallest identifier free_id hands out
// free_id gives up after this many draws: with 2^32 candidates a full table is the only way
// to reach it, and a loop that never ends would hold the batch lock forever.
inline constexpr int MAX_ID_DRAWS = 1000;
// Raised inside a plan, so the engine appends " Rien n'a été modifié.".
inline constexpr std::string_view kNoFreeIdRefusal = "Aucun identifiant libre n'a été trouvé pour une nouvelle ligne.";

// Rows of a track that follow it to its replacement file, and rows that stay with the old
// track; attachments() reports neither.
inline constexpr std::array<std::string_view, 2> TRANSFERRED{"djmdSongPlaylist", "djmdSongHistory"};
inline constexpr std::array<std::string_view, 4> LEFT_IN_PLACE{"contentFile", "contentCue", "djmdCue",
                                                                "djmdMixerParam"};

// ---------------------------------------------------------------------------
// Running a batch

// Where a batch's changes went: the backup folder and the journal file as texts, both ""
// when the plan changed no row.
struct Written {
  std::string backup;
  std::string journal;
};
// rbbatch::run of `plan` as a batch of `kind` on `target` with the closing `check`. The
// plans of the edits keep their reports to themselves (their checks read them there).
// Throws what run throws.
Written run_batch(std::string_view kind, const rbbatch::Plan& plan, const Target& target, const rbbatch::Check& check);

// ---------------------------------------------------------------------------
// Shared rules

// {"rb_local_deleted": 1, "rb_data_status": 258} when the row's rb_data_status is present
// and non-zero, else the same with 2. An empty row gives the latter.
Row deleted_mark(const Row& row);

// Throws WriteRefused "Un lot ne dépasse jamais <ceiling> <unit>." when limit > ceiling,
// else "Ce lot compte <count> <unit> : le plafond est de <limit>." when count > limit.
void check_limit(std::int64_t count, std::int64_t limit, std::int64_t ceiling, std::string_view unit);

// Throws WriteRefused "Ce lot change <lines> lignes : au-dessus de 20, confirme-le
// expressément." when lines > LARGE_BATCH and not confirmed. Exactly 20 passes.
void check_large(std::int64_t lines, bool confirmed);

// The refusal text for editing the playlist `playlist_id` whose djmdPlaylist row (any
// state) is `row`, or none: special playlist (tested first, row or not), missing or marked
// row, an Attribute other than PLAYLIST (or FOLDER too with folders_allowed).
std::optional<std::string> playlist_refusal(const std::optional<Row>& row, std::string_view playlist_id,
                                            bool folders_allowed = false);

// One live entry of a playlist (djmdSongPlaylist).
struct Entry {
  std::string id;
  std::string content_id;
  std::int64_t track_no = 0;  // NULL reads as 0
  bool operator==(const Entry&) const = default;
};
// The playlist's live entries (rb_local_deleted = 0), ordered by TrackNo, then ID.
std::vector<Entry> entries(Tx& tx, std::string_view playlist_id);
// Sets TrackNo 1..n on the playlist's live entries in entries() order; returns how many
// rows were written (0 for a playlist already numbered 1, 2, 3...).
std::int64_t renumber_entries(Tx& tx, std::string_view playlist_id);

// A random identifier from the system's cryptographic source: the decimal text of an
// unsigned 32-bit value >= MIN_NEW_ID, not in `taken`, held by no row of `table` in any
// state. Throws WriteRefused(kNoFreeIdRefusal) after MAX_ID_DRAWS refused draws.
std::string free_id(Tx& tx, std::string_view table, const std::set<std::string>& taken = {});
// The same with the draws taken from `draw` (tests prove the bound with it).
std::string free_id(Tx& tx, std::string_view table, const std::set<std::string>& taken,
                    const std::function<std::uint32_t()>& draw);

// A new random version-4 UUID in its 36-character text form (8-4-4-4-12, lower case).
std::string new_uuid();

// One live entry of a track in a live playlist.
struct TrackEntry {
  std::string id;
  std::string playlist_id;
  std::int64_t track_no = 0;
  bool operator==(const TrackEntry&) const = default;
};
// The track's live entries whose playlist row is live, ordered by PlaylistID, then TrackNo.
std::vector<TrackEntry> live_entries(Tx& tx, std::string_view track_id);

// The larger of the track's live djmdCue rows and the sum of rb_cue_count of its live
// contentCue rows.
std::int64_t cue_count(Tx& tx, std::string_view track_id);

// The tables (name order) holding rows of the track (live ones where the table has
// rb_local_deleted), outside TRANSFERRED and LEFT_IN_PLACE.
std::vector<std::string> attachments(Tx& tx, std::string_view track_id);

// A text value of a database cell: rekordbox::cell_text with whole reals as integers and
// no text for a blob; NULL gives "".
std::string cell_text(const base::sql::Value& value);

// ---------------------------------------------------------------------------
// Playlist entry operations (storage-free core)

// A playlist's track ids in order, per playlist id, in the order the batch touches them.
using Contents = base::OrderedMap<std::vector<std::string>>;
using Unusable = std::map<std::string, std::string>;  // playlist id -> reason

// The playlists an operation touches: (from, to) for "move", (playlist) otherwise.
std::vector<std::string> op_playlists(const EntryOp& op);
// The reason the operation cannot be applied to `contents`, or none.
std::optional<std::string> op_refusal(const EntryOp& op, const Contents& contents, const Unusable& unusable,
                                      const std::set<std::string>& gone);
// `contents` after one accepted operation.
Contents op_result(const EntryOp& op, const Contents& contents);
struct Applied {
  Contents contents;
  std::vector<std::size_t> applied;  // places of the operations, in request order
  std::vector<Skipped> skipped;
};
// Applies the operations in order, each judged against the state the earlier ones left.
Applied apply_ops(const Contents& contents, const std::vector<EntryOp>& ops, const Unusable& unusable,
                  const std::set<std::string>& gone);

// ---------------------------------------------------------------------------
// Playlist entry batch

// True when turning `before` into `after` empties the playlist or removes more than half of
// its entries (distinct tracks removed x 2 > size of before).
bool needs_confirmation(const std::vector<std::string>& before, const std::vector<std::string>& after);
// Why the playlist may not be edited in this batch (refusal, duplicate, STALE), or none.
std::optional<std::string> unusable(Tx& tx, std::string_view playlist_id, const std::vector<Entry>& rows,
                                    const std::optional<std::vector<std::string>>& expected);
// Rewrites the playlist's rows to hold `final` in order (deletions first, then updates and
// inserts in order); returns how many existing rows got a new TrackNo.
std::int64_t write_playlist(Tx& tx, std::string_view playlist_id, const std::vector<Entry>& rows,
                            const std::vector<std::string>& final);
// The closing check of every "playlists" batch: each playlist of `playlists` (id -> track
// ids) must read back with those ContentIDs in TrackNo order and TrackNo exactly 1..n.
// Throws Mismatch(kMismatchedPlaylist).
void check_playlists(base::sql::Database& connection, const Contents& playlists);

// ---------------------------------------------------------------------------
// Track field edits

// The compared form of a direct field's value: year and rating 0 for absent, null, 0 or
// ""; colour its text ("0" for those, a number or truth value its JSON text); other fields
// "" for absent, null or "".
Given shown(std::string_view field, const Given& value);
// Equal as JSON values: numbers by value whatever their kind, a truth value never a
// number, absent as null.
bool same_given(const Given& a, const Given& b);
// A cell as the JSON value the journal would write for it (a blob as {"blob_hex": ...}).
Given given_of(const base::sql::Value& cell);
// The linked-name rows a batch points tracks to. Each table is read once per batch (its
// live rows, by case-folded name) and kept up to date with the rows the batch inserts.
// Belongs to one plan.
class NameIndex {
 public:
  NameIndex();
  ~NameIndex();
  NameIndex(NameIndex&&) noexcept;
  NameIndex& operator=(NameIndex&&) noexcept;
  // The ID of the live row of `table` (djmdArtist, djmdGenre, djmdLabel, djmdAlbum,
  // djmdKey) that same_name-matches `name` (an exact match first, then the smallest ID as
  // text); without one, inserts a new row (free_id, the name stripped, a new UUID,
  // Compilation 0 for an album) and returns its ID. Throws Mismatch for another table.
  std::string reference(Tx& tx, std::string_view table, const std::string& name);

 private:
  struct Table;
  std::map<std::string, std::unique_ptr<Table>> tables_;
};

namespace detail {
// Writes one accepted change inside the batch; none when written, else the skip reason.
std::optional<std::string> apply_change(Tx& tx, const FieldChange& change, NameIndex& names);
// The closing check of "informations" batches: each applied change reads back. Throws
// Mismatch(kFieldCheckFailed).
void check_tracks(base::sql::Database& connection, const std::vector<FieldChange>& applied);
}  // namespace detail

// ---------------------------------------------------------------------------
// My Tag edits

// kUnreadableMyTagRefusal unless the operation is "tag" or "untag".
std::optional<std::string> mytag_refusal(const MyTagOp& op);

namespace detail {
std::optional<std::string> apply_mytag(Tx& tx, const MyTagOp& op);
// The closing check of "mytags" batches: each applied operation reads back. Throws
// Mismatch(kMyTagCheckFailed).
void check_mytags(base::sql::Database& connection, const std::vector<MyTagOp>& applied);
}  // namespace detail

// ---------------------------------------------------------------------------
// Removal of tracks from the collection

// The refusal of removing a track whose djmdContent row (any state) is `row`, with
// `sampler_rows` rows in djmdSongSampler and `cues` cues; none when it may go.
std::optional<std::string> removal_refusal(const std::optional<Row>& row, std::int64_t sampler_rows,
                                           std::int64_t cues);

namespace detail {
// The closing check of "retrait-collection" batches: `report.alive` live tracks, each
// applied track marked, each of `report.playlists` numbered 1..n. Throws Mismatch with
// kCollectionCheckFailed or kNumberingCheckFailed.
void check_removals(base::sql::Database& connection, const RemovalResult& report);
}  // namespace detail

}  // namespace tessera::rbops
