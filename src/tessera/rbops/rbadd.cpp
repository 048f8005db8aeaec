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

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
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
  // Codes are stored in upper case, so a caller must fold its input first, as key_names does. A
  // text that is not one of these codes is taken as a key name already.
  static const std::map<std::string, std::string, std::less<>> table{
      {"1A", "Abm"}, {"1B", "B"},  {"2A", "Ebm"},  {"2B", "F#"}, {"3A", "Bbm"},  {"3B", "Db"},
      {"4A", "Fm"},  {"4B", "Ab"}, {"5A", "Cm"},   {"5B", "Eb"}, {"6A", "Gm"},   {"6B", "Bb"},
      {"7A", "Dm"},  {"7B", "F"},  {"8A", "Am"},   {"8B", "C"},  {"9A", "Em"},   {"9B", "G"},
      {"10A", "Bm"}, {"10B", "D"}, {"11A", "F#m"}, {"11B", "A"}, {"12A", "Dbm"}, {"12B", "E"}};
  return table;
}
// The other spelling of the same key, tried when the first has no row.
const std::map<std::string, std::string, std::less<>>& aliases() {
  // The left side holds only spellings that camelot_to_name gives, and the lookup runs one way:
  // "Abm" leads to "G#m", while "G#m" leads nowhere.
  static const std::map<std::string, std::string, std::less<>> table{
      {"Dbm", "C#m"}, {"Abm", "G#m"}, {"Ebm", "D#m"}, {"Bbm", "A#m"}, {"F#m", "Gbm"},
      {"Db", "C#"},   {"Ab", "G#"},   {"Eb", "D#"},   {"Bb", "A#"},   {"F#", "Gb"}};
  return table;
}

base::sql::Value null() { return base::sql::Value(base::sql::Null{}); }
base::sql::Value integer(std::int64_t n) { return base::sql::Value(n); }
base::sql::Value str(std::string s) { return base::sql::Value(std::move(s)); }

