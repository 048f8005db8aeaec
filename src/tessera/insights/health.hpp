// Collection health: nine fixed checks over every track of a snapshot (files missing on
// disk, low or unknown quality of lossy files, no energy, key, genre, artist, playlist or
// sorting playlist), the artist the cleaner reads from the title or file name of tracks
// without one, one summary card per check and pages of track rows.
// Callers: the health routes, which cache one Checkup with the snapshot it came from.
// Thread-safety: pure functions; a Checkup is immutable and shared. The file system is
// reached only through the `exists` given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::health {

inline constexpr std::int64_t LOW_BITRATE_KBPS = 256;
inline constexpr std::size_t PAGE_SIZE = 200;
inline const std::set<std::string> LOSSLESS_EXTENSIONS = {".aiff", ".aif", ".wav", ".flac"};

struct Check {
  std::string id;
  std::string label;
  std::string why;
};
// The nine checks in display order, with the texts of the given edition.
std::vector<Check> checks_for(bool publique);
// The checks of the running edition, fixed at the first call.
const std::vector<Check>& CHECKS();
const std::set<std::string>& CHECK_IDS();

struct Checkup {
  std::vector<std::pair<std::string, std::vector<std::string>>> found;  // check id -> flagged tracks, in CHECKS order
  std::set<std::string> recoverable;  // no_artist tracks for which an artist can be read
  const std::vector<std::string>& of(std::string_view check_id) const;
  bool operator==(const Checkup&) const = default;
};

using Exists = std::function<bool(const std::string& path)>;
// True when something exists at the path (links followed); false on any error.
bool path_exists(const std::string& path);

// The extension of the track's file name, lower-cased with its dot; "" when none.
std::string extension(const rekordbox::Library& library, std::string_view track_id);

Checkup checkup(const rekordbox::Library& library, const std::set<std::string>& sorting,
                const Exists& exists = path_exists);

struct SummaryCard {
  std::string id;
  std::string label;
  std::string why;
  std::int64_t count = 0;
  std::optional<std::int64_t> recoverable{};  // the no_artist card only
};
std::vector<SummaryCard> summary(const Checkup& report);

struct Row {
  std::string id;
  std::string title;
  std::string artist;
  std::int64_t plays = 0;
  std::int64_t bitrate = 0;
  std::string format;
  std::vector<std::string> playlists;
  bool playable = false;
  std::optional<std::pair<std::string, std::string>> proposed{};  // artist, title for recoverable tracks
};
struct Page {
  std::string check;
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t page_size = 0;
  std::vector<Row> rows;
};
// The rows of one check from `offset`; `library` must be the snapshot `report` came from.
Page page(const rekordbox::Library& library, const Checkup& report, const std::string& check_id, std::int64_t offset);

}  // namespace tessera::health
