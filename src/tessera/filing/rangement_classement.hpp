// rangement (filing into playlists), the ranking side: the memory of the user's past
// corrections (rangement-corrections.json), the blend of the metadata and sound-neighbour
// rankings of one track (classement, fusionner), the reshaping of a suggestion list by
// the corrections of similar tracks (ajuster), and the learning of the metadata share
// from measured cases (apprendre_part).
// Callers: the rekordbox web API's filing suggestions and filing application, the intake
// of new tracks, the reliability summary and the filing routes.
// Thread-safety: the ranking functions are pure. noter and effacer_corrections serialise
// on one process-wide lock; lire_corrections takes none (the file is replaced whole by a
// rename, so a reader sees the old or the new list).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rangement {

using playlists::Track;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Correction memory

inline constexpr std::size_t MAX_CORRECTIONS = 300;

// APP_SUPPORT_DIR / "rangement-corrections.json".
std::filesystem::path CORRECTIONS_FILE();

// The stored correction records, oldest first: the array's elements that are objects whose
// "choisie" and "track" are present and not null, false, zero or empty. A missing,
// unreadable, non-JSON, non-UTF-8 or non-array file gives an empty list. Never throws.
std::vector<Json> lire_corrections(const std::optional<std::filesystem::path>& fichier = std::nullopt);

// Records that the user filed `track` into `choisie` where `proposee` was proposed: false
// and nothing read or written when `choisie` is empty or equals `proposee`. Otherwise
// drops an earlier correction of the same track id, appends {"track", "proposee",
// "choisie", "quand"} and keeps the last MAX_CORRECTIONS, replacing the file atomically;
// returns true. A file that exists but cannot be taken as a list is renamed aside
// ("<name>.abime-<seconds>") and a warning logged before the new list is written.
// Throws std::system_error (or filesystem_error) when the folder or file cannot be written.
bool noter(const Track& track, std::string_view proposee, std::string_view choisie,
           const std::optional<std::filesystem::path>& fichier = std::nullopt);

// Deletes the memory; a missing file is no error. Throws filesystem_error otherwise.
void effacer_corrections(const std::optional<std::filesystem::path>& fichier = std::nullopt);

// A stored correction as the ranking reads it.
struct Correction {
  Track track;           // the corrected track as the record kept it
  std::string proposee;  // the playlist proposed then; "" when none or not a text
  std::string choisie;   // the playlist the user chose instead
  bool operator==(const Correction&) const = default;
};
// The records of lire_corrections as the ranking reads them, in their order. Throws
// nlohmann::json::exception for a record whose "track" track_of cannot take or whose
// "choisie" is not a text.
std::vector<Correction> corrections_of(const std::vector<Json>& records);

// ---------------------------------------------------------------------------
// Ranking

inline constexpr std::size_t VOISINES = 10;       // corrections weighing in one adjustment
inline constexpr double PROCHE = 0.45;           // relative similarity below which a correction weighs 0
inline constexpr double POUSSEE = 0.6;           // push to the chosen playlist per unit of weight
inline constexpr double FREIN = 0.35;            // brake on the refused playlist per unit of weight
inline constexpr double PART_INFOS_DEFAUT = 0.5;  // metadata share when nothing was learned
inline constexpr double GARDE_DOSSIER = 2.0 / 3.0;
inline constexpr double PARTS[] = {0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7};

// The highest metadata similarity of two tracks (9.0 with the similarity's weights).
double SIM_MAX();

// Playlist id -> share, in rank order where it has one.
using Scores = base::OrderedMap<double>;
// Playlist id -> the name of its parent folder; empty (or an empty function) for none.
using FolderOf = std::function<std::string(const std::string& playlist_id)>;
using Ranking = std::vector<std::pair<std::string, double>>;

// Every playlist and folder id of the library -> the name of the entry under its
// parent_id, or "" when no entry has that id. On repeated ids the later entry wins.
std::unordered_map<std::string, std::string> dossiers(const rekordbox::Library& library);
// The lookup of a dossiers map as a folder function; the map must outlive it.
FolderOf folder_lookup(const std::unordered_map<std::string, std::string>& map);

