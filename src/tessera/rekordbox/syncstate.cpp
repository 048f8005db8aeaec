/*
 * Audits a rekordbox library and turns what it finds into advice cards. audit() fills one Report
 * in a fixed order: settings first, because the cloud section interprets them, then files,
 * playlists and status counts, and the advice last, because it reads the finished sections. The
 * sections share the caller's connection and query it with plain selects. Optional tables are
 * probed first, so an older or smaller library gives zeros and nulls there instead of an SQL
 * error. Findings carry a full count beside a short sample, and the cards take their figures from
 * the counts.
 */
#include "tessera/rekordbox/syncstate.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/facts.hpp"
#include "formats/rekordbox/content.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/platform_words.hpp"

namespace tessera::syncstate {

using nlohmann::ordered_json;
using base::sql::Value;

namespace {

// One setting of the settings file: its name, then exactly one blank, then its value.
const base::Regex& setting_re() {
  // The name must have at least one character, while the value may be empty, so a setting saved
  // with an empty val is still a match. Matching stops at the value's closing quote, so no
  // captured value can hold a quote; cloud_sync_enabled relies on this.
  static const base::Regex re(R"re(<VALUE name="([^"]+)" val="([^"]*)")re");
  return re;
}

// The settings the audit keeps, compared with their exact case. parse_settings drops every other
// name, so a section that needs a further setting finds nothing until the name is added here.
const std::set<std::string, std::less<>>& wanted() {
  static const std::set<std::string, std::less<>> names{
      "EnableLibrarySync", "CloudDirectPlay",            "DropboxSharingPath",
      "MovedFromCloudDir", "MoveOnCloudShare",           "CollectionAutoExportEnable",
      "autoReExport",      "exportName",                 "dbConversionDevice"};
  return names;
}

// ---------------------------------------------------------------------------
// Values as rekordbox stores them: a column's type varies between libraries, so each
// helper below says how it treats numbers, texts and nulls.

using rekordbox::is_null;
using rekordbox::is_null_or_zero;

// Not null, not empty and not 0 (the text "0" is present).
bool present(const Value& v) { return !rekordbox::is_null_zero_or_empty(v); }

// The text of a value, so that the number 123 and the text "123" compare equal. A real
// is written as Python writes it ("1.0"); a null has no text.
std::string text_of(const Value& v) {
  return rekordbox::cell_text(v, rekordbox::RealText::kRepr, rekordbox::BlobText::kBytes);
}

std::int64_t as_count(const std::optional<Value>& v) {
  if (!v) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&*v)) return *i;
  if (const auto* d = std::get_if<double>(&*v)) return static_cast<std::int64_t>(*d);
  return 0;
}

// ---------------------------------------------------------------------------
// The two query helpers every section reads through.

std::optional<Value> single_value(base::sql::Database& connection, std::string_view sql,
                                  const std::vector<Value>& params = {}) {
  return connection.scalar(sql, params);
}

// Views are not counted as tables, and the name must match in case. It is bound as a parameter,
// whereas the queries made later from the same names have to paste them in.
bool has_table(base::sql::Database& connection, std::string_view table) {
  return as_count(single_value(connection, "select count(*) from sqlite_master where type='table' and name=?",
                               {std::string(table)})) != 0;
}

// The tables of SYNC_TABLES that this library has, in that list's order. Selecting from a table
// that is not there is an SQL error, so the per-table counts go through this list first.
std::vector<std::string_view> existing_sync_tables(base::sql::Database& connection) {
  std::vector<std::string_view> out;
  for (auto table : SYNC_TABLES) {
    if (has_table(connection, table)) out.push_back(table);
  }
  return out;
}

// The count of `where` in each existing table, keeping only the tables where it is not 0.
TableCounts counts_per_table(base::sql::Database& connection, const std::vector<std::string_view>& tables,
                             std::string_view where) {
  TableCounts out;
  for (auto table : tables) {
    // SQL cannot bind a table name or a condition, so both are joined into the text. They must
    // come from constants of this code, as those of cloud() do, and not from values read in the
    // library.
    const auto sql = "select count(*) from " + std::string(table) + " where " + std::string(where);
    const auto n = as_count(single_value(connection, sql));
    // A table without a hit leaves no entry, so an empty result means nothing was found in any
    // table.
    if (n != 0) out.insert_or_assign(std::string(table), n);
  }
  return out;
}

// The label under which status_map counts a row: the deleted prefix when the deleted flag is
// neither null nor 0, then the status name. Numbers are looked up in STATUS, so 257 and 257.0 get
// the same label. A status held as text is not looked up and is shown as it stands.
std::string status_label(const Value& status, const Value& deleted) {
  std::string label = is_null_or_zero(deleted) ? "" : std::string(kDeletedPrefix);
  if (is_null(status)) return label + std::string(kNoStatusLabel);
  std::optional<std::int64_t> number;
  if (const auto* i = std::get_if<std::int64_t>(&status)) number = *i;
  // A real equal to a known status reads as that status, as a number lookup would.
  if (const auto* d = std::get_if<double>(&status); d && std::fabs(*d) < 1e15 && std::trunc(*d) == *d) {
    // The limit of 1e15 keeps this conversion within 64 bits and also turns away infinities and
    // NaN, whose comparison is false. A real with a fraction, such as 257.5, does not get here and
    // is labelled by its own text.
    number = static_cast<std::int64_t>(*d);
  }
  // A number that STATUS does not list falls through to its plain text, so an unfamiliar status
  // still shows in the audit instead of vanishing.
  if (number) {
    for (const auto& [value, name] : STATUS) {
      if (value == *number) return label + std::string(name);
    }
  }
  return label + text_of(status);
}

