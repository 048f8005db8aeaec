// The one reader of rekordbox's track rows (djmdContent), with the names its rows link
// to (artist, album, genre, label, key, composer, remixer) and the count of a track's live
// cue rows. A caller names the columns it needs; the reader makes the query from one table
// of columns and reads each column back by its name, so that adding a column to a reader
// is a line of that table and a read by name, never a position kept in step by hand.
// The reader holds no model: each reader of the collection builds its own from the rows.
// The table also says which columns the toolkit's rows hold, so that a column the toolkit
// reads is one line here.
// Thread-safety: a reader belongs to its connection's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"

namespace formats::rekordbox::content {

// A column of a track row. Linked names are NULL when the row links none, or when the
// linked row is missing.
enum class Column : std::uint8_t {
  kId,                // ID
  kFolderPath,        // FolderPath
  kTitle,             // Title
  kComment,           // Commnt
  kAnalysisDataPath,  // AnalysisDataPath
  kDateCreated,       // DateCreated
  kCreatedAt,         // created_at
  kStockDate,         // StockDate
  kColorId,           // ColorID
  kPlayCount,         // DJPlayCount
  kReleaseYear,       // ReleaseYear
  kTrackNo,           // TrackNo
  kLength,            // Length
  kSampleRate,        // SampleRate
  kBitRate,           // BitRate
  kFileSize,          // FileSize
  kBpm,               // BPM (hundredths of a beat per minute)
  kRating,            // Rating
  kDeleted,           // rb_local_deleted
  kServiceId,         // ServiceID
  kMasterDbId,        // MasterDBID
  kIsrc,              // ISRC
  kArtist,            // djmdArtist.Name of ArtistID
  kAlbum,             // djmdAlbum.Name of AlbumID
  kGenre,             // djmdGenre.Name of GenreID
  kLabel,             // djmdLabel.Name of LabelID
  kKey,               // djmdKey.ScaleName of KeyID
  kComposer,          // djmdArtist.Name of ComposerID
  kRemixer,           // djmdArtist.Name of RemixerID
  kCues,              // the number of the track's live djmdCue rows
};
inline constexpr std::size_t kColumnCount = static_cast<std::size_t>(Column::kCues) + 1;

// A table the track row links to by an id column; kNone for the row's own columns.
enum class Link : std::uint8_t { kNone, kArtist, kAlbum, kGenre, kLabel, kKey, kComposer, kRemixer };
inline constexpr std::size_t kLinkCount = static_cast<std::size_t>(Link::kRemixer) + 1;

// What the toolkit's master.db reader keeps of a column: nothing, its text (NULL, or the
// text SQLite gives of any other value) or its value as stored.
enum class ToolkitCell : std::uint8_t { kNone, kText, kValue };

struct Definition {
  Column column;
  std::string_view expression;  // in the query, the track row being `c`
  Link link = Link::kNone;
  ToolkitCell toolkit = ToolkitCell::kNone;
  // The djmdContent column the tables of some rekordbox versions lack, without which this
  // column cannot be read (readers then leave it out); empty: every table has it.
  std::string_view optional_source{};
};

// Every column a reader may ask for, in Column's order: the one place that says where a
// column of the rows comes from, and which ones the toolkit's rows hold.
inline constexpr std::array<Definition, kColumnCount> kColumns{{
    {Column::kId, "c.ID", Link::kNone, ToolkitCell::kText},
    {Column::kFolderPath, "c.FolderPath", Link::kNone, ToolkitCell::kText},
    {Column::kTitle, "c.Title", Link::kNone, ToolkitCell::kText},
    {Column::kComment, "c.Commnt", Link::kNone, ToolkitCell::kText},
    {Column::kAnalysisDataPath, "c.AnalysisDataPath", Link::kNone, ToolkitCell::kText},
    {Column::kDateCreated, "c.DateCreated", Link::kNone, ToolkitCell::kValue},
    {Column::kCreatedAt, "c.created_at"},
    {Column::kStockDate, "c.StockDate", Link::kNone, ToolkitCell::kValue},
    {Column::kColorId, "c.ColorID", Link::kNone, ToolkitCell::kValue},
    {Column::kPlayCount, "c.DJPlayCount", Link::kNone, ToolkitCell::kValue},
    {Column::kReleaseYear, "c.ReleaseYear", Link::kNone, ToolkitCell::kValue},
    {Column::kTrackNo, "c.TrackNo", Link::kNone, ToolkitCell::kValue},
    {Column::kLength, "c.Length", Link::kNone, ToolkitCell::kValue},
    {Column::kSampleRate, "c.SampleRate", Link::kNone, ToolkitCell::kValue},
    {Column::kBitRate, "c.BitRate", Link::kNone, ToolkitCell::kValue},
    {Column::kFileSize, "c.FileSize", Link::kNone, ToolkitCell::kValue},
    {Column::kBpm, "c.BPM", Link::kNone, ToolkitCell::kValue},
    {Column::kRating, "c.Rating", Link::kNone, ToolkitCell::kValue},
    {Column::kDeleted, "c.rb_local_deleted", Link::kNone, ToolkitCell::kValue},
    {Column::kServiceId, "c.ServiceID"},
    {Column::kMasterDbId, "c.MasterDBID"},
    {Column::kIsrc, "c.ISRC", Link::kNone, ToolkitCell::kNone, "ISRC"},
    {Column::kArtist, "ar.Name", Link::kArtist, ToolkitCell::kText},
    {Column::kAlbum, "al.Name", Link::kAlbum, ToolkitCell::kText},
    {Column::kGenre, "ge.Name", Link::kGenre, ToolkitCell::kText},
    {Column::kLabel, "la.Name", Link::kLabel, ToolkitCell::kText},
    {Column::kKey, "ke.ScaleName", Link::kKey, ToolkitCell::kText},
    {Column::kComposer, "co.Name", Link::kComposer, ToolkitCell::kText},
    {Column::kRemixer, "re.Name", Link::kRemixer, ToolkitCell::kText, "RemixerID"},
    {Column::kCues, "(SELECT count(*) FROM djmdCue q WHERE q.ContentID = c.ID AND q.rb_local_deleted = 0)"},
}};

constexpr const Definition& definition(Column column) { return kColumns[static_cast<std::size_t>(column)]; }

static_assert(
    [] {
      for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (static_cast<std::size_t>(kColumns[i].column) != i) return false;
      }
      return true;
    }(),
    "the column table follows Column's order");

