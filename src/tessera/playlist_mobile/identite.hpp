// identite (shared playlist identities and reference copies): the digests that name a
// playlist shared with the phone app without showing the account, the Mac or the playlist,
// and the reference copy of exactly what this Mac last shared of one playlist, written to
// the byte so that a reader digesting it always finds the same bytes for the same share.
// Callers: the single share (partage.hpp), the reading of the phone's corrections
// (corrections.hpp), the collection upload, the reception of the phone's changes and the
// desktop bridge's review of a shared playlist.
// Thread-safety: no state and no lock. Copies are replaced by one rename, so a reader
// finds the earlier or the later copy whole; for one source the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessera::compte {
class Compte;
}
namespace base::fsutil {
struct FileOps;
}

namespace tessera::playlist_mobile {

// Where the reference copies live, in APP_SUPPORT_DIR.
inline constexpr std::string_view kSharedFolder = "playlists-partagees";
inline constexpr std::string_view kCopyExtension = ".xml";
// The playlist id whose identity names the whole collection (the library identity).
inline constexpr std::string_view kCollectionId = "collection";

// The reference copy's elements and attributes, as its readers look them up.
inline constexpr std::string_view kRootElement = "DJ_PLAYLISTS";
inline constexpr std::string_view kPlaylistIdAttribute = "QuillmarshPlaylistID";
inline constexpr std::string_view kRevisionAttribute = "Revision";

// The source identity: 64 lower-case hex digits of the SHA-256 of the JSON array
// [uid, appareil, pid] in the default form (", " between items, non-ASCII as \u escapes);
// an absent uid is written null. Pure; never throws.
std::string identite_source(const std::optional<std::string>& uid, const std::string& appareil, const std::string& pid);

// identite_source of the account's secret-store item "uid" (read at each call; an
// unreadable store counts as absent), its appareil_id and `pid`.
std::string identite_partage(const compte::Compte& compte, const std::string& pid);

// APP_SUPPORT_DIR / "playlists-partagees", and the reference copy of `source` in it.
std::filesystem::path shared_folder();
std::filesystem::path reference_copy(const std::string& source);

// The reference copy's bytes: one line, UTF-8, no declaration. `morceaux` is the array of
// entry records {"cle", "titre", "artiste", "genre", optional "bpm", "energie"}, in
// playlist order. Throws std::invalid_argument (French) when an entry is not an object or
// lacks one of the four texts.
std::string reference_copy_text(const std::string& pid, const std::string& nom,
                                const std::vector<std::string>& dossiers, const nlohmann::ordered_json& morceaux,
                                std::int64_t revision);

// Writes the reference copy of `source` (its folder created when missing): a temporary
// sibling written whole, then renamed over the copy; not synced to disk. Any failure
// leaves the earlier copy as it was and no temporary file, and is rethrown.
// `file_ops` null: the system's operations.
void memoriser_base(const std::string& source, const std::string& pid, const std::string& nom,
                    const std::vector<std::string>& dossiers, const nlohmann::ordered_json& morceaux,
                    std::int64_t revision, base::fsutil::FileOps* file_ops = nullptr);

// memoriser_base into `folder` instead of shared_folder(), as source + kCopyExtension: for
// the collection upload, whose application-support folder is one of its own seams.
void write_reference_copy(const std::filesystem::path& folder, const std::string& source, const std::string& pid,
                          const std::string& nom, const std::vector<std::string>& dossiers,
                          const nlohmann::ordered_json& morceaux, std::int64_t revision,
                          base::fsutil::FileOps* file_ops = nullptr);

// The root's Revision of a reference copy as an integer, 0 when absent. Throws
// std::invalid_argument (French) for a copy that is not well-formed XML or whose Revision
// is not an integer, and std::system_error when it cannot be read.
std::int64_t revision_of_copy(const std::filesystem::path& copy);

}  // namespace tessera::playlist_mobile
