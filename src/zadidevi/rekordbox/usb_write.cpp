#include "zadidevi/rekordbox/usb.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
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
#include <variant>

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
#include "zadidevi/rekordbox/usb_internal.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::usb {

namespace fs = std::filesystem;
using detail::kPioneerFolders;
using detail::kRekordboxFolder;
using detail::kPdbName;
using detail::kPlusName;
using detail::kProgressEvery;
using detail::parse_if_present;
using detail::with_extension;

namespace {

constexpr std::string_view kExtName = "exportExt.pdb";
constexpr std::string_view kSetAsideSuffix = ".old";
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

std::string extension_of(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// A name component safe on FAT: no reserved characters, no trailing dots or blanks.
std::string safe_name(std::string name, std::string_view fallback) {
  for (char& c : name) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20) {
      c = '_';
    }
  }
  // Every file system of a stick takes 255 bytes a name; the file's own extension is kept.
  if (name.size() > kMaxNameBytes) {
    const auto dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && name.size() - dot <= 8 ? name.substr(dot) : std::string();
    std::size_t keep = kMaxNameBytes - extension.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // whole characters
    name = name.substr(0, keep) + extension;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  return name.empty() ? std::string(fallback) : name;
}

std::string iso_date(const std::optional<Date>& date) {
  if (!date || !date->ok()) return {};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date->year()), static_cast<unsigned>(date->month()),
                     static_cast<unsigned>(date->day()));
}

