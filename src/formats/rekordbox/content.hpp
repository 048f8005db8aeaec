// The one reader of rekordbox's track rows (djmdContent), with the names its rows link
// to (artist, album, genre, label, key, composer, remixer) and the count of a track's live
// cue rows. A caller names the columns it needs; the reader makes the query from one table
// of columns and reads each column back by its name, so that adding a column to a reader
// is a line of that table and a read by name, never a position kept in step by hand.
// The reader holds no model: each reader of the collection builds its own from the rows.
// Thread-safety: a reader belongs to its connection's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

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
  kIsrc,              // ISRC (missing from some libraries' tables)
  kArtist,            // djmdArtist.Name of ArtistID
  kAlbum,             // djmdAlbum.Name of AlbumID
  kGenre,             // djmdGenre.Name of GenreID
  kLabel,             // djmdLabel.Name of LabelID
  kKey,               // djmdKey.ScaleName of KeyID
  kComposer,          // djmdArtist.Name of ComposerID
  kRemixer,           // djmdArtist.Name of RemixerID (missing from some libraries' tables)
  kCues,              // the number of the track's live djmdCue rows
};
inline constexpr std::size_t kColumnCount = static_cast<std::size_t>(Column::kCues) + 1;

// Which rows a reader gives, in the order the database yields them.
enum class Rows {
  kLive,          // rb_local_deleted = 0
  kLiveAnalysed,  // live rows whose AnalysisDataPath is not ''
  kEvery,         // deleted ones too
  kOne,           // the row whose ID is the reader's `id` (deleted or not)
};

// The query a reader of `columns` and `rows` runs, columns in the order given.
std::string query(std::initializer_list<Column> columns, Rows rows);

class Reader {
 public:
  // Prepares the query of `columns` (each at most once) over `rows`; `id` is bound for
  // Rows::kOne. Throws base::sql::Error (a missing table or column).
  Reader(base::sql::Database& db, std::initializer_list<Column> columns, Rows rows = Rows::kLive,
         std::string_view id = {});
  Reader(base::sql::Database& db, std::span<const Column> columns, Rows rows = Rows::kLive, std::string_view id = {});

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
  Reader(base::sql::Database& db, const Column* begin, const Column* end, Rows rows, std::string_view id);

  base::sql::Statement statement_;
  std::array<int, kColumnCount> positions_{};
};

}  // namespace formats::rekordbox::content
