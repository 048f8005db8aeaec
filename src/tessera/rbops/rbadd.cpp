// New tracks from audio files: the 70-column djmdContent row, artist/genre/key links and
// the destination playlist's entry, written as one batch.
#include "tessera/rbops/rbadd.hpp"
#include "tessera/rbops/rbops_internal.hpp"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/aiffproperties.h>
#include <taglib/flacproperties.h>
#include <taglib/mp4properties.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegheader.h>
#include <taglib/wavproperties.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/rekordbox/cells.hpp"

namespace tessera::rbadd {

namespace {

namespace fs = std::filesystem;
using rbops::cell_text;
using rekordbox::is_blank_or_zero_text;
using rbtx::Row;

// Camelot code -> key name as djmdKey.ScaleName spells it.
const std::map<std::string, std::string, std::less<>>& camelot_to_name() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"1A", "Abm"}, {"1B", "B"},  {"2A", "Ebm"},  {"2B", "F#"}, {"3A", "Bbm"},  {"3B", "Db"},
      {"4A", "Fm"},  {"4B", "Ab"}, {"5A", "Cm"},   {"5B", "Eb"}, {"6A", "Gm"},   {"6B", "Bb"},
      {"7A", "Dm"},  {"7B", "F"},  {"8A", "Am"},   {"8B", "C"},  {"9A", "Em"},   {"9B", "G"},
      {"10A", "Bm"}, {"10B", "D"}, {"11A", "F#m"}, {"11B", "A"}, {"12A", "Dbm"}, {"12B", "E"}};
  return table;
}
// The other spelling of the same key, tried when the first has no row.
const std::map<std::string, std::string, std::less<>>& aliases() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"Dbm", "C#m"}, {"Abm", "G#m"}, {"Ebm", "D#m"}, {"Bbm", "A#m"}, {"F#m", "Gbm"},
      {"Db", "C#"},   {"Ab", "G#"},   {"Eb", "D#"},   {"Bb", "A#"},   {"F#", "Gb"}};
  return table;
}

sql::Value null() { return sql::Value(sql::Null{}); }
sql::Value integer(std::int64_t n) { return sql::Value(n); }
sql::Value str(std::string s) { return sql::Value(std::move(s)); }

// The text of an item member: missing or null gives "", a number its JSON text.
std::string text_of(const ordered_json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A decimal number of an item: missing, null, "" give none. Throws Unreadable otherwise.
std::optional<double> decimal_of(const ordered_json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) throw Unreadable(key);
  const std::string s = text::strip(it->get<std::string>());
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) throw Unreadable(key);
  return value;
}

// A whole number of an item: a number drops its fraction, a text must spell a whole
// number; missing, null, "" and 0 give none. Throws Unreadable otherwise.
std::optional<std::int64_t> whole_of(const ordered_json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  std::int64_t n = 0;
  if (it->is_number_integer()) {
    n = it->get<std::int64_t>();
  } else if (it->is_number()) {
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) throw Unreadable(key);
    n = static_cast<std::int64_t>(std::trunc(d));
  } else if (it->is_string()) {
    const std::string s = text::strip(it->get<std::string>());
    if (s.empty()) return std::nullopt;
    const auto parsed = text::parse_int(s);
    if (!parsed) throw Unreadable(key);
    n = *parsed;
  } else {
    throw Unreadable(key);
  }
  if (n == 0) return std::nullopt;
  return n;
}

constexpr std::array<const char*, 5> kWholeKeys{"seconds", "bitrate", "bit_depth", "sample_rate", "year"};

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::int64_t> first_int(Tx& tx, std::string_view sql, const std::vector<sql::Value>& params) {
  const auto rows = tx.query(sql, params);
  if (rows.empty() || std::holds_alternative<sql::Null>(rows[0][0])) return std::nullopt;
  const auto& v = rows[0][0];
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return text::parse_int(cell_text(v));
}

bool same_path(Tx& tx, const std::string& path) {
  return !tx.query("SELECT 1 FROM djmdContent WHERE lower(FolderPath) = lower(?) AND rb_local_deleted = 0 LIMIT 1",
                   {str(path)})
              .empty();
}

