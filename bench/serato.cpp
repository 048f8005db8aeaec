// The Serato library on synthetic data made here: reading a 20,000-track "database V2" with
// 500 crates written by our writer, without file tags and with them (locations spread over
// a few MP3s tagged by us) against a plain read_fields of the same files, and stamping
// Serato tags into 200 four-minute 320 kbit/s MP3s against the tag layer's write_fields.
// Usage: bench_serato WORK_FOLDER [RUNS]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "zadidevi/serato/library.hpp"
#include "zadidevi/serato/tags.hpp"

namespace fs = std::filesystem;
using namespace zadidevi;

namespace {

// Makes three measurements one after the other: a library read without file tags, the same kind of
// read with them, and tags written into long MP3s. The first two use libraries from make_library,
// the third builds its own with cues, a loop and a grid. The read and write options are shared and
// changed on the way, so the order of the sections matters. Each comparison is passed to
// bench::target, and bench::exit_status gives the final code.
constexpr int kTracks = 20000;
constexpr int kCrates = 500;
constexpr int kTaggedFiles = 5;
constexpr int kWriteFiles = 200;


// A location resolves to itself if it exists and to nothing otherwise; no other place is searched.
// The invented /Music paths of the first measurement thus normally come back empty.
Resolver existing() {
  return [](const std::string& location) -> std::optional<fs::path> {
    return fs::exists(location) ? std::optional<fs::path>(location) : std::nullopt;
  };
}

// Encodes a stereo sine of the given length. -y replaces a file left by an earlier launch and
// -nostdin keeps ffmpeg from reading the terminal.
void make_mp3(const fs::path& path, int seconds, const std::string& bitrate) {
  bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-ac", "2", "-c:a",
                      "libmp3lame", "-b:a", bitrate, path.string()});
}

Library make_library(const std::vector<fs::path>& files) {
  Library library("bench");
  for (int i = 0; i < kTracks; ++i) {
    // With no files the path is invented, spread over 997 artist folders; otherwise tracks take
    // the files in turn, and get one each when there are as many files as tracks.
    const std::string location = files.empty() ? "/Music/Artist " + std::to_string(i % 997) + "/Track " +
                                                     std::to_string(i) + ".mp3"
                                               : files[static_cast<std::size_t>(i) % files.size()].string();
    Track t("t" + std::to_string(i), location);
    t.title = "Track " + std::to_string(i);
    t.artist = "Artist " + std::to_string(i % 997);
    t.bpm = 120 + i % 40;
    // i % 12 is even exactly when i is, so each number always comes with the same flag: 12
    // different keys, not 24.
    t.key = Key(i % 12, i % 2 == 0);
    library.add_track(std::move(t));
  }
  for (int c = 0; c < kCrates; ++c) {
    Playlist crate;
    crate.name = "Crate " + std::to_string(c);
    // The track list is optional and has to be created before anything is pushed into it.
    crate.track_ids.emplace();
    // The 40 ids of a crate are 11 apart and so never repeat: crate 1 holds t37, t48, up to t466.
    for (int k = 0; k < 40; ++k) crate.track_ids->push_back("t" + std::to_string((c * 37 + k * 11) % kTracks));
    // The crates are spread over 20 folder names, 25 to each.
    library.playlists.graft(Playlist::folder("Folder " + std::to_string(c % 20), {std::move(crate)}));
  }
  return library;
}

