// collection (the DJ's collection on the cloud service): the upload that matches the rekordbox
// collection against the service's catalogue and keeps the matches (the correspondence) in
// quillmarsh-collection.json; what reads that file; the tracks DJs played after (or before)
// a track, with the DJ's own tracks marked; the account's to-buy list; the played-together
// pairs of a list of tracks.
// Callers: the routes of /api/quillmarsh, the new-track record (recognition.hpp), the
// catalogue files (lire).
// Thread-safety: any thread; no lock of its own. The collection file is replaced by one
// rename, so a reader sees the old or the new upload, never a part. Service answers go
// through the answer cache (quillmarsh.hpp), which guards itself.
// Throws: compte::CompteErreur (HorsLigne included) from the service or for a refused upload;
// std::system_error / filesystem_error when the collection file cannot be written.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/quillmarsh/quillmarsh.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::quillmarsh {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view kCollectionUnreadableMessage =
    "Quillmarsh n'a pas pu lire ta collection. Réessaie plus tard.";
inline constexpr std::string_view kNoneRecognisedMessage =
    "Aucun morceau reconnu dans cette bibliothèque. Ton import précédent est conservé.";
// The longest artist, title or version label sent, in code points.
inline constexpr std::size_t kMaxTextLength = 1000;

// The decoded collection file (default FICHIER()); an empty object when it is missing,
// unreadable, not UTF-8 or not valid JSON. Never throws.
json lire(const std::optional<std::filesystem::path>& fichier = std::nullopt);

// The correspondence of the collection file, (content id, catalogue id) in file order;
// entries whose catalogue id is not an integer are left out. Empty when the file cannot be
// read. Never throws.
std::vector<std::pair<std::string, std::int64_t>> correspondence(const std::filesystem::path& fichier);

// Runs one upload: every track with a non-blank title, in the library's order, matched in
// batches of LOT lines; the distinct catalogue ids found replace the account's stored
// collection; the file is replaced whole; every cached to-buy list is forgotten. Returns
// the summary {"quand", "total", "reconnus", "envoyes", "tronque", "limite"}.
// Throws CompteErreur (kNoneRecognisedMessage, the service's "erreur" or kCollectionUnreadableMessage, the
// transport's errors) with nothing stored; a failed file write after the service was
// updated throws std::system_error and leaves the previous file whole.
ordered_json synchroniser(compte::Compte& compte, const rekordbox::Library& library,
                          const std::optional<std::filesystem::path>& fichier = std::nullopt, const World& world = {});

// The stored summary; empty when there is none, or, with `compte`, when the upload belongs
// to another account (or to none). Never throws.
ordered_json etat(const std::optional<std::filesystem::path>& fichier = std::nullopt,
                  const compte::Compte* compte = nullptr);

// Catalogue id -> the content id of the DJ's track matched to it (the first in file order).
using OwnedTracks = std::map<std::int64_t, std::string>;
OwnedTracks possedes(const std::filesystem::path& fichier);

// Copies of the object lines of `lignes` (anything else gives []), each with "possede": the
// DJ's content id for the line's "id", or null. Non-object lines are dropped.
ordered_json mark_owned(const json& lignes, const OwnedTracks& possedes);

// The played-after answer of catalogue track `tid` ("prev": played before), through the
// cache for DUREE_APRES; an empty object when the service gave nothing.
json apres_raw(compte::Compte& compte, std::int64_t tid, const std::string& sens = "",
               const std::optional<std::filesystem::path>& fichier = std::nullopt, const World& world = {});

// {"reconnu": false} for a track the last upload did not match (nothing asked); else
// {"reconnu": true, "id", "lien", "total", "visibles", "lignes" marked}.
ordered_json apres(compte::Compte& compte, const std::string& content_id,
                   const std::optional<std::filesystem::path>& fichier = std::nullopt, const World& world = {});

// The account's to-buy list, kept a day per account.
json a_acheter(compte::Compte& compte, const std::optional<std::filesystem::path>& fichier = std::nullopt,
               const World& world = {});
// The same from the service: a failure other than a sign-in error is tried once more; a
// null answer throws CompteErreur(kRateMessage).
json a_acheter_raw(compte::Compte& compte);

// An energy of the service (0-1, a number or a decimal text) on the 1-10 scale, halves to
// even; 0 for nothing usable. Never throws.
int energie10(const json& e);

// A count of the service as an integer: numbers cut toward zero, texts of digits read;
// absent, false or unreadable gives 0.
std::int64_t count_of(const json& v);

// For each consecutive pair of `ids` (the first MAX_PAIRES), whether both tracks are
// matched ("connu") and whether DJs played the second after the first ("joue", with "djs"
// and "fois"): {"paires", "connues", "jouees"}. Unmatched pairs cost no request.
ordered_json enchainements(compte::Compte& compte, const std::vector<std::string>& ids,
                           const std::optional<std::filesystem::path>& fichier = std::nullopt,
                           const World& world = {});

}  // namespace tessera::quillmarsh
