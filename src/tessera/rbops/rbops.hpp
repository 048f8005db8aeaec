// The edit operations of rekordbox's master.db as callers use them: edits of playlist
// entries and membership, occurrence order, track fields, My Tags and removal from the
// collection, with their ceilings and the French texts of their refusals, skips and
// closing checks. Each operation refuses what may not be done with a French text before
// anything is locked, then hands one plan to the batch engine (rbbatch::run): inside the
// exclusive transaction the plan re-reads every row it touches, compares it with what the
// user saw, skips what changed (STALE), writes through rbtx::Tx, and a closing check
// re-reads the committed copy. Requests and results are typed records; their JSON forms
// (the routes' bodies and answers) are api/edit_forms'.
// Callers: the collection manager, the write shortcuts of rbwrite (change_playlists), the
// recipes of the cleaning, the filing, intake and mobile-sync features. Thread-safety: the
// functions keep no state; their plans run on the batch's thread inside its transaction.
// Sources: rbops.cpp (shared rules), rbops_entries.cpp (playlist entries, membership,
// occurrence order), rbops_fields.cpp, rbops_mytags.cpp, rbops_removal.cpp; what they
// share is in rbops_internal.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/occurrence.hpp"

namespace tessera::rbops {

using rbtx::Mismatch;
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

inline constexpr std::string_view STALE = "A changé depuis ta décision.";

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

// ---------------------------------------------------------------------------
// Request values and results

// A member of a request record as it was given, for the rules that tell its kinds apart
// (the year 2000 is not the text "2000", an absent name is not an empty one): absent, null,
// a truth value, an integer (unsigned only above the signed range), a real, a text, or an
// array or object, which only comparisons look at, kept as its compact JSON text.
struct Absent {
  bool operator==(const Absent&) const = default;
};
struct Composite {
  std::string json;
  bool operator==(const Composite&) const = default;
};
using Given = std::variant<Absent, std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Composite>;

// The text a member holds; none for any other kind.
std::optional<std::string> text_of(const Given& value);

// A record of a request that the batch left out: its place in the request, and why.
struct Skipped {
  std::size_t index = 0;
  std::string reason;
  bool operator==(const Skipped&) const = default;
};

// What a batch did with the records of its request: the places of those it applied (in
// request order), those it left out, and where its changes went (the backup folder and the
// journal file as texts; both "" when no row changed).
struct RecordsResult {
  std::vector<std::size_t> applied;
  std::vector<Skipped> skipped;
  std::string backup;
  std::string journal;
};

// ---------------------------------------------------------------------------
// Playlist entry edits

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

// One edit of playlist entries: "add" `track` at the end of `playlist` or "remove" it
// from there, "move" it from `from` to the end of `to`, or "place" it at `position` (from
// 1) of `playlist`.
struct EntryOp {
  std::string op;
  std::string track;
  std::string playlist{};
  std::string from{};
  std::string to{};
  std::int64_t position = 0;
  bool operator==(const EntryOp&) const = default;
};
// Lines an operation counts toward the ceiling: 2 for "move", 1 for "add", "remove",
// "place"; 0 for any other kind.
std::int64_t op_lines(std::string_view op);
// Playlist id -> the track ids it holds, in order.
using Tracklists = std::map<std::string, std::vector<std::string>>;

struct EntryOptions {
  std::int64_t limit = FIRST_LINES;
  bool confirm_emptying = false;
  bool confirm_large = false;
};
// What a "playlists" batch did: the operations applied and skipped (RecordsResult), each
// changed playlist's tracks after it in the order the batch touched them, and how many
// existing entries got a new number.
struct EntryResult {
  std::vector<std::size_t> applied;
  std::vector<Skipped> skipped;
  base::OrderedMap<std::vector<std::string>> playlists;
  std::int64_t renumbered = 0;
  std::string backup;
  std::string journal;
};
// The collection manager's playlist edits: `ops` in order, each judged against the state
// the earlier ones left, and `expected` (the playlists as the DJ saw them). Throws
// WriteRefused (an operation of unknown kind, ceilings, emptying without confirmation) and
// what rbbatch::run throws.
EntryResult edit_playlists(const std::vector<EntryOp>& ops, const Tracklists& expected,
                           const EntryOptions& options = {}, const Target& target = {});

// ---------------------------------------------------------------------------
// Membership changes

inline constexpr std::string_view kMembershipPlaylistRefusal =
    "Une playlist n'existe plus, ou n'est pas une playlist ordinaire.";
inline constexpr std::string_view kMembershipTrackRefusal = "Un des morceaux n'est plus dans la collection Rekordbox.";
inline constexpr std::string_view kMalformedMembershipRefusal =
    "Demande de playlists mal formée (identifiants attendus en texte) : rien n'a été modifié.";

// What a membership change did: per playlist, the tracks added and those removed (only
// playlists where something happened), and where its changes went.
struct MembershipResult {
  Tracklists added;
  Tracklists removed;
  std::string backup;
  std::string journal;
};
// Adds and removes tracks per playlist (`add`, `remove`: playlist id -> track ids). Throws
// WriteRefused and what rbbatch::run throws.
MembershipResult change_playlists(const Tracklists& add, const Tracklists& remove, const Target& target = {});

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
// What an occurrence-order batch did: the operations applied (none when the playlist
// already had the order), the playlist's tracks after it, renumbered entries, and where its
// changes went. It skips nothing: a playlist that changed refuses the whole batch.
struct OrderResult {
  std::vector<occurrence::Difference> applied;
  base::OrderedMap<std::vector<std::string>> playlists;
  std::int64_t renumbered = 0;
  std::string backup;
  std::string journal;
};
// Gives the playlist `pid` the order `final` from the order `expected` the user saw.
OrderResult edit_occurrence_order(const std::string& pid, const std::vector<std::string>& expected,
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

// One change of a track's field: `value` for `field` of `track`, from `expected`, the value
// the user saw (absent or null: none). A request item that is no record at all is kept as
// one that is not `readable`, so that it is refused in its turn.
struct FieldChange {
  std::string track;
  std::string field;
  Given value{};
  Given expected{};
  bool readable = true;
};

// The refusal text of one change, or none: unreadable, remixer, unknown field, a value the
// field does not accept (years 1000..2100 and ratings 0..5 as integers, not booleans or
// reals; colours "0".."8" as texts; comment any text; other fields a text not blank), then
// kUnreadableChangeRefusal for a track that is not a non-empty text. Reads no database.
std::optional<std::string> change_refusal(const FieldChange& change);
// Equal once both are stripped of surrounding white space and fully case-folded.
bool same_name(std::string_view first, std::string_view second);

// Changes track fields (title, comment, year, rating, color, artist, genre, label, album,
// key) as one "informations" batch. Refuses before the batch (WriteRefused): the first
// change change_refusal refuses, two changes of the same field of the same track, the
// ceilings (unit "lignes"). Throws what rbbatch::run throws.
RecordsResult edit_tracks(const std::vector<FieldChange>& changes, const LineOptions& options = {},
                          const Target& target = {});

// ---------------------------------------------------------------------------
// My Tag edits (rbops_mytags.cpp)

inline constexpr std::string_view kUnreadableMyTagRefusal = "Changement de My Tag illisible.";
inline constexpr std::string_view kMyTagGoneReason = "Ce My Tag n'existe plus (ou c'est une colonne).";
inline constexpr std::string_view kAlreadyTaggedReason = "Déjà étiqueté.";
inline constexpr std::string_view kNotTaggedReason = "N'était pas étiqueté.";
inline constexpr std::string_view kMyTagCheckFailed = "Un My Tag n'a pas l'état attendu.";

// "tag" puts the My Tag `tag` on `track`, "untag" takes it off.
struct MyTagOp {
  std::string op;
  std::string track;
  std::string tag;
  bool operator==(const MyTagOp&) const = default;
};

// Puts My Tags on tracks and takes them off as one "mytags" batch. Refuses before the
// batch (WriteRefused): an operation other than "tag" or "untag", two operations on the
// same track and My Tag, the ceilings (unit "lignes"). Throws what rbbatch::run throws.
RecordsResult edit_mytags(const std::vector<MyTagOp>& ops, const LineOptions& options = {}, const Target& target = {});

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

// One track to take out of the collection, with the playlist ids of its entries as the
// user saw them (one per entry, any order).
struct Removal {
  std::string track;
  std::vector<std::string> playlists;
};
// A track taken out, with the playlists of its entries (sorted).
struct RemovedTrack {
  std::string track;
  std::vector<std::string> playlists;
  bool operator==(const RemovedTrack&) const = default;
};
// A track left in place, and why.
struct KeptTrack {
  std::string track;
  std::string reason;
  bool operator==(const KeptTrack&) const = default;
};
// What a removal batch did: the tracks taken out and kept, the rows it marked, the entries
// it renumbered, the playlists that lost entries (sorted), the live tracks left, and where
// its changes went.
struct RemovalResult {
  std::vector<RemovedTrack> applied;
  std::vector<KeptTrack> skipped;
  std::int64_t lines = 0;
  std::int64_t renumbered = 0;
  std::vector<std::string> playlists;
  std::int64_t alive = 0;
  std::string backup;
  std::string journal;
};

// Marks tracks and their live entries deleted as one "retrait-collection" batch and
// renumbers the playlists that lost entries. Refuses before the batch: a track that is
// the empty text, the ceiling (unit "morceaux"); inside it (" Rien n'a été modifié." added
// by the engine): removal_refusal, attached rows, a played track without confirm_played,
// more than LARGE_BATCH rows without confirm_large.
RemovalResult remove_from_collection(const std::vector<Removal>& tracks, const RemovalOptions& options = {},
                                     const Target& target = {});

}  // namespace tessera::rbops
