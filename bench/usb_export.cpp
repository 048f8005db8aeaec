// The USB export of a rekordbox XML collection of 200 generated 30-second MP3 tracks in 40
// playlists to a fresh stick folder, per phase: reading the source, copying the audio,
// measuring the waveforms (beside a bare ffmpeg decode of the same files, serial and on as
// many threads as the writer uses), writing the analysis files, writing the device
// databases, the checks of the staged stick, and the publication. Phases are told apart by
// the toolkit's progress messages and the export's seams. Prints the medians.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/register.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Besides setting the size of the collection, this is the count each export must report back, or
// the run is abandoned.
constexpr int kTracks = 200;
constexpr int kPlaylists = 40;

// An existing file is reused by name alone, so a second run on the same folder skips the encoding;
// after a change to the tone, length or bitrate here, the audio folder must be emptied. Each track
// has its own pitch: track 0 is at 110 Hz, track 199 at 110 + 7 * 199 = 1503 Hz.
fs::path make_audio(const fs::path& folder, int i) {
  const fs::path file = folder / ("track " + std::to_string(i) + ".mp3");
  if (!fs::exists(file)) {
    const std::string tone = "sine=frequency=" + std::to_string(110 + 7 * i) + ":duration=30";
    bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", tone, "-ac", "2", "-b:a",
                        "192k", file.string()});
  }
  return file;
}

