/*
 * Turns a Serato folder into the model's Library and writes a Library back out as such a folder.
 * Reading takes the database first, then the audio files' tags if wanted, then the crates, whose
 * entries hold only paths and are turned into track ids through a map built from the database
 * records. Writing goes in the order database, crates, audio file tags. In both directions
 * path_key decides whether two paths mean the same track, and the decoder offset taken off the
 * marks on reading is added again on writing. A malformed crate or a failing tag read or write
 * becomes a warning, while database errors reach the caller.
 */
#include "zadidevi/serato/library.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <unordered_map>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/offsets.hpp"
#include "zadidevi/serato/tags.hpp"

namespace fs = std::filesystem;

namespace zadidevi::serato {

namespace {

constexpr std::string_view kCrateSuffix = ".crate";
constexpr std::string_view kSmartCrateSuffix = ".scrate";
constexpr std::string_view kNest = "%%";
// Progress counts every track, including those the pass then skips: 450 tracks give messages at
// 200 and 400.
constexpr int kReadProgressEvery = 200;
constexpr int kWriteProgressEvery = 50;
// Limits only the names quoted in the "not found" warning; the number it states covers all missing
// files.
constexpr std::size_t kMissingNamesShown = 3;

// The size test comes first because the subtraction would wrap around for a name shorter than the
// suffix. The comparison minds case, and "x.scrate" does not end in ".crate", so smart crates are
// not taken for plain ones.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// File names directly inside `folder` that end in `suffix`, in name order; none when it is missing.
std::vector<std::string> files_ending(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overloads, a folder that is missing or cannot be opened gives an empty
  // list instead of an exception.
  if (!fs::is_directory(folder, ec)) return names;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (ends_with(name, suffix) && entry.is_regular_file(ec)) names.push_back(std::move(name));
  }
  // A directory iterator promises no order, so sorting makes the result the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives at least one name and keeps empty parts: "House%%Deep" gives "House" and "Deep", "House"
// gives itself, and "A%%" gives "A" and "".
std::vector<std::string> split_names(std::string_view stem) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = stem.find(kNest, start);
    names.emplace_back(stem.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return names;
    start = at + kNest.size();
  }
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += separator;
    out += names[i];
  }
  return out;
}

std::string lower_suffix(const fs::path& file) {
  std::string ext = file.extension().string();
  return base::text::lower(ext);
}

// The extension is lowered before the lookup, so "SONG.MP3" and "song.mp3" are treated alike.
bool supported_suffix(const fs::path& file) {
  const std::string ext = lower_suffix(file);
  return std::find(SUPPORTED.begin(), SUPPORTED.end(), ext) != SUPPORTED.end();
}

// The marks a file already holds, kept where the track has none of that kind.
void keep_file_marks(const fs::path& file, const Track& track, Markers2& markers, std::vector<GridMarker>& grid) {
  // Saved loops live in `track.cues` as well, so one loop on the track is enough for the track's
  // marks to replace both the cues and the loops of the file.
  const bool keep_cues = track.cues.empty();
  const bool keep_grid = track.grid.empty();
  if (!keep_cues && !keep_grid) return;
  SeratoTrackTags existing;
  try {
    // Only a format error is swallowed here. Any other exception passes on to write_file_tags,
    // which then skips the write, so marks that could not be read are not overwritten.
    existing = read_tags(file);
  } catch (const SeratoFormatError&) {
    return;  // nothing readable to keep: the new payloads replace the old ones
  }
  if (keep_cues) {
    markers.cues = std::move(existing.markers.cues);
    markers.loops = std::move(existing.markers.loops);
  }
  if (keep_grid) grid = std::move(existing.grid);
}

}  // namespace

void print_progress(const std::string& message) { std::cout << message << '\n' << std::flush; }

// ---------------------------------------------------------------------------------------
// Reading

