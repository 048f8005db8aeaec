// The stick writer on 200 generated 30-second MP3 tracks in 40 playlists, on a fresh stick
// folder at each run: the time of each phase (placing the audio, measuring the waveforms,
// writing the analysis files, writing the device databases) from the writer's progress
// messages, beside a bare ffmpeg decode of the same files. Prints the medians and the
// peak memory.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "zadidevi/rekordbox/usb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zadidevi;
using Clock = std::chrono::steady_clock;

// Prepares tagged tracks and playlists over generated audio, then at each run has them written to
// an emptied folder. The writer's progress messages are stamped as they arrive, and the gaps
// between chosen messages become the phase times. After each write, the same files are decoded one
// by one with ffmpeg as a yardstick. The audio is kept between launches, the stick folder is not.
constexpr int kTracks = 200;

// Gives the path of track i and encodes the file only if it does not exist yet, so later calls
// cost one lookup. The tones run from 110 to 1503 Hz; after changing them, clear the audio folder.
fs::path make_audio(const fs::path& folder, int i) {
  const fs::path file = folder / ("track " + std::to_string(i) + ".mp3");
  if (!fs::exists(file)) {
    const std::string tone = "sine=frequency=" + std::to_string(110 + 7 * i) + ":duration=30";
    bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", tone, "-ac", "2", "-b:a",
                        "192k", file.string()});
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 3);
  const fs::path audio = args.folder / "audio";
  fs::create_directories(audio);
  Library library;
  std::vector<std::string> ids;
  for (int i = 0; i < kTracks; ++i) {
    const fs::path file = make_audio(audio, i);
    Track t("t" + std::to_string(i), file.string());
    t.title = "Track " + std::to_string(i);
    t.artist = "Artist " + std::to_string(i % 20);
    t.album = "Album " + std::to_string(i % 40);
    t.duration_s = 30.0;
    t.bpm = 120.0 + i % 10;
    // The marker copies the tempo, so bpm has to be set first.
    t.grid = {TempoMarker(20.0, t.bpm, 1)};
    t.cues = {Cue(CueRole::CUE, 1000.0, std::nullopt, 0, "A"), Cue(CueRole::CUE, 8000.0)};
    t.file = file;
    // The id is copied before the track is moved into the library on the next line.
    ids.push_back(t.id);
    library.add_track(std::move(t));
  }
  for (int p = 0; p < 40; ++p) {
    std::vector<std::string> entries;
    // Steps of 7 over 20 entries span 133, less than 200, so no playlist repeats a track: playlist
    // 1 goes from t13 to t146.
    for (int e = 0; e < 20; ++e) entries.push_back(ids[static_cast<std::size_t>((p * 13 + e * 7) % kTracks)]);
    library.playlists.children.push_back(Playlist{"Playlist " + std::to_string(p), entries});
  }

  std::vector<double> place, measure, analysis, databases, total, decode;
  for (int run = 0; run < args.runs; ++run) {
    const fs::path stick = args.folder / "stick";
    // Starting from nothing makes the writer place all the audio again at each run. The audio
    // folder lies beside the stick and is not touched.
    fs::remove_all(stick);
    fs::create_directories(stick);
    std::vector<std::pair<std::string, Clock::time_point>> marks;
    const auto start = Clock::now();
    const UsbWriteResult result = rekordbox::usb::write_rekordbox_usb(
        library, stick, UsbWriteOptions{}, nullptr, [&](const std::string& m) { marks.emplace_back(m, Clock::now()); });
    const auto end = Clock::now();
    // A track skipped or not measured would make the phases look faster, so the program stops here
    // without printing times.
    if (result.tracks != kTracks || result.measured != kTracks) {
      std::fprintf(stderr, "stick write: %lld tracks, %lld measured\n", static_cast<long long>(result.tracks),
                   static_cast<long long>(result.measured));
      return 1;
    }
    // Finds the first message that starts with the prefix. If there is none it returns the end of
    // the run: the phase before it then takes all the remaining time and those after it show 0.
    // The prefixes must therefore follow the writer's wording.
    const auto at = [&](std::string_view prefix) {
      for (const auto& [message, when] : marks) {
        if (message.rfind(prefix, 0) == 0) return when;
      }
      return end;
    };
    const auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    // Each phase ends where the next begins, so with messages in the expected order the four add
    // up to the run's total.
    place.push_back(seconds(start, at("Measuring waveforms")));
    measure.push_back(seconds(at("Measuring waveforms"), at("Writing analysis files")));
    analysis.push_back(seconds(at("Writing analysis files"), at("Writing export.pdb")));
    databases.push_back(seconds(at("Writing export.pdb"), end));
    total.push_back(seconds(start, end));

    // A bare decode of every file by ffmpeg, one after the other.
    const auto decode_start = Clock::now();
    // The files exist by now, so make_audio only returns the path. The time includes starting
    // ffmpeg 200 times; the null output discards the decoded sound.
    for (int i = 0; i < kTracks; ++i) {
      bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-i", make_audio(audio, i).string(), "-f", "null", "-"});
    }
    decode.push_back(bench::seconds_since(decode_start));
  }
  // Each median is taken by itself, so the printed phases need not add up exactly to the printed
  // total.
  std::printf("stick write of %d 30-second tracks: place %.2f s, waveforms %.2f s (bare ffmpeg decode, serial: %.2f s), "
              "analysis files %.2f s, databases %.3f s, total %.2f s; peak %.0f MiB\n",
              kTracks, bench::median(place), bench::median(measure), bench::median(decode), bench::median(analysis),
              bench::median(databases), bench::median(total), bench::peak_mib());
  fs::remove_all(args.folder / "stick");
  return 0;
}
