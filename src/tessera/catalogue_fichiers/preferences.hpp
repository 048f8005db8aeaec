// preferences (style preferences and local playlist): the musical styles the signed-in
// account chose (at most 12 slugs, in the cloud table "preferences"; saving drops the
// account's cached discovery feed), and one rekordbox playlist offered as a tracklist so
// that the catalogue screen can match it like an imported file.
// Callers: the catalogue routes (api/catalogue_fichiers_api).
// Thread-safety: any thread; the account locks only to obtain a token, the catalogue is
// an immutable snapshot.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/catalogue_fichiers/tracklist.hpp"
#include "tessera/rekordbox/manage.hpp"

namespace tessera::compte {
class Compte;
}

namespace tessera::catalogue_fichiers {

inline constexpr std::size_t kMaxStyles = 12;
inline constexpr std::size_t kMaxPlaylistTracks = 200;
inline constexpr std::string_view kReconnectForStylesMessage = "Reconnecte ton compte pour modifier tes styles.";
inline constexpr std::string_view kStylesMessage = "Choisis jusqu’à 12 styles.";
inline constexpr std::string_view kPlaylistNotFoundMessage = "Cette playlist rekordbox est introuvable.";

// The styles of a request body: a list of at most kMaxStyles texts matching
// "[a-z0-9-]{1,100}". Throws InputError(kStylesMessage) otherwise.
std::vector<std::string> valid_styles(const nlohmann::json& styles);

// The stored styles of the account whose keychain user id is `uid` (the first row's
// "styles" as stored, null included), or [] without a row. Throws std::invalid_argument
// for a uid that is not a UUID, CompteErreur for the cloud call.
nlohmann::json read_styles(compte::Compte& compte, const std::string& uid);
// Inserts the account's row, or updates it when it exists (the service's "23505"), then
// forgets the discovery-feed answers cached for `email`. Throws as read_styles; nothing is
// forgotten when the save fails.
void save_styles(compte::Compte& compte, const std::string& uid, const std::vector<std::string>& styles,
                 const std::string& email);

struct LocalPlaylist {
  std::vector<TracklistTrack> pistes;  // at most kMaxPlaylistTracks, nothing cut
  std::int64_t total = 0;     // every usable entry, repeats counted
};
// The tracks of the playlist `pid` (a non-folder node of `catalog`), titles split into
// title and version label; entries without a title are left out. None when no such playlist.
std::optional<LocalPlaylist> playlist_locale(const manage::Catalog& catalog, std::string_view pid);

}  // namespace tessera::catalogue_fichiers
