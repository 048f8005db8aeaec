// The device-database parser on a generated export.pdb of 20,000 tracks, 1,000 playlists in
// 50 folders and 200,000 entries: the file opened, its directory parsed and every table a
// stick reader needs walked, with the strings it reads (title, paths, comment, names).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tessera/vendor/parsed.hpp"
#include "tessera/vendor/pdb_file.hpp"
#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"

namespace fs = std::filesystem;
using namespace pdb_test;

namespace {

// Builds a complete export in memory, writes it to disk once, then times opening and walking it
// several times. The generator fills tables by their number while the reader finds them by name
// and resolves each track's artist, key and genre through maps, as a real reader would. The ids
// written in one table must therefore stay within the range of the rows they point to. The median
// run decides the exit code.
constexpr std::uint32_t kTracks = 20000;
constexpr std::uint32_t kFolders = 50;
constexpr std::uint32_t kPlaylists = 1000;
constexpr std::uint32_t kEntries = 200000;

Bytes generated_export() {
  std::vector<TableContent> tables;
  // Each table sits at the index equal to its type, which the numbered accesses below rely on.
  for (std::uint32_t type = 0; type < 20; ++type) tables.push_back({type, {}});
  for (std::uint32_t id = 1; id <= kTracks; ++id) {
    // All 21 string slots start as empty strings; those not assigned below stay that way.
    std::vector<Bytes> strings(21, short_string(""));
    std::string n = std::to_string(id);
    // Every tenth title is UTF-16 with an accented letter, the rest are short strings, so the
    // parser meets both encodings. Copying the digits one by one into a u16string is right because
    // they are ASCII.
    strings[17] = id % 10 == 0 ? long_string(0x90, utf16le(u"Caf\u00e9 del Mar " + std::u16string(n.begin(), n.end())))
                               : short_string("Track number " + n);
    strings[20] = short_string("/Contents/Artist " + std::to_string(id % 2000) + "/Album/" + n + ".mp3");
    strings[19] = short_string(n + ".mp3");
    strings[14] = short_string("/PIONEER/USBANLZ/P0" + std::to_string(id % 100) + "/000" + n + "/ANLZ0000.DAT");
    strings[16] = short_string(id % 3 == 0 ? "Peak time banger" : "");
    strings[10] = short_string("2026-12-17");
    Bytes row = track_row(id, strings);
    // The references are patched into the finished row and wrap within the tables made below:
    // track 1999 gets artist 2000, track 2000 gets artist 1.
    put_u32(row, 68, 1 + id % 2000);
    put_u32(row, 32, 1 + id % 24);
    put_u32(row, 60, 1 + id % 50);
    put_u32(row, 56, 12000 + id % 4000);
    tables[0].rows.push_back(std::move(row));
  }
  for (std::uint32_t id = 1; id <= 2000; ++id) {
    tables[2].rows.push_back(artist_near(id, short_string("Artist " + std::to_string(id))));
  }
  for (std::uint32_t id = 1; id <= 50; ++id) tables[1].rows.push_back(genre_row(id, short_string("Genre " + std::to_string(id))));
  for (std::uint32_t id = 1; id <= 24; ++id) {
    // The eight bytes ahead of the name hold the id twice, at offsets 0 and 4.
    Bytes key(8, 0);
    put_u32(key, 0, id);
    put_u32(key, 4, id);
    tables[5].rows.push_back(cat(key, short_string(std::to_string(id) + "A")));
  }
  for (std::uint32_t f = 1; f <= kFolders; ++f) {
    tables[7].rows.push_back(playlist_tree_row(0, f - 1, f, true, short_string("Folder " + std::to_string(f))));
  }
  for (std::uint32_t p = 0; p < kPlaylists; ++p) {
    // Folders and playlists share one tree table, so playlist ids start after the folders', at 51.
    // Playlists are dealt out in turn: p = 51 becomes id 102 in folder 2 at position 1, and each
    // folder ends with 20.
    std::uint32_t id = kFolders + 1 + p;
    tables[7].rows.push_back(
        playlist_tree_row(1 + p % kFolders, p / kFolders, id, false, short_string("Playlist " + std::to_string(p))));
  }
  for (std::uint32_t e = 0; e < kEntries; ++e) {
    // Entries go round the playlists, one position at a time: e = 1000 is position 2 of playlist
    // 51, with track 19001. The largest product, 199999 * 7919, is about 1.58 billion and still
    // fits in 32 bits. 7919 shares no factor with 20000, so each track is used ten times overall.
    tables[8].rows.push_back(playlist_entry_row(e / kPlaylists + 1, 1 + (e * 7919) % kTracks, kFolders + 1 + e % kPlaylists));
  }
  return build_file(tables);
}

// Everything a stick reader takes from the file, counted so that nothing is optimised away.
std::size_t read_everything(const fs::path& path) {
  // The root works on a raw pointer to the stream, so the stream is declared first and destroyed
  // last.
  auto io = base::kaitai::KaitaiStream::open_file(path);
  RekordboxPdb root(false, io.get());
  std::size_t bytes = 0;
  std::map<std::uint32_t, std::string> artists;
  std::map<std::uint32_t, std::string> keys;
  std::map<std::uint32_t, std::string> genres;
  // The three name maps must be filled before the tracks are walked. A row of another type makes
  // the reference cast throw std::bad_cast, ending the run rather than skewing the count.
  for (auto* r : table_rows(*table_named(root, "artists"))) {
    auto& a = dynamic_cast<RekordboxPdb::ArtistRow&>(*r);
    artists[a.id] = a.name().body->text;
  }
  for (auto* r : table_rows(*table_named(root, "keys"))) {
    auto& k = dynamic_cast<RekordboxPdb::KeyRow&>(*r);
    keys[k.id] = k.name->body->text;
  }
  for (auto* r : table_rows(*table_named(root, "genres"))) {
    auto& g = dynamic_cast<RekordboxPdb::GenreRow&>(*r);
    genres[g.id] = g.name->body->text;
  }
  for (auto* r : table_rows(*table_named(root, "tracks"))) {
    auto& t = dynamic_cast<RekordboxPdb::TrackRow&>(*r);
    bytes += t.title().body->text.size() + t.file_path().body->text.size() +
             t.analyze_path().body->text.size() + t.comment().body->text.size();
    // An id with no row adds an empty string to the map and counts for 0 bytes.
    bytes += artists[t.artist_id].size() + keys[t.key_id].size() + genres[t.genre_id].size();
  }
  for (auto* r : table_rows(*table_named(root, "playlist_tree"))) {
    bytes += dynamic_cast<RekordboxPdb::PlaylistTreeRow&>(*r).name->body->text.size();
  }
  for (auto* r : table_rows(*table_named(root, "playlist_entries"))) {
    // The parity adds little to the sum, but makes each entry's track id a value that is used.
    bytes += dynamic_cast<RekordboxPdb::PlaylistEntryRow&>(*r).track_id % 2;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [RUNS]\n", argv[0]);
    return 2;
  }
  fs::path folder = argv[1];
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::create_directories(folder);
  fs::path file = folder / "export.pdb";
  Bytes bytes = generated_export();
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before the first read.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  std::vector<double> times;
  std::size_t checksum = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // Each run adds the same amount for the same file; the sum is printed modulo 1000.
    checksum += read_everything(file);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Sorting puts the median at size / 2: index 2 of 5 runs, and the upper of the two middle values
  // for an even number.
  std::sort(times.begin(), times.end());
  std::printf("export.pdb parse and walk, %u tracks, %u playlists, %u entries (%.1f MiB, checksum %zu): %.3f s "
              "median of %d (the stick reader's read and compare: target < 2 s)\n",
              kTracks, kPlaylists, kEntries, static_cast<double>(bytes.size()) / (1 << 20), checksum % 1000,
              times[times.size() / 2], runs);
  if (times[times.size() / 2] >= 2.0) {
    std::printf("target missed: export.pdb parse and walk %.3f s (target < 2 s)\n", times[times.size() / 2]);
    return 1;
  }
  return 0;
}
