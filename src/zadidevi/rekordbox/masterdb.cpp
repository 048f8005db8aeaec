/*
 * Reads rekordbox's master.db through SQLite as rows of tracks, cues, playlists and playlist
 * entries, and commits staged edits to the database and to the playlist XML file beside it. The
 * constructor opens the database with its key and, in edit mode, loads the XML text; queries then
 * run on that one connection and so see staged changes. Edits gather in an open transaction, a
 * journal of touched rows and a working copy of the XML, and rollback resets these together. The
 * commit numbers the journal's rows, brings the XML's timestamps in line with the rows, writes the
 * XML to a temporary file, commits the database and then renames the file into place. Calls made
 * after close throw DatabaseError, except a further close, which does nothing.
 */
#include "zadidevi/rekordbox/masterdb.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/logging.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"
#include "formats/rekordbox/content.hpp"
#include "formats/rekordbox/master_key.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace zadidevi::rekordbox::masterdb {

namespace fs = std::filesystem;
namespace sql = base::sql;
namespace content = formats::rekordbox::content;
using content::Column;

namespace {

constexpr std::string_view kPlaylistFile = "masterPlaylists6.xml";
constexpr std::string_view kProgramName = "rekordbox";
// A statement that meets another connection's lock waits up to 5 seconds for it before SQLite
// reports the database as busy.
constexpr int kBusyTimeoutMs = 5000;
// Nodes whose Timestamp is this far (or nearer) from their row's updated_at keep it.
constexpr std::int64_t kStampToleranceMs = 1000;
// rekordbox's own playlists, which its playlist file never lists.
constexpr std::string_view kInternalPlaylists[] = {"100000", "200000"};

// for_each_cue reads these columns by position, so a change of their order must be made in both
// places.
constexpr const char* kCueSql =
    "SELECT ContentID, InMsec, OutMsec, Kind, ColorTableIndex, Comment, rb_local_deleted FROM djmdCue";
// read_playlist takes the columns by position. The text ends at the table name because
// get_playlist and playlist_by_id append their WHERE clause to it.
constexpr const char* kPlaylistColumns = "SELECT ID, ParentID, Name, Seq, Attribute, rb_local_deleted, updated_at "
                                         "FROM djmdPlaylist";
// Two rows are enough for database_id to tell a single identity from several.
constexpr const char* kPropertySql = "SELECT DBID FROM djmdProperty LIMIT 2";
// Read by position in read_song; get_playlist_songs appends a WHERE clause.
constexpr const char* kSongColumns = "SELECT ID, PlaylistID, ContentID, TrackNo FROM djmdSongPlaylist";

// Column readers that fill a row in place: a row reused from one step to the next keeps
// its strings' storage, so a pass over every row allocates little.
void read_text(base::sql::Statement& st, int i, std::optional<std::string>& into) {
  if (st.is_null(i)) {
    into.reset();
  } else if (into) {
    into->assign(st.column_view(i));
  } else {
    into.emplace(st.column_view(i));
  }
}

// Unlike read_text, a NULL becomes an empty string here, so a missing id and an empty one look the
// same to the caller.
void read_id(base::sql::Statement& st, int i, std::string& into) {
  if (st.is_null(i)) {
    into.clear();
  } else {
    into.assign(st.column_view(i));
  }
}

// The toolkit's columns that the library's djmdContent can give: the tables of some
// rekordbox versions lack an optional column's source, and their tracks then have no such
// value rather than the whole library failing to read.
std::vector<Column> content_columns(sql::Database& db) { return content::present_columns(db, content::kToolkitColumns); }

// Each of the toolkit's cells of the current row, filled in place (see read_text); NULL
// for a column the library does not have.
void read_content(const content::Reader& row, ContentRow& r) {
  const base::sql::Statement& st = row.row();
  for (const Column c : content::kToolkitColumns) {
    const int at = row.at(c);
    Value& cell = r[c];
    // A negative position means the library lacks the column. The cell must still be reset, since
    // the row may hold the previous track's value.
    if (at < 0) {
      cell = sql::Null{};
      continue;
    }
    const auto kind = st.column_kind(at);
    if (kind == sql::Statement::Kind::kNull) {
      cell = sql::Null{};
    } else if (kind == sql::Statement::Kind::kText ||
               content::definition(c).toolkit == content::ToolkitCell::kText) {
      // Assigning to a string already in the cell keeps its storage; emplace is for a cell that
      // last held NULL or another type. A column defined as text comes here even when SQLite
      // stored a number in it, so its readers find a string.
      if (auto* text = std::get_if<std::string>(&cell)) {
        text->assign(st.column_view(at));
      } else {
        cell.emplace<std::string>(st.column_view(at));
      }
    } else {
      cell = st.column(at);
    }
  }
}

// Seq, Attribute and the deleted flag stay as raw values: an odd cell does not stop the listing,
// and the caller decides how to convert it.
void read_playlist(base::sql::Statement& st, PlaylistRow& r) {
  read_id(st, 0, r.id);
  read_text(st, 1, r.parent_id);
  read_text(st, 2, r.name);
  r.seq = st.column(3);
  r.attribute = st.column(4);
  r.deleted = st.column(5);
  read_text(st, 6, r.updated_at);
}

void read_song(base::sql::Statement& st, SongRow& r) {
  read_id(st, 0, r.id);
  read_text(st, 1, r.playlist_id);
  read_text(st, 2, r.content_id);
  r.track_no = st.column(3);
}

// Steps once and ignores further rows; nothing when the query gives none.
template <class Row, class Read>
std::optional<Row> first_row(base::sql::Statement& st, Read read) {
  if (!st.step()) return std::nullopt;
  Row row;
  read(st, row);
  return row;
}

// Each row is read into a new element, since the result keeps them all; the visitor functions
// reuse one row instead.
template <class Row, class Read>
std::vector<Row> all_rows(base::sql::Statement& st, Read read) {
  std::vector<Row> out;
  while (st.step()) read(st, out.emplace_back());
  return out;
}

// Milliseconds since the epoch of a rekordbox time text ("2024-03-01 10:00:00.123 +00:00"),
// its offset honoured (none: UTC); nothing for another form.
std::optional<std::int64_t> stamp_ms(std::string_view text) {
  // Reads exactly n decimal digits at a fixed position. Text that is too short or has another
  // character there gives nothing, so signs and spaces are refused.
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (text.size() < at + n) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
             s = digits(17, 2);
  // The digit checks come first: once the seconds at 17 and 18 have been read, the text has at
  // least 19 characters and the separators can be indexed.
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T'))
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t ms = 0;
  if (at < text.size() && text[at] == '.') {
    // The scale goes 100, 10, 1, 0, so ".5" gives 500 ms and ".1239" gives 123: digits after the
    // third are consumed but add nothing.
    std::int64_t scale = 100;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      ms += (text[at] - '0') * scale;
      scale /= 10;
    }
  }
  while (at < text.size() && text[at] == ' ') ++at;
  std::int64_t offset_minutes = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    // The offset needs two digits, one separator and two digits. "-05:30" becomes -330 minutes; an
    // offset cut short makes the whole text unreadable rather than UTC.
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
  }
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // Refuses days that the calendar lacks, such as 30 February, before they are turned into a day
  // count.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Local time minus its offset is UTC: 10:00 at +02:00 counts as 600 - 120 = 480 minutes, that is
  // 08:00. Dates before 1970 give negative results.
  return ((days * 24 + *h) * 60 + *mi - offset_minutes) * 60000 + *s * 1000 + ms;
}

}  // namespace

