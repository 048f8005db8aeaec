// The M3U8 document of the studio's set on screen, for the desktop shell's "save as":
// the shell calls it with the set's token before it asks where to save, and writes the
// bytes itself. The same document as GET /api/studio/set/<token>/m3u8.
// Thread-safety: takes the studio's lock only to look the session up.
#pragma once

#include <string>

namespace api {

// The UTF-8 bytes of the M3U8 document of the program's preview session `token`. Throws
// tessera::studio::Invalid with the French message for an unknown or expired token ("Cet
// aperçu a expiré. Actualise la sélection."), an empty set ("La sélection est vide.") or a
// track without an exportable local path.
std::string m3u_bytes(const std::string& token);

}  // namespace api
