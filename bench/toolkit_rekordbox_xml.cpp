// rekordbox XML of a large library held in memory (20,000 tracks with 16 cues and a grid
// each, 500 playlists, 100,000 entries): the writer against a bare pugixml parse of the
// file plus the durable replace of the same bytes that it must do, and the reader against
// the bare parse. Prints the medians and the two ratios (the targets are 2
// at most; a miss fails the run), the peak memory, and digests of the file written and of
// the library read back, which a faster path keeps.
#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "bench_support.hpp"
#include "target_lines.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zadidevi;

Library big_library(int tracks, int cues, int playlists, int entries) {
  Library lib("bench");
  const char* const words[] = {"Nuit", "Café", "Été", "Signal", "Orbit", "Groove", "Velours", "Mirage"};
  for (int i = 0; i < tracks; ++i) {
    Track t("rbdb:" + std::to_string(1000 + i), "/Users/dj/Music/" + std::string(words[i % 8]) + " " +
                                                     std::to_string(i) + " & co.mp3");
    t.title = std::string(words[(i / 8) % 8]) + " " + words[i % 8] + " (Extended Mix)";
    t.artist = std::string(words[(i / 3) % 8]) + " Artist";
    t.album = "Album " + std::to_string(i % 300);
    t.genre = "House";
    t.label = "Label";
    t.comment = "Energy 7";
    t.year = std::to_string(1990 + i % 35);
    t.duration_s = 200.0 + i % 300;
    t.bitrate = 320;
    t.sample_rate = 44100;
    t.file_size = 9000000 + i;
    t.bpm = 120.0 + (i % 800) / 100.0;
    t.key = Key(i % 12, i % 2 == 0);
    t.rating = i % 6;
    t.colour = i % 3 == 0 ? std::optional<int>(0xFF0000) : std::nullopt;
    t.play_count = i % 40;
    t.grid = {TempoMarker(25.0, t.bpm, 1)};
    for (int c = 0; c < cues; ++c) {
      const bool hot = c < 8;
      t.cues.push_back(Cue(c % 4 == 3 ? CueRole::LOOP : CueRole::CUE, 1000.0 * (c + 1) + 0.25,
                           c % 4 == 3 ? std::optional<double>(1000.0 * (c + 1) + 4000.0) : std::nullopt,
                           hot ? std::optional<int>(c) : std::nullopt, hot ? "Hot " + std::to_string(c) : "",
                           hot ? std::optional<int>(0x305AFF) : std::nullopt));
    }
    lib.add_track(std::move(t));
  }
  for (int p = 0; p < playlists; ++p) {
    Playlist list;
    list.name = "Playlist " + std::to_string(p);
    list.track_ids.emplace();
    for (int e = 0; e < entries / playlists; ++e)
      list.track_ids->push_back("rbdb:" + std::to_string(1000 + (p * 37 + e * 11) % tracks));
    if (p % 10 == 0) lib.playlists.children.push_back(Playlist::folder("Folder " + std::to_string(p / 10)));
    lib.playlists.children.back().is_folder() ? lib.playlists.children.back().children.push_back(std::move(list))
                                              : lib.playlists.children.push_back(std::move(list));
  }
  return lib;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 5);
  fs::create_directories(args.folder);
  const fs::path file = args.folder / "collection.xml";
  const Library library = big_library(20000, 16, 500, 100000);
  // Each round writes, replaces, reads and parses the same file in turn, so that a busy
  // machine weighs on all four alike. The writer must replace the file durably (written,
  // flushed, renamed, its folder flushed); the same durable replace of the same bytes is
  // timed on its own and belongs to the writer's floor.
  std::vector<double> write, replace, read, parse;
  std::size_t bytes = 0;
  std::string written, read_back, bytes_written;
  for (int run = 0; run < args.runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    rekordbox::xml::write_rekordbox_xml(library, file, {});
    write.push_back(bench::seconds_since(start));
    bytes = fs::file_size(file);
    if (run == 0) bytes_written = base::fsutil::read_file(file);
    start = std::chrono::steady_clock::now();
    base::fsutil::write_atomically(file, bytes_written);
    replace.push_back(bench::seconds_since(start));
    start = std::chrono::steady_clock::now();
    const Library back = rekordbox::xml::read_rekordbox_xml(file);
    read.push_back(bench::seconds_since(start));
    if (back.tracks.size() != library.tracks.size()) return 1;
    start = std::chrono::steady_clock::now();
    pugi::xml_document doc;
    if (!doc.load_file(file.c_str())) return 1;
    parse.push_back(bench::seconds_since(start));
    if (run == 0) {
      written = base::fsutil::sha256_file(file).substr(0, 16);
      bench::Digest d;
      for (const auto& [id, track] : back.tracks) d.add(to_string(track));
      for (const auto& [parents, node] : back.playlists.walk_all()) {
        for (const std::string& parent : parents) d.add(parent);
        d.add(node->name);
        for (const std::string& member : *node->track_ids) d.add(member);
      }
      char text[17];
      std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(d.value));
      read_back = text;
    }
  }
  const double p = bench::median(parse);
  bench::TargetLines targets("toolkit rekordbox XML");
  char size[64];
  std::snprintf(size, sizeof size, "(%.1f MB)", static_cast<double>(bytes) / 1e6);
  const double r = bench::median(replace);
  targets.ratio(std::string("write ") + size, bench::median(write), "bare parse and durable replace", p + r, 2);
  targets.ratio(std::string("read ") + size, bench::median(read), "bare parse", p, 2);
  char notes[256];
  std::snprintf(notes, sizeof notes,
                "bare parse %.3f s, durable replace of the same bytes %.3f s; peak %.0f MiB; file sha256 %s...; "
                "library read %s",
                p, r, bench::peak_mib(), written.c_str(), read_back.c_str());
  targets.note(notes);
  fs::remove(file);
  return targets.status();
}
