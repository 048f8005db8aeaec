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

#include <nlohmann/json.hpp>

#include "tessera/rbops/rbops_internal.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "base/text.hpp"

namespace tessera::rbops {

namespace {

// Pairs the field name a request uses with the djmdContent column that holds its value. A field
// has to be in this table or in the link table below to be edited, because change_refusal turns
// down a name found in neither.
struct DirectField {
  std::string_view field;
  std::string_view column;
};
// Describes a field whose djmdContent column holds only an ID, so reading or writing its name
// takes a second table. The four parts let apply_change, NameIndex::reference and check_tracks
// build their queries without a branch per field.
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

// The pointer leads into the constant table and stays valid for the whole run. Null means "not a
// direct field", and callers use that to go on to the link fields.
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
  // For every table but djmdAlbum the row stays empty, so reference can merge it into the new row
  // without testing the table itself.
  rbtx::Row extra;
  if (table == "djmdAlbum") extra.insert_or_assign("Compilation", base::sql::Value(std::int64_t{0}));
  return extra;
}

// Absent and null are alike to every rule here: the request gave no value.
bool is_null(const Given& v) { return std::holds_alternative<Absent>(v) || std::holds_alternative<std::nullptr_t>(v); }

// True only for a text of length zero. A text of spaces is not empty here; valid_value deals with
// those by stripping.
bool empty_text(const Given& v) {
  const auto* text = std::get_if<std::string>(&v);
  return text && text->empty();
}

// A truth value falls through to false, so a given false is not taken for the number 0 when shown
// normalises a year or a rating.
bool is_zero(const Given& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 0;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u == 0;
  if (const auto* d = std::get_if<double>(&v)) return *d == 0.0;
  return false;
}

bool in_range(const Given& v, std::pair<std::int64_t, std::int64_t> range) {
  // Truth values and reals are not integers here.
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    // The lower bound is raised to 0 before the cast, since a negative minimum would wrap to a
    // huge unsigned number and refuse everything: -1 would become 2^64 - 1.
    return *u <= static_cast<std::uint64_t>(range.second) &&
           *u >= static_cast<std::uint64_t>(std::max<std::int64_t>(range.first, 0));
  }
  const auto* n = std::get_if<std::int64_t>(&v);
  return n && *n >= range.first && *n <= range.second;
}

// A null or absent value passes for no field, so a request cannot clear a field by leaving its
// value out. Only the comment can be emptied, with the empty text. A year or rating must be an
// integer, so the text "1999" is refused.
bool valid_value(std::string_view field, const Given& v) {
  const auto* text = std::get_if<std::string>(&v);
  // Bytes that are not UTF-8 would reach rekordbox's rows as they are and show as garbage.
  if (text && !base::text::is_valid_utf8(*text)) return false;
  if (field == "year") return in_range(v, YEARS);
  if (field == "rating") return in_range(v, RATINGS);
  // The new colour must be a text found in COLORS, although shown also accepts a number when it
  // compares the current or expected colour.
  if (field == "color") return text && std::find(COLORS.begin(), COLORS.end(), *text) != COLORS.end();
  if (field == "comment") return text != nullptr;
  // Title and the five linked names end up here and need at least one character left after
  // stripping. A blank name would otherwise become a nameless row in the linked table.
  return text && !base::text::strip(*text).empty();
}

// The value a direct field receives, exactly as given (validated beforehand).
base::sql::Value stored_form(const Given& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  // The cast cannot overflow: in_range has already kept the number at or below a signed 64-bit
  // maximum.
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
  // Values accepted by valid_value are texts or integers, so they have all returned above.
  return base::sql::Null{};
}

// A value's JSON text, in which a colour given as anything but a text is compared.
std::string json_text(const Given& v) {
  // A text has no branch of its own and would come out as "null"; shown calls this only for values
  // that are not texts.
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  // The JSON library's own shortest form ("1.0", "1e+15"), as the comparison always read it.
  if (const auto* d = std::get_if<double>(&v)) return nlohmann::json(*d).dump();
  if (const auto* c = std::get_if<Composite>(&v)) return c->json;
  return "null";
}

