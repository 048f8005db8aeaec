// What the studio does with a built set besides selecting it: the M3U8 document and its
// download name, the name rule of playlists, recipes and saved sets, the stored JSON form
// of a saved set's tracks, and the count of the tracks the DJ's history played after one.
// Callers: the studio's route group (api/studio_api) and the desktop shell through
// services::m3u_bytes.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/studio/studio.hpp"

namespace tessera::studio {

inline constexpr std::string_view kEmptySelection = "La sélection est vide.";
inline constexpr std::string_view kNoLocalPath =
    "Un morceau n’a pas de chemin local exportable. Vérifie sa localisation.";
inline constexpr std::string_view kBadName = "Donne un nom à la playlist (120 caractères maximum).";
inline constexpr std::size_t kMaxNameLength = 120;
inline constexpr std::string_view kDefaultDownloadName = "Set Quillmarsh";

// The text an M3U8 line gives for a local file, for the program that will read the list.
using PathForm = std::function<std::string(const std::string& path)>;

// The M3U8 text of a set: "#EXTM3U", then for each track (repeats included) "#EXTINF:"
// with its seconds (-1 for 0), a comma and "artist - title" on one line, then its path
// (through `form` when given: a Wine rekordbox reads drive-letter paths); lines joined by
// line feeds with one at the end. Throws Invalid(kEmptySelection) for no track,
// Invalid(kNoLocalPath) when a path does not begin with "/" or holds a carriage return, a
// line feed or a NUL; nothing is produced then.
std::string m3u_document(const std::vector<StudioTrack>& tracks, const PathForm& form = {});

// The file name (without ".m3u8") of a download: kDefaultDownloadName for an absent or
// empty name, "/" made "-", the first line only, at most 120 characters, "Set" when empty.
std::string download_name(const std::optional<std::string>& name);

// The name rule: `name` must be a text of at most 120 characters, none below U+0020,
// not blank; returns it trimmed. Throws Invalid(kBadName) otherwise, also for none (a
// request without a name, or whose name is no text).
std::string checked_name(const std::optional<std::string>& name);

// A saved set's tracks as stored: [[id, path], ...] with ", " between items and
// characters outside ASCII escaped.
std::string stored_tracks(const std::vector<StudioTrack>& tracks);
// The (id, path) pairs of a stored text; throws the JSON library's parse error for bad
// JSON and Invalid for a form that is not a list of two texts.
std::vector<std::pair<std::string, std::string>> stored_pairs(std::string_view text);

// One play history: the track ids in play order (nothing for a gap), and the positions
// whose entry does not follow on from the one before.
struct PlayedSequence {
  std::vector<std::optional<std::string>> ids;
  std::vector<std::int64_t> breaks{};
};

// The tracks played directly after `track` (not `track` itself, not a gap, not across a
// break), each counted once per sequence; most frequent first, then by id as text; at
// most 8.
std::vector<std::pair<std::string, std::int64_t>> personal_after(const std::vector<PlayedSequence>& sequences,
                                                                 const std::string& track);

}  // namespace tessera::studio
