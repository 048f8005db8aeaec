// The tracklist reader as the upload route runs it: a generated rekordbox XML of 150 MiB and
// a spreadsheet of 30,000 lines, each against half its size, handed to the reader in the
// route's pieces of 64 KiB as they are made (an upload is never held whole): the time
// should double with the size (one pass) and the process's peak memory stay under 3x the
// file. Each reading runs in a child process of its own so that its peak is its own, and
// after a small reading, so that the code and the patterns a reading loads once are not
// counted as its memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"

namespace {

namespace cf = tessera::catalogue_fichiers;

// The route's pieces: the reader gets each as it comes.
constexpr std::size_t kPiece = 64 * 1024;

// Hands `text` to `reader` in pieces of kPiece bytes, keeping back what does not fill one.
struct Feeder {
  cf::TracklistReader& reader;
  std::string pending;
  std::size_t total = 0;

  void add(std::string_view text) {
    pending += text;
    total += text.size();
    if (pending.size() >= kPiece) flush();
  }
  void flush() {
    std::size_t at = 0;
    for (; at + kPiece <= pending.size(); at += kPiece) reader.feed(std::string_view(pending).substr(at, kPiece));
    pending.erase(0, at);
  }
  void end() {
    reader.feed(pending);
    pending.clear();
  }
};

// A rekordbox collection of `tracks` tracks of about `bytes_per_track` bytes each (beat
// grid and cue children, as rekordbox exports them), and one playlist of every track.
void rekordbox_xml(std::size_t tracks, std::size_t target_bytes, Feeder& out) {
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n";
  head += "  <PRODUCT Name=\"rekordbox\" Version=\"6.8.5\" Company=\"AlphaTheta\"/>\n";
  head += "  <COLLECTION Entries=\"" + std::to_string(tracks) + "\">\n";
  const std::size_t playlist_bytes = tracks * 26 + 200;
  const std::size_t per_track = (target_bytes - head.size() - playlist_bytes) / tracks;
  out.add(head);
  std::string track;
  for (std::size_t i = 1; i <= tracks; ++i) {
    track = "    <TRACK TrackID=\"" + std::to_string(i) + "\" Name=\"Track " + std::to_string(i) +
            " (Extended Mix)\" Artist=\"Artist " + std::to_string(i % 997) +
            "\" Composer=\"\" Album=\"Album\" Grouping=\"\" Genre=\"House\" Kind=\"MP3 File\" Size=\"12345678\" "
            "TotalTime=\"360\" DiscNumber=\"0\" TrackNumber=\"1\" Year=\"2020\" AverageBpm=\"124.00\" "
            "DateAdded=\"2024-01-01\" BitRate=\"320\" SampleRate=\"44100\" Comments=\"Energy 7\" PlayCount=\"3\" "
            "Rating=\"0\" Location=\"file://localhost/Users/dj/Music/Artist%20" +
            std::to_string(i % 997) + "%20-%20Track%20" + std::to_string(i) +
            ".mp3\" Remixer=\"\" Tonality=\"8A\" Label=\"Label\" Mix=\"\">\n";
    std::size_t beat = 0;
    while (track.size() + 140 < per_track) {
      track += "      <TEMPO Inizio=\"" + std::to_string(beat) + ".025\" Bpm=\"124.00\" Metro=\"4/4\" Battito=\"" +
               std::to_string(beat % 4 + 1) + "\"/>\n";
      if (++beat % 16 == 0) {
        track += "      <POSITION_MARK Name=\"\" Type=\"0\" Start=\"" + std::to_string(beat) + ".025\" Num=\"-1\"/>\n";
      }
    }
    track += "    </TRACK>\n";
    out.add(track);
  }
  out.add("  </COLLECTION>\n  <PLAYLISTS>\n    <NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">\n");
  out.add("      <NODE Name=\"All\" Type=\"1\" KeyType=\"0\" Entries=\"" + std::to_string(tracks) + "\">\n");
  for (std::size_t i = 1; i <= tracks; ++i) out.add("<TRACK Key=\"" + std::to_string(i) + "\"/>\n");
  out.add("      </NODE>\n    </NODE>\n  </PLAYLISTS>\n</DJ_PLAYLISTS>\n");
}

void spreadsheet(std::size_t lines, Feeder& out) {
  out.add("Artist;Title;Genre;BPM\n");
  for (std::size_t i = 1; i < lines; ++i) {
    out.add("Artist " + std::to_string(i % 997) + ";\"Track " + std::to_string(i) + " (Club Mix)\";House;124\n");
  }
}

struct Measure {
  double seconds = 0;
  double peak_mib = 0;      // the process's peak, its libraries included
  double baseline_mib = 0;  // the process's peak before the input was made
  double file_mib = 0;
};

// Makes the input and reads it as it is made, in a child process of its own (the
// allocator keeps what earlier readings freed: a peak is a reading's own only in a fresh
// process); the child writes back its time and its peak memory.
Measure measure_once(bool xml, std::size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The code and the patterns a reading loads once are there before the baseline.
    (void)cf::lire_tracklist(xml ? "<DJ_PLAYLISTS><COLLECTION><TRACK Name=\"A (Mix)\"/></COLLECTION></DJ_PLAYLISTS>"
                                 : "Artist;Title\nA;\"B (Mix)\"\n",
                             xml ? "w.xml" : "w.csv");
    const double baseline = bench::peak_mib();
    const auto start = std::chrono::steady_clock::now();
    cf::TracklistReader reader(xml ? "collection.xml" : "liste.csv");
    Feeder feeder{reader, {}, 0};
    if (xml) {
      rekordbox_xml(size, size * 5200, feeder);
    } else {
      spreadsheet(size, feeder);
    }
    feeder.end();
    const auto lecture = reader.finish();
    const double seconds = bench::seconds_since(start);
    if (lecture.pistes.size() != (xml ? size : size - 1)) std::_Exit(3);
    const Measure m{seconds, bench::peak_mib(), baseline, static_cast<double>(feeder.total) / (1024.0 * 1024.0)};
    if (::write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) std::_Exit(4);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Measure m;
  const auto got = ::read(fds[0], &m, sizeof m);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the reading failed\n");
    std::exit(1);
  }
  return m;
}

// `runs` readings: the median time, the largest peak.
Measure measure(bool xml, std::size_t size, int runs) {
  std::vector<double> times;
  Measure worst;
  for (int r = 0; r < runs; ++r) {
    const Measure m = measure_once(xml, size);
    times.push_back(m.seconds);
    if (r == 0 || m.peak_mib - m.baseline_mib > worst.peak_mib - worst.baseline_mib) worst = m;
  }
  worst.seconds = bench::median(times);
  return worst;
}

void report(const char* name, const Measure& full, const Measure& half) {
  // The time includes making the input: an upload's reading waits for its bytes too.
  const double used = full.peak_mib - full.baseline_mib;
  const double used_half = half.peak_mib - half.baseline_mib;
  std::printf("%s: %.1f MiB in %.3f s (%.1f MiB/s), half %.1f MiB in %.3f s; time ratio %.2f (2.00 is linear); "
              "peak above the start %.1f MiB = %.2fx the file (target < 3x), half %.2fx\n",
              name, full.file_mib, full.seconds, full.file_mib / full.seconds, half.file_mib, half.seconds,
              full.seconds / half.seconds, used, used / full.file_mib, used_half / half.file_mib);
  char what[128];
  std::snprintf(what, sizeof what, "%s: peak above the start %.2fx the file (target < 3x)", name, used / full.file_mib);
  bench::target(used / full.file_mib < 3.0, what);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only != "csv") {
    // 30,000 tracks is the most a reading yields: the 150 MiB file holds them with their grids.
    const Measure xml_full = measure(true, 30000, runs);
    const Measure xml_half = measure(true, 15000, runs);
    report("tracklist rekordbox XML", xml_full, xml_half);
  }
  if (only != "xml") {
    const Measure csv_full = measure(false, 30000, std::max(runs, 5));
    const Measure csv_half = measure(false, 15000, std::max(runs, 5));
    report("tracklist CSV", csv_full, csv_half);
  }
  return bench::exit_status();
}
