// The JSON forms of the rekordbox edits: request bodies read into the edit operations'
// records, and their results written as the answers the page reads, with the members in
// their order, the numbers and the texts these answers have always had. A record of the
// request that an answer shows again (applied or skipped) is shown as the request gave it,
// its other members included. Readers refuse a body of the wrong shape with the edit's own
// French text (WriteRefused), in the order the edit judged its request; what the JSON
// tells apart (an absent member, null, "", a number or its text) stays told apart.
// Callers: the route groups that run edits (the collection manager, the rekordbox web API,
// the intake, the set studio) and the tests of the edits.
// Thread-safety: pure functions; the edit functions run their batch on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/rbops/rbadd.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/rbops/rbreplace.hpp"
#include "tessera/rekordbox/occurrence.hpp"

namespace api::edit_forms {

using nlohmann::ordered_json;
namespace rbops = tessera::rbops;
namespace rbops_tree = tessera::rbops_tree;
namespace rbadd = tessera::rbadd;

// ---------------------------------------------------------------------------
// Request members

// A JSON value as a request member: its kind kept, an integer unsigned only above the
// signed range, an array or object as its compact JSON text.
rbops::Given given(const ordered_json& value);
// The member `key` of `record`; Absent when the record lacks it.
rbops::Given given(const ordered_json& record, std::string_view key);
// The text under `key` of the object `item`; throws WriteRefused(refusal) when `item` is
// not an object or the member is missing or not a text.
std::string text_member(const ordered_json& item, std::string_view key, std::string_view refusal);
// An array of texts; throws WriteRefused(refusal) for anything else.
std::vector<std::string> text_list(const ordered_json& value, std::string_view refusal);
// An object of text arrays (playlist id -> track ids); throws WriteRefused(refusal) for
// anything else.
rbops::Tracklists tracklists(const ordered_json& value, std::string_view refusal);

// ---------------------------------------------------------------------------
// Requests, each refused as its edit refused it

// Playlist entry edits: an array of records whose "op" is "add", "remove", "move" or
// "place" (every kind judged before any other member: rbops::kUnknownOpRefusal), each
// with its texts and "place" an integer "position" (rbops::kMalformedOpRefusal, also for
// a body that is not an array).
std::vector<rbops::EntryOp> entry_ops(const ordered_json& ops);
// What the DJ saw of the playlists: null (nothing) or an object of text arrays
// (rbops::kMalformedExpectedRefusal).
rbops::Tracklists seen_playlists(const ordered_json& expected);
// Membership changes: null (nothing) or an object of text arrays
// (rbops::kMalformedMembershipRefusal).
rbops::Tracklists membership(const ordered_json& request);
// One field change {"track", "field", "value", "expected"?}; never refuses (a record that
// is no object is kept as unreadable, members of other kinds as given).
rbops::FieldChange field_change(const ordered_json& change);
// An array of field changes (rbops::kUnreadableChangeRefusal for anything else).
std::vector<rbops::FieldChange> field_changes(const ordered_json& changes);
// An array of My Tag records {"op", "track", "tag"}, each of them texts
// (rbops::kUnreadableMyTagRefusal).
std::vector<rbops::MyTagOp> mytag_ops(const ordered_json& ops);
// An object track id -> the playlist ids of its entries (rbops::kMalformedRemovalRefusal).
std::vector<rbops::Removal> removals(const ordered_json& tracks);
// One tree operation; never refuses. A record that is no object has no kind; "tracks"
// that are not an array of texts read as a list holding an empty text, which
// rbops_tree::tree_op_refusal refuses as it refused them.
rbops_tree::TreeOp tree_op(const ordered_json& op);
// An array of tree operations (rbops_tree::kMalformedTreeOpRefusal for anything else).
std::vector<rbops_tree::TreeOp> tree_ops(const ordered_json& ops);
// One replacement pair {"old", "new", "expected"?: {playlist id: TrackNo}}; one that is
// no object, lacks a text, or whose "expected" is neither null nor an object of integers
// is kept as unreadable.
rbops_tree::TransferPair transfer_pair(const ordered_json& pair);
// An array of pairs (rbops_tree::kMalformedPairRefusal for anything else).
std::vector<rbops_tree::TransferPair> transfer_pairs(const ordered_json& pairs);
// One file to import {"path", "playlist_id", "title", "artist"?, "genre"?, "key"?,
// "comment"?, "bpm"?, "seconds"?, "bitrate"?, "bit_depth"?, "sample_rate"?, "year"?}:
// texts missing or null read "", other kinds their JSON text; "bpm" a number or a
// decimal text, the others a number (its fraction dropped) or a whole number's text,
// missing, null, blank or 0 being none. Never refuses.
rbadd::AddItem add_item(const ordered_json& item);
// An array of items (rbadd::kPathRefusal for anything else).
std::vector<rbadd::AddItem> add_items(const ordered_json& items);

// ---------------------------------------------------------------------------
// Answers

// {"appliques", "sautes", "playlists", "renumerotees", "sauvegarde", "journal"}: the
// records of `ops`, the skipped ones with their "raison".
ordered_json entries_answer(const ordered_json& ops, const rbops::EntryResult& result);
// {"added", "removed", "backup", "journal"}.
ordered_json membership_answer(const rbops::MembershipResult& result);
// {"op", "playlist", "track", "occurrence", "position"?}.
ordered_json to_json(const tessera::occurrence::Difference& op);
// {"appliques", "sautes": [], "playlists", "renumerotees", "sauvegarde", "journal"}.
ordered_json order_answer(const rbops::OrderResult& result);
// {"appliques", "sautes", "sauvegarde", "journal"}: the records of `request` (field
// changes or My Tag operations), the skipped ones with their "raison".
ordered_json records_answer(const ordered_json& request, const rbops::RecordsResult& result);
// {"appliques": [{"track", "playlists"}], "sautes": [{"track", "raison"}], "lignes",
// "renumerotees", "playlists", "vivants", "sauvegarde", "journal"}.
ordered_json removal_answer(const rbops::RemovalResult& result);
// {"appliques", "sautes", "deja_cree"?, "dossiers", "sauvegarde", "journal"}: the
// records of `ops`, the applied ones with their row's "id", the skipped with "raison".
ordered_json tree_answer(const ordered_json& ops, const rbops_tree::TreeResult& result);
// {"appliques": [{"playlist", "contenu"}], "sautes": [], "supprimees", "dossiers",
// "vivants", "sauvegarde", "journal"}.
ordered_json deletion_answer(const rbops_tree::DeletionResult& result);
// {"appliques", "sautes", "sauvegarde", "journal"}: the records of `pairs`, the applied
// ones with "playlists", "sets", "lectures", "reperes_restes_sur_l_ancien" and
// "positions", the skipped with "raison".
ordered_json transfer_answer(const ordered_json& pairs, const rbops_tree::TransferResult& result);
// {"appliques": [{"path", "track_id", "playlist_id", "playlist", "title"}], "sautes":
// [{"path", "title", "raison"}], "crees": {"artistes"?, "styles"?}, "sauvegarde",
// "journal"}.
ordered_json add_answer(const rbadd::AddResult& result);

// ---------------------------------------------------------------------------
// The edits as the routes speak them: the request read, the edit run, its answer written.
// Each throws what its reader and its edit throw.

ordered_json edit_playlists(const ordered_json& ops, const ordered_json& expected,
                            const rbops::EntryOptions& options = {}, const rbops::Target& target = {});
ordered_json change_playlists(const ordered_json& add, const ordered_json& remove, const rbops::Target& target = {});
ordered_json edit_occurrence_order(const std::string& pid, const std::vector<std::string>& expected,
                                   const std::vector<std::string>& final, const rbops::OrderOptions& options = {},
                                   const rbops::Target& target = {});
ordered_json edit_tracks(const ordered_json& changes, const rbops::LineOptions& options = {},
                         const rbops::Target& target = {});
ordered_json edit_mytags(const ordered_json& ops, const rbops::LineOptions& options = {},
                         const rbops::Target& target = {});
ordered_json remove_from_collection(const ordered_json& tracks, const rbops::RemovalOptions& options = {},
                                    const rbops::Target& target = {});
ordered_json edit_playlist_tree(const ordered_json& ops, const rbops_tree::TreeOptions& options = {},
                                const rbops::Target& target = {});
// `playlist_id` must be a text (rbops_tree::kOneNodeRefusal) and `expected` an object of
// text arrays (rbops::kMalformedExpectedRefusal).
ordered_json delete_playlist(const ordered_json& playlist_id, const ordered_json& expected, bool confirm_folder = false,
                             const rbops::Target& target = {});
ordered_json transfer_tracks(const ordered_json& pairs, const rbops::Target& target = {},
                             std::int64_t limit = rbops_tree::FIRST_TRANSFERS);
ordered_json add_tracks(const ordered_json& items, const rbadd::AddOptions& options = {},
                        const rbops::Target& target = {});

}  // namespace api::edit_forms