// ---------------------------------------------------------------------------
// Files

struct TrackRow {
  // The columns are kept as raw values, since their type varies between libraries. The findings
  // hold pointers to these rows, so a vector of them must not grow or move once the sorting into
  // findings has begun.
  Value id, folder_path, service_id, master_db_id, analysis_path, title;
};

// A null and an empty text both become the empty text in a sample, while any other value keeps its
// stored type. The id is turned into text whatever its type.
TrackSample sample_entry(const TrackRow& row) {
  auto or_empty = [](const Value& v) -> Stored {
    if (is_null(v)) return std::string();
    if (const auto* s = std::get_if<std::string>(&v); s && s->empty()) return std::string();
    return v;
  };
  return {text_of(row.id), or_empty(row.title), or_empty(row.folder_path)};
}

// The first `n` rows in the order they were found. The values are copied, so the sample outlives
// the rows the pointers lead to.
std::vector<TrackSample> sample(const std::vector<const TrackRow*>& items, std::size_t n = kSampleLimit) {
  std::vector<TrackSample> out;
  for (std::size_t i = 0; i < items.size() && i < n; ++i) out.push_back(sample_entry(*items[i]));
  return out;
}

// The count covers all the items even when the sample is cut: with a limit below 500, 500 missing
// files still count as 500.
Finding finding(const std::vector<const TrackRow*>& items) {
  return {static_cast<std::int64_t>(items.size()), sample(items)};
}

// Python's os.path.exists: follows links, and any error (a NUL byte, no permission)
// means "nothing there".
bool exists_at(const std::string& path) {
  // The system call reads a path up to its first NUL, so without this test a stored name with a
  // NUL inside would be checked as the shorter name before it.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec) && !ec;
}

// Unlike the text overload, this one does not look for a NUL byte; a caller whose path comes from
// the database tests for it first, as files() does.
bool exists_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// An absolute Windows path that no drive of the installation maps: it names a file of a
// drive that is not there, such as a disk that is not plugged in or a Windows computer's.
bool unmapped_windows_path(const std::string& stored, const std::string& file) {
  // `file` is what track_file made of `stored`; a leading "/" there means a drive was mapped.
  // E:/Music/a.mp3 that comes back without one is unmapped, while Music/a.mp3 is not a Windows
  // path and so gives false.
  return rekordbox::windows_path(stored) && !file.starts_with('/');
}

// ---------------------------------------------------------------------------
// Advice

Card card(Level level, std::string title, std::string text) { return {level, std::move(title), std::move(text), {}}; }

// Adds up the counts of all tables; an empty map gives 0, which cloud_cards reads as nothing
// waiting.
std::int64_t sum_of(const TableCounts& counts) {
  std::int64_t sum = 0;
  for (const auto& [name, n] : counts) sum += n;
  return sum;
}


std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Settings and cloud state

std::filesystem::path SETTINGS_FILE() { return rekordbox::INSTALLATION().settings; }

std::filesystem::path SHARE_DIR() { return rekordbox::INSTALLATION().share; }

// Keeps the wanted settings of a settings file's text. When a name is repeated the last value
// wins, except for EnableLibrarySync, whose first value stays: two exportName settings "a" then
// "b" give "b".
Settings parse_settings(std::string_view text) {
  // Decoding first: a match never spans a bad byte, so a value holding one would
  // otherwise drop its whole setting; a file saved in UTF-16 becomes UTF-8 before that.
  const std::string decoded = base::text::to_utf8(base::text::to_u32(rekordbox::settings_text(text)));
  Settings out;
  for (const auto& m : setting_re().find_all(decoded)) {
    if (!wanted().contains(m.str(1))) continue;
    // The write preflight reads the first EnableLibrarySync of the file: a second one must
    // not make the audit show another value than the one that decides.
    if (m.str(1) == "EnableLibrarySync" && out.contains("EnableLibrarySync")) continue;
    out.insert_or_assign(m.str(1), m.str(2));
  }
  return out;
}

// An unreadable file and a file without a wanted setting both give an empty result here. audit()
// needs to tell them apart for its advice, so it reads the file itself and calls parse_settings
// directly.
Settings read_settings(const std::filesystem::path& path) {
  std::string raw;
  try {
    raw = base::fsutil::read_file(path);
  } catch (const std::system_error&) {
    return {};  // missing, not permitted or a folder: the audit goes on without settings
  }
  return parse_settings(raw);
}

