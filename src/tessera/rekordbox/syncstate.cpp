#include "tessera/rekordbox/syncstate.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <span>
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
  static const base::Regex re(R"re(<VALUE name="([^"]+)" val="([^"]*)")re");
  return re;
}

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

// A value passed on to the page as stored: numbers as numbers, texts as texts.
ordered_json to_json(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<base::sql::Blob>(&v)) return std::string(b->begin(), b->end());
  return nullptr;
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

bool has_table(base::sql::Database& connection, std::string_view table) {
  return as_count(single_value(connection, "select count(*) from sqlite_master where type='table' and name=?",
                               {std::string(table)})) != 0;
}

std::vector<std::string_view> existing_sync_tables(base::sql::Database& connection) {
  std::vector<std::string_view> out;
  for (auto table : SYNC_TABLES) {
    if (has_table(connection, table)) out.push_back(table);
  }
  return out;
}

// The count of `where` in each existing table, keeping only the tables where it is not 0.
ordered_json counts_per_table(base::sql::Database& connection, const std::vector<std::string_view>& tables,
                              std::string_view where) {
  ordered_json out = ordered_json::object();
  for (auto table : tables) {
    const auto sql = "select count(*) from " + std::string(table) + " where " + std::string(where);
    const auto n = as_count(single_value(connection, sql));
    if (n != 0) out[std::string(table)] = n;
  }
  return out;
}

std::string status_label(const Value& status, const Value& deleted) {
  std::string label = is_null_or_zero(deleted) ? "" : std::string(kDeletedPrefix);
  if (is_null(status)) return label + std::string(kNoStatusLabel);
  std::optional<std::int64_t> number;
  if (const auto* i = std::get_if<std::int64_t>(&status)) number = *i;
  // A real equal to a known status reads as that status, as a number lookup would.
  if (const auto* d = std::get_if<double>(&status); d && std::fabs(*d) < 1e15 && std::trunc(*d) == *d) {
    number = static_cast<std::int64_t>(*d);
  }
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
  Value id, folder_path, service_id, master_db_id, analysis_path, title;
};

ordered_json sample_entry(const TrackRow& row) {
  auto or_empty = [](const Value& v) {
    if (is_null(v)) return ordered_json("");
    if (const auto* s = std::get_if<std::string>(&v); s && s->empty()) return ordered_json("");
    return to_json(v);
  };
  ordered_json entry = ordered_json::object();
  entry["id"] = text_of(row.id);
  entry["title"] = or_empty(row.title);
  entry["path"] = or_empty(row.folder_path);
  return entry;
}

ordered_json sample(const std::vector<const TrackRow*>& items, std::size_t n = kSampleLimit) {
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < items.size() && i < n; ++i) out.push_back(sample_entry(*items[i]));
  return out;
}

ordered_json finding(const std::vector<const TrackRow*>& items) {
  ordered_json out = ordered_json::object();
  out["count"] = static_cast<std::int64_t>(items.size());
  out["sample"] = sample(items);
  return out;
}

// Python's os.path.exists: follows links, and any error (a NUL byte, no permission)
// means "nothing there".
bool exists_at(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec) && !ec;
}

bool exists_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// A drive-letter path of a Wine library whose letter has no link in the prefix: it names a
// file of a drive that is not there, such as a disk that is not plugged in.
bool unlinked_drive(const std::string& stored, const rekordbox::Installation& installation) {
  return !installation.wine_prefix.empty() && rekordbox::drive_path(stored) &&
         !rekordbox::track_file(stored, installation).starts_with('/');
}

// ---------------------------------------------------------------------------
// Advice

ordered_json card(std::string_view level, std::string title, std::string text) {
  ordered_json c = ordered_json::object();
  c["level"] = level;
  c["title"] = std::move(title);
  c["text"] = std::move(text);
  return c;
}

std::int64_t int_of(const ordered_json& v) { return v.is_number() ? v.get<std::int64_t>() : 0; }

std::int64_t sum_of(const ordered_json& counts) {
  std::int64_t sum = 0;
  if (counts.is_object()) {
    for (const auto& [name, n] : counts.items()) sum += int_of(n);
  }
  return sum;
}

