// The read-only audit of how rekordbox's cloud library sync has marked the DJ's library
// and of what threatens a sync or a USB export: rekordbox's settings, the cloud state the
// database records, the audio and analysis files, the playlist tree against
// masterPlaylists6.xml, the sync marks of each synchronised table, and graded French
// advice for the page. Nothing here writes to any database or file. The report is made of
// records; to_json gives the form the page reads.
// Called by the collection manager's sync route, which hands `audit` a connection opened
// with rbwrite::open_readonly on a snapshot copy of master.db. The batch engine's write
// preflight shares `cloud_sync_enabled`, so both always agree on whether sync is on.
// Thread-safety: no state besides constants; audits on different connections may run at
// the same time. A connection is used by one audit at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ordered_map.hpp"
#include "base/sqlite.hpp"
#include "tessera/rekordbox/installation.hpp"

namespace tessera::syncstate {

// rekordbox setting name to value, in the order the settings file first names them.
using Settings = base::OrderedMap<std::string>;

// rekordbox's settings file of the installation in use (rekordbox::INSTALLATION()), read only.
std::filesystem::path SETTINGS_FILE();
// rekordbox's analysis-file folder of the installation in use.
std::filesystem::path SHARE_DIR();

// The French label of each value of a row's rb_data_status.
inline constexpr std::array<std::pair<std::int64_t, std::string_view>, 5> STATUS{{
    {0, "local, jamais synchronisé"},
    {2, "supprimé (sans historique)"},
    {256, "reçu du nuage"},
    {257, "modifié, à envoyer au nuage"},
    {258, "supprimé, à dire au nuage"},
}};
// The label of a row whose rb_data_status is null.
inline constexpr std::string_view kNoStatusLabel = "sans statut";
// Prefix of the label of a row deleted locally but kept in its table.
inline constexpr std::string_view kDeletedPrefix = "supprimé:";

// The tables whose rows carry sync marks. Only these names are ever pasted into SQL.
inline constexpr std::array<std::string_view, 8> SYNC_TABLES{
    "djmdContent", "djmdPlaylist", "djmdSongPlaylist", "djmdCue",
    "djmdMyTag",   "djmdSongMyTag", "djmdHistory",     "djmdSongHistory"};

// Samples of a finding stop at this many rows; the XML id lists at kXmlListLimit.
inline constexpr std::size_t kSampleLimit = 12;
inline constexpr std::size_t kXmlListLimit = 20;

// ---------------------------------------------------------------------------
// Settings and cloud state

// The nine wanted settings among the `<VALUE name="..." val="...">` elements of `text`
// (the name attribute first, one blank, then val). A setting written again replaces the
// earlier value, except EnableLibrarySync, whose first value is kept as the write
// preflight reads it; values stay exactly as written. Invalid UTF-8 becomes U+FFFD first.
Settings parse_settings(std::string_view text);
// parse_settings of the file at `path`; an empty mapping when the file cannot be read
// for any reason (missing, not permitted, a folder).
Settings read_settings(const std::filesystem::path& path = SETTINGS_FILE());

// The one rule by which the audit and the batch engine's write preflight decide whether
// rekordbox's cloud library sync is on: on unless `settings` holds "EnableLibrarySync"
// with the value exactly "0". A missing setting, or any other value ("1", "2", "00",
// "true", ""), counts as on, because a write made while sync is really on would be
// pushed to the cloud. The preflight refuses by itself when the file cannot be read.
bool cloud_sync_enabled(const Settings& settings);

// A value passed on to the page as rekordbox stored it: numbers as numbers, texts as
// texts, bytes as their text, null as null.
using Stored = base::sql::Value;

// Table name to a count, for the tables of SYNC_TABLES whose count is not 0, in that order.
using TableCounts = base::OrderedMap<std::int64_t>;

struct CloudService {
  Stored service;  // Reserved2
  Stored last;     // its latest updated_at
};

struct Device {
  Stored name;
  Stored db_id;  // MasterDBID
  Stored since;  // created_at
};

// The cloud's state as the database records it.
struct Cloud {
  bool library_sync_enabled = false;  // cloud_sync_enabled of the settings
  bool direct_play_enabled = false;   // CloudDirectPlay is exactly "1"
  std::vector<CloudService> services;
  Stored last_sync_time;      // the registry's counters; null when the registry lacks them
  Stored local_update_count;
  Stored cloud_update_count;
  TableCounts pending_upload;       // live rows marked 257
  TableCounts pending_deletions;    // rows marked 258, locally deleted ones too
  TableCounts received_from_cloud;  // live rows with a usn
  std::int64_t direct_play_filters = 0;
  std::vector<Device> devices;  // live ones, oldest first
};

// Table name to status label to row count.
using StatusCounts = base::OrderedMap<base::OrderedMap<std::int64_t>>;

// The "cloud" section: the two switches, the cloud services, the registry counters, the
// rows waiting to be sent or deleted and those received from the cloud per table, the
// CloudDirectPlay filters and the devices. A missing table gives the empty value of its
// member. Throws base::sql::Error on a database error.
Cloud cloud(base::sql::Database& connection, const Settings& settings);

// For each existing table of SYNC_TABLES, in order: status label to row count, the label
// prefixed with "supprimé:" for locally deleted rows. Throws base::sql::Error.
StatusCounts status_map(base::sql::Database& connection);

// ---------------------------------------------------------------------------
// Files

// A track of a finding's sample, as the page shows it.
struct TrackSample {
  std::string id;  // ID as text
  Stored title;    // "" when null or empty
  Stored path;     // FolderPath; "" when null or empty
};

// Rows found: how many, and the first kSampleLimit of them.
template <class Entry>
struct Counted {
  std::int64_t count = 0;
  std::vector<Entry> sample;
};
using Finding = Counted<TrackSample>;

// Audio files that stand more than once: the rows on a shared path, the paths, and the
// first row of each path.
struct DuplicatePaths {
  std::int64_t count = 0;
  std::int64_t groups = 0;
  std::vector<TrackSample> sample;
};

struct Files {
  std::int64_t tracks = 0;  // live track rows
  Stored db_id;             // djmdProperty's DBID, or null
  Finding streaming;
  Finding relative_paths;
  Finding dropbox_paths;
  Finding foreign_db;
  Finding missing_files;
  Finding no_analysis;
  DuplicatePaths duplicate_paths;
};

// The file section over the live tracks: their count, the library's id, the findings of
// tracks of a service, relative paths, Dropbox paths, tracks of another library, missing
// files, tracks without analysis file, and audio files that stand twice. With
// `check_disk` false the two disk findings stay empty. Analysis files are looked for
// below `share_dir`; a stored track path names its file through `installation`
// (rekordbox::track_file), so a drive-letter path of a Wine library is neither relative
// nor missing when its file is there. Throws base::sql::Error (for instance without djmdContent).
Files files(base::sql::Database& connection, bool check_disk = true,
            const std::filesystem::path& share_dir = SHARE_DIR(),
            const rekordbox::Installation& installation = rekordbox::INSTALLATION());

// ---------------------------------------------------------------------------
// Playlists

struct NamedPlaylist {
  std::string id;
  Stored name;
};

// A track standing more than once in one live playlist.
struct DuplicateEntry {
  Stored playlist;  // its name
  std::string track;
  Stored times;
};

// A live playlist whose track numbers have holes or do not start at 1.
struct NumberingGap {
  Stored playlist;  // its name, or its id when no live playlist has it
  Stored entries;
  Stored max;
  Stored min;
};

struct Playlists {
  std::int64_t count = 0;  // live playlists
  std::vector<NamedPlaylist> orphan_children;
  std::int64_t entries_to_removed_tracks = 0;
  std::int64_t entries_without_playlist = 0;
  std::int64_t ghost_entries = 0;
  Counted<DuplicateEntry> duplicate_entries;
  Counted<NumberingGap> numbering_gaps;
  std::vector<std::string> xml_only;    // the first kXmlListLimit ids, in text order
  std::vector<NamedPlaylist> db_only;   // the first kXmlListLimit, in id text order
  std::int64_t xml_only_count = 0;
  std::int64_t db_only_count = 0;
};

// The playlist section: the live playlists, those whose parent is gone, the entries to
// removed tracks, without playlist or to nothing at all, the tracks twice in a playlist,
// the playlists numbered with gaps, and the playlists only masterPlaylists6.xml or only the
// database lists. The XML comparison runs only when `xml_path` is given and something
// exists there. Throws base::sql::Error, formats::rekordbox::rbxml::XmlRefused when the
// XML file is refused, std::system_error when it cannot be read.
Playlists playlists(base::sql::Database& connection, const std::optional<std::filesystem::path>& xml_path);

// ---------------------------------------------------------------------------
// Advice and the whole audit

enum class Level { kBad, kWarn, kInfo, kOk };  // worst first

// What a card shows of the finding behind it.
using CardSample = std::variant<std::vector<TrackSample>, std::vector<DuplicateEntry>>;

struct Card {
  Level level = Level::kOk;
  std::string title;
  std::string text;
  std::optional<CardSample> sample;
};

// The settings file the audit read, as the page is told of it.
struct SettingsFile {
  std::string path;
  bool found = false;  // something exists at the path
  bool read = false;   // its text was read
  std::vector<std::string> looked_at;  // every place it was looked for
};

// The playlist list file the audit compared the database with, as the advice names it.
struct PlaylistFile {
  std::string path;
  bool found = false;  // something exists at the path: the comparison ran
};

// The whole audit. `settings_file` only when the settings were read from the file;
// `playlist_file` only when the audit was given one.
struct Report {
  Settings settings;
  std::optional<SettingsFile> settings_file;
  std::optional<PlaylistFile> playlist_file;
  Cloud cloud;
  Files files;
  Playlists playlists;
  StatusCounts status;
  std::vector<Card> advice;
};

// The advice cards for `report` (its advice aside), the worst level first, cards of one
// level in rule order. When the report's settings file was not read, one kBad card says so
// (kSettingsMissingTitle, naming the places looked at, or kSettingsUnreadableTitle, naming
// the file) in place of the cards of the cloud's state, which the settings decide. A
// playlist list file that is not there gives a kWarn card (kPlaylistFileMissingTitle,
// naming it), so the closing card of agreement never stands beside it.
std::vector<Card> advice(const Report& report);

inline constexpr std::string_view kSettingsMissingTitle = "Réglages de Rekordbox introuvables";
inline constexpr std::string_view kSettingsUnreadableTitle = "Réglages de Rekordbox illisibles";
inline constexpr std::string_view kPlaylistFileMissingTitle = "masterPlaylists6.xml introuvable";

struct AuditOptions {
  std::optional<Settings> settings;     // given settings are used as they are
  bool check_disk = true;
  std::filesystem::path settings_file;  // read when `settings` is nothing; empty: SETTINGS_FILE()
  // Every place the settings file was looked for, named when none held it; empty: the
  // settings file alone.
  std::vector<std::filesystem::path> settings_places{};
  std::filesystem::path share_dir;      // empty: SHARE_DIR()
  // The installation whose drive letters name the tracks' files; nothing: INSTALLATION().
  std::optional<rekordbox::Installation> installation{};
};

// The whole report, each section made once, its advice from the sections. `xml_path` is
// masterPlaylists6.xml, or nothing. A settings file that could not be read leaves both
// switches of the "cloud" section false: nothing says the sync is on.
// Catches nothing: base::sql::Error, formats::rekordbox::rbxml::XmlRefused and std::system_error (an XML file that
// cannot be read) end the audit without a report. An unreadable settings file does not.
Report audit(base::sql::Database& connection, const std::optional<std::filesystem::path>& xml_path = std::nullopt,
             const AuditOptions& options = {});

// ---------------------------------------------------------------------------
// The answer

// The report as the page reads it: "settings", "settings_file" (when there is one:
// "path", "found", "read", "looked_at"), "cloud", "files", "playlists", "status", "advice",
// each member named as its field and in the fields' order; stored values as they were
// stored; a card's level as "bad", "warn", "info" or "ok", its "sample" only when it has
// one. The sections' forms are those inside the report.
nlohmann::ordered_json to_json(const Report& report);
nlohmann::ordered_json to_json(const Cloud& section);
nlohmann::ordered_json to_json(const Files& section);
nlohmann::ordered_json to_json(const Playlists& section);
nlohmann::ordered_json to_json(const StatusCounts& section);
nlohmann::ordered_json to_json(const std::vector<Card>& cards);

}  // namespace tessera::syncstate
