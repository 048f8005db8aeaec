// The collection of a database file that nobody writes while it is read (a private copy),
// its parts read side by side: the reading of a large library is bound by decrypting and
// decoding pages, and its parts are independent once the tracks are known.
// Callers: read_library, on its snapshot copy, with the track rows and the entries each
// read in ranges side by side; and the write batch's verification, which reads its
// scratch copy.
// Thread-safety: runs threads of its own, each on its own connection; returns after they
// have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/sqlite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {

// How many ranges of row ids the track rows and the entries are each read in, at most, and
// the fewest row ids a range holds: a smaller table is read whole. By default each is read
// whole.
struct ReadParts {
  std::size_t tracks = 1;
  std::size_t entries = 1;
  std::int64_t least = 1;
};
// The ranges of the collection's reading (read_library), which the user waits for: a
// reading on a verification's side keeps to one connection for each, leaving the
// machine's other cores to the work beside it.
inline constexpr ReadParts kCollectionParts{4, 4, 1024};

// load_library(connection) with the track rows read on `connection` while the entries are
// scanned on a connection `open` gives, then the entries looked up and the playlists (on
// that connection) while the played sets are read (on `connection`). The track rows and the
// entries are each read in up to `parts` ranges of row ids on connections of their own
// (`open` is then called from several threads at once), and put back in the order one
// reading gives them. Same result as load_library; a failure (of a range's connection
// too) is thrown once every part has ended, the one load_library would have met first.
Library load_library_side_by_side(base::sql::Database& connection, const std::function<base::sql::Database()>& open,
                                  const ReadParts& parts = {});

}  // namespace tessera::rekordbox
