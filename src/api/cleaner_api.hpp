// The tag cleaner's routes: the scan of a folder or of chosen files (which fixes the
// cleaner's scope), the application of the accepted corrections (renames, retags and,
// for a track filed into a playlist, the move into that playlist's folder), the undo of
// the last applied batch, the advice on where to file one file, its identification by
// listening, the online lookup of its release and the local audio of a file or track.
// Each reads the request, calls one rule of the cleaner's state (services/tag_cleaner.hpp)
// and answers its result's form (cleaner_forms.hpp).
// Callers: the application registers them on itself, after its own routes
// (app/route_groups.hpp), on the state it keeps.
// Thread-safety: the routes keep no state of their own.
#pragma once

#include <string_view>

#include "http/web.hpp"
#include "services/tag_cleaner.hpp"

namespace api::cleaner_api {

inline constexpr std::string_view kCleanerNoScan = "Analysez d'abord un dossier ou des morceaux.";
inline constexpr std::string_view kCleanerNoSelection = "Aucun morceau sélectionné.";
inline constexpr std::string_view kCleanerNoFolder = "Dossier introuvable. Vérifie le chemin.";
inline constexpr std::string_view kCleanerBadItems = "Liste de corrections invalide.";
inline constexpr std::string_view kLookupNeedsNames = "Artiste et titre requis pour la recherche.";
inline constexpr std::string_view kNoFileOnDisk = "Fichier introuvable sur le disque.";
inline constexpr std::string_view kCleanerShazamLimited =
    "Shazam limite les requêtes pour le moment. Réessaie plus tard.";

// Registers, in the application's order, POST /api/cleaner/scan (cleaner_scan),
// /api/cleaner/apply (cleaner_apply), /api/cleaner/advise (cleaner_advise), GET
// /api/local-audio (local_audio), POST /api/cleaner/identify (cleaner_identify),
// /api/cleaner/lookup (cleaner_lookup) and /api/cleaner/undo (cleaner_undo). The advice
// asks the rekordbox web API's filing opinion when the state's world has none.
void register_cleaner_routes(web::Application& app, services::CleanerState& state);

}  // namespace api::cleaner_api