// Names to ids, in the order first met.
class Names {
 public:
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
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path old = rekordbox_dir / (std::string(name) + suffix);
      if (!fs::exists(fs::symlink_status(old))) continue;
      fs::path aside = old;
      aside += kSetAsideSuffix;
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
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The bits per sample a player is told: the file's own for lossless audio (an MP4 file may
// hold ALAC), 16 for lossy audio as rekordbox writes.
std::uint16_t sample_depth_of(const fs::path& stick_file) {
  const std::string kind = extension_of(stick_file);
  if (kLossyOnly.count(kind) != 0) return static_cast<std::uint16_t>(audiofile::kLossyBitsPerSample);
  const int fallback = kLossless.count(kind) != 0 ? 0 : audiofile::kLossyBitsPerSample;
  return static_cast<std::uint16_t>(std::clamp(audiofile::bits_per_sample(stick_file).value_or(fallback), 0, 0xFFFF));
}

// The waveform sections of a track's earlier files, when they are the track's own.
struct Reused {
  std::vector<anlz::Section> dat, ext, two_ex;
  std::optional<anlz::Section> frame_index;  // the earlier file's own PVBR
};
std::optional<Reused> reusable(const fs::path& dat_file, const std::string& usb_path) {
  const auto dat = parse_if_present(dat_file);
  const auto ext = parse_if_present(with_extension(dat_file, ".EXT"));
  const auto two_ex = parse_if_present(with_extension(dat_file, ".2EX"));
  if (!dat || !ext || !two_ex) return std::nullopt;
  try {
    if (dat->path() != usb_path) return std::nullopt;
  } catch (const anlz::InvalidData&) {
    return std::nullopt;
  }
  Reused out;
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
  if (const anlz::Section* pvbr = dat->get("PVBR")) out.frame_index = *pvbr;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Copying

std::pair<std::string, bool> copy_to_stick(const fs::path& file, const Track& track, const fs::path& drive) {
  const std::string artist = safe_name(track.artist, "Unknown Artist");
  const std::string album = safe_name(track.album, "Unknown Album");
  const std::string name = safe_name(file.filename().string(), "track");
  const fs::path relative = fs::path("Contents") / artist / album / name;
  const fs::path target = drive / relative;
  const std::string usb_path = "/" + relative.generic_string();
  std::error_code error;
  if (fs::is_regular_file(target, error) && fs::file_size(target, error) == fs::file_size(file)) {
    return {usb_path, false};
  }
  fs::create_directories(target.parent_path());
  fs::path part = target;
  part += ".part";
  try {
    fs::copy_file(file, part, fs::copy_options::overwrite_existing);
    fs::rename(part, target);
  } catch (...) {
    fs::remove(part, error);
    throw;
  }
  return {usb_path, true};
}

// ---------------------------------------------------------------------------------------
// Writing

bool onelibrary_allowed() {
  const char* value = std::getenv(std::string(kOneLibrarySetting).c_str());
  return value != nullptr && base::text::lower(base::text::strip(value)) == "on";
}

World real_world() {
  World world;
  world.today = [] {
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return iso_date(std::chrono::year_month_day(now));
  };
  if (const auto ffmpeg = waveform::ffmpeg()) {
    world.to_mp3 = [exe = *ffmpeg](const fs::path& in, const fs::path& out) {
      base::subprocess::Options options;
      options.timeout = std::chrono::minutes(10);
      const auto result = base::subprocess::run(
          {exe.string(), "-nostdin", "-v", "error", "-y", "-i", in.string(), "-map", "0:a:0", "-codec:a",
           "libmp3lame", "-b:a", "320k", "-f", "mp3", out.string()},
          options);
      if (result.exit_status != 0) {
        throw std::runtime_error("ffmpeg could not convert " + in.string() + ": " + result.err);
      }
    };
  }
  world.measure = [](const std::string& path) { return waveform::measure_track(path); };
  return world;
}

namespace {

// One track placed on the stick: its audio there, where its analysis files go, and their
// waveforms (reused, measured or why they could not be).
struct Placed {
  const std::string* id;
  const Track* track;
  std::string usb_path;
  fs::path stick_file;
  fs::path dat_file;
  std::string dat_path;
  std::optional<Reused> reused;
  waveform::Waveforms waves;
  std::optional<std::string> failure;  // why the waveforms could not be measured
};

// The tracks placed, in the library's order, and those left out with their reason.
struct Placement {
  std::vector<Placed> placed;
  std::vector<std::string> left_out;
};

// A track's audio on the stick: its path from the stick root, and the file.
struct StickAudio {
  std::string usb_path;
  fs::path stick_file;
};

// The device database being made: its rows, the name tables they point into, and the
// library's tracks by their row id.
struct StickRows {
  pdb::Pdb base;
  Names artists, genres, labels, keys;
  std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> album_ids;
  std::unordered_map<std::string, std::uint32_t> stick_ids;  // library track id -> pdb id
  std::uint32_t library_id = 0;  // the collection's own id, when its tracks carry one
};

// The track converted to an MP3 file under Contents, unless one is there already; the
// reason it is left out when the conversion fails.
std::variant<StickAudio, std::string> converted_to_mp3(const fs::path& file, const Track& track, const fs::path& folder,
                                                       const World& world, UsbWriteResult& result) {
  const fs::path mp3_name = fs::path(file.stem().string() + ".mp3");
  const std::string artist = safe_name(track.artist, "Unknown Artist");
  const std::string album = safe_name(track.album, "Unknown Album");
  const fs::path rel = fs::path("Contents") / artist / album / safe_name(mp3_name.string(), "track.mp3");
  StickAudio audio{"/" + rel.generic_string(), folder / rel};
  if (base::fsutil::is_file(audio.stick_file)) return audio;
  fs::create_directories(audio.stick_file.parent_path());
  fs::path part = audio.stick_file;
  part += ".part";
  try {
    world.to_mp3(file, part);
    fs::rename(part, audio.stick_file);
    ++result.transcoded;
  } catch (const std::exception& e) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return track.display_name() + " (conversion to MP3 failed: " + e.what() + ")";
  }
  return audio;
}

// Where the track's audio lies on the stick (found there, copied or converted), or why it
// is left out.
std::variant<StickAudio, std::string> audio_on_stick(const Track& track, const fs::path& folder,
                                                     const UsbWriteOptions& options, const Resolver& resolve,
                                                     const World& world, UsbWriteResult& result) {
  std::optional<fs::path> file = track.file;
  if (!file && resolve) file = resolve(track.location);
  if (!file || !base::fsutil::is_file(*file)) return track.display_name() + " (audio file not found)";
  const std::string kind = extension_of(*file);
  if (kPlayable.count(kind) == 0) {
    if (!options.transcode || !world.to_mp3) {
      return track.display_name() + " (." + kind + " files do not play on the players)";
    }
    return converted_to_mp3(*file, track, folder, world, result);
  }
  if (const auto on_stick = stick_path(*file, folder)) return StickAudio{*on_stick, *file};
  if (!options.copy_missing) return track.display_name() + " (not on the stick, and copying is off)";
  const auto [relative, copied] = copy_to_stick(*file, track, folder);
  if (copied) ++result.copied;
  return StickAudio{relative, folder / relative.substr(1)};
}

// The file a track's audio comes from as the disk knows it (device, inode), or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> source_file(const Track& track, const Resolver& resolve) {
  std::optional<fs::path> file = track.file;
  if (!file && resolve) file = resolve(track.location);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

// Every track's audio placed on the stick, each with the names of its analysis files and
// the earlier ones it may reuse.
Placement place_tracks(const Library& library, const fs::path& folder, const UsbWriteOptions& options,
                       const Resolver& resolve, const Progress& progress, const World& world, UsbWriteResult& result) {
  Placement out;
  std::map<std::string, int> files_in_dir;
  // Tracks that name one file (its path stored twice, under two spellings) share its one
  // copy on the stick, whatever their tags say.
  std::map<std::pair<std::uint64_t, std::uint64_t>, StickAudio> placed_files;
  std::size_t index = 0;
  for (const auto& [track_id, track] : library.tracks) {
    ++index;
    if (index % kProgressEvery == 0) progress(fmt::format("Writing tracks {}/{}", index, library.tracks.size()));
    const auto source = source_file(track, resolve);
    const auto placed = source ? placed_files.find(*source) : placed_files.end();
    auto audio = placed != placed_files.end() ? std::variant<StickAudio, std::string>(placed->second)
                                              : audio_on_stick(track, folder, options, resolve, world, result);
    if (auto* reason = std::get_if<std::string>(&audio)) {
      out.left_out.push_back(std::move(*reason));
      continue;
    }
    const auto& [usb_path, stick_file] = std::get<StickAudio>(audio);
    if (placed == placed_files.end()) {
      result.files.push_back(stick_file);
      if (source) placed_files.emplace(*source, std::get<StickAudio>(audio));
    }

    const std::string dir = anlz::anlz_dir(usb_path);
    const int number = files_in_dir[dir]++;
    Placed entry{&track_id, &track, usb_path, stick_file,
                 folder / fmt::format("{}/ANLZ{:04}.DAT", dir.substr(1), number),
                 fmt::format("{}/ANLZ{:04}.DAT", dir, number), std::nullopt, {}, std::nullopt};
    entry.reused = reusable(entry.dat_file, usb_path);
    out.placed.push_back(std::move(entry));
  }
  return out;
}

// The waveforms of the tracks whose own cannot be reused, `workers` tracks at once on
// threads of this call; a track that cannot be measured keeps the reason.
void measure_waveforms(std::vector<Placed>& placed, const UsbWriteOptions& options, const Progress& progress,
                       const World& world) {
  std::vector<Placed*> to_measure;
  for (Placed& p : placed) {
    if (!p.reused && options.waveforms && world.measure) to_measure.push_back(&p);
  }
  if (to_measure.empty()) return;
  progress(fmt::format("Measuring waveforms of {} track(s)", to_measure.size()));
  const unsigned wanted =
      options.workers > 0 ? static_cast<unsigned>(options.workers) : std::max(1u, std::thread::hardware_concurrency());
  const auto threads = std::min<std::size_t>(wanted, to_measure.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < to_measure.size(); i = next++) {
      Placed& p = *to_measure[i];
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
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

// Counts how the track's waveforms came; flat placeholders stand in for those neither
// reused nor measured, with a warning when measuring failed.
void settle_waveforms(Placed& p, const UsbWriteOptions& options, const World& world, UsbWriteResult& result) {
  if (p.reused) {
    ++result.reused;
  } else if (options.waveforms && world.measure && !p.failure) {
    ++result.measured;
  } else {
    if (p.failure) {
      result.warnings.push_back("Waveform of " + p.track->display_name() + " replaced by a placeholder: " + *p.failure);
    }
    p.waves = waveform::placeholder(p.track->duration_s);
    ++result.placeholders;
  }
}

struct AnalysisFiles {
  anlz::AnlzFile dat, ext, two_ex;
};

// The track's .DAT, .EXT and .2EX files: its path, grid and cues, and its earlier waveform
// sections when they are reused.
AnalysisFiles analysis_files(const Placed& p) {
  const Track& track = *p.track;
  const std::string& usb_path = p.usb_path;
  const std::optional<Reused>& reused = p.reused;
  const waveform::Waveforms& waves = p.waves;
  const auto [hot, memory] = anlz::cue_lists(track.cues);
  std::vector<Cue> dat_hot, ext_hot;
  for (const Cue& c : hot) (c.slot && *c.slot < anlz::DAT_HOT_CUES ? dat_hot : ext_hot).push_back(c);
  AnalysisFiles out;
  anlz::AnlzFile& dat = out.dat;
  anlz::AnlzFile& ext = out.ext;
  anlz::AnlzFile& two_ex = out.two_ex;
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
  ext.sections.push_back(reused ? reused->ext[0] : waves.pwv3_section());
  ext.sections.push_back(anlz::pcob(anlz::HOT, ext_hot));
  ext.sections.push_back(anlz::pcob(anlz::MEMORY, {}));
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
  return out;
}

void write_analysis_files(const Placed& p, UsbWriteResult& result) {
  const AnalysisFiles files = analysis_files(p);
  fs::create_directories(p.dat_file.parent_path());
  const std::array<std::pair<fs::path, const anlz::AnlzFile*>, 3> outputs{
      {{p.dat_file, &files.dat},
       {with_extension(p.dat_file, ".EXT"), &files.ext},
       {with_extension(p.dat_file, ".2EX"), &files.two_ex}}};
  for (const auto& [file_path, content] : outputs) {
    base::fsutil::write_atomically(file_path, content->to_bytes());
    result.files.push_back(file_path);
  }
}

// The row's texts and the names it points to. A device database row must fit one page:
// texts past kMaxText code points are cut, and a warning names the track.
void name_fields(const Track& track, pdb::TrackRow& row, StickRows& rows, UsbWriteResult& result) {
  bool shortened = false;
  const auto fit = [&](const std::string& text) {
    if (base::text::length(text) <= kMaxText) return text;
    shortened = true;
    return base::text::first_code_points(text, kMaxText);
  };
  row.title = fit(track.title);
  row.comment = fit(track.comment);
  const std::string artist = fit(track.artist);
  row.artist_id = rows.artists.id_of(artist);
  row.remixer_id = rows.artists.id_of(fit(track.remixer));
  row.composer_id = rows.artists.id_of(fit(track.composer));
  if (!track.album.empty()) {
    const std::uint32_t album_artist =
        track.album_artist.empty() ? row.artist_id : rows.artists.id_of(fit(track.album_artist));
    const std::string album = fit(track.album);
    const auto [it, added] =
        rows.album_ids.try_emplace({album, album_artist}, static_cast<std::uint32_t>(rows.album_ids.size() + 1));
    if (added) rows.base.albums.push_back({it->second, album_artist, album});
    row.album_id = it->second;
  }
  row.genre_id = rows.genres.id_of(fit(track.genre));
  row.label_id = rows.labels.id_of(fit(track.label));
  if (shortened) {
    result.warnings.push_back("Texts of " + track.display_name() + " cut to " + std::to_string(kMaxText) +
                              " characters for the players' database.");
  }
}

// The row's numbers, each held to its field; the file's own size, type and sample width.
void number_fields(const Track& track, const fs::path& stick_file, pdb::TrackRow& row) {
  row.sample_rate = static_cast<std::uint32_t>(std::max(track.sample_rate, 0));
  row.file_size = static_cast<std::uint32_t>(fs::file_size(stick_file));
  row.bitrate = static_cast<std::uint32_t>(std::max(track.bitrate, 0));
  row.track_number = static_cast<std::uint32_t>(std::max(track.track_number.value_or(0), 0));
  row.tempo = static_cast<std::uint32_t>(std::lround(std::max(track.bpm, 0.0) * 100.0));
  row.play_count = static_cast<std::uint16_t>(std::clamp(track.play_count, 0, 0xFFFF));
  try {
    row.year = static_cast<std::uint16_t>(std::clamp(std::stoi(track.year), 0, 0xFFFF));
  } catch (const std::exception&) {
    row.year = 0;
  }
  row.duration = static_cast<std::uint16_t>(std::clamp(std::lround(track.duration_s), 0L, 0xFFFFL));
  row.rating = static_cast<std::uint8_t>(std::clamp(track.rating, 0, 5));
  if (const auto colour = colours::rekordbox_track_colour(track.colour)) {
    for (std::size_t c = 0; c < colours::REKORDBOX_TRACK_COLOURS.size(); ++c) {
      if (colours::REKORDBOX_TRACK_COLOURS[c].first == *colour) row.color_id = static_cast<std::uint8_t>(c + 1);
    }
  }
  const auto type = kFileTypes.find(extension_of(stick_file));
  row.file_type = type == kFileTypes.end() ? 0 : type->second;
  row.sample_depth = sample_depth_of(stick_file);
}

// The placed track's row, numbered after the rows already made.
void add_track_row(const Placed& p, StickRows& rows, UsbWriteResult& result) {
  const Track& track = *p.track;
  pdb::TrackRow row;
  row.id = static_cast<std::uint32_t>(rows.base.tracks.size() + 1);
  row.file_path = p.usb_path;
  row.analyze_path = p.dat_path;
  row.date_added = iso_date(track.date_added);
  row.analyze_date = rows.base.export_date;
  name_fields(track, row, rows, result);
  row.key_id = rows.keys.id_of(keys::format_key(track.key, KeyNotation::MUSICAL));
  number_fields(track, p.stick_file, row);
  // Like rekordbox's own exports, the stick numbers its tracks from 1 and keeps the
  // collection's ids here, by which the stick is matched with the collection later.
  row.master_content_id = stored_id(track.extra, db::MASTER_CONTENT_ID);
  row.master_db_id = stored_id(track.extra, db::MASTER_DB_ID);
  if (row.master_db_id != 0 && rows.library_id == 0) rows.library_id = row.master_db_id;
  rows.stick_ids[*p.id] = row.id;
  rows.base.tracks.push_back(std::move(row));
}

// Each placed track's analysis files and row, then the name tables.
void add_tracks(std::vector<Placed>& placed, const UsbWriteOptions& options, const Progress& progress,
                const World& world, StickRows& rows, UsbWriteResult& result) {
  progress(fmt::format("Writing analysis files of {} track(s)", placed.size()));
  for (Placed& p : placed) {
    settle_waveforms(p, options, world, result);
    write_analysis_files(p, result);
    add_track_row(p, rows, result);
  }
  rows.base.artists = rows.artists.rows();
  rows.base.genres = rows.genres.rows();
  rows.base.labels = rows.labels.rows();
  rows.base.keys = rows.keys.rows();
}

// The playlists below `node`, depth first: ids in the order met (from `next_id`),
// positions among siblings from 0, entries of tracks on the stick only.
void add_playlists(const Playlist& node, std::uint32_t parent, std::uint32_t& next_id, StickRows& rows) {
  std::uint32_t order = 0;
  for (const Playlist& child : node.children) {
    pdb::PlaylistNode out{next_id++, parent, order++, child.name, child.is_folder(), {}};
    if (child.track_ids) {
      for (const auto& id : *child.track_ids) {
        const auto found = rows.stick_ids.find(id);
        if (found != rows.stick_ids.end()) out.track_ids.push_back(found->second);
      }
    }
    const std::uint32_t id = out.id;
    rows.base.playlists.push_back(std::move(out));
    if (child.is_folder()) add_playlists(child, id, next_id, rows);
  }
}

// export.pdb, exportExt.pdb naming the collection, and exportLibrary.db when it is asked
// for and allowed (its failure a warning).
void write_databases(const StickRows& rows, const fs::path& rekordbox_dir, const UsbWriteOptions& options,
                     const Progress& progress, UsbWriteResult& result) {
  progress("Writing export.pdb");
  base::fsutil::write_atomically(rekordbox_dir / kPdbName, pdb::write_pdb(rows.base));
  result.files.push_back(rekordbox_dir / kPdbName);
  pdb::PdbExt ext;
  ext.master_db_id = rows.library_id;
  base::fsutil::write_atomically(rekordbox_dir / kExtName, pdb::write_pdb_ext(ext));
  result.files.push_back(rekordbox_dir / kExtName);
  if (options.onelibrary == OneLibraryMode::ON && onelibrary_allowed()) {
    try {
      onelibrary::write_onelibrary(rows.base, rekordbox_dir / kPlusName);
      result.files.push_back(rekordbox_dir / kPlusName);
      result.warnings.push_back(std::string(kOneLibraryWritten));
    } catch (const std::runtime_error& e) {
      result.warnings.push_back(std::string(kOneLibraryFailed) + e.what());
    }
  }
}

void warn_left_out(const std::vector<std::string>& left_out, UsbWriteResult& result) {
  if (left_out.empty()) return;
  std::string names;
  for (const auto& n : left_out) names += (names.empty() ? "" : "; ") + n;
  result.warnings.push_back(std::to_string(left_out.size()) + " track(s) left out of the stick: " + names);
}

}  // namespace

UsbWriteResult write_rekordbox_usb(const Library& library, const fs::path& folder, const UsbWriteOptions& options,
                                   const Resolver& resolve, const Progress& progress, const World& world) {
  UsbWriteResult result;
  const fs::path rekordbox_dir = folder / kPioneerFolders[0] / kRekordboxFolder;
  fs::create_directories(rekordbox_dir);
  set_aside(rekordbox_dir);

  StickRows rows;
  rows.base.device_name = options.device_name;
  rows.base.export_date = world.today();
  // First the audio: every track placed on the stick, or left out with its reason; then
  // the waveforms of the tracks whose own cannot be reused, several at once; then each
  // track's analysis files and its row.
  Placement placement = place_tracks(library, folder, options, resolve, progress, world, result);
  measure_waveforms(placement.placed, options, progress, world);
  add_tracks(placement.placed, options, progress, world, rows, result);
  std::uint32_t next_id = 1;
  add_playlists(library.playlists, 0, next_id, rows);

  write_databases(rows, rekordbox_dir, options, progress, result);
  result.tracks = static_cast<std::int64_t>(rows.base.tracks.size());
  warn_left_out(placement.left_out, result);
  return result;
}

}  // namespace zadidevi::rekordbox::usb