std::string hex_of(const base::sql::Blob& blob) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(blob.size() * 2);
  for (const std::uint8_t byte : blob) {
    // The high half of the byte comes first, so 0x0f gives "0f" and each byte takes exactly two
    // characters.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

// An identifier as text: a text or an integer; any other cell has none.
std::string id_text(const base::sql::Value& v) {
  return rekordbox::cell_text(v, rekordbox::RealText::kNone, rekordbox::BlobText::kNone);
}

using rekordbox::is_null_zero_or_empty_text;
using rekordbox::is_set;

// Stripping and case folding together define when two names are the same: " House " and "HOUSE"
// both give "house". The index keys, the lookup and same_name must all go through here, or a name
// could be inserted twice or fail the closing check.
std::string fold(std::string_view name) { return base::text::casefold(base::text::strip(name)); }

}  // namespace

// ---------------------------------------------------------------------------
// The linked-name index

// Built on first use of a table in a batch and kept up to date with the rows the batch
// adds, so 200 changes against 20,000 artists read the artist table once, not 200 times.
struct NameIndex::Table {
  // folded name -> (ID as text, name as stored) of every live row carrying it
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> rows;
};

// These members are defined here, not in the header, because Table is an incomplete type there and
// unique_ptr needs the complete type to destroy it.
NameIndex::NameIndex() = default;
NameIndex::~NameIndex() = default;
NameIndex::NameIndex(NameIndex&&) noexcept = default;
NameIndex& NameIndex::operator=(NameIndex&&) noexcept = default;

// Loads the table's live names on first use, then looks for the folded name, and inserts a row
// only when nothing matches. The caller must pass a name that is not blank, as change_refusal
// ensures for link fields.
std::string NameIndex::reference(rbtx::Tx& tx, std::string_view table, const std::string& name) {
  const LinkField* link = nullptr;
  // The table name is looked up among the known links before it goes into any SQL, which also
  // yields the name column to read.
  for (const auto& l : kLinks)
    if (l.table == table) link = &l;
  if (!link) throw Mismatch("Table inconnue de la base Rekordbox : " + std::string(table) + ".");
  const std::string name_column(link->name_column);

  auto found = tables_.find(std::string(table));
  if (found == tables_.end()) {
    auto built = std::make_unique<Table>();
    tx.schema().require_column(table, name_column);
    // Rows marked as deleted stay out of the index, so a track is never pointed to one; if only a
    // marked row carries the name, a new live row is inserted.
    const auto rows = tx.query("SELECT ID, " + rbtx::quote_identifier(name_column) + " FROM " +
                               rbtx::quote_identifier(table) + " WHERE rb_local_deleted = 0");
    for (const auto& r : rows) {
      const auto* n = std::get_if<std::string>(&r[1]);
      std::string id = id_text(r[0]);
      // A row without a text name cannot be matched, and one without a usable ID could not be
      // linked to, so both are left out.
      if (!n || n->empty() || id.empty()) continue;
      // Several rows may share one folded name, hence a list per key. The stored spelling is kept
      // beside the ID so that an exact match can win later.
      built->rows[fold(*n)].emplace_back(std::move(id), *n);
    }
    found = tables_.emplace(std::string(table), std::move(built)).first;
  }
  Table& index = *found->second;

  const auto hit = index.rows.find(fold(name));
  if (hit != index.rows.end() && !hit->second.empty()) {
    // An exact spelling beats one that differs in case or outer spaces, then the smaller ID wins,
    // which makes the choice independent of row order. For "House", rows 7 "HOUSE" and 9 "House"
    // give 9; for "house" neither is exact and 7 wins. IDs compare as texts, so "100" comes before
    // "99".
    const auto best = std::min_element(hit->second.begin(), hit->second.end(), [&name](const auto& a, const auto& b) {
      const bool a_inexact = a.second != name, b_inexact = b.second != name;
      if (a_inexact != b_inexact) return !a_inexact;
      return a.first < b.first;
    });
    return best->first;
  }

  const std::string id = free_id(tx, table);
  const std::string stored = base::text::strip(name);
  rbtx::Row values;
  values.insert_or_assign("ID", base::sql::Value(id));
  values.insert_or_assign(name_column, base::sql::Value(stored));
  values.insert_or_assign("UUID", base::sql::Value(new_uuid()));
  for (const auto& [column, value] : link_extra(table)) values.insert_or_assign(column, value);
  tx.insert(table, values);
  // The new row joins the index at once, so a later change in the same batch that asks for this
  // name reuses the ID instead of inserting a second row.
  index.rows[fold(stored)].emplace_back(id, stored);
  return id;
}