// The item's numbers in the order their refusals are looked for, with their names.
std::vector<std::pair<const char*, bool>> readings(const AddItem& item) {
  // The name beside each flag ends up in the refusal text of add_refusal, which stops at the first
  // unreadable number, so this order decides which one the user is told about.
  return {{"bpm", item.bpm.readable},
          {"seconds", item.seconds.readable},
          {"bitrate", item.bitrate.readable},
          {"bit_depth", item.bit_depth.readable},
          {"sample_rate", item.sample_rate.readable},
          {"year", item.year.readable}};
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path without a slash is returned whole, and one that ends in a slash gives an empty name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::int64_t> first_int(Tx& tx, std::string_view sql, const std::vector<base::sql::Value>& params) {
  const auto rows = tx.query(sql, params);
  // An aggregate such as MAX answers with one row holding NULL when nothing matches, so a missing
  // row and a NULL cell both count as no number.
  if (rows.empty() || std::holds_alternative<base::sql::Null>(rows[0][0])) return std::nullopt;
  const auto& v = rows[0][0];
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  // A real is cut toward zero, and any other cell goes through its text, so a number stored as
  // text is still read.
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return base::text::parse_int(cell_text(v));
}

bool same_path(Tx& tx, const std::string& path) {
  // Letter case is ignored in the comparison, and rows marked deleted do not count, so a file
  // taken out of the library can be added again.
  return !tx.query("SELECT 1 FROM djmdContent WHERE lower(FolderPath) = lower(?) AND rb_local_deleted = 0 LIMIT 1",
                   {str(path)})
              .empty();
}

// The ID of the oldest live row of `table` whose Name equals `name` exactly.
std::optional<std::string> named_row(Tx& tx, const std::string& table, const std::string& name) {
  // A table name cannot be a bound parameter, so it is quoted into the text, while the name itself
  // is bound. Taking the oldest row keeps the choice stable when several rows share a name.
  const auto rows = tx.query("SELECT ID FROM " + rbtx::quote_identifier(table) +
                                 " WHERE Name = ? AND rb_local_deleted = 0 ORDER BY created_at ASC LIMIT 1",
                             {str(name)});
  if (rows.empty()) return std::nullopt;
  return cell_text(rows[0][0]);
}

// The ID to write for an artist or genre name, creating the row (noted in `made`) when the
// library has none.
base::sql::Value named(Tx& tx, const std::string& table, const std::string& raw, std::vector<CreatedName>& made) {
  const std::string name = base::text::strip(raw);
  // A blank artist or genre leaves the link NULL instead of creating a row with an empty name.
  if (name.empty()) return null();
  if (auto id = named_row(tx, table, name)) return str(*id);
  const std::string id = rbops::free_id(tx, table);
  Row values;
  values.insert_or_assign("ID", str(id));
  values.insert_or_assign("Name", str(name));
  // Only the artist table gets this column; the genre row is written without it.
  if (table == "djmdArtist") values.insert_or_assign("SearchStr", null());
  values.insert_or_assign("UUID", str(rbops::new_uuid()));
  tx.insert(table, values);
  // Only rows created here are noted, not those found, and the list reaches the caller as the
  // report's `created`.
  made.push_back({table, name});
  return str(id);
}

base::sql::Value key_id(Tx& tx, const std::string& key) {
  // Names are tried in the order key_names gives them: "1a" looks for "Abm", then "G#m". Unlike
  // artists and genres, a key without a row is never created; the track is then written with no
  // key.
  for (const auto& name : key_names(key)) {
    const auto rows =
        tx.query("SELECT ID FROM djmdKey WHERE ScaleName = ? AND rb_local_deleted = 0 LIMIT 1", {str(name)});
    if (!rows.empty()) return str(cell_text(rows[0][0]));
  }
  return null();
}

std::pair<std::string, std::string> device(Tx& tx) {
  const auto rows = tx.query("SELECT DBID, DeviceID FROM djmdProperty LIMIT 1");
  // The DBID is required because it becomes the track's MasterDBID, so its absence stops the whole
  // batch. A blank DeviceID is tolerated and written as empty text.
  if (rows.empty() || is_blank_or_zero_text(rows[0][0])) throw rbops::Mismatch(std::string(kNoDeviceMismatch));
  return {cell_text(rows[0][0]), is_blank_or_zero_text(rows[0][1]) ? std::string() : cell_text(rows[0][1])};
}

std::string free_file_id(Tx& tx) {
  // The candidate has to be unused both as a djmdContent ID, which free_id looks after, and as an
  // rb_file_id, which the query below checks. Rejected candidates are passed back to free_id
  // through this set, and the loop gives up after MAX_ID_DRAWS.
  std::set<std::string> taken;
  for (int draw = 0; draw < rbops::MAX_ID_DRAWS; ++draw) {
    const std::string candidate = rbops::free_id(tx, "djmdContent", taken);
    if (tx.query("SELECT 1 FROM djmdContent WHERE rb_file_id = ? LIMIT 1", {str(candidate)}).empty()) return candidate;
    taken.insert(candidate);
  }
  throw rbops::WriteRefused(std::string(rbops::kNoFreeIdRefusal));
}

// Why the item cannot go to its destination (a file the library already has, a playlist
// gone or a folder), or none with the playlist's row in `playlist`.
std::optional<std::string> destination_refusal(Tx& tx, const std::string& stored, const std::string& playlist_id,
                                               std::optional<Row>& playlist) {
  // A reason returned from here skips this one item, whereas the exceptions thrown by prepare end
  // the batch.
  if (same_path(tx, stored)) return std::string(kDuplicateReason);
  playlist = tx.row("djmdPlaylist", str(playlist_id));
  // A playlist row that exists but is marked deleted is treated like one that is not there.
  if (!playlist || rekordbox::is_set(playlist->find("rb_local_deleted"), is_blank_or_zero_text))
    return std::string(rbops::kPlaylistGoneRefusal);
  const auto* attribute = playlist->find("Attribute");
  if (attribute && rbtx::same_value(*attribute, integer(rbops::FOLDER))) return std::string(kFolderReason);
  return std::nullopt;
}

// What the new djmdContent row holds beside the item's own texts, worked out in the
// batch in the order its identifiers are drawn and its named rows made.
struct NewTrack {
  // Written as both ID and MasterSongID, and used as the ContentID of the playlist entry.
  std::string id;
  std::string uuid;
  // Also written as OrgFolderPath. It can differ from the item's path, which is the one used to
  // open the file.
  std::string stored;  // FolderPath
  std::string dbid;
  std::string device_id;
  std::string date;  // the batch's day, "YYYY-MM-DD"
  // Zero stands for an unknown year and leaves ReleaseDate NULL.
  std::int64_t year = 0;
  AudioFacts facts;  // the file's own, or the item's where the file does not tell
  std::int64_t size = 0;
  base::sql::Value artist, genre, key;
  // Left empty when the menu has no live 'TRACK' row, in which case ContentLink is NULL.
  std::optional<std::int64_t> link;
  std::string file_id;
};

// Gathers everything that needs the database or the file, so that content_row only has to lay out
// columns. It may insert artist and genre rows, which is why apply_add calls it only once the
// destination has been accepted.
NewTrack prepare(Tx& tx, const AddItem& item, const std::string& stored, const AudioProbe& probe,
                 std::vector<CreatedName>& made) {
  NewTrack t;
  t.stored = stored;
  // Read before any identifier is drawn or named row made, so a library without a device stops
  // here with nothing inserted for this item.
  std::tie(t.dbid, t.device_id) = device(tx);
  t.date = tx.stamp().substr(0, 10);
  t.year = item.year.value.value_or(0);
  t.id = rbops::free_id(tx, "djmdContent");
  t.uuid = rbops::new_uuid();

  // The file is measured again inside the batch: it may have changed since the request.
  const auto facts = probe(item.path);
  std::error_code ec;
  // The error_code form does not throw, so a file that has vanished is reported as a Mismatch
  // carrying its path. On failure the returned size is meaningless and must not be used before
  // `ec` is checked.
  const auto size = fs::file_size(item.path, ec);
  if (!facts || ec) throw rbops::Mismatch(std::string(kUnreadableInBatch) + item.path);
  // A positive figure from the file wins, then the item's own, then the fallback: a file bitrate
  // of 0 with 320 given yields 320, and with nothing given yields the fallback. A given 0 is kept
  // and does not lead to the fallback.
  const auto measured = [](std::int64_t from_file, const Reading<std::int64_t>& given, std::int64_t fallback) {
    return from_file > 0 ? from_file : given.value.value_or(fallback);
  };
  t.facts.seconds = measured(facts->seconds, item.seconds, 0);
  t.facts.bitrate = measured(facts->bitrate, item.bitrate, 0);
  t.facts.bit_depth = measured(facts->bit_depth, item.bit_depth, kDefaultBitDepth);
  t.facts.sample_rate = measured(facts->sample_rate, item.sample_rate, 0);
  t.size = static_cast<std::int64_t>(size);

  t.artist = named(tx, "djmdArtist", item.artist, made);
  t.genre = named(tx, "djmdGenre", item.genre, made);
  // A key that matches no row is not a refusal; the column is simply NULL.
  t.key = key_id(tx, base::text::strip(item.key));
  t.link = first_int(tx, "SELECT rb_local_usn FROM djmdMenuItems WHERE Name = 'TRACK' AND rb_local_deleted = 0", {});
  t.file_id = free_file_id(tx);
  return t;
}

// The 70 columns of the new djmdContent row, in rekordbox's order.
Row content_row(const AddItem& item, const NewTrack& t) {
  char release[32] = {};
  // The date is the first of January of the year, padded to four digits: 2019 gives "2019-01-01".
  // The buffer has room for the longest 64-bit number plus the suffix.
  std::snprintf(release, sizeof release, "%04lld-01-01", static_cast<long long>(t.year));
  Row row;
  const auto put = [&row](const char* column, base::sql::Value v) { row.insert_or_assign(column, std::move(v)); };
  put("ID", str(t.id));
  put("FolderPath", str(t.stored));
  // Cut from the item's path, not the stored one, because file_name_of splits only at "/" and
  // add_refusal has made sure this path starts with one.
  put("FileNameL", str(file_name_of(item.path)));
  put("FileNameS", str(""));
  // check_adds strips the title in the same way before comparing, so the two must change together.
  put("Title", str(base::text::strip(item.title)));
  put("ArtistID", t.artist);
  put("AlbumID", null());
  put("GenreID", t.genre);
  // The column holds hundredths of a beat per minute as an integer: 128.5 becomes 12850, and an
  // item without a tempo gets 0.
  put("BPM", integer(base::round_half_even(item.bpm.value.value_or(0.0) * 100.0)));
  put("Length", integer(t.facts.seconds));
  put("TrackNo", integer(0));
  put("BitRate", integer(t.facts.bitrate));
  put("BitDepth", integer(t.facts.bit_depth));
  put("Commnt", str(item.comment));
  // The dereference relies on add_refusal having turned away every extension that has no file
  // type; nothing checks it again here.
  put("FileType", integer(*file_type(extension_of(item.path))));
  put("Rating", integer(0));
  put("ReleaseYear", integer(t.year));
  put("RemixerID", null());
  put("LabelID", null());
  put("OrgArtistID", null());
  put("KeyID", t.key);
  put("StockDate", str(t.date));
  put("ColorID", str("0"));
  put("DJPlayCount", integer(0));
  put("ImagePath", str(""));
  put("MasterDBID", str(t.dbid));
  put("MasterSongID", str(t.id));
  put("AnalysisDataPath", null());
  put("SearchStr", null());
  put("FileSize", integer(t.size));
  put("DiscNo", integer(0));
  put("ComposerID", null());
  put("Subtitle", null());
  put("SampleRate", integer(t.facts.sample_rate));
  put("DisableQuantize", null());
  // check_adds expects exactly the integer 0 in this column, so another value would make the
  // batch's check fail.
  put("Analysed", integer(0));
  put("ReleaseDate", t.year != 0 ? str(release) : null());
  put("DateCreated", str(t.date));
  put("ContentLink", t.link ? integer(*t.link) : null());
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
  put("SamplerGain", base::sql::Value(0.0));
  put("VideoAssociate", str("0"));
  put("LyricStatus", integer(0));
  put("ServiceID", integer(0));
  put("OrgFolderPath", str(t.stored));
  put("Reserved1", str(""));
  put("Reserved2", null());
  put("Reserved3", null());
  put("Reserved4", null());
  // This is the four-letter text "null", not an SQL NULL.
  put("ExtInfo", str("null"));
  put("rb_file_id", str(t.file_id));
  put("DeviceID", str(t.device_id));
  put("rb_LocalFolderPath", null());
  put("SrcID", null());
  put("SrcTitle", null());
  put("SrcArtistName", null());
  put("SrcAlbumName", null());
  put("SrcLength", null());
  put("UUID", str(t.uuid));
  return row;
}

// The track's entry after the playlist's last one.
void append_entry(Tx& tx, const std::string& playlist_id, const std::string& track_id) {
  // Only live entries count. A playlist whose last entry is 12 gets 13, and an empty one, where
  // MAX is NULL, starts at 1.
  const auto top = first_int(
      tx, "SELECT MAX(TrackNo) FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0", {str(playlist_id)});
  Row entry;
  entry.insert_or_assign("ID", str(rbops::free_id(tx, "djmdSongPlaylist")));
  entry.insert_or_assign("PlaylistID", str(playlist_id));
  entry.insert_or_assign("ContentID", str(track_id));
  entry.insert_or_assign("TrackNo", integer(top.value_or(0) + 1));
  entry.insert_or_assign("UUID", str(rbops::new_uuid()));
  tx.insert("djmdSongPlaylist", entry);
}

// One item inside the batch: the skip reason, or none and what was added.
std::pair<std::optional<std::string>, Added> apply_add(Tx& tx, const AddItem& item, std::vector<CreatedName>& made,
                                                       const AudioProbe& probe, const rekordbox::Installation& place) {
  // The library keeps the path in the form its rekordbox opens: drive letters under Wine.
  const std::string stored = rekordbox::stored_path(item.path, place);
  // Filled by destination_refusal. It is certain to hold a row once no reason comes back, which
  // the use of its name below depends on.
  std::optional<Row> playlist;
  // This has to come before prepare: a skipped item must leave no new artist or genre behind.
  if (auto reason = destination_refusal(tx, stored, item.playlist_id, playlist)) return {std::move(reason), {}};
  const NewTrack track = prepare(tx, item, stored, probe, made);
  tx.insert("djmdContent", content_row(item, track));
  append_entry(tx, item.playlist_id, track.id);
  const auto* name = playlist->find("Name");
  return {std::nullopt, {item.path, track.id, item.playlist_id, name ? cell_text(*name) : std::string(), item.title}};
}

}  // namespace