void read_file_tags(Library& library, const Resolver& resolve, const Progress& progress) {
  std::int64_t missing = 0, unreadable = 0, n = 0;
  const auto total = static_cast<std::int64_t>(library.tracks.size());
  std::vector<std::string> ids;
  for (const auto& [id, track] : library.tracks) ids.push_back(id);
  for (const std::string& id : ids) {
    // The dereference needs no check: the ids were taken from this container and the loop removes
    // no track.
    Track& track = *library.tracks.find(id);
    ++n;
    if (n % kReadProgressEvery == 0)
      progress("Reading Serato tags " + std::to_string(n) + "/" + std::to_string(total));
    const std::optional<fs::path> local = resolve(track.location);
    // Missing files are only counted and share one warning at the end, while an unreadable file
    // also gets a warning of its own.
    if (!local) {
      ++missing;
      continue;
    }
    // An unsupported file type is passed over without a warning, and the track keeps what the
    // database gave it.
    if (!supported_suffix(*local)) continue;
    SeratoTrackTags tags;
    try {
      tags = read_tags(*local);
    } catch (const std::exception& e) {
      ++unreadable;
      library.warnings.push_back(track.display_name() + ": " + e.what());
      continue;
    }
    // The lists are replaced before they are shifted, so a second run of this pass does not add
    // the offset twice.
    track.cues = cues_from_serato(tags.markers);
    track.grid = grid_from_serato(tags.grid);
    const double shift = offsets::serato_offset_ms(*local, track.extension());
    // With an offset of 20 ms, a cue tagged at 1020 ms lands at 1000 ms in the model;
    // write_file_tags adds the 20 ms again.
    if (shift != 0.0) move_track(track, -shift);
    // Tags without a lock state leave the track's own value alone.
    if (tags.markers.bpm_locked) track.bpm_locked = *tags.markers.bpm_locked;
    // A colour already on the track wins; the tag only fills a gap, with its low 24 bits.
    if (!track.colour && tags.markers.track_colour)
      track.colour = colours::serato_track_to_display(static_cast<int>(*tags.markers.track_colour & 0xFFFFFF));
  }
  if (missing > 0)
    library.warnings.push_back(std::to_string(missing) +
                               " track file(s) not found, so their cues and beat grids could not be read.");
  if (unreadable > 0)
    library.warnings.push_back(std::to_string(unreadable) + " track file(s) had unreadable Serato tags.");
}

Library read_serato(const fs::path& path, const SeratoReadOptions& options, const Resolver& resolve,
                    const Progress& progress) {
  const fs::path dir = find_serato_dir(path);
  Library library("Serato library at " + dir.string());
  const std::vector<Field> fields = read_database(dir / DATABASE_FILE);
  std::unordered_map<std::string, std::string> by_path;
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (fields[index].tag != "otrk") continue;
    auto track = track_from_fields(fields[index], options.volume_root, index);
    if (!track) continue;
    // Key and id are copied out before the track is moved into the library.
    const std::string key = path_key(track->location);
    const std::string id = track->id;
    library.add_track(std::move(*track));
    // When two records share a key, crate entries resolve to the later one.
    by_path[key] = id;
  }
  if (options.read_file_tags) read_file_tags(library, resolve, progress);

  const fs::path crate_dir = dir / CRATE_DIR;
  std::vector<std::string> crates = files_ending(crate_dir, kCrateSuffix);
  // The suffix is cut off before comparing so that a parent comes before its children: "house" is
  // a prefix of "house%%deep", whereas with ".crate" attached the "%" would sort before the ".".
  // Names that differ only in case keep their earlier order.
  std::stable_sort(crates.begin(), crates.end(), [](const std::string& a, const std::string& b) {
    return base::text::lower(a.substr(0, a.size() - kCrateSuffix.size())) <
           base::text::lower(b.substr(0, b.size() - kCrateSuffix.size()));
  });
  for (const std::string& file : crates) {
    const std::vector<std::string> names = split_names(std::string_view(file).substr(0, file.size() - kCrateSuffix.size()));
    std::vector<Field> crate;
    try {
      crate = read_crate(crate_dir / file);
    } catch (const SeratoFormatError& e) {
      library.warnings.push_back("Skipped crate " + file + ": " + e.what());
      continue;
    }
    std::vector<std::string> ids;
    for (const Field& entry : crate) {
      if (entry.tag != "otrk") continue;
      const std::string* ptrk = as_text(entry.get("ptrk"));
      if (!ptrk) continue;
      // The volume root is put back in front first, because `by_path` is keyed by track locations.
      // An unknown path costs only that entry, and a track listed twice stays listed twice.
      auto found = by_path.find(path_key(from_serato_path(*ptrk, options.volume_root)));
      if (found != by_path.end())
        ids.push_back(found->second);
      else
        library.warnings.push_back("Crate " + joined(names, " / ") + ": track not in database: " + *ptrk);
    }
    // A crate is placed even when none of its entries could be resolved.
    place_crate(library.playlists, names, ids);
  }

  const auto smart = files_ending(dir / kSmartCrateDir, kSmartCrateSuffix);
  if (!smart.empty())
    library.warnings.push_back(std::to_string(smart.size()) +
                               " smart crate(s) not converted (their rules have no equivalent).");
  return library;
}