int level_rank(const ordered_json& c) {
  const auto level = c.at("level").get<std::string>();
  if (level == "bad") return 0;
  if (level == "warn") return 1;
  if (level == "info") return 2;
  return 3;
}

std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Settings and cloud state

std::filesystem::path SETTINGS_FILE() { return rekordbox::INSTALLATION().settings; }

std::filesystem::path SHARE_DIR() { return rekordbox::INSTALLATION().share; }

Settings parse_settings(std::string_view text) {
  // Decoding first: a match never spans a bad byte, so a value holding one would
  // otherwise drop its whole setting.
  const std::string decoded = base::text::to_utf8(base::text::to_u32(text));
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
  if (value == nullptr) return rekordbox::cloud_sync_enabled("");
  return rekordbox::cloud_sync_enabled("<VALUE name=\"EnableLibrarySync\" val=\"" + *value + "\"/>");
}

ordered_json cloud(base::sql::Database& connection, const Settings& settings) {
  std::vector<std::vector<Value>> services;
  if (has_table(connection, "djmdCloudProperty")) {
    services = connection.query(
        "select Reserved2, max(updated_at) from djmdCloudProperty where Reserved1 = 'SyncService' group by 1");
  }
  base::OrderedMap<Value> registry;
  if (has_table(connection, "agentRegistry")) {
    for (const auto& row : connection.query("select registry_id, int_1 from agentRegistry")) {
      registry.insert_or_assign(text_of(row[0]), row[1]);
    }
  }
  const auto tables = existing_sync_tables(connection);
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

  auto registry_value = [&](std::string_view id) {
    const Value* v = registry.find(id);
    return v ? to_json(*v) : ordered_json(nullptr);
  };
  const std::string* direct_play = settings.find("CloudDirectPlay");

  ordered_json out = ordered_json::object();
  out["library_sync_enabled"] = cloud_sync_enabled(settings);
  out["direct_play_enabled"] = direct_play != nullptr && *direct_play == "1";
  out["services"] = ordered_json::array();
  for (const auto& row : services) {
    out["services"].push_back({{"service", to_json(row[0])}, {"last", to_json(row[1])}});
  }
  out["last_sync_time"] = registry_value("lastSyncTime");
  out["local_update_count"] = registry_value("localUpdateCount");
  out["cloud_update_count"] = registry_value("lastUpdateCount");
  out["pending_upload"] = std::move(pending_upload);
  out["pending_deletions"] = std::move(pending_deletions);
  out["received_from_cloud"] = std::move(received);
  out["direct_play_filters"] = filters;
  out["devices"] = ordered_json::array();
  for (const auto& row : devices) {
    out["devices"].push_back({{"name", to_json(row[0])}, {"db_id", to_json(row[1])}, {"since", to_json(row[2])}});
  }
  return out;
}

