/*
 * Translates between the page's JSON and the typed records of the write operations, in both
 * directions. An edit reads its request into records, calls the operation, and shapes the result
 * into an answer. A request whose overall shape is wrong is refused by throwing WriteRefused
 * before the operation is called, while some single records are carried on marked as unreadable or
 * with absent values. Several answers find the request's records again by index, so their readers
 * must produce one record per item, in the same order, and the answer must be given the same JSON
 * that was read.
 */
#include "api/edit_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "base/text.hpp"

namespace api::edit_forms {

namespace {

using rbops::WriteRefused;
namespace text = base::text;

// Never returns, so the checks below can use a value right after the refusal without an else
// branch.
[[noreturn]] void refuse(std::string_view refusal) { throw WriteRefused(std::string(refusal)); }

// Starts as an array so that an empty list is written as [] and not as null.
ordered_json strings(const std::vector<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

// One array per key; starting as an object makes an empty map {} and not null.
ordered_json lists(const base::OrderedMap<std::vector<std::string>>& map) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, list] : map) out[key] = strings(list);
  return out;
}

// The same form for the other map type, so both kinds of result look alike to the page.
ordered_json lists(const rbops::Tracklists& map) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, list] : map) out[key] = strings(list);
  return out;
}

// The records of the request an answer shows again: the applied ones as they came, the
// skipped ones with their reason.
ordered_json skipped_records(const ordered_json& request, const std::vector<rbops::Skipped>& skipped) {
  ordered_json out = ordered_json::array();
  for (const auto& skip : skipped) {
    // The index is the place in the request as sent. The record is copied, so the caller's request
    // stays unchanged, and at() throws for an index outside it.
    ordered_json record = request.at(skip.index);
    // Replaces a "raison" the page may have sent itself.
    record["raison"] = skip.reason;
    out.push_back(std::move(record));
  }
  return out;
}

ordered_json applied_records(const ordered_json& request, const std::vector<std::size_t>& applied) {
  ordered_json out = ordered_json::array();
  // Follows the order of the applied list, not that of the request: indexes 2, 0 give the third
  // record, then the first.
  for (const std::size_t index : applied) out.push_back(request.at(index));
  return out;
}

using base::jsontext::text_member;

}  // namespace

// ---------------------------------------------------------------------------
// Request members

rbops::Given given(const ordered_json& value) {
  // Keeps the JSON kind of the value, so that the number 5 and the text "5" stay different things
  // for the operation that receives them.
  switch (value.type()) {
    case ordered_json::value_t::null: return nullptr;
    case ordered_json::value_t::boolean: return value.get<bool>();
    case ordered_json::value_t::number_integer: return value.get<std::int64_t>();
    case ordered_json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // The parser stores non-negative whole numbers as unsigned, so 5 and -5 would otherwise
      // arrive as two types. Values up to 9223372036854775807 become signed; only larger ones stay
      // unsigned, as a cast would change them.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(n);
      return n;
    }
    case ordered_json::value_t::number_float: return value.get<double>();
    case ordered_json::value_t::string: return value.get<std::string>();
    // Lists and objects are carried as their JSON text under a type of their own, so [1,2] cannot
    // be taken for the text "[1,2]".
    default: return rbops::Composite{value.dump()};
  }
}

// Tells a missing member from a null one: {"value": null} gives nullptr, while {} gives Absent. A
// record that is not an object has no members, so it also gives Absent.
rbops::Given given(const ordered_json& record, std::string_view key) {
  if (!record.is_object()) return rbops::Absent{};
  const auto it = record.find(std::string(key));
  if (it == record.end()) return rbops::Absent{};
  return given(*it);
}

// The strict reading: anything but a text refuses the whole request with the caller's message.
// Calls with two arguments go to the reader of base::jsontext instead, which takes no refusal.
std::string text_member(const ordered_json& item, std::string_view key, std::string_view refusal) {
  if (!item.is_object()) refuse(refusal);
  const auto it = item.find(std::string(key));
  if (it == item.end() || !it->is_string()) refuse(refusal);
  return it->get<std::string>();
}

