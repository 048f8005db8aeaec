// The row writes of the rekordbox-database layer: what each operation stages, with which
// values, journal entries and playlist-file nodes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "base/fsutil.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "zadidevi/rekordbox/masterdb.hpp"

namespace zadidevi::rekordbox::masterdb {

namespace fs = std::filesystem;
namespace sql = base::sql;

namespace {

// Fresh ids: 28 random bits, never below this, drawn at most so many times.
constexpr std::uint32_t kIdShift = 4;
constexpr std::uint32_t kSmallestId = 100;
// The cap turns an endless search into an error when free ids run out. Draws thrown away for being
// too small count towards it too.
constexpr int kMaxDraws = 1000000;

// create_node inserts each row under this name and gives it the requested one in a second,
// separately journaled update.
constexpr std::string_view kNewPlaylistName = "New playlist";
constexpr std::string_view kTrackMenuItem = "TRACK";

// djmdContent.FileType of an upper-case extension.
struct FileType {
  // Upper case and without the dot, the form add_content brings a file's extension into before
  // comparing.
  std::string_view extension;
  std::int64_t code;
};
// Matching is by whole extension, and several share a code (M4A and AAC are both 4). Keep the
// array size equal to the number of rows: a spare element would hold an empty extension with code
// 0, and a file without an extension would then match it instead of being refused.
constexpr std::array<FileType, 11> kFileTypes{{{"MP3", 1},
                                               {"MP4", 3},
                                               {"M4A", 4},
                                               {"AAC", 4},
                                               {"FLAC", 5},
                                               {"ALAC", 6},
                                               {"WAV", 11},
                                               {"AIFF", 12},
                                               {"AIF", 12},
                                               {"INVALID", 0},
                                               {"VIDEO", 16}}};

struct NameTableFacts {
  std::string_view table;
  std::string_view noun;  // in refusals
};
// The table name is pasted into SQL by the callers without a check, so it has to stay a literal
// from this function. GENRE is reached through the default branch, so a new enumerator needs its
// own case or it will be written to djmdGenre.
NameTableFacts facts_of(NameTable table) {
  switch (table) {
    case NameTable::ARTIST: return {"djmdArtist", "Artist"};
    case NameTable::ALBUM: return {"djmdAlbum", "Album"};
    default: return {"djmdGenre", "Genre"};
  }
}

// The bookkeeping columns every row created here carries.
void common_columns(Columns& cols, const std::string& uuid, const std::string& now) {
  cols.emplace_back("UUID", uuid);
  cols.emplace_back("rb_data_status", std::int64_t{0});
  cols.emplace_back("rb_local_data_status", std::int64_t{0});
  cols.emplace_back("rb_local_deleted", std::int64_t{0});
  cols.emplace_back("rb_local_synced", std::int64_t{0});
  // Left NULL at insertion because the number is known only at commit, which finds the row through
  // its journal entry. A row inserted without a journal entry would therefore keep NULL here.
  cols.emplace_back("usn", base::sql::Null{});
  cols.emplace_back("rb_local_usn", base::sql::Null{});
  cols.emplace_back("created_at", now);
  cols.emplace_back("updated_at", now);
}

// Column and table names go into SQL text, so only plain identifiers are let through.
const std::string& identifier(const std::string& name) {
  // The ranges are spelled out so that the result does not depend on the locale and bytes outside
  // ASCII are refused. A backtick cannot pass either, so a name cannot end the quoting it is
  // placed in.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) throw InvalidValue("not a column name: " + base::text::python_repr(name));
  return name;
}

// Names and values are collected in the same order, so the nth mark belongs to the nth column: ID
// and Name give "(`ID`, `Name`) VALUES (?, ?)". Column names are checked by identifier, but the
// table name is not, so pass a literal. The list must not be empty, since SQLite has no such
// INSERT form.
void insert(base::sql::Database& db, std::string_view table, const Columns& cols) {
  std::string sql = "INSERT INTO `" + std::string(table) + "` (";
  std::string marks;
  std::vector<Value> values;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    sql += (i ? ", `" : "`") + identifier(cols[i].first) + "`";
    marks += i ? ", ?" : "?";
    values.push_back(cols[i].second);
  }
  db.run(sql + ") VALUES (" + marks + ")", values);
}

// Serves the refusal messages. An id that hex_id rejects is shown as it stands, so the caller's
// own message is not replaced by a conversion error.
std::string hex_of(std::string_view id) {
  try {
    return formats::rekordbox::rbxml::hex_id(id);
  } catch (const std::invalid_argument&) {
    return std::string(id);
  }
}

// Rows are addressed by text ids throughout this layer, while SQLite may hand back an id cell of
// another type; such a cell is turned into text here.
std::string id_text(const Value& value) {
  return std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : base::sql::describe(value);
}

std::string backslashes_to_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Ids, times, atomicity.

std::string MasterDb::now_text() const {
  const auto now = world_.now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Rounds down before 1970 as well, where plain division would round towards zero. One
  // millisecond before the epoch, ms = -1 gives second -1, and the remainder formula below gives
  // 999, so the text ends in 23:59:59.999 and not in a negative fraction.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d +00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

// The playlist file's Timestamp holds digits only: a clock before 1970 stamps 0.
std::int64_t MasterDb::now_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(world_.now().time_since_epoch()).count();
  return std::max<std::int64_t>(ms, 0);
}

// The id is free only at the moment of the check and is not reserved, so insert its row before
// drawing another for the same column. Rows staged in the open transaction are seen as taken.
// Table and column go into the SQL unchecked and must be literals or names already checked.
std::string MasterDb::fresh_id(std::string_view table, std::string_view column) {
  base::sql::Statement taken =
      db().prepare("SELECT 1 FROM `" + std::string(table) + "` WHERE `" + std::string(column) + "` = ? LIMIT 1");
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    // The shift leaves 0 to 268435455. A draw of 1600 gives 100, the smallest id accepted; 1599
    // gives 99 and is drawn again.
    const std::uint32_t candidate = world_.draw() >> kIdShift;
    if (candidate < kSmallestId) continue;
    const std::string id = std::to_string(candidate);
    // The statement is prepared once and reused for each draw; SQLite refuses a new binding on a
    // statement that has been stepped and not reset.
    taken.reset(true);
    taken.bind(1, id);
    if (!taken.step()) return id;
  }
  throw InvalidValue("Could not generate unused ID");
}

