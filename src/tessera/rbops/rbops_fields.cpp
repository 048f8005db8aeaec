// Track field edits: the direct columns of djmdContent and the links to named rows
// (artist, genre, label, album, key), which are re-pointed, never renamed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/rbops/rbops_internal.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "base/text.hpp"

namespace tessera::rbops {

namespace {

struct DirectField {
  std::string_view field;
  std::string_view column;
};
struct LinkField {
  std::string_view field;
  std::string_view column;      // of djmdContent, holding the linked row's ID
  std::string_view table;       // the linked table
  std::string_view name_column;
};

// Fields held in the track's own row of djmdContent.
constexpr std::array<DirectField, 5> kDirect{{
    {"title", "Title"}, {"comment", "Commnt"}, {"year", "ReleaseYear"}, {"rating", "Rating"}, {"color", "ColorID"}}};
// Fields that point to a named row shared by many tracks.
constexpr std::array<LinkField, 5> kLinks{{
    {"artist", "ArtistID", "djmdArtist", "Name"},
    {"genre", "GenreID", "djmdGenre", "Name"},
    {"label", "LabelID", "djmdLabel", "Name"},
    {"album", "AlbumID", "djmdAlbum", "Name"},
    {"key", "KeyID", "djmdKey", "ScaleName"},
}};

const DirectField* direct_field(std::string_view field) {
  for (const auto& d : kDirect)
    if (d.field == field) return &d;
  return nullptr;
}
const LinkField* link_field(std::string_view field) {
  for (const auto& l : kLinks)
    if (l.field == field) return &l;
  return nullptr;
}

// rekordbox leaves no album without its compilation flag.
rbtx::Row link_extra(std::string_view table) {
  rbtx::Row extra;
  if (table == "djmdAlbum") extra.insert_or_assign("Compilation", sql::Value(std::int64_t{0}));
  return extra;
}

const ordered_json& member(const ordered_json& record, const char* key) {
  static const ordered_json none = nullptr;
  const auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// nlohmann's empty() is false for every string: the text itself is looked at.
bool empty_text(const ordered_json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

bool in_range(const ordered_json& v, std::pair<std::int64_t, std::int64_t> range) {
  if (!v.is_number_integer()) return false;  // booleans and reals are not integers here
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(range.second) &&
                                     v.get<std::uint64_t>() >= static_cast<std::uint64_t>(std::max<std::int64_t>(range.first, 0));
  const auto n = v.get<std::int64_t>();
  return n >= range.first && n <= range.second;
}

bool valid_value(std::string_view field, const ordered_json& v) {
  // Bytes that are not UTF-8 would reach rekordbox's rows as they are and show as garbage.
  if (v.is_string() && !text::is_valid_utf8(v.get_ref<const std::string&>())) return false;
  if (field == "year") return in_range(v, YEARS);
  if (field == "rating") return in_range(v, RATINGS);
  if (field == "color")
    return v.is_string() && std::find(COLORS.begin(), COLORS.end(), v.get_ref<const std::string&>()) != COLORS.end();
  if (field == "comment") return v.is_string();
  return v.is_string() && !text::strip(v.get_ref<const std::string&>()).empty();
}

// The value a direct field receives, exactly as given (validated beforehand).
sql::Value stored_form(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return sql::Null{};
}

// An identifier as text: a text or an integer; any other cell has none.
std::string id_text(const sql::Value& v) {
  return rekordbox::cell_text(v, rekordbox::RealText::kNone, rekordbox::BlobText::kNone);
}

using rekordbox::is_null_zero_or_empty_text;
using rekordbox::is_set;

std::string fold(std::string_view name) { return text::casefold(text::strip(name)); }

}  // namespace

// ---------------------------------------------------------------------------
// The linked-name index

// Built on first use of a table in a batch and kept up to date with the rows the batch
// adds, so 200 changes against 20,000 artists read the artist table once, not 200 times.
struct NameIndex::Table {
  // folded name -> (ID as text, name as stored) of every live row carrying it
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> rows;
};

NameIndex::NameIndex() = default;
NameIndex::~NameIndex() = default;
NameIndex::NameIndex(NameIndex&&) noexcept = default;
NameIndex& NameIndex::operator=(NameIndex&&) noexcept = default;

std::string NameIndex::reference(rbtx::Tx& tx, std::string_view table, const std::string& name) {
  const LinkField* link = nullptr;
  for (const auto& l : kLinks)
    if (l.table == table) link = &l;
  if (!link) throw Mismatch("Table inconnue de la base Rekordbox : " + std::string(table) + ".");
  const std::string name_column(link->name_column);

  auto found = tables_.find(std::string(table));
  if (found == tables_.end()) {
    auto built = std::make_unique<Table>();
    tx.schema().require_column(table, name_column);
    const auto rows = tx.query("SELECT ID, " + rbtx::quote_identifier(name_column) + " FROM " +
                               rbtx::quote_identifier(table) + " WHERE rb_local_deleted = 0");
    for (const auto& r : rows) {
      const auto* n = std::get_if<std::string>(&r[1]);
      std::string id = id_text(r[0]);
      if (!n || n->empty() || id.empty()) continue;
      built->rows[fold(*n)].emplace_back(std::move(id), *n);
    }
    found = tables_.emplace(std::string(table), std::move(built)).first;
  }
  Table& index = *found->second;

  const auto hit = index.rows.find(fold(name));
  if (hit != index.rows.end() && !hit->second.empty()) {
    const auto best = std::min_element(hit->second.begin(), hit->second.end(), [&name](const auto& a, const auto& b) {
      const bool a_inexact = a.second != name, b_inexact = b.second != name;
      if (a_inexact != b_inexact) return !a_inexact;
      return a.first < b.first;
    });
    return best->first;
  }

  const std::string id = free_id(tx, table);
  const std::string stored = text::strip(name);
  rbtx::Row values;
  values.insert_or_assign("ID", sql::Value(id));
  values.insert_or_assign(name_column, sql::Value(stored));
  values.insert_or_assign("UUID", sql::Value(new_uuid()));
  for (const auto& [column, value] : link_extra(table)) values.insert_or_assign(column, value);
  tx.insert(table, values);
  index.rows[fold(stored)].emplace_back(id, stored);
  return id;
}

// ---------------------------------------------------------------------------
// Public rules

bool same_name(std::string_view first, std::string_view second) { return fold(first) == fold(second); }

ordered_json shown(std::string_view field, const ordered_json& value) {
  const bool none = value.is_null() || (value.is_number() && value == 0) || empty_text(value);
  if (field == "year" || field == "rating") return none ? ordered_json(0) : value;
  if (field == "color") {
    if (none) return "0";
    return value.is_string() ? value : ordered_json(value.dump());
  }
  return (value.is_null() || empty_text(value)) ? ordered_json("") : value;
}

std::optional<std::string> change_refusal(const ordered_json& change) {
  if (!change.is_object()) return std::string(kUnreadableChangeRefusal);
  const ordered_json& field_json = member(change, "field");
  const std::string field = field_json.is_string() ? field_json.get<std::string>() : std::string();
  if (field_json.is_string() && field == "remixer") return std::string(kRemixerRefusal);
  if (!direct_field(field) && !link_field(field)) return std::string(kUnknownFieldRefusal);
  if (!valid_value(field, member(change, "value"))) return std::string(kBadValueRefusal);
  const ordered_json& track = member(change, "track");
  if (!track.is_string() || track.get_ref<const std::string&>().empty()) return std::string(kUnreadableChangeRefusal);
  return std::nullopt;
}

namespace detail {

std::optional<std::string> apply_change(rbtx::Tx& tx, const ordered_json& change, NameIndex& names) {
  const std::string track = change.at("track").get<std::string>();
  const std::string field = change.at("field").get<std::string>();
  const ordered_json& value = change.at("value");
  const ordered_json& expected = member(change, "expected");

  const auto row = tx.row("djmdContent", sql::Value(track));
  if (!row || is_set(row->find("rb_local_deleted"), is_null_zero_or_empty_text)) return std::string(kTrackGoneReason);

  if (const auto* direct = direct_field(field)) {
    const std::string column(direct->column);
    const auto* stored = row->find(column);
    const ordered_json current = stored ? rbtx::value_to_json(*stored) : ordered_json(nullptr);
    if (shown(field, current) != shown(field, expected)) return std::string(STALE);
    if (shown(field, current) == shown(field, value)) return std::string(kAlreadySetReason);
    rbtx::Row values;
    values.insert_or_assign(column, stored_form(value));
    tx.update("djmdContent", sql::Value(track), values);
    return std::nullopt;
  }

  const LinkField& link = *link_field(field);
  const std::string column(link.column);
  const auto* link_value = row->find(column);
  std::optional<rbtx::Row> linked;
  if (is_set(link_value, is_null_zero_or_empty_text)) linked = tx.row(link.table, *link_value);

  // Compared exactly: a name stored as no value never equals the empty text.
  bool stale;
  if (!linked) {
    stale = !(expected.is_null() || empty_text(expected));
  } else {
    const auto* n = linked->find(std::string(link.name_column));
    const std::string* current = n ? std::get_if<std::string>(n) : nullptr;
    const std::string seen = expected.is_string() ? expected.get<std::string>() : std::string();
    stale = !current || !(expected.is_null() || expected.is_string()) || *current != seen;
  }
  if (stale) return std::string(STALE);
  if (linked) {
    const auto* n = linked->find(std::string(link.name_column));
    const std::string* current = n ? std::get_if<std::string>(n) : nullptr;
    if (current && same_name(*current, value.get_ref<const std::string&>())) return std::string(kCapitalsOnlyReason);
  }
  const std::string id = names.reference(tx, link.table, value.get<std::string>());
  rbtx::Row values;
  values.insert_or_assign(column, sql::Value(id));
  tx.update("djmdContent", sql::Value(track), values);
  return std::nullopt;
}

void check_tracks(sql::Database& connection, const rbbatch::Outcome& outcome) {
  const auto& applied = outcome.report.at("appliques");
  for (const auto& change : applied) {
    const std::string track = change.at("track").get<std::string>();
    const std::string field = change.at("field").get<std::string>();
    const ordered_json& value = change.at("value");
    bool ok = false;
    if (const auto* direct = direct_field(field)) {
      const auto rows = connection.query("SELECT " + rbtx::quote_identifier(direct->column) +
                                             " FROM djmdContent WHERE ID = ?",
                                         {sql::Value(track)});
      ok = rows.size() == 1 && rows[0][0] == stored_form(value);
    } else if (const auto* link = link_field(field)) {
      const std::string t = rbtx::quote_identifier(link->table);
      const auto rows = connection.query("SELECT " + t + "." + rbtx::quote_identifier(link->name_column) +
                                             " FROM djmdContent JOIN " + t + " ON " + t + ".ID = djmdContent." +
                                             rbtx::quote_identifier(link->column) + " WHERE djmdContent.ID = ? AND " +
                                             t + ".rb_local_deleted = 0 AND typeof(" + t + ".ID) = 'text'",
                                         {sql::Value(track)});
      for (const auto& r : rows) {
        const auto* n = std::get_if<std::string>(&r[0]);
        if (n && same_name(*n, value.get_ref<const std::string&>())) ok = true;
      }
    }
    if (!ok) throw Mismatch(std::string(kFieldCheckFailed));
  }
}

}  // namespace detail

ordered_json edit_tracks(const ordered_json& changes, const LineOptions& options, const Target& target) {
  if (!changes.is_array()) throw WriteRefused(std::string(kUnreadableChangeRefusal));
  for (const auto& change : changes)
    if (auto reason = change_refusal(change)) throw WriteRefused(*reason);
  // Two changes of one field of one track would be decided one after the other and then
  // both checked against the last value: refused here rather than put back after the commit.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& change : changes) {
    const auto track = change.at("track").get<std::string>();
    const auto field = change.at("field").get<std::string>();
    if (!seen.emplace(track, field).second)
      throw WriteRefused("Le lot change deux fois le champ « " + field + " » du morceau " + track +
                         " : garde une seule modification par champ et par morceau.");
  }
  const auto count = static_cast<std::int64_t>(changes.size());
  check_limit(count, options.limit, MAX_LINES, "lignes");
  check_large(count, options.confirm_large);

  const rbbatch::Plan plan = [&changes](rbtx::Tx& tx) {
    NameIndex names;
    rbbatch::Outcome outcome;
    ordered_json applied = ordered_json::array(), skipped = ordered_json::array();
    for (const auto& change : changes) {
      if (auto reason = detail::apply_change(tx, change, names)) {
        ordered_json copy = change;
        copy["raison"] = *reason;
        skipped.push_back(std::move(copy));
      } else {
        applied.push_back(change);
      }
    }
    outcome.report["appliques"] = std::move(applied);
    outcome.report["sautes"] = std::move(skipped);
    return outcome;
  };
  return run_batch(rbbatch::kKindTracks, plan, target, detail::check_tracks);
}

}  // namespace tessera::rbops
