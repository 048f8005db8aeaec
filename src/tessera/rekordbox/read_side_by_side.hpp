// The collection of a database file that nobody writes while it is read (a private copy),
// its parts read side by side: the reading of a large library is bound by decrypting and
// decoding pages, and its parts are independent once the tracks are known.
// Callers: read_library, on its snapshot copy, and the write batch's verification, which
// reads its scratch copy.
// Thread-safety: runs one thread of its own, on its own connection; returns after it has
// ended.
#pragma once

#include <functional>

#include "base/sqlite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {

// load_library(connection) with the track rows read on `connection` while the entries are
// scanned on a connection `open` gives, then the entries looked up and the playlists (on
// that connection) while the played sets are read (on `connection`). Same result as
// load_library; a failure is thrown once every part has ended, the one load_library would
// have met first.
Library load_library_side_by_side(base::sql::Database& connection, const std::function<base::sql::Database()>& open);

}  // namespace tessera::rekordbox
