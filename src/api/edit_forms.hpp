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

#include "tessera/rbops/rbops.hpp"
#include "tessera/rekordbox/occurrence.hpp"

namespace api::edit_forms {

using nlohmann::ordered_json;
namespace rbops = tessera::rbops;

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

}  // namespace api::edit_forms