// Returns none when TagLib cannot open or parse the file or finds no positive sample rate.
// add_refusal uses that as its test for real audio, and prepare takes the new row's figures from
// the same result.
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
  // The sample depth is not part of TagLib's common properties, so each format's class is tried in
  // turn. At most one cast matches, and for other formats, MP3 among them, bit_depth keeps its
  // initial value.
  if (const auto* p = dynamic_cast<const TagLib::FLAC::Properties*>(props)) facts.bit_depth = p->bitsPerSample();
  if (const auto* p = dynamic_cast<const TagLib::RIFF::WAV::Properties*>(props)) facts.bit_depth = p->bitsPerSample();
  if (const auto* p = dynamic_cast<const TagLib::RIFF::AIFF::Properties*>(props)) facts.bit_depth = p->bitsPerSample();
  if (const auto* p = dynamic_cast<const TagLib::MP4::Properties*>(props)) facts.bit_depth = p->bitsPerSample();
  // A constant-rate MP3 counts its leading Info frame in TagLib's average (192 kbit/s reads
  // 194 on a short file): when the average is within 3 % of the first frame's rate, that
  // rate is the file's, as players show it.
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
    const long offset = mpeg->firstFrameOffset();
    // A negative offset means no MPEG frame was found, and the average stays as it is.
    if (offset >= 0) {
      const TagLib::MPEG::Header first(mpeg, offset, false);
      const std::int64_t rate = first.isValid() ? first.bitrate() : 0;
      // The 3 % test is done in integers. An average of 194 against a first frame of 192 gives 200
      // <= 576, so 192 is kept; an average of 245 against 128 gives 11700 > 384, so the
      // variable-rate average stays.
      if (rate > 0 && std::llabs(facts.bitrate - rate) * 100 <= 3 * rate) facts.bitrate = rate;
    }
  }
  return facts;
}