inline constexpr std::size_t kToolkitColumnCount = [] {
  std::size_t n = 0;
  for (const Definition& d : kColumns) n += d.toolkit != ToolkitCell::kNone ? 1 : 0;
  return n;
}();

// The columns the toolkit's rows hold, in Column's order.
inline constexpr std::array<Column, kToolkitColumnCount> kToolkitColumns = [] {
  std::array<Column, kToolkitColumnCount> out{};
  std::size_t n = 0;
  for (const Definition& d : kColumns) {
    if (d.toolkit != ToolkitCell::kNone) out[n++] = d.column;
  }
  return out;
}();

// Which rows a reader gives, in the order the database yields them.
enum class Rows {
  kLive,          // rb_local_deleted = 0
  kLiveAnalysed,  // live rows whose AnalysisDataPath is not ''
  kEvery,         // deleted ones too
  kOne,           // the row whose ID is the reader's `id` (deleted or not)
  kLiveRange,     // live rows whose rowid lies in the reader's range, by rowid
};

// Row ids from `first` to `last`, both included.
struct RowIds {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const RowIds&) const = default;
};

// The columns of `wanted`, in its order, less those whose optional_source the library's
// djmdContent lacks (names compared without regard to ASCII case; a missing table lacks
// every one). Throws base::sql::Error.
std::vector<Column> present_columns(base::sql::Database& db, std::span<const Column> wanted);

// The query a reader of `columns` and `rows` runs, columns in the order given.
std::string query(std::initializer_list<Column> columns, Rows rows);
std::string query(std::span<const Column> columns, Rows rows);

class Reader {
 public:
  // Prepares the query of `columns` (each at most once) over `rows`; `id` is bound for
  // Rows::kOne. Throws base::sql::Error (a missing table or column).
  Reader(base::sql::Database& db, std::initializer_list<Column> columns, Rows rows = Rows::kLive,
         std::string_view id = {});
  Reader(base::sql::Database& db, std::span<const Column> columns, Rows rows = Rows::kLive, std::string_view id = {});
  // The query of `columns` over Rows::kLiveRange, `range` bound: one of the ranges that
  // connections read side by side.
  Reader(base::sql::Database& db, std::span<const Column> columns, RowIds range);

  // Moves to the next row; false after the last.
  bool step() { return statement_.step(); }

  // Where `column` lies in the statement; -1 when the reader was not asked for it.
  int at(Column column) const { return positions_[static_cast<std::size_t>(column)]; }
  // The statement, for the readers that read a column where it lies (row().column_view(at(c))).
  const base::sql::Statement& row() const { return statement_; }

  // The current row's value of `column`, which the reader must have been asked for.
  base::sql::Value value(Column column) const { return statement_.column(at(column)); }
  std::string_view view(Column column) const { return statement_.column_view(at(column)); }
  std::string text(Column column) const { return statement_.column_text(at(column)); }
  bool is_null(Column column) const { return statement_.is_null(at(column)); }
  // SQLite's own numeric readings of the value.
  double real(Column column) const { return statement_.column_double(at(column)); }
  std::int64_t integer(Column column) const { return statement_.column_int(at(column)); }
  base::sql::Statement::Kind kind(Column column) const { return statement_.column_kind(at(column)); }

 private:
  Reader(base::sql::Database& db, const Column* begin, const Column* end, Rows rows, std::string_view id,
         RowIds range = {});

  base::sql::Statement statement_;
  std::array<int, kColumnCount> positions_{};
};

}  // namespace formats::rekordbox::content
