// The intake row of one new audio file: whether rekordbox holds it, its tags, the artist,
// title and file name the tag cleaner proposes, Mixed In Key's marks, the audio facts,
// online facts, estimates for what the file lacks, and the playlists proposed for it.
// Called by the intake scan's workers, once per candidate file. The online lookup and the
// three estimators come in through World so that describe itself does no network or
// audio work.
// Thread-safety: keeps no state; the World's callables are called from several threads.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tessera/intake/row.hpp"
#include "tessera/online/trackinfo.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::intake {

// The row's fixed texts.
inline constexpr std::string_view UNREADABLE_PREFIX = "étiquettes illisibles : ";
inline constexpr std::string_view ALREADY_KNOWN = "déjà dans Rekordbox : à ranger depuis « Ma collection »";
// The note of a row whose online lookup reached no service (offline): its facts come from
// the file alone, and the next scan asks again.
inline constexpr std::string_view OFFLINE_NOTE =
    "recherche en ligne impossible : aucun service n’a pu être joint (infos du fichier seules)";

// What describe asks of the world. `lookup` and `estimate` are required; an empty
// estimate_key or estimate_bpm is skipped.
struct World {
  // Online facts for (artist, title), or nothing.
  std::function<std::optional<lookup::TrackInfo>(const std::string& artist, const std::string& title)> lookup;
  // Energy level 1..10 for (path, bpm); 0 when it cannot tell.
  std::function<int(const std::filesystem::path& path, double bpm)> estimate;
  // (Camelot key, confidence 0..1), or nothing.
  std::function<std::optional<std::pair<std::string, double>>(const std::filesystem::path& path)> estimate_key{};
  // (tempo, confidence), or nothing.
  std::function<std::optional<std::pair<double, double>>(const std::filesystem::path& path)> estimate_bpm{};
};

// The intake row of `path`: path, name, known and error when its tags cannot be read;
// through `new_name` and then `why` for a file rekordbox holds; else through `new_name`,
// then the online, estimate and proposal members, ending with `suggestions` and
// `playlist_id`; a lookup that reached no service adds OFFLINE_NOTE to the notes. Throws what the World's callables or the proposals throw.
Row describe(const std::filesystem::path& path, const rekordbox::Library& library,
             const std::set<std::string>& targets, const World& world);

}  // namespace tessera::intake