bool cloud_sync_enabled(const Settings& settings) {
  // The write preflight's rule decides, read on the setting as rekordbox writes it, so
  // that the audit never calls "off" what the preflight would refuse as "on".
  const std::string* value = settings.find("EnableLibrarySync");
  // An absent setting is handed to the preflight's rule as an empty text, so that the rule, and
  // not this function, decides what absence means.
  if (value == nullptr) return rekordbox::cloud_sync_enabled("");
  // The element is rebuilt around the value as it was captured. A value from parse_settings holds
  // no quote, so it cannot end the attribute early and change what the rule reads.
  return rekordbox::cloud_sync_enabled("<VALUE name=\"EnableLibrarySync\" val=\"" + *value + "\"/>");
}

// The cloud's traces in the database, joined with the settings. Each table is probed on its own,
// so the absence of one empties its part of the result and leaves the others intact.
Cloud cloud(base::sql::Database& connection, const Settings& settings) {
  std::vector<std::vector<Value>> services;
  // One row for each distinct Reserved2, with the latest updated_at of its group.
  if (has_table(connection, "djmdCloudProperty")) {
    services = connection.query(
        "select Reserved2, max(updated_at) from djmdCloudProperty where Reserved1 = 'SyncService' group by 1");
  }
  // The registry is read whole and keyed by the text of its id, then three counters are picked out
  // of it below.
  base::OrderedMap<Value> registry;
  if (has_table(connection, "agentRegistry")) {
    for (const auto& row : connection.query("select registry_id, int_1 from agentRegistry")) {
      registry.insert_or_assign(text_of(row[0]), row[1]);
    }
  }
  const auto tables = existing_sync_tables(connection);
  // A waiting send must be a live row, whereas a waiting deletion (258) is counted whatever its
  // rb_local_deleted says. A row counts as received when it is live and has a usn other than null
  // and 0.
  auto pending_upload = counts_per_table(connection, tables, "rb_data_status = 257 and rb_local_deleted = 0");
  auto pending_deletions = counts_per_table(connection, tables, "rb_data_status = 258");
  auto received = counts_per_table(connection, tables, "usn is not null and usn != 0 and rb_local_deleted = 0");
  std::int64_t filters = 0;
  if (has_table(connection, "djmdCloudFilterPlaylist")) {
    filters = as_count(single_value(connection, "select count(*) from djmdCloudFilterPlaylist"));
  }
  std::vector<std::vector<Value>> devices;
  if (has_table(connection, "djmdDevice")) {
    devices = connection.query(
        "select Name, MasterDBID, created_at from djmdDevice where rb_local_deleted = 0 order by created_at");
  }

  // A missing registry entry gives null and not 0, so the report can tell a counter that was never
  // stored from one that stands at 0.
  auto registry_value = [&](std::string_view id) -> Stored {
    const Value* v = registry.find(id);
    return v ? *v : Value{base::sql::Null{}};
  };
  const std::string* direct_play = settings.find("CloudDirectPlay");

  Cloud out;
  out.library_sync_enabled = cloud_sync_enabled(settings);
  // Just the exact text "1" means enabled; an absent setting or any other text means off.
  out.direct_play_enabled = direct_play != nullptr && *direct_play == "1";
  // The rows are moved out, so `services` must not be read after this loop; the same goes for
  // `devices` below. The fields follow the order of the columns in each select.
  for (auto& row : services) out.services.push_back({std::move(row[0]), std::move(row[1])});
  out.last_sync_time = registry_value("lastSyncTime");
  out.local_update_count = registry_value("localUpdateCount");
  out.cloud_update_count = registry_value("lastUpdateCount");
  out.pending_upload = std::move(pending_upload);
  out.pending_deletions = std::move(pending_deletions);
  out.received_from_cloud = std::move(received);
  out.direct_play_filters = filters;
  for (auto& row : devices) out.devices.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2])});
  return out;
}

