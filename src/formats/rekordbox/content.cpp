/*
 * Turns a list of columns and a choice of rows into one SELECT over djmdContent, prepares it, and
 * remembers where each column lies so that values can be read back by column. Both query overloads
 * and all the constructors meet in query_of, which takes each expression and join from the column
 * table. The select list and the reader's positions are built by walking the same columns in the
 * same order, and that order is what ties a value to its column. A caller whose library may lack a
 * column passes its list through present_columns first, because preparing a query that names an
 * absent column fails.
 */
#include "formats/rekordbox/content.hpp"

#include <set>
#include <stdexcept>
#include <variant>

#include "base/text.hpp"

namespace formats::rekordbox::content {
namespace {

// The join of each link, by Link; the track row is `c`.
constexpr std::array<std::string_view, kLinkCount> kJoins{
    "",
    " LEFT JOIN djmdArtist ar ON ar.ID = c.ArtistID",
    " LEFT JOIN djmdAlbum al ON al.ID = c.AlbumID",
    " LEFT JOIN djmdGenre ge ON ge.ID = c.GenreID",
    " LEFT JOIN djmdLabel la ON la.ID = c.LabelID",
    " LEFT JOIN djmdKey ke ON ke.ID = c.KeyID",
    " LEFT JOIN djmdArtist co ON co.ID = c.ComposerID",
    " LEFT JOIN djmdArtist re ON re.ID = c.RemixerID",
};

// The placeholders here fix what the Reader constructor binds: one id for kOne, two row ids for
// kLiveRange, nothing for the others. A NULL AnalysisDataPath is dropped by kLiveAnalysed too,
// since in SQL a comparison with NULL is not true.
std::string_view where(Rows rows) {
  switch (rows) {
    case Rows::kLive: return " WHERE c.rb_local_deleted = 0";
    case Rows::kLiveAnalysed: return " WHERE c.rb_local_deleted = 0 AND c.AnalysisDataPath != ''";
    case Rows::kEvery: return "";
    case Rows::kOne: return " WHERE c.ID = ?";
    case Rows::kLiveRange: return " WHERE c.rb_local_deleted = 0 AND c.rowid BETWEEN ?1 AND ?2 ORDER BY c.rowid";
  }
  throw std::invalid_argument("unknown row choice");
}

std::string query_of(const Column* begin, const Column* end, Rows rows) {
  // Without a column the text would be "SELECT  FROM", which SQLite cannot parse.
  if (begin == end) throw std::invalid_argument("a track row reader needs a column");
  // Each linked table gives one column, and a column is asked for once: its join comes
  // with it.
  std::string select = "SELECT ";
  std::string joins;
  for (const Column* c = begin; c != end; ++c) {
    const Definition& d = definition(*c);
    if (c != begin) select += ", ";
    select += d.expression;
    joins += kJoins[static_cast<std::size_t>(d.link)];
  }
  // Title and artist over kLive give "SELECT c.Title, ar.Name FROM djmdContent c LEFT JOIN
  // djmdArtist ar ON ar.ID = c.ArtistID WHERE c.rb_local_deleted = 0".
  return select + " FROM djmdContent c" + joins + std::string(where(rows));
}

}  // namespace

std::vector<Column> present_columns(base::sql::Database& db, std::span<const Column> wanted) {
  std::set<std::string> names;
  for (const auto& info : db.query("PRAGMA table_info(djmdContent)")) {
    const auto* name = info.size() > 1 ? std::get_if<std::string>(&info[1]) : nullptr;
    if (name != nullptr) names.insert(base::text::lower(*name));
  }
  std::vector<Column> out;
  for (const Column c : wanted) {
    const std::string_view source = definition(c).optional_source;
    if (source.empty() || names.count(base::text::lower(source)) != 0) out.push_back(c);
  }
  return out;
}

std::string query(std::initializer_list<Column> columns, Rows rows) {
  return query_of(columns.begin(), columns.end(), rows);
}

std::string query(std::span<const Column> columns, Rows rows) {
  return query_of(columns.data(), columns.data() + columns.size(), rows);
}

Reader::Reader(base::sql::Database& db, std::initializer_list<Column> columns, Rows rows, std::string_view id)
    : Reader(db, columns.begin(), columns.end(), rows, id) {}

Reader::Reader(base::sql::Database& db, std::span<const Column> columns, Rows rows, std::string_view id)
    : Reader(db, columns.data(), columns.data() + columns.size(), rows, id) {}

Reader::Reader(base::sql::Database& db, std::span<const Column> columns, RowIds range)
    : Reader(db, columns.data(), columns.data() + columns.size(), Rows::kLiveRange, {}, range) {}

Reader::Reader(base::sql::Database& db, const Column* begin, const Column* end, Rows rows, std::string_view id,
               RowIds range)
    : statement_(db.prepare(query_of(begin, end, rows))) {
  // Zero is a real position, so "not asked for" needs a value of its own.
  positions_.fill(-1);
  int position = 0;
  for (const Column* c = begin; c != end; ++c, ++position) {
    int& at = positions_[static_cast<std::size_t>(*c)];
    if (at != -1) throw std::invalid_argument("a track row reader was asked for a column twice");
    at = position;
  }
  // SQLite numbers its parameters from 1.
  if (rows == Rows::kOne) statement_.bind(1, std::string(id));
  if (rows == Rows::kLiveRange) {
    statement_.bind(1, base::sql::Value(range.first));
    statement_.bind(2, base::sql::Value(range.last));
  }
}

}  // namespace formats::rekordbox::content
