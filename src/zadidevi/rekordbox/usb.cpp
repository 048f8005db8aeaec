/*
 * Reads a rekordbox USB stick into a Library and writes a Library out as such a stick. Reading
 * picks one database, turns its rows into tracks, adds grids and cues from the analysis files and
 * then rebuilds the playlist tree. Writing runs in a fixed order: earlier databases are set aside,
 * audio is placed, missing waveforms are measured on several threads, analysis files and rows are
 * made track by track, and the databases come last. Placed entries carry a track between these
 * stages, and the ids given to its rows are what the playlists refer to.
 */
#include "zadidevi/rekordbox/usb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/fsutil.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "zadidevi/audiofile.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/db.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::usb {

namespace fs = std::filesystem;

namespace {

// Library ids of stick tracks are this prefix plus the row id, so row 12 becomes "rbusb:12". The
// reader builds them in two places, for tracks and for playlist entries, and both must agree.
constexpr std::string_view kTrackPrefix = "rbusb:";
// The reader tries these in order; the writer uses the first one.
constexpr std::array<std::string_view, 2> kPioneerFolders{"PIONEER", ".PIONEER"};
constexpr std::string_view kRekordboxFolder = "rekordbox";
constexpr std::string_view kPdbName = "export.pdb";
constexpr std::string_view kExtName = "exportExt.pdb";
constexpr std::string_view kPlusName = "exportLibrary.db";
constexpr std::string_view kSetAsideSuffix = ".old";
constexpr int kProgressEvery = 500;
// Longest text a track row or a name row carries: with the stick paths, a track row of such
// texts still fits one page of the device database.
constexpr std::size_t kMaxText = 255;
// Longest folder or file name the writer makes on a stick, in bytes.
constexpr std::size_t kMaxNameBytes = 120;
// What the players play as it is; anything else is converted to MP3 or left out.
const std::set<std::string> kPlayable{"mp3", "m4a", "mp4", "aac", "flac", "wav", "aif", "aiff"};
// pdb file_type codes by extension.
const std::map<std::string, std::uint16_t> kFileTypes{{"mp3", 1}, {"m4a", 4}, {"mp4", 4}, {"aac", 4},
                                                       {"flac", 5}, {"wav", 11}, {"aif", 12}, {"aiff", 12}};

// Formats whose sample width is the file's own; an unreadable one is written as unknown (0).
const std::set<std::string> kLossless{"flac", "wav", "aif", "aiff"};
// Formats that hold lossy audio only: 16 bits without opening the file again.
const std::set<std::string> kLossyOnly{"mp3", "aac"};

// "Song.AIFF" gives "aiff"; a name without an extension gives empty text, which is in none of the
// format tables. The cast to unsigned char matters because tolower is undefined for negative
// values.
std::string extension_of(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// A missing file and one that does not parse give the same empty result, so callers treat a
// damaged analysis file as absent. Other exceptions pass through.
std::optional<anlz::AnlzFile> parse_if_present(const fs::path& file) {
  const auto bytes = tessera::fsutil::read_optional(file);
  if (!bytes) return std::nullopt;
  try {
    return anlz::AnlzFile::parse(*bytes);
  } catch (const anlz::InvalidData&) {
    return std::nullopt;
  }
}

fs::path with_extension(const fs::path& dat, std::string_view extension) {
  fs::path out = dat;
  out.replace_extension(extension);
  return out;
}

// A name component safe on FAT: no reserved characters, no trailing dots or blanks.
std::string safe_name(std::string name, std::string_view fallback) {
  // The cast keeps UTF-8 bytes of 0x80 and above from counting as negative and so being taken for
  // control characters.
  for (char& c : name) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20) {
      c = '_';
    }
  }
  // Every file system of a stick takes 255 bytes a name; the file's own extension is kept.
  if (name.size() > kMaxNameBytes) {
    // An extension counts as one when it has at most 8 bytes with its dot; a dot further from the
    // end belongs to the name and may be cut away.
    const auto dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && name.size() - dot <= 8 ? name.substr(dot) : std::string();
    // A 200-byte name ending in ".flac" keeps 120 - 5 = 115 bytes of its front. If byte 115 is a
    // UTF-8 continuation byte, the cut moves back to the start of that character, so the result
    // may be a little shorter than 120.
    std::size_t keep = kMaxNameBytes - extension.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // whole characters
    name = name.substr(0, keep) + extension;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  // Trimming follows the cut because the cut itself can leave a blank or dot at the end. A name
  // such as ".." trims to nothing and becomes the fallback, so it cannot act as a step up in the
  // path.
  return name.empty() ? std::string(fallback) : name;
}

// A missing date and an impossible one, such as 30 February, both give empty text. Month and day
// are padded, as in 2024-03-05.
std::string iso_date(const std::optional<Date>& date) {
  if (!date || !date->ok()) return {};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date->year()), static_cast<unsigned>(date->month()),
                     static_cast<unsigned>(date->day()));
}