// Eight cues at 10000 to 80000, one loop and a locked tempo, so that each tagged file has several
// marks to decode.
serato::Markers2 bench_markers() {
  serato::Markers2 m;
  for (int i = 0; i < 8; ++i) m.cues.push_back(serato::SeratoCue{i, 10000 * (i + 1), 0xCC0000, "cue"});
  m.loops.push_back(serato::SeratoLoop{0, 5000, 9000, serato::kLoopColour, false, "loop"});
  m.bpm_locked = true;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 3);
  fs::create_directories(args.folder);
  SeratoWriteOptions write_options;
  // Writer and reader get the same root, so that both treat locations as relative to the same
  // place.
  write_options.volume_root = "/";
  SeratoReadOptions read_options;
  read_options.volume_root = "/";

  // 1. Read without file tags.
  const fs::path plain = args.folder / "plain";
  // Written once, outside the timing; the runs below only read it.
  serato::write_serato(make_library({}), plain, write_options, existing(), quiet);
  std::vector<double> times;
  std::size_t tracks = 0;
  read_options.read_file_tags = false;
  for (int r = 0; r < args.runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only the count is kept: the library read is a temporary, freed at the end of this statement,
    // so its release is timed too.
    tracks = serato::read_serato(plain, read_options, existing(), quiet).tracks.size();
    times.push_back(bench::seconds_since(t0));
  }
  std::printf("serato read, %zu tracks and %d crates, no file tags: %.3f s (target < 1 s)\n", tracks, kCrates,
              bench::median(times));
  char what[128];
  std::snprintf(what, sizeof what, "serato read without file tags %.3f s (target < 1 s)", bench::median(times));
  bench::target(bench::median(times) < 1.0, what);

  // 2. Read with file tags, against read_fields of the same files.
  std::vector<fs::path> files;
  for (int i = 0; i < kTaggedFiles; ++i) {
    files.push_back(args.folder / ("tagged" + std::to_string(i) + ".mp3"));
    make_mp3(files.back(), 10, "128k");
    serato::Markers2 m = bench_markers();
    // The tags go in before the links are made, so the links lead to the tagged content even if
    // the writer replaces the file.
    serato::write_tags(files.back(), m, {serato::GridMarker{0.1, 124.0, std::nullopt}});
  }
  // Serato keeps one record per path: every track gets a path of its own, a hard link to one
  // of the few tagged files.
  std::vector<fs::path> links;
  fs::create_directories(args.folder / "links");
  for (int i = 0; i < kTracks; ++i) {
    links.push_back(args.folder / "links" / ("t" + std::to_string(i) + ".mp3"));
    // Each of the five files gets 4,000 names, which takes a filesystem with hard links but hardly
    // any space for audio.
    fs::create_hard_link(files[static_cast<std::size_t>(i) % files.size()], links.back());
  }
  const Library tagged_library = make_library(links);
  const fs::path tagged = args.folder / "tagged";
  serato::write_serato(tagged_library, tagged, write_options, existing(), quiet);
  read_options.read_file_tags = true;
  // The vector still holds the times of the first measurement, which would distort this median.
  times.clear();
  std::vector<double> fields_times;
  for (int r = 0; r < args.runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    tracks = serato::read_serato(tagged, read_options, existing(), quiet).tracks.size();
    times.push_back(bench::seconds_since(t0));
    // Both readings are timed in the same round, so a slow spell of the machine tends to touch
    // both sides of the ratio.
    t0 = std::chrono::steady_clock::now();
    for (const auto& [id, track] : tagged_library.tracks) tessera::tagfiles::read_fields(track.location);
    fields_times.push_back(bench::seconds_since(t0));
  }
  std::printf("serato read with file tags: %zu tracks in %.3f s; read_fields of the same %d files: %.3f s; ratio %.2f (target <= 2)\n",
              tracks, bench::median(times), kTracks, bench::median(fields_times), bench::median(times) / bench::median(fields_times));
  std::snprintf(what, sizeof what, "serato read with file tags %.2fx read_fields (target <= 2)",
                bench::median(times) / bench::median(fields_times));
  bench::target(bench::median(times) <= 2.0 * bench::median(fields_times), what);

  // 3. Stamping tags into 200 four-minute 320 kbit/s MP3s, against write_fields.
  const fs::path original = args.folder / "long.mp3";
  make_mp3(original, 240, "320k");
  // Sends out the results so far before the long copying, as output to a pipe or file is buffered.
  std::fflush(stdout);
  // At 320 kbit/s, 240 s make about 9.6 MB, so each set of 200 copies takes about 1.9 GB of disk.
  const auto bytes = static_cast<double>(fs::file_size(original)) * kWriteFiles;
  auto copies = [&](const std::string& folder) {
    std::vector<fs::path> out;
    fs::create_directories(args.folder / folder);
    for (int i = 0; i < kWriteFiles; ++i) {
      out.push_back(args.folder / folder / ("f" + std::to_string(i) + ".mp3"));
      // Overwriting brings back untagged copies when an earlier launch left tagged ones under
      // these names.
      fs::copy_file(original, out.back(), fs::copy_options::overwrite_existing);
    }
    return out;
  };
  const std::vector<fs::path> serato_files = copies("serato");
  Library to_tag("bench");
  for (int i = 0; i < kWriteFiles; ++i) {
    Track t("t" + std::to_string(i), serato_files[static_cast<std::size_t>(i)].string());
    // The same pattern of marks as in bench_markers: eight cues, one loop from 5000 to 9000 and a
    // single grid point at 124 BPM.
    for (int c = 0; c < 8; ++c) t.cues.emplace_back(CueRole::CUE, 10000.0 * (c + 1), std::nullopt, c);
    t.cues.emplace_back(CueRole::LOOP, 5000.0, 9000.0);
    t.grid.emplace_back(100.0, 124.0);
    to_tag.add_track(std::move(t));
  }
  // Set only now, so the two library writes above ran with the default.
  write_options.replace_marks = true;
  SeratoWriteResult result;
  // One pass and no median: a second pass would meet files that already carry the tags.
  auto t0 = std::chrono::steady_clock::now();
  serato::write_file_tags(to_tag, write_options, existing(), result, quiet);
  const double serato_s = bench::seconds_since(t0);
  // A fresh set, copied between the two timings, so that write_fields also starts from untagged
  // files.
  const std::vector<fs::path> field_files = copies("fields");
  tessera::tagfiles::Fields fields;
  fields.insert_or_assign("title", "Title");
  fields.insert_or_assign("artist", "Artist");
  t0 = std::chrono::steady_clock::now();
  for (const fs::path& file : field_files) tessera::tagfiles::write_fields(file, fields);
  const double fields_s = bench::seconds_since(t0);
  // The rates count the full size of the files, however much of each is really rewritten: 1.9 GB
  // in 4 s shows as about 480 MB/s.
  std::printf("serato tags into %d 4-min 320 kbit/s MP3s (%lld written): %.2f s, %.0f MB/s; write_fields: %.2f s, "
              "%.0f MB/s; ratio %.2f (target <= 2)\n",
              kWriteFiles, static_cast<long long>(result.tags_written), serato_s, bytes / serato_s / 1e6, fields_s,
              bytes / fields_s / 1e6, serato_s / fields_s);
  std::snprintf(what, sizeof what, "serato tags written %.2fx write_fields (target <= 2)", serato_s / fields_s);
  bench::target(serato_s <= 2.0 * fields_s, what);
  return bench::exit_status();
}