ordered_json status_map(base::sql::Database& connection) {
  ordered_json out = ordered_json::object();
  for (auto table : existing_sync_tables(connection)) {
    ordered_json labels = ordered_json::object();
    const auto rows = connection.query("select rb_data_status, rb_local_deleted, count(*) from " +
                                       std::string(table) + " group by 1, 2");
    for (const auto& row : rows) labels[status_label(row[0], row[1])] = to_json(row[2]);
    out[std::string(table)] = std::move(labels);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files

ordered_json files(base::sql::Database& connection, bool check_disk, const std::filesystem::path& share_dir,
                   const rekordbox::Installation& installation) {
  Value db_id = base::sql::Null{};
  if (has_table(connection, "djmdProperty")) {
    if (auto v = single_value(connection, "select DBID from djmdProperty")) db_id = *v;
  }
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

  std::vector<const TrackRow*> streaming, relative, dropbox, foreign, missing, no_analysis;
  const bool have_db_id = present(db_id);
  const std::string db_id_text = text_of(db_id);
  for (const auto& row : rows) {
    if (!is_null_or_zero(row.service_id)) streaming.push_back(&row);
    if (present(row.folder_path)) {
      const auto path = text_of(row.folder_path);
      // A drive letter the prefix no longer links is a disk that is not there, not a path
      // rekordbox cannot read: the disk check counts its tracks as missing files.
      if (!rekordbox::track_file(path, installation).starts_with('/') && !unlinked_drive(path, installation)) {
        relative.push_back(&row);
      }
      if (path.find("/Dropbox") != std::string::npos) dropbox.push_back(&row);
    }
    if (have_db_id && present(row.master_db_id) && text_of(row.master_db_id) != db_id_text) foreign.push_back(&row);
  }
  if (check_disk) {
    for (const auto& row : rows) {
      if (present(row.folder_path)) {
        const auto stored = text_of(row.folder_path);
        const auto path = rekordbox::track_file(stored, installation);
        if ((path.starts_with('/') && !exists_at(path)) || unlinked_drive(stored, installation)) missing.push_back(&row);
      }
      const auto analysis = text_of(row.analysis_path);
      if (analysis.empty()) {
        no_analysis.push_back(&row);
      } else {
        // rekordbox writes the path with a leading "/" that means the share folder, not
        // the root of the disk.
        const auto relative_part = analysis.substr(std::min(analysis.find_first_not_of('/'), analysis.size()));
        if (relative_part.find('\0') != std::string::npos || !exists_at(share_dir / relative_part)) {
          no_analysis.push_back(&row);
        }
      }
    }
  }

  // Groups in the order of their first row; the path text exactly as stored.
  base::OrderedMap<std::vector<const TrackRow*>> by_path;
  for (const auto& row : rows) {
    if (present(row.folder_path)) by_path[text_of(row.folder_path)].push_back(&row);
  }
  std::int64_t duplicate_rows = 0, groups = 0;
  std::vector<const TrackRow*> firsts;
  for (const auto& [path, group] : by_path) {
    if (group.size() < 2) continue;
    duplicate_rows += static_cast<std::int64_t>(group.size());
    ++groups;
    firsts.push_back(group.front());
  }

  ordered_json out = ordered_json::object();
  out["tracks"] = static_cast<std::int64_t>(rows.size());
  out["db_id"] = to_json(db_id);
  out["streaming"] = finding(streaming);
  out["relative_paths"] = finding(relative);
  out["dropbox_paths"] = finding(dropbox);
  out["foreign_db"] = finding(foreign);
  out["missing_files"] = finding(missing);
  out["no_analysis"] = finding(no_analysis);
  out["duplicate_paths"] = {{"count", duplicate_rows}, {"groups", groups}, {"sample", sample(firsts)}};
  return out;
}

// ---------------------------------------------------------------------------
// Playlists

ordered_json playlists(base::sql::Database& connection, const std::optional<std::filesystem::path>& xml_path) {
  struct PlaylistRow {
    std::string id;
    Value name, parent;
  };
  std::vector<PlaylistRow> live;
  for (auto& row : connection.query("select ID, Name, ParentID from djmdPlaylist where rb_local_deleted = 0")) {
    live.push_back({text_of(row[0]), std::move(row[1]), std::move(row[2])});
  }
  base::OrderedMap<Value> names;
  for (const auto& p : live) names.insert_or_assign(p.id, p.name);

  ordered_json orphans = ordered_json::array();
  for (const auto& p : live) {
    if (is_null_or_zero(p.parent)) continue;
    const auto parent = text_of(p.parent);
    const bool is_text = std::holds_alternative<std::string>(p.parent);
    if (is_text && (parent.empty() || parent == "root" || parent == "0")) continue;
    if (!names.contains(parent)) orphans.push_back({{"id", p.id}, {"name", to_json(p.name)}});
  }

  const auto removed_tracks = as_count(single_value(connection,
      "select count(*) from djmdSongPlaylist s where s.rb_local_deleted = 0 and not exists "
      "(select 1 from djmdContent c where c.ID = s.ContentID and c.rb_local_deleted = 0)"));
  const auto missing_playlists = as_count(single_value(connection,
      "select count(*) from djmdSongPlaylist s where s.rb_local_deleted = 0 and not exists "
      "(select 1 from djmdPlaylist p where p.ID = s.PlaylistID and p.rb_local_deleted = 0)"));
  const auto pairs = connection.query(
      "select s.PlaylistID, s.ContentID, count(*) from djmdSongPlaylist s "
      "join djmdPlaylist p on p.ID = s.PlaylistID and p.rb_local_deleted = 0 "
      "join djmdContent c on c.ID = s.ContentID and c.rb_local_deleted = 0 "
      "where s.rb_local_deleted = 0 group by 1, 2 having count(*) > 1");
  const auto ghosts = as_count(single_value(connection,
      "select count(*) from djmdSongPlaylist s where s.rb_local_deleted = 0 and "
      "(not exists (select 1 from djmdPlaylist p where p.ID = s.PlaylistID) or "
      "not exists (select 1 from djmdContent c where c.ID = s.ContentID))"));
  const auto gaps = connection.query(
      "select PlaylistID, count(*), max(TrackNo), min(TrackNo) from djmdSongPlaylist "
      "where rb_local_deleted = 0 group by 1 having max(TrackNo) != count(*) or min(TrackNo) != 1");

  std::vector<std::string> xml_only, db_only;
  if (xml_path && exists_at(*xml_path)) {
    const auto ids = formats::rekordbox::rbxml::node_ids(base::fsutil::read_file(*xml_path));
    const std::set<std::string> in_xml(ids.begin(), ids.end());
    for (const auto& id : in_xml) {
      if (!names.contains(id)) xml_only.push_back(id);
    }
    std::set<std::string> live_ids;
    for (const auto& p : live) live_ids.insert(p.id);
    for (const auto& id : live_ids) {
      if (!in_xml.contains(id)) db_only.push_back(id);
    }
  }

  ordered_json duplicate_sample = ordered_json::array();
  for (std::size_t i = 0; i < pairs.size() && i < kSampleLimit; ++i) {
    const Value* name = names.find(text_of(pairs[i][0]));
    duplicate_sample.push_back({{"playlist", name ? to_json(*name) : ordered_json(nullptr)},
                                {"track", text_of(pairs[i][1])},
                                {"times", to_json(pairs[i][2])}});
  }
  ordered_json gap_sample = ordered_json::array();
  for (std::size_t i = 0; i < gaps.size() && i < kSampleLimit; ++i) {
    const auto id = text_of(gaps[i][0]);
    const Value* name = names.find(id);
    gap_sample.push_back({{"playlist", name ? to_json(*name) : ordered_json(id)},
                          {"entries", to_json(gaps[i][1])},
                          {"max", to_json(gaps[i][2])},
                          {"min", to_json(gaps[i][3])}});
  }
  ordered_json xml_only_list = ordered_json::array();
  for (std::size_t i = 0; i < xml_only.size() && i < kXmlListLimit; ++i) xml_only_list.push_back(xml_only[i]);
  ordered_json db_only_list = ordered_json::array();
  for (std::size_t i = 0; i < db_only.size() && i < kXmlListLimit; ++i) {
    db_only_list.push_back({{"id", db_only[i]}, {"name", to_json(names.at(db_only[i]))}});
  }

  ordered_json out = ordered_json::object();
  out["count"] = static_cast<std::int64_t>(live.size());
  out["orphan_children"] = std::move(orphans);
  out["entries_to_removed_tracks"] = removed_tracks;
  out["entries_without_playlist"] = missing_playlists;
  out["ghost_entries"] = ghosts;
  out["duplicate_entries"] = {{"count", static_cast<std::int64_t>(pairs.size())},
                              {"sample", std::move(duplicate_sample)}};
  out["numbering_gaps"] = {{"count", static_cast<std::int64_t>(gaps.size())}, {"sample", std::move(gap_sample)}};
  out["xml_only"] = std::move(xml_only_list);
  out["db_only"] = std::move(db_only_list);
  out["xml_only_count"] = static_cast<std::int64_t>(xml_only.size());
  out["db_only_count"] = static_cast<std::int64_t>(db_only.size());
  return out;
}

// ---------------------------------------------------------------------------
// Advice and the whole audit

namespace {

// A finding counted by the audit that gives a card when its count is not zero: the card's
// level, the words after the count in its title, its text, and whether it carries the
// finding's sample.
struct CountRule {
  const char* finding;
  const char* counter;  // the member holding the count
  std::string_view level;
  const char* title;
  const char* text;
  bool with_sample;
};

// The file findings, in the order their cards are made.
const CountRule kFileRules[] = {
    {"relative_paths", "count", "bad", " chemins relatifs (sans « / »)",
     "Illisibles par Rekordbox et par l'export USB. À relocaliser ou retirer.", true},
    {"missing_files", "count", "bad", " fichiers introuvables sur le disque",
     "Ces morceaux apparaissent dans les playlists mais ne partiront pas sur les clés (et resteront "
     "« manquants » sur les CDJ si une ancienne copie y est). Relocaliser ou retirer de la collection.",
     true},
    {"no_analysis", "count", "warn", " morceaux sans fichier d'analyse",
     "Pas de grille ni de forme d'onde : l'export USB les analysera à la volée ou les sautera. Dans "
     "Rekordbox : sélectionner › Analyser.",
     true},
    {"duplicate_paths", "groups", "warn", " fichiers présents deux fois dans la collection",
     "Même chemin, deux fiches : typique d'une réimportation après le nuage. Sur une clé, chaque fiche "
     "part séparément. Le conseiller « Doublons » permet de garder la bonne.",
     true},
    {"foreign_db", "count", "info", " morceaux venus d'une autre bibliothèque (MasterDBID différent)",
     "Importés d'un autre " TESSERA_COMPUTER " ou de l'ancienne base. Sans effet local ; sur une clé exportée "
     "depuis l'autre machine, Rekordbox les reconnaît comme les mêmes morceaux.",
     false},
};

// The playlist findings counted the same way, after the ghost and orphan entries.
const CountRule kPlaylistRules[] = {
    {"duplicate_entries", "count", "warn", " morceaux en double dans une même playlist",
     "Deux lignes pour le même morceau dans une playlist visible. Sur CDJ, le titre apparaît deux fois. "
     "Le conseiller « Doublons dans une playlist » propose de retirer la seconde.",
     true},
    {"numbering_gaps", "count", "info", " playlists à numérotation discontinue",
     "TrackNo avec trous ou ne partant pas de 1 : Rekordbox renumérote à la volée, l'export "
     "garde l'ordre. Sans gravité.",
     false},
};

// The cards of `rules` over the findings of one section of the report.
void apply_rules(const ordered_json& section, std::span<const CountRule> rules, std::vector<ordered_json>& cards) {
  for (const CountRule& rule : rules) {
    const auto& f = section.at(rule.finding);
    const auto count = int_of(f.at(rule.counter));
    if (count == 0) continue;
    ordered_json c = card(rule.level, decimal(count) + rule.title, rule.text);
    if (rule.with_sample) c["sample"] = f.at("sample");
    cards.push_back(std::move(c));
  }
}

// What the cloud's state means for the library: sends waiting for a cloud turned off,
// nothing waiting, or sync on; and the filters CloudDirectPlay left behind.
void cloud_cards(const ordered_json& cloud_state, std::vector<ordered_json>& cards) {
  const auto sends = sum_of(cloud_state.at("pending_upload"));
  const auto deletions = sum_of(cloud_state.at("pending_deletions"));
  if (!cloud_state.at("library_sync_enabled").get<bool>()) {
    if (sends != 0 || deletions != 0) {
      cards.push_back(card("warn", "Nuage éteint, mais la base garde des envois en attente",
                           decimal(sends) + " modifications (257) et " + decimal(deletions) +
                               " suppressions (258) attendent un nuage qui n'existe plus. Sans danger tant que "
                               "Cloud Library Sync reste désactivé. Si tu le réactives un jour, Rekordbox tentera "
                               "de pousser tout cela : c'est la source classique des doublons et des playlists qui "
                               "reviennent. Avant toute réactivation : sauvegarde, puis « Nettoyer la "
                               "bibliothèque » depuis l'ordinateur comme référence unique."));
    } else {
      cards.push_back(card("ok", "Nuage éteint, rien en attente", "La base est purement locale."));
    }
  } else {
    cards.push_back(card("warn", "Cloud Library Sync est actif",
                         "Chaque écriture de Mira Bel est marquée comme Rekordbox le ferait (257/258) pour que le "
                         "nuage la reprenne ; vérifie tout de même la première synchronisation après un lot."));
  }
  if (const auto filters = int_of(cloud_state.at("direct_play_filters")); filters != 0) {
    cards.push_back(card("info", decimal(filters) + " filtres CloudDirectPlay résiduels",
                         "Restes d'un CloudDirectPlay désactivé ; Rekordbox les ignore. Rien à faire."));
  }
}

// The settings file could not be read: whether the cloud sync is off is unknown, and the
// write preflight refuses every write until the file is there.
void settings_card(const ordered_json& file, std::vector<ordered_json>& cards) {
  constexpr std::string_view kConsequence =
      " : impossible de vérifier que Cloud Library Sync est éteint, donc aucune écriture dans la bibliothèque "
      "n'est permise. ";
  if (!file.at("found").get<bool>()) {
    std::string places;
    for (const auto& place : file.at("looked_at")) {
      if (!places.empty()) places += " ; ";
      places += place.get<std::string>();
    }
    cards.push_back(card("bad", std::string(kSettingsMissingTitle),
                         "Le fichier rekordbox3.settings n'a été trouvé nulle part (cherché dans : " + places + ")" +
                             std::string(kConsequence) +
                             "Ouvre Rekordbox une fois pour qu'il l'écrive, ou copie-le à côté de master.db."));
    return;
  }
  cards.push_back(card("bad", std::string(kSettingsUnreadableTitle),
                       file.at("path").get<std::string>() + " ne peut pas être lu" + std::string(kConsequence) +
                           "Vérifie qu'il s'agit bien du fichier de réglages de Rekordbox et qu'il est lisible."));
}

// Tracks still tied to Dropbox (streaming services and Dropbox paths in one card, their
// samples one after the other), then the other file findings.
void file_cards(const ordered_json& found, std::vector<ordered_json>& cards) {
  const auto count_of = [](const ordered_json& f) { return int_of(f.at("count")); };
  const auto& streaming = found.at("streaming");
  const auto& dropbox = found.at("dropbox_paths");
  if (count_of(streaming) != 0 || count_of(dropbox) != 0) {
    ordered_json both = streaming.at("sample");
    for (const auto& e : dropbox.at("sample")) both.push_back(e);
    ordered_json c =
        card("warn", decimal(count_of(streaming) + count_of(dropbox)) + " morceaux encore rattachés à Dropbox",
             "Chemins sous /Dropbox ou ServiceID de stockage nuage : ils ne s'exportent pas sur clé tant que le "
             "fichier n'est pas local. Les déplacer (Rekordbox › Fichier › Relocaliser) ou les retirer.");
    c["sample"] = both;
    cards.push_back(std::move(c));
  }
  apply_rules(found, kFileRules, cards);
}

// Ghost and orphan entries, the other playlist findings, and a database that disagrees
// with masterPlaylists6.xml.
void playlist_cards(const ordered_json& lists, std::vector<ordered_json>& cards) {
  const auto ghosts = int_of(lists.at("ghost_entries"));
  if (ghosts != 0) {
    cards.push_back(card("info", decimal(ghosts) + " entrées de playlist fantômes",
                         "Lignes vivantes dont la playlist ou le morceau n'existe plus du tout (trace de l'ère "
                         "Dropbox : la synchro a reçu les entrées sans leurs playlists). Invisibles dans Rekordbox "
                         "et absentes des exports USB ; elles ne compteraient que si Cloud Library Sync était "
                         "réactivé."));
  }
  const auto orphans = std::max(int_of(lists.at("entries_to_removed_tracks")),
                                int_of(lists.at("entries_without_playlist"))) - ghosts;
  if (orphans > 0) {
    cards.push_back(card("warn", decimal(orphans) + " entrées de playlist orphelines",
                         "Lignes vivantes qui pointent vers un morceau retiré ou une playlist supprimée (encore "
                         "présents, marqués supprimés). Rekordbox les ignore ; elles seront effacées si tu "
                         "réactives le nuage. Sans effet sur les clés."));
  }
  apply_rules(lists, kPlaylistRules, cards);
  const auto xml_only = int_of(lists.at("xml_only_count"));
  const auto db_only = int_of(lists.at("db_only_count"));
  const auto orphan_children = static_cast<std::int64_t>(lists.at("orphan_children").size());
  if (xml_only != 0 || db_only != 0 || orphan_children != 0) {
    cards.push_back(card("bad",
                         "Base et masterPlaylists6.xml en désaccord (" + decimal(db_only) + " playlists sans XML, " +
                             decimal(xml_only) + " XML sans base, " + decimal(orphan_children) + " sans parent)",
                         "Rekordbox n'affiche que les playlists présentes des deux côtés avec un parent vivant. "
                         "À réparer avant un export."));
  }
}

}  // namespace

ordered_json advice(const ordered_json& report) {
  const auto& cloud_state = report.at("cloud");
  const auto& found = report.at("files");
  const auto& lists = report.at("playlists");
  std::vector<ordered_json> cards;
  if (const auto file = report.find("settings_file"); file != report.end() && !file->at("read").get<bool>()) {
    settings_card(*file, cards);
  } else {
    cloud_cards(cloud_state, cards);
  }
  file_cards(found, cards);
  playlist_cards(lists, cards);
  const bool threatened =
      std::any_of(cards.begin(), cards.end(), [](const ordered_json& c) { return level_rank(c) <= 1; });
  if (!threatened) {
    cards.push_back(card("ok", "Rien ne menace la synchronisation", "Base, XML et fichiers d'accord."));
  }

  std::stable_sort(cards.begin(), cards.end(),
                   [](const ordered_json& a, const ordered_json& b) { return level_rank(a) < level_rank(b); });
  ordered_json out = ordered_json::array();
  for (auto& c : cards) out.push_back(std::move(c));
  return out;
}

ordered_json audit(base::sql::Database& connection, const std::optional<std::filesystem::path>& xml_path,
                   const AuditOptions& options) {
  Settings settings;
  ordered_json file = nullptr;
  if (options.settings) {
    settings = *options.settings;
  } else {
    const std::filesystem::path path = options.settings_file.empty() ? SETTINGS_FILE() : options.settings_file;
    std::optional<std::string> raw;
    try {
      raw = base::fsutil::read_file(path);
    } catch (const std::system_error&) {
      // missing, not permitted or a folder: the audit goes on without settings
    }
    if (raw) settings = parse_settings(*raw);
    std::error_code ec;
    file = ordered_json::object();
    file["path"] = path.string();
    file["found"] = std::filesystem::exists(path, ec);
    file["read"] = raw.has_value();
    file["looked_at"] = ordered_json::array();
    for (const auto& place : options.settings_places.empty() ? std::vector{path} : options.settings_places) {
      file["looked_at"].push_back(place.string());
    }
  }
  ordered_json report = ordered_json::object();
  report["settings"] = ordered_json::object();
  for (const auto& [name, value] : settings) report["settings"][name] = value;
  if (!file.is_null()) report["settings_file"] = std::move(file);
  report["cloud"] = cloud(connection, settings);
  const rekordbox::Installation& installation =
      options.installation ? *options.installation : rekordbox::INSTALLATION();
  report["files"] = files(connection, options.check_disk, options.share_dir.empty() ? SHARE_DIR() : options.share_dir,
                          installation);
  report["playlists"] = playlists(connection, xml_path);
  report["status"] = status_map(connection);
  report["advice"] = advice(report);
  return report;
}

}  // namespace tessera::syncstate
