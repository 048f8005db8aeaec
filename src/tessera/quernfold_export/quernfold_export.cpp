/*
 * Turns the rekordbox collection into one JSON document by joining three inputs: track rows from a
 * database snapshot, Mixed In Key songs matched by file path, and vocal shares matched by track
 * id. export_library gathers them in that order and hands them to build, which holds the rules for
 * choosing between sources. main wraps this for the command line and puts the text on disk through
 * a sibling file. In the rows an empty text or a zero stands for a missing value, and build turns
 * most of these into null, which is what the coverage figures count.
 */
#include "tessera/quernfold_export/quernfold_export.hpp"

#include "tessera/rekordbox/installation.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <unistd.h>

#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace tessera::quernfold_export {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// SQLite stores a type per value and not per column, so the text is made from whatever type is
// found: the integer 2019 gives "2019". NULL and types not handled here give "".
std::string text_cell(const base::sql::Statement& st, int i) {
  if (st.is_null(i)) return "";
  const auto value = st.column(i);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&value)) return base::jsontext::float_repr(*d);
  return "";
}

// A real loses its fraction (2019.7 gives 2019) and text is parsed. NULL and text that is not a
// number give 0, which build reads as no value.
std::int64_t int_cell(const base::sql::Statement& st, int i) {
  const auto value = st.column(i);
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&value)) return base::text::parse_int(*s).value_or(0);
  return 0;
}

