// Mixed In Key 11's library database, read from a copy: key, energy, tempo, loudness,
// energy segments and cues of every file that Mixed In Key analysed, as one immutable
// MikSong per file path. Mixed In Key's live files are only copied, never opened.
// Called by the collection manager and the enrichment tools (energies, intro and peak
// energies), the energy store's command line and the sister-product export (which passes
// a database and a work folder of its own).
// Thread-safety: reads into one work folder are serialised by a mutex of that folder (each
// read overwrites the copy); reads into different folders run at once. MikSong values are
// plain values and may be shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"

namespace tessera::mik {

// ~/Library/Application Support/Mixedinkey/Collection11.mikdb, from $HOME at each call.
std::filesystem::path MIK_DB();
// ~/Library/Caches/Tessera: where the copy is made unless a caller gives a folder.
std::filesystem::path default_workdir();
// The copy's name in a work folder; its side files append "-wal" and "-shm".
inline constexpr const char* COPY_NAME = "mik-collection.sqlite";
// A path inside bookmark data: one of these prefixes, then 3 to PATH_MAX_BYTES non-zero bytes.
inline constexpr std::string_view PATH_PREFIXES[] = {"/Users/", "/Volumes/"};
inline constexpr std::size_t PATH_MIN_BYTES = 3;
inline constexpr std::size_t PATH_MAX_BYTES = 400;

struct EnergySegment {
  double start = 0.0;   // seconds from the start of the track
  double length = 0.0;  // seconds
  double energy = 0.0;
  bool operator==(const EnergySegment&) const = default;
};

struct Cue {
  double time = 0.0;  // seconds, two decimals (halves to even)
  std::int64_t level = 0;
  bool operator==(const Cue&) const = default;
};

struct MikSong {
  std::string path;
  std::string title;
  std::string artist;
  std::string key;  // trimmed
  double confidence = 0.0;
  std::string second_key;  // trimmed
  double energy = 0.0;
  double tempo = 0.0;
  double lufs = 0.0;
  std::int64_t clipped_peaks = 0;
  std::vector<EnergySegment> segments{};  // ascending start
  std::vector<Cue> cues{};                // ascending time

  // The energy of the first segment with start <= second < start + length, else `energy`.
  double energy_at(double second) const;
  // The first segment's energy; `energy` when there is none.
  double intro_energy() const;
  // The last segment's energy; `energy` when there is none.
  double outro_energy() const;
  // The highest segment energy; `energy` only when there is no segment.
  double peak_energy() const;
  bool operator==(const MikSong&) const = default;
};

// True when `db` names an existing regular file.
bool available(const std::filesystem::path& db);
bool available();

// Every song of the database that has a path, keyed by that path as the bookmark holds it
// (a later song with the same path replaces the earlier one). Empty, creating nothing, when
// `db` is no regular file. Otherwise copies it (and its -wal/-shm files, deleting stale
// ones of the copy) into `workdir` (default default_workdir(), created when missing) and
// reads the copy. Throws std::filesystem::filesystem_error for the copy and base::sql::Error for
// the database; no partial map is returned.
base::OrderedMap<MikSong> read_songs(const std::filesystem::path& db,
                               const std::optional<std::filesystem::path>& workdir = std::nullopt);
base::OrderedMap<MikSong> read_songs();

// The longest "/Users/..." or "/Volumes/..." run of non-zero bytes in bookmark data (the
// first of equally long ones; at most 400 bytes after the prefix), decoded as UTF-8 with
// U+FFFD for bad bytes; "" when there is none.
std::string path_from_bookmark(std::string_view blob);

}  // namespace tessera::mik