// The ID of the oldest live row of `table` whose Name equals `name` exactly.
std::optional<std::string> named_row(Tx& tx, const std::string& table, const std::string& name) {
  const auto rows = tx.query("SELECT ID FROM " + rbtx::quote_identifier(table) +
                                 " WHERE Name = ? AND rb_local_deleted = 0 ORDER BY created_at ASC LIMIT 1",
                             {str(name)});
  if (rows.empty()) return std::nullopt;
  return cell_text(rows[0][0]);
}

// The ID to write for an artist or genre name, creating the row (noted in `made` under
// `list`) when the library has none.
sql::Value named(Tx& tx, const std::string& table, const std::string& raw, const char* list, ordered_json& made) {
  const std::string name = text::strip(raw);
  if (name.empty()) return null();
  if (auto id = named_row(tx, table, name)) return str(*id);
  const std::string id = rbops::free_id(tx, table);
  Row values;
  values.insert_or_assign("ID", str(id));
  values.insert_or_assign("Name", str(name));
  if (table == "djmdArtist") values.insert_or_assign("SearchStr", null());
  values.insert_or_assign("UUID", str(rbops::new_uuid()));
  tx.insert(table, values);
  if (!made.contains(list)) made[list] = ordered_json::array();
  made[list].push_back(name);
  return str(id);
}

sql::Value key_id(Tx& tx, const std::string& key) {
  for (const auto& name : key_names(key)) {
    const auto rows =
        tx.query("SELECT ID FROM djmdKey WHERE ScaleName = ? AND rb_local_deleted = 0 LIMIT 1", {str(name)});
    if (!rows.empty()) return str(cell_text(rows[0][0]));
  }
  return null();
}

std::pair<std::string, std::string> device(Tx& tx) {
  const auto rows = tx.query("SELECT DBID, DeviceID FROM djmdProperty LIMIT 1");
  if (rows.empty() || is_blank_or_zero_text(rows[0][0])) throw rbops::Mismatch(std::string(kNoDeviceMismatch));
  return {cell_text(rows[0][0]), is_blank_or_zero_text(rows[0][1]) ? std::string() : cell_text(rows[0][1])};
}

std::string free_file_id(Tx& tx) {
  std::set<std::string> taken;
  for (int draw = 0; draw < rbops::MAX_ID_DRAWS; ++draw) {
    const std::string candidate = rbops::free_id(tx, "djmdContent", taken);
    if (tx.query("SELECT 1 FROM djmdContent WHERE rb_file_id = ? LIMIT 1", {str(candidate)}).empty()) return candidate;
    taken.insert(candidate);
  }
  throw rbops::WriteRefused(std::string(rbops::kNoFreeIdRefusal));
}

