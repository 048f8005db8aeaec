// The read-only audit of how rekordbox's cloud library sync has marked the DJ's library
// and of what threatens a sync or a USB export: rekordbox's settings, the cloud state the
// database records, the audio and analysis files, the playlist tree against
// masterPlaylists6.xml, the sync marks of each synchronised table, and graded French
// advice for the page. Nothing here writes to any database or file.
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

// The "cloud" section: the two switches, the cloud services, the registry counters, the
// rows waiting to be sent or deleted and those received from the cloud per table, the
// CloudDirectPlay filters and the devices (eleven members, in this order). A missing
// table gives the empty value of its member. Throws base::sql::Error on a database error.
nlohmann::ordered_json cloud(base::sql::Database& connection, const Settings& settings);

// For each existing table of SYNC_TABLES, in order: status label to row count, the label
// prefixed with "supprimé:" for locally deleted rows. Throws base::sql::Error.
nlohmann::ordered_json status_map(base::sql::Database& connection);

// ---------------------------------------------------------------------------
// Files

// The file section: "tracks", "db_id", then the findings "streaming", "relative_paths",
// "dropbox_paths", "foreign_db", "missing_files", "no_analysis" ({"count", "sample"})
// and "duplicate_paths" ({"count", "groups", "sample"}), over the live tracks.
// With `check_disk` false the two disk findings stay empty. Analysis files are looked
// for below `share_dir`; a stored track path names its file through `installation`
// (rekordbox::track_file), so a drive-letter path of a Wine library is neither relative
// nor missing when its file is there. Throws base::sql::Error (for instance without djmdContent).
nlohmann::ordered_json files(base::sql::Database& connection, bool check_disk = true,
                             const std::filesystem::path& share_dir = SHARE_DIR(),
                             const rekordbox::Installation& installation = rekordbox::INSTALLATION());

// ---------------------------------------------------------------------------
// Playlists

// The playlist section: "count", "orphan_children", "entries_to_removed_tracks",
// "entries_without_playlist", "ghost_entries", "duplicate_entries", "numbering_gaps",
// "xml_only", "db_only", "xml_only_count", "db_only_count". The XML comparison runs only
// when `xml_path` is given and something exists there. Throws base::sql::Error,
// formats::rekordbox::rbxml::XmlRefused when the XML file is refused, std::system_error when it cannot be read.
nlohmann::ordered_json playlists(base::sql::Database& connection, const std::optional<std::filesystem::path>& xml_path);

// ---------------------------------------------------------------------------
// Advice and the whole audit

// The advice cards ({"level", "title", "text"[, "sample"]}) for a report that holds at
// least "cloud", "files" and "playlists", the worst level first ("bad", "warn", "info",
// "ok"), cards of one level in rule order. When the report's "settings_file" was not read,
// one "bad" card says so (kSettingsMissingTitle, naming the places looked at, or
// kSettingsUnreadableTitle, naming the file) in place of the cards of the cloud's state,
// which the settings decide. Reads only the report.
nlohmann::ordered_json advice(const nlohmann::ordered_json& report);

inline constexpr std::string_view kSettingsMissingTitle = "Réglages de Rekordbox introuvables";
inline constexpr std::string_view kSettingsUnreadableTitle = "Réglages de Rekordbox illisibles";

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

// The whole report: "settings", "settings_file" (only when the settings were read from the
// file: {"path": the file, "found": it exists, "read": its text was read, "looked_at": the
// places}), "cloud", "files", "playlists", "status", "advice", in this order, each section
// made once. `xml_path` is masterPlaylists6.xml, or nothing.
// Catches nothing: base::sql::Error, formats::rekordbox::rbxml::XmlRefused and std::system_error (an XML file that
// cannot be read) end the audit without a report. An unreadable settings file does not.
nlohmann::ordered_json audit(base::sql::Database& connection,
                             const std::optional<std::filesystem::path>& xml_path = std::nullopt,
                             const AuditOptions& options = {});

}  // namespace tessera::syncstate
