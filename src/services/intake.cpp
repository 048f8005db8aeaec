/*
 * Takes new audio files from a folder to the rekordbox library: scans them in background jobs,
 * stamps them, files them under a playlist, then adds them as new tracks or finishes their
 * playlist memberships. The constructor fills the hooks the caller left empty, and the methods
 * reach the library, the decoder and the recognition through them. The set of scanned paths
 * decides which files may be stamped or listened to: start_scan fills it and a successful stamp
 * adds the new name. The ledger is the state that prepare, add, finalize and forget share, and a
 * refused write leaves it as it was.
 */
#include "services/intake.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"
#include "services/own_writes.hpp"
#include "services/playlist_write.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/filing/rangement_fiabilite.hpp"
#include "tessera/intake/cloud_record.hpp"
#include "tessera/intake/estimates.hpp"
#include "tessera/intake/import_xml.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/intake/into_rekordbox.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/manager/manage_history.hpp"
#include "tessera/online/enrich.hpp"
#include "tessera/quillmarsh/recognition.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/recognition/recognizer.hpp"
#include "tessera/recognition/shazam.hpp"
#include "tessera/rekordbox/installation.hpp"

namespace services {

namespace fs = std::filesystem;
namespace intake = tessera::intake;
using tessera::rekordbox::Library;

namespace {

// The describe adapters and cloud query of the running program where the world has none.
void fill_scan_seams(IntakeWorld& world, bool publique) {
  // Captures the shared pointer rather than `world`, which is moved once the defaults are set; a
  // reference to it would dangle. The collection must therefore be in place before this line.
  if (!world.library) world.library = [collection = world.collection] { return collection->library(); };
  if (!world.targets) world.targets = [](const Library& library) { return filing_playlists(library); };
  if (!world.describe.lookup) {
    // The public edition answers no online facts at all, so identify then shows neither year nor
    // genre unless the caller supplied a lookup of its own.
    if (publique) {
      world.describe.lookup = [](const std::string&, const std::string&) {
        return std::optional<tessera::lookup::TrackInfo>();
      };
    } else {
      world.describe.lookup = [](const std::string& artist, const std::string& title) {
        return tessera::enrich::lookup_info(artist, title);
      };
    }
  }
  if (!world.describe.estimate) world.describe.estimate = intake::estimate_energy;
  if (!world.describe.estimate_key) world.describe.estimate_key = intake::estimate_key;
  if (!world.describe.estimate_bpm) world.describe.estimate_bpm = intake::estimate_bpm;
  // Must come before the default of `nouveau`, which copies this pointer when it is made and would
  // otherwise hold the empty one.
  if (!world.compte) world.compte = tessera::compte::COMPTE();
  if (!world.nouveau) {
    world.nouveau = [compte = world.compte](const std::string& artist, const std::string& title,
                                            const tessera::playlists::MembershipMap& memberships,
                                            const std::set<std::string>& targets,
                                            const std::map<std::string, std::string>& names) {
      return tessera::quillmarsh::nouveau(*compte, artist, title, memberships, targets, names);
    };
  }
  if (!world.seuils) world.seuils = [] { return tessera::rangement::seuils(); };
  if (!world.energy_range)
    world.energy_range = [](std::string_view path) { return tessera::energy_store::range_of(path); };
}

// Fills only what the caller left empty. The order matters: the database hook gives the path the
// collection is made on, and the collection must exist before fill_scan_seams captures it.
IntakeWorld intake_defaults(IntakeWorld world, bool publique) {
  if (!world.database) world.database = [] { return tessera::rekordbox::REKORDBOX_DB(); };
  if (!world.collection) world.collection = std::make_shared<Collection>(world.database());
  fill_scan_seams(world, publique);
  if (!world.run) world.run = [](const auto& argv, const auto& options) { return base::subprocess::run(argv, options); };
  if (!world.identify_file)
    world.identify_file = [](const fs::path& path) { return tessera::recognition::identify::identify_file(path); };
  if (!world.write_memberships)
    world.write_memberships = [](const tessera::rbops::Tracklists& add) { return write_memberships(add, {}); };
  if (!world.database) world.database = [] { return tessera::rekordbox::REKORDBOX_DB(); };
  if (!world.backup_dir) world.backup_dir = [] { return tessera::rbwrite::BACKUP_DIR(); };
  if (!world.add_tracks) {
    world.add_tracks = [](const std::vector<tessera::rbadd::AddItem>& items, const tessera::rbadd::AddOptions& options,
                          const tessera::rbadd::Target& target) { return tessera::rbadd::add_tracks(items, options, target); };
  }
  // These four paths are resolved once, here, and stay the same for the life of the state; the
  // database and backup hooks are called again at each use.
  if (world.ledger.empty()) world.ledger = intake::LEDGER();
  if (world.root.empty()) world.root = tessera::filing::PLAYLISTS_ROOT();
  if (world.downloads.empty()) world.downloads = base::paths::downloads_dir();
  if (world.cover_file.empty()) world.cover_file = intake::COVER_FILE();
  return world;
}

// What the scans take of the world; the cloud service is asked in the public edition
// only.
intake::scan::World scan_world(const IntakeWorld& world, bool publique, int workers) {
  intake::scan::World out;
  out.library = world.library;
  out.targets = world.targets;
  out.describe = world.describe;
  if (publique) {
    // Copies the hook into the closure, so a scan running on another thread does not refer back to
    // `world`. In the other edition `cloud` stays empty.
    out.ranking.cloud = [nouveau = world.nouveau](
                            const std::string& artist, const std::string& title,
                            const tessera::playlists::MembershipMap& memberships,
                            const std::set<std::string>& targets, const std::map<std::string, std::string>& names) {
      return intake::cloud_track_of(nouveau(artist, title, memberships, targets, names));
    };
  }
  out.ranking.thresholds = world.seuils;
  out.energy_range = world.energy_range;
  out.workers = workers;
  return out;
}

// The installation of the library the import file is for: a Wine rekordbox reads its
// locations with drive letters.
intake::PlaceOf import_place(const IntakeWorld& world) {
  // Holds a reference to `world`, so the result may only be used while that world lives. The
  // database path is asked at each call, not when the closure is made.
  return [&world] { return tessera::rekordbox::installation_of(world.database()); };
}

// A cover that cannot be read, for whatever reason, counts as no cover: the stamping goes on
// without an image instead of failing the batch.
std::optional<std::string> read_cover(const IntakeWorld& world) {
  try {
    return base::fsutil::read_file(world.cover_file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The playlist names of the library by id.
std::map<std::string, std::string> playlist_names(const Library& library) {
  std::map<std::string, std::string> names;
  for (const auto& playlist : library.playlists) names.insert_or_assign(playlist.id, playlist.name);
  return names;
}

// Each playlist the write added tracks to, in the batch's order (the order the playlists
// first occur among the rows).
std::vector<PlaylistCount> added_playlists(const base::OrderedMap<std::vector<std::string>>& additions,
                                           const tessera::rbops::Tracklists& added,
                                           const std::map<std::string, std::string>& names) {
  // Walks `additions` because that map keeps the batch's order, but counts what was really
  // written: five tracks wanted and three added give 3, and a playlist that gained none is left
  // out. An id without a name is shown as itself.
  std::vector<PlaylistCount> out;
  for (const auto& [playlist_id, wanted] : additions) {
    const auto tracks = added.find(playlist_id);
    if (tracks == added.end() || tracks->second.empty()) continue;
    const auto name = names.find(playlist_id);
    out.push_back({name != names.end() ? name->second : playlist_id, tracks->second.size()});
  }
  return out;
}

// The online facts of the heard track the answer shows: a trusted year, a sure genre.
HeardFacts trusted_facts(const std::optional<tessera::lookup::TrackInfo>& facts) {
  HeardFacts out;
  if (!facts) return out;
  // Only plain ASCII digits pass: "1998?" or an empty year is dropped, as std::stoll below would
  // throw on text holding no number or quietly cut the rest.
  const bool digits = !facts->year.empty() &&
                      std::all_of(facts->year.begin(), facts->year.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && (facts->year_confidence == tessera::lookup::SURE || facts->year_confidence == tessera::lookup::PROBABLE)) {
    // Lists every source with the year it gave, even one that differs from the year kept, as in "a
    // 1998 · b 1999".
    for (const auto& [year, source] : facts->year_sources) {
      if (!out.year_detail.empty()) out.year_detail += " · ";
      out.year_detail += source + " " + year;
    }
    out.year = std::stoll(facts->year);
    out.year_confidence = facts->year_confidence;
  }
  // The genre is held to a stricter rule than the year: a probable one is not shown. The year set
  // above stays in the answer even when the genre is refused here.
  if (facts->genre.empty() || facts->genre_confidence != tessera::lookup::SURE) return out;
  out.genre = facts->genre;
  out.genre_source = facts->source;
  return out;
}

}  // namespace

tessera::rbadd::AddItem new_track_item(const intake::PendingRow& row) {
  tessera::rbadd::AddItem item = tessera::rbadd::item_of(row.entry);
  const auto bpm = row.entry.find("bpm");
  // A tempo missing from the entry and one stored as null are treated alike: the item gets an
  // explicit 0.0 in place of what item_of made of it.
  if (bpm == row.entry.end() || bpm->is_null()) item.bpm = {0.0};
  item.bit_depth = {};
  return item;
}

// Twice the cores, kept between 2 and 4: one core gives 2, two give 4, eight still give 4.
int intake_workers_for(int coeurs) { return std::max(2, std::min(4, 2 * coeurs)); }

// Works on the text alone, never on the disk: empty and "." parts go, ".." and symbolic links are
// left as they are. "/a//b/./c/" becomes "/a/b/c", "//" becomes "/", and "a/../b" is unchanged.
// Two spellings that differ only by such parts thus compare equal as strings.
std::string plain_path(std::string_view raw) {
  if (raw.empty()) return ".";
  const bool absolute = raw.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes the end of the text: after a trailing slash one more turn finds an empty
  // part, drops it and leaves by the break.
  while (start <= raw.size()) {
    const auto slash = raw.find('/', start);
    const auto end = slash == std::string_view::npos ? raw.size() : slash;
    const auto part = raw.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Reached by a relative path made only of dropped parts, such as "./"; an absolute one already
  // holds its "/".
  if (out.empty()) return ".";
  return out;
}

namespace {

// Signed 16-bit little-endian samples, taken as a decode's output arrives: a sample may
// straddle two chunks, and the parts are never copied to grow, so a two-hour decode is held
// once, at its own size.
class DecodedSamples {
 public:
  // Completes the sample left open by the previous chunk, appends the whole ones, then keeps a
  // last odd byte for the next call. Chunks of 3 and 5 bytes give one sample and a kept byte, then
  // one joined sample and two whole ones: 8 bytes, 4 samples. An empty chunk leaves a kept byte
  // waiting.
  void add(std::string_view bytes) {
    bytes_ += bytes.size();
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    if (pending_ && at < end) {
      const char pair[2] = {low_, *at++};
      pending_ = false;
      append(pair, 1);
    }
    const auto whole = static_cast<std::size_t>(end - at) / 2;
    append(at, whole);
    at += 2 * whole;
    if (at < end) {
      low_ = *at;
      pending_ = true;
    }
  }
  // Counts a byte still waiting for its other half too, so an odd total at the end of the stream
  // reveals a sample cut in two.
  std::size_t bytes() const { return bytes_; }
  std::size_t samples() const { return samples_; }
  // The largest magnitude of samples [from, to): -32768 counts as 32768.
  int top(std::size_t from, std::size_t to) const {
    // Every part but the last is full, so a division finds the part and the remainder the place in
    // it. From 1048570 to 1048580, the first turn reads 6 samples of part 0 and the second 4 of
    // part 1. `to` must not exceed samples(); an empty range gives 0.
    int out = 0;
    while (from < to) {
      const auto& part = parts_[from / kPart];
      const std::size_t offset = from % kPart;
      const std::size_t end = std::min(part.size(), offset + (to - from));
      for (std::size_t i = offset; i < end; ++i) out = std::max(out, std::abs(static_cast<int>(part[i])));
      from += end - offset;
    }
    return out;
  }

 private:
  static constexpr std::size_t kPart = std::size_t{1} << 20;
  // Appends `count` samples of two bytes each from `raw`.
  void append(const char* raw, std::size_t count) {
    while (count > 0) {
      // A new part is opened only when the last one is full, which keeps the division in `top`
      // valid. Reserving its full size at once means the resize below never moves samples already
      // stored.
      if (parts_.empty() || parts_.back().size() == kPart) {
        parts_.emplace_back();
        parts_.back().reserve(kPart);
      }
      auto& part = parts_.back();
      const std::size_t taken = std::min(count, kPart - part.size());
      const std::size_t first = part.size();
      part.resize(first + taken);
      for (std::size_t i = 0; i < taken; ++i) {
        // The bytes go through unsigned char because a plain char may be signed, and its sign bits
        // would then spoil the OR. Bytes 0x00 0x80 make 0x8000, which is -32768 once signed.
        const auto lo = static_cast<unsigned char>(raw[2 * i]);
        const auto hi = static_cast<unsigned char>(raw[2 * i + 1]);
        part[first + i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      }
      raw += 2 * taken;
      count -= taken;
      samples_ += taken;
    }
  }
  // Each part holds kPart samples (2 MiB), except the last, which may hold fewer.
  std::vector<std::vector<std::int16_t>> parts_;
  std::size_t bytes_ = 0;
  std::size_t samples_ = 0;
  // The first byte of a sample split between two chunks; it means something only while `pending_`
  // is true.
  char low_ = 0;
  bool pending_ = false;
};

// Cuts the samples into `columns` equal blocks, takes the loudest magnitude of each and scales it
// to 0..100 against the 99th percentile of those maxima, so that a few isolated peaks do not
// flatten the rest. Throws std::invalid_argument when the output ends in the middle of a sample.
std::vector<int> peaks_of(const DecodedSamples& magnitudes, std::size_t columns) {
  if (magnitudes.bytes() % 2 != 0)
    throw std::invalid_argument("sortie de " + std::to_string(magnitudes.bytes()) +
                                " octets : pas un nombre entier d'échantillons de 16 bits");
  const std::size_t samples = magnitudes.samples();
  // With fewer samples than columns a block would hold none, so there is no drawing at all rather
  // than a row of zeros.
  if (columns == 0 || samples < columns) return {};
  // The division drops the remainder: 10 samples in 3 columns make blocks of 3, and the last
  // sample is not looked at.
  const std::size_t block = samples / columns;
  std::vector<float> maxima(columns, 0.0f);
  for (std::size_t c = 0; c < columns; ++c) maxima[c] = static_cast<float>(magnitudes.top(c * block, (c + 1) * block));
  std::vector<float> sorted = maxima;
  std::sort(sorted.begin(), sorted.end());
  // The percentile is interpolated between two neighbours of the sorted maxima. With 11 columns
  // the position is 9.9, so the result lies nine tenths of the way from sorted[9] to sorted[10].
  const double position = 0.99 * static_cast<double>(columns - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  // Stays on the last element when there is nothing above it: with a single column both indexes
  // are 0.
  const std::size_t above = std::min(below + 1, columns - 1);
  const double fraction = position - static_cast<double>(below);
  double top = static_cast<double>(sorted[below]) +
               (static_cast<double>(sorted[above]) - static_cast<double>(sorted[below])) * fraction;
  // Avoids a division by zero in silence, where each column then gives 0. When only a rare column
  // has sound, it goes past 100 and is capped below.
  if (top == 0.0) top = 1.0;
  std::vector<int> out;
  out.reserve(columns);
  for (const float m : maxima) {
    // With a top of 20000, a maximum of 5000 gives 25 and one of 30000 gives 150, brought down to
    // 100.
    const auto scaled = base::round_half_even(static_cast<double>(m) / top * 100.0);
    out.push_back(static_cast<int>(std::min<std::int64_t>(100, scaled)));
  }
  return out;
}

}  // namespace

// The same computation for an output held whole; it passes through the same accumulator, so the
// odd-length check and the short-input rule apply here as well.
std::vector<int> peaks_of(std::string_view s16le, std::size_t columns) {
  DecodedSamples magnitudes;
  magnitudes.add(s16le);
  return peaks_of(magnitudes, columns);
}

// `publique_` and `workers_` read `w` before it is moved into `world_`, and `scans_` takes its
// hooks from the completed `world_`. Members are initialized in the order the class declares them,
// so that declaration order must stay as listed here.
IntakeState::IntakeState(IntakeWorld w)
    : publique_(w.publique ? *w.publique : tessera::edition::PUBLIQUE()),
      workers_(w.workers > 0 ? w.workers : intake_workers_for(tessera::tache::coeurs())),
      world_(intake_defaults(std::move(w), publique_)),
      scans_(scan_world(world_, publique_, workers_)) {}

std::shared_ptr<const Library> IntakeState::library() const { return world_.library(); }

std::set<std::string> IntakeState::targets_of(const Library& library) const { return world_.targets(library); }

fs::path IntakeState::xml_path() const { return world_.root / intake::XML_NAME; }

IntakeOverview IntakeState::overview(const Library& library) const {
  IntakeOverview out;
  const auto targets = targets_of(library);
  out.pending = intake::pending_state(intake::read_ledger(world_.ledger), library);
  const auto unknown = intake::unknown_in(world_.downloads, library);
  // A download already in the ledger is shown among the pending rows, so it is skipped in the file
  // list and does not count toward MAX_FILES.
  std::set<std::string> pending_paths;
  for (const auto& row : out.pending) pending_paths.insert(row.path);
  for (const auto& file : unknown) {
    if (out.files.size() >= intake::MAX_FILES) break;
    if (pending_paths.count(file.string())) continue;
    out.files.push_back(file.string());
  }
  const tessera::rekordbox::PlaylistIndex index(library);
  for (const auto& playlist : library.playlists) {
    if (!targets.count(playlist.id)) continue;
    out.playlists.push_back({playlist.id, playlist.name, index.folder_of(playlist.id)});
  }
  out.downloads = world_.downloads;
  out.xml = xml_path();
  std::error_code ec;
  // The error_code form answers false for a path that cannot be examined, where the other form
  // would throw and lose the whole overview.
  out.xml_exists = fs::is_regular_file(out.xml, ec);
  out.root = world_.root;
  return out;
}

// Answers nothing when no candidate file is found, and then neither the set nor the scans are
// touched.
std::optional<std::string> IntakeState::start_scan(const std::vector<std::string>& paths,
                                                   const std::optional<std::string>& folder, bool online) {
  // Paths are kept in their plain form, the form the listening calls compare.
  std::vector<fs::path> files;
  for (const auto& file : intake::candidate_files(paths, folder)) files.emplace_back(plain_path(file.string()));
  if (files.empty()) return std::nullopt;
  {
    // The paths are registered before the job starts, so a listening call made as soon as the job
    // is known is accepted. It must also precede the move of `files` below. The lock is released
    // before the scan is launched.
    std::lock_guard hold(scanned_lock_);
    for (const auto& file : files) scanned_.insert(file.string());
  }
  return scans_.start(std::move(files), online);
}

std::optional<intake::scan::Record> IntakeState::record(const std::string& job) const { return scans_.record(job); }

void IntakeState::cancel(const std::string& job) { scans_.cancel(job); }

// Compares the exact text with the plain forms start_scan kept: "/a//b" is not found where "/a/b"
// is. A caller with raw input passes it through plain_path first, as scanned_file does.
bool IntakeState::is_scanned(const std::string& path) {
  std::lock_guard hold(scanned_lock_);
  return scanned_.count(path) != 0;
}

// Gives the path to listen to, in its plain form, or nothing when the file was never scanned here
// or is no longer a regular file.
std::optional<fs::path> IntakeState::scanned_file(const std::string& raw) {
  const std::string plain = plain_path(raw);
  std::error_code ec;
  if (!is_scanned(plain) || !fs::is_regular_file(plain, ec)) return std::nullopt;
  return fs::path(plain);
}

std::vector<int> IntakeState::peaks(const fs::path& file) {
  const std::string key = file.string();
  {
    // The lock covers the lookup only, not the decode, so one long file does not hold up the
    // others. Two requests for the same uncached file may both decode it, and the later one to
    // finish replaces the entry.
    std::lock_guard hold(peaks_lock_);
    if (const auto it = peaks_.find(key); it != peaks_.end()) return it->second;
  }
  DecodedSamples magnitudes;
  base::subprocess::Options options;
  options.timeout = kIntakeDecodeTimeout;
  // Takes each chunk as it comes. At 4000 mono samples a second, two hours make 28.8 million
  // samples, or 57.6 MB.
  options.on_out = [&magnitudes](std::string_view chunk) { magnitudes.add(chunk); };
  const auto result = world_.run(
      {"ffmpeg", "-v", "error", "-nostdin", "-i", key, "-ac", "1", "-ar", "4000", "-f", "s16le", "-"}, options);
  // A runner that hands the output back whole, rather than as it arrives, is read too.
  magnitudes.add(result.out);
  // A failed decode or an odd output throws before the insertion, so nothing is cached and the
  // next call tries again. An empty result for a very short file is cached like any other.
  auto found = peaks_of(magnitudes, kIntakePeaks);
  std::lock_guard hold(peaks_lock_);
  peaks_.insert_or_assign(key, found);
  return found;
}

// Carries what is known of a file over to its new name after a stamp: its stored energy moves, and
// the new path counts as scanned, without which the next listening or stamping call would refuse
// it. The old path remains in the set.
void IntakeState::stamped(const std::string& path, const std::string& target) {
  tessera::energy_store::move(path, target);
  {
    std::lock_guard hold(scanned_lock_);
    scanned_.insert(target);
  }
  // The peaks are keyed by path, so those of the old name are dropped and computed again on
  // demand; a file that kept its name keeps them.
  if (target != path) {
    std::lock_guard hold(peaks_lock_);
    peaks_.erase(path);
  }
}

StampResult IntakeState::stamp(const Library& library, const std::vector<StampRow>& rows, bool cover) {
  StampResult out;
  // Read once for the whole batch; the views handed to each stamp point into this string, which
  // must outlive the loop. `out.cover` is false both when no cover was asked for and when it could
  // not be read.
  const std::optional<std::string> image = cover ? read_cover(world_) : std::nullopt;
  out.cover = image.has_value();
  for (const auto& row : rows) {
    // A path never scanned is not touched. Its outcome carries no Stamped, which tells it apart
    // from a stamp that was tried and failed with a `why`.
    if (!is_scanned(row.path)) {
      out.outcomes.push_back({row.path, std::nullopt});
      continue;
    }
    intake::Stamped done = intake::stamp(
        row.item(), library, image ? std::optional<std::string_view>(*image) : std::optional<std::string_view>());
    if (!done.why) {
      ++out.ok;
      stamped(row.path, done.target.value_or(""));
    }
    out.outcomes.push_back({row.path, std::move(done)});
  }
  return out;
}

PrepareResult IntakeState::prepare(const Library& library, const std::vector<FilingRow>& rows) {
  PrepareResult out;
  const auto allowed = targets_of(library);
  const tessera::rekordbox::Installation place = import_place(world_)();
  for (const auto& row : rows) {
    // Only the target playlists may receive files. As in stamp, a refused row gets an outcome
    // without a value and the batch goes on.
    if (row.playlist_id.empty() || !allowed.count(row.playlist_id)) {
      out.outcomes.push_back({row.path, std::nullopt});
      continue;
    }
    // Filed where the library's own rekordbox cannot open it (a Wine prefix without a drive
    // reaching the folder), the file would be a track it never plays: it stays where it is.
    const auto folder = tessera::filing::playlist_folder(library, row.playlist_id, world_.root);
    // With no folder for the playlist there is nothing to test here, and the row goes on to
    // intake::prepare, which decides.
    if (folder && !tessera::rekordbox::program_opens(*folder, place)) {
      intake::Filed refused;
      refused.path = row.path;
      refused.why = tessera::rekordbox::unreachable_text(*folder, place) + " Le fichier n'a pas été déplacé.";
      out.outcomes.push_back({row.path, std::move(refused)});
      continue;
    }
    intake::Filed filed = intake::prepare(row.item(), library, world_.root, world_.ledger);
    // Only once the file is filed does its energy follow it to the new path and the user's choice
    // get recorded against the proposal. A row that carried no proposal teaches nothing; one
    // refused leaves both stores as they were.
    if (!filed.why) {
      ++out.prepared;
      tessera::energy_store::move(row.path, filed.target);
      if (row.proposed) tessera::rangement::noter(intake::sonde(row.probe()), *row.proposed, row.playlist_id);
    }
    out.outcomes.push_back({row.path, std::move(filed)});
  }
  // The import file is written once, after the last row, and also when every row was refused; the
  // pending count comes from this rewrite.
  out.pending = intake::rewrite_xml(world_.ledger, xml_path(), import_place(world_)).size();
  out.xml = xml_path();
  return out;
}

std::optional<AddResult> IntakeState::add(const Library& library, const std::set<std::string>& wanted,
                                          bool confirm_large) {
  const auto pending = intake::pending_state(intake::read_ledger(world_.ledger), library);
  std::set<std::string> ids;
  for (const auto& playlist : library.playlists) ids.insert(playlist.id);
  std::vector<tessera::rbadd::AddItem> items;
  for (const auto& row : intake::new_tracks(pending, ids, wanted)) items.push_back(new_track_item(row));
  // No value means there was nothing to add, which the caller can tell from a refused write,
  // reported as an AddResult with `refusal`.
  if (items.empty()) return std::nullopt;

  AddResult out;
  try {
    // Within the manager's import limit; a batch past it goes through only when the page
    // confirmed it.
    tessera::rbadd::AddOptions options;
    options.limit = tessera::manage::limit_for(tessera::rbbatch::kKindImport, world_.backup_dir());
    options.confirm_large = confirm_large;
    tessera::rbadd::Target target;
    target.db = world_.database();
    target.backup_dir = world_.backup_dir();
    target.world = noting_own_writes(world_.batch_world, world_.collection);
    out.added = world_.add_tracks(items, options, target);
  } catch (...) {
    // Whatever the preparation or the write threw is kept for the caller to rethrow or explain.
    // Returning here skips the drop below, so the entries stay in the ledger for another try.
    out.refusal = std::current_exception();
    return out;
  }
  // Only the paths reported as applied leave the ledger: of three items with two applied, the
  // third stays pending.
  std::set<std::string> applied;
  for (const auto& added : out.added.applied) applied.insert(added.path);
  // Dropped from a fresh read under the lock: an entry filed meanwhile stays.
  out.remaining = intake::drop_entries(world_.ledger, applied, xml_path(), import_place(world_)).size();
  return out;
}

FinalizeResult IntakeState::finalize(const Library& library) {
  FinalizeResult out;
  const auto rows = intake::pending_state(intake::read_ledger(world_.ledger), library);
  const auto names = playlist_names(library);
  auto finishing = intake::finishing(rows, names);
  // Without additions the library is not written at all, yet the entries already finished are
  // still dropped from the ledger below.
  if (!finishing.additions.empty()) {
    tessera::rbops::MembershipResult result;
    try {
      result = world_.write_memberships({finishing.additions.begin(), finishing.additions.end()});
    } catch (...) {
      // Leaves before the ledger is touched: the memberships were not confirmed, so each entry
      // must remain for the next attempt.
      out.refusal = std::current_exception();
      return out;
    }
    // Runs after the write, with what it really added, and before the drop and the count below,
    // which both read `finished`.
    intake::add_finished(finishing.finished, rows, result.added);
    out.added = added_playlists(finishing.additions, result.added, names);
  }
  out.remaining = intake::drop_entries(world_.ledger, finishing.finished, xml_path(), import_place(world_)).size();
  out.finished = finishing.finished.size();
  out.waiting = finishing.waiting;
  return out;
}

// The result is the number of entries left in the ledger, not the number removed.
std::size_t IntakeState::forget(const std::set<std::string>& paths) {
  return intake::drop_entries(world_.ledger, paths, xml_path(), import_place(world_)).size();
}

// False only when there is no import file to show; the file manager is then not started.
bool IntakeState::reveal() {
  const fs::path xml = xml_path();
  std::error_code ec;
  if (!fs::is_regular_file(xml, ec)) return false;
  base::subprocess::Options options;
  options.timeout = kIntakeRevealTimeout;
  options.capture_err = false;
  try {
    // The file manager opens the XML's folder: xdg-open has no "select this file".
    world_.run({"xdg-open", xml.parent_path().string()}, options);
  } catch (const base::subprocess::Failure& e) {
    // Only a timeout reaches the caller. Any other Failure of the runner is swallowed, and the
    // answer is still true.
    if (e.kind() == "TimeoutExpired") throw;
  }
  return true;
}

Heard IntakeState::identify(const HeardRequest& request) {
  namespace identify = tessera::recognition::identify;
  Heard out;
  std::error_code ec;
  // Asks the scans for a row of this path, rather than the set that stamp and scanned_file use.
  if (!scans_.holds_row_for(request.path) || !fs::is_regular_file(request.path, ec)) {
    out.status = Heard::Status::kNotInScan;
    return out;
  }
  std::optional<identify::Identification> found;
  try {
    found = world_.identify_file(request.path);
  } catch (const tessera::recognition::RecognitionUnavailable&) {
    // Each failure of the recognition becomes a status of its own instead of an error; other
    // exceptions pass through.
    out.status = Heard::Status::kLimited;
    return out;
  } catch (const tessera::recognition::ShazamUnavailable& e) {
    // No recognition client on this machine: unavailable too, with its own reason.
    out.status = Heard::Status::kNoClient;
    out.why = e.what();
    return out;
  }
  // Nothing recognized: the status keeps its initial value, and neither the lookup nor the library
  // is asked.
  if (!found) return out;
  out.status = Heard::Status::kFound;
  // The typed names are only stripped, while the heard ones go through the cleaner, before the two
  // are compared. What follows uses the reconciled names, not the typed ones.
  out.reconciled = identify::reconcile(base::text::strip(request.artist), base::text::strip(request.title),
                                       tessera::cleaner::clean_text(found->artist),
                                       tessera::cleaner::clean_text(found->title));
  std::shared_ptr<const Library> library;
  try {
    library = world_.library();
  } catch (const tessera::rekordbox::RekordboxUnavailable&) {
    // What was heard is worth answering without the library.
    return out;
  }
  std::optional<tessera::lookup::TrackInfo> facts;
  // The online lookup needs both names; with either one empty, `facts` stays empty and
  // trusted_facts returns a blank answer, but suggestions are still computed.
  if (!out.reconciled.artist.empty() && !out.reconciled.title.empty())
    facts = world_.describe.lookup(out.reconciled.artist, out.reconciled.title);
  out.facts = trusted_facts(facts);
  out.with_library = true;
  // The track to rank takes its genre from the trusted facts, so a genre that was merely probable
  // does not weigh on the suggestions.
  const auto track = request.track(out.reconciled.artist, out.reconciled.title, out.facts.genre);
  const auto names = playlist_names(*library);
  // Ranks the target playlists only, from the memberships of the library just read; a playlist
  // without a known name is shown by its id.
  for (const auto& s : tessera::playlists::suggest(track, library->tracks, library->memberships, targets_of(*library))) {
    const auto name = names.find(s.playlist_id);
    out.suggestions.push_back({s.playlist_id, name != names.end() ? name->second : s.playlist_id, s.share, s.examples});
  }
  return out;
}

}  // namespace services