// ---------------------------------------------------------------------------
// Public rules

bool same_name(std::string_view first, std::string_view second) { return fold(first) == fold(second); }

Given shown(std::string_view field, const Given& value) {
  // Zero counts as "no value" for year, rating and colour only; the last line of the function
  // leaves it out on purpose.
  const bool none = is_null(value) || is_zero(value) || empty_text(value);
  if (field == "year" || field == "rating") return none ? Given(std::int64_t{0}) : value;
  if (field == "color") {
    if (none) return std::string("0");
    // A colour stored as the integer 5 becomes "5" and so equals an expected text "5".
    return std::holds_alternative<std::string>(value) ? value : Given(json_text(value));
  }
  // A number is kept as it is here: a comment cell holding 0 does not compare equal to an empty
  // comment.
  return (is_null(value) || empty_text(value)) ? Given(std::string()) : value;
}

bool same_given(const Given& a, const Given& b) {
  if (is_null(a) || is_null(b)) return is_null(a) && is_null(b);
  // Numbers compare by value whatever their kind, as JSON values do.
  const auto* ai = std::get_if<std::int64_t>(&a);
  const auto* au = std::get_if<std::uint64_t>(&a);
  const auto* ad = std::get_if<double>(&a);
  const auto* bi = std::get_if<std::int64_t>(&b);
  const auto* bu = std::get_if<std::uint64_t>(&b);
  const auto* bd = std::get_if<double>(&b);
  if ((ai || au || ad) && (bi || bu || bd)) {
    if (ad || bd) {
      // One real is enough to compare both sides as reals, so 3 equals 3.0.
      const double x = ad ? *ad : ai ? static_cast<double>(*ai) : static_cast<double>(*au);
      const double y = bd ? *bd : bi ? static_cast<double>(*bi) : static_cast<double>(*bu);
      return x == y;
    }
    // Unsigned integers compare in the signed range, as the JSON library compares them.
    const std::int64_t x = ai ? *ai : static_cast<std::int64_t>(*au);
    const std::int64_t y = bi ? *bi : static_cast<std::int64_t>(*bu);
    return x == y;
  }
  // What remains are texts, truth values and composites, or two different kinds. Variants holding
  // different kinds are unequal, so true never equals 1 or "true".
  return a == b;
}

Given given_of(const base::sql::Value& cell) {
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return *i;
  if (const auto* d = std::get_if<double>(&cell)) return *d;
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  // A blob is compared through its JSON text, so two blobs are equal only when their hex digits
  // are. The single byte 0x0f gives {"blob_hex":"0f"}.
  if (const auto* blob = std::get_if<base::sql::Blob>(&cell)) return Composite{"{\"blob_hex\":\"" + hex_of(*blob) + "\"}"};
  return nullptr;
}

