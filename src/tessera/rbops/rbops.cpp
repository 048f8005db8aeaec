/*
 * Holds the rules that the edit operations share: refusals checked on counts and playlist rows,
 * reads of live entries and cues through the transaction, new identifiers, and the hand-over of a
 * plan to the batch engine. An operation passes its plan to run_batch, and the helpers taking a Tx
 * are meant for use inside that plan, since they read or write through the transaction they are
 * given. Cells arrive as null, integer, real or text, so ids are bound as text and numbers are
 * read back through one tolerant conversion. No state is kept between calls.
 */
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbops/rbops_internal.hpp"

#include <algorithm>
#include <variant>

#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/secure_random.hpp"

namespace tessera::rbops {

namespace {

using rekordbox::is_null_zero_empty_or_text_zero;
using rekordbox::is_set;

// Gives none rather than a guess for what is not a whole number: 3.0 and "3" read as 3, while 3.5,
// "3.0", " 3" and "+3" give none.
std::optional<std::int64_t> as_integer(const base::sql::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) {
    if (*d == static_cast<double>(static_cast<std::int64_t>(*d))) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(v)) {
    // Eighteen characters hold at most 18 digits, below the 19-digit maximum of a signed 64-bit
    // integer, so the accumulation below cannot overflow.
    if (s->empty() || s->size() > 18) return std::nullopt;
    std::size_t start = (*s)[0] == '-' ? 1 : 0;
    // A lone "-" has no digit and would otherwise read as 0.
    if (start == s->size()) return std::nullopt;
    std::int64_t n = 0;
    for (std::size_t i = start; i < s->size(); ++i) {
      if ((*s)[i] < '0' || (*s)[i] > '9') return std::nullopt;
      n = n * 10 + ((*s)[i] - '0');
    }
    return start ? -n : n;
  }
  return std::nullopt;
}

std::int64_t integer_or_zero(const base::sql::Value& v) { return as_integer(&v).value_or(0); }

base::sql::Value text_value(std::string_view s) { return base::sql::Value(std::string(s)); }

// Packs four random bytes, first byte highest, so the whole 32-bit range can come out; free_id
// discards the values that are too low.
std::uint32_t system_draw() {
  const auto b = base::secure_random::bytes(4);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

}  // namespace

std::optional<std::string> text_of(const Given& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

Written run_batch(std::string_view kind, const rbbatch::Plan& plan, const Target& target, const rbbatch::Check& check) {
  const std::filesystem::path db = target.db.empty() ? rekordbox::REKORDBOX_DB() : target.db;
  const std::filesystem::path backup_dir = target.backup_dir.empty() ? rbwrite::BACKUP_DIR() : target.backup_dir;
  rbbatch::RunOptions options;
  options.check = check;
  options.world = target.world;
  const auto done = rbbatch::run(kind, plan, db, backup_dir, options);
  // Both members must be present as texts in the engine's answer: at() and get throw otherwise,
  // after the run has returned.
  return {done.at("sauvegarde").get<std::string>(), done.at("journal").get<std::string>()};
}

Row deleted_mark(const Row& row) {
  Row mark;
  mark.insert_or_assign("rb_local_deleted", base::sql::Value(std::int64_t{1}));
  // The mark depends on the row's current status: null, 0, "" and "0" count as unset and give
  // DELETED_FRESH, anything else DELETED.
  const bool status_set = is_set(row.find("rb_data_status"), is_null_zero_empty_or_text_zero);
  mark.insert_or_assign("rb_data_status", base::sql::Value(status_set ? rbtx::DELETED : rbtx::DELETED_FRESH));
  return mark;
}

void check_limit(std::int64_t count, std::int64_t limit, std::int64_t ceiling, std::string_view unit) {
  // The requested limit is judged before the count, so with a ceiling of 200 a limit of 201 is
  // refused even for a single line.
  if (limit > ceiling) {
    throw WriteRefused("Un lot ne dépasse jamais " + std::to_string(ceiling) + " " + std::string(unit) + ".");
  }
  if (count > limit) {
    throw WriteRefused("Ce lot compte " + std::to_string(count) + " " + std::string(unit) + " : le plafond est de " +
                       std::to_string(limit) + ".");
  }
}

void check_large(std::int64_t lines, bool confirmed) {
  // The threshold itself passes: 20 lines need no confirmation, 21 do.
  if (lines > LARGE_BATCH && !confirmed) {
    throw WriteRefused("Ce lot change " + std::to_string(lines) + " lignes : au-dessus de " +
                       std::to_string(LARGE_BATCH) + ", confirme-le expressément.");
  }
}

std::optional<std::string> playlist_refusal(const std::optional<Row>& row, std::string_view playlist_id,
                                            bool folders_allowed) {
  // The id is tested before the row, so an internal playlist gets its own refusal even when no row
  // was found.
  if (std::find(SPECIAL_PLAYLISTS.begin(), SPECIAL_PLAYLISTS.end(), playlist_id) != SPECIAL_PLAYLISTS.end()) {
    return std::string(kSpecialPlaylistRefusal);
  }
  if (!row) return std::string(kPlaylistGoneRefusal);
  if (is_set(row->find("rb_local_deleted"), is_null_zero_empty_or_text_zero)) return std::string(kPlaylistGoneRefusal);
  const auto attribute = as_integer(row->find("Attribute"));
  // An Attribute that is missing or not a whole number is refused, never taken for PLAYLIST, whose
  // value is 0.
  const bool allowed = attribute && (*attribute == PLAYLIST || (folders_allowed && *attribute == FOLDER));
  if (!allowed) return std::string(kNotOrdinaryRefusal);
  return std::nullopt;
}

std::vector<Entry> entries(Tx& tx, std::string_view playlist_id) {
  // ID breaks ties between equal TrackNo values, which keeps the order, and any renumbering built
  // on it, repeatable.
  const auto rows = tx.query(
      "SELECT ID, ContentID, TrackNo FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0 "
      "ORDER BY TrackNo, ID",
      {text_value(playlist_id)});
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({cell_text(r[0]), cell_text(r[1]), integer_or_zero(r[2])});
  return out;
}

std::int64_t renumber_entries(Tx& tx, std::string_view playlist_id) {
  std::int64_t written = 0;
  std::int64_t k = 0;
  // The entries are read in full before the first update, so the writes cannot disturb the walk.
  // Numbers 2, 5, 5 become 1, 2, 3, the two equal ones in ID order.
  for (const auto& entry : entries(tx, playlist_id)) {
    Row values;
    values.insert_or_assign("TrackNo", base::sql::Value(++k));
    // Only updates that report true are counted, but k advances for every entry.
    if (tx.update("djmdSongPlaylist", text_value(entry.id), values)) ++written;
  }
  return written;
}

std::string free_id(Tx& tx, std::string_view table, const std::set<std::string>& taken) {
  return free_id(tx, table, taken, system_draw);
}

std::string free_id(Tx& tx, std::string_view table, const std::set<std::string>& taken,
                    const std::function<std::uint32_t()>& draw) {
  for (int attempt = 0; attempt < MAX_ID_DRAWS; ++attempt) {
    const std::uint32_t value = draw();
    // A draw that is too low, in `taken` or already in the table still uses up an attempt, so the
    // loop ends after MAX_ID_DRAWS and throws.
    if (value < MIN_NEW_ID) continue;
    std::string candidate = std::to_string(value);
    if (taken.count(candidate)) continue;
    if (tx.row(table, text_value(candidate))) continue;
    return candidate;
  }
  throw WriteRefused(std::string(kNoFreeIdRefusal));
}

std::string new_uuid() {
  const std::string hex = base::secure_random::uuid4_hex();
  // Cuts the 32 hex digits into the usual 8-4-4-4-12 groups.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::vector<TrackEntry> live_entries(Tx& tx, std::string_view track_id) {
  // The join drops entries whose playlist is gone or marked deleted, even if the entry itself is
  // still live. A track held twice by one playlist gives two results.
  const auto rows = tx.query(
      "SELECT sp.ID, sp.PlaylistID, sp.TrackNo FROM djmdSongPlaylist sp "
      "JOIN djmdPlaylist p ON p.ID = sp.PlaylistID "
      "WHERE sp.ContentID = ? AND sp.rb_local_deleted = 0 AND p.rb_local_deleted = 0 "
      "ORDER BY sp.PlaylistID, sp.TrackNo",
      {text_value(track_id)});
  std::vector<TrackEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({cell_text(r[0]), cell_text(r[1]), integer_or_zero(r[2])});
  return out;
}

std::int64_t cue_count(Tx& tx, std::string_view track_id) {
  const auto cues =
      tx.query("SELECT COUNT(*) FROM djmdCue WHERE ContentID = ? AND rb_local_deleted = 0", {text_value(track_id)});
  // SUM over no rows is NULL in SQL; COALESCE turns it into 0.
  const auto summed = tx.query(
      "SELECT COALESCE(SUM(rb_cue_count), 0) FROM contentCue WHERE ContentID = ? AND rb_local_deleted = 0",
      {text_value(track_id)});
  const std::int64_t a = cues.empty() ? 0 : integer_or_zero(cues[0][0]);
  const std::int64_t b = summed.empty() ? 0 : integer_or_zero(summed[0][0]);
  // Takes the larger count instead of the sum, as the two tables may describe the same cues: 3
  // rows in djmdCue and a total of 5 in contentCue give 5.
  return std::max(a, b);
}

std::vector<std::string> attachments(Tx& tx, std::string_view track_id) {
  std::vector<std::string> out;
  // Walks the schema instead of a fixed list, so any table with a ContentID column is examined
  // unless TRANSFERRED or LEFT_IN_PLACE names it.
  for (const auto& table : tx.schema().tables()) {
    if (std::find(TRANSFERRED.begin(), TRANSFERRED.end(), table) != TRANSFERRED.end()) continue;
    if (std::find(LEFT_IN_PLACE.begin(), LEFT_IN_PLACE.end(), table) != LEFT_IN_PLACE.end()) continue;
    const auto& columns = tx.schema().columns(table);
    if (std::find(columns.begin(), columns.end(), "ContentID") == columns.end()) continue;
    // Without a deletion mark in the table, every row for the track counts as attached; filtering
    // on the absent column would make the query fail.
    const bool has_mark = std::find(columns.begin(), columns.end(), "rb_local_deleted") != columns.end();
    // The name comes from the database's own list of tables, quoted as an identifier.
    const std::string sql = "SELECT COUNT(*) FROM " + rbtx::quote_identifier(table) + " WHERE ContentID = ?" +
                            (has_mark ? " AND rb_local_deleted = 0" : "");
    const auto rows = tx.query(sql, {text_value(track_id)});
    if (!rows.empty() && integer_or_zero(rows[0][0]) != 0) out.push_back(table);
  }
  return out;
}

std::string cell_text(const base::sql::Value& value) {
  return rekordbox::cell_text(value, rekordbox::RealText::kWhole, rekordbox::BlobText::kNone);
}

}  // namespace tessera::rbops