// ---------------------------------------------------------------------------------------

const SystemFacts& World::process_facts() const { return facts ? *facts : system_facts(); }
// Like the other World accessors, this falls back to the real source when no replacement was
// supplied, so a default World works on the live system.
std::chrono::system_clock::time_point World::now() const { return clock ? clock() : std::chrono::system_clock::now(); }
std::uint32_t World::draw() const {
  if (random) return random();
  const auto b = base::secure_random::bytes(4);
  // The first byte becomes the highest: 1, 2, 3, 4 give 0x01020304.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
base::fsutil::FileOps& World::file_ops() const { return ops ? *ops : base::fsutil::real_ops(); }

// Returns 0 when no such process is found, which is what commit tests for. Processes without a
// readable name are skipped.
long rekordbox_pid(const SystemFacts& facts) {
  for (const ProcessInfo& p : facts.processes()) {
    if (!p.name) continue;
    std::string_view name = *p.name;
    // Cuts at the last dot alone: "rekordbox.exe" matches, while "rekordbox.app.exe" leaves
    // "rekordbox.app" and does not.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    if (name == kProgramName) return p.pid;
  }
  return 0;
}

// NULL gives nothing, while a value that cannot be read as a whole number throws, with `what`
// naming it in the message. Blobs end up in the throw too.
std::optional<std::int64_t> to_int(const Value& value, std::string_view what) {
  if (std::holds_alternative<base::sql::Null>(value)) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) {
    // The fraction is dropped towards zero: 3.9 gives 3 and -3.9 gives -3. The bound lies just
    // under 2^63, beyond which the cast would be undefined; NaN, infinities and larger values fall
    // through to the throw.
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (const auto n = base::text::parse_int(*s)) return n;
  }
  throw InvalidValue(std::string(what) + " is not a whole number: " + base::sql::describe(value));
}