// All or nothing: one item that is not a text refuses the list, so no shortened list can reach a
// write. An empty list is accepted.
std::vector<std::string> text_list(const ordered_json& value, std::string_view refusal) {
  if (!value.is_array()) refuse(refusal);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_string()) refuse(refusal);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// An empty object gives an empty map; a key whose value is not a list of texts refuses the whole
// request with the same message.
rbops::Tracklists tracklists(const ordered_json& value, std::string_view refusal) {
  if (!value.is_object()) refuse(refusal);
  rbops::Tracklists out;
  for (const auto& [key, list] : value.items()) out[key] = text_list(list, refusal);
  return out;
}

// ---------------------------------------------------------------------------
// Requests

std::vector<rbops::EntryOp> entry_ops(const ordered_json& ops) {
  if (!ops.is_array()) refuse(rbops::kMalformedOpRefusal);
  // Every kind is judged before any key, so one unknown kind refuses the batch with its own text.
  for (const auto& op : ops) {
    // For an item that is not an object, end() stands in for the member, and the next test stops
    // on the kind of the item first.
    const auto kind = op.is_object() ? op.find("op") : op.end();
    // The tests run left to right, so the text is read only once it is known to be one. A line
    // count of 0 is how an unknown kind shows. For example a "move" without its track followed by
    // an unknown kind is refused for the unknown kind.
    if (!op.is_object() || kind == op.end() || !kind->is_string() || rbops::op_lines(kind->get<std::string>()) == 0) {
      refuse(rbops::kUnknownOpRefusal);
    }
  }
  std::vector<rbops::EntryOp> out;
  out.reserve(ops.size());
  for (const auto& op : ops) {
    rbops::EntryOp entry;
    // at() cannot fail here, as the loop above has seen an "op" in each item.
    entry.op = op.at("op").get<std::string>();
    entry.track = text_member(op, "track", rbops::kMalformedOpRefusal);
    // A move names two playlists and leaves playlist unset; the other kinds name one and leave
    // from and to unset.
    if (entry.op == "move") {
      entry.from = text_member(op, "from", rbops::kMalformedOpRefusal);
      entry.to = text_member(op, "to", rbops::kMalformedOpRefusal);
    } else {
      entry.playlist = text_member(op, "playlist", rbops::kMalformedOpRefusal);
    }
    // Only a "place" reads its position; one sent with another kind is ignored.
    if (entry.op == "place") {
      const auto position = op.find("position");
      // A whole number is required: 3 passes, while 3.0 and "3" are refused. The range is not
      // tested at this point.
      if (position == op.end() || !position->is_number_integer()) refuse(rbops::kMalformedOpRefusal);
      entry.position = position->get<std::int64_t>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Null means that nothing was seen, and gives an empty map; an empty object gives the same.
rbops::Tracklists seen_playlists(const ordered_json& expected) {
  // What the DJ saw, as lists of texts; anything else would be compared with rows by accident.
  if (expected.is_null()) return {};
  return tracklists(expected, rbops::kMalformedExpectedRefusal);
}

// Null counts as no change on that side, so a request may only add or only remove.
rbops::Tracklists membership(const ordered_json& request) {
  if (request.is_null()) return {};
  return tracklists(request, rbops::kMalformedMembershipRefusal);
}

rbops::FieldChange field_change(const ordered_json& change) {
  rbops::FieldChange out;
  if (!change.is_object()) {
    // Not refused here: the record keeps its place in the list with the mark, so the indexes of
    // those after it still match the request.
    out.readable = false;
    return out;
  }
  out.track = text_member(change, "track");
  out.field = text_member(change, "field");
  // given keeps null apart from absent, so clearing a field with null differs from sending no
  // value.
  out.value = given(change, "value");
  out.expected = given(change, "expected");
  return out;
}

// Only a request that is not a list is refused here; field_change adds one record for each item,
// readable or not.
std::vector<rbops::FieldChange> field_changes(const ordered_json& changes) {
  if (!changes.is_array()) refuse(rbops::kUnreadableChangeRefusal);
  std::vector<rbops::FieldChange> out;
  out.reserve(changes.size());
  for (const auto& change : changes) out.push_back(field_change(change));
  return out;
}

// Unlike field_changes, one bad item refuses the whole batch, as the three members are read
// strictly. The braces fill the record in the order op, track, tag.
std::vector<rbops::MyTagOp> mytag_ops(const ordered_json& ops) {
  if (!ops.is_array()) refuse(rbops::kUnreadableMyTagRefusal);
  std::vector<rbops::MyTagOp> out;
  out.reserve(ops.size());
  for (const auto& op : ops) {
    out.push_back({text_member(op, "op", rbops::kUnreadableMyTagRefusal),
                   text_member(op, "track", rbops::kUnreadableMyTagRefusal),
                   text_member(op, "tag", rbops::kUnreadableMyTagRefusal)});
  }
  return out;
}

// The request is an object, not a list: each key is kept with its list of texts. The explicit
// iterator gives access to both.
std::vector<rbops::Removal> removals(const ordered_json& tracks) {
  if (!tracks.is_object()) refuse(rbops::kMalformedRemovalRefusal);
  std::vector<rbops::Removal> out;
  for (auto it = tracks.begin(); it != tracks.end(); ++it) {
    out.push_back({it.key(), text_list(it.value(), rbops::kMalformedRemovalRefusal)});
  }
  return out;
}

// Never refuses. An item that is not an object gives a record with its default values, and the
// other members keep absent apart from null for the operation to judge.
rbops_tree::TreeOp tree_op(const ordered_json& op) {
  rbops_tree::TreeOp out;
  if (!op.is_object()) return out;
  out.op = text_member(op, "op");
  out.playlist = given(op, "playlist");
  out.parent = given(op, "parent");
  out.name = given(op, "name");
  out.expected_name = given(op, "expected_name");
  out.expected_parent = given(op, "expected_parent");
  const auto folder = op.find("folder");
  // Read by truth, not by type: 1 or a non-empty text counts as true; an absent member, null or 0
  // as false.
  out.folder = folder != op.end() && base::jsontext::truthy(*folder);
  // An absent member leaves tracks unset, which differs from "tracks": [], set to an empty list.
  if (const auto tracks = op.find("tracks"); tracks != op.end()) {
    std::vector<std::string> list;
    // A value that is not a list becomes one empty text, so that it is not mistaken for an empty
    // list. Null is such a value too.
    if (!tracks->is_array()) list.emplace_back();
    for (const auto& track : tracks->is_array() ? *tracks : ordered_json::array()) {
      // An item that is not a text keeps its place as an empty one: ["12", 7] gives "12" and "".
      list.push_back(track.is_string() ? track.get<std::string>() : std::string());
    }
    out.tracks = std::move(list);
  }
  return out;
}

// One record per item, in order, because tree_answer looks the request's records up by index.
std::vector<rbops_tree::TreeOp> tree_ops(const ordered_json& ops) {
  if (!ops.is_array()) refuse(rbops_tree::kMalformedTreeOpRefusal);
  std::vector<rbops_tree::TreeOp> out;
  out.reserve(ops.size());
  for (const auto& op : ops) out.push_back(tree_op(op));
  return out;
}

// Marks a bad pair as unreadable instead of refusing the batch, and still returns a record for it
// so that the indexes hold.
rbops_tree::TransferPair transfer_pair(const ordered_json& pair) {
  rbops_tree::TransferPair out;
  const auto old_id = pair.is_object() ? pair.find("old") : pair.end();
  const auto new_id = pair.is_object() ? pair.find("new") : pair.end();
  if (!pair.is_object() || old_id == pair.end() || !old_id->is_string() || new_id == pair.end() ||
      !new_id->is_string()) {
    out.readable = false;
    return out;
  }
  out.old_id = old_id->get<std::string>();
  out.new_id = new_id->get<std::string>();
  const auto expected = pair.find("expected");
  // Without an expectation, or with null, the pair stays readable and its map keeps its default.
  if (expected == pair.end() || expected->is_null()) return out;
  if (!expected->is_object()) {
    out.readable = false;
    return out;
  }
  for (const auto& [pid, no] : expected->items()) {
    if (!no.is_number_integer()) {
      // One position that is not a whole number spoils the pair. Entries read before it stay in
      // the map, so readable has to be looked at before expected.
      out.readable = false;
      return out;
    }
    // For example {"7": 3} stores 3 under "7", while {"7": "3"} has left above as unreadable.
    out.expected[pid] = no.get<std::int64_t>();
  }
  return out;
}

// Keeps one record per pair, in order, as transfer_answer relies on the indexes.
std::vector<rbops_tree::TransferPair> transfer_pairs(const ordered_json& pairs) {
  if (!pairs.is_array()) refuse(rbops_tree::kMalformedPairRefusal);
  std::vector<rbops_tree::TransferPair> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) out.push_back(transfer_pair(pair));
  return out;
}

// The reading of an item belongs to rbadd; this only gives it the name used beside the other
// readers.
rbadd::AddItem add_item(const ordered_json& item) { return rbadd::item_of(item); }

std::vector<rbadd::AddItem> add_items(const ordered_json& items) {
  // A request that is not a list is refused with the message used for paths; the items themselves
  // are left to add_item.
  if (!items.is_array()) refuse(rbadd::kPathRefusal);
  std::vector<rbadd::AddItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(add_item(item));
  return out;
}

// ---------------------------------------------------------------------------
// Answers

ordered_json entries_answer(const ordered_json& ops, const rbops::EntryResult& result) {
  ordered_json out = ordered_json::object();
  out["appliques"] = applied_records(ops, result.applied);
  out["sautes"] = skipped_records(ops, result.skipped);
  out["playlists"] = lists(result.playlists);
  out["renumerotees"] = result.renumbered;
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

// Uses its own keys: "backup" where the other answers write "sauvegarde", and no list of skipped
// records.
ordered_json membership_answer(const rbops::MembershipResult& result) {
  ordered_json out = ordered_json::object();
  out["added"] = lists(result.added);
  out["removed"] = lists(result.removed);
  out["backup"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

ordered_json to_json(const tessera::occurrence::Difference& op) {
  ordered_json out = {{"op", op.op}, {"playlist", op.playlist}, {"track", op.track}, {"occurrence", op.occurrence}};
  // Written only when the difference carries a position, so the page can tell a missing one from a
  // number.
  if (op.position) out["position"] = *op.position;
  return out;
}

ordered_json order_answer(const rbops::OrderResult& result) {
  ordered_json applied = ordered_json::array();
  for (const auto& op : result.applied) applied.push_back(to_json(op));
  ordered_json out = ordered_json::object();
  out["appliques"] = std::move(applied);
  // The result carries no skipped records; the empty list keeps the shape of the other answers.
  out["sautes"] = ordered_json::array();
  out["playlists"] = lists(result.playlists);
  out["renumerotees"] = result.renumbered;
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

// Shared by the field edits and the tag edits, whose results both point into the request by index.
ordered_json records_answer(const ordered_json& request, const rbops::RecordsResult& result) {
  ordered_json out = ordered_json::object();
  out["appliques"] = applied_records(request, result.applied);
  out["sautes"] = skipped_records(request, result.skipped);
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

// Takes no request, as the removals come from an object and have no index: the records are built
// from the result, each with its track.
ordered_json removal_answer(const rbops::RemovalResult& result) {
  ordered_json applied = ordered_json::array();
  for (const auto& done : result.applied) {
    ordered_json record = ordered_json::object();
    record["track"] = done.track;
    record["playlists"] = strings(done.playlists);
    applied.push_back(std::move(record));
  }
  ordered_json skipped = ordered_json::array();
  for (const auto& kept : result.skipped) {
    ordered_json record = ordered_json::object();
    record["track"] = kept.track;
    record["raison"] = kept.reason;
    skipped.push_back(std::move(record));
  }
  ordered_json out = ordered_json::object();
  out["appliques"] = std::move(applied);
  out["sautes"] = std::move(skipped);
  out["lignes"] = result.lines;
  out["renumerotees"] = result.renumbered;
  out["playlists"] = strings(result.playlists);
  out["vivants"] = result.alive;
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

ordered_json tree_answer(const ordered_json& ops, const rbops_tree::TreeResult& result) {
  ordered_json applied = ordered_json::array();
  for (const auto& done : result.applied) {
    ordered_json record = ops.at(done.index);
    // A copy of the request's record with the result's "id" added, so the page can match what it
    // sent with the node it concerns.
    record["id"] = done.id;
    applied.push_back(std::move(record));
  }
  ordered_json out = ordered_json::object();
  out["appliques"] = std::move(applied);
  out["sautes"] = skipped_records(ops, result.skipped);
  // Present only when the result sets it.
  if (result.already_created) out["deja_cree"] = *result.already_created;
  out["dossiers"] = strings(result.folders);
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

ordered_json deletion_answer(const rbops_tree::DeletionResult& result) {
  ordered_json applied = ordered_json::object();
  applied["playlist"] = result.playlist;
  applied["contenu"] = lists(result.contents);
  ordered_json out = ordered_json::object();
  // The single deletion is wrapped in a list, like the applied records elsewhere. array() is
  // spelled out because braces around one JSON value may be read as a copy of it rather than as a
  // list.
  out["appliques"] = ordered_json::array({applied});
  out["sautes"] = ordered_json::array();
  out["supprimees"] = strings(result.deleted);
  out["dossiers"] = ordered_json::array({result.parent});
  out["vivants"] = result.alive;
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

// Each applied record is the pair as sent, its "expected" included, with the outcome added. pairs
// must be the JSON that transfer_pairs read.
ordered_json transfer_answer(const ordered_json& pairs, const rbops_tree::TransferResult& result) {
  ordered_json applied = ordered_json::array();
  for (const auto& done : result.applied) {
    ordered_json record = pairs.at(done.index);
    record["playlists"] = strings(done.playlists);
    record["sets"] = done.sets;
    record["lectures"] = done.plays;
    record["reperes_restes_sur_l_ancien"] = done.cues_left;
    // Starts as an object so that a pair without positions gives {} and not null.
    ordered_json positions = ordered_json::object();
    for (const auto& [pid, no] : done.positions) positions[pid] = no;
    record["positions"] = std::move(positions);
    applied.push_back(std::move(record));
  }
  ordered_json out = ordered_json::object();
  out["appliques"] = std::move(applied);
  out["sautes"] = skipped_records(pairs, result.skipped);
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

ordered_json add_answer(const rbadd::AddResult& result) {
  ordered_json applied = ordered_json::array();
  for (const auto& added : result.applied) {
    // Begins as null and becomes an object at its first key. The records come from the result, so
    // this answer needs no request.
    ordered_json record;
    record["path"] = added.path;
    record["track_id"] = added.track_id;
    record["playlist_id"] = added.playlist_id;
    record["playlist"] = added.playlist;
    record["title"] = added.title;
    applied.push_back(std::move(record));
  }
  ordered_json skipped = ordered_json::array();
  for (const auto& skip : result.skipped) {
    ordered_json record;
    record["path"] = skip.path;
    record["title"] = skip.title;
    record["raison"] = skip.reason;
    skipped.push_back(std::move(record));
  }
  // Grouped by table, each list where its first name was made.
  ordered_json created = ordered_json::object();
  for (const auto& made : result.created) {
    // Names made in djmdArtist go to "artistes", those of any other table to "styles". With A and
    // C made in djmdArtist and B elsewhere, the answer holds artistes A, C and styles B.
    const char* list = made.table == "djmdArtist" ? "artistes" : "styles";
    // The list is created at its first name, so a kind for which nothing was made has no key, and
    // "crees" is {} when nothing was made at all.
    if (!created.contains(list)) created[list] = ordered_json::array();
    created[list].push_back(made.name);
  }
  ordered_json out = ordered_json::object();
  out["appliques"] = std::move(applied);
  out["sautes"] = std::move(skipped);
  out["crees"] = std::move(created);
  out["sauvegarde"] = result.backup;
  out["journal"] = result.journal;
  return out;
}

// ---------------------------------------------------------------------------
// The edits

ordered_json edit_playlists(const ordered_json& ops, const ordered_json& expected, const rbops::EntryOptions& options,
                            const rbops::Target& target) {
  // Both readings stand on lines of their own before the call. That fixes their order, which C++
  // leaves open for arguments: bad operations are reported before a bad expectation, and either
  // refusal comes before anything is written.
  const auto records = entry_ops(ops);
  const auto seen = seen_playlists(expected);
  return entries_answer(ops, rbops::edit_playlists(records, seen, options, target));
}

ordered_json change_playlists(const ordered_json& add, const ordered_json& remove, const rbops::Target& target) {
  // Read before the call for the same reason: with both sides malformed, the additions are the
  // ones refused first.
  const auto to_add = membership(add);
  const auto to_remove = membership(remove);
  return membership_answer(rbops::change_playlists(to_add, to_remove, target));
}

// Receives typed lists already, so it has nothing to read or refuse and only shapes the answer.
ordered_json edit_occurrence_order(const std::string& pid, const std::vector<std::string>& expected,
                                   const std::vector<std::string>& final, const rbops::OrderOptions& options,
                                   const rbops::Target& target) {
  return order_answer(rbops::edit_occurrence_order(pid, expected, final, options, target));
}

ordered_json edit_tracks(const ordered_json& changes, const rbops::LineOptions& options, const rbops::Target& target) {
  // The JSON is passed to the answer as well as to the reader, since the result names its records
  // by index.
  return records_answer(changes, rbops::edit_tracks(field_changes(changes), options, target));
}

ordered_json edit_mytags(const ordered_json& ops, const rbops::LineOptions& options, const rbops::Target& target) {
  return records_answer(ops, rbops::edit_mytags(mytag_ops(ops), options, target));
}

ordered_json remove_from_collection(const ordered_json& tracks, const rbops::RemovalOptions& options,
                                    const rbops::Target& target) {
  // Only the result reaches the answer here; it names the tracks itself.
  return removal_answer(rbops::remove_from_collection(removals(tracks), options, target));
}

ordered_json edit_playlist_tree(const ordered_json& ops, const rbops_tree::TreeOptions& options,
                                const rbops::Target& target) {
  return tree_answer(ops, rbops_tree::edit_playlist_tree(tree_ops(ops), options, target));
}

ordered_json delete_playlist(const ordered_json& playlist_id, const ordered_json& expected, bool confirm_folder,
                             const rbops::Target& target) {
  // Tested before the get below, which would throw the JSON library's own exception instead of a
  // refusal the page can read.
  if (!playlist_id.is_string()) refuse(rbops_tree::kOneNodeRefusal);
  // What the user saw is compared list for list; anything but texts could only match by accident.
  const auto seen = tracklists(expected, rbops::kMalformedExpectedRefusal);
  // seen is read strictly: here a null expectation has been refused, whereas seen_playlists would
  // accept it as empty. A deletion therefore needs an object saying what was seen.
  return deletion_answer(rbops_tree::delete_playlist(playlist_id.get<std::string>(), seen, confirm_folder, target));
}

ordered_json transfer_tracks(const ordered_json& pairs, const rbops::Target& target, std::int64_t limit) {
  // limit is passed on untested, and the pairs marked unreadable go along with the others.
  return transfer_answer(pairs, rbops_tree::transfer_tracks(transfer_pairs(pairs), target, limit));
}

ordered_json add_tracks(const ordered_json& items, const rbadd::AddOptions& options, const rbops::Target& target) {
  // The list's shape is checked by add_items before rbadd::add_tracks is entered, so a refusal
  // there writes nothing.
  return add_answer(rbadd::add_tracks(add_items(items), options, target));
}

}  // namespace api::edit_forms