// Text is not parsed here, unlike in int_cell: it gives 0.0, as NULL does.
double real_cell(const base::sql::Statement& st, int i) {
  const auto value = st.column(i);
  if (const auto* n = std::get_if<std::int64_t>(&value)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return 0.0;
}

ordered_json text_or_null(const std::string& s) { return s.empty() ? ordered_json() : ordered_json(s); }

// The file name without its last extension, as a path's stem.
std::string stem_of(const std::string& path) {
  // Only a dot with something on both sides starts an extension: "a.b.mp3" gives "a.b", while
  // ".hidden" and "name." stay whole.
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < name.size() ? name.substr(0, dot) : name;
}

// The cast drops the fraction of a second. The offset can be fixed text because gmtime_r breaks
// the time down in UTC: 0 gives "1970-01-01T00:00:00+00:00".
std::string utc_stamp(double seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

// A private folder of the system's temporary folder, removed with everything in it when
// the guard ends, whether the export succeeded or not.
class TempFolder {
 public:
  // mkdtemp overwrites the six X in place, so it needs a writable buffer, and the string holds the
  // real folder name afterwards.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / (std::string(kTempPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw fs::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
    path_ = pattern;
  }
  // The error_code form reports a failed removal without throwing; an exception leaving a
  // destructor would end the program.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other guard still uses
  // it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// The column numbers follow the SELECT list of QUERY, so a change there must be matched here. The
// joined names are NULL when a track has no artist, label or the like, and arrive as "".
std::vector<Row> read_rows(base::sql::Database& db) {
  std::vector<Row> rows;
  auto st = db.prepare(QUERY);
  while (st.step()) {
    Row row;
    row.id = text_cell(st, 0);
    row.title = text_cell(st, 1);
    row.artist = text_cell(st, 2);
    row.remixer = text_cell(st, 3);
    row.original_artist = text_cell(st, 4);
    row.label = text_cell(st, 5);
    row.genre = base::text::strip(text_cell(st, 6));
    row.year = int_cell(st, 7);
    // Keeps the date of a longer stamp: "2021-05-03 00:00:00" gives "2021-05-03".
    row.release_date = base::text::first_code_points(text_cell(st, 8), 10);
    row.isrc = base::text::strip(text_cell(st, 9));
    // A stored 12850 becomes 128.5.
    row.bpm = real_cell(st, 10) / kBpmScale;
    row.key = text_cell(st, 11);
    row.seconds = int_cell(st, 12);
    row.path = text_cell(st, 13);
    row.analysis = text_cell(st, 14);
    // The play count as stored: rekordbox's column is text; a count that is NULL, empty or
    // zero is the number 0.
    const auto plays = st.column(15);
    // Text is kept as text, so a stored "12" reaches the document as a string and not as a number.
    if (const auto* s = std::get_if<std::string>(&plays); s && !s->empty()) {
      row.plays = *s;
    } else if (const auto* n = std::get_if<std::int64_t>(&plays)) {
      row.plays = *n;
    }
    row.comment = text_cell(st, 16);
    row.album = text_cell(st, 17);
    rows.push_back(std::move(row));
  }
  return rows;
}

ordered_json build(const std::vector<Row>& rows, const base::OrderedMap<mik::MikSong>& songs, const base::OrderedMap<double>& vocal,
                   const World& world) {
  // Holds pointers into `songs`, which outlives this call, so no song is copied.
  base::OrderedMap<const mik::MikSong*> by_path;
  for (const auto& [path, song] : songs) {
    std::string key = path;
    while (key.ends_with('/')) key.pop_back();
    // Paths that differ only by trailing slashes share one key, and the later song replaces the
    // earlier one.
    by_path.insert_or_assign(key, &song);
  }
  ordered_json tracks = ordered_json::array();
  for (const auto& row : rows) {
    const mik::MikSong* song = nullptr;
    if (!row.path.empty()) {
      // The path as written is tried first; the file system is only asked when that fails.
      if (const auto* found = by_path.find(row.path)) {
        song = *found;
      } else {
        std::error_code ec;
        // Resolves links and ".." so that two spellings of one file can meet. The weak form
        // accepts a path whose last parts do not exist, as with a file that has been moved away.
        // On an error the track simply has no song.
        const fs::path resolved = fs::weakly_canonical(fs::absolute(row.path, ec), ec);
        if (!ec) {
          if (const auto* again = by_path.find(resolved.string())) song = *again;
        }
      }
    }
    // Empty when there is no song or its key has no Camelot form; the rekordbox key is then used
    // below.
    const std::string mik_key = song && !song->key.empty() ? keydetect::camelot_of(song->key) : "";
    const std::string rb_key = keydetect::camelot_of(row.key);
    const int comment_energy = playlists::energy_from_comment(row.comment);
    // "est." in a comment, in any letter case, marks its energy as an estimate, which goes to
    // energy_estimate and not to energy_mik.
    const bool estimate = comment_energy != 0 && base::text::lower(row.comment).find("est.") != std::string::npos;
    const bool song_energy = song && song->energy != 0.0;

    ordered_json t = ordered_json::object();
    t["id"] = row.id;
    t["artist"] = row.artist;
    t["title"] = row.title;
    t["remixer"] = text_or_null(row.remixer);
    // The file stem and the album are given only for a track without an artist; otherwise both are
    // null.
    t["file_stem"] = row.artist.empty() && !row.path.empty() ? ordered_json(stem_of(row.path)) : ordered_json();
    t["album"] = row.artist.empty() ? text_or_null(row.album) : ordered_json();
    t["label"] = text_or_null(row.label);
    t["genre"] = text_or_null(row.genre);
    t["year"] = row.year != 0 ? ordered_json(row.year) : ordered_json();
    t["isrc"] = text_or_null(row.isrc);
    t["duration_s"] = row.seconds != 0 ? ordered_json(row.seconds) : ordered_json();
    t["plays"] = std::holds_alternative<std::string>(row.plays) ? ordered_json(std::get<std::string>(row.plays))
                                                                 : ordered_json(std::get<std::int64_t>(row.plays));
    // rekordbox's tempo wins over Mixed In Key's, and bpm_source is null exactly when bpm is.
    if (row.bpm != 0.0) {
      t["bpm"] = base::round_half_even(row.bpm, 2);
      t["bpm_source"] = "rekordbox";
    } else if (song && song->tempo != 0.0) {
      t["bpm"] = base::round_half_even(song->tempo, 2);
      t["bpm_source"] = "mik";
    } else {
      t["bpm"] = nullptr;
      t["bpm_source"] = nullptr;
    }
    // For the key the order is reversed: Mixed In Key comes first. A filled mik_key implies a
    // song, so reading its confidence needs no further check. The rekordbox key carries no
    // confidence.
    if (!mik_key.empty()) {
      t["key"] = mik_key;
      t["key_source"] = "mik";
      t["key_confidence"] = base::round_half_even(song->confidence, 3);
    } else {
      t["key"] = rb_key.empty() ? ordered_json() : ordered_json(rb_key);
      t["key_source"] = rb_key.empty() ? ordered_json() : ordered_json("mik_tag");
      t["key_confidence"] = nullptr;
    }
    const std::string second = song && !song->second_key.empty() ? keydetect::camelot_of(song->second_key) : "";
    t["second_key"] = text_or_null(second);
    // A song energy wins over the comment. Without one, a comment energy of 6 gives energy_mik 6,
    // or energy_estimate 6 and a null energy_mik if the comment says "est.".
    if (song_energy) {
      t["energy_mik"] = base::round_half_even(song->energy);
    } else if (comment_energy != 0 && !estimate) {
      t["energy_mik"] = comment_energy;
    } else {
      t["energy_mik"] = nullptr;
    }
    t["energy_estimate"] = comment_energy != 0 && estimate && !song_energy ? ordered_json(comment_energy) : ordered_json();
    t["lufs"] = song && song->lufs != 0.0 ? ordered_json(base::round_half_even(song->lufs, 2)) : ordered_json();
    const double* share = vocal.find(row.id);
    t["vocal_share"] = share ? ordered_json(base::round_half_even(*share, 3)) : ordered_json();
    tracks.push_back(std::move(t));
  }

  ordered_json coverage = ordered_json::object();
  // An empty collection divides by 1, which gives shares of 0.0 instead of 0/0.
  const double n = tracks.empty() ? 1.0 : static_cast<double>(tracks.size());
  for (const auto name : kCoverage) {
    std::size_t present = 0;
    // Each name in kCoverage must be a member set in the loop above, since reading an absent
    // member of a const object is undefined. With 3 filled out of 8 tracks the share is 0.375.
    for (const auto& t : tracks) present += t[std::string(name)].is_null() ? 0u : 1u;
    coverage[std::string(name)] = base::round_half_even(static_cast<double>(present) / n, 4);
  }
  const double now = world.clock ? world.clock()
                                 : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ordered_json document = ordered_json::object();
  document["format"] = FORMAT;
  document["exported_at"] = utc_stamp(now);
  // Taken before the tracks are moved into the document, after which the array would be empty.
  document["count"] = tracks.size();
  document["coverage"] = std::move(coverage);
  document["tracks"] = std::move(tracks);
  return document;
}

std::string document_text(const ordered_json& document) {
  base::jsontext::Style style;
  style.item_separator = ",";
  style.key_separator = ":";
  style.ensure_ascii = false;
  return base::jsontext::dump(document, style);
}

ordered_json export_library(const std::optional<fs::path>& db, const std::optional<fs::path>& mik_db,
                            const std::optional<fs::path>& sound_cache, const World& world) {
  // Declared first so that it is destroyed last, after the connection to the copy inside it has
  // closed.
  TempFolder folder;
  const rekordbox::Installation place = rekordbox::installation_of(db ? *db : rekordbox::REKORDBOX_DB());
  const fs::path copy = rekordbox::snapshot(place.database, folder.path() / "db");
  const std::string key = rekordbox::master_db_key();
  std::vector<Row> rows;
  try {
    // The key goes through sqlite3_key: never a statement text that holds it.
    auto conn = base::sql::Database::open(copy.string(), base::sql::OpenMode::kReadWrite);
    // The key has to be set before the first read, because SQLite cannot decode the file's pages
    // without it.
    conn.key(key);
    rows = read_rows(conn);
  } catch (const base::sql::Error& e) {
    // The SQLite error stays nested inside, so a caller can still reach the cause.
    std::throw_with_nested(rekordbox::RekordboxUnavailable(rekordbox::unreadable_library_text(e, place.database, copy)));
  }
  // Mixed In Key names files as they are here; a Wine library's drive letters are not.
  if (!place.drives.empty()) {
    // Must happen before build, which looks songs up by this path.
    for (auto& row : rows) row.path = rekordbox::track_file(row.path, place);
  }
  const auto songs = mik::read_songs(mik_db ? *mik_db : mik::MIK_DB(), folder.path() / "mik");
  base::OrderedMap<std::string> analysis;
  for (const auto& row : rows) {
    if (!row.analysis.empty()) analysis.insert_or_assign(row.id, row.analysis);
  }
  base::OrderedMap<double> vocal;
  try {
    // A share folder given in `world` takes precedence over the installation's own.
    const auto index = anlz::build_index(analysis, world.share_root ? *world.share_root : place.share, sound_cache);
    vocal = index.vocal();
  } catch (const std::exception&) {
    vocal = {};  // no vocal shares; the export goes on
  }
  return build(rows, songs, vocal, world);
}

int main(const std::vector<std::string>& argv, std::ostream& out) {
  fs::path output;
  if (argv.size() > 1) {
    std::string given = argv[1];
    // Only the "~" is replaced: "~/x.json" becomes the home folder followed by "/x.json".
    if (given.starts_with("~")) given = base::paths::home().string() + given.substr(1);
    output = given;
  } else {
    output = base::paths::home() / std::string(kFileName);
  }
  const fs::path cache = base::paths::app_support_dir() / "empreintes-sonores.npz";
  const auto document = export_library(std::nullopt, std::nullopt, cache);
  const std::string text = document_text(document);
  // Written beside the target and renamed over it: an interrupted export never leaves a
  // half-written file in place of the previous one.
  const fs::path temporary = output.string() + ".tmp-" + std::to_string(::getpid());
  {
    // The process id in the name keeps two exports running at once from writing to the same
    // temporary file. The inner block closes the stream before the rename.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    file.flush();
    // Tested after the flush, so that a full disk shows here and not after the old file has been
    // replaced.
    if (!file) {
      std::error_code ec;
      fs::remove(temporary, ec);
      throw fs::filesystem_error("write", temporary, std::make_error_code(std::errc::io_error));
    }
  }
  // Both names are in the same folder, hence on one file system, where a rename replaces the
  // target in a single step.
  fs::rename(temporary, output);
  std::string shares;
  for (const auto& [name, share] : document["coverage"].items()) {
    if (!shares.empty()) shares += ", ";
    shares += "'" + name + "': " + base::jsontext::float_repr(share.get<double>());
  }
  out << document["count"].get<std::int64_t>() << " morceaux exportés → " << output.string() << " ; couverture {"
      << shares << "}\n";
  return 0;
}

}  // namespace tessera::quernfold_export