std::optional<std::string> change_refusal(const FieldChange& change) {
  // Readability comes first because the other members mean nothing when the change could not be
  // read.
  if (!change.readable) return std::string(kUnreadableChangeRefusal);
  const std::string& field = change.field;
  // The remixer is in neither field table, so this test must precede the next one to give its own
  // reason rather than the one for unknown fields.
  if (field == "remixer") return std::string(kRemixerRefusal);
  if (!direct_field(field) && !link_field(field)) return std::string(kUnknownFieldRefusal);
  if (!valid_value(field, change.value)) return std::string(kBadValueRefusal);
  if (change.track.empty()) return std::string(kUnreadableChangeRefusal);
  return std::nullopt;
}

namespace detail {

// Checks the track, then the expected value, then whether there is anything to do, and writes
// last, so a skipped change leaves the database as it was. It relies on change_refusal having
// accepted the change: the field is known, and a link field's value is a text.
std::optional<std::string> apply_change(rbtx::Tx& tx, const FieldChange& change, NameIndex& names) {
  const std::string& track = change.track;
  const std::string& field = change.field;
  const Given& value = change.value;
  const Given& expected = change.expected;

  const auto row = tx.row("djmdContent", base::sql::Value(track));
  if (!row || is_set(row->find("rb_local_deleted"), is_null_zero_or_empty_text)) return std::string(kTrackGoneReason);

  if (const auto* direct = direct_field(field)) {
    const std::string column(direct->column);
    const auto* stored = row->find(column);
    // A column missing from the row reads as null, the same as a NULL cell.
    const Given current = stored ? given_of(*stored) : Given(nullptr);
    // Both sides pass through shown, so a NULL rating matches an expected 0. Staleness is tested
    // before "already set": when the stored value is not the expected one, STALE is reported even
    // if it equals the new value.
    if (!same_given(shown(field, current), shown(field, expected))) return std::string(STALE);
    if (same_given(shown(field, current), shown(field, value))) return std::string(kAlreadySetReason);
    rbtx::Row values;
    values.insert_or_assign(column, stored_form(value));
    tx.update("djmdContent", base::sql::Value(track), values);
    return std::nullopt;
  }

  // Neither this dereference nor the std::get below has a fallback; both depend on the validation
  // done before the batch.
  const LinkField& link = *link_field(field);
  const std::string column(link.column);
  const auto* link_value = row->find(column);
  std::optional<rbtx::Row> linked;
  // A link cell that is NULL, zero or empty means no link. A link to a row that does not exist
  // also leaves `linked` empty, and the track then counts as having no name.
  if (is_set(link_value, is_null_zero_or_empty_text)) linked = tx.row(link.table, *link_value);

  // Compared exactly: a name stored as no value never equals the empty text.
  bool stale;
  const std::string& wanted = std::get<std::string>(value);
  if (!linked) {
    // With no linked row, the expectation holds only if the request also expected nothing.
    stale = !(is_null(expected) || empty_text(expected));
  } else {
    const auto* n = linked->find(std::string(link.name_column));
    const std::string* current = n ? std::get_if<std::string>(n) : nullptr;
    const std::string seen = text_of(expected).value_or(std::string());
    // A linked name that is not a text is stale, and so is an expected value that is neither
    // absent, null nor text. Case matters: expecting "house" where "House" is stored is stale.
    stale = !current || !(is_null(expected) || std::holds_alternative<std::string>(expected)) || *current != seen;
  }
  if (stale) return std::string(STALE);
  if (linked) {
    const auto* n = linked->find(std::string(link.name_column));
    const std::string* current = n ? std::get_if<std::string>(n) : nullptr;
    // Going from "House" to "HOUSE" would need the shared row renamed, which would alter every
    // track linked to it, so the change is skipped. An identical name ends here too.
    if (current && same_name(*current, wanted)) return std::string(kCapitalsOnlyReason);
  }
  // Called only once every reason to skip has been ruled out, because it may insert a row that no
  // track would then use.
  const std::string id = names.reference(tx, link.table, wanted);
  rbtx::Row values;
  values.insert_or_assign(column, base::sql::Value(id));
  tx.update("djmdContent", base::sql::Value(track), values);
  return std::nullopt;
}

// Reads every applied change back from the database and throws at the first one that does not
// hold.
void check_tracks(base::sql::Database& connection, const std::vector<FieldChange>& applied) {
  for (const auto& change : applied) {
    const std::string& track = change.track;
    const std::string& field = change.field;
    const Given& value = change.value;
    bool ok = false;
    if (const auto* direct = direct_field(field)) {
      const auto rows = connection.query("SELECT " + rbtx::quote_identifier(direct->column) +
                                             " FROM djmdContent WHERE ID = ?",
                                         {base::sql::Value(track)});
      // Uses the same conversion as the write, so the cell must match in kind as well as value.
      // Anything but exactly one row for the track fails.
      ok = rows.size() == 1 && rows[0][0] == stored_form(value);
    } else if (const auto* link = link_field(field)) {
      const std::string t = rbtx::quote_identifier(link->table);
      // The join yields no row when the link is broken, the linked row is marked as deleted, or
      // its ID is not stored as text, and `ok` then stays false.
      const auto rows = connection.query("SELECT " + t + "." + rbtx::quote_identifier(link->name_column) +
                                             " FROM djmdContent JOIN " + t + " ON " + t + ".ID = djmdContent." +
                                             rbtx::quote_identifier(link->column) + " WHERE djmdContent.ID = ? AND " +
                                             t + ".rb_local_deleted = 0 AND typeof(" + t + ".ID) = 'text'",
                                         {base::sql::Value(track)});
      for (const auto& r : rows) {
        const auto* n = std::get_if<std::string>(&r[0]);
        // Compared without regard to case, since reference may have chosen an existing "House" for
        // a wanted "house".
        if (n && same_name(*n, std::get<std::string>(value))) ok = true;
      }
    }
    if (!ok) throw Mismatch(std::string(kFieldCheckFailed));
  }
}

}  // namespace detail