// Counts the rows of each existing sync table by status label, deleted rows included.
StatusCounts status_map(base::sql::Database& connection) {
  StatusCounts out;
  for (auto table : existing_sync_tables(connection)) {
    // The entry is made before the query, so a table without rows still appears, with no labels.
    // counts_per_table does the opposite and leaves such a table out.
    auto& labels = out[std::string(table)];
    const auto rows = connection.query("select rb_data_status, rb_local_deleted, count(*) from " +
                                       std::string(table) + " group by 1, 2");
    for (const auto& row : rows) labels.insert_or_assign(status_label(row[0], row[1]), as_count(row[2]));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files

Files files(base::sql::Database& connection, bool check_disk, const std::filesystem::path& share_dir,
            const rekordbox::Installation& installation) {
  // The DBID stays null when the table is missing or gives no value. No track can then be called
  // foreign, since there is nothing to compare with.
  Value db_id = base::sql::Null{};
  if (has_table(connection, "djmdProperty")) {
    if (auto v = single_value(connection, "select DBID from djmdProperty")) db_id = *v;
  }
  // All rows are loaded before anything is sorted, for the pointers taken below need a vector that
  // no longer grows. The inner block also ends the reader before the disk checks start.
  std::vector<TrackRow> rows;
  {
    using formats::rekordbox::content::Column;
    formats::rekordbox::content::Reader row(
        connection, {Column::kId, Column::kFolderPath, Column::kServiceId, Column::kMasterDbId,
                     Column::kAnalysisDataPath, Column::kTitle});
    while (row.step()) {
      rows.push_back({row.value(Column::kId), row.value(Column::kFolderPath), row.value(Column::kServiceId),
                      row.value(Column::kMasterDbId), row.value(Column::kAnalysisDataPath), row.value(Column::kTitle)});
    }
  }

  // These lists are not exclusive: one track can stand in several, such as a streaming track whose
  // path also lies under Dropbox.
  std::vector<const TrackRow*> streaming, relative, dropbox, foreign, missing, no_analysis;
  const bool have_db_id = present(db_id);
  const std::string db_id_text = text_of(db_id);
  for (const auto& row : rows) {
    // This test looks at ServiceID alone, so a track without a path can still be counted as
    // streaming.
    if (!is_null_or_zero(row.service_id)) streaming.push_back(&row);
    if (present(row.folder_path)) {
      const auto path = text_of(row.folder_path);
      // A Windows path no drive maps is a disk that is not there, not a path rekordbox
      // cannot read: the disk check counts its tracks as missing files.
      const auto file = rekordbox::track_file(path, installation);
      // Music/a.mp3 is relative. E:/Music/a.mp3 on an unmapped drive is left out here and picked
      // up by the disk check, so it is not reported under two headings.
      if (!file.starts_with('/') && !unmapped_windows_path(path, file)) relative.push_back(&row);
      // The search is on the stored path, not the translated one, and is sensitive to case. It
      // matches a beginning of a folder name too, so C:/Users/me/Dropbox/a.mp3 and a folder named
      // "Dropbox (Old)" both count.
      if (path.find("/Dropbox") != std::string::npos) dropbox.push_back(&row);
    }
    // Compared as texts, so the number 123 and the text "123" are the same library. A track whose
    // MasterDBID is null, empty or 0 is not counted as foreign.
    if (have_db_id && present(row.master_db_id) && text_of(row.master_db_id) != db_id_text) foreign.push_back(&row);
  }
  // Without the disk check both lists stay empty, so a count of 0 for missing files or missing
  // analyses then means not checked, not that everything is there.
  if (check_disk) {
    for (const auto& row : rows) {
      if (present(row.folder_path)) {
        const auto stored = text_of(row.folder_path);
        const auto path = rekordbox::track_file(stored, installation);
        // Two ways to be missing: an absolute path with nothing there, or a Windows path whose
        // drive is not mapped. A path that is merely relative meets neither test and stays with
        // the relative findings.
        if ((path.starts_with('/') && !exists_at(path)) || unmapped_windows_path(stored, path)) missing.push_back(&row);
      }
      const auto analysis = text_of(row.analysis_path);
      // A track that has no analysis path needs no look at the disk. A null lands here too, since
      // it has no text.
      if (analysis.empty()) {
        no_analysis.push_back(&row);
      } else {
        // rekordbox writes the path with a leading "/" that means the share folder, not
        // the root of the disk.
        const auto relative_part = analysis.substr(std::min(analysis.find_first_not_of('/'), analysis.size()));
        // The leading slashes had to go first: joining a path that starts with "/" would drop
        // share_dir and look from the root of the disk. /PIONEER/a.DAT is thus sought as
        // PIONEER/a.DAT under the share folder. The NUL test is made here because this overload of
        // exists_at has none.
        if (relative_part.find('\0') != std::string::npos || !exists_at(share_dir / relative_part)) {
          no_analysis.push_back(&row);
        }
      }
    }
  }

  // Groups in the order of their first row, by the file each path names: one file stored
  // under two spellings (two drive letters linked to one folder, C:/ and Z:/ through the
  // prefix) stands twice in the collection all the same.
  base::OrderedMap<std::vector<const TrackRow*>> by_path;
  for (const auto& row : rows) {
    // Tracks without a path are left out, or they would all share one key and look like copies of
    // one file.
    if (present(row.folder_path)) {
      by_path[rekordbox::file_key(text_of(row.folder_path), installation, check_disk)].push_back(&row);
    }
  }
  // Two figures for the same finding: a file listed three times and another listed twice give 5
  // duplicate rows but 2 groups. The sample shows the first row of each group.
  std::int64_t duplicate_rows = 0, groups = 0;
  std::vector<const TrackRow*> firsts;
  for (const auto& [path, group] : by_path) {
    if (group.size() < 2) continue;
    duplicate_rows += static_cast<std::int64_t>(group.size());
    ++groups;
    firsts.push_back(group.front());
  }

  // The samples copy their values, so nothing in the result refers to `rows`, which ends with this
  // function.
  Files out;
  out.tracks = static_cast<std::int64_t>(rows.size());
  out.db_id = db_id;
  out.streaming = finding(streaming);
  out.relative_paths = finding(relative);
  out.dropbox_paths = finding(dropbox);
  out.foreign_db = finding(foreign);
  out.missing_files = finding(missing);
  out.no_analysis = finding(no_analysis);
  out.duplicate_paths = {duplicate_rows, groups, sample(firsts)};
  return out;
}

// ---------------------------------------------------------------------------
// Playlists

Playlists playlists(base::sql::Database& connection, const std::optional<std::filesystem::path>& xml_path) {
  // The id is held as text so that it compares with the ids of the XML and with a parent stored
  // under another type.
  struct PlaylistRow {
    std::string id;
    Value name, parent;
  };
  std::vector<PlaylistRow> live;
  for (auto& row : connection.query("select ID, Name, ParentID from djmdPlaylist where rb_local_deleted = 0")) {
    live.push_back({text_of(row[0]), std::move(row[1]), std::move(row[2])});
  }
  // Only live playlists are listed, so a lookup fails alike for a parent that was removed and for
  // one that never existed.
  base::OrderedMap<Value> names;
  for (const auto& p : live) names.insert_or_assign(p.id, p.name);

  std::vector<NamedPlaylist> orphans;
  for (const auto& p : live) {
    // A null or 0 parent means the top level, and so do the texts "", "root" and "0" tested below.
    // Any other parent must be a live playlist: with "42" not among the names, the child is an
    // orphan.
    if (is_null_or_zero(p.parent)) continue;
    const auto parent = text_of(p.parent);
    const bool is_text = std::holds_alternative<std::string>(p.parent);
    if (is_text && (parent.empty() || parent == "root" || parent == "0")) continue;
    if (!names.contains(parent)) orphans.push_back({p.id, p.name});
  }

  // A track counts as removed whether its row is gone or just marked deleted; the next query does
  // the same for playlists. An entry that lacks both is therefore in both counts, which
  // playlist_cards allows for.
  const auto removed_tracks = as_count(single_value(connection,
      "select count(*) from djmdSongPlaylist s where s.rb_local_deleted = 0 and not exists "
      "(select 1 from djmdContent c where c.ID = s.ContentID and c.rb_local_deleted = 0)"));
  const auto missing_playlists = as_count(single_value(connection,
      "select count(*) from djmdSongPlaylist s where s.rb_local_deleted = 0 and not exists "
      "(select 1 from djmdPlaylist p where p.ID = s.PlaylistID and p.rb_local_deleted = 0)"));
  // One row for each playlist and track pair, not for each extra entry: a track entered three
  // times in one playlist is one pair with a count of 3. The joins leave out entries whose
  // playlist or track is not live.
  const auto pairs = connection.query(
      "select s.PlaylistID, s.ContentID, count(*) from djmdSongPlaylist s "
      "join djmdPlaylist p on p.ID = s.PlaylistID and p.rb_local_deleted = 0 "
      "join djmdContent c on c.ID = s.ContentID and c.rb_local_deleted = 0 "
      "where s.rb_local_deleted = 0 group by 1, 2 having count(*) > 1");
  // Stricter than the two counts above: the playlist or the track must have no row at all. One
  // that is still there but marked deleted does not make a ghost.
  const auto ghosts = as_count(single_value(connection,
      "select count(*) from djmdSongPlaylist s where s.rb_local_deleted = 0 and "
      "(not exists (select 1 from djmdPlaylist p where p.ID = s.PlaylistID) or "
      "not exists (select 1 from djmdContent c where c.ID = s.ContentID))"));
  // A playlist numbered from 1 without gaps has its highest TrackNo equal to its count. Numbers 1,
  // 2, 4 are reported because 4 is not 3, and 2, 3 because they do not start at 1.
  const auto gaps = connection.query(
      "select PlaylistID, count(*), max(TrackNo), min(TrackNo) from djmdSongPlaylist "
      "where rb_local_deleted = 0 group by 1 having max(TrackNo) != count(*) or min(TrackNo) != 1");

  std::vector<std::string> xml_only, db_only;
  // Without an XML file both lists stay empty, which says nothing about agreement. audit() records
  // the file's absence separately, and advice() gives it a card of its own.
  if (xml_path && exists_at(*xml_path)) {
    const auto ids = formats::rekordbox::rbxml::node_ids(base::fsutil::read_file(*xml_path));
    // The sets drop repeated ids and order them as texts, so "10" comes before "9" in the lists.
    // The ids are compared as written, so both sides must spell an id the same way.
    const std::set<std::string> in_xml(ids.begin(), ids.end());
    for (const auto& id : in_xml) {
      // A playlist marked deleted in the database but still in the XML is listed here, since
      // `names` holds the live ones.
      if (!names.contains(id)) xml_only.push_back(id);
    }
    std::set<std::string> live_ids;
    for (const auto& p : live) live_ids.insert(p.id);
    for (const auto& id : live_ids) {
      if (!in_xml.contains(id)) db_only.push_back(id);
    }
  }

  Playlists out;
  out.count = static_cast<std::int64_t>(live.size());
  out.orphan_children = std::move(orphans);
  out.entries_to_removed_tracks = removed_tracks;
  out.entries_without_playlist = missing_playlists;
  out.ghost_entries = ghosts;
  out.duplicate_entries.count = static_cast<std::int64_t>(pairs.size());
  for (std::size_t i = 0; i < pairs.size() && i < kSampleLimit; ++i) {
    const Value* name = names.find(text_of(pairs[i][0]));
    out.duplicate_entries.sample.push_back(
        {name ? *name : Value{base::sql::Null{}}, text_of(pairs[i][1]), pairs[i][2]});
  }
  out.numbering_gaps.count = static_cast<std::int64_t>(gaps.size());
  for (std::size_t i = 0; i < gaps.size() && i < kSampleLimit; ++i) {
    const auto id = text_of(gaps[i][0]);
    const Value* name = names.find(id);
    // This query does not join djmdPlaylist, so the playlist may be deleted or absent and have no
    // name; its id then stands in for it.
    out.numbering_gaps.sample.push_back({name ? *name : Value{id}, gaps[i][1], gaps[i][2], gaps[i][3]});
  }
  // The lists are cut at kXmlListLimit, but the two counts below are taken from the full ones, and
  // the advice uses those counts.
  for (std::size_t i = 0; i < xml_only.size() && i < kXmlListLimit; ++i) out.xml_only.push_back(xml_only[i]);
  for (std::size_t i = 0; i < db_only.size() && i < kXmlListLimit; ++i) {
    // `live_ids` and `names` come from the same rows, so this lookup finds its entry.
    out.db_only.push_back({db_only[i], names.at(db_only[i])});
  }
  out.xml_only_count = static_cast<std::int64_t>(xml_only.size());
  out.db_only_count = static_cast<std::int64_t>(db_only.size());
  return out;
}

// ---------------------------------------------------------------------------
// Advice and the whole audit

namespace {

// A finding counted by the audit that gives a card when its count is not zero: the card's
// level, the words after the count in its title, and its text.
struct CountRule {
  // The title starts with a blank because count_card writes the number right before it: a count of
  // 3 gives "3 chemins relatifs (sans « / »)".
  Level level;
  const char* title;
  const char* text;
};

// The file findings, in the order their cards are made.
constexpr CountRule kRelativeRule{Level::kBad, " chemins relatifs (sans « / »)",
                                  "Illisibles par Rekordbox et par l'export USB. À relocaliser ou retirer."};
constexpr CountRule kMissingRule{
    Level::kBad, " fichiers introuvables sur le disque",
    "Ces morceaux apparaissent dans les playlists mais ne partiront pas sur les clés (et resteront "
    "« manquants » sur les CDJ si une ancienne copie y est). Relocaliser ou retirer de la collection."};
constexpr CountRule kNoAnalysisRule{
    Level::kWarn, " morceaux sans fichier d'analyse",
    "Pas de grille ni de forme d'onde : l'export USB les analysera à la volée ou les sautera. Dans "
    "Rekordbox : sélectionner › Analyser."};
constexpr CountRule kDuplicatePathsRule{
    Level::kWarn, " fichiers présents deux fois dans la collection",
    "Même chemin, deux fiches : typique d'une réimportation après le nuage. Sur une clé, chaque fiche "
    "part séparément. Le conseiller « Doublons » permet de garder la bonne."};
constexpr CountRule kForeignRule{
    Level::kInfo, " morceaux venus d'une autre bibliothèque (MasterDBID différent)",
    "Importés d'un autre " TESSERA_COMPUTER " ou de l'ancienne base. Sans effet local ; sur une clé exportée "
    "depuis l'autre machine, Rekordbox les reconnaît comme les mêmes morceaux."};

// The playlist findings counted the same way, after the ghost and orphan entries.
constexpr CountRule kDuplicateEntriesRule{
    Level::kWarn, " morceaux en double dans une même playlist",
    "Deux lignes pour le même morceau dans une playlist visible. Sur CDJ, le titre apparaît deux fois. "
    "Le conseiller « Doublons dans une playlist » propose de retirer la seconde."};
constexpr CountRule kNumberingGapsRule{
    Level::kInfo, " playlists à numérotation discontinue",
    "TrackNo avec trous ou ne partant pas de 1 : Rekordbox renumérote à la volée, l'export "
    "garde l'ordre. Sans gravité."};

// The card of `rule` for a finding of `count` rows, none when it is 0.
void count_card(std::int64_t count, const CountRule& rule, std::optional<CardSample> sample,
                std::vector<Card>& cards) {
  // A count of 0 adds no card, so callers pass every finding without testing it first.
  if (count == 0) return;
  Card c = card(rule.level, decimal(count) + rule.title, rule.text);
  c.sample = std::move(sample);
  cards.push_back(std::move(c));
}

// What the cloud's state means for the library: sends waiting for a cloud turned off,
// nothing waiting, or sync on; and the filters CloudDirectPlay left behind.
void cloud_cards(const Cloud& cloud_state, std::vector<Card>& cards) {
  // Both totals are summed over all sync tables. They decide the card when the sync is off; when
  // it is on, a single warning is given whatever is waiting.
  const auto sends = sum_of(cloud_state.pending_upload);
  const auto deletions = sum_of(cloud_state.pending_deletions);
  if (!cloud_state.library_sync_enabled) {
    if (sends != 0 || deletions != 0) {
      cards.push_back(card(Level::kWarn, "Nuage éteint, mais la base garde des envois en attente",
                           decimal(sends) + " modifications (257) et " + decimal(deletions) +
                               " suppressions (258) attendent un nuage qui n'existe plus. Sans danger tant que "
                               "Cloud Library Sync reste désactivé. Si tu le réactives un jour, Rekordbox tentera "
                               "de pousser tout cela : c'est la source classique des doublons et des playlists qui "
                               "reviennent. Avant toute réactivation : sauvegarde, puis « Nettoyer la "
                               "bibliothèque » depuis l'ordinateur comme référence unique."));
    } else {
      cards.push_back(card(Level::kOk, "Nuage éteint, rien en attente", "La base est purement locale."));
    }
  } else {
    cards.push_back(card(Level::kWarn, "Cloud Library Sync est actif",
                         "Chaque écriture de Mira Bel est marquée comme Rekordbox le ferait (257/258) pour que le "
                         "nuage la reprenne ; vérifie tout de même la première synchronisation après un lot."));
  }
  // Independent of the branch above: leftover filters get their card with the sync on or off.
  if (const auto filters = cloud_state.direct_play_filters; filters != 0) {
    cards.push_back(card(Level::kInfo, decimal(filters) + " filtres CloudDirectPlay résiduels",
                         "Restes d'un CloudDirectPlay désactivé ; Rekordbox les ignore. Rien à faire."));
  }
}

// The settings file could not be read: whether the cloud sync is off is unknown, and the
// write preflight refuses every write until the file is there.
void settings_card(const SettingsFile& file, std::vector<Card>& cards) {
  // Shared by both cards below and put in the middle of their sentences, which is why it starts
  // with a colon and ends with a blank.
  constexpr std::string_view kConsequence =
      " : impossible de vérifier que Cloud Library Sync est éteint, donc aucune écriture dans la bibliothèque "
      "n'est permise. ";
  // The two cases exclude each other: a file found nowhere lists the places searched, joined by "
  // ; ", while a file that is there but cannot be read is named by its path.
  if (!file.found) {
    std::string places;
    for (const auto& place : file.looked_at) {
      if (!places.empty()) places += " ; ";
      places += place;
    }
    cards.push_back(card(Level::kBad, std::string(kSettingsMissingTitle),
                         "Le fichier rekordbox3.settings n'a été trouvé nulle part (cherché dans : " + places + ")" +
                             std::string(kConsequence) +
                             "Ouvre Rekordbox une fois pour qu'il l'écrive, ou copie-le à côté de master.db."));
    return;
  }
  cards.push_back(card(Level::kBad, std::string(kSettingsUnreadableTitle),
                       file.path + " ne peut pas être lu" + std::string(kConsequence) +
                           "Vérifie qu'il s'agit bien du fichier de réglages de Rekordbox et qu'il est lisible."));
}

// Tracks still tied to Dropbox (streaming services and Dropbox paths in one card, their
// samples one after the other), then the other file findings.
void file_cards(const Files& found, std::vector<Card>& cards) {
  const auto& streaming = found.streaming;
  const auto& dropbox = found.dropbox_paths;
  if (streaming.count != 0 || dropbox.count != 0) {
    // Each finding brings its own limited sample, so this card can show up to twice kSampleLimit
    // tracks.
    std::vector<TrackSample> both = streaming.sample;
    both.insert(both.end(), dropbox.sample.begin(), dropbox.sample.end());
    Card c = card(Level::kWarn, decimal(streaming.count + dropbox.count) + " morceaux encore rattachés à Dropbox",
                  "Chemins sous /Dropbox ou ServiceID de stockage nuage : ils ne s'exportent pas sur clé tant que le "
                  "fichier n'est pas local. Les déplacer (Rekordbox › Fichier › Relocaliser) ou les retirer.");
    c.sample = std::move(both);
    cards.push_back(std::move(c));
  }
  count_card(found.relative_paths.count, kRelativeRule, found.relative_paths.sample, cards);
  count_card(found.missing_files.count, kMissingRule, found.missing_files.sample, cards);
  count_card(found.no_analysis.count, kNoAnalysisRule, found.no_analysis.sample, cards);
  // The number of files stored twice is shown, not the number of rows, to agree with the wording
  // of the title.
  count_card(found.duplicate_paths.groups, kDuplicatePathsRule, found.duplicate_paths.sample, cards);
  count_card(found.foreign_db.count, kForeignRule, std::nullopt, cards);
}

// Ghost and orphan entries, the other playlist findings, and a database that disagrees
// with masterPlaylists6.xml.
void playlist_cards(const Playlists& lists, std::vector<Card>& cards) {
  const auto ghosts = lists.ghost_entries;
  if (ghosts != 0) {
    cards.push_back(card(Level::kInfo, decimal(ghosts) + " entrées de playlist fantômes",
                         "Lignes vivantes dont la playlist ou le morceau n'existe plus du tout (trace de l'ère "
                         "Dropbox : la synchro a reçu les entrées sans leurs playlists). Invisibles dans Rekordbox "
                         "et absentes des exports USB ; elles ne compteraient que si Cloud Library Sync était "
                         "réactivé."));
  }
  // Ghosts are also in the two counts, so they are taken off to avoid telling of them twice: 5
  // entries to removed tracks, 3 without a playlist and 2 ghosts leave 3. The larger count is used
  // and not the sum, as an entry lacking both is in each. One ghost without its track and another
  // without its playlist give 1 - 2 = -1, hence the test for more than 0.
  const auto orphans = std::max(lists.entries_to_removed_tracks, lists.entries_without_playlist) - ghosts;
  if (orphans > 0) {
    cards.push_back(card(Level::kWarn, decimal(orphans) + " entrées de playlist orphelines",
                         "Lignes vivantes qui pointent vers un morceau retiré ou une playlist supprimée (encore "
                         "présents, marqués supprimés). Rekordbox les ignore ; elles seront effacées si tu "
                         "réactives le nuage. Sans effet sur les clés."));
  }
  count_card(lists.duplicate_entries.count, kDuplicateEntriesRule, lists.duplicate_entries.sample, cards);
  count_card(lists.numbering_gaps.count, kNumberingGapsRule, std::nullopt, cards);
  const auto xml_only = lists.xml_only_count;
  const auto db_only = lists.db_only_count;
  const auto orphan_children = static_cast<std::int64_t>(lists.orphan_children.size());
  // One card for three disagreements. With no XML to compare, the first two counts are 0 and
  // playlists without a live parent can still bring it up.
  if (xml_only != 0 || db_only != 0 || orphan_children != 0) {
    cards.push_back(card(Level::kBad,
                         "Base et masterPlaylists6.xml en désaccord (" + decimal(db_only) + " playlists sans XML, " +
                             decimal(xml_only) + " XML sans base, " + decimal(orphan_children) + " sans parent)",
                         "Rekordbox n'affiche que les playlists présentes des deux côtés avec un parent vivant. "
                         "À réparer avant un export."));
  }
}

}  // namespace

// Builds the cards from the finished report without reading the database or the disk again, so
// each section must be filled before the call.
std::vector<Card> advice(const Report& report) {
  std::vector<Card> cards;
  // When the settings file was tried and not read, the cloud's state is unknown and the settings
  // card replaces the cloud cards. Settings given by the caller leave settings_file empty and go
  // to the cloud cards.
  if (report.settings_file && !report.settings_file->read) {
    settings_card(*report.settings_file, cards);
  } else {
    cloud_cards(report.cloud, cards);
  }
  file_cards(report.files, cards);
  playlist_cards(report.playlists, cards);
  if (const auto& list = report.playlist_file; list && !list->found) {
    cards.push_back(card(Level::kWarn, std::string(kPlaylistFileMissingTitle),
                         "Le fichier " + list->path +
                             " est absent : les playlists de la base n'ont pas pu être comparées à celles qu'il "
                             "liste. Rekordbox le garde à côté de master.db ; vérifie que la bibliothèque choisie est "
                             "bien celle qu'il utilise."));
  }
  // This test and the sort below depend on the order of the Level values: whatever stands at or
  // before kWarn is a threat. Cards of level kInfo do not hold back the reassuring one.
  const bool threatened = std::any_of(cards.begin(), cards.end(), [](const Card& c) { return c.level <= Level::kWarn; });
  if (!threatened) {
    cards.push_back(card(Level::kOk, "Rien ne menace la synchronisation", "Base, XML et fichiers d'accord."));
  }
  // The sort must be stable: within one level the cards keep the order in which they were made
  // above, settings or cloud first, then files, then playlists.
  std::stable_sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return a.level < b.level; });
  return cards;
}

