// The edit operations of rekordbox's master.db: the rules every edit obeys (ceilings and
// their confirmations, the playlists that may not be edited, reading and renumbering a
// playlist's entries, fresh identifiers, cue counts, rows that no operation handles, the
// deletion mark) and the operations themselves. Each operation refuses what may not be
// done with a French text before anything is locked, then hands one plan to the batch
// engine (rbbatch::run): inside the exclusive transaction the plan re-reads every row it
// touches, compares it with what the user saw, skips what changed (STALE), writes through
// rbtx::Tx, and a closing check re-reads the committed copy.
// Callers: the collection manager, the write shortcuts of rbwrite (change_playlists), the
// filing, intake and mobile-sync features. Thread-safety: the functions keep no state;
// the ones taking a Tx run on the batch's thread inside its transaction.
// Sources: rbops.cpp (shared rules), rbops_entries.cpp (playlist entries, membership,
// occurrence order), rbops_fields.cpp, rbops_mytags.cpp, rbops_removal.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ordered_map.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "base/sqlite.hpp"

namespace tessera::rbops {

using nlohmann::ordered_json;
using rbtx::Mismatch;
using rbtx::Row;
using rbtx::Tx;
using rbwrite::WriteRefused;

// ---------------------------------------------------------------------------
// Shared constants

inline constexpr std::int64_t FIRST_LINES = 3;     // default limit of the line-counted operations
inline constexpr std::int64_t MAX_LINES = 200;     // their ceiling (also of track import)
inline constexpr std::int64_t FIRST_REMOVALS = 3;  // default limit of the removal of tracks
inline constexpr std::int64_t MAX_REMOVALS = 50;   // tracks per removal batch
inline constexpr std::int64_t LARGE_BATCH = 20;    // lines above which a batch needs confirm_large

// rekordbox's internal playlists: never edited.
inline constexpr std::array<std::string_view, 2> SPECIAL_PLAYLISTS{"100000", "200000"};
inline constexpr std::int64_t PLAYLIST = 0;  // djmdPlaylist.Attribute of an ordinary playlist
inline constexpr std::int64_t FOLDER = 1;    // of a folder

inline constexpr std::uint32_t MIN_NEW_ID = 300000;  // smallest identifier free_id hands out
// free_id gives up after this many draws: with 2^32 candidates a full table is the only way
// to reach it, and a loop that never ends would hold the batch lock forever.
inline constexpr int MAX_ID_DRAWS = 1000;
// Raised inside a plan, so the engine appends " Rien n'a été modifié.".
inline constexpr std::string_view kNoFreeIdRefusal = "Aucun identifiant libre n'a été trouvé pour une nouvelle ligne.";

inline constexpr std::string_view STALE = "A changé depuis ta décision.";

// Rows of a track that follow it to its replacement file, and rows that stay with the old
// track; attachments() reports neither.
inline constexpr std::array<std::string_view, 2> TRANSFERRED{"djmdSongPlaylist", "djmdSongHistory"};
inline constexpr std::array<std::string_view, 4> LEFT_IN_PLACE{"contentFile", "contentCue", "djmdCue",
                                                                "djmdMixerParam"};

// Refusal texts shared by several operations.
inline constexpr std::string_view kSpecialPlaylistRefusal = "Playlist interne de Rekordbox : on n'y touche pas.";
inline constexpr std::string_view kPlaylistGoneRefusal = "La playlist n'existe plus.";
inline constexpr std::string_view kNotOrdinaryRefusal = "Ce n'est pas une playlist ordinaire.";

// ---------------------------------------------------------------------------
// Where a batch runs

// The library and backup folder an operation writes to, and the engine's world (the
// process list, free space, settings file, fault points: seams the tests replace).
struct Target {
  std::filesystem::path db{};          // empty: rekordbox::REKORDBOX_DB()
  std::filesystem::path backup_dir{};  // empty: rbwrite::BACKUP_DIR()
  rbbatch::World world{};
};

// rbbatch::run of `plan` as a batch of `kind` on `target` with the closing `check`; returns
// the engine's report (the plan's report, then "sauvegarde" and "journal"). Throws what run
// throws.
ordered_json run_batch(std::string_view kind, const rbbatch::Plan& plan, const Target& target,
                       const rbbatch::Check& check);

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

// Request checks before a batch: the text under `key` of the JSON object `item`; throws
// WriteRefused(refusal) when `item` is not an object or the member is missing or not text.
std::string text_member(const ordered_json& item, std::string_view key, std::string_view refusal);
// A JSON array of texts as a vector; throws WriteRefused(refusal) for anything else.
std::vector<std::string> text_list(const ordered_json& value, std::string_view refusal);
// A text value of a database cell (integers in decimal); NULL gives "".
std::string cell_text(const sql::Value& value);

// ---------------------------------------------------------------------------
// Playlist entry operations (storage-free core)

// A playlist's track ids in order, per playlist id, in the order the batch touches them.
using Contents = OrderedMap<std::vector<std::string>>;
using Unusable = std::map<std::string, std::string>;  // playlist id -> reason

inline constexpr std::string_view kUnknownOpRefusal = "Changement de playlist inconnu.";
inline constexpr std::string_view kMalformedOpRefusal =
    "Changement de playlist mal formé (morceau, playlist ou position manquant) : rien n'a été modifié.";
inline constexpr std::string_view kMalformedExpectedRefusal =
    "Contenu des playlists vu mal formé (identifiants attendus en texte) : rien n'a été modifié.";
inline constexpr std::string_view kTrackGoneReason = "Le morceau n'est plus dans la collection.";
inline constexpr std::string_view kAlreadyThereReason = "Le morceau est déjà dans la playlist.";
inline constexpr std::string_view kNotThereReason = "Le morceau n'est plus dans la playlist.";
inline constexpr std::string_view kAlreadyInTargetReason = "Le morceau est déjà dans la playlist d'arrivée.";
inline constexpr std::string_view kOutOfRangeReason = "Position hors de la playlist.";
inline constexpr std::string_view kDuplicateReason =
    "La playlist contient un morceau en double : laissée telle quelle.";
inline constexpr std::string_view kMismatchedPlaylist = "Une playlist n'a pas le contenu ou l'ordre attendu.";

// Lines an operation counts toward the ceiling: 2 for "move", 1 for "add", "remove",
// "place"; 0 for any other text.
std::int64_t op_lines(std::string_view op);
// Throws WriteRefused(kUnknownOpRefusal) for a kind outside the four, and
// WriteRefused(kMalformedOpRefusal) for a record lacking a text it reads or an integer
// position.
void check_op(const ordered_json& op);
// The playlists an operation touches: (from, to) for "move", (playlist) otherwise.
std::vector<std::string> op_playlists(const ordered_json& op);
// The reason the operation cannot be applied to `contents`, or none.
std::optional<std::string> op_refusal(const ordered_json& op, const Contents& contents, const Unusable& unusable,
                                      const std::set<std::string>& gone);
// `contents` after one accepted operation.
Contents op_result(const ordered_json& op, const Contents& contents);
struct Applied {
  Contents contents;
  ordered_json applied = ordered_json::array();  // the records, in request order
  ordered_json skipped = ordered_json::array();  // copies with "raison"
};
// Applies the records in order, each judged against the state the earlier ones left.
Applied apply_ops(const Contents& contents, const ordered_json& ops, const Unusable& unusable,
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
// The closing check of every "playlists" batch: each playlist of outcome.report["playlists"]
// (id -> list of track ids) must read back with those ContentIDs in TrackNo order and
// TrackNo exactly 1..n. Throws Mismatch(kMismatchedPlaylist).
void check_playlists(sql::Database& connection, const rbbatch::Outcome& outcome);

struct EntryOptions {
  std::int64_t limit = FIRST_LINES;
  bool confirm_emptying = false;
  bool confirm_large = false;
};
// The collection manager's playlist edits: `ops` (array of records "add", "remove", "move",
// "place") and `expected` (object: playlist id -> track ids as the DJ saw them). Returns
// {"appliques", "sautes", "playlists", "renumerotees", "sauvegarde", "journal"}. Throws
// WriteRefused (malformed request, ceilings, emptying without confirmation) and what
// rbbatch::run throws.
ordered_json edit_playlists(const ordered_json& ops, const ordered_json& expected, const EntryOptions& options = {},
                            const Target& target = {});

// ---------------------------------------------------------------------------
// Membership changes

inline constexpr std::string_view kMembershipPlaylistRefusal =
    "Une playlist n'existe plus, ou n'est pas une playlist ordinaire.";
inline constexpr std::string_view kMembershipTrackRefusal = "Un des morceaux n'est plus dans la collection Rekordbox.";
inline constexpr std::string_view kMalformedMembershipRefusal =
    "Demande de playlists mal formée (identifiants attendus en texte) : rien n'a été modifié.";

// Adds and removes tracks per playlist (`add`, `remove`: objects playlist id -> track ids,
// or null). Returns {"added", "removed", "backup", "journal"}. Throws WriteRefused and
// what rbbatch::run throws.
ordered_json change_playlists(const ordered_json& add, const ordered_json& remove, const Target& target = {});

// ---------------------------------------------------------------------------
// Occurrence order

inline constexpr std::string_view kOrderUnit = "changements d’ordre";
inline constexpr std::string_view kOccurrenceRemovalRefusal = "Confirme le retrait des occurrences de cette playlist.";
inline constexpr std::string_view kOccurrenceTrackRefusal =
    "Un morceau à ajouter n’est plus présent dans la collection.";

struct OrderOptions {
  std::int64_t limit = FIRST_LINES;
  bool confirm_large = false;
  bool confirm_emptying = false;
  bool confirmed_snapshot = false;
};
// Gives the playlist `pid` the order `final` from the order `expected` the user saw.
// Returns {"appliques", "sautes", "playlists", "renumerotees", "sauvegarde", "journal"}.
ordered_json edit_occurrence_order(const std::string& pid, const std::vector<std::string>& expected,
                                   const std::vector<std::string>& final, const OrderOptions& options = {},
                                   const Target& target = {});

// ===========================================================================
// Track fields, My Tags, removal from the collection (rbops_fields.cpp,
// rbops_mytags.cpp, rbops_removal.cpp): declarations below this line.
// ===========================================================================

// ---------------------------------------------------------------------------
// Track field edits (rbops_fields.cpp)

// Accepted ranges and values of the direct fields.
inline constexpr std::pair<std::int64_t, std::int64_t> YEARS{1000, 2100};
inline constexpr std::pair<std::int64_t, std::int64_t> RATINGS{0, 5};
inline constexpr std::array<std::string_view, 9> COLORS{"0", "1", "2", "3", "4", "5", "6", "7", "8"};

inline constexpr std::string_view kRemixerRefusal = "Le remixeur n'est pas encore écrit par l'application.";
inline constexpr std::string_view kUnknownFieldRefusal = "Champ inconnu.";
inline constexpr std::string_view kBadValueRefusal = "Valeur irrecevable pour ce champ.";
// A record that is not an object, or whose "track" is not a non-empty text.
inline constexpr std::string_view kUnreadableChangeRefusal =
    "Changement d'information illisible (morceau attendu en texte) : rien n'a été modifié.";
inline constexpr std::string_view kAlreadySetReason = "Déjà à cette valeur.";
inline constexpr std::string_view kCapitalsOnlyReason =
    "Seules les majuscules diffèrent : la ligne partagée n'est pas renommée.";
inline constexpr std::string_view kFieldCheckFailed = "Une information n'a pas la valeur attendue.";

// The ceiling options of the line-counted operations of this section.
struct LineOptions {
  std::int64_t limit = FIRST_LINES;
  bool confirm_large = false;
};

// The refusal text of one change record {"track", "field", "value", "expected"?}, or
// none: remixer, unknown field, a value the field does not accept (years 1000..2100 and
// ratings 0..5 as integers, not booleans; colours "0".."8" as texts; comment any text;
// other fields a text not blank), then kUnreadableChangeRefusal. Reads no database.
std::optional<std::string> change_refusal(const ordered_json& change);
// The compared form of a direct field's value: year and rating 0 for null, 0 or "";
// colour its text ("0" for null, 0 or ""); other fields "" for null or "".
ordered_json shown(std::string_view field, const ordered_json& value);
// Equal once both are stripped of surrounding white space and fully case-folded.
bool same_name(std::string_view first, std::string_view second);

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
std::optional<std::string> apply_change(Tx& tx, const ordered_json& change, NameIndex& names);
// The closing check of "informations" batches. Throws Mismatch(kFieldCheckFailed).
void check_tracks(sql::Database& connection, const rbbatch::Outcome& outcome);
}  // namespace detail

// Changes track fields (title, comment, year, rating, color, artist, genre, label, album,
// key) as one "informations" batch. Refuses before the batch (WriteRefused): the first
// record change_refusal refuses, two records for the same field of the same track, the
// ceilings (unit "lignes"). Returns {"appliques", "sautes", "sauvegarde", "journal"};
// throws what rbbatch::run throws.
ordered_json edit_tracks(const ordered_json& changes, const LineOptions& options = {}, const Target& target = {});

// ---------------------------------------------------------------------------
// My Tag edits (rbops_mytags.cpp)

inline constexpr std::string_view kUnreadableMyTagRefusal = "Changement de My Tag illisible.";
inline constexpr std::string_view kMyTagGoneReason = "Ce My Tag n'existe plus (ou c'est une colonne).";
inline constexpr std::string_view kAlreadyTaggedReason = "Déjà étiqueté.";
inline constexpr std::string_view kNotTaggedReason = "N'était pas étiqueté.";
inline constexpr std::string_view kMyTagCheckFailed = "Un My Tag n'a pas l'état attendu.";

// kUnreadableMyTagRefusal unless "op" is "tag" or "untag" and "track" and "tag" are texts.
std::optional<std::string> mytag_refusal(const ordered_json& op);

namespace detail {
std::optional<std::string> apply_mytag(Tx& tx, const ordered_json& op);
// The closing check of "mytags" batches. Throws Mismatch(kMyTagCheckFailed).
void check_mytags(sql::Database& connection, const rbbatch::Outcome& outcome);
}  // namespace detail

// Puts My Tags on tracks and takes them off as one "mytags" batch. Refuses before the
// batch (WriteRefused): a malformed operation, two operations on the same track and My
// Tag, the ceilings (unit "lignes"). Returns {"appliques", "sautes", "sauvegarde",
// "journal"}; throws what rbbatch::run throws.
ordered_json edit_mytags(const ordered_json& ops, const LineOptions& options = {}, const Target& target = {});

// ---------------------------------------------------------------------------
// Removal of tracks from the collection (rbops_removal.cpp)

inline constexpr std::string_view kRemovalUnit = "morceaux";
inline constexpr std::string_view kMalformedRemovalRefusal =
    "Demande de retrait mal formée (morceaux et playlists attendus en texte) : rien n'a été modifié.";
inline constexpr std::string_view kNotInCollectionRefusal = "Un morceau du lot n'est pas dans la collection.";
inline constexpr std::string_view kAlreadyRemovedRefusal = "Un morceau du lot est déjà retiré de la collection.";
inline constexpr std::string_view kSamplerRefusal =
    "Un morceau du lot est un son du sampler de Rekordbox : on n'y touche pas.";
inline constexpr std::string_view kStreamingRefusal =
    "Un morceau du lot vient d'un service de streaming : on n'y touche pas.";
inline constexpr std::string_view kCuesRefusal =
    "Un morceau du lot porte des repères : retire-le toi-même dans Rekordbox si tu y tiens.";
inline constexpr std::string_view kPlayedRefusal = "Un morceau du lot a déjà été joué : confirme-le expressément.";
inline constexpr std::string_view kCollectionCheckFailed = "La collection n'a pas le nombre de morceaux attendu.";
inline constexpr std::string_view kNumberingCheckFailed = "Une playlist n'est plus numérotée 1, 2, 3…";

struct RemovalOptions {
  std::int64_t limit = FIRST_REMOVALS;
  bool confirm_played = false;
  bool confirm_large = false;
};

// The refusal of removing a track whose djmdContent row (any state) is `row`, with
// `sampler_rows` rows in djmdSongSampler and `cues` cues; none when it may go.
std::optional<std::string> removal_refusal(const std::optional<Row>& row, std::int64_t sampler_rows,
                                           std::int64_t cues);

namespace detail {
// The closing check of "retrait-collection" batches. Throws Mismatch with
// kCollectionCheckFailed or kNumberingCheckFailed.
void check_removals(sql::Database& connection, const rbbatch::Outcome& outcome);
}  // namespace detail

// Marks tracks and their live entries deleted as one "retrait-collection" batch and
// renumbers the playlists that lost entries. `tracks`: object track id -> the playlist ids
// of the entries the user saw (one per entry, any order). Refuses before the batch: a
// malformed request, the ceiling (unit "morceaux"); inside it (" Rien n'a été modifié."
// added by the engine): removal_refusal, attached rows, a played track without
// confirm_played, more than LARGE_BATCH rows without confirm_large. Returns {"appliques",
// "sautes", "lignes", "renumerotees", "playlists", "vivants", "sauvegarde", "journal"}.
ordered_json remove_from_collection(const ordered_json& tracks, const RemovalOptions& options = {},
                                    const Target& target = {});

}  // namespace tessera::rbops