// Runs every refusal before the batch starts, then lets the plan apply the changes and the closing
// check read them back. One invalid change refuses the whole request, whereas a stale or vanished
// track only skips its own change.
RecordsResult edit_tracks(const std::vector<FieldChange>& changes, const LineOptions& options, const Target& target) {
  for (const auto& change : changes)
    if (auto reason = change_refusal(change)) throw WriteRefused(*reason);
  // Two changes of one field of one track would be decided one after the other and then
  // both checked against the last value: refused here rather than put back after the commit.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& change : changes) {
    // The key is the pair, so changing both title and artist of one track is allowed.
    if (!seen.emplace(change.track, change.field).second)
      throw WriteRefused("Le lot change deux fois le champ « " + change.field + " » du morceau " + change.track +
                         " : garde une seule modification par champ et par morceau.");
  }
  const auto count = static_cast<std::int64_t>(changes.size());
  check_limit(count, options.limit, MAX_LINES, "lignes");
  check_large(count, options.confirm_large);

  RecordsResult report;
  // Filled by the plan and read by the closing check, both through references, so it has to
  // outlive the call to run_batch.
  std::vector<FieldChange> applied;
  const rbbatch::Plan plan = [&changes, &report, &applied](rbtx::Tx& tx) {
    // A fresh index and cleared reports make each run of the plan start from nothing. An index
    // kept from a run that was rolled back could return IDs of rows that no longer exist.
    NameIndex names;
    report.applied.clear();
    report.skipped.clear();
    applied.clear();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (auto reason = detail::apply_change(tx, changes[i], names)) {
        // Results are reported by place in `changes`, so the caller can match each one to its
        // request.
        report.skipped.push_back({i, std::move(*reason)});
      } else {
        report.applied.push_back(i);
        applied.push_back(changes[i]);
      }
    }
    return rbbatch::Outcome{};
  };
  const Written written = run_batch(
      rbbatch::kKindTracks, plan, target,
      [&applied](base::sql::Database& connection, const rbbatch::Outcome&) { detail::check_tracks(connection, applied); });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

}  // namespace tessera::rbops