// One item inside the batch: the skip reason, or none and the "appliques" entry.
std::pair<std::optional<std::string>, ordered_json> apply_add(Tx& tx, const ordered_json& item, ordered_json& made,
                                                              const AudioProbe& probe,
                                                              const rekordbox::Installation& place) {
  const std::string path = item.at("path").get<std::string>();
  // The library keeps the path in the form its rekordbox opens: drive letters under Wine.
  const std::string stored = rekordbox::stored_path(path, place);
  const std::string playlist_id = item.at("playlist_id").get<std::string>();
  if (same_path(tx, stored)) return {std::string(kDuplicateReason), {}};
  const auto playlist = tx.row("djmdPlaylist", str(playlist_id));
  if (!playlist || rekordbox::is_set(playlist->find("rb_local_deleted"), is_blank_or_zero_text))
    return {std::string(rbops::kPlaylistGoneRefusal), {}};
  const auto* attribute = playlist->find("Attribute");
  if (attribute && rbtx::same_value(*attribute, integer(rbops::FOLDER))) return {std::string(kFolderReason), {}};

  const auto [dbid, device_id] = device(tx);
  const std::string date = tx.stamp().substr(0, 10);
  const std::int64_t year = whole_of(item, "year").value_or(0);
  const std::string id = rbops::free_id(tx, "djmdContent");
  const std::string uuid = rbops::new_uuid();

  // The file is measured again inside the batch: it may have changed since the request.
  const auto facts = probe(path);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!facts || ec) throw rbops::Mismatch(std::string(kUnreadableInBatch) + path);
  const auto measured = [&item](std::int64_t from_file, const char* key, std::int64_t fallback) {
    return from_file > 0 ? from_file : whole_of(item, key).value_or(fallback);
  };

  const sql::Value artist = named(tx, "djmdArtist", text_of(item, "artist"), "artistes", made);
  const sql::Value genre = named(tx, "djmdGenre", text_of(item, "genre"), "styles", made);
  const sql::Value key = key_id(tx, text::strip(text_of(item, "key")));
  const auto link = first_int(tx, "SELECT rb_local_usn FROM djmdMenuItems WHERE Name = 'TRACK' AND rb_local_deleted = 0",
                              {});
  const std::string file_id = free_file_id(tx);
  char release[32] = {};
  std::snprintf(release, sizeof release, "%04lld-01-01", static_cast<long long>(year));

  Row row;
  const auto put = [&row](const char* column, sql::Value v) { row.insert_or_assign(column, std::move(v)); };
  put("ID", str(id));
  put("FolderPath", str(stored));
  put("FileNameL", str(file_name_of(path)));
  put("FileNameS", str(""));
  put("Title", str(text::strip(text_of(item, "title"))));
  put("ArtistID", artist);
  put("AlbumID", null());
  put("GenreID", genre);
  put("BPM", integer(round_half_even(decimal_of(item, "bpm").value_or(0.0) * 100.0)));
  put("Length", integer(measured(facts->seconds, "seconds", 0)));
  put("TrackNo", integer(0));
  put("BitRate", integer(measured(facts->bitrate, "bitrate", 0)));
  put("BitDepth", integer(measured(facts->bit_depth, "bit_depth", kDefaultBitDepth)));
  put("Commnt", str(text_of(item, "comment")));
  put("FileType", integer(*file_type(extension_of(path))));
  put("Rating", integer(0));
  put("ReleaseYear", integer(year));
  put("RemixerID", null());
  put("LabelID", null());
  put("OrgArtistID", null());
  put("KeyID", key);
  put("StockDate", str(date));
  put("ColorID", str("0"));
  put("DJPlayCount", integer(0));
  put("ImagePath", str(""));
  put("MasterDBID", str(dbid));
  put("MasterSongID", str(id));
  put("AnalysisDataPath", null());
  put("SearchStr", null());
  put("FileSize", integer(static_cast<std::int64_t>(size)));
  put("DiscNo", integer(0));
  put("ComposerID", null());
  put("Subtitle", null());
  put("SampleRate", integer(measured(facts->sample_rate, "sample_rate", 0)));
  put("DisableQuantize", null());
  put("Analysed", integer(0));
  put("ReleaseDate", year != 0 ? str(release) : null());
  put("DateCreated", str(date));
  put("ContentLink", link ? integer(*link) : null());
  put("Tag", null());
  put("ModifiedByRBM", str(""));
  put("HotCueAutoLoad", str("on"));
  put("DeliveryControl", str("on"));
  put("DeliveryComment", str(""));
  put("CueUpdated", null());
  put("AnalysisUpdated", null());
  put("TrackInfoUpdated", null());
  put("Lyricist", null());
  put("ISRC", str(""));
  put("SamplerTrackInfo", integer(0));
  put("SamplerPlayOffset", integer(0));
  put("SamplerGain", sql::Value(0.0));
  put("VideoAssociate", str("0"));
  put("LyricStatus", integer(0));
  put("ServiceID", integer(0));
  put("OrgFolderPath", str(stored));
  put("Reserved1", str(""));
  put("Reserved2", null());
  put("Reserved3", null());
  put("Reserved4", null());
  put("ExtInfo", str("null"));
  put("rb_file_id", str(file_id));
  put("DeviceID", str(device_id));
  put("rb_LocalFolderPath", null());
  put("SrcID", null());
  put("SrcTitle", null());
  put("SrcArtistName", null());
  put("SrcAlbumName", null());
  put("SrcLength", null());
  put("UUID", str(uuid));
  tx.insert("djmdContent", row);

  const auto top = first_int(
      tx, "SELECT MAX(TrackNo) FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0", {str(playlist_id)});
  Row entry;
  entry.insert_or_assign("ID", str(rbops::free_id(tx, "djmdSongPlaylist")));
  entry.insert_or_assign("PlaylistID", str(playlist_id));
  entry.insert_or_assign("ContentID", str(id));
  entry.insert_or_assign("TrackNo", integer(top.value_or(0) + 1));
  entry.insert_or_assign("UUID", str(rbops::new_uuid()));
  tx.insert("djmdSongPlaylist", entry);

  const auto* name = playlist->find("Name");
  ordered_json added;
  added["path"] = path;
  added["track_id"] = id;
  added["playlist_id"] = playlist_id;
  added["playlist"] = name ? cell_text(*name) : std::string();
  added["title"] = text_of(item, "title");
  return {std::nullopt, std::move(added)};
}

}  // namespace