std::optional<double> to_real(const Value& value, std::string_view what) {
  if (std::holds_alternative<base::sql::Null>(value)) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* s = std::get_if<std::string>(&value)) {
    // from_chars reads the C form whatever the process's locale (a French one would
    // want a decimal comma from strtod).
    std::string t = base::text::strip(*s);
    // from_chars does not accept a leading plus sign, so "+1.5" is read as "1.5".
    if (!t.empty() && t.front() == '+') t.erase(0, 1);
    double v = 0.0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The number must use up the whole text: "1,5" stops at the comma and is refused instead of
    // being read as 1.
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return v;
  }
  throw InvalidValue(std::string(what) + " is not a number: " + base::sql::describe(value));
}

// The view points into this row's cell, so it lasts until the cell changes. In a for_each_content
// visitor that is the next track at the latest.
std::optional<std::string_view> ContentRow::text(Column column) const {
  if (const auto* text = std::get_if<std::string>(&(*this)[column])) return *text;
  return std::nullopt;
}

// Zero, empty text, an empty blob and NULL count as not set. Text is judged by length alone, so
// "0" is set.
bool is_set(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
  if (const auto* d = std::get_if<double>(&value)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&value)) return !s->empty();
  if (const auto* b = std::get_if<base::sql::Blob>(&value)) return !b->empty();
  return false;
}

// ---------------------------------------------------------------------------------------
// Opening and closing.

MasterDb::MasterDb(const fs::path& path, const fs::path& db_dir, Mode mode, World world)
    : path_(path), xml_path_(db_dir / kPlaylistFile), mode_(mode), world_(std::move(world)) {
  const auto key = formats::rekordbox::rbkey::master_db_key();
  if (!key) {
    throw DatabaseError("the key of rekordbox's master.db is not set (" + std::string(formats::rekordbox::rbkey::kSetting) + ")");
  }
  try {
    // The handle stays local until the key and the timeout are in place, so a failure on the way
    // closes it and db_ never holds a half-prepared connection.
    auto db = std::make_unique<base::sql::Database>(base::sql::Database::open(path.string(), base::sql::OpenMode::kReadWrite));
    // Through the process's key cache: the library's salt is derived once, not at each opening.
    db->key_file(*key, path);
    db->busy_timeout(kBusyTimeoutMs);
    db_ = std::move(db);
  } catch (const base::sql::Error& e) {
    std::throw_with_nested(DatabaseError("cannot open the rekordbox library " + path.string() + ": " + e.what()));
  }
  // Other modes leave xml_ null, and commit then passes over the playlist file.
  if (mode_ != Mode::EDIT) return;
  std::error_code ec;
  // With the error code form, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::is_regular_file(xml_path_, ec)) {
    base::logging::get("zadidevi.rekordbox")
        ->warn("{} not found: playlist changes will not reach it", xml_path_.string());
    return;
  }
  auto raw = std::make_shared<const std::string>(base::fsutil::read_file(xml_path_));
  try {
    // The ids are not used: the call is made for its exception, so that a file in another form is
    // refused at opening and not halfway through an edit.
    formats::rekordbox::rbxml::node_ids(*raw);
  } catch (const formats::rekordbox::rbxml::XmlRefused&) {
    db_.reset();
    std::throw_with_nested(PlaylistFileError(xml_path_.string() + " is not a playlist file in the form rekordbox writes"));
  }
  // Both pointers start on the same immutable text. xml_ is the working copy and xml_saved_ the
  // text to return to on rollback and to compare with at commit.
  xml_ = raw;
  xml_saved_ = raw;
}

