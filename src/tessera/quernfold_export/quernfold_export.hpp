// quernfold_export (Quernfold library export): the whole rekordbox collection as one JSON
// document of the format "mirabel-bibliotheque-1" for the maker's other product: for every
// live track its identity and release facts from rekordbox, and the best tempo, key,
// energy, loudness and vocal share found in four sources (a snapshot of master.db, Mixed
// In Key's database, energy marks in comments, the sound index), each with its source, and
// the share of tracks that has each measure. Read-only: every copy lives in a private
// temporary folder "tessera_qfexport_*" that is removed whatever happens.
// Callers: the route GET /api/quernfold/export (api/quernfold_api) and the command line
// tools/quernfold.
// Thread-safety: any thread; each export works in its own temporary folder and takes no
// lock. The sound-index cache may be rewritten (build_index ignores what it cannot read).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ordered_map.hpp"
#include "base/sqlite.hpp"
#include "tessera/analysis/mik.hpp"

namespace tessera::quernfold_export {

inline constexpr std::string_view FORMAT = "mirabel-bibliotheque-1";
// rekordbox stores tempos times 100.
inline constexpr double kBpmScale = 100;
inline constexpr std::string_view kTempPrefix = "tessera_qfexport_";
inline constexpr std::string_view kFileName = "quernfold-bibliotheque.json";
inline constexpr std::string_view QUERY =
    "SELECT c.ID, c.Title, a.Name, r.Name, oa.Name, l.Name, g.Name, c.ReleaseYear, c.ReleaseDate, c.ISRC, c.BPM, "
    "k.ScaleName, c.Length, c.FolderPath, c.AnalysisDataPath, c.DJPlayCount, c.Commnt, al.Name FROM djmdContent c "
    "LEFT JOIN djmdArtist a ON a.ID = c.ArtistID LEFT JOIN djmdArtist r ON r.ID = c.RemixerID LEFT JOIN djmdArtist "
    "oa ON oa.ID = c.OrgArtistID LEFT JOIN djmdLabel l ON l.ID = c.LabelID LEFT JOIN djmdAlbum al ON al.ID = "
    "c.AlbumID LEFT JOIN djmdGenre g ON g.ID = c.GenreID LEFT JOIN djmdKey k ON k.ID = c.KeyID WHERE "
    "c.rb_local_deleted = 0";
// The measures of the coverage table, in its order.
inline constexpr std::string_view kCoverage[] = {"bpm",  "key",        "key_confidence", "energy_mik", "energy_estimate",
                                                 "lufs", "vocal_share", "label",         "year",       "isrc"};

// One track row as read by QUERY; missing values are "" and 0. Every member has an
// initializer, so designated initializers may name only a few.
struct Row {
  std::string id{};
  std::string title{};
  std::string artist{};
  std::string remixer{};
  std::string original_artist{};
  std::string label{};
  std::string genre{};  // trimmed
  std::int64_t year = 0;
  std::string release_date{};  // its first 10 characters
  std::string isrc{};          // trimmed
  double bpm = 0.0;            // beats per minute
  std::string key{};
  std::int64_t seconds = 0;
  std::string path{};
  std::string analysis{};
  std::variant<std::int64_t, std::string> plays = std::int64_t{0};  // as stored: text in rekordbox
  std::string comment{};
  std::string album{};
};

// Runs QUERY on an open, keyed connection. Throws base::sql::Error.
std::vector<Row> read_rows(base::sql::Database& db);

// The clock of the document's "exported_at": seconds since the epoch.
struct World {
  std::function<double()> clock;                       // empty: the wall clock
  std::optional<std::filesystem::path> share_root;     // empty: the share folder of the library's installation
};

// The document of `rows` with the Mixed In Key songs (by file path) and the vocal shares
// (by track id). Opens no database; resolves paths and reads the clock only.
nlohmann::ordered_json build(const std::vector<Row>& rows, const base::OrderedMap<mik::MikSong>& songs,
                             const base::OrderedMap<double>& vocal, const World& world = {});

// The exact text of a document: compact, members in order, UTF-8 unescaped, floats in
// their shortest form with a fractional part.
std::string document_text(const nlohmann::ordered_json& document);

// The export of `db` (default REKORDBOX_DB) with Mixed In Key's `mik_db` (default MIK_DB)
// and the sound-index cache `sound_cache`. Throws RekordboxUnavailable when master.db is
// missing ("Base Rekordbox introuvable : ...") or unreadable ("Base Rekordbox illisible :
// ..."); Mixed In Key's copy or read errors pass through; a failing sound index only
// leaves the vocal shares null. The temporary folder is removed in every case.
nlohmann::ordered_json export_library(const std::optional<std::filesystem::path>& db = std::nullopt,
                                      const std::optional<std::filesystem::path>& mik_db = std::nullopt,
                                      const std::optional<std::filesystem::path>& sound_cache = std::nullopt,
                                      const World& world = {});

// The command line: argv[1] (optional) the output file, "~" standing for the home folder,
// default ~/quernfold-bibliotheque.json. Writes the document (replacing the file whole),
// prints one summary line to `out`, answers 0. Errors pass through.
int main(const std::vector<std::string>& argv, std::ostream& out);

}  // namespace tessera::quernfold_export
