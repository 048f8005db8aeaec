// credits (track credits and the sync's local tables): the remixer and the ISRC of every
// track, which the collection catalogue does not read, merged into its track records; and
// the three tables of the sync journal "collection-mobile.sqlite3" that serve the file
// measures and the private track records: "mesures_locales", "fiches_envoyees" and
// "collection_analysee". This is the one place where those tables are defined.
// Callers: the collection upload (lire_credits right after reading the catalogue,
// initialiser at every opening of its journal).
// Thread-safety: no state; each call uses only the caller's connection, on its thread.
#pragma once

#include "tessera/mesures_mobiles/cache.hpp"

namespace tessera::fiches_mobiles {

// The catalogue's track map: track key (text of djmdContent.ID) to its flat record.
using mesures_mobiles::Tracks;

// Adds "remixer" (djmdArtist.Name of RemixerID) and "isrc" (djmdContent.ISRC) to the
// records of `tracks`, each only when djmdContent has that column (in any letter case),
// null for a missing value. `connection` is the read-only snapshot in whose read
// transaction the catalogue was read. Rows that are deleted, or whose id is not a key of
// `tracks`, are skipped. Throws base::sql::Error.
void lire_credits(base::sql::Database& connection, Tracks& tracks);

// Creates the tables mesures_locales, fiches_envoyees and collection_analysee when they
// are missing; an existing table is left as it is. Opens no transaction and leaves the
// connection open. Throws base::sql::Error.
void initialiser(base::sql::Database& connection);

}  // namespace tessera::fiches_mobiles
