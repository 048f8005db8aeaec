// The collection of a database file that nobody writes while it is read (a private copy),
// its parts read side by side: the reading of a large library is bound by decrypting and
// decoding pages, and its parts are independent once the tracks are known.
// Callers: the write batch's verification, which reads its scratch copy.
// Thread-safety: runs up to five threads of its own, each on its own connection; returns
// after all have ended.
#pragma once

#include <functional>

#include "base/sqlite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {

// load_library(connection) with the tracks read on `connection`, then the paths, the
// entries and playlists, the files, the analysis paths (each on a connection `open` gives)
// and the played sets (on `connection`) at once. Same result as load_library; a failure is
// thrown once every part has ended, the one load_library would have met first.
Library load_library_side_by_side(base::sql::Database& connection, const std::function<base::sql::Database()>& open);

}  // namespace tessera::rekordbox
