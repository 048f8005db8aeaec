/*
 * Makes a rekordbox library on disk for tests: a keyed master.db with the real schema,
 * masterPlaylists6.xml, rekordbox3.settings and, on request, analysis files. The builder only
 * collects rows in its state, giving out ids and sequence numbers; its write step then fills the
 * tables in one transaction, adds the bookkeeping columns, and derives the text files from the
 * same rows. The seeded generator sits on top: it draws a collection from one random stream, feeds
 * it to a builder and returns what it planted. The order of draws and of inserted rows decides the
 * content, so moving either changes the library. Statements meant for the -wal run last, once the
 * database has been closed.
 */
#include "rekordbox_fixture.hpp"

#include "zadidevi/rekordbox/anlz.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace testing_support::rekordbox {

namespace fs = std::filesystem;
using base::sql::Database;
using base::sql::Null;
using base::sql::OpenMode;
using base::sql::Statement;

namespace {

// What a library carries when the test does not say: a plausible rekordbox 6 library on
// a Mac that never used cloud sync.
constexpr const char* kDefaultDbid = "2846193057";
constexpr const char* kDefaultDbVersion = "6000";
constexpr std::int64_t kFirstLocalUsn = 100;  // a counter that started before this library's rows
constexpr const char* kNodeIndent = "    ";

// Statuses of rb_data_status that the cloud sync writes.
constexpr std::int64_t kStatusReceived = 256;
constexpr std::int64_t kStatusDeletePending = 258;

// ---------------------------------------------------------------------------------------
// Small deterministic helpers: nothing here may depend on the clock or on addresses.

std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 14695981039346656037ull) {
  // Starting from an earlier result continues it, so uuid_for hashes library, table and id as one
  // run of text. The cast to unsigned char keeps bytes above 127, such as those of accented
  // letters, from being sign-extended where char is signed, which would change the hash there.
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// A fixed mixer of 64 bits: inputs that differ in one bit give results that look unrelated. The
// multiplications are meant to wrap, which unsigned arithmetic defines.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A version-4-shaped UUID that depends only on the library, the table and the row id, so
// that two writes of the same rows give the same bytes.
std::string uuid_for(std::string_view dbid, std::string_view table, std::string_view id) {
  // The first mask clears bits 12 to 15 and puts 4 there, so the third group starts with the
  // version digit 4. The second clears the two top bits and sets 10, so the fourth group starts
  // with 8, 9, a or b. The text is 36 characters long and fits the buffer with its terminator.
  std::uint64_t h = fnv1a(id, fnv1a(table, fnv1a(dbid)));
  const std::uint64_t hi = (splitmix(h) & 0xffffffffffff0fffull) | 0x0000000000004000ull;
  const std::uint64_t lo = (splitmix(h ^ 0x5bd1e995ull) & 0x3fffffffffffffffull) | 0x8000000000000000ull;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffull));
  return buf;
}