// ---------------------------------------------------------------------------------------
// Writing

void write_file_tags(const Library& library, const SeratoWriteOptions& options, const Resolver& resolve,
                     SeratoWriteResult& result, const Progress& progress, const StepCounter& counter) {
  const auto total = static_cast<std::int64_t>(library.tracks.size());
  progress("Writing Serato tags into " + std::to_string(total) + " audio file(s)");
  if (counter.steps) counter.steps(total);
  std::vector<std::string> missing;
  std::int64_t dropped = 0, n = 0;
  for (const auto& [id, original] : library.tracks) {
    ++n;
    // Ticked before any skip, so a full run gives as many ticks as the steps announced. With a
    // tick callback the periodic messages are left out.
    if (counter.tick)
      counter.tick();
    else if (n % kWriteProgressEvery == 0)
      progress("Writing Serato tags " + std::to_string(n) + "/" + std::to_string(total));
    // A track without marks leaves its file untouched, even with `replace_marks`, so this pass
    // does not clear the marks of such a file.
    if (original.cues.empty() && original.grid.empty()) continue;
    const std::optional<fs::path> file = resolve(original.location);
    if (!file) {
      missing.push_back(original.display_name());
      continue;
    }
    if (!supported_suffix(*file)) {
      result.warnings.push_back(original.display_name() + ": Serato tags not supported for this file type");
      continue;
    }
    // The library's own track never moves: the decoder offset is applied to a copy.
    const double offset = offsets::serato_offset_ms(*file, original.extension());
    const Track worked = offset != 0.0 ? moved_track(original, offset) : original;
    auto [markers, notes] = markers_for_track(worked, options);
    // Counts tracks, not cues: a track with notes on both cues and loops adds one.
    if (!notes.empty()) ++dropped;
    try {
      std::vector<GridMarker> grid = grid_to_serato(worked.grid);
      // Has to run before write_tags, so that the marks kept from the file are part of what is
      // written.
      if (!options.replace_marks) keep_file_marks(*file, worked, markers, grid);
      write_tags(*file, markers, grid);
      ++result.tags_written;
    } catch (const std::exception& e) {
      result.warnings.push_back(original.display_name() + ": could not write tags: " + e.what());
    }
  }
  if (!missing.empty()) {
    // The minimum keeps the end iterator in range: 2 missing files show both names, 10 show the
    // first 3.
    std::vector<std::string> shown(missing.begin(),
                                   missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), kMissingNamesShown)));
    result.warnings.push_back(std::to_string(missing.size()) +
                              " track file(s) not found; their cues and grids were not written (e.g. " +
                              joined(shown, ", ") + ").");
  }
  if (dropped > 0)
    result.warnings.push_back(std::to_string(dropped) +
                              " track(s) had more cues or loops than Serato has slots; extras were left out.");
}

