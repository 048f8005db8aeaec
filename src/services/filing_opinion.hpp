// The language model's opinion on where to file one track: the rule (ask the model only
// when the opinion cache holds no accepted answer for the track under the present state;
// never keep a rejected answer), what the model is given and the opinion made of its
// verdict. The model speaks JSON: the fact sheet, the playlists' profiles and the local
// ranking's candidates below are its input forms, what it is told, and the opinion is the
// model's accepted answer as the cache keeps it (services/verdicts.hpp) and the callers
// hand it on unchanged.
// Callers: the judge route of the group "rekordbox" (api/rekordbox_api.hpp) and the tag
// cleaner's advice (services/tag_cleaner.hpp, through the opinion the cleaner's route
// group hands it).
// Thread-safety: no state of its own; the cache's calls are atomic and no lock is held
// while the model is asked, so two requests may ask at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "services/verdicts.hpp"
#include "tessera/judge/judge.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services::filing_opinion {

// What the opinion reaches; empty members are the running program's.
struct World {
  std::function<std::filesystem::path()> database;  // REKORDBOX_DB: the state's signature
  tessera::judge::Transport transport{};            // the language model: judge::via_claude_code
  std::shared_ptr<Verdicts> verdicts{};             // the opinion cache of the application; null: none kept
};

// The filing verdict, under the name the opinion calls it by.
inline constexpr auto judge_track = &tessera::judge::judge;

// A playlist's profile as the model is told about it: {"id", "nom", "dossier",
// "morceaux", "bpm_median", "energie_mediane", "annee_mediane", "styles_principaux"}; a
// median without a value is null, the genres an array of texts.
nlohmann::ordered_json profile_json(const tessera::rekordbox::PlaylistProfile& profile);

// The track's fact sheet for the model (`_card`): proposed artist and title (the track's
// own when the cleaner proposes none), genre, rounded tempo, key, energy, year and the
// summary of the event playlists among `events` that hold it; members that would be ""
// or null are left out.
nlohmann::ordered_json card(const tessera::rekordbox::Library& library, const tessera::playlists::Track& track,
                            const std::set<std::string>& events);

// The local ranking's candidates among `targets` for the model: [{"id",
// "pourcentage_des_votes" (the share in percent, rounded half to even), "morceaux_proches"
// (titles)}], in the ranking's order; the playlists already holding the track are left out.
nlohmann::ordered_json candidates_for(const tessera::rekordbox::Library& library,
                                      const tessera::playlists::Track& track, const std::set<std::string>& targets);

// The opinion on where to file `track` (possibly a changed copy of a collection track):
// {"choices": [{"playlist_id", "name", "folder", "destination"}], "level", "reason",
// "missing", "rejected"}. Asks the model only when the cache holds no accepted opinion for
// the track under the present state; a rejected answer is a normal result ("rejected"
// set) and never kept. Blocks the calling thread while the model answers (at most 180 s
// with Claude Code). Throws what reading the settings, the profiles or a playlist's disk
// folder throws.
nlohmann::ordered_json opinion(const tessera::rekordbox::Library& library, const tessera::playlists::Track& track,
                               const World& world = {});

}  // namespace services::filing_opinion
