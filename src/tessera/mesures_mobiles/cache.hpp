// cache (measure cache and batch reading): the file measures of every track of the
// collection, kept in the sync journal's table "mesures_locales" with the file signature
// seen when each file was read. `charger` answers the measures of the files unchanged
// since their last reading, reads the new or changed ones on at most four worker threads,
// writes them back in committed groups of 250 rows and reports its progress; in the
// sync's preview it reads nothing and only counts the files a real run would read.
// Callers: the private track records' preparation (fiches_mobiles), once per sync run.
// Thread-safety: the calling thread alone uses the journal connection, writes every group
// and calls the progress callback; the workers only read files and take their status.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/ordered_map.hpp"
#include "base/platform_words.hpp"
#include "tessera/mesures_mobiles/mesures.hpp"

namespace base::sql {
class Database;
}

namespace tessera::mesures_mobiles {

// The catalogue's track map (manage::Catalog::tracks): track key to its flat record, of
// which only "path" (the audio file's path as text) is read here.
using Tracks = base::OrderedMap<nlohmann::ordered_json>;
// The sync's progress callback: one map {"phase", "fait", "total", "nom"}; empty for none.
using Progress = std::function<void(const nlohmann::ordered_json&)>;

inline constexpr std::size_t kWorkers = 4;
inline constexpr std::size_t kRowsPerCommit = 250;
inline constexpr std::string_view kReadingName = "Lecture des tags des fichiers sur " TESSERA_THE_COMPUTER;

// The measures of the tracks of `tracks` whose file is unchanged since it was measured
// (by track key), and the number of files still to read: when `lire` is false nothing is
// read, written or reported and the count is that of the tracks whose file exists and
// whose row of `lib` is missing or carries another signature; when `lire` is true those
// files are read, their rows written (NULL measures for a file that yields none) and the
// count is 0. A track without path or file, or whose file changed while it was read, is
// absent from the measures. A stored text that is not a JSON object counts as no row: the
// file is read again. Throws base::sql::Error and whatever a worker or `progress` throws,
// always after the workers stop; groups already committed stay.
std::pair<base::OrderedMap<Mesures>, std::size_t> charger(base::sql::Database& conn, const std::string& lib, const Tracks& tracks,
                                                    bool lire, const Progress& progress, const World& world = {});

}  // namespace tessera::mesures_mobiles
