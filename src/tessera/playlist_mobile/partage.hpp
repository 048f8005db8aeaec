// partage (sharing one playlist with the phone): publishes one rekordbox playlist as the
// row of the account's table playlists_rekordbox that carries its source identity and
// noeud 0: created, left alone when it already holds the same content, or updated under a
// revision guard and read back; changes made on the phone that this Mac has not read yet
// are never overwritten. Then records what was shared in the playlist's reference copy.
// Callers: the desktop bridge's partager_playlist_mobile.
// Thread-safety: runs on the caller's thread and takes no lock of its own; the account's
// lock is held only while a token is obtained. A lost race with another writer of the row
// ends in a refusal after the read-back.
#pragma once

#include <string>
#include <string_view>

#include "tessera/playlist_mobile/world.hpp"

namespace tessera::compte {
class Compte;
}
namespace tessera::rekordbox {
struct Library;
}

namespace tessera::playlist_mobile {

inline constexpr std::string_view kPlaylistsTable = "playlists_rekordbox";

// Refusals of the share (std::invalid_argument with these texts).
inline constexpr std::string_view kChoosePlaylist = "Choisis une playlist de ta collection.";
inline constexpr std::string_view kTreeLoop = "Arborescence de playlists incohérente.";
inline constexpr std::string_view kCollectionChanged = "La collection a changé. Rouvre la playlist et réessaie.";
inline constexpr std::string_view kPendingOnPhone =
    "Des modifications attendent sur le téléphone. Relis-les avant de partager à nouveau.";
inline constexpr std::string_view kChangedDuringShare =
    "La playlist a changé pendant le partage. Relis ses modifications.";

// The sentence after the name, " · " and the count.
inline constexpr std::string_view kShareSentence =
    " morceaux. Sur iPhone, ouvre Bibliothèque puis Bibliothèque rekordbox avec le même compte Quillmarsh.";

// Shares playlist `pid` (decimal text) of `library` through `compte`: its entries are read
// from the live library (world.target.db), the row is created, kept or updated, and the
// reference copy written. Returns the playlist's name, " · ", the number of entries and
// kShareSentence. Throws std::invalid_argument with one of the refusals above, the
// account's CompteErreur / HorsLigne unchanged, and the errors of reading the library and
// of writing the reference copy.
std::string partager_playlist(compte::Compte& compte, const rekordbox::Library& library, const std::string& pid,
                              const World& world = {});

}  // namespace tessera::playlist_mobile