// Names to ids, in the order first met.
class Names {
 public:
  // Ids start at 1 because 0 stands for no name, which is what empty text gets. "A", "B", "A"
  // yields 1, 2, 1. The id is worked out from the row count before the insert, so ids_ and rows_
  // must grow together.
  std::uint32_t id_of(const std::string& name) {
    if (name.empty()) return 0;
    const auto [it, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(rows_.size() + 1));
    if (added) rows_.push_back({it->second, name});
    return it->second;
  }
  const std::vector<pdb::NamedRow>& rows() const { return rows_; }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<pdb::NamedRow> rows_;
};

// Renames the stick's earlier databases out of the way, so that a failed export never
// leaves an old database beside new files.
void set_aside(const fs::path& rekordbox_dir) {
  for (const std::string_view name : {kPdbName, kExtName, kPlusName}) {
    // "-wal" and "-shm" are the endings SQLite gives its side files. They move along with their
    // database so that a leftover one is not found beside a newly written database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path old = rekordbox_dir / (std::string(name) + suffix);
      // symlink_status looks at the link itself, so a link whose target is gone is moved away too.
      if (!fs::exists(fs::symlink_status(old))) continue;
      fs::path aside = old;
      aside += kSetAsideSuffix;
      // Just one earlier generation is kept: a previous ".old" goes before the rename. Removing a
      // file that does not exist is no error.
      fs::remove(aside);
      fs::rename(old, aside);
    }
  }
}

