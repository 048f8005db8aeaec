// A Mixxx library written from nothing by the toolkit, for the check against a real Mixxx
// (tools/mixxx_blackbox.sh), and the same library read back after Mixxx has run on it; and
// the MP3 files of that check.
//   make_mixxx_sample write SETTINGS_DIR MUSIC_DIR   writes SETTINGS_DIR/mixxxdb.sqlite
//   make_mixxx_sample read SETTINGS_DIR              prints the tracks, cues, grids and playlists
//   make_mixxx_sample lame FILE                      makes an MP3 of ffmpeg's LAME-tagged, same audio
//   make_mixxx_sample serato-cue FILE                puts a Serato hot cue at 0:00 into FILE
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "zadidevi/mixxx/read.hpp"
#include "zadidevi/mixxx/write.hpp"
#include "zadidevi/serato/markers.hpp"
#include "zadidevi/serato/tags.hpp"

namespace fs = std::filesystem;
using namespace zadidevi;

namespace {

std::optional<fs::path> existing(const std::string& location) {
  if (base::fsutil::is_file(location)) return fs::path(location);
  return std::nullopt;
}

Track track(const std::string& id, const fs::path& file, const std::string& title) {
  Track t(id, file.string());
  t.title = title;
  t.artist = "Sample";
  t.sample_rate = 44100;
  t.duration_s = 30.0;
  t.bpm = 120.0;
  t.key = Key(9, true);
  t.colour = 0x3366FF;
  t.date_added = Date{std::chrono::year(2024) / std::chrono::January / 31};
  return t;
}

int write(const fs::path& settings, const fs::path& music) {
  Library lib;
  Track a = track("a", music / "a.flac", "Constant tempo");
  a.cues = {Cue(CueRole::MAIN, 250.0), Cue(CueRole::CUE, 1000.0, std::nullopt, 0, "Drop", 0xCC0000),
            Cue(CueRole::LOOP, 2000.0, 4000.0, 1, "Loop"), Cue(CueRole::INTRO, 0.0, 8000.0),
            Cue(CueRole::CUE, 12000.0)};
  a.grid = {TempoMarker(250.0, 120.0)};  // one tempo: a BeatGrid blob
  Track b = track("b", music / "b.mp3", "Two tempos");
  // The hot cue at 0:00 of the MP3 lies before its first decoded sample: stored negative.
  b.cues = {Cue(CueRole::CUE, 0.0, std::nullopt, 3, "At 0:00"), Cue(CueRole::CUE, 500.0, std::nullopt, 2),
            Cue(CueRole::OUTRO, 20000.0, 28000.0)};
  b.grid = {TempoMarker(254.8526, 120.0), TempoMarker(8254.8526, 124.0)};  // a BeatMap blob
  Track c = track("c", music / "c.flac", "No grid");
  // The same audio as b.mp3 under a LAME tag: Mixxx places both alike, 0:00 included.
  Track l = track("l", music / "l.mp3", "LAME-tagged");
  l.cues = {Cue(CueRole::CUE, 0.0, std::nullopt, 3, "At 0:00")};
  // The same sound written by ffmpeg without any header frame.
  Track n = track("n", music / "n.mp3", "No header");
  n.cues = {Cue(CueRole::CUE, 0.0, std::nullopt, 3, "At 0:00")};
  lib.add_track(a);
  lib.add_track(b);
  lib.add_track(c);
  lib.add_track(l);
  lib.add_track(n);
  lib.playlists.children.push_back(Playlist{"Warm up", std::vector<std::string>{"a", "b"}});
  lib.playlists.children.push_back(Playlist::folder("Gigs", {Playlist{"Friday", std::vector<std::string>{"c", "a"}}}));
  Playlist crate{"Deep", std::vector<std::string>{"b", "c"}};
  crate.is_crate = true;
  lib.playlists.children.push_back(Playlist::folder("Crates", {crate}));

  const MixxxWriteResult result = mixxx::write_mixxx(lib, settings, MixxxWriteOptions{}, existing);
  for (const std::string& w : result.warnings) std::printf("warning: %s\n", w.c_str());
  // A cue just before the first decoded sample in Mixxx's own form (a Serato hot cue at 0:00
  // of an MP3 as Mixxx stores it: -2293.2), beside the one the writer stored above.
  base::sql::Database db = base::sql::Database::open((settings / "mixxxdb.sqlite").string());
  db.run("INSERT INTO cues (track_id, type, position, length, hotcue, label, color) "
         "SELECT id, 1, -2293.2, 0, 5, 'Before the start', 13391104 FROM library WHERE title = 'Two tempos'");
  std::printf("wrote %s: %lld tracks added\n", (settings / "mixxxdb.sqlite").c_str(),
              static_cast<long long>(result.added));
  return 0;
}

int read(const fs::path& settings) {
  const Library lib = mixxx::read_mixxx(settings, MixxxReadOptions{}, existing);
  for (const auto& [id, t] : lib.tracks) {
    std::printf("%s %s: %zu cue(s), %zu grid marker(s)\n", id.c_str(), t.title.c_str(), t.cues.size(), t.grid.size());
    for (const Cue& cue : t.cues)
      std::printf("  %s at %.3f ms%s%s\n", std::string(to_string(cue.role)).c_str(), cue.position_ms,
                  cue.slot ? (", slot " + std::to_string(*cue.slot)).c_str() : "",
                  cue.name.empty() ? "" : (", \"" + cue.name + "\"").c_str());
  }
  for (const auto& [parents, node] : lib.playlists.walk_all())
    std::printf("%s %s: %zu track(s)\n", node->is_crate ? "crate" : "playlist", node->name.c_str(),
                node->track_ids->size());
  for (const std::string& w : lib.warnings) std::printf("warning: %s\n", w.c_str());
  return 0;
}

// CRC-16 as the LAME tag's own (polynomial 0x8005, reflected, from 0).
std::uint16_t lame_crc(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (const char byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ static_cast<unsigned char>(byte));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// An MP3 that ffmpeg wrote (an "Info" tag with an "Lavc" block) turned into the LAME-tagged
// MP3 of the same audio: the block's encoder mark becomes "LAME3.100" and the tag's CRC is
// made again; ffmpeg's music CRC stays.
int lame(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::size_t tag = bytes.find("Info");
  const std::size_t frame = tag - 36;  // MPEG-1 stereo: the tag 36 bytes into the frame
  const std::size_t block = tag + 8 + 4 + 4 + 100 + 4;
  if (tag == std::string::npos || tag < 36 || bytes.compare(block, 4, "Lavc") != 0)
    throw std::runtime_error(file.string() + ": not an MP3 of ffmpeg's with all its Info fields");
  bytes.replace(block, 9, "LAME3.100");
  const std::uint16_t crc = lame_crc(bytes.substr(frame, 190));
  bytes[block + 34] = static_cast<char>(crc >> 8);
  bytes[block + 35] = static_cast<char>(crc & 0xFF);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return 0;
}

int serato_cue(const fs::path& file) {
  serato::Markers2 markers;
  markers.cues.push_back(serato::SeratoCue{0, 0, 0xCC0000, "At 0:00"});
  serato::write_tags(file, markers, {});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 4) return write(argv[2], argv[3]);
    if (command == "read" && argc == 3) return read(argv[2]);
    if (command == "lame" && argc == 3) return lame(argv[2]);
    if (command == "serato-cue" && argc == 3) return serato_cue(argv[2]);
    std::fprintf(stderr,
                 "usage: make_mixxx_sample write SETTINGS_DIR MUSIC_DIR | read SETTINGS_DIR | lame FILE | "
                 "serato-cue FILE\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_mixxx_sample: %s\n", e.what());
    return 1;
  }
}