// A Track from a stored snapshot. Throws nlohmann::json::exception when "id" or "title" is
// missing or a field has the wrong kind; other missing fields take the record's defaults.
Track track_of(const Json& d);
// The stored snapshot of a track, as a correction keeps it: {"id", "title", "artist",
// "genre", "bpm" (always a real), "energy", "year", "key"}.
Json snapshot_of(const Track& track);

// The weight of one past correction for `track`: 1.0 for the same id; else the squared
// relative similarity rounded to 3 decimals, or 0.0 below PROCHE.
double poids(const Track& track, const Correction& correction);

// One suggestion as the corrections reshape it.
struct SuggestionItem {
  std::string playlist_id;
  std::string name;            // the caller's; for one ajuster brought, from `noms` or the id
  double share = 0.0;
  std::optional<int> appris;   // how many corrections touched it; none while none did
  bool operator==(const SuggestionItem&) const = default;
};

// The suggestions reshaped by the VOISINES heaviest corrections of positive weight: the
// chosen playlist pushed (added at the end when absent, named by `noms` or its id), the
// proposed one braked, each touched item counting "appris"; shares renormalised and
// rounded to 3 decimals when they add up beyond 1; sorted by share, highest first, ties
// keeping their order (a repeated id keeps its first place and takes the later item).
// Equal to the input when no correction weighs.
std::vector<SuggestionItem> ajuster(const std::vector<SuggestionItem>& suggestions, const Track& track,
                                    const std::vector<Correction>& corrections,
                                    const std::unordered_map<std::string, std::string>* noms = nullptr);

// The blend of the metadata and sound scores: part_infos x vm + (1 - part_infos) x vs when
// both have entries, else the non-empty one as it stands; by score, highest first, then
// by id. With `dossier_de` and two pairs or more, the best pair of the folder whose
// scores sum highest moves to the front when it reaches GARDE_DOSSIER of the first score.
Ranking classement(const Scores& vm, const Scores& vs, double part_infos = PART_INFOS_DEFAUT,
                   const FolderOf& dossier_de = {});

// One entry of fusionner: the playlist, its unrounded score, "informations" and/or "son".
struct Fused {
  std::string playlist_id;
  double score = 0.0;
  std::vector<std::string> sources;
  bool operator==(const Fused&) const = default;
};

// The metadata and sound suggestions (anything with playlist_id and share; a later one of
// the same id wins) ranked by classement, each with the rankings that proposed it.
template <class Meta, class Sound>
std::vector<Fused> fusionner(const std::vector<Meta>& by_meta, const std::vector<Sound>& by_sound,
                             double part_infos = PART_INFOS_DEFAUT, const FolderOf& dossier_de = {}) {
  Scores vm;
  Scores vs;
  for (const auto& s : by_meta) vm.insert_or_assign(s.playlist_id, s.share);
  for (const auto& s : by_sound) vs.insert_or_assign(s.playlist_id, s.share);
  std::vector<Fused> out;
  for (auto& [id, score] : classement(vm, vs, part_infos, dossier_de)) {
    Fused f{id, score, {}};
    if (vm.contains(id)) f.sources.emplace_back("informations");
    if (vs.contains(id)) f.sources.emplace_back("son");
    out.push_back(std::move(f));
  }
  return out;
}

// One sampled track of a reliability measure.
struct SampledTrack {
  std::string id;
  std::vector<std::string> vraies;  // its target playlists, sorted as text
  Scores vm;                        // metadata ranking, rank order, shares to 4 decimals
  Scores vs;                        // sound ranking, likewise; empty without a sound index
  std::vector<std::string> mtop;    // the first three metadata choices
  double s1 = 0.0;                  // shares of the first two metadata choices, 3 decimals
  double s2 = 0.0;
  std::vector<std::string> top{};   // the first three combined choices, set by resumer
  bool operator==(const SampledTrack&) const = default;
};

// The score of share `part` over the cases carrying both rankings: per case 2 for a right
// first choice, 1 for a right second or third only.
int justes(const std::vector<SampledTrack>& cas, double part, const FolderOf& dossier_de = {});

// The member of PARTS with the most justes, ties to the nearest to 0.5 then the first;
// PART_INFOS_DEFAUT when no case carries both rankings.
double apprendre_part(const std::vector<SampledTrack>& cas, const FolderOf& dossier_de = {});

}  // namespace tessera::rangement