// A decimal id that fits the device database's 32 bits; 0 (none) for anything else.
std::uint32_t stored_id(const std::map<std::string, std::string>& extra, std::string_view key) {
  const auto it = extra.find(std::string(key));
  if (it == extra.end()) return 0;
  const std::string& text = it->second;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12a" stops early and gives 0, as do empty text, "-1" and
  // 4294967296, which is one past the range.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The bits per sample a player is told: the file's own for lossless audio (an MP4 file may
// hold ALAC), 16 for lossy audio as rekordbox writes.
std::uint16_t sample_depth_of(const fs::path& stick_file) {
  const std::string kind = extension_of(stick_file);
  if (kLossyOnly.count(kind) != 0) return static_cast<std::uint16_t>(audiofile::kLossyBitsPerSample);
  // An .m4a or .mp4 is in neither set, so the file is asked first and the lossy depth stands in
  // when it gives no answer.
  const int fallback = kLossless.count(kind) != 0 ? 0 : audiofile::kLossyBitsPerSample;
  return static_cast<std::uint16_t>(std::clamp(audiofile::bits_per_sample(stick_file).value_or(fallback), 0, 0xFFFF));
}

// The waveform sections of a track's earlier files, when they are the track's own.
struct Reused {
  // The order inside each list matters: the writer takes ext by index as PWV3, PWV5, PWV4, and
  // appends the other two lists as they stand.
  std::vector<anlz::Section> dat, ext, two_ex;
  std::optional<anlz::Section> frame_index;  // the earlier file's own PVBR
};
// Reuse is all or nothing: the three files must parse and hold every waveform section listed
// below, otherwise the track is treated as having no earlier analysis.
std::optional<Reused> reusable(const fs::path& dat_file, const std::string& usb_path) {
  const auto dat = parse_if_present(dat_file);
  const auto ext = parse_if_present(with_extension(dat_file, ".EXT"));
  const auto two_ex = parse_if_present(with_extension(dat_file, ".2EX"));
  if (!dat || !ext || !two_ex) return std::nullopt;
  try {
    // The file name alone does not prove ownership, since tracks whose paths lead to the same
    // analysis folder are told apart by number only, and the numbers can shift between exports.
    // The audio path stored inside the file decides.
    if (dat->path() != usb_path) return std::nullopt;
  } catch (const anlz::InvalidData&) {
    return std::nullopt;
  }
  Reused out;
  // Copies the sections in the order of the tags and gives up at the first one missing. What was
  // copied by then is dropped with the unfinished result.
  const auto take = [](const anlz::AnlzFile& file, std::initializer_list<std::string_view> tags,
                       std::vector<anlz::Section>& into) {
    for (const auto tag : tags) {
      const anlz::Section* s = file.get(tag);
      if (s == nullptr) return false;
      into.push_back(*s);
    }
    return true;
  };
  if (!take(*dat, {"PWAV", "PWV2"}, out.dat) || !take(*ext, {"PWV3", "PWV5", "PWV4"}, out.ext) ||
      !take(*two_ex, {"PWV7", "PWV6", "PWVC"}, out.two_ex)) {
    return std::nullopt;
  }
  // PVBR is optional: without it the waveforms are still reused and the writer makes a fresh
  // section.
  if (const anlz::Section* pvbr = dat->get("PVBR")) out.frame_index = *pvbr;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

Library read_rekordbox_usb(const fs::path& path, const Progress& progress) {
  const fs::path root = find_stick_root(path);
  fs::path rekordbox_dir;
  for (const auto folder : kPioneerFolders) {
    const fs::path candidate = root / folder / kRekordboxFolder;
    // The first folder holding either database wins, and the later one is then not looked at.
    if (tessera::fsutil::is_file(candidate / kPdbName) || tessera::fsutil::is_file(candidate / kPlusName)) {
      rekordbox_dir = candidate;
      break;
    }
  }
  const bool has_pdb = tessera::fsutil::is_file(rekordbox_dir / kPdbName);
  const fs::path database = rekordbox_dir / (has_pdb ? kPdbName : kPlusName);
  // With both databases present export.pdb is read. Either reader returns the same Pdb structure,
  // so nothing below depends on which one it was, apart from the file name in an error.
  const pdb::Pdb base =
      has_pdb ? pdb::read_pdb(tessera::fsutil::read_file(database)) : onelibrary::read_onelibrary(database);

  // If two rows share an id, the later one wins.
  const auto names_of = [](const auto& rows) {
    std::unordered_map<std::uint32_t, std::string> out;
    for (const auto& row : rows) out[row.id] = row.name;
    return out;
  };
  const auto artists = names_of(base.artists), genres = names_of(base.genres), labels = names_of(base.labels),
             keys = names_of(base.keys);
  std::unordered_map<std::uint32_t, std::string> albums;
  for (const auto& album : base.albums) albums[album.id] = album.name;
  // An id without a row gives empty text, so a dangling reference leaves the field blank and does
  // not stop the read.
  const auto name = [](const std::unordered_map<std::uint32_t, std::string>& table, std::uint32_t id) {
    const auto found = table.find(id);
    return found == table.end() ? std::string() : found->second;
  };

  // Row paths are appended to this text without a separator. For a root of "/" it is left empty,
  // so that "/Contents/a.mp3" does not turn into "//Contents/a.mp3".
  const std::string root_text = root == root.root_path() && root.parent_path() == root ? std::string() : root.string();
  Library library;
  library.source = root.string();
  std::size_t without_analysis = 0;
  const std::size_t count = base.tracks.size();
  for (std::size_t i = 0; i < count; ++i) {
    if ((i + 1) % kProgressEvery == 0) progress(fmt::format("Reading tracks {}/{}", i + 1, count));
    const pdb::TrackRow& row = base.tracks[i];
    Track t(std::string(kTrackPrefix) + std::to_string(row.id), root_text + row.file_path);
    t.title = row.title;
    t.artist = name(artists, row.artist_id);
    t.album = name(albums, row.album_id);
    t.genre = name(genres, row.genre_id);
    t.label = name(labels, row.label_id);
    // Remixers and composers are looked up in the artist table; the writer fills that table in the
    // same way.
    t.remixer = name(artists, row.remixer_id);
    t.composer = name(artists, row.composer_id);
    t.comment = row.comment;
    // A stored 0 means not known for year and track number, so the field keeps its default and
    // does not show a zero.
    if (row.year != 0) t.year = std::to_string(row.year);
    if (row.track_number != 0) t.track_number = static_cast<int>(row.track_number);
    t.duration_s = row.duration;
    t.sample_rate = static_cast<int>(row.sample_rate);
    t.bitrate = static_cast<int>(row.bitrate);
    t.file_size = row.file_size;
    // Tempo is held in hundredths: 12850 becomes 128.5.
    t.bpm = row.tempo / 100.0;
    t.key = keys::parse_key(std::string_view(name(keys, row.key_id)));
    t.rating = row.rating;
    // Colour ids count from 1, so id 1 is palette entry 0. An id of 0 or past the palette leaves
    // the colour unset.
    if (row.color_id >= 1 && row.color_id <= colours::REKORDBOX_TRACK_COLOURS.size()) {
      t.colour = colours::REKORDBOX_TRACK_COLOURS[row.color_id - 1u].first;
    }
    t.play_count = row.play_count;
    if (!row.date_added.empty()) t.date_added = xml::read_date(row.date_added);

    fs::path dat_file;
    // The path in the row comes first. Without one, the folder is derived from the audio path and
    // number 0000 is assumed; if the path cannot be encoded, dat_file stays empty and no analysis
    // file is tried.
    if (!row.analyze_path.empty()) {
      dat_file = fs::path(root_text + row.analyze_path);
    } else {
      try {
        dat_file = fs::path(root_text + anlz::anlz_dir(row.file_path) + "/ANLZ0000.DAT");
      } catch (const anlz::EncodingError&) {
      }
    }
    const auto dat = dat_file.empty() ? std::nullopt : parse_if_present(dat_file);
    const auto ext = dat_file.empty() ? std::nullopt : parse_if_present(with_extension(dat_file, ".EXT"));
    if (!dat) ++without_analysis;
    // Grid and cues stand or fall together: a FieldError from either clears both, while the track
    // itself stays in the library.
    try {
      if (dat) t.grid = anlz::read_grid(*dat);
      // Cues may come from either file, so a missing one is passed as null and the other is still
      // used.
      t.cues = anlz::read_cues(dat ? &*dat : nullptr, ext ? &*ext : nullptr);
    } catch (const anlz::FieldError&) {
      ++without_analysis;
      t.grid.clear();
      t.cues.clear();
    }
    library.add_track(std::move(t));
  }
  if (without_analysis > 0) {
    library.warnings.push_back(std::to_string(without_analysis) +
                               " track(s) have no analysis file (no grid or cues).");
  }

  // The tree from the root down; a node whose parents loop is never reached.
  std::unordered_map<std::uint32_t, std::vector<const pdb::PlaylistNode*>> children;
  // The map holds pointers into base.playlists, which must not change while the tree is built.
  // Siblings keep the order they have there.
  for (const auto& node : base.playlists) children[node.parent].push_back(&node);
  std::unordered_set<std::uint32_t> placed;
  // `into` lies `depth` levels below the root.
  const std::function<void(std::uint32_t, Playlist&, std::size_t)> build = [&](std::uint32_t parent, Playlist& into,
                                                                               std::size_t depth) {
    const auto found = children.find(parent);
    if (found == children.end()) return;
    for (const pdb::PlaylistNode* node : found->second) {
      // An id is placed once. This drops repeated nodes and also ends the recursion if a folder
      // turns up again below itself.
      if (!placed.insert(node->id).second) continue;
      // Nesting past the limit ends the whole read with an error, which also bounds the recursion
      // on the call stack.
      if (depth >= tessera::nesting::kMaxDepth) throw_too_deep(database.string(), "playlist folders");
      if (node->is_folder) {
        Playlist folder = Playlist::folder(node->name);
        // The folder is filled before it is moved into its parent, so the reference passed down
        // stays valid during the recursion.
        build(node->id, folder, depth + 1);
        into.children.push_back(std::move(folder));
      } else {
        std::vector<std::string> ids;
        for (const std::uint32_t id : node->track_ids) {
          std::string track_id = std::string(kTrackPrefix) + std::to_string(id);
          // Entries whose track has no row are dropped; a track listed twice in a playlist stays
          // twice.
          if (library.tracks.contains(track_id)) ids.push_back(std::move(track_id));
        }
        into.children.push_back(Playlist{node->name, std::move(ids)});
      }
    }
  };
  build(0, library.playlists, 0);
  return library;
}

// ---------------------------------------------------------------------------------------
// Copying

std::pair<std::string, bool> copy_to_stick(const fs::path& file, const Track& track, const fs::path& drive) {
  // The copy goes to Contents/artist/album/name with each part cleaned. The result is that path as
  // the players see it, with a leading slash, and whether anything was copied.
  const std::string artist = safe_name(track.artist, "Unknown Artist");
  const std::string album = safe_name(track.album, "Unknown Album");
  const std::string name = safe_name(file.filename().string(), "track");
  const fs::path relative = fs::path("Contents") / artist / album / name;
  const fs::path target = drive / relative;
  const std::string usb_path = "/" + relative.generic_string();
  std::error_code error;
  // A file of equal size at the target counts as already copied; one of another size is replaced.
  // The forms taking an error code keep a missing target from throwing, while an unreadable source
  // still does.
  if (fs::is_regular_file(target, error) && fs::file_size(target, error) == fs::file_size(file)) {
    return {usb_path, false};
  }
  fs::create_directories(target.parent_path());
  fs::path part = target;
  // Copying under another name and renaming at the end means a broken-off copy does not appear
  // under the final name, where a later run would compare its size.
  part += ".part";
  try {
    fs::copy_file(file, part, fs::copy_options::overwrite_existing);
    fs::rename(part, target);
  } catch (...) {
    // The form with an error code is used so that a failed clean-up cannot take the place of the
    // exception being passed on.
    fs::remove(part, error);
    throw;
  }
  return {usb_path, true};
}

// ---------------------------------------------------------------------------------------
// Writing

bool onelibrary_allowed() {
  // getenv needs a terminated string, which a string view does not promise, hence the temporary.
  const char* value = std::getenv(std::string(kOneLibrarySetting).c_str());
  // An unset variable means no. Blanks and case do not matter, so " ON " is accepted, but "1" or
  // "true" is not.
  return value != nullptr && tessera::text::lower(tessera::text::strip(value)) == "on";
}

World real_world() {
  World world;
  world.today = [] {
    // The day is taken from the system clock in UTC, so near midnight it can differ from the local
    // date.
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return iso_date(std::chrono::year_month_day(now));
  };
  // Without ffmpeg to_mp3 stays empty; the writer checks for that and leaves unplayable formats
  // out with a reason.
  if (const auto ffmpeg = waveform::ffmpeg()) {
    world.to_mp3 = [exe = *ffmpeg](const fs::path& in, const fs::path& out) {
      tessera::subprocess::Options options;
      options.timeout = std::chrono::minutes(10);
      // "-f mp3" is needed because the writer passes a name ending in ".part", from which ffmpeg
      // could not tell the format. "-map 0:a:0" takes the first audio stream alone, so embedded
      // pictures are not carried over.
      const auto result = tessera::subprocess::run(
          {exe.string(), "-nostdin", "-v", "error", "-y", "-i", in.string(), "-map", "0:a:0", "-codec:a",
           "libmp3lame", "-b:a", "320k", "-f", "mp3", out.string()},
          options);
      if (result.exit_status != 0) {
        throw std::runtime_error("ffmpeg could not convert " + in.string() + ": " + result.err);
      }
    };
  }
  // The writer calls this from several threads at once, so any replacement must allow that.
  world.measure = [](const std::string& path) { return waveform::measure_track(path); };
  return world;
}

UsbWriteResult write_rekordbox_usb(const Library& library, const fs::path& folder, const UsbWriteOptions& options,
                                   const Resolver& resolve, const Progress& progress, const World& world) {
  UsbWriteResult result;
  const fs::path rekordbox_dir = folder / kPioneerFolders[0] / kRekordboxFolder;
  fs::create_directories(rekordbox_dir);
  // This must come before any audio or analysis file is touched, or a failure midway would leave
  // the earlier database describing changed files.
  set_aside(rekordbox_dir);

  pdb::Pdb base;
  base.device_name = options.device_name;
  base.export_date = world.today();
  // One table per kind of name. Artists, remixers, composers and album artists share the first, so
  // a person in several roles has one id.
  Names artists, albums_names, genres, labels, keys_names;
  // Albums are keyed by title and album artist id, so two albums called "Greatest Hits" by
  // different artists stay apart.
  std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> album_ids;
  std::unordered_map<std::string, std::uint32_t> stick_ids;  // library track id -> pdb id
  // Counts the tracks that share an analysis folder; the count becomes the number in the file
  // name.
  std::map<std::string, int> files_in_dir;
  std::vector<std::string> left_out;
  std::uint32_t library_id = 0;  // the collection's own id, when its tracks carry one

  // First the audio: every track placed on the stick, or left out with its reason.
  struct Placed {
    // Both pointers lead into the caller's library, which must stay unchanged until the export
    // ends.
    const std::string* id;
    const Track* track;
    std::string usb_path;
    fs::path stick_file;
    // dat_file is where this computer writes the file; dat_path is the same file as seen from the
    // stick's root and goes into the track row.
    fs::path dat_file;
    std::string dat_path;
    std::optional<Reused> reused;
    waveform::Waveforms waves;
    std::optional<std::string> failure;  // why the waveforms could not be measured
  };
  std::vector<Placed> placed;
  std::size_t index = 0;
  for (const auto& [track_id, track] : library.tracks) {
    ++index;
    if (index % kProgressEvery == 0) progress(fmt::format("Writing tracks {}/{}", index, library.tracks.size()));
    std::optional<fs::path> file = track.file;
    // The resolver is asked only when the track has no file of its own.
    if (!file && resolve) file = resolve(track.location);
    if (!file || !tessera::fsutil::is_file(*file)) {
      left_out.push_back(track.display_name() + " (audio file not found)");
      continue;
    }
    std::string usb_path;
    fs::path stick_file;
    const std::string kind = extension_of(*file);
    if (kPlayable.count(kind) == 0) {
      if (!options.transcode || !world.to_mp3) {
        left_out.push_back(track.display_name() + " (." + kind + " files do not play on the players)");
        continue;
      }
      // The target keeps the stem and takes the new extension: "Song.ogg" becomes "Song.mp3" in
      // the folder a copied file would use.
      const fs::path mp3_name = fs::path(file->stem().string() + ".mp3");
      const std::string artist = safe_name(track.artist, "Unknown Artist");
      const std::string album = safe_name(track.album, "Unknown Album");
      const fs::path rel = fs::path("Contents") / artist / album / safe_name(mp3_name.string(), "track.mp3");
      stick_file = folder / rel;
      usb_path = "/" + rel.generic_string();
      // An MP3 already in place is used as it is and not counted as transcoded, so a repeated
      // export skips the conversion.
      if (!tessera::fsutil::is_file(stick_file)) {
        fs::create_directories(stick_file.parent_path());
        fs::path part = stick_file;
        part += ".part";
        try {
          world.to_mp3(*file, part);
          fs::rename(part, stick_file);
          ++result.transcoded;
        } catch (const std::exception& e) {
          // A failed conversion costs this one track, which is reported at the end; the export
          // goes on.
          std::error_code ignored;
          fs::remove(part, ignored);
          left_out.push_back(track.display_name() + " (conversion to MP3 failed: " + e.what() + ")");
          continue;
        }
      }
    } else if (const auto on_stick = stick_path(*file, folder)) {
      // Audio already on the stick stays where it is, even outside Contents.
      usb_path = *on_stick;
      stick_file = *file;
    } else if (options.copy_missing) {
      // Unlike a failed conversion, an error while copying is not caught here and ends the export.
      const auto [relative, copied] = copy_to_stick(*file, track, folder);
      usb_path = relative;
      // The leading slash has to go: joining a path that starts with one would discard the folder.
      stick_file = folder / relative.substr(1);
      if (copied) ++result.copied;
    } else {
      left_out.push_back(track.display_name() + " (not on the stick, and copying is off)");
      continue;
    }
    result.files.push_back(stick_file);

    const std::string dir = anlz::anlz_dir(usb_path);
    // The first track in a folder gets 0 and a second one 1, so their files are ANLZ0000.DAT and
    // ANLZ0001.DAT. Tracks left out above use up no number.
    const int number = files_in_dir[dir]++;
    Placed entry{&track_id, &track, usb_path, stick_file,
                 folder / fmt::format("{}/ANLZ{:04}.DAT", dir.substr(1), number),
                 fmt::format("{}/ANLZ{:04}.DAT", dir, number), std::nullopt, {}, std::nullopt};
    // The earlier sections are read into memory now, because the later loop writes over these same
    // files.
    entry.reused = reusable(entry.dat_file, usb_path);
    placed.push_back(std::move(entry));
  }

  // Then the waveforms of the tracks whose own cannot be reused, several at once.
  std::vector<Placed*> to_measure;
  // Pointers into placed are valid from here on because the vector no longer grows.
  for (Placed& p : placed) {
    if (!p.reused && options.waveforms && world.measure) to_measure.push_back(&p);
  }
  if (!to_measure.empty()) {
    progress(fmt::format("Measuring waveforms of {} track(s)", to_measure.size()));
    // A worker count of 0 or less means one per processor. hardware_concurrency may return 0 when
    // it does not know, hence the minimum of 1.
    const unsigned wanted = options.workers > 0 ? static_cast<unsigned>(options.workers)
                                                : std::max(1u, std::thread::hardware_concurrency());
    const auto threads = std::min<std::size_t>(wanted, to_measure.size());
    // The shared counter hands each index to one thread, so no two threads write to the same entry
    // and no lock is needed.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i = next++; i < to_measure.size(); i = next++) {
        Placed& p = *to_measure[i];
        // An exception leaving a thread function would end the program, so it is kept as the
        // track's failure and reported later from the main thread.
        try {
          auto measured = world.measure(p.stick_file.string());
          if (auto* ok = std::get_if<waveform::Waveforms>(&measured)) {
            p.waves = std::move(*ok);
          } else {
            p.failure = std::get<std::string>(measured);
          }
        } catch (const std::exception& e) {
          p.failure = e.what();
        }
      }
    };
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread works too: with 8 wanted and 3 tracks, two
    // threads are started and this one is the third.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // Nothing may read the waveforms or failures before this point.
    for (std::thread& t : pool) t.join();
  }

  // Then each track's analysis files and its row.
  progress(fmt::format("Writing analysis files of {} track(s)", placed.size()));
  for (Placed& p : placed) {
    const Track& track = *p.track;
    const std::string& track_id = *p.id;
    const std::string& usb_path = p.usb_path;
    const fs::path& stick_file = p.stick_file;
    const fs::path& dat_file = p.dat_file;
    const std::string& dat_path = p.dat_path;
    const std::optional<Reused>& reused = p.reused;
    waveform::Waveforms& waves = p.waves;
    if (reused) {
      ++result.reused;
    } else if (options.waveforms && world.measure && !p.failure) {
      ++result.measured;
    } else {
      if (p.failure) {
        result.warnings.push_back("Waveform of " + track.display_name() + " replaced by a placeholder: " + *p.failure);
      }
      // Placeholders serve three cases: waveforms switched off, no measuring function, or a failed
      // measurement. Only the last adds a warning.
      waves = waveform::placeholder(track.duration_s);
      ++result.placeholders;
    }
    const auto [hot, memory] = anlz::cue_lists(track.cues);
    std::vector<Cue> dat_hot, ext_hot;
    // Hot cues in slots below DAT_HOT_CUES go to the .DAT list; higher slots and cues without a
    // slot go to the .EXT list.
    for (const Cue& c : hot) (c.slot && *c.slot < anlz::DAT_HOT_CUES ? dat_hot : ext_hot).push_back(c);
    anlz::AnlzFile dat, ext, two_ex;
    // The earlier PVBR section is carried over when there was one. The grid is always built anew
    // from the library, so edits reach the stick even when waveforms are reused. The length is
    // passed in milliseconds.
    dat.sections = {anlz::ppth(usb_path), reused && reused->frame_index ? *reused->frame_index : anlz::pvbr(std::nullopt),
                    anlz::pqtz(track.grid, track.duration_s * 1000.0)};
    ext.sections = {anlz::ppth(usb_path)};
    two_ex.sections = {anlz::ppth(usb_path)};
    if (reused) {
      dat.sections.insert(dat.sections.end(), reused->dat.begin(), reused->dat.end());
    } else {
      for (auto& s : waves.dat_sections()) dat.sections.push_back(std::move(s));
    }
    dat.sections.push_back(anlz::pcob(anlz::HOT, dat_hot));
    dat.sections.push_back(anlz::pcob(anlz::MEMORY, memory));
    // The reused sections are picked by the position reusable() gave them: 0 is PWV3, 1 is PWV5
    // and 2 is PWV4.
    ext.sections.push_back(reused ? reused->ext[0] : waves.pwv3_section());
    ext.sections.push_back(anlz::pcob(anlz::HOT, ext_hot));
    // This list is empty because the memory cues were already put in the .DAT file.
    ext.sections.push_back(anlz::pcob(anlz::MEMORY, {}));
    // Unlike the split PCOB lists, the PCO2 sections receive the full hot and memory lists.
    ext.sections.push_back(anlz::pco2(anlz::HOT, hot, track.bpm));
    ext.sections.push_back(anlz::pco2(anlz::MEMORY, memory, track.bpm));
    ext.sections.push_back(anlz::pqt2_empty());
    ext.sections.push_back(reused ? reused->ext[1] : waves.pwv5_section());
    ext.sections.push_back(reused ? reused->ext[2] : waves.pwv4_section());
    if (reused) {
      two_ex.sections.insert(two_ex.sections.end(), reused->two_ex.begin(), reused->two_ex.end());
    } else {
      for (auto& s : waves.two_ex_sections()) two_ex.sections.push_back(std::move(s));
    }
    fs::create_directories(dat_file.parent_path());
    const std::array<std::pair<fs::path, const anlz::AnlzFile*>, 3> outputs{
        {{dat_file, &dat}, {with_extension(dat_file, ".EXT"), &ext}, {with_extension(dat_file, ".2EX"), &two_ex}}};
    for (const auto& [file_path, content] : outputs) {
      tessera::fsutil::write_atomically(file_path, content->to_bytes());
      result.files.push_back(file_path);
    }

    // A device database row must fit one page: texts past kMaxText code points are cut.
    bool shortened = false;
    // Notes the cut in a shared flag, so a track with several long texts gives one warning.
    const auto fit = [&](const std::string& text) {
      if (tessera::text::length(text) <= kMaxText) return text;
      shortened = true;
      return tessera::text::first_code_points(text, kMaxText);
    };
    pdb::TrackRow row;
    // Ids are the position in the table counted from 1, so the row must be appended before the
    // next id is taken.
    row.id = static_cast<std::uint32_t>(base.tracks.size() + 1);
    row.title = fit(track.title);
    row.file_path = usb_path;
    row.analyze_path = dat_path;
    row.comment = fit(track.comment);
    row.date_added = iso_date(track.date_added);
    row.analyze_date = base.export_date;
    const std::string artist = fit(track.artist);
    row.artist_id = artists.id_of(artist);
    row.remixer_id = artists.id_of(fit(track.remixer));
    row.composer_id = artists.id_of(fit(track.composer));
    if (!track.album.empty()) {
      // Without an album artist the track's artist stands in, so an album by several artists then
      // becomes one album row for each.
      const std::uint32_t album_artist = track.album_artist.empty() ? row.artist_id : artists.id_of(fit(track.album_artist));
      const std::string album = fit(track.album);
      // The new id is the map's size before the insert plus 1. The row is added only for a new
      // pair, which keeps album rows and ids in step.
      const auto [it, added] = album_ids.try_emplace({album, album_artist},
                                                     static_cast<std::uint32_t>(album_ids.size() + 1));
      if (added) base.albums.push_back({it->second, album_artist, album});
      row.album_id = it->second;
    }
    row.genre_id = genres.id_of(fit(track.genre));
    row.label_id = labels.id_of(fit(track.label));
    if (shortened) {
      result.warnings.push_back("Texts of " + track.display_name() + " cut to " + std::to_string(kMaxText) +
                                " characters for the players' database.");
    }
    row.key_id = keys_names.id_of(keys::format_key(track.key, KeyNotation::MUSICAL));
    row.sample_rate = static_cast<std::uint32_t>(std::max(track.sample_rate, 0));
    row.file_size = static_cast<std::uint32_t>(fs::file_size(stick_file));
    row.bitrate = static_cast<std::uint32_t>(std::max(track.bitrate, 0));
    row.track_number = static_cast<std::uint32_t>(std::max(track.track_number.value_or(0), 0));
    // Stored in hundredths, the reverse of the reader: 128.5 becomes 12850. Rounding avoids losing
    // a hundredth to floating point, and a negative tempo becomes 0.
    row.tempo = static_cast<std::uint32_t>(std::lround(std::max(track.bpm, 0.0) * 100.0));
    row.play_count = static_cast<std::uint16_t>(std::clamp(track.play_count, 0, 0xFFFF));
    try {
      // stoi reads leading digits, so "1998-05-01" gives 1998. Empty or other text throws and
      // leaves the year at 0, which the reader takes as unknown.
      row.year = static_cast<std::uint16_t>(std::clamp(std::stoi(track.year), 0, 0xFFFF));
    } catch (const std::exception&) {
      row.year = 0;
    }
    // The field has 16 bits, so lengths stop at 65535 seconds and do not wrap round.
    row.duration = static_cast<std::uint16_t>(std::clamp(std::lround(track.duration_s), 0L, 0xFFFFL));
    row.rating = static_cast<std::uint8_t>(std::clamp(track.rating, 0, 5));
    if (const auto colour = colours::rekordbox_track_colour(track.colour)) {
      for (std::size_t c = 0; c < colours::REKORDBOX_TRACK_COLOURS.size(); ++c) {
        // The id is the palette position plus 1, matching the reader; a track without a matching
        // colour keeps the row's default.
        if (colours::REKORDBOX_TRACK_COLOURS[c].first == *colour) row.color_id = static_cast<std::uint8_t>(c + 1);
      }
    }
    // The type follows the file on the stick, not the source, so a converted track gets the MP3
    // code.
    const auto type = kFileTypes.find(extension_of(stick_file));
    row.file_type = type == kFileTypes.end() ? 0 : type->second;
    row.sample_depth = sample_depth_of(stick_file);
    // Like rekordbox's own exports, the stick numbers its tracks from 1 and keeps the
    // collection's ids here, by which the stick is matched with the collection later.
    row.master_content_id = stored_id(track.extra, db::MASTER_CONTENT_ID);
    row.master_db_id = stored_id(track.extra, db::MASTER_DB_ID);
    // The first track that carries a database id decides for the whole stick; later, different ids
    // are ignored here but stay in their own rows.
    if (row.master_db_id != 0 && library_id == 0) library_id = row.master_db_id;
    // Only tracks that reach this point get an entry, which is how playlists later drop those left
    // out.
    stick_ids[track_id] = row.id;
    base.tracks.push_back(std::move(row));
  }
  // The tables are taken after the loop because names receive their ids while the rows are made.
  base.artists = artists.rows();
  base.genres = genres.rows();
  base.labels = labels.rows();
  base.keys = keys_names.rows();

  // Playlists depth first: ids in the order met, positions among siblings from 0.
  std::uint32_t next_id = 1;
  // A folder gets its id before its contents. Folder A holding list B, followed by list C, gives
  // ids 1, 2, 3, with order 0 for A, 0 for B and 1 for C.
  const std::function<void(const Playlist&, std::uint32_t)> place = [&](const Playlist& node, std::uint32_t parent) {
    std::uint32_t order = 0;
    for (const Playlist& child : node.children) {
      pdb::PlaylistNode out{next_id++, parent, order++, child.name, child.is_folder(), {}};
      if (child.track_ids) {
        for (const auto& id : *child.track_ids) {
          const auto found = stick_ids.find(id);
          if (found != stick_ids.end()) out.track_ids.push_back(found->second);
        }
      }
      // The id is saved first because the node is moved away on the next line.
      const std::uint32_t id = out.id;
      base.playlists.push_back(std::move(out));
      if (child.is_folder()) place(child, id);
    }
  };
  place(library.playlists, 0);

  progress("Writing export.pdb");
  // The database follows the audio and analysis files, so a failure before this point leaves no
  // new database naming files that were not written.
  tessera::fsutil::write_atomically(rekordbox_dir / kPdbName, pdb::write_pdb(base));
  result.files.push_back(rekordbox_dir / kPdbName);
  pdb::PdbExt ext;
  ext.master_db_id = library_id;
  tessera::fsutil::write_atomically(rekordbox_dir / kExtName, pdb::write_pdb_ext(ext));
  result.files.push_back(rekordbox_dir / kExtName);
  // Both the caller's option and the environment setting must agree before this database is
  // written.
  if (options.onelibrary == OneLibraryMode::ON && onelibrary_allowed()) {
    // By now export.pdb is complete, so a runtime error here becomes a warning and does not undo
    // the export.
    try {
      onelibrary::write_onelibrary(base, rekordbox_dir / kPlusName);
      result.files.push_back(rekordbox_dir / kPlusName);
      result.warnings.push_back(std::string(kOneLibraryWritten));
    } catch (const std::runtime_error& e) {
      result.warnings.push_back(std::string(kOneLibraryFailed) + e.what());
    }
  }
  result.tracks = static_cast<std::int64_t>(base.tracks.size());
  // Left-out tracks share one warning, with names and reasons joined by semicolons, so the result
  // does not hold one message per track.
  if (!left_out.empty()) {
    std::string names;
    for (const auto& n : left_out) names += (names.empty() ? "" : "; ") + n;
    result.warnings.push_back(std::to_string(left_out.size()) + " track(s) left out of the stick: " + names);
  }
  return result;
}

}  // namespace zadidevi::rekordbox::usb
