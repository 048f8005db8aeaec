// The tracklist reader on a generated rekordbox XML of 150 MiB and on a spreadsheet of
// 30,000 lines, each against half its size: the time should double with the size (one
// pass) and the process's peak memory stay under 3x the file. Each reading runs in a
// child process of its own so that its peak is its own.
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

// A rekordbox collection of `tracks` tracks of about `bytes_per_track` bytes each (beat
// grid and cue children, as rekordbox exports them), and one playlist of every track.
std::string rekordbox_xml(std::size_t tracks, std::size_t target_bytes) {
  std::string out;
  out.reserve(target_bytes + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n";
  out += "  <PRODUCT Name=\"rekordbox\" Version=\"6.8.5\" Company=\"AlphaTheta\"/>\n";
  out += "  <COLLECTION Entries=\"" + std::to_string(tracks) + "\">\n";
  const std::size_t playlist_bytes = tracks * 26 + 200;
  const std::size_t per_track = (target_bytes - out.size() - playlist_bytes) / tracks;
  for (std::size_t i = 1; i <= tracks; ++i) {
    const std::size_t start = out.size();
    out += "    <TRACK TrackID=\"" + std::to_string(i) + "\" Name=\"Track " + std::to_string(i) +
           " (Extended Mix)\" Artist=\"Artist " + std::to_string(i % 997) +
           "\" Composer=\"\" Album=\"Album\" Grouping=\"\" Genre=\"House\" Kind=\"MP3 File\" Size=\"12345678\" "
           "TotalTime=\"360\" DiscNumber=\"0\" TrackNumber=\"1\" Year=\"2020\" AverageBpm=\"124.00\" "
           "DateAdded=\"2024-01-01\" BitRate=\"320\" SampleRate=\"44100\" Comments=\"Energy 7\" PlayCount=\"3\" "
           "Rating=\"0\" Location=\"file://localhost/Users/dj/Music/Artist%20" +
           std::to_string(i % 997) + "%20-%20Track%20" + std::to_string(i) +
           ".mp3\" Remixer=\"\" Tonality=\"8A\" Label=\"Label\" Mix=\"\">\n";
    std::size_t beat = 0;
    while (out.size() - start + 140 < per_track) {
      out += "      <TEMPO Inizio=\"" + std::to_string(beat) + ".025\" Bpm=\"124.00\" Metro=\"4/4\" Battito=\"" +
             std::to_string(beat % 4 + 1) + "\"/>\n";
      if (++beat % 16 == 0) {
        out += "      <POSITION_MARK Name=\"\" Type=\"0\" Start=\"" + std::to_string(beat) + ".025\" Num=\"-1\"/>\n";
      }
    }
    out += "    </TRACK>\n";
  }
  out += "  </COLLECTION>\n  <PLAYLISTS>\n    <NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">\n";
  out += "      <NODE Name=\"All\" Type=\"1\" KeyType=\"0\" Entries=\"" + std::to_string(tracks) + "\">\n";
  for (std::size_t i = 1; i <= tracks; ++i) out += "<TRACK Key=\"" + std::to_string(i) + "\"/>\n";
  out += "      </NODE>\n    </NODE>\n  </PLAYLISTS>\n</DJ_PLAYLISTS>\n";
  return out;
}

std::string spreadsheet(std::size_t lines) {
  std::string out = "Artist;Title;Genre;BPM\n";
  for (std::size_t i = 1; i < lines; ++i) {
    out += "Artist " + std::to_string(i % 997) + ";\"Track " + std::to_string(i) + " (Club Mix)\";House;124\n";
  }
  return out;
}

struct Measure {
  double seconds = 0;
  double peak_mib = 0;      // the process's peak, its libraries included
  double baseline_mib = 0;  // the process's peak before the input was made
  double file_mib = 0;
};

// Builds the input and reads it `runs` times in a child process; the child writes back
// the median time and its peak memory.
Measure measure(bool xml, std::size_t size, int runs) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double baseline = bench::peak_mib();
    std::vector<double> times;
    double file_mib = 0;
    for (int r = 0; r < runs; ++r) {
      std::string input = xml ? rekordbox_xml(size, size * 5200) : spreadsheet(size);
      file_mib = static_cast<double>(input.size()) / (1024.0 * 1024.0);
      const auto start = std::chrono::steady_clock::now();
      const auto lecture = cf::lire_tracklist(std::move(input), xml ? "collection.xml" : "liste.csv");
      times.push_back(bench::seconds_since(start));
      if (lecture.pistes.size() != (xml ? size : size - 1)) std::_Exit(3);
    }
    const Measure m{bench::median(times), bench::peak_mib(), baseline, file_mib};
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

void report(const char* name, const Measure& full, const Measure& half) {
  // The input itself counts: the reader parses it in place.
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
