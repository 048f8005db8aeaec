// Synthetic Lexicon libraries: a plain SQLite main.db with the tables and columns Lexicon
// keeps, filled by the tests and benchmarks through small helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/sqlite.hpp"

namespace testing_support {

// Creates `path` (replacing nothing: the file must not exist) with Lexicon's tables and
// the Database row holding `uuid`. With `history` false the two history tables are left out.
base::sql::Database make_lexicon_db(const std::filesystem::path& path, const std::string& uuid = "lib-uuid-1",
                                       bool history = true);

// One Track row; the columns not given are null. Returns the row id.
struct LexiconTrackRow {
  std::int64_t id = 0;
  std::string title{};
  std::string artist{};
  std::string genre{};
  std::string location{};
  std::string streaming{};  // streamingService
  std::string data{};       // JSON text, null when empty
  double bpm = 0;
  std::int64_t archived = 0;
};
void add_lexicon_track(base::sql::Database& db, const LexiconTrackRow& row);

}  // namespace testing_support