MasterDb::~MasterDb() {
  try {
    close();
  } catch (...) {
    // A failed roll-back at destruction leaves the transaction to SQLite, which drops it
    // when the connection closes.
  }
}

// The queries and transaction steps reach the connection through here, so use after close gives a
// DatabaseError and not a null dereference.
base::sql::Database& MasterDb::db() {
  if (!db_) throw DatabaseError("the rekordbox library " + path_.string() + " is closed");
  return *db_;
}

void MasterDb::require_edit() {
  // Called for its check alone: a closed library is reported as closed before the mode is looked
  // at.
  db();
  if (mode_ != Mode::EDIT) throw DatabaseError("the rekordbox library " + path_.string() + " is open for reading only");
}

void MasterDb::begin() {
  // IMMEDIATE takes SQLite's write lock at once, so a conflict with another writer shows here,
  // before anything is staged. Inside an open transaction the call does nothing, which lets
  // several edits share one.
  if (!db().in_transaction()) db().exec("BEGIN IMMEDIATE");
}

void MasterDb::rollback() {
  if (db().in_transaction()) db().exec("ROLLBACK");
  // The savepoint count, the journal and the XML must go back together with the database; a
  // journal entry left behind would make the next commit number rows whose changes were dropped.
  savepoints_ = 0;
  journal_.clear();
  xml_ = xml_saved_;
}

void MasterDb::close() {
  if (!db_) return;
  try {
    // The connection is released even if the roll-back fails; the error still reaches the caller.
    rollback();
  } catch (...) {
    db_.reset();
    throw;
  }
  db_.reset();
}

// ---------------------------------------------------------------------------------------
// Queries.

void MasterDb::for_each_content(const std::function<void(const ContentRow&)>& visit) {
  content::Reader st(db(), content_columns_of_library(), content::Rows::kEvery);
  // One row serves the whole pass, so a visitor that wants to keep a track must copy it.
  ContentRow row;
  while (st.step()) {
    read_content(st, row);
    visit(row);
  }
}

std::optional<ContentRow> MasterDb::get_content(std::string_view id) {
  content::Reader st(db(), content_columns_of_library(), content::Rows::kOne, id);
  if (!st.step()) return std::nullopt;
  ContentRow row;
  read_content(st, row);
  return row;
}

const std::vector<Column>& MasterDb::content_columns_of_library() {
  // The schema is asked once per connection; an empty list means it has not been asked yet.
  if (content_columns_.empty()) content_columns_ = content_columns(db());
  return content_columns_;
}

std::optional<std::string> MasterDb::database_id() {
  base::sql::Statement st = db().prepare(kPropertySql);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  // Copied before the second step, which moves the statement off this row and ends the life of the
  // view.
  std::string id(st.column_view(0));
  if (id.empty()) return std::nullopt;
  // A library that holds two identities names none.
  if (st.step()) return std::nullopt;
  return id;
}

// Visits deleted cues as well and passes their flag on; the visitor has to filter them. The row is
// reused between calls.
void MasterDb::for_each_cue(const std::function<void(const CueRow&)>& visit) {
  base::sql::Statement st = db().prepare(kCueSql);
  CueRow r;
  while (st.step()) {
    read_text(st, 0, r.content_id);
    r.in_msec = st.column(1);
    r.out_msec = st.column(2);
    r.kind = st.column(3);
    r.color_table_index = st.column(4);
    read_text(st, 5, r.comment);
    r.deleted = st.column(6);
    visit(r);
  }
}

void MasterDb::for_each_playlist(const std::function<void(const PlaylistRow&)>& visit) {
  base::sql::Statement st = db().prepare(kPlaylistColumns);
  PlaylistRow row;
  while (st.step()) {
    read_playlist(st, row);
    visit(row);
  }
}

