// The route group "duplicates" (URL prefix /api/duplicates): the groups of copies of one
// recording in the current collection, with each copy's facts, and the merge that gives the
// kept copy the playlist places of the others in one write batch.
// The groups of a snapshot are computed once (with a file-existence test) and kept with the
// snapshot they came from; a new snapshot computes them again. The list answers the groups
// of the last snapshot while the library is read again and its groups found aside (one
// search at a time, the world's `aside`), but for the next listing after a write of the
// application itself, which waits for the groups of what it left; the merge always works
// on the current snapshot. The listing's body is rendered once per groups listed.
// Thread-safety: the kept pairs are read and replaced whole under short locks; grouping and
// writing run outside them; the rendered body is kept under a lock of its own, held while
// one body is rendered.
#pragma once

#include "api/insights_support.hpp"
#include "http/web.hpp"

namespace api {

inline constexpr std::string_view MISSING_FILE_MESSAGE =
    "Le fichier de cette copie est introuvable sur le disque : garde une copie dont le fichier est présent.";
inline constexpr std::string_view kInvalidMerge =
    "Regroupement invalide : ces morceaux ne sont pas des copies d'un même titre.";

// GET "" (list_duplicates) and POST /merge (merge).
web::RouteGroup duplicates_bp(insights::World world = {});

}  // namespace api
