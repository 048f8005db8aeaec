// Audio-file tags: the cost of reading and writing the seven fields per container, of a
// folder scan, and of a batch rename and retag with its journal (one rewrite per file).
// Usage: bench_tags WORK_FOLDER [FILES_PER_FORMAT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace fs = std::filesystem;
namespace tagfiles = tessera::tagfiles;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The extension alone picks the container, since ffmpeg derives the format from the output name. A
// failed encode ends the whole program with status 1, so callers get a path only after ffmpeg has
// succeeded.
fs::path make_tone(const fs::path& dir, const std::string& ext) {
  fs::path out = dir / ("tone" + ext);
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=3", "-ac", "2"};
  // The sine source runs at 44.1 kHz by default, a rate Opus does not encode, so 48 kHz is asked
  // for.
  if (ext == ".opus") argv.insert(argv.end(), {"-ar", "48000", "-c:a", "libopus"});
  if (ext == ".ogg") argv.insert(argv.end(), {"-c:a", "libvorbis"});
  argv.push_back(out.string());
  auto result = base::subprocess::run(argv);
  if (result.exit_status != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", result.err.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [FILES_PER_FORMAT]\n", argv[0]);
    return 2;
  }
  fs::path work = argv[1];
  // Text that is not a number reads as 0 and is raised to 1, which keeps the divisions by
  // per_format valid.
  int per_format = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  // The folder given is deleted with all its contents, here and again at the end, so it must hold
  // nothing worth keeping.
  fs::remove_all(work);
  fs::create_directories(work / "src");
  const std::vector<std::string> formats = {".mp3", ".m4a", ".aiff", ".wav", ".flac", ".ogg", ".opus"};
  tagfiles::Fields fields;
  for (auto [k, v] : {std::pair{"artist", "Nova Ash"}, {"title", "Dawn"}, {"album", "Horizons"}, {"year", "2019"},
                      {"genre", "House"}, {"label", "Étoile"}, {"comment", "8A - Energy 6"}})
    fields.insert_or_assign(k, v);

  std::printf("%-6s %12s %12s %12s %12s\n", "format", "read us", "write ms", "strip ms", "has_cover us");
  for (const auto& ext : formats) {
    fs::path tone = make_tone(work / "src", ext);
    fs::path dir = work / ("lib" + ext.substr(1));
    fs::create_directories(dir);
    std::vector<fs::path> files;
    // Every file is its own copy of the tone, so each timed write meets a file that no earlier
    // write has touched.
    for (int i = 0; i < per_format; ++i) {
      fs::path f = dir / ("track" + std::to_string(i) + ext);
      fs::copy_file(tone, f);
      files.push_back(f);
    }
    auto t = Clock::now();
    // The writes come first so that the reads after them find all seven fields; stripping and the
    // cover lookup then work on tagged files.
    for (const auto& f : files) tagfiles::write_fields(f, fields);
    double write_ms = ms_since(t) / per_format;
    t = Clock::now();
    for (const auto& f : files) tagfiles::read_fields(f);
    // Milliseconds for the whole loop become microseconds per file: 50 ms over 100 files gives 500
    // us.
    double read_us = ms_since(t) * 1000 / per_format;
    t = Clock::now();
    for (const auto& f : files) tagfiles::strip_junk(f);
    double strip_ms = ms_since(t) / per_format;
    t = Clock::now();
    for (const auto& f : files) tagfiles::has_cover(f, std::string_view("jpeg"));
    double cover_us = ms_since(t) * 1000 / per_format;
    std::printf("%-6s %12.1f %12.2f %12.2f %12.1f\n", ext.c_str() + 1, read_us, write_ms, strip_ms, cover_us);
  }

  auto t = Clock::now();
  auto rows = tagfiles::scan_folder(work);
  double scan_ms = ms_since(t);
  // The divisor is the number of rows returned, not of files made, because the scanned folder also
  // holds the source tones; it is at least 1 in case the scan returns nothing.
  std::printf("scan_folder: %zu files in %.1f ms (%.1f us per file)\n", rows.size(), scan_ms,
              scan_ms * 1000 / static_cast<double>(std::max<std::size_t>(1, rows.size())));

  fs::path journal = work / "support" / "cleaner-journal.json";
  std::vector<tagfiles::ChangeItem> items;
  // The list's size is read before the push, so the titles run "Title 0", "Title 1" and so on. No
  // two files get the same artist and title.
  for (const auto& row : rows)
    items.push_back({row.path, "Artist", "Title " + std::to_string(items.size()), {}, ""});
  t = Clock::now();
  auto results = tagfiles::apply_changes(tagfiles::Scope::of_folder(work), items, journal);
  double apply_ms = ms_since(t);
  t = Clock::now();
  // The undo is given nothing but the journal, so it has to follow apply_changes with the same
  // path.
  int restored = tagfiles::undo_last(journal);
  double undo_ms = ms_since(t);
  std::printf("apply_changes: %zu files in %.1f ms (%.2f ms per file, journal rewritten each time)\n",
              results.size(), apply_ms, apply_ms / static_cast<double>(std::max<std::size_t>(1, results.size())));
  std::printf("undo_last: %d files in %.1f ms\n", restored, undo_ms);
  fs::remove_all(work);
  return 0;
}