// Takes digits and nothing else: an empty text, a sign, a blank, a trailing letter or a number
// beyond 64 bits gives nothing. "42" gives 42, while "42x" stops before the end and is refused.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// masterPlaylists6.xml writes playlist ids in upper-case hexadecimal; the top level is "0".
std::string node_hex(const std::string& id) {
  // Both spellings of the top level end up as "0". For an ordinary id the number is written anew,
  // so "200000" becomes "30D40".
  if (id.empty() || id == "root") return "0";
  const auto v = parse_decimal(id);
  if (!v) {
    throw std::invalid_argument(
        "playlist id '" + id + "' is not a decimal number: it cannot stand in masterPlaylists6.xml (set in_xml false)");
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(*v));
  return buf;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the shifted year. For 1970-01-01 that gives y = 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A calendar date with month and day counted from 1.
struct Civil {
  int year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil. Day 0 becomes 719468, so era is 4, doe 135080, yoe 369 and doy
// 306; mp is then 10, which is January, and since the shifted year ends in February one is added
// to 1969. The result is 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), m, d};
}

// rekordbox's time stamp form: "2022-04-09 21:37:43.710 +00:00".
std::string stamp_from_millis(std::int64_t ms) {
  // The input must not be negative, since these divisions round towards zero. For 1514800000000
  // there are 17532 whole days and 35200 seconds left, which gives "2018-01-01 09:46:40.000
  // +00:00".
  const std::int64_t secs = ms / 1000;
  const std::int64_t days = secs / 86400;
  const std::int64_t rest = secs % 86400;
  const Civil c = civil_from_days(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%03lld +00:00", c.year, c.month, c.day,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60), static_cast<long long>(ms % 1000));
  return buf;
}

// The milliseconds of a rekordbox time stamp; 0 when the text has another form.
std::int64_t millis_from_stamp(std::string_view s) {
  // The fields are read at fixed positions, and the time is taken as UTC whatever follows the
  // milliseconds. A text that stops after the seconds is accepted with 0 milliseconds; a field
  // that is not all digits gives 0 for the whole.
  if (s.size() < 19) return 0;
  const auto num = [&](std::size_t pos, std::size_t len) -> std::optional<std::uint64_t> {
    return parse_decimal(s.substr(pos, len));
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return 0;
  std::int64_t ms = 0;
  if (s.size() >= 23 && s[19] == '.') {
    if (const auto frac = num(20, 3)) ms = static_cast<std::int64_t>(*frac);
  }
  const std::int64_t days =
      days_from_civil(static_cast<std::int64_t>(*y), static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  // Hours and minutes are folded into minutes before the change to milliseconds: "1970-01-02
  // 00:00:01.500" gives 1440 * 60000 + 1000 + 500 = 86401500.
  return ((days * 24 + static_cast<std::int64_t>(*h)) * 60 + static_cast<std::int64_t>(*mi)) * 60000 +
         static_cast<std::int64_t>(*se) * 1000 + ms;
}

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For references and optional texts whose absence the table shows as NULL: a track without artist
// gets an empty id from NameTable, and this turns it into a NULL ArtistID.
Cell text_or_null(const std::string& s) { return s.empty() ? Cell{Null{}} : Cell{s}; }

// Unlike text_or_null, this keeps a value that is present but empty: a year of 0 or a comment ""
// is stored as such, and only a missing value becomes NULL.
template <typename T>
Cell opt_or_null(const std::optional<T>& v) {
  return v ? Cell{*v} : Cell{Null{}};
}

// ---------------------------------------------------------------------------------------
// Writing rows: one prepared statement per table and column set, reused for every row.

struct Col {
  // Does not own its text. The names are literals or keys of a row's extra map, and both outlive
  // the insertion.
  std::string_view name;
  Cell value;
};
using Cols = std::vector<Col>;

// Replaces the value of a column already listed and appends one that is not, so no column appears
// twice in the INSERT. Since it runs last, a test's value wins over the ordinary and the
// bookkeeping columns alike, even over ID.
void apply_extra(Cols& cols, const std::map<std::string, Cell>& extra) {
  for (const auto& [name, value] : extra) {
    const auto& wanted = name;  // clang 14 lets no lambda capture a structured binding
    const auto it = std::find_if(cols.begin(), cols.end(), [&](const Col& c) { return c.name == wanted; });
    if (it != cols.end()) {
      it->value = value;
    } else {
      cols.push_back({name, value});
    }
  }
}

// The cache key is the table followed by its column names in order, such as
// "djmdColor,ID,ColorCode". A row with one extra column therefore gets a statement of its own and
// leaves the common one alone. The cached statements belong to the connection, so an Inserter has
// to go before its database is closed.
class Inserter {
 public:
  explicit Inserter(Database& db) : db_(db) {}

  void insert(std::string_view table, const Cols& cols) {
    key_.assign(table);
    for (const Col& c : cols) {
      key_ += ',';
      key_ += c.name;
    }
    auto it = cache_.find(key_);
    if (it == cache_.end()) {
      std::string sql = "INSERT INTO `" + std::string(table) + "` (";
      std::string marks;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        sql += (i != 0 ? ", `" : "`") + std::string(cols[i].name) + "`";
        marks += i != 0 ? ", ?" : "?";
      }
      sql += ") VALUES (" + marks + ")";
      it = cache_.emplace(key_, db_.prepare(sql)).first;
    }
    Statement& st = it->second;
    // Parameters are numbered from 1. Each one is bound anew for each row, so nothing of the row
    // before can remain in the reused statement.
    for (std::size_t i = 0; i < cols.size(); ++i) st.bind(static_cast<int>(i + 1), cols[i].value);
    st.step();
    st.reset();
  }

 private:
  Database& db_;
  std::string key_;
  std::unordered_map<std::string, Statement> cache_;
};

// Hands out ids of one table: given ones are kept, missing ones are the next free number.
class IdPool {
 public:
  // Numbers that were given are skipped: after "1" and "3", two rows without an id get "2" and
  // "4". The reverse does not hold. If a row without an id came first and took "1", a later row
  // that asks for "1" is refused, so rows with fixed ids should be added first.
  std::string claim(std::string id, std::string_view table) {
    if (id.empty()) {
      while (taken_.count(std::to_string(next_)) != 0) ++next_;
      id = std::to_string(next_++);
    }
    // A repeated id stops the test at the row that brings it, with the table's name, instead of
    // later when the rows are stored.
    if (!taken_.insert(id).second) {
      throw std::logic_error("rekordbox fixture: id " + id + " given twice in " + std::string(table));
    }
    return id;
  }

 private:
  std::unordered_set<std::string> taken_;
  std::int64_t next_ = 1;
};

// One row per distinct name, in the order of first use; ids numbered from 1.
class NameTable {
 public:
  // The id is the position in names_ plus one, and name_rows in write() counts on that when it
  // numbers the rows. An empty name makes no row and gives an empty id. The returned reference
  // stays valid while names are added, because an unordered_map does not move its elements.
  const std::string& id_of(const std::string& name) {
    static const std::string kNone;
    if (name.empty()) return kNone;
    auto [it, fresh] = ids_.try_emplace(name, std::string());
    if (fresh) {
      it->second = std::to_string(names_.size() + 1);
      names_.push_back(name);
    }
    return it->second;
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::unordered_map<std::string, std::string> ids_;
  std::vector<std::string> names_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("rekordbox fixture: cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes what is still buffered, so a disk that fills up at the last moment shows in
  // the state tested next.
  out.close();
  if (!out) throw std::runtime_error("rekordbox fixture: cannot write " + path.string());
}

// The statements of the real schema, one by one as the file gives them.
std::vector<std::string> schema_statements() {
  // A statement ends at a line whose last character is a semicolon, so one inside a line, as in a
  // comment, does not cut it. Blank lines are dropped and a carriage return at the end of a line
  // is removed first, otherwise it would hide the semicolon. A last statement without a semicolon
  // is kept.
  const std::string text = read_text(schema_file());
  std::vector<std::string> out;
  std::string current;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    current += current.empty() ? line : "\n" + line;
    if (line.back() == ';') {
      out.push_back(std::move(current));
      // A moved-from string may hold anything, so it is emptied before the next statement is
      // gathered.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Runs `sql` so that its changes stay in master.db-wal. SQLite folds the -wal into the
// database when its last connection closes, so both files are copied aside once the
// statements are committed (with wal_autocheckpoint=0 master.db itself is untouched by
// then) and put back after the close.
void run_in_wal(const fs::path& db_path, const std::string& key, const std::vector<std::string>& sql) {
  // The database must already be in WAL mode. write() sets it, and the mode is stored in the file,
  // so the connection opened here starts with it. Changes that an earlier call left in the -wal
  // are read along with the database, so calls add up.
  const fs::path wal = fs::path(db_path.string() + "-wal");
  const fs::path shm = fs::path(db_path.string() + "-shm");
  const fs::path kept_db = fs::path(db_path.string() + ".kept");
  const fs::path kept_wal = fs::path(db_path.string() + "-wal.kept");
  {
    Database db = Database::open(db_path.string(), OpenMode::kReadWrite);
    db.key_file(key, db_path);
    db.exec("PRAGMA wal_autocheckpoint=0");
    // Each statement commits by itself, as no transaction is open; a statement that fails throws
    // before the files are copied.
    for (const std::string& s : sql) db.exec(s);
    std::error_code none;
    if (fs::file_size(wal, none) == 0 || none) return;  // nothing was written: nothing to keep
    fs::copy_file(db_path, kept_db, fs::copy_options::overwrite_existing);
    fs::copy_file(wal, kept_wal, fs::copy_options::overwrite_existing);
  }
  // The block above has ended, so the connection is closed and its changes are folded into the
  // database. The pair copied before the close now takes its place: the database without the
  // changes and the -wal that holds them. They are put back together because each is of use only
  // with the other.
  fs::rename(kept_db, db_path);
  fs::rename(kept_wal, wal);
  // A stale index would be rebuilt anyway; without it the next opener rebuilds it from the -wal.
  std::error_code ignored;
  fs::remove(shm, ignored);
}

// The column declaration of DJPlayCount in the real schema, and in the libraries that
// hold the count as text.
constexpr std::string_view kPlayCountInteger = "`DJPlayCount` INTEGER DEFAULT NULL";
constexpr std::string_view kPlayCountText = "`DJPlayCount` VARCHAR(255) DEFAULT NULL";

// Rewrites the CREATE TABLE text that SQLite keeps, without touching a stored row: the declared
// type decides how values are converted from then on. The old declaration must be in the schema
// letter for letter. A missing table gives an empty text, so it ends in the same exception as a
// declaration that is not found.
void declare_play_count(Database& db, std::string_view from, std::string_view to) {
  const std::string sql = std::get<std::string>(
      db.scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'djmdContent'").value_or(Cell{""}));
  const auto at = sql.find(from);
  if (at == std::string::npos) throw std::runtime_error("rekordbox fixture: DJPlayCount declaration not found");
  db.exec("PRAGMA writable_schema=ON");
  db.run("UPDATE sqlite_master SET sql = ? WHERE type = 'table' AND name = 'djmdContent'",
         {sql.substr(0, at) + std::string(to) + sql.substr(at + from.size())});
  // RESET turns schema writing off and makes this connection read the schema anew.
  db.exec("PRAGMA writable_schema=RESET");
}

// The real schema declares DJPlayCount INTEGER, whose affinity turns the text "7" into the
// integer 7. Libraries that hold counts as text declare the column as text, and then every
// count is text (SQLite's integrity check refuses a column holding both kinds). Such a
// library is made here: the column is declared VARCHAR, the counts already stored become
// texts, then the given texts are stored.
void store_text_play_counts(Database& db, const std::vector<std::pair<std::string, std::string>>& counts) {
  // The declaration has to change first. While the column is INTEGER, its affinity would turn the
  // texts made by the CAST back into integers as they are stored.
  declare_play_count(db, kPlayCountInteger, kPlayCountText);
  base::sql::Transaction tx(db);
  db.exec("UPDATE djmdContent SET DJPlayCount = CAST(DJPlayCount AS TEXT) WHERE typeof(DJPlayCount) != 'text' "
          "AND DJPlayCount IS NOT NULL");
  Statement st = db.prepare("UPDATE djmdContent SET DJPlayCount = ? WHERE ID = ?");
  // The row was first stored under INTEGER affinity, which makes 7 of a text such as "07". Writing
  // the given text again brings back its exact form.
  for (const auto& [id, text] : counts) {
    st.bind(1, text).bind(2, id);
    st.step();
    st.reset();
  }
  tx.commit();
}

// rekordbox's menu items (djmdMenuItems): the browser's categories; "TRACK" is the one
// whose rb_local_usn new tracks take as ContentLink.
constexpr std::pair<std::int64_t, const char*> kMenuItems[] = {
    {128, "GENRE"},         {129, "ARTIST"},  {130, "ALBUM"},   {131, "TRACK"},    {133, "BPM"},
    {134, "RATING"},        {135, "YEAR"},    {136, "REMIXER"}, {137, "LABEL"},    {138, "ORIGINAL ARTIST"},
    {139, "KEY"},           {142, "COLOR"},   {146, "TIME"},    {147, "BITRATE"},  {148, "FILE NAME"},
    {149, "PLAYLIST"},      {152, "HISTORY"}, {153, "SEARCH"},  {160, "COMMENTS"}, {161, "DATE ADDED"},
    {162, "DJ PLAY COUNT"}, {163, "FOLDER"},  {164, "DEFAULT"}, {165, "ALPHABET"}, {170, "MATCHING"},
};

struct ColorDef {
  std::int64_t code;
  const char* name;
};
constexpr ColorDef kColors[] = {{0xF870F8, "Pink"},  {0xF80000, "Red"},  {0xF8A030, "Orange"}, {0xF8E331, "Yellow"},
                                {0x1EE000, "Green"}, {0x00C0F8, "Aqua"}, {0x0150F8, "Blue"},   {0x9808F8, "Purple"}};

// The settings that rekordbox3.settings holds in an ordinary library (cloud sync off).
const std::vector<std::pair<std::string, std::string>>& default_settings() {
  // The order here is the order of the lines in the file. write() works on a copy, so one
  // library's changes do not reach the next.
  static const std::vector<std::pair<std::string, std::string>> kDefaults = {
      {"languageLocale", "fr"},
      {"EnableLibrarySync", "0"},
      {"CloudDirectPlay", "0"},
      {"DropboxSharingPath", ""},
      {"MovedFromCloudDir", "0"},
      {"MoveOnCloudShare", "0"},
      {"CollectionAutoExportEnable", "0"},
      {"autoReExport", "0"},
      {"exportName", ""},
      {"dbConversionDevice", ""},
      {"KeyDisplayFormat", "0"},
      {"AutoAnalyze", "1"},
  };
  return kDefaults;
}

}  // namespace

// ---------------------------------------------------------------------------------------

struct LibraryBuilder::State {
  // The rows stay in the order they were added, and write() stores them in that order, so it also
  // decides their change numbers.
  std::vector<TrackRow> tracks;
  std::vector<PlaylistRow> playlists;
  std::vector<EntryRow> entries;
  std::vector<HistoryRow> histories;
  std::vector<HistoryEntryRow> history_entries;
  std::vector<CueRow> cues;
  std::vector<std::pair<std::string, std::string>> settings;  // as set, in order

  std::string db_version = kDefaultDbVersion;
  std::string dbid = kDefaultDbid;
  std::vector<std::string> more_dbids;
  // When unset, write() takes the highest change number among the rows.
  std::optional<std::int64_t> local_update_count;
  bool cloud = false;

  // One pool for each table, so the same id may be used in two different tables.
  IdPool track_ids, playlist_ids, entry_ids, history_ids, history_entry_ids, cue_ids;
  // Holds the highest number seen under each parent, given or handed out, so that the next row
  // without a number goes after it.
  std::unordered_map<std::string, std::int64_t> playlist_seq;  // by parent: highest Seq
  std::unordered_map<std::string, std::int64_t> history_seq;
  std::unordered_map<std::string, std::int64_t> entry_no;  // by playlist: highest TrackNo

  std::vector<std::string> wal_sql;
  // Set at the start of write(): it refuses a second call, and from then on then_in_wal runs
  // statements at once instead of keeping them.
  bool written = false;
};

// Nothing touches the disk before write(); until then the folder need not exist.
LibraryBuilder::LibraryBuilder(fs::path folder, std::string key)
    : folder_(std::move(folder)), key_(std::move(key)), state_(std::make_shared<State>()) {}

std::string LibraryBuilder::add_track(TrackRow row) {
  row.id = state_->track_ids.claim(std::move(row.id), "djmdContent");
  state_->tracks.push_back(std::move(row));
  return state_->tracks.back().id;
}

std::string LibraryBuilder::add_playlist(PlaylistRow row) {
  row.id = state_->playlist_ids.claim(std::move(row.id), "djmdPlaylist");
  // A given number raises the mark if it is higher and leaves it otherwise: rows without number,
  // with 5, and again without number get 1, 5 and 6. Two rows may be given the same number, as
  // that is not checked.
  std::int64_t& top = state_->playlist_seq[row.parent_id];
  if (!row.seq) row.seq = top + 1;
  top = std::max(top, *row.seq);
  state_->playlists.push_back(std::move(row));
  return state_->playlists.back().id;
}

std::string LibraryBuilder::add_entry(EntryRow row) {
  row.id = state_->entry_ids.claim(std::move(row.id), "djmdSongPlaylist");
  // Positions are counted within each playlist, and a deleted entry takes one as well.
  std::int64_t& top = state_->entry_no[row.playlist_id];
  if (!row.track_no) row.track_no = top + 1;
  top = std::max(top, *row.track_no);
  state_->entries.push_back(std::move(row));
  return state_->entries.back().id;
}

std::string LibraryBuilder::add_cue(CueRow row) {
  // Only the cue's own id is checked; the track it names is taken as given.
  row.id = state_->cue_ids.claim(std::move(row.id), "djmdCue");
  state_->cues.push_back(std::move(row));
  return state_->cues.back().id;
}

std::string LibraryBuilder::add_history(HistoryRow row) {
  row.id = state_->history_ids.claim(std::move(row.id), "djmdHistory");
  // Numbered like playlists, in a count of its own, so a folder's sets start at 1 among
  // themselves.
  std::int64_t& top = state_->history_seq[row.parent_id];
  if (!row.seq) row.seq = top + 1;
  top = std::max(top, *row.seq);
  state_->histories.push_back(std::move(row));
  return state_->histories.back().id;
}

std::string LibraryBuilder::add_history_entry(HistoryEntryRow row) {
  row.id = state_->history_entry_ids.claim(std::move(row.id), "djmdSongHistory");
  // Unlike playlist entries, plays are not numbered here: the caller sets track_no, which lets a
  // test leave gaps in a set.
  state_->history_entries.push_back(std::move(row));
  return state_->history_entries.back().id;
}

void LibraryBuilder::set_setting(const std::string& name, const std::string& value) {
  auto& s = state_->settings;
  // Setting a name again changes its value and keeps its first place. The defaults are not looked
  // at here; write() merges them.
  const auto it = std::find_if(s.begin(), s.end(), [&](const auto& p) { return p.first == name; });
  if (it != s.end()) {
    it->second = value;
  } else {
    s.emplace_back(name, value);
  }
}

void LibraryBuilder::set_db_version(std::string version) { state_->db_version = std::move(version); }
void LibraryBuilder::set_dbid(std::string dbid) { state_->dbid = std::move(dbid); }
void LibraryBuilder::add_second_property_row(std::string dbid) { state_->more_dbids.push_back(std::move(dbid)); }
// The number is stored as given, even when rows carry higher ones.
void LibraryBuilder::set_local_update_count(std::int64_t n) { state_->local_update_count = n; }
// Decides several things at once in write(): the sync marks of each row, two more tables, two more
// registry values and the default of EnableLibrarySync.
void LibraryBuilder::mark_cloud_synced(bool synced) { state_->cloud = synced; }

void LibraryBuilder::then_in_wal(std::string sql) {
  // Before write() the statement is kept and run with the others once the library exists;
  // afterwards it runs at once.
  if (state_->written) {
    run_in_wal(db_path(), key_, {std::move(sql)});
  } else {
    state_->wal_sql.push_back(std::move(sql));
  }
}

namespace {

// Everything write() needs while it fills the tables.
class TableWriter {
 public:
  TableWriter(Database& db, const std::string& dbid, bool cloud) : ins_(db), dbid_(dbid), cloud_(cloud) {}

  // The bookkeeping columns every synchronised table carries, then the row's extra
  // values over everything; keeps the highest rb_local_usn for the change counter.
  void row(std::string_view table, Cols cols, const std::string& id, const std::string& stamp, bool deleted,
           const std::map<std::string, Cell>& extra) {
    // Each row takes the next number, the first one 101, because the counter starts at 100 and is
    // raised before use. The number is spent even when an extra value replaces it in the row.
    const std::int64_t usn = ++usn_;
    cols.push_back({"UUID", uuid_for(dbid_, table, id)});
    // With sync the status is 256 for a live row and 258 for a deleted one; without sync it is 0
    // for both, and a deletion shows in rb_local_deleted alone.
    cols.push_back({"rb_data_status", std::int64_t{cloud_ ? (deleted ? kStatusDeletePending : kStatusReceived) : 0}});
    cols.push_back({"rb_local_data_status", std::int64_t{0}});
    cols.push_back({"rb_local_deleted", std::int64_t{deleted ? 1 : 0}});
    cols.push_back({"rb_local_synced", std::int64_t{cloud_ ? 1 : 0}});
    cols.push_back({"usn", cloud_ ? Cell{usn} : Cell{Null{}}});
    cols.push_back({"rb_local_usn", usn});
    cols.push_back({"created_at", stamp});
    cols.push_back({"updated_at", stamp});
    apply_extra(cols, extra);
    // Looks at the columns after the extra values went in, so a test that sets rb_local_usn to
    // 5000 raises the highest number to 5000. The running counter is not moved: the next row still
    // gets its own next number.
    for (const Col& c : cols) {
      if (c.name == "rb_local_usn" && std::holds_alternative<std::int64_t>(c.value)) {
        top_ = std::max(top_, std::get<std::int64_t>(c.value));
      }
    }
    ins_.insert(table, cols);
  }

  // For the tables that do not carry the bookkeeping columns; a row stored this way takes no
  // change number.
  void plain(std::string_view table, const Cols& cols) { ins_.insert(table, cols); }

  // The number handed to the latest row, of use right after the call that stored it.
  std::int64_t last_usn() const { return usn_; }
  // Takes the larger of the two, so the counter does not fall below a number handed out even when
  // tests lowered the values in the rows.
  std::int64_t top() const { return std::max(top_, usn_); }

 private:
  Inserter ins_;
  std::string dbid_;
  bool cloud_;
  std::int64_t usn_ = kFirstLocalUsn;
  std::int64_t top_ = 0;
};

const std::string& stamp_of(const std::map<std::string, Cell>& extra, const std::string& created_at,
                            const char* column) {
  // Only a text counts as a stamp; a NULL or a number falls back to created_at. The result refers
  // to one of the arguments and lives no longer than the row they come from.
  const auto it = extra.find(column);
  if (it != extra.end() && std::holds_alternative<std::string>(it->second)) return std::get<std::string>(it->second);
  return created_at;
}

}  // namespace

fs::path LibraryBuilder::write() {
  State& st = *state_;
  // The mark is set before any work, so a write that failed halfway cannot be tried again on the
  // same builder.
  if (st.written) throw std::logic_error("rekordbox fixture: write() called twice");
  st.written = true;

  fs::create_directories(folder_);
  // Side files of an earlier library in this folder go as well: SQLite would otherwise find a -wal
  // or a -journal beside a database it does not belong to.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    fs::remove(fs::path(db_path().string() + suffix), ignored);
  }

  // Derived from the library's id, so the same library gets the same device at each write. The sum
  // lies between 100000000 and 999999999 and has nine digits.
  const std::string device_id = std::to_string(100000000 + splitmix(fnv1a(st.dbid)) % 900000000);
  {
    Database db = Database::open(db_path().string(), OpenMode::kReadWriteCreate);
    // The salt is fixed, so the same key and the same rows lead to the same file. The key has to
    // be set before the first statement reads or writes a page.
    db.key(base::sql::process_key(key_, kFixtureSalt()));
    // A negative size counts in KiB, so this allows a cache of 64 MiB.
    db.exec("PRAGMA cache_size=-65536");
    // Schema and rows go in together: if a statement throws, the commit is not reached and none of
    // them stays. One transaction also spares a disk write for each row.
    base::sql::Transaction tx(db, base::sql::Transaction::Kind::kExclusive);
    for (const std::string& statement : schema_statements()) db.exec(statement);

    // Declared after the connection and so destroyed before it, which releases the prepared
    // statements while the database is still open.
    TableWriter w(db, st.dbid, st.cloud);
    const std::string base_stamp = kDefaultStamp;

    // The library's identity and layout version; rekordbox keeps one row.
    auto property = [&](const std::string& dbid) {
      w.plain("djmdProperty", {{"DBID", dbid},
                               {"DBVersion", st.db_version},
                               {"BaseDBDrive", std::string()},
                               {"CurrentDBDrive", std::string()},
                               {"DeviceID", device_id},
                               {"created_at", base_stamp},
                               {"updated_at", base_stamp}});
    };
    // The library's own id comes first. Further rows differ from it in DBID alone, as version and
    // device are shared.
    property(st.dbid);
    for (const std::string& dbid : st.more_dbids) property(dbid);

    w.row("djmdDevice", {{"ID", device_id}, {"MasterDBID", st.dbid}, {"Name", std::string("MacBook-Pro-DJ")}},
          device_id, base_stamp, false, {});

    std::int64_t content_link = 0;
    for (const auto& [id, name] : kMenuItems) {
      // Menu ids start at 1 for class 128, so TRACK, class 131, is "4".
      const std::string sid = std::to_string(id - 127);
      w.row("djmdMenuItems", {{"ID", sid}, {"Class", id}, {"Name", std::string(name)}}, sid, base_stamp, false, {});
      // The device row took number 101 and the three items before TRACK took 102 to 104, so
      // content_link is 105. It is read at once, since the next row moves the counter on. The
      // comparison goes through string_view because two char pointers would compare addresses.
      if (std::string_view(name) == "TRACK") content_link = w.last_usn();
    }
    // A colour's id is its place in the list, so Pink is "1" and Purple "8". No row has id "0",
    // which the generator gives to tracks without a colour.
    for (std::size_t i = 0; i < std::size(kColors); ++i) {
      const std::string sid = std::to_string(i + 1);
      w.row("djmdColor",
            {{"ID", sid},
             {"ColorCode", kColors[i].code},
             {"SortKey", std::int64_t(i + 1)},
             {"Commnt", std::string(kColors[i].name)}},
            sid, base_stamp, false, {});
    }

    // Name rows, one per distinct text, in order of first use.
    NameTable artists, genres, keys, albums, labels;
    // Maps an album's name to the artist of the first track that names it. A later track by
    // another artist does not change the entry, because try_emplace leaves an existing one alone.
    std::unordered_map<std::string, std::string> album_artist;
    // A first pass over the tracks fixes the id of each name, so the name rows can be stored
    // before the tracks that refer to them. When the tracks are written below, id_of finds each
    // name already there. Deleted tracks count too, so their names also have rows.
    for (const TrackRow& t : st.tracks) {
      const std::string& artist_id = artists.id_of(t.artist);
      genres.id_of(t.genre);
      keys.id_of(t.key_name);
      labels.id_of(t.label);
      if (!t.album.empty()) {
        albums.id_of(t.album);
        album_artist.try_emplace(t.album, artist_id);
      }
    }
    const auto name_rows = [&](std::string_view table, const char* name_col, const NameTable& names,
                               const std::string& stamp) {
      // Counting from 1 in the order of names() gives back the ids that id_of handed out; any
      // other order here would tie tracks to the wrong names.
      for (std::size_t i = 0; i < names.names().size(); ++i) {
        const std::string id = std::to_string(i + 1);
        Cols cols{{"ID", id}, {name_col, names.names()[i]}};
        if (table == "djmdKey") cols.push_back({"Seq", std::int64_t(i + 1)});
        if (table == "djmdAlbum") {
          // An album whose first track had no artist holds an empty id here and gets NULL.
          cols.push_back({"AlbumArtistID", text_or_null(album_artist[names.names()[i]])});
          cols.push_back({"Compilation", std::int64_t{0}});
        }
        w.row(table, std::move(cols), id, stamp, false, {});
      }
    };
    // This is the first track that was added, which need not be the oldest one.
    const std::string first_stamp = st.tracks.empty() ? base_stamp : st.tracks.front().created_at;
    // The order of these calls is part of the result: swapping two of them would change the change
    // numbers of their rows.
    name_rows("djmdKey", "ScaleName", keys, first_stamp);
    name_rows("djmdArtist", "Name", artists, first_stamp);
    name_rows("djmdGenre", "Name", genres, first_stamp);
    name_rows("djmdLabel", "Name", labels, first_stamp);
    name_rows("djmdAlbum", "Name", albums, first_stamp);

    std::int64_t file_no = 0;
    std::vector<std::pair<std::string, std::string>> text_counts;  // track id, DJPlayCount as text
    for (const TrackRow& t : st.tracks) {
      const std::string date = t.created_at.substr(0, 10);
      // A service id of 0 means a local file, the same as none at all.
      const bool streaming = t.service_id.has_value() && *t.service_id != 0;
      // A bit rate in kbit/s times 125 is bytes per second, so 320 kbit/s over 200 seconds gives
      // 320 * 125 * 200 = 8000000 bytes. It is worked out from the row, and no file on disk is
      // measured.
      const std::int64_t size = streaming ? 0 : t.bitrate * 125 * t.length;
      // A streaming track keeps its locator as FolderPath but has no file name. A track with no
      // analysis path counts as not analysed. A year of 0 is stored in ReleaseYear, yet
      // ReleaseDate is then NULL, while 2019 gives "2019-01-01". The file ids start at 1001.
      Cols c{
          {"ID", t.id},
          {"FolderPath", t.folder_path},
          {"FileNameL", streaming ? std::string() : file_name_of(t.folder_path)},
          {"FileNameS", std::string()},
          {"Title", t.title},
          {"ArtistID", text_or_null(artists.id_of(t.artist))},
          {"AlbumID", text_or_null(albums.id_of(t.album))},
          {"GenreID", text_or_null(genres.id_of(t.genre))},
          {"BPM", opt_or_null(t.bpm_x100)},
          {"Length", t.length},
          {"TrackNo", std::int64_t{0}},
          {"BitRate", t.bitrate},
          {"BitDepth", std::int64_t{16}},
          {"Commnt", opt_or_null(t.comment)},
          {"FileType", t.file_type},
          {"Rating", t.rating},
          {"ReleaseYear", opt_or_null(t.year)},
          {"LabelID", text_or_null(labels.id_of(t.label))},
          {"KeyID", text_or_null(keys.id_of(t.key_name))},
          {"StockDate", date},
          {"ColorID", t.color_id},
          {"DJPlayCount", t.play_count},
          {"ImagePath", std::string()},
          {"MasterDBID", st.dbid},
          {"MasterSongID", t.id},
          {"AnalysisDataPath", t.analysis_path},
          {"FileSize", size},
          {"DiscNo", std::int64_t{0}},
          {"SampleRate", std::int64_t{44100}},
          {"Analysed", std::int64_t{t.analysis_path.empty() ? 0 : 105}},
          {"ReleaseDate", t.year && *t.year > 0 ? Cell{std::to_string(*t.year) + "-01-01"} : Cell{Null{}}},
          {"DateCreated", date},
          {"ContentLink", content_link},
          {"ModifiedByRBM", std::string()},
          {"HotCueAutoLoad", std::string("on")},
          {"DeliveryControl", std::string("on")},
          {"DeliveryComment", std::string()},
          {"ISRC", std::string()},
          {"SamplerTrackInfo", std::int64_t{0}},
          {"SamplerPlayOffset", std::int64_t{0}},
          {"SamplerGain", 0.0},
          {"VideoAssociate", std::string("0")},
          {"LyricStatus", std::int64_t{0}},
          {"ServiceID", std::int64_t{t.service_id.value_or(0)}},
          {"OrgFolderPath", t.folder_path},
          {"Reserved1", std::string()},
          {"ExtInfo", std::string("null")},
          {"rb_file_id", std::to_string(1000 + ++file_no)},
          {"DeviceID", device_id},
      };
      w.row("djmdContent", std::move(c), t.id, t.created_at, t.deleted, t.extra);
      const auto given = t.extra.find("DJPlayCount");
      // The value that really went into the column, since an extra one replaces the field. Texts
      // are noted and stored later, because the column is still declared INTEGER here and would
      // turn "7" into a number.
      const Cell& count = given != t.extra.end() ? given->second : t.play_count;
      if (std::holds_alternative<std::string>(count)) text_counts.emplace_back(t.id, std::get<std::string>(count));
    }

    // The parent is stored as given and may come later in the list, or not exist at all.
    for (const PlaylistRow& p : st.playlists) {
      w.row("djmdPlaylist",
            {{"ID", p.id},
             {"Seq", opt_or_null(p.seq)},
             {"Name", p.name},
             {"Attribute", p.attribute},
             {"ParentID", p.parent_id},
             {"SmartList", text_or_null(p.smart_list)}},
            p.id, p.created_at, p.deleted, p.extra);
    }
    for (const EntryRow& e : st.entries) {
      w.row("djmdSongPlaylist",
            {{"ID", e.id},
             {"PlaylistID", e.playlist_id},
             {"ContentID", e.content_id},
             {"TrackNo", opt_or_null(e.track_no)}},
            e.id, e.created_at, e.deleted, e.extra);
    }
    for (const CueRow& c : st.cues) {
      w.row("djmdCue",
            {{"ID", c.id},
             {"ContentID", c.content_id},
             {"InMsec", opt_or_null(c.in_msec)},
             {"OutMsec", opt_or_null(c.out_msec)},
             {"Kind", c.kind},
             {"ColorTableIndex", opt_or_null(c.color_table_index)},
             {"Comment", c.comment},
             {"ActiveLoop", std::int64_t{0}}},
            c.id, c.created_at, c.deleted, c.extra);
    }
    for (const HistoryRow& h : st.histories) {
      w.row("djmdHistory",
            {{"ID", h.id},
             {"Seq", opt_or_null(h.seq)},
             {"Name", h.name},
             {"Attribute", h.attribute},
             {"ParentID", h.parent_id},
             {"DateCreated", h.date_created}},
            h.id, h.created_at, h.deleted, h.extra);
    }
    for (const HistoryEntryRow& h : st.history_entries) {
      w.row("djmdSongHistory",
            {{"ID", h.id}, {"HistoryID", h.history_id}, {"ContentID", h.content_id}, {"TrackNo", h.track_no}}, h.id,
            h.created_at, h.deleted, h.extra);
    }

    // What a library that syncs with the cloud carries besides the row marks.
    std::int64_t counter = st.local_update_count.value_or(0);
    // These rows come before the counter is read, so that it covers their change numbers too.
    if (st.cloud) {
      w.row(
          "djmdCloudProperty",
          {{"ID", std::string("1")}, {"Reserved1", std::string("SyncService")}, {"Reserved2", std::string("Dropbox")}},
          "1", base_stamp, false, {});
      w.row("cloudAgentRegistry",
            {{"ID", std::string("1")}, {"int_1", std::int64_t{1}}, {"str_1", std::string("Dropbox")}}, "1", base_stamp,
            false, {});
    }
    // Without a given count the counter is the highest number in use, so the next change gets that
    // plus one. A given count replaces it even when it is 0.
    if (!st.local_update_count) counter = w.top();
    const auto registry = [&](const char* id, std::int64_t value) {
      w.plain(
          "agentRegistry",
          {{"registry_id", std::string(id)}, {"int_1", value}, {"created_at", base_stamp}, {"updated_at", base_stamp}});
    };
    registry("localUpdateCount", counter);
    if (st.cloud) {
      // Both counts get the same value, and the time of the last sync is the library's base stamp
      // in milliseconds.
      registry("lastUpdateCount", counter);
      registry("lastSyncTime", millis_from_stamp(base_stamp));
    }
    // The commit has to come first: store_text_play_counts opens a transaction of its own, and
    // SQLite does not nest them.
    tx.commit();
    if (!text_counts.empty()) store_text_play_counts(db, text_counts);

    // rekordbox keeps its database in WAL mode; the close below folds everything into
    // master.db and removes the -wal, so the library starts clean.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // masterPlaylists6.xml: the playlist tree again, one NODE line per playlist.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MASTER_PLAYLIST Version=\"1.0.0\" AutomaticSync=\"0\">\n"
      "  <PRODUCT Name=\"rekordbox\" Version=\"6.8.5\" Company=\"AlphaTheta\"/>\n"
      "  <PLAYLISTS>\n";
  for (const PlaylistRow& p : st.playlists) {
    // Unless the row says otherwise, a live playlist gets a line and a deleted one does not. The
    // ids are converted after this test, so a playlist with an id that is not a number passes when
    // in_xml is false.
    if (!p.in_xml.value_or(!p.deleted)) continue;
    xml += kNodeIndent;
    xml += "<NODE Id=\"" + node_hex(p.id) + "\" ParentId=\"" + node_hex(p.parent_id) + "\" Attribute=\"" +
           std::to_string(p.attribute) + "\" Timestamp=\"" +
           std::to_string(millis_from_stamp(stamp_of(p.extra, p.created_at, "updated_at"))) +
           "\" Lib_Type=\"0\" CheckType=\"0\"/>\n";
  }
  xml += "  </PLAYLISTS>\n</MASTER_PLAYLIST>\n";
  write_text(xml_path(), xml);

  // rekordbox3.settings: defaults of an ordinary library, then what the test set.
  std::vector<std::pair<std::string, std::string>> settings = default_settings();
  // Applied before the test's own settings, so that an explicit EnableLibrarySync still wins.
  if (st.cloud) {
    for (auto& [name, value] : settings) {
      if (name == "EnableLibrarySync") value = "1";
    }
  }
  // A known name keeps its line and changes value; a new one goes to the end in the order it was
  // set.
  for (const auto& [name, value] : st.settings) {
    const auto& wanted = name;  // clang 14 lets no lambda capture a structured binding
    const auto it = std::find_if(settings.begin(), settings.end(), [&](const auto& p) { return p.first == wanted; });
    if (it != settings.end()) {
      it->second = value;
    } else {
      settings.emplace_back(name, value);
    }
  }
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
  for (const auto& [name, value] : settings) text += "  <VALUE name=\"" + name + "\" val=\"" + value + "\"/>\n";
  text += "</PROPERTIES>\n";
  write_text(settings_path(), text);

  // Runs after the block that held the connection, as run_in_wal needs to be the last one to close
  // the database.
  if (!st.wal_sql.empty()) run_in_wal(db_path(), key_, st.wal_sql);
  return db_path();
}

fs::path schema_file() { return TESSERA_REKORDBOX_SCHEMA; }

fs::path write_analysis_file(const fs::path& share, const std::string& analysis_path,
                             const std::vector<zadidevi::TempoMarker>& grid, double duration_ms) {
  namespace anlz = zadidevi::rekordbox::anlz;
  // The stored path starts with a slash, and joining an absolute path to share would drop share
  // altogether. So leading slashes of both kinds are cut, and
  // "/PIONEER/USBANLZ/P001/0000ABCD/ANLZ0000.DAT" lands under share/PIONEER. A path of slashes
  // alone leaves an empty rest.
  const std::size_t first = analysis_path.find_first_not_of("/\\");
  const fs::path file = share / analysis_path.substr(first == std::string::npos ? analysis_path.size() : first);
  anlz::AnlzFile contents;
  // The audio path inside the file is made from the folder's name: for a file in 0000ABCD it is
  // "/Contents/0000ABCD.mp3". It does not have to match the FolderPath of the track.
  contents.sections.push_back(anlz::ppth("/Contents/" + file.parent_path().filename().string() + ".mp3"));
  // Without markers the whole section is left out, which makes a readable file that has no grid.
  if (!grid.empty()) contents.sections.push_back(anlz::pqtz(grid, duration_ms));
  fs::create_directories(file.parent_path());
  write_text(file, contents.to_bytes());
  return file;
}

// Sixteen fixed bytes in place of random ones; changing one of them changes the bytes of each
// library written here.
const base::sql::CipherSalt& kFixtureSalt() {
  static const base::sql::CipherSalt salt = {'t', 'e', 's', 's', 'e', 'r', 'a', '-', 'f', 'i', 'x', 't', 'u', 'r', 'e', 's'};
  return salt;
}

// The connection can write, so closing it as the last one folds a -wal into master.db. A test that
// needs the changes to stay beside the database must not open it this way first.
Database open_library(const fs::path& db, const std::string& key) {
  Database conn = Database::open(db.string(), OpenMode::kReadWrite);
  conn.key_file(key, db);
  return conn;
}

// ---------------------------------------------------------------------------------------
// The seeded generator.

namespace {

// Word lists for plausible names; a few carry accents, blanks or case twins on purpose.
constexpr const char* kFirstNames[] = {"Léa",   "Marc",  "Nina", "Yann", "Sofia", "Karim", "Jules",
                                       "Anouk", "Théo",  "Maya", "Iris", "Omar",  "Chloé", "Bastien",
                                       "Zoé",   "Malik", "Inès", "Hugo", "Sacha", "Elsa"};
constexpr const char* kLastNames[] = {"Moreau",    "Dubois", "Lefèvre", "Garnier", "Rousseau", "Faure",
                                      "Mercier",   "Blanc",  "Girard",  "Bonnet",  "Lambert",  "Fontaine",
                                      "Chevalier", "Roux",   "Perrin",  "Vidal"};
constexpr const char* kAliases[] = {"DJ Kobalt",     "Nuit Blanche", "Les Machines",  "Sillon",
                                    "Polaroid Club", "Marée Basse",  "Hexagone",      "Velours",
                                    "Kilomètre",     "Orage Sonore", "Disco Sauvage", "Lune Rousse"};
constexpr const char* kTitleA[] = {"Midnight", "Golden", "Velvet", "Electric", "Lost",    "Silent",
                                   "Neon",     "Deep",   "Solar",  "Paper",    "Crystal", "Wild",
                                   "Slow",     "Hidden", "Nuit",   "Rêve",     "Café",    "Lumière"};
constexpr const char* kTitleB[] = {"Groove", "Dreams", "Signal", "Horizon", "Motion", "Garden",
                                   "Runner", "Tide",   "Pulse",  "Memory",  "Avenue", "Fever",
                                   "Mirage", "Orbit",  "Ritual", "Waves",   "d'Été",  "Électrique"};
// Three of the eight are empty, so three titles in eight carry no suffix on average.
constexpr const char* kMixes[] = {
    "", "", "", " (Extended Mix)", " (Original Mix)", " (Dub)", " (Remix)", " (Radio Edit)"};
// The weight is a share of the sum over the list, and both tempo bounds are whole BPM that can be
// drawn themselves.
struct GenreDef {
  const char* name;
  int weight;
  int bpm_low;
  int bpm_high;
};
// The weights add up to 137, so House is drawn 30 times in 137. The names that differ from another
// by case or a blank are separate rows in djmdGenre, because NameTable compares texts exactly.
constexpr GenreDef kGenres[] = {
    {"House", 30, 118, 126},         {"house", 4, 118, 126},   {"Deep House", 14, 115, 123},
    {"Deep House ", 2, 115, 123},    {"Techno", 18, 125, 140}, {" Techno", 2, 125, 140},
    {"Tech House", 14, 122, 128},    {"Disco", 8, 110, 124},   {"Nu Disco", 6, 112, 122},
    {"Afro House", 6, 118, 124},     {"Minimal", 4, 122, 128}, {"Drum & Bass", 5, 170, 176},
    {"Hip-Hop", 5, 85, 100},         {"Funk", 4, 98, 115},     {"Électro", 4, 120, 130},
    {"Melodic Techno", 6, 120, 126}, {"Garage", 3, 128, 134},  {"Ambient", 2, 70, 100},
};
// The last four of the 28 are in another notation, so about one key in seven comes from them.
constexpr const char* kKeys[] = {"Am", "Em", "Bm", "F#m", "C#m", "G#m", "D#m", "Bbm", "Fm", "Cm",
                                 "Gm", "Dm", "C",  "G",   "D",   "A",   "E",   "B",   "F#", "Db",
                                 "Ab", "Eb", "Bb", "F",   "8A",  "5A",  "11B", "4A"};
constexpr const char* kLabels[] = {"Pont Neuf Records", "Marée Basse Musique", "Label Kobalt",
                                   "Velours Records",   "Circuit Fermé",       "Hexagone Disques",
                                   "Sillon Noir",       "Polaroid Musique",    "Nuits Longues"};
constexpr const char* kComments[] = {
    "Energy 7 est.", "Energy 6",  "Energy 8 est. - peak", "Energy 5 est.", "Energy 9", "Acheté sur Bandcamp", "",
    "warm-up",       "Vinyl rip", "à jouer tard"};
constexpr const char* kFolderNames[] = {"Sets",  "Genres",  "Archives", "Mariages",        "Clubs",
                                        "Radio", "Warm-up", "Afters",   "Soirées privées", "Vinyles"};
constexpr const char* kPlaylistNames[] = {"Peak time",
                                          "Warm-up",
                                          "Closing",
                                          "Deep",
                                          "Disco classics",
                                          "Nouveautés",
                                          "Favoris",
                                          "À trier",
                                          "Été",
                                          "Hiver",
                                          "Rooftop",
                                          "Before",
                                          "After",
                                          "Mariage Julie & Marc",
                                          "Radio show",
                                          "Tech house bangers",
                                          "Chill",
                                          "Bar à vins"};
struct FileKind {
  const char* ext;
  std::int64_t type;
  int weight;
};
// These weights add up to 100 and can be read as percentages.
constexpr FileKind kFileKinds[] = {
    {".mp3", 1, 60}, {".m4a", 4, 10}, {".flac", 5, 14}, {".wav", 11, 8}, {".aiff", 12, 8}};
// The streaming service the generator's streaming tracks come from: rekordbox keeps a
// "service:tracks:number" locator as FolderPath, a non-zero ServiceID and no file type.
constexpr const char* kStreamPrefix = "soundcloud:tracks:";
constexpr std::int64_t kStreamServiceId = 4;
constexpr std::int64_t kStreamFileType = 0;

// Millisecond bounds of the generated library's life: tracks added from 2018 to 2024.
constexpr std::int64_t kLibraryStartMs = 1514800000000;  // 2018-01-01
constexpr std::int64_t kLibraryEndMs = 1735600000000;    // 2024-12-31

// The standard fixes the numbers that mt19937_64 gives for a seed, but not those of its
// distributions. The ranges are therefore made by hand here, so that a seed means the same library
// with each standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t next() { return gen_(); }
  // In [0, n); the bias of a 64-bit modulo is far below what a fixture could notice.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : gen_() % n; }
  // Both ends can be drawn: between(1, 8) is 1 plus a number from 0 to 7. The upper bound must not
  // lie below the lower one.
  std::int64_t between(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1))); }
  // Takes one draw whatever p is. Where an option stands before it with &&, a switched-off option
  // takes none, so switching it on changes the draws that follow.
  bool percent(int p) { return below(100) < static_cast<std::uint64_t>(p); }
  template <typename T, std::size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }
  // The list must not be empty: below(0) gives 0, and there would be no element 0.
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::mt19937_64 gen_;
};

// rekordbox 6 numbers its rows with random ids of up to ten digits.
class RandomIds {
 public:
  // Draws from the generator's own stream, so each id moves that stream on. One object serves the
  // tables of a library, which makes these ids distinct across tables as well.
  explicit RandomIds(Rng& rng) : rng_(rng) {}
  std::string next() {
    for (;;) {
      // The ids lie between 10000000 and 4209999999.
      const std::uint64_t v = 10000000 + rng_.below(4200000000ull);
      if (v == 100000 || v == 200000) continue;
      std::string id = std::to_string(v);
      // A number that came up before is thrown away and another is drawn.
      if (used_.insert(id).second) return id;
    }
  }

 private:
  Rng& rng_;
  std::unordered_set<std::string> used_;
};

// Walks the list and takes each weight off r until r falls inside one. With kGenres and r = 35,
// House leaves 5, house leaves 1, and 1 is below 14, so Deep House is taken. The weights must add
// up to more than 0.
template <std::size_t N, typename T>
const T& weighted(Rng& rng, const T (&items)[N]) {
  int total = 0;
  for (const T& i : items) total += i.weight;
  int r = static_cast<int>(rng.below(static_cast<std::uint64_t>(total)));
  for (const T& i : items) {
    if (r < i.weight) return i;
    r -= i.weight;
  }
  return items[N - 1];
}

// The first use keeps the plain name and later ones get a number: "Deep", "Deep 2", "Deep 3".
// Folders and playlists share one count, so a playlist "Warm-up" that follows a folder of that
// name becomes "Warm-up 2".
std::string unique_name(std::map<std::string, int>& seen, const std::string& base) {
  const int n = ++seen[base];
  return n == 1 ? base : base + " " + std::to_string(n);
}

}  // namespace

// The same options and folder give the same rows. A draw added in the middle changes what is drawn
// after it, so something new that should leave existing libraries alone belongs at the end, with a
// stream of its own, as the planted copies have.
GeneratedLibrary generate_library(const fs::path& folder, const GenerateOptions& o) {
  Rng rng(o.seed);
  RandomIds ids(rng);
  LibraryBuilder b(folder, o.key);
  // Ten digits, from 1000000000 to 3999999999.
  b.set_dbid(std::to_string(1000000000 + rng.below(3000000000ull)));

  GeneratedLibrary out;
  out.db = b.db_path();
  out.xml = b.xml_path();
  out.settings = b.settings_path();
  if (o.missing_files) out.music_folder = folder / "Musique";

  // Name pools, sized with the library. Draws that make one text are taken one statement
  // at a time, last piece first (the order the libraries have always been drawn in): in one
  // expression their order would be the compiler's choice, and the library another with clang.
  std::vector<std::string> artists;
  // One artist for six tracks, so 600 tracks share 100 of them, and at least six, so that picking
  // one works for a tiny library too.
  const int artist_count = std::max(6, o.tracks / 6);
  const auto person = [&]() {
    const std::string last = rng.pick(kLastNames);
    const std::string first = rng.pick(kFirstNames);
    return first + " " + last;
  };
  for (int i = 0; i < artist_count; ++i) {
    // Two in ten are aliases, five in ten a single person, two in ten a pair joined by "&" and one
    // in ten a "feat." pair. The same name may come up twice; it is then simply picked more often.
    const int kind = static_cast<int>(rng.below(10));
    if (kind < 2) {
      artists.push_back(rng.pick(kAliases));
    } else if (kind < 7) {
      artists.push_back(person());
    } else {
      const std::string second = person();
      const std::string first = person();
      artists.push_back(first + (kind == 9 ? " feat. " : " & ") + second);
    }
  }
  std::vector<std::string> albums;
  // About half are EPs and half compilations of a year. Equal names may be drawn, and NameTable
  // makes one album row of them.
  for (int i = 0, n = std::max(3, o.tracks / 12); i < n; ++i) {
    if (rng.percent(50)) {
      const std::string second = rng.pick(kTitleB);
      const std::string first = rng.pick(kTitleA);
      albums.push_back(first + " " + second + " EP");
    } else {
      albums.push_back("Compilation " + std::to_string(rng.between(2005, 2024)));
    }
  }

  // Tracks: mostly local files, added over the years in id-random order.
  const int total_tracks = std::max(0, o.tracks);
  std::set<std::string> paths;
  std::vector<std::string> all_track_ids;
  std::vector<std::string> deleted_tracks;
  std::vector<std::pair<fs::path, std::string>> files_to_make;
  // What the analysis files need of a track, copied because the row itself is moved into the
  // builder.
  struct Analysed {
    std::string id, path;
    std::optional<std::int64_t> bpm_x100;
    std::int64_t length;
  };
  std::vector<Analysed> analysed;  // live tracks with an analysis path
  std::vector<std::pair<std::string, std::int64_t>> live_lengths;
  int text_counts = 0, streams = 0, missing = 0;
  std::vector<TrackRow> copyable;  // live local tracks, kept only when copies are planted
  for (int i = 0; i < total_tracks; ++i) {
    TrackRow t;
    t.id = ids.next();
    {
      const std::string mix = rng.pick(kMixes);
      const std::string second = rng.pick(kTitleB);
      const std::string first = rng.pick(kTitleA);
      t.title = first + " " + second + mix;
    }
    // On average 3 in 100 tracks lack an artist, 5 a genre, 8 a key, 45 an album and 30 a label. A
    // field left empty takes no second draw.
    if (!rng.percent(3)) t.artist = rng.pick(artists);
    const GenreDef& genre = weighted(rng, kGenres);
    if (!rng.percent(5)) t.genre = genre.name;
    if (!rng.percent(8)) t.key_name = rng.pick(kKeys);
    if (rng.percent(55)) t.album = rng.pick(albums);
    if (rng.percent(70)) t.label = rng.pick(kLabels);
    // Tempos lie on quarter steps of a BPM, in hundredths: for 118 to 126 the draw is 0 to 32,
    // giving 11800 to 12600. One track in a hundred gets 0.
    t.bpm_x100 = rng.percent(1) ? 0 : genre.bpm_low * 100 + rng.between(0, (genre.bpm_high - genre.bpm_low) * 4) * 25;
    t.year = rng.percent(6) ? 0 : rng.between(1995, 2024);
    // One in ten has no comment at all, 35 in a hundred take one from the list, which holds an
    // empty text too, and the rest have an empty text. NULL and empty are kept apart in the table.
    const int c = static_cast<int>(rng.below(100));
    if (c < 10) {
      t.comment = std::nullopt;
    } else if (c < 45) {
      t.comment = std::string(rng.pick(kComments));
    } else {
      t.comment = std::string();
    }
    const FileKind& kind = weighted(rng, kFileKinds);
    t.file_type = kind.type;
    // MP3 files have 320 kbit/s in four cases of five and 256 otherwise, and FLAC lies between 900
    // and 1400. The two uncompressed kinds get 1411, which is 44100 * 16 * 2 bits per second.
    t.bitrate = kind.type == 1   ? (rng.percent(80) ? 320 : 256)
                : kind.type == 4 ? 256
                : kind.type == 5 ? 900 + rng.between(0, 500)
                                 : 1411;
    t.length = rng.between(150, 540);
    t.rating = rng.percent(20) ? rng.between(1, 5) : 0;
    t.color_id = rng.percent(15) ? std::to_string(rng.between(1, 8)) : "0";
    const std::int64_t plays = rng.percent(40) ? 0 : rng.between(1, 40);
    // Chance alone could leave a small library without such a track. The last one is therefore
    // forced when none came before, so the option has an effect as soon as there is one track. The
    // options below use the same device.
    const bool as_text = o.text_play_counts && (rng.percent(12) || (i == total_tracks - 1 && text_counts == 0));
    if (as_text) {
      ++text_counts;
      t.play_count = std::to_string(plays);
    } else {
      t.play_count = plays;
    }
    // The period is cut into equal slots, one for each track, and the time is drawn inside the
    // slot, so later tracks are newer. With 1000 tracks a slot is 220800000 ms, a little over two
    // and a half days.
    const std::int64_t span = (kLibraryEndMs - kLibraryStartMs) / std::max(1, total_tracks);
    t.created_at =
        stamp_from_millis(kLibraryStartMs + span * i + static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(std::max<std::int64_t>(span, 1)))));
    if (!rng.percent(5)) {
      char buf[64];
      const auto leaf = static_cast<unsigned>(rng.next() & 0xffffffffu);
      const auto bucket = static_cast<unsigned>(rng.below(0x1000));
      std::snprintf(buf, sizeof buf, "/PIONEER/USBANLZ/P%03X/%08X/ANLZ0000.DAT", bucket, leaf);
      t.analysis_path = buf;
    }
    // Goes through the extra values, as write() otherwise stores 44100 for each track.
    if (rng.percent(10)) t.extra["SampleRate"] = std::int64_t{48000};
    // The second track is forced to be deleted if the first was not, so a library of two tracks
    // already has a deleted one.
    t.deleted = o.deleted_rows && (rng.percent(4) || (i == 1 && deleted_tracks.empty()));

    const bool stream = o.streaming_tracks && (rng.percent(6) || (i == total_tracks - 1 && streams == 0));
    if (stream) {
      ++streams;
      // The kind and bit rate drawn above are replaced. The service id is what makes write() leave
      // out file name and size.
      t.folder_path = kStreamPrefix + std::to_string(100000000 + rng.below(900000000));
      t.service_id = kStreamServiceId;
      t.file_type = kStreamFileType;
      t.bitrate = 128;
    } else {
      const std::string dir = t.artist.empty() ? "Inconnu" : t.artist;
      const std::string root = o.missing_files ? out.music_folder.string() : "/Users/dj/Music";
      std::string path = root + "/" + dir + "/" + t.title + kind.ext;
      // A path already in use gets a number before the extension, starting at 2, until one is
      // free: "Title.mp3", then "Title 2.mp3".
      for (int n = 2; !paths.insert(path).second; ++n) {
        path = root + "/" + dir + "/" + t.title + " " + std::to_string(n) + kind.ext;
      }
      t.folder_path = path;
      if (o.missing_files) {
        // Only live tracks are left without a file; a deleted local one still gets its file.
        const bool gone = !t.deleted && (rng.percent(8) || (i == total_tracks - 1 && missing == 0));
        if (gone) {
          ++missing;
        } else {
          // The track's id makes the content of each file different. The files are written further
          // down, after the loop.
          files_to_make.emplace_back(fs::path(path), "ID3" + t.id);
        }
      }
    }
    all_track_ids.push_back(t.id);
    (t.deleted ? deleted_tracks : out.track_ids).push_back(t.id);
    // The copies are made while the row is still whole, as it is moved into the builder a few
    // lines below.
    if (!t.deleted && !stream && o.duplicate_percent > 0) copyable.push_back(t);
    if (!t.deleted) {
      live_lengths.emplace_back(t.id, t.length);
      if (!t.analysis_path.empty()) analysed.push_back({t.id, t.analysis_path, t.bpm_x100, t.length});
    }
    b.add_track(std::move(t));
  }

  // Cue rows: hot cues on the eight slots' kinds, memory cues and loops, a few deleted.
  if (o.cues_per_track > 0) {
    constexpr std::int64_t kHotKinds[] = {1, 2, 3, 5, 6, 7, 8, 9};
    constexpr const char* kCueNames[] = {"", "", "Drop", "Break", "Vocal", "Intro"};
    bool unusable_made = false;
    for (const auto& [id, length] : live_lengths) {
      int usable = 0;
      for (int k = 0; k < o.cues_per_track; ++k) {
        CueRow c;
        c.id = ids.next();
        c.content_id = id;
        c.in_msec = rng.between(0, std::max<std::int64_t>(1, length) * 1000);
        const int shape = k % 3;
        // The shapes repeat every three cues: a hot cue, a memory cue with kind 0, then a hot cue
        // with an end. The slot moves on after three, so k = 0, 1, 2, 3 give the kinds 1, 0, 1, 2.
        c.kind = shape == 1 ? 0 : kHotKinds[(k / 3) % 8];
        // Loops last between 500 and 8000 ms.
        if (shape == 2) c.out_msec = *c.in_msec + rng.between(1, 16) * 500;
        if (c.kind != 0) c.color_table_index = rng.between(0, 16);
        c.comment = rng.pick(kCueNames);
        c.deleted = o.deleted_rows && rng.percent(3);
        // The first live cue of the library loses its position, once, and only when deleted rows
        // are asked for. Its kind and a possible end stay as drawn.
        if (o.deleted_rows && !unusable_made && !c.deleted) {
          c.in_msec = -1;  // a cue without a usable position
          unusable_made = true;
        }
        // Counts what a reader should find: cues that are not deleted and have a position of 0 or
        // more. The count is kept for a track even when it comes to 0.
        if (!c.deleted && c.in_msec && *c.in_msec >= 0) ++usable;
        b.add_cue(std::move(c));
      }
      out.cues[id] = usable;
    }
  }

  // Analysis files with a constant grid at each track's tempo.
  out.share = folder / "share";
  if (o.analysis_files) {
    for (std::size_t i = 0; i < analysed.size(); ++i) {
      const Analysed& a = analysed[i];
      const double bpm = static_cast<double>(a.bpm_x100.value_or(0)) / 100.0;
      std::vector<zadidevi::TempoMarker> grid;
      // One marker is enough for a constant tempo, and a track with tempo 0 gets none. The draw is
      // made before the broken cases below, so broken_analysis does not shift the stream.
      if (bpm > 0) grid.emplace_back(static_cast<double>(rng.between(0, 400)), bpm, 1);
      // The first analysed track has no file, and the second gets one that cannot be read; both
      // are listed as unreadable. The third gets a proper file without a grid and is recorded in
      // grids with an empty one.
      if (o.broken_analysis && i == 0) {
        out.unreadable_analysis.push_back(a.id);  // never written
        continue;
      }
      if (o.broken_analysis && i == 1) {
        // Cuts the leading slashes as write_analysis_file does, so the bad file stands where the
        // good one would.
        const std::size_t first = a.path.find_first_not_of("/\\");
        const fs::path file = out.share / a.path.substr(first == std::string::npos ? a.path.size() : first);
        fs::create_directories(file.parent_path());
        write_text(file, "not an analysis file");
        out.unreadable_analysis.push_back(a.id);
        continue;
      }
      if (o.broken_analysis && i == 2) grid.clear();
      write_analysis_file(out.share, a.path, grid, static_cast<double>(a.length) * 1000.0);
      out.grids[a.id] = grid;
    }
  }
  // A played track that left the collection, even when no other row is deleted.
  if (o.history_breaks && deleted_tracks.empty()) {
    TrackRow t;
    t.id = ids.next();
    t.title = "Morceau retiré";
    t.artist = rng.pick(artists);
    t.folder_path = "/Users/dj/Music/Inconnu/Morceau retiré.mp3";
    t.created_at = stamp_from_millis(kLibraryStartMs);
    t.deleted = true;
    // Noted for the histories alone. It is not added to all_track_ids, so no playlist entry is
    // drawn for it.
    deleted_tracks.push_back(t.id);
    b.add_track(std::move(t));
  }
  for (const auto& [path, content] : files_to_make) {
    fs::create_directories(path.parent_path());
    write_text(path, content);
  }

  // Folders, then playlists spread over them and the top level.
  std::map<std::string, int> names_seen;
  // Folders, playlists and their entries date from between 200 and 50 days before the end of the
  // library's period.
  const std::int64_t tree_ms = kLibraryEndMs - 86400000LL * 200;
  const auto tree_stamp = [&]() {
    return stamp_from_millis(tree_ms + static_cast<std::int64_t>(rng.below(86400000LL * 150)));
  };
  for (int i = 0; i < std::max(0, o.folders); ++i) {
    PlaylistRow f;
    f.id = ids.next();
    f.name = unique_name(names_seen, rng.pick(kFolderNames));
    f.attribute = 1;
    // The parent is picked among the folders made before, so these folders cannot form a loop. The
    // first one stays at the top, which also keeps pick from an empty list.
    if (i > 0 && rng.percent(30)) f.parent_id = rng.pick(out.folder_ids);
    f.created_at = tree_stamp();
    out.folder_ids.push_back(b.add_playlist(std::move(f)));
  }
  std::vector<std::string> ordinary;  // live and deleted, the entries' targets
  std::vector<std::string> deleted_playlists;
  for (int i = 0; i < std::max(0, o.playlists); ++i) {
    PlaylistRow p;
    p.id = ids.next();
    p.name = unique_name(names_seen, rng.pick(kPlaylistNames));
    // About a quarter of the playlists stay at the top level, and all of them do when there are no
    // folders.
    if (!out.folder_ids.empty() && !rng.percent(25)) p.parent_id = rng.pick(out.folder_ids);
    p.created_at = tree_stamp();
    p.deleted = o.deleted_rows && o.playlists > 1 && (rng.percent(5) || (i == 1 && deleted_playlists.empty()));
    ordinary.push_back(p.id);
    (p.deleted ? deleted_playlists : out.playlist_ids).push_back(p.id);
    b.add_playlist(std::move(p));
  }

  // Entries: each playlist holds distinct tracks; deleted tracks may stay in playlists.
  std::map<std::string, std::vector<std::string>> members;
  if (!ordinary.empty() && !all_track_ids.empty()) {
    std::vector<int> sizes(ordinary.size(), 0);
    // The entries are dealt one by one to random playlists, so the sizes vary and add up to the
    // number asked for.
    for (int i = 0; i < std::max(0, o.entries); ++i) ++sizes[rng.below(ordinary.size())];
    for (std::size_t p = 0; p < ordinary.size(); ++p) {
      // A playlist cannot hold more distinct tracks than there are. This bound also makes the loop
      // below end, since it draws until it has n different ones; a small library may thus have
      // fewer entries than asked for.
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(sizes[p]), all_track_ids.size());
      std::unordered_set<std::size_t> chosen;
      std::vector<std::string>& list = members[ordinary[p]];
      while (list.size() < n) {
        const std::size_t t = rng.below(all_track_ids.size());
        if (chosen.insert(t).second) list.push_back(all_track_ids[t]);
      }
      const std::string stamp = tree_stamp();
      for (std::size_t k = 0; k < list.size(); ++k) {
        EntryRow e;
        e.id = ids.next();
        e.playlist_id = ordinary[p];
        e.content_id = list[k];
        e.created_at = stamp;
        // The very first entry is forced to be deleted. The entries have no number here, so the
        // builder numbers them in this order, and a deleted one keeps its place in the count.
        e.deleted = o.deleted_rows && (rng.percent(3) || (p == 0 && k == 0));
        b.add_entry(std::move(e));
      }
    }
  }

  // Entries of playlists that are not ordinary ones: a few distinct live tracks each.
  const auto add_loose_entries = [&](const std::string& playlist, std::size_t n) {
    // Stops at n or at the number of live tracks, whichever is smaller, since the draw would go on
    // forever otherwise. A track drawn again is skipped before an id is spent on it.
    std::set<std::string> chosen;
    while (chosen.size() < std::min(n, out.track_ids.size())) {
      const std::string& track = rng.pick(out.track_ids);
      if (!chosen.insert(track).second) continue;
      EntryRow e;
      e.id = ids.next();
      e.playlist_id = playlist;
      e.content_id = track;
      e.created_at = tree_stamp();
      b.add_entry(std::move(e));
    }
  };
  if (o.smart_playlists) {
    // One for twenty ordinary playlists, and at least one.
    for (int i = 0; i < std::max(1, o.playlists / 20); ++i) {
      PlaylistRow p;
      p.id = ids.next();
      p.name = unique_name(names_seen, "Intelligente");
      p.attribute = 4;
      p.created_at = tree_stamp();
      // Picks evenly over the names and ignores the weights. The rule in smart_list is only
      // stored; the entries added below are drawn without regard to it.
      const char* genre = rng.pick(kGenres).name;
      p.smart_list = "<NODE Id=\"" + p.id +
                     "\" LogicalOperator=\"1\" AutomaticUpdate=\"0\"><CONDITION PropertyName=\"genre\" "
                     "Operator=\"1\" ValueUnit=\"\" ValueLeft=\"" +
                     std::string(genre) + "\" ValueRight=\"\"/></NODE>";
      const std::string id = b.add_playlist(std::move(p));
      out.playlist_ids.push_back(id);
      add_loose_entries(id, 3);
    }
  }
  if (o.special_playlists) {
    // rekordbox's internal playlists: fixed ids, no NODE line in masterPlaylists6.xml.
    for (const auto& [id, name] :
         {std::pair<const char*, const char*>{"100000", "Cloud Library Sync"}, {"200000", "Tracks to be matched"}}) {
      // These ids have six digits and the random ones start at 10000000, so the two cannot meet.
      PlaylistRow p;
      p.id = id;
      p.name = name;
      p.in_xml = false;
      p.created_at = tree_stamp();
      out.playlist_ids.push_back(b.add_playlist(std::move(p)));
      add_loose_entries(id, 2);
    }
  }
  if (o.parent_loop) {
    // Both ids are needed before the first row is made, because each folder names the other as its
    // parent. They are made after the ordinary playlists, so none of those hangs below the loop.
    const std::string a = ids.next(), c = ids.next();
    for (const auto& [id, name, parent] : {std::tuple{a, "Boucle A", c}, std::tuple{c, "Boucle B", a}}) {
      PlaylistRow f;
      f.id = id;
      f.name = name;
      f.parent_id = parent;
      f.attribute = 1;
      f.created_at = tree_stamp();
      out.folder_ids.push_back(b.add_playlist(std::move(f)));
    }
  }

  // Played sets: one folder per year as rekordbox files them, about ten plays each.
  if (o.histories > 0 && !out.track_ids.empty()) {
    std::map<int, std::string> year_folders;
    // The sets cover the 700 days up to the end of the library's period.
    const std::int64_t first_day = (kLibraryEndMs / 86400000) - 700;
    for (int h = 0; h < o.histories; ++h) {
      // With ten sets they lie 70 days apart, each moved by 0 to 2 days.
      const std::int64_t day = first_day + (700LL * h) / o.histories + static_cast<std::int64_t>(rng.below(3));
      const Civil civil = civil_from_days(day);
      // Each set is stamped at 23:00 UTC of its day, and its plays carry the same stamp.
      const std::string stamp = stamp_from_millis(day * 86400000 + 23 * 3600000LL);
      // A year's folder is made when its first set comes up and takes the date of that set.
      auto folder_it = year_folders.find(civil.year);
      if (folder_it == year_folders.end()) {
        HistoryRow f;
        f.id = ids.next();
        f.name = std::to_string(civil.year);
        f.attribute = 1;
        f.date_created = stamp.substr(0, 10);
        f.created_at = stamp;
        folder_it = year_folders.emplace(civil.year, b.add_history(std::move(f))).first;
      }
      HistoryRow row;
      row.id = ids.next();
      char name[32];
      std::snprintf(name, sizeof name, "HISTORY %03d", h + 1);
      row.name = name;
      row.parent_id = folder_it->second;
      row.date_created = stamp.substr(0, 10);
      row.created_at = stamp;
      row.deleted = o.deleted_rows && o.histories > 1 && h == 0;
      const std::string hid = b.add_history(std::move(row));
      // The deleted first set is left out of the ids returned, but its plays are stored all the
      // same.
      if (!(o.deleted_rows && o.histories > 1 && h == 0)) out.history_ids.push_back(hid);
      const int plays = static_cast<int>(rng.between(8, 14));
      std::int64_t no = 0;
      for (int k = 0; k < plays; ++k) {
        ++no;
        // With ten plays the jump comes at k = 5, so the numbers run from 1 to 5 and then from 7
        // to 11.
        if (o.history_breaks && h == 0 && k == plays / 2) ++no;  // a number that jumps
        HistoryEntryRow e;
        e.id = ids.next();
        e.history_id = hid;
        e.content_id = rng.pick(out.track_ids);
        // The third play of the second set, or of the only one, points to a deleted track. At
        // least one exists, because one was added above when there was none. Sets have eight plays
        // or more, so the third is reached.
        if (o.history_breaks && h == std::min(1, o.histories - 1) && k == 2) e.content_id = rng.pick(deleted_tracks);
        e.track_no = no;
        e.created_at = stamp;
        e.deleted = o.deleted_rows && (rng.percent(3) || (h == o.histories - 1 && k == plays - 1));
        b.add_history_entry(std::move(e));
      }
    }
  }

  // Planted copies and event playlists come from a stream of their own, after every other
  // row: the rest of the library is the same with or without them.
  if (o.duplicate_percent > 0 || o.event_playlists > 0) {
    // The ids of these rows still come from the main stream, which has by now given the rest of
    // the library its rows.
    Rng more(o.seed * 31 + 17);
    for (const TrackRow& original : copyable) {
      // A draw is taken for each candidate, copied or not.
      if (!more.percent(o.duplicate_percent)) continue;
      TrackRow copy = original;
      copy.id = ids.next();
      // The length differs by up to two seconds from the original and stays at 1 or more. Title,
      // artist and the other fields are the same.
      copy.length = std::max<std::int64_t>(1, original.length + more.between(-2, 2));
      copy.play_count = more.percent(50) ? std::int64_t{0} : more.between(1, 20);
      copy.created_at = stamp_from_millis(kLibraryEndMs - static_cast<std::int64_t>(more.below(86400000ull * 300)));
      const auto dot = original.folder_path.rfind('.');
      // The copy's id goes in front of the extension, so "Title.mp3" becomes "Title (copie
      // 12345678).mp3" and two copies cannot share a path. Without a dot the addition goes to the
      // end.
      copy.folder_path = original.folder_path.substr(0, dot) + " (copie " + copy.id + ")" +
                         (dot == std::string::npos ? std::string() : original.folder_path.substr(dot));
      // A copy counts as not analysed, and it is not in the list the analysis files are made from.
      copy.analysis_path.clear();
      out.planted_copies.emplace_back(original.id, copy.id);
      // Copies count as live tracks from here on, so event playlists can hold them.
      out.track_ids.push_back(copy.id);
      b.add_track(std::move(copy));
    }
    if (o.event_playlists > 0 && !out.track_ids.empty()) {
      PlaylistRow events_row;
      events_row.id = ids.next();
      events_row.name = "Events";
      events_row.attribute = 1;
      const std::string events_folder = b.add_playlist(std::move(events_row));
      out.folder_ids.push_back(events_folder);
      std::vector<std::string> pool;
      // The events draw from one small pool, so they have many tracks in common. It has 40 draws
      // or a twentieth of the tracks, so 2000 tracks give 100; the same track may be in it more
      // than once.
      const std::size_t pool_size = std::max<std::size_t>(40, out.track_ids.size() / 20);
      for (std::size_t k = 0; k < pool_size; ++k) pool.push_back(out.track_ids[more.below(out.track_ids.size())]);
      for (int e = 0; e < o.event_playlists; ++e) {
        PlaylistRow p;
        p.id = ids.next();
        p.name = (more.percent(40) ? "Mariage " : "Soirée ") + std::to_string(e + 1);
        p.parent_id = events_folder;
        const std::string pid = b.add_playlist(std::move(p));
        out.playlist_ids.push_back(pid);
        out.event_playlist_ids.push_back(pid);
        std::set<std::string> chosen;
        // Thirty draws with repeats folded, so a playlist has at most 30 tracks. The set sorts the
        // ids as text, and the numbers given below follow that order and not the order of the
        // draws.
        for (int k = 0; k < 30; ++k) chosen.insert(pool[more.below(pool.size())]);
        std::int64_t no = 0;
        for (const auto& track : chosen) {
          EntryRow entry;
          entry.id = ids.next();
          entry.playlist_id = pid;
          entry.content_id = track;
          entry.track_no = ++no;
          b.add_entry(std::move(entry));
        }
      }
    }
  }

  // Changes made while rekordbox runs: a title edited and one track added to a playlist,
  // numbered as rekordbox numbers them, only in master.db-wal.
  if (o.wal_side_file && !out.track_ids.empty()) {
    // Read inside each statement when it runs, because the count is known only once write() has
    // stored the rows.
    const std::string counter = "(SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount')";
    const std::string stamp = stamp_from_millis(kLibraryEndMs + 3600000);
    out.wal_changes.push_back("UPDATE djmdContent SET Title = Title || ' (édité)', rb_local_usn = " + counter +
                              " + 1, updated_at = '" + stamp + "' WHERE ID = '" + out.track_ids.front() + "'");
    // Counts the changes. From a counter at 500 the title gets 501 and the added entry 502, and
    // the last statement raises the counter by 2 to 502. If no entry can be added, step stays 1
    // and the counter ends at 501.
    std::int64_t step = 1;
    // The first playlist that is not deleted, among the ordinary ones.
    const auto live = std::find_if(ordinary.begin(), ordinary.end(), [&](const std::string& id) {
      return std::find(deleted_playlists.begin(), deleted_playlists.end(), id) == deleted_playlists.end();
    });
    if (live != ordinary.end()) {
      const std::vector<std::string>& in = members[*live];
      // The first live track that was not drawn for this playlist, so the new entry does not
      // repeat one.
      const auto track = std::find_if(out.track_ids.begin(), out.track_ids.end(), [&](const std::string& id) {
        return std::find(in.begin(), in.end(), id) == in.end();
      });
      if (track != out.track_ids.end()) {
        const std::string entry = ids.next();
        ++step;
        out.wal_changes.push_back(
            "INSERT INTO djmdSongPlaylist (ID, PlaylistID, ContentID, TrackNo, UUID, rb_data_status, "
            "rb_local_data_status, rb_local_deleted, rb_local_synced, usn, rb_local_usn, created_at, updated_at) "
            "VALUES ('" +
            entry + "', '" + *live + "', '" + *track +
            "', (SELECT coalesce(max(TrackNo), 0) + 1 FROM djmdSongPlaylist WHERE PlaylistID = '" + *live +
            "' AND rb_local_deleted = 0), '" + uuid_for("wal", "djmdSongPlaylist", entry) + "', 0, 0, 0, 0, NULL, " +
            counter + " + 2, '" + stamp + "', '" + stamp + "')");
      }
    }
    // Must be the last statement: the others compute their numbers from the old value of the
    // counter.
    out.wal_changes.push_back("UPDATE agentRegistry SET int_1 = int_1 + " + std::to_string(step) + ", updated_at = '" +
                              stamp + "' WHERE registry_id = 'localUpdateCount'");
    // The library is not written yet, so the builder keeps these statements and runs them at the
    // end of write().
    for (const std::string& sql : out.wal_changes) b.then_in_wal(sql);
  }

  b.write();
  return out;
}

}  // namespace testing_support::rekordbox
