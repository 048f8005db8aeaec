// The sound index over a large collection of random unit vectors: neighbours of one track,
// twins over the whole collection (time and peak memory), and builds from the .npz cache.
// usage: bench_phrase WORK_FOLDER [TRACKS]. Makes WORK_FOLDER/share with one .3EX file per
// track the first time.
#include <msgpack.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tessera/sound/anlz.hpp"
#include "tessera/core/tache.hpp"

namespace {

namespace fs = std::filesystem;
namespace anlz = tessera::anlz;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes its own copy, so the caller's times keep their order. The rank is p times the size,
// rounded down and capped at the last value: with 300 times, 0.5 reads index 150, 0.95 index 285,
// and 1.0 gives the maximum. The list must hold at least one value.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A figure of /proc/self/status in MiB ("VmHWM", "VmRSS").
double status_mib(const std::string& key) {
  // The kernel writes these lines as a key, a colon, blanks and a figure in kB, hence the division
  // by 1024. Matching the key with its colon at the start of the line keeps a longer key from
  // passing for it. A key that is not found gives 0.0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return 0.0;
}

// Lets the next VmHWM reading show the peak from now on only (Linux).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Track {
  std::string id;
  anlz::Vector vector;
  double vocal;
  double seconds;
};

// Random directions; tracks 2k and 2k+1 for k below `planted` are one recording.
std::vector<Track> make_tracks(std::size_t n, std::size_t planted) {
  // The fixed seed makes each run of the same build draw the same tracks. The files under share
  // are kept from one run to the next and have to match the vectors drawn here.
  std::mt19937 random(42);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Track> tracks(n);
  for (std::size_t r = 0; r < n; ++r) {
    Track& t = tracks[r];
    char id[32];
    // Starting at 100000 gives six-digit ids, of which stored_path takes the first three as a
    // folder: track 1234 becomes 101234, stored under 101/101234.
    std::snprintf(id, sizeof id, "%zu", 100000 + r);
    t.id = id;
    double length = 0;
    for (float& x : t.vector) {
      x = normal(random);
      length += static_cast<double>(x) * x;
    }
    // Independent normal draws scaled to length one favour no direction. At this point length
    // still holds the sum of squares, hence the square root.
    for (float& x : t.vector) x = static_cast<float>(x / std::sqrt(length));
    t.vocal = unit(random);
    t.seconds = 120.0 + 360.0 * unit(random);
    // An odd track copies the one before it, which the loop has already filled. With 100 planted,
    // track 199 (199 / 2 = 99) copies 198, while 201 (100) stays random. The copy keeps its own
    // vocal value and lasts one second longer.
    if (r % 2 == 1 && r / 2 < planted) {
      t.vector = tracks[r - 1].vector;
      t.seconds = tracks[r - 1].seconds + 1.0;
    }
  }
  return tracks;
}

std::string stored_path(const Track& t) {
  return "/PIONEER/USBANLZ/" + t.id.substr(0, 3) + "/" + t.id + "/ANLZ0000.DAT";
}