std::optional<AudioFacts> probe_audio(const std::filesystem::path& file) {
  // TagLib picks the parser by extension, so a file whose content is of another format
  // (or no audio at all) gives no properties or no sample rate.
  TagLib::FileRef ref(file.c_str(), true, TagLib::AudioProperties::Average);
  if (ref.isNull() || !ref.file() || !ref.file()->isValid()) return std::nullopt;
  const TagLib::AudioProperties* props = ref.audioProperties();
  if (!props || props->sampleRate() <= 0) return std::nullopt;
  AudioFacts facts;
  facts.seconds = props->lengthInSeconds();
  facts.bitrate = props->bitrate();
  facts.sample_rate = props->sampleRate();
  if (const auto* p = dynamic_cast<const TagLib::FLAC::Properties*>(props)) facts.bit_depth = p->bitsPerSample();
  if (const auto* p = dynamic_cast<const TagLib::RIFF::WAV::Properties*>(props)) facts.bit_depth = p->bitsPerSample();
  if (const auto* p = dynamic_cast<const TagLib::RIFF::AIFF::Properties*>(props)) facts.bit_depth = p->bitsPerSample();
  if (const auto* p = dynamic_cast<const TagLib::MP4::Properties*>(props)) facts.bit_depth = p->bitsPerSample();
  // A constant-rate MP3 counts its leading Info frame in TagLib's average (192 kbit/s reads
  // 194 on a short file): when the average is within 3 % of the first frame's rate, that
  // rate is the file's, as players show it.
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
    const long offset = mpeg->firstFrameOffset();
    if (offset >= 0) {
      const TagLib::MPEG::Header first(mpeg, offset, false);
      const std::int64_t rate = first.isValid() ? first.bitrate() : 0;
      if (rate > 0 && std::llabs(facts.bitrate - rate) * 100 <= 3 * rate) facts.bitrate = rate;
    }
  }
  return facts;
}

std::optional<std::int64_t> file_type(std::string_view extension) {
  const std::string lower = text::lower(extension);
  for (const auto& [ext, type] : FILE_TYPES)
    if (ext == lower) return type;
  return std::nullopt;
}