// Four 32-bit draws fill the 16 bytes, high byte first: 0x12345678 becomes 12 34 56 78. Six of the
// 128 bits are then overwritten with fixed marks, for example byte 6 from 0xAB to 0x4B and byte 8
// from 0xFF to 0xBF, which leaves 122 random bits.
std::string MasterDb::uuid() {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint32_t r = world_.draw();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (24 - 8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Calls may nest: create_node runs set_column inside its own body. Each level has its own
// savepoint, so a failure that is caught inside a body undoes only the inner step, while one that
// passes through undoes the outer step too. Success merely merges the changes into the open
// transaction; nothing reaches the file before commit.
void MasterDb::atomically(const std::function<void()>& body) {
  require_edit();
  begin();
  // The number is the nesting depth, so an inner savepoint gets a different name from the ones
  // around it: zadidevi_op1 outside, zadidevi_op2 within.
  const std::string name = "zadidevi_op" + std::to_string(++savepoints_);
  db().exec("SAVEPOINT " + name);
  // Remembering the length is enough because bodies only append to the journal. A body that
  // removed or changed earlier entries could not be undone by the resize below.
  const std::size_t journal_before = journal_.size();
  const auto xml_before = xml_;
  try {
    body();
  } catch (...) {
    try {
      // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so the RELEASE
      // after it is needed to take it off.
      db().exec("ROLLBACK TO " + name);
      db().exec("RELEASE " + name);
    } catch (...) {
      // SQLite ended the transaction itself (a full disk, an I/O error): it is all gone.
    }
    // Placed after the inner catch so that the journal and the playlist text are put back even
    // when the SQL rollback itself fails. The caller then still gets the original error.
    --savepoints_;
    journal_.resize(journal_before);
    xml_ = xml_before;
    throw;
  }
  db().exec("RELEASE " + name);
  --savepoints_;
}

std::optional<std::string> MasterDb::find_name(NameTable table, std::string_view name) {
  const auto facts = facts_of(table);
  const auto id = db().scalar("SELECT ID FROM `" + std::string(facts.table) + "` WHERE Name = ? LIMIT 1",
                              {std::string(name)});
  // Two cases end here: no row with that name, and a row whose ID is NULL and so cannot be
  // referred to.
  if (!id || std::holds_alternative<base::sql::Null>(*id)) return std::nullopt;
  return id_text(*id);
}

// The row has to exist, since the journal entry is appended without asking how many rows the
// UPDATE touched. Value, time and id are bound; only the two checked names become SQL text.
void MasterDb::set_column(std::string_view table, std::string_view id, std::string_view column, const Value& value) {
  atomically([&] {
    const std::string t = identifier(std::string(table)), c = identifier(std::string(column));
    db().run("UPDATE `" + t + "` SET `" + c + "` = ?, updated_at = ? WHERE ID = ?", {value, now_text(), std::string(id)});
    journal_.push_back(Entry{{RowRef{t, std::string(id)}}});
  });
}

// ---------------------------------------------------------------------------------------
// Tracks and names.

std::string MasterDb::add_content(const fs::path& file, const Columns& columns) {
  std::string id;
  atomically([&] {
    // New rows store forward slashes, but an existing row may hold either form, so both are looked
    // up: C:\Music\a.mp3 is searched as C:/Music/a.mp3 and as C:\Music\a.mp3.
    const std::string path_text = backslashes_to_slashes(file.string());
    std::string windows_form = path_text;
    std::replace(windows_form.begin(), windows_form.end(), '/', '\\');
    if (db().scalar("SELECT 1 FROM djmdContent WHERE FolderPath = ? OR FolderPath = ? LIMIT 1",
                    {path_text, windows_form})) {
      throw InvalidValue("Track with path '" + path_text + "' already exists in database");
    }
    id = fresh_id("djmdContent", "ID");
    // Drawn against its own column, independently of the row's ID.
    const std::string file_id = fresh_id("djmdContent", "rb_file_id");
    const std::string row_uuid = uuid();

    // The item's rb_local_usn becomes the new row's ContentLink. With no such item there is
    // nothing to link to, and with two the choice would be arbitrary, so both are refused.
    const auto menu = db().query("SELECT rb_local_usn FROM djmdMenuItems WHERE Name = ?", {std::string(kTrackMenuItem)});
    if (menu.size() != 1) {
      throw InvalidValue("the library needs exactly one TRACK menu item in djmdMenuItems, it has " +
                         std::to_string(menu.size()));
    }
    const auto device = db().query("SELECT ID, MasterDBID FROM djmdDevice LIMIT 1");
    if (device.empty()) throw InvalidValue("the library has no device row in djmdDevice");

    const std::string name = file.filename().string();
    // Throws when the file is missing or unreadable. Nothing has been inserted by then, because
    // all refusals of this method come before the insert.
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    const std::size_t dot = name.rfind('.');
    // The extension starts at the last dot: "a.b.mp3" gives ".mp3". A name without a dot, or with
    // its only dot in front such as ".mp3", has none and is refused below as an unknown type.
    const std::string spelled = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    const std::string extension = base::text::upper(spelled.empty() ? std::string() : spelled.substr(1));
    std::optional<std::int64_t> file_type;
    for (const auto& t : kFileTypes)
      if (t.extension == extension) file_type = t.code;
    // Shows the extension as the file spells it, dot and case included, and nothing after the
    // colon when there is none.
    if (!file_type) throw InvalidValue("Invalid file type: " + spelled);

    const auto now = world_.now();
    const std::string today = base::local_time::format(now, "%Y-%m-%d");

    Columns cols{{"ID", id},
                 {"ContentLink", menu.front().front()},
                 {"DateCreated", std::string(today)},
                 {"StockDate", std::string(today)},
                 {"DeviceID", device.front()[0]},
                 {"MasterDBID", device.front()[1]},
                 {"MasterSongID", id},
                 {"FileNameL", name},
                 {"FileSize", size},
                 {"FileType", *file_type},
                 {"FolderPath", path_text},
                 {"HotCueAutoLoad", std::string("on")},
                 {"rb_file_id", file_id}};
    common_columns(cols, row_uuid, now_text());
    // Each pair is taken by copy, so the moves below leave the caller's list untouched.
    for (auto [column, value] : columns) {
      // These columns hold paths and get the same forward slashes as FolderPath. A NULL stays
      // NULL, and backslashes in other columns, such as a title or comment, are kept.
      const bool path_column = column == "OrgFolderPath" || column == "rb_LocalFolderPath" || column == "AnalysisDataPath";
      if (path_column && std::holds_alternative<std::string>(value))
        value = backslashes_to_slashes(std::get<std::string>(value));
      cols.emplace_back(std::move(column), std::move(value));
    }
    insert(db(), "djmdContent", cols);
    journal_.push_back(Entry{{RowRef{"djmdContent", id}}});
  });
  return id;
}

std::string MasterDb::add_name(NameTable table, std::string_view name) {
  const auto facts = facts_of(table);
  std::string id;
  atomically([&] {
    // Only the one table is searched, so an artist and an album may share a name. Callers that
    // want to reuse a row ask find_name first.
    if (db().scalar("SELECT 1 FROM `" + std::string(facts.table) + "` WHERE Name = ? LIMIT 1", {std::string(name)})) {
      throw InvalidValue(std::string(facts.noun) + " '" + std::string(name) + "' already exists in database");
    }
    id = fresh_id(facts.table, "ID");
    Columns cols{{"ID", id}, {"Name", std::string(name)}};
    if (table == NameTable::ARTIST) cols.emplace_back("SearchStr", base::sql::Null{});
    if (table == NameTable::ALBUM) {
      for (const char* c : {"AlbumArtistID", "ImagePath", "Compilation", "SearchStr"}) cols.emplace_back(c, base::sql::Null{});
    }
    common_columns(cols, uuid(), now_text());
    insert(db(), facts.table, cols);
    journal_.push_back(Entry{{RowRef{std::string(facts.table), id}}});
  });
  return id;
}

// ---------------------------------------------------------------------------------------
// The playlist tree.

PlaylistRow MasterDb::create_playlist_folder(std::string_view name, const std::optional<PlaylistRow>& parent) {
  return create_node(name, parent, FOLDER);
}

PlaylistRow MasterDb::create_playlist(std::string_view name, const std::optional<PlaylistRow>& parent) {
  return create_node(name, parent, PLAYLIST);
}

// Leaves two journal entries per node, one for the insert and one for the rename, so a created
// playlist counts twice at commit. The database row and the playlist-file node are made in the
// same atomic step and carry the same id, parent and kind.
PlaylistRow MasterDb::create_node(std::string_view name, const std::optional<PlaylistRow>& parent, std::int64_t kind) {
  PlaylistRow created;
  atomically([&] {
    const std::string id = fresh_id("djmdPlaylist", "ID");
    const std::string row_uuid = uuid();
    const std::string now = now_text();
    // A second reading of the clock, so it may differ slightly from the row's time; commit
    // tolerates up to a second between them before it re-stamps the node.
    const std::int64_t stamp = now_ms();
    std::string parent_id(ROOT);
    if (parent) {
      // A NULL Attribute yields an empty optional, which is unequal to FOLDER, so such a parent is
      // refused as well. The check trusts the row passed in and does not read it again.
      if (to_int(parent->attribute, "Attribute") != FOLDER) throw InvalidValue("Parent is not a folder");
      parent_id = parent->id;
    }
    // Three siblings give the new node Seq 4. This is last only while siblings are numbered 1 to n
    // without gaps, which delete_playlist preserves by closing the gap it makes.
    const auto siblings = db().scalar("SELECT count(*) FROM djmdPlaylist WHERE ParentID = ?", {parent_id});
    const std::int64_t seq = 1 + to_int(siblings.value_or(Value{std::int64_t{0}}), "count").value_or(0);
    Columns cols{{"ID", id},
                 {"Seq", seq},
                 {"Name", std::string(kNewPlaylistName)},
                 {"ImagePath", base::sql::Null{}},
                 {"Attribute", kind},
                 {"ParentID", parent_id},
                 {"SmartList", base::sql::Null{}}};
    common_columns(cols, row_uuid, now);
    insert(db(), "djmdPlaylist", cols);
    journal_.push_back(Entry{{RowRef{"djmdPlaylist", id}}});
    set_column("djmdPlaylist", id, "Name", std::string(name));
    // Without a playlist file in memory only the database is changed. When the node turns out to
    // exist already, the throw also undoes the row inserted above.
    if (xml_) {
      if (formats::rekordbox::rbxml::node_line(*xml_, id)) {
        throw InvalidValue("Playlist with ID " + id + " (" + hex_of(id) + ") exists.");
      }
      // A new text replaces the old one and the old is not edited, because atomically may still
      // hold it as the version to go back to.
      xml_ = std::make_shared<const std::string>(formats::rekordbox::rbxml::add_node(*xml_, id, parent_id, kind, stamp));
    }
    // Read back so that the caller gets the final name and update time, not the placeholder
    // inserted first.
    created = *playlist_by_id(id);
  });
  return created;
}

SongRow MasterDb::add_to_playlist(const PlaylistRow& playlist, std::string_view content_id) {
  SongRow entry;
  atomically([&] {
    // Looked up first but reported only after the playlist check, so when both arguments are wrong
    // the refusal is about the playlist.
    const bool exists = db().scalar("SELECT 1 FROM djmdContent WHERE ID = ? LIMIT 1", {std::string(content_id)}).has_value();
    if (to_int(playlist.attribute, "Attribute") != PLAYLIST) throw InvalidValue("Playlist must be a normal playlist");
    // Entries are identified by a UUID, not by a number from fresh_id; the row's UUID column gets
    // a separate one.
    const std::string row_uuid = uuid(), id = uuid();
    const std::string now = now_text();
    const auto count = db().scalar("SELECT count(*) FROM djmdSongPlaylist WHERE PlaylistID = ?", {playlist.id});
    // Appends at the end: 12 entries give TrackNo 13. The same track may be added again, since
    // existing entries are not searched for it.
    const std::int64_t track_no = 1 + to_int(count.value_or(Value{std::int64_t{0}}), "count").value_or(0);
    if (!exists) throw InvalidValue("no track with ID " + std::string(content_id) + " in the library");
    Columns cols{{"ID", id}, {"PlaylistID", playlist.id}, {"ContentID", std::string(content_id)}, {"TrackNo", track_no}};
    common_columns(cols, row_uuid, now);
    insert(db(), "djmdSongPlaylist", cols);
    journal_.push_back(Entry{{RowRef{"djmdSongPlaylist", id}}});
    entry = SongRow{id, playlist.id, std::string(content_id), Value{track_no}};
  });
  return entry;
}

void MasterDb::remove_from_playlist(const PlaylistRow& playlist, const SongRow& entry) {
  atomically([&] {
    const std::string now = now_text();
    // The entry's number as it stands now: earlier removals may have moved it.
    const auto current = db().scalar("SELECT TrackNo FROM djmdSongPlaylist WHERE ID = ?", {entry.id});
    // When the entry's row is already gone, the number the caller read stands in for it.
    const Value track_no = current ? *current : entry.track_no;
    db().run("DELETE FROM djmdSongPlaylist WHERE ID = ?", {entry.id});
    journal_.push_back(Entry{{RowRef{"djmdSongPlaylist", entry.id}}});
    // An entry without a number moves nothing: no number is above it.
    if (std::holds_alternative<base::sql::Null>(track_no)) return;
    // The rows to move must be listed before the UPDATE, which changes what the condition matches.
    // Removing number 2 of 5 lists entries 3, 4 and 5, which become 2, 3 and 4; asked afterwards,
    // "above 2" would miss the first of them.
    Entry moved;
    for (const auto& row : db().query("SELECT ID FROM djmdSongPlaylist WHERE PlaylistID = ? AND TrackNo > ? "
                                      "ORDER BY TrackNo",
                                      {playlist.id, track_no})) {
      moved.rows.push_back(RowRef{"djmdSongPlaylist", id_text(row[0])});
    }
    db().run("UPDATE djmdSongPlaylist SET TrackNo = TrackNo - 1, updated_at = ? WHERE PlaylistID = ? AND TrackNo > ?",
             {now, playlist.id, track_no});
    // All moved rows share one entry. An empty entry would still count at commit, so none is added
    // when the last track was removed.
    if (!moved.rows.empty()) journal_.push_back(std::move(moved));
  });
}

// Seq and ParentID are taken from the row passed in, not read again as remove_from_playlist does
// with TrackNo. After deleting a sibling, fetch the row anew, or the wrong siblings are shifted.
void MasterDb::delete_playlist(const PlaylistRow& node) {
  atomically([&] {
    const std::string now = now_text();
    const std::string parent = node.parent_id.value_or("");
    Entry siblings;
    // A node without a number closes no gap, so its siblings stay as they are. Otherwise the later
    // ones are listed first and moved second, since the UPDATE changes which rows the condition
    // finds.
    if (!std::holds_alternative<base::sql::Null>(node.seq)) {
      for (const auto& row : db().query("SELECT ID FROM djmdPlaylist WHERE ParentID = ? AND Seq > ?", {parent, node.seq}))
        siblings.rows.push_back(RowRef{"djmdPlaylist", id_text(row[0])});
      db().run("UPDATE djmdPlaylist SET Seq = Seq - 1, updated_at = ? WHERE ParentID = ? AND Seq > ?",
               {now, parent, node.seq});
    }
    // The node and everything below it, level by level; a ParentID loop is walked once.
    std::vector<std::string> collected{node.id};
    std::unordered_set<std::string> seen{node.id};
    // With B and C in folder A and D in C, the list grows from A to A, B, C and then to A, B, C,
    // D; the last level adds nothing, so the start reaches the end and the loop stops. The level's
    // end is fixed before children are appended.
    for (std::size_t level_start = 0; level_start < collected.size();) {
      const std::size_t level_end = collected.size();
      for (std::size_t i = level_start; i < level_end; ++i) {
        for (const auto& child : db().query("SELECT ID FROM djmdPlaylist WHERE ParentID = ?", {collected[i]})) {
          const std::string id = id_text(child[0]);
          if (seen.insert(id).second) collected.push_back(id);
        }
      }
      level_start = level_end;
    }
    if (xml_) {
      // Nodes are removed from a working copy that replaces the shared text only once all of them
      // were found.
      std::string raw = *xml_;
      for (const std::string& id : collected) {
        bool listed = false;
        try {
          listed = formats::rekordbox::rbxml::node_line(raw, id).has_value();
        } catch (const std::invalid_argument&) {
          listed = false;  // an id that is no number has no node
        }
        if (!listed) throw InvalidValue("Playlist with ID " + id + " (" + hex_of(id) + ") not found.");
        raw = formats::rekordbox::rbxml::remove_node(raw, id);
      }
      xml_ = std::make_shared<const std::string>(std::move(raw));
    }
    // Runs after the playlist file has accepted the whole subtree. Entries are deleted with their
    // playlist, so none is left pointing to a missing one.
    for (const std::string& id : collected) {
      db().run("DELETE FROM djmdSongPlaylist WHERE PlaylistID = ?", {id});
      db().run("DELETE FROM djmdPlaylist WHERE ID = ?", {id});
    }
    // A folder with three nodes below it leaves two entries, this empty one and the one that
    // follows; a node with nothing below it leaves one.
    if (collected.size() > 1) journal_.push_back(Entry{});  // the ids below: counted, not numbered
    // The deleted node shares a single entry with the siblings that moved up, so they are
    // journaled as one change.
    siblings.rows.push_back(RowRef{"djmdPlaylist", node.id});
    journal_.push_back(std::move(siblings));
  });
}

}  // namespace zadidevi::rekordbox::masterdb