SeratoWriteResult write_serato(const Library& library, const fs::path& out_dir, const SeratoWriteOptions& options,
                               const Resolver& resolve, const Progress& progress, const StepCounter& counter,
                               const SystemFacts& facts) {
  refuse_while_running(facts, "close Serato before writing its library");
  SeratoWriteResult result;
  const fs::path serato_dir = out_dir / kSeratoFolder;
  fs::create_directories(serato_dir / CRATE_DIR);

  // The base is read completely into memory before anything is written, so it may be the very file
  // that is replaced below.
  std::vector<Field> database = options.base_database
                                    ? read_database(*options.base_database)
                                    : std::vector<Field>{Field("vrsn", std::string(DATABASE_VERSION))};
  // Positions, not pointers: the database grows while it is matched.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < database.size(); ++i) {
    if (database[i].tag != "otrk") continue;
    // These keys come from the stored form without the volume root, unlike those of `by_path` in
    // read_serato.
    if (const std::string* pfil = as_text(database[i].get("pfil"))) index[path_key(*pfil)] = i;
  }
  // Records of the base that match no track of the library stay in the database as they are.
  for (const auto& [id, track] : library.tracks) {
    std::vector<Field> fresh = track_fields(track, options);
    // Relies on track_fields putting the "pfil" text second; a change of that order breaks the
    // matching here.
    const std::string key = path_key(*as_text(&fresh[1].value));
    auto found = index.find(key);
    if (found != index.end()) {
      merge_track(database[found->second], fresh);
    } else {
      database.emplace_back("otrk", std::move(fresh));
      // Indexing the new record makes a second track with the same path merge into it instead of
      // adding a duplicate.
      index[key] = database.size() - 1;
    }
  }
  const fs::path database_file = serato_dir / DATABASE_FILE;
  write_database(database_file, database);
  result.files.push_back(database_file);

  // Crate files are matched without case, as the FAT and exFAT of sticks fold it: a second
  // playlist that would land on a file already written gets a numbered name instead.
  std::map<std::string, std::vector<std::string>> written;  // folded file name -> playlist path
  for (const auto& [parents, node] : library.playlists.walk_all()) {
    std::vector<std::string> names = parents;
    names.push_back(node->name);
    // Ids the library does not hold are left out of the crate without a warning.
    std::vector<std::string> pfils;
    for (const std::string& id : *node->track_ids)
      if (const Track* track = library.tracks.find(id)) pfils.push_back(to_serato_path(track->location, options.volume_root));
    std::string file = crate_filename(names);
    auto clash = written.find(base::text::casefold(file));
    if (clash != written.end()) {
      std::vector<std::string> renamed = names;
      // Only the last name gets the number, so the parents stay the same. With "House" written,
      // "house" becomes "house (2)", or "house (3)" if that is taken too.
      for (int n = 2;; ++n) {
        renamed.back() = names.back() + " (" + std::to_string(n) + ")";
        if (!written.count(base::text::casefold(crate_filename(renamed)))) break;
      }
      const std::string new_file = crate_filename(renamed);
      result.warnings.push_back("Playlists " + joined(clash->second, " / ") + " and " + joined(names, " / ") +
                                " would share the crate file " + file + "; the second was written as " + new_file +
                                ".");
      file = new_file;
    }
    // Stored under the final name, so later playlists are checked against numbered names as well.
    written[base::text::casefold(file)] = names;
    const fs::path crate_file = serato_dir / CRATE_DIR / file;
    write_crate(crate_file, crate_fields(pfils));
    result.files.push_back(crate_file);
  }

  // Comes last, so the database and the crates are already written when the audio files are
  // touched.
  if (options.write_file_tags) write_file_tags(library, options, resolve, result, progress, counter);
  return result;
}

}  // namespace zadidevi::serato