std::string extension_of(std::string_view path) {
  const std::string name = file_name_of(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::optional<std::string> add_refusal(const ordered_json& item, const AudioProbe& probe) {
  if (!item.is_object()) return std::string(kPathRefusal);
  const auto path = item.find("path");
  if (path == item.end() || !path->is_string() || !path->get<std::string>().starts_with("/"))
    return std::string(kPathRefusal);
  const std::string p = path->get<std::string>();
  const std::string ext = extension_of(p);
  if (!file_type(ext)) return std::string(kFormatRefusalPrefix) + ext + ".";
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::string(kMissingFileRefusal);
  const auto playlist = item.find("playlist_id");
  if (playlist == item.end() || !playlist->is_string() || playlist->get<std::string>().empty())
    return std::string(kPlaylistRefusal);
  if (text::strip(text_of(item, "title")).empty()) return std::string(kTitleRefusal);
  try {
    (void)decimal_of(item, "bpm");
    for (const char* key : kWholeKeys) (void)whole_of(item, key);
  } catch (const Unreadable& e) {
    return std::string(kNumberRefusalPrefix) + e.what() + ".";
  }
  // Last: decoding is the costliest check, and the cheap ones name the commoner mistakes.
  if (!probe(p)) return std::string(kNotAudioRefusal);
  return std::nullopt;
}

std::vector<std::string> key_names(std::string_view key) {
  const std::string trimmed = text::strip(key);
  if (trimmed.empty()) return {};
  const auto& codes = camelot_to_name();
  const auto code = codes.find(text::upper(trimmed));
  const std::string first = code != codes.end() ? code->second : trimmed;
  std::vector<std::string> names{first};
  if (const auto alt = aliases().find(first); alt != aliases().end()) names.push_back(alt->second);
  return names;
}

namespace detail {

void check_adds(sql::Database& connection, const rbbatch::Outcome& outcome, const rekordbox::Installation& place) {
  for (const auto& added : outcome.report.at("appliques")) {
    const std::string id = added.at("track_id").get<std::string>();
    const std::string path = rekordbox::stored_path(added.at("path").get<std::string>(), place);
    const auto rows = connection.query(
        "SELECT FolderPath, Title, Analysed, rb_local_deleted FROM djmdContent WHERE ID = ?", {str(id)});
    const auto is_zero = [](const sql::Value& v) {
      const auto* n = std::get_if<std::int64_t>(&v);
      return n && *n == 0;
    };
    if (rows.empty() || cell_text(rows[0][0]) != path ||
        cell_text(rows[0][1]) != text::strip(added.at("title").get<std::string>()) || !is_zero(rows[0][2]) ||
        !(std::holds_alternative<sql::Null>(rows[0][3]) || is_zero(rows[0][3])))
      throw rbops::Mismatch(std::string(kTrackCheckFailed));
    const auto entries = connection.scalar(
        "SELECT COUNT(*) FROM djmdSongPlaylist WHERE PlaylistID = ? AND ContentID = ? AND rb_local_deleted = 0",
        {str(added.at("playlist_id").get<std::string>()), str(id)});
    if (!entries || !rbtx::same_value(*entries, integer(1))) throw rbops::Mismatch(std::string(kEntryCheckFailed));
    const auto same = connection.scalar(
        "SELECT COUNT(*) FROM djmdContent WHERE lower(FolderPath) = lower(?) AND rb_local_deleted = 0", {str(path)});
    if (!same || !rbtx::same_value(*same, integer(1))) throw rbops::Mismatch(std::string(kPathCheckFailed));
  }
}

}  // namespace detail

ordered_json add_tracks(const ordered_json& items, const AddOptions& options, const Target& target) {
  if (!items.is_array()) throw rbops::WriteRefused(std::string(kPathRefusal));
  const AudioProbe probe = options.probe ? options.probe : AudioProbe(probe_audio);
  for (const auto& item : items)
    if (auto reason = add_refusal(item, probe)) throw rbops::WriteRefused(*reason);
  const auto count = static_cast<std::int64_t>(items.size());
  rbops::check_limit(count, options.limit, rbops::MAX_LINES, kAddUnit);
  rbops::check_large(count, options.confirm_large);
  const rekordbox::Installation place = rekordbox::installation_of(target.db.empty() ? rekordbox::REKORDBOX_DB() : target.db);
  const rbbatch::Plan plan = [&items, &probe, &place](Tx& tx) {
    ordered_json applied = ordered_json::array(), skipped = ordered_json::array(), made = ordered_json::object();
    for (const auto& item : items) {
      auto [reason, added] = apply_add(tx, item, made, probe, place);
      if (reason) {
        ordered_json skip;
        skip["path"] = item.at("path");
        skip["title"] = text_of(item, "title");
        skip["raison"] = *reason;
        skipped.push_back(std::move(skip));
      } else {
        applied.push_back(std::move(added));
      }
    }
    rbbatch::Outcome outcome;
    outcome.report["appliques"] = std::move(applied);
    outcome.report["sautes"] = std::move(skipped);
    outcome.report["crees"] = std::move(made);
    return outcome;
  };
  return rbops::run_report(rbbatch::kKindImport, plan, target,
                           [&place](sql::Database& connection, const rbbatch::Outcome& outcome) {
                             detail::check_adds(connection, outcome, place);
                           });
}

}  // namespace tessera::rbadd