// Includes rows flagged as deleted and sets no order: callers filter on `deleted` and sort by
// `seq` themselves.
std::vector<PlaylistRow> MasterDb::get_playlist(std::string_view parent_id) {
  base::sql::Statement st = db().prepare(std::string(kPlaylistColumns) + " WHERE ParentID = ?");
  st.bind(1, std::string(parent_id));
  return all_rows<PlaylistRow>(st, read_playlist);
}

std::optional<PlaylistRow> MasterDb::playlist_by_id(std::string_view id) {
  base::sql::Statement st = db().prepare(std::string(kPlaylistColumns) + " WHERE ID = ?");
  st.bind(1, std::string(id));
  return first_row<PlaylistRow>(st, read_playlist);
}

void MasterDb::for_each_song(const std::function<void(const SongRow&)>& visit) {
  base::sql::Statement st = db().prepare(kSongColumns);
  SongRow row;
  while (st.step()) {
    read_song(st, row);
    visit(row);
  }
}

// Entries come in no promised order; their place in the playlist is in track_no.
std::vector<SongRow> MasterDb::get_playlist_songs(std::string_view playlist_id) {
  base::sql::Statement st = db().prepare(std::string(kSongColumns) + " WHERE PlaylistID = ?");
  st.bind(1, std::string(playlist_id));
  return all_rows<SongRow>(st, read_song);
}

// ---------------------------------------------------------------------------------------
// Commit.

std::string MasterDb::restamped(std::string raw) {
  // Maps node id to timestamp; the inner optional is empty for a node without a usable one, and
  // such a node is stamped whenever its row has a readable time.
  std::unordered_map<std::string, std::optional<std::int64_t>> stamps;
  for (auto& [id, stamp] : formats::rekordbox::rbxml::node_timestamps(raw)) stamps.emplace(std::move(id), stamp);
  std::vector<std::pair<std::string, std::int64_t>> changes;
  for_each_playlist([&](const PlaylistRow& row) {
    const auto node = stamps.find(row.id);
    if (node == stamps.end()) {
      const bool internal = std::find(std::begin(kInternalPlaylists), std::end(kInternalPlaylists), row.id) !=
                            std::end(kInternalPlaylists);
      if (!internal) {
        base::logging::get("zadidevi.rekordbox")
            ->warn("playlist {} has no node in {}", row.id, xml_path_.string());
      }
      // A row without a node is passed over: this step changes timestamps and does not add nodes.
      return;
    }
    // The row's time as the instant it names: its offset honoured. The file's Timestamp
    // holds digits only: a time before 1970 is stamped 0.
    auto updated = row.updated_at ? stamp_ms(*row.updated_at) : std::nullopt;
    if (!updated) return;
    updated = std::max<std::int64_t>(*updated, 0);
    // A difference of exactly 1000 ms keeps the node as it is; 1001 ms replaces its stamp with the
    // row's time.
    if (!node->second || std::llabs(static_cast<long long>(*node->second - *updated)) > kStampToleranceMs) changes.emplace_back(row.id, *updated);
  });
  // Each update works on the text the previous one returned, so the changes add up. They are
  // applied after the pass over the rows is done.
  for (const auto& [id, ms] : changes) raw = formats::rekordbox::rbxml::update_node(raw, id, std::nullopt, ms);
  return raw;
}

void MasterDb::write_playlist_file_aside(const std::string& raw, const fs::path& temp) {
  auto& ops = world_.file_ops();
  ops.remove(temp);  // a leftover of an interrupted commit
  ops.write_new(temp, raw);
  // Flushed to disk before the database commits, so that the later rename puts complete contents
  // in place.
  ops.sync_file(temp);
}