// Replaces spaces only and copies every other byte as it is: "track 7.mp3" becomes "track%207.mp3"
// in the Location URL.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The threads share one counter instead of fixed shares, so a slow file does not leave the others
// idle. They hold references to locals, which is why all are joined before returning.
void decode_all(const std::vector<fs::path>& files, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread. Each thread stops on its
      // first index past the end: with 200 files and 8 threads the counter finishes at 208.
      for (std::size_t i = next++; i < files.size(); i = next++) {
        bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-i", files[i].string(), "-f", "null", "-"});
      }
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 1);
  ::setenv(std::string(zadidevi::rekordbox::onelibrary::kKeySetting).c_str(), "benchmark stick key", 1);
  zadidevi::register_rekordbox_formats();
  const fs::path audio = args.folder / "audio";
  fs::create_directories(audio);
  std::vector<fs::path> files;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n<COLLECTION>\n";
  // Track i gets TrackID i + 1, the numbering the playlist keys below rely on. For i = 57 that
  // gives ID 58, Artist 17, Album 17 and 127.00 BPM.
  for (int i = 0; i < kTracks; ++i) {
    files.push_back(make_audio(audio, i));
    xml += "<TRACK TrackID=\"" + std::to_string(i + 1) + "\" Name=\"Track " + std::to_string(i) + "\" Artist=\"Artist " +
           std::to_string(i % 20) + "\" Album=\"Album " + std::to_string(i % 40) +
           "\" Kind=\"MP3 File\" TotalTime=\"30\" AverageBpm=\"" + std::to_string(120 + i % 10) +
           ".00\" Location=\"file://localhost" + xml_escape(files.back().string()) + "\"/>\n";
  }
  xml += "</COLLECTION>\n<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"" + std::to_string(kPlaylists) + "\">\n";
  for (int p = 0; p < kPlaylists; ++p) {
    xml += "<NODE Name=\"Playlist " + std::to_string(p) + "\" Type=\"1\" KeyType=\"0\" Entries=\"20\">";
    // The modulo keeps keys within 1 to 200, and since 7 and 200 share no factor, the 20 keys of
    // one playlist all differ. Playlist 39, entry 19: 507 + 133 = 640, modulo 200 is 40, so key
    // 41.
    for (int e = 0; e < 20; ++e) xml += "<TRACK Key=\"" + std::to_string(1 + (p * 13 + e * 7) % kTracks) + "\"/>";
    xml += "</NODE>\n";
  }
  xml += "</NODE></PLAYLISTS>\n</DJ_PLAYLISTS>\n";
  const fs::path source = args.folder / "collection.xml";
  // The temporary stream is closed at the end of this statement, so the whole XML is written out
  // before the first export reads it.
  std::ofstream(source) << xml;

  std::vector<double> read, copy, measure, analysis, databases, checks, publication, total, serial, parallel;
  // hardware_concurrency may return 0 when the count is unknown; without the floor of one,
  // decode_all would start no thread and time nothing.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (int run = 0; run < args.runs; ++run) {
    const fs::path stick = args.folder / "stick";
    // Every run starts from an empty stick, and the removal stays outside the timing because start
    // is taken further down.
    fs::remove_all(stick);
    fs::create_directories(stick);
    std::vector<std::pair<std::string, Clock::time_point>> marks;
    const auto mark = [&](std::string name) { marks.emplace_back(std::move(name), Clock::now()); };
    auto world = tessera::usbexport::real_world();
    // The real function is copied out before the seam is replaced; calling world.free_space inside
    // the wrapper would make it call itself.
    const auto real_space = world.free_space;
    // The first free-space query counts as the end of reading; later queries add marks that at()
    // never reaches.
    world.free_space = [&](const fs::path& root) {
      mark("read done");
      return real_space(root);
    };
    const auto real_rename = world.rename;
    world.rename = [&](const fs::path& from, const fs::path& to) {
      // Consecutive renames share one mark, set before the first of them is carried out.
      // marks.back() needs an earlier mark, so the free-space query or the write must come before
      // any rename.
      if (marks.back().first != "publication") mark("publication");
      real_rename(from, to);
    };
    world.write_stick = [&](const zadidevi::Library& lib, const fs::path& stage,
                            const zadidevi::RekordboxUsbOptions& options) {
      mark("write");
      zadidevi::WriteArgs write_args;
      // The message is copied into a string because a view may not outlive the callback, while the
      // marks are searched after the export.
      write_args.progress = [&](std::string_view message) { mark(std::string(message)); };
      auto result = zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options, std::nullopt, write_args);
      mark("written");
      return result;
    };
    const auto start = Clock::now();
    const auto summary = tessera::usbexport::exporter(source, stick, world);
    const auto end = Clock::now();
    // An export that lost tracks would give times that cannot be compared, so the program stops
    // instead of recording them.
    if (summary.morceaux != kTracks) {
      std::fprintf(stderr, "usb export: %lld tracks\n", static_cast<long long>(summary.morceaux));
      return 1;
    }
    // Returns the time of the earliest mark that starts with the prefix, so a progress message may
    // carry further text after it. A missing mark ends the program, since a phase without a
    // boundary has no duration.
    const auto at = [&](std::string_view prefix) {
      for (const auto& [message, when] : marks)
        if (message.rfind(prefix, 0) == 0) return when;
      std::fprintf(stderr, "usb export: no mark %.*s\n", static_cast<int>(prefix.size()), prefix.data());
      std::exit(1);
    };
    read.push_back(seconds(start, at("read done")));
    // The time between "read done" and "write" belongs to no phase and appears only in the total,
    // so the phases can add up to less than it.
    copy.push_back(seconds(at("write"), at("Measuring waveforms")));
    measure.push_back(seconds(at("Measuring waveforms"), at("Writing analysis files")));
    analysis.push_back(seconds(at("Writing analysis files"), at("Writing export.pdb")));
    databases.push_back(seconds(at("Writing export.pdb"), at("written")));
    checks.push_back(seconds(at("written"), at("publication")));
    publication.push_back(seconds(at("publication"), end));
    total.push_back(seconds(start, end));

    // The bare decodes run after end is taken, so they do not count in the export's total.
    auto t = Clock::now();
    decode_all(files, 1);
    serial.push_back(bench::seconds_since(t));
    t = Clock::now();
    decode_all(files, workers);
    parallel.push_back(bench::seconds_since(t));
  }
  std::printf("usb export of %d 30-second tracks: read %.3f s, copy %.2f s, waveforms %.2f s (bare ffmpeg decode: "
              "serial %.2f s, %u threads %.2f s), analysis files %.2f s, databases %.3f s, checks %.3f s, "
              "publication %.3f s, total %.2f s; peak %.0f MiB\n",
              kTracks, bench::median(read), bench::median(copy), bench::median(measure), bench::median(serial), workers,
              bench::median(parallel), bench::median(analysis), bench::median(databases), bench::median(checks),
              bench::median(publication), bench::median(total), bench::peak_mib());
  // Only the stick is removed; the audio stays for the next invocation to reuse.
  fs::remove_all(args.folder / "stick");
  return 0;
}