Report audit(base::sql::Database& connection, const std::optional<std::filesystem::path>& xml_path,
             const AuditOptions& options) {
  Report report;
  // Settings handed in by the caller are used as they are: no file is read and the report carries
  // no settings_file, so no card can complain about one.
  if (options.settings) {
    report.settings = *options.settings;
  } else {
    const std::filesystem::path path = options.settings_file.empty() ? SETTINGS_FILE() : options.settings_file;
    // Empty means the read failed, while an empty file gives an empty text. The difference decides
    // between the settings card and the ordinary cloud cards.
    std::optional<std::string> raw;
    try {
      raw = base::fsutil::read_file(path);
    } catch (const std::system_error&) {
      // missing, not permitted or a folder: the audit goes on without settings
    }
    if (raw) report.settings = parse_settings(*raw);
    std::error_code ec;
    SettingsFile file;
    file.path = path.string();
    // Asked separately from the read, so that a file that exists but could not be read is told
    // from one that is not there. An error while asking counts as not found.
    file.found = std::filesystem::exists(path, ec);
    file.read = raw.has_value();
    // When the caller names no searched places, the path just tried is the one listed, so the card
    // for a missing file has a place to show.
    for (const auto& place : options.settings_places.empty() ? std::vector{path} : options.settings_places) {
      file.looked_at.push_back(place.string());
    }
    report.settings_file = std::move(file);
  }
  report.cloud = cloud(connection, report.settings);
  if (report.settings_file && !report.settings_file->read) {
    // The two flags are set to off for want of settings, not because the sync is known to be off.
    // advice() tests the same condition and leaves out the cloud cards, so this off is not
    // presented as a fact.
    report.cloud.library_sync_enabled = false;
    report.cloud.direct_play_enabled = false;
  }
  const rekordbox::Installation& installation =
      options.installation ? *options.installation : rekordbox::INSTALLATION();
  report.files = files(connection, options.check_disk, options.share_dir.empty() ? SHARE_DIR() : options.share_dir,
                       installation);
  report.playlists = playlists(connection, xml_path);
  // Set whenever a path was given, even if no file is there, because that absence is what the
  // advice warns about. Without a path the comparison was not asked for and no card follows.
  if (xml_path) report.playlist_file = PlaylistFile{xml_path->string(), exists_at(*xml_path)};
  report.status = status_map(connection);
  // Last, since it reads the sections filled above.
  report.advice = advice(report);
  return report;
}

}  // namespace tessera::syncstate