std::optional<std::int64_t> file_type(std::string_view extension) {
  const std::string lower = base::text::lower(extension);
  // The argument is lowered but the table is not, so its entries must be in lower case and, since
  // extension_of keeps the dot, begin with one.
  for (const auto& [ext, type] : FILE_TYPES)
    if (ext == lower) return type;
  return std::nullopt;
}

std::string extension_of(std::string_view path) {
  const std::string name = file_name_of(path);
  const auto dot = name.rfind('.');
  // A name that starts with its only dot, such as ".mp3", or ends with a dot has no extension.
  // Searching the file name alone keeps a dot in a folder name from counting.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Gives the first reason found, or none, without touching the database. Later steps lean on it:
// content_row needs a known file type, and file_name_of a path with slashes.
std::optional<std::string> add_refusal(const AddItem& item, const AudioProbe& probe) {
  const std::string& p = item.path;
  if (!p.starts_with("/")) return std::string(kPathRefusal);
  const std::string ext = extension_of(p);
  if (!file_type(ext)) return std::string(kFormatRefusalPrefix) + ext + ".";
  std::error_code ec;
  // With the error_code form, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::is_regular_file(p, ec)) return std::string(kMissingFileRefusal);
  if (item.playlist_id.empty()) return std::string(kPlaylistRefusal);
  if (base::text::strip(item.title).empty()) return std::string(kTitleRefusal);
  for (const auto& [name, readable] : readings(item)) {
    if (!readable) return std::string(kNumberRefusalPrefix) + name + ".";
  }
  // Last: decoding is the costliest check, and the cheap ones name the commoner mistakes.
  if (!probe(p)) return std::string(kNotAudioRefusal);
  return std::nullopt;
}

std::vector<std::string> key_names(std::string_view key) {
  const std::string trimmed = base::text::strip(key);
  if (trimmed.empty()) return {};
  const auto& codes = camelot_to_name();
  const auto code = codes.find(base::text::upper(trimmed));
  // Upper case is used only to look up the code; a text that is no code keeps its own case. So
  // "8a" gives "Am" alone, "1a" gives "Abm" and "G#m", and "Am" passes through unchanged.
  const std::string first = code != codes.end() ? code->second : trimmed;
  std::vector<std::string> names{first};
  if (const auto alt = aliases().find(first); alt != aliases().end()) names.push_back(alt->second);
  return names;
}

namespace detail {

// Reads each added track back from the connection and throws Mismatch at the first difference. It
// works from the report's list, so skipped items are not looked at.
void check_adds(base::sql::Database& connection, const std::vector<Added>& applied, const rekordbox::Installation& place) {
  for (const auto& added : applied) {
    const std::string& id = added.track_id;
    const std::string path = rekordbox::stored_path(added.path, place);
    const auto rows = connection.query(
        "SELECT FolderPath, Title, Analysed, rb_local_deleted FROM djmdContent WHERE ID = ?", {str(id)});
    // Only a stored integer passes; the text "0" or a NULL does not, which is why the deleted mark
    // below has its own NULL case.
    const auto is_zero = [](const base::sql::Value& v) {
      const auto* n = std::get_if<std::int64_t>(&v);
      return n && *n == 0;
    };
    if (rows.empty() || cell_text(rows[0][0]) != path || cell_text(rows[0][1]) != base::text::strip(added.title) ||
        !is_zero(rows[0][2]) || !(std::holds_alternative<base::sql::Null>(rows[0][3]) || is_zero(rows[0][3])))
      throw rbops::Mismatch(std::string(kTrackCheckFailed));
    // The count must be exactly one, so both a missing entry and a track entered twice in the
    // playlist fail.
    const auto entries = connection.scalar(
        "SELECT COUNT(*) FROM djmdSongPlaylist WHERE PlaylistID = ? AND ContentID = ? AND rb_local_deleted = 0",
        {str(added.playlist_id), str(id)});
    if (!entries || !rbtx::same_value(*entries, integer(1))) throw rbops::Mismatch(std::string(kEntryCheckFailed));
    // Exactly one live row may hold this path, letter case ignored, so a second copy of the same
    // file is caught as well as a missing one.
    const auto same = connection.scalar(
        "SELECT COUNT(*) FROM djmdContent WHERE lower(FolderPath) = lower(?) AND rb_local_deleted = 0", {str(path)});
    if (!same || !rbtx::same_value(*same, integer(1))) throw rbops::Mismatch(std::string(kPathCheckFailed));
  }
}

}  // namespace detail

// Refusals found before the batch throw and stop the whole request, so one bad item prevents them
// all. Inside the batch, a duplicate path or an unusable playlist only moves its item to
// `skipped`, and the others go on.
AddResult add_tracks(const std::vector<AddItem>& items, const AddOptions& options, const Target& target) {
  // A caller may supply its own probe; the same one serves the early check and the second
  // measurement inside the batch.
  const AudioProbe probe = options.probe ? options.probe : AudioProbe(probe_audio);
  for (const auto& item : items)
    if (auto reason = add_refusal(item, probe)) throw rbops::WriteRefused(*reason);
  const auto count = static_cast<std::int64_t>(items.size());
  rbops::check_limit(count, options.limit, rbops::MAX_LINES, kAddUnit);
  rbops::check_large(count, options.confirm_large);
  // An empty target means the default rekordbox database. The installation found here decides how
  // paths are stored, and the final check must use the same one to arrive at the same text.
  const rekordbox::Installation place = rekordbox::installation_of(target.db.empty() ? rekordbox::REKORDBOX_DB() : target.db);
  // A path its own rekordbox cannot open would be a track it shows as missing for ever.
  for (const auto& item : items) {
    if (!rekordbox::program_opens(item.path, place)) throw rbops::WriteRefused(rekordbox::unreachable_text(item.path, place));
  }
  AddResult report;
  const rbbatch::Plan plan = [&items, &probe, &place, &report](Tx& tx) {
    // The lists are emptied first so that running the plan again would not report the same items
    // twice.
    report.applied.clear();
    report.skipped.clear();
    report.created.clear();
    for (const auto& item : items) {
      auto [reason, added] = apply_add(tx, item, report.created, probe, place);
      if (reason) {
        report.skipped.push_back({item.path, item.title, std::move(*reason)});
      } else {
        report.applied.push_back(std::move(added));
      }
    }
    return rbbatch::Outcome{};
  };
  // The check reads report.applied, which the plan fills, so it has to run after the plan. Both
  // lambdas hold references to locals of this function and must not outlive the call.
  const rbops::Written written = rbops::run_batch(
      rbbatch::kKindImport, plan, target, [&place, &report](base::sql::Database& connection, const rbbatch::Outcome&) {
        detail::check_adds(connection, report.applied, place);
      });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

}  // namespace tessera::rbadd