void MasterDb::commit() {
  db();
  // Tested before anything is numbered or written, so a refusal leaves the staged changes as they
  // were and the commit can be tried again.
  if (rekordbox_pid(world_.process_facts()) != 0) {
    throw ProgramRunning("Rekordbox is running. Please close Rekordbox before commiting changes.");
  }
  // Numbering and re-stamping happen under a savepoint that a failed commit rolls back,
  // so that a later commit numbers the same journal again from the same counter.
  const bool write = db().in_transaction() || !journal_.empty();
  // Stays empty while the playlist file needs no change; the error path also uses it to know
  // whether a temporary file may exist.
  std::optional<std::string> new_xml;
  // The temporary file sits in the same folder as the real one, so the rename does not have to
  // cross file systems.
  const fs::path temp = fs::path(xml_path_.string() + std::string(formats::rekordbox::rbxml::kTempSuffix));
  if (write) {
    begin();
    db().exec("SAVEPOINT zadidevi_commit");
  }
  try {
    if (!journal_.empty()) {
      // Read inside the immediate transaction, so no other connection can move the counter between
      // this read and the update below.
      const auto counter = db().scalar("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'");
      if (!counter) throw DatabaseError("master.db has no localUpdateCount in agentRegistry");
      // A NULL counter starts at 0, so the first journal entry gets number 1.
      std::int64_t usn = to_int(*counter, "localUpdateCount").value_or(0);
      std::unordered_map<std::string, std::pair<RowRef, std::int64_t>> numbers;  // table/id: last number
      std::vector<std::string> order;
      for (const Entry& entry : journal_) {
        // Each journal entry takes one number, shared by its rows, and a row touched again keeps
        // the last. From a counter of 100, an entry touching X and Y and then one touching X leave
        // Y at 101, X at 102 and the counter at 102.
        ++usn;
        for (const RowRef& row : entry.rows) {
          // The control character keeps table and id apart; without it, different pairs could join
          // into the same key.
          const std::string key = row.table + '\x1f' + row.id;
          auto [it, fresh] = numbers.try_emplace(key, row, usn);
          // Keeps the order of first touch, since the map has none of its own; each row then gets
          // a single UPDATE.
          if (fresh) order.push_back(key);
          it->second.second = usn;
        }
      }
      for (const std::string& key : order) {
        const auto& [row, number] = numbers.at(key);
        // SQLite cannot bind a table name, so it goes into the statement text, while the number
        // and the id are bound.
        db().run("UPDATE `" + row.table + "` SET rb_local_usn = ? WHERE ID = ?", {number, row.id});
      }
      db().run("UPDATE agentRegistry SET int_1 = ? WHERE registry_id = 'localUpdateCount'", {usn});
    }
    if (xml_) {
      // Runs even when no database change is staged, so a commit can rewrite the XML just because
      // its timestamps had drifted from the rows.
      const std::string stamped = restamped(*xml_);
      if (stamped != *xml_saved_) new_xml = stamped;
    }
    // Done before COMMIT, so that a failure to write the file, such as a full disk, still stops
    // the whole commit.
    if (new_xml) write_playlist_file_aside(*new_xml, temp);
    // COMMIT releases the savepoint with everything else; when it fails the savepoint is
    // still there to undo the numbering.
    if (write) db().exec("COMMIT");
  } catch (...) {
    if (write && db().in_transaction()) {
      try {
        // ROLLBACK TO undoes the numbering but leaves the savepoint on SQLite's stack, so RELEASE
        // has to follow. The outer transaction stays open with the staged edits and the journal
        // intact for another attempt.
        db().exec("ROLLBACK TO zadidevi_commit");
        db().exec("RELEASE zadidevi_commit");
      } catch (...) {
        // The transaction itself is gone (SQLite rolled it back): nothing left to undo.
      }
    }
    if (new_xml) world_.file_ops().remove(temp);
    throw;
  }
  // The database is committed at this point, so the journal is emptied before the file steps: if
  // the rename throws, a later commit must not number these rows a second time.
  journal_.clear();
  savepoints_ = 0;
  if (new_xml) {
    auto& ops = world_.file_ops();
    ops.rename(temp, xml_path_);
    // The pointers move to the new text after the rename has succeeded. Until then they describe
    // the old file, and a further commit would compare with it and try the write again.
    xml_ = std::make_shared<const std::string>(std::move(*new_xml));
    xml_saved_ = xml_;
    // Syncing the folder makes the rename itself last through a power loss; syncing the file
    // covered its contents alone.
    ops.sync_dir(base::fsutil::parent_folder(xml_path_));
  } else {
    xml_saved_ = xml_;
  }
}

}  // namespace zadidevi::rekordbox::masterdb