// One .3EX file per track, made once: {"embedding": {"d6": [...], "d12": v, "d4": s}}.
void make_files(const fs::path& root, const std::vector<Track>& tracks) {
  // The marker is written after the last track, so a run stopped halfway leaves none and the next
  // run writes every file again.
  const fs::path done = root / "complete";
  if (fs::exists(done)) return;
  std::printf("writing %zu fingerprint files under %s ...\n", tracks.size(), root.c_str());
  for (const auto& t : tracks) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> p(buffer);
    p.pack_map(1);
    p.pack(std::string("embedding"));
    // A msgpack map or array header announces how many entries follow, so this 3 must change with
    // the pairs packed below it.
    p.pack_map(3);
    p.pack(std::string("d6"));
    p.pack_array(anlz::EMBEDDING_DIM);
    for (float x : t.vector) p.pack_float(x);
    p.pack(std::string("d12"));
    p.pack_double(t.vocal);
    p.pack(std::string("d4"));
    p.pack_double(t.seconds);
    // build_index is later given the same stored paths and the same root, so the file's place has
    // to be derived from them here too.
    const fs::path file = anlz::anlz_path(stored_path(t), ".3EX", root);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  std::ofstream(done) << "ok\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [TRACKS]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  // Text that is not a number reads as 0 and is raised to 2, which also keeps n - 1 valid as the
  // upper bound of the random pick below.
  const std::size_t n = argc > 2 ? static_cast<std::size_t>(std::max(2, std::atoi(argv[2]))) : 50000;
  const std::size_t planted = 100;
  const std::vector<Track> tracks = make_tracks(n, planted);
  int missed = 0;

  // The index in memory, as the rekordbox web API keeps it.
  std::vector<std::string> ids;
  anlz::Matrix vectors(static_cast<Eigen::Index>(n), anlz::EMBEDDING_DIM);
  base::OrderedMap<double> vocal, seconds;
  for (std::size_t r = 0; r < n; ++r) {
    ids.push_back(tracks[r].id);
    // Row r of the matrix belongs to ids[r], so both are filled in the same pass.
    for (int c = 0; c < anlz::EMBEDDING_DIM; ++c) vectors(static_cast<Eigen::Index>(r), c) = tracks[r].vector[static_cast<std::size_t>(c)];
    vocal.insert_or_assign(tracks[r].id, tracks[r].vocal);
    seconds.insert_or_assign(tracks[r].id, tracks[r].seconds);
  }
  // The containers are moved into the index, so from here on ids and vectors are read back through
  // it.
  const anlz::SoundIndex index(std::move(ids), std::move(vectors), std::move(vocal), std::move(seconds));
  std::printf("index                      %zu tracks, %.1f MiB of vectors\n", index.size(),
              static_cast<double>(index.vectors().size()) * static_cast<double>(sizeof(float)) / (1024.0 * 1024.0));

  // Neighbours of one track, for many tracks in turn.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  for (std::size_t count : {20u, 60u}) {
    std::vector<double> times;
    std::size_t listed = 0;
    for (int q = 0; q < 300; ++q) {
      const std::string& id = index.ids()[pick(random)];
      const auto t0 = std::chrono::steady_clock::now();
      // Adding up the list sizes puts every result to use and shows in the printed line how many
      // neighbours came back.
      listed += index.neighbours(id, count).size();
      times.push_back(ms_since(t0));
    }
    const double median = percentile(times, 0.5);
    std::printf("neighbours (count %-3zu)     median %.2f ms, p95 %.2f ms, max %.2f ms over 300 tracks (%zu listed) %s\n",
                count, median, percentile(times, 0.95), percentile(times, 1.0), listed,
                median < 5.0 ? "< 5 ms: ok" : ">= 5 ms: OVER TARGET");
    // Only the median decides; the 95th percentile and the maximum are printed for information. A
    // miss is counted rather than ending the run, so the later figures still appear.
    if (median >= 5.0) {
      ++missed;
      std::printf("target missed: neighbours (count %zu) median %.2f ms (target < 5 ms)\n", count, median);
    }
  }

  // Twins over the whole collection.
  const double rss_before = status_mib("VmRSS");
  // Without this, VmHWM would still hold any higher peak reached while the tracks and the index
  // were being made.
  reset_peak();
  auto t0 = std::chrono::steady_clock::now();
  const auto twins = index.twins();
  const double twins_ms = ms_since(t0);
  // Read before the builds below, whose own memory would otherwise count in the peak.
  const double peak = status_mib("VmHWM");
  std::printf("twins                      %.2f s on %d workers, %zu pairs (%zu planted), peak %.1f MiB (resident before %.1f MiB, +%.1f MiB)\n",
              twins_ms / 1000.0, tessera::tache::coeurs(), twins.size(), planted, peak, rss_before, peak - rss_before);

  // Builds from the files: cold (every fingerprint decoded), then from the warm cache.
  const fs::path root = work / "share";
  make_files(root, tracks);
  base::OrderedMap<std::string> paths;
  for (const auto& t : tracks) paths.insert_or_assign(t.id, stored_path(t));
  const fs::path cache = work / "cache" / "empreintes-sonores.npz";
  // A cache left by an earlier run would turn the cold build into a warm one. Removing a file that
  // does not exist is no error.
  fs::remove(cache);
  t0 = std::chrono::steady_clock::now();
  const auto cold = anlz::build_index(paths, root, cache);
  const double cold_ms = ms_since(t0);
  std::vector<double> warm_times;
  std::size_t warm_rows = 0;
  for (int run = 0; run < 5; ++run) {
    t0 = std::chrono::steady_clock::now();
    warm_rows = anlz::build_index(paths, root, cache).size();
    warm_times.push_back(ms_since(t0));
  }
  std::printf("build, no cache yet        %.2f s (%zu tracks decoded, cache %.1f MiB written)\n", cold_ms / 1000.0,
              cold.size(), static_cast<double>(fs::file_size(cache)) / (1024.0 * 1024.0));
  std::printf("build from the warm cache  median %.0f ms, max %.0f ms over 5 builds (%zu tracks, read + %zu status calls + write)\n",
              percentile(warm_times, 0.5), percentile(warm_times, 1.0), warm_rows, n);
  // Only the neighbours' medians set the exit code; the twins and the builds are reported without
  // a target.
  return missed == 0 ? 0 : 1;
}
