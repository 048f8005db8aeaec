/*
 * Asks the language model where a track should be filed and shapes its verdict for the page.
 * `opinion` looks in the cache first; on a miss it gathers the target playlists' profiles, the
 * track's card and the candidates voted by similar tracks, has them judged, and turns the verdict
 * into JSON. The state of the database is read before the lookup and again before storing, because
 * the judging runs in between.
 */
#include "services/filing_opinion.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/rounding.hpp"
#include "services/filing_settings.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/filing/filing.hpp"

namespace services::filing_opinion {

namespace {

namespace judge = tessera::judge;
namespace rekordbox = tessera::rekordbox;
using nlohmann::ordered_json;
using tessera::playlists::Track;

OpinionState state_now(const World& world) {
  return opinion_state(world.database ? world.database() : rekordbox::REKORDBOX_DB());
}

// Null keeps an unknown median distinct from a real 0.
ordered_json optional_number(const std::optional<std::int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Playlist ids in the verdict are looked up in the library, and those it does not hold are
// dropped, so `choices` can be shorter than the verdict's list, or empty. A playlist without a
// destination folder gets an empty string.
ordered_json opinion_of(const rekordbox::Library& library, const judge::Verdict& verdict) {
  const rekordbox::PlaylistIndex index(library);
  ordered_json choices = ordered_json::array();
  for (const auto& id : verdict.choices) {
    const auto* playlist = index.find(id);
    if (playlist == nullptr) continue;
    const auto destination = tessera::filing::playlist_folder(library, id, tessera::filing::PLAYLISTS_ROOT());
    choices.push_back({{"playlist_id", id},
                       {"name", playlist->name},
                       {"folder", index.folder_of(id)},
                       {"destination", destination ? destination->string() : std::string()}});
  }
  return {{"choices", std::move(choices)},
          {"level", verdict.level},
          {"reason", verdict.reason},
          {"missing", verdict.missing},
          {"rejected", verdict.rejected}};
}

}  // namespace

ordered_json profile_json(const rekordbox::PlaylistProfile& p) {
  ordered_json out = ordered_json::object();
  out["id"] = p.id;
  out["nom"] = p.name;
  out["dossier"] = p.folder;
  out["morceaux"] = p.tracks;
  out["bpm_median"] = optional_number(p.bpm_median);
  out["energie_mediane"] = optional_number(p.energy_median);
  out["annee_mediane"] = optional_number(p.year_median);
  out["styles_principaux"] = p.main_genres;
  return out;
}

// Unlike a profile, the card leaves out unknown facts instead of writing null: empty texts and
// zeros are skipped. Artist and title fall back separately to the track's own when the cleaner
// proposes nothing for them.
ordered_json card(const rekordbox::Library& library, const Track& track, const std::set<std::string>& events) {
  const auto proposed = tessera::cleaner::propose(track.artist, track.title, "");
  std::vector<std::string> held_events;
  if (const auto* held = library.memberships.find(track.id)) {
    for (const auto& id : *held) {
      if (events.count(id) != 0) held_events.push_back(id);
    }
  }
  // Covers every playlist, so that the summary below can name the events from their ids.
  std::map<std::string, std::string> names;
  for (const auto& p : library.playlists) names.insert_or_assign(p.id, p.name);

  ordered_json sheet = ordered_json::object();
  const auto put_text = [&](const char* member, const std::string& value) {
    if (!value.empty()) sheet[member] = value;
  };
  const auto put_number = [&](const char* member, std::int64_t value) {
    if (value != 0) sheet[member] = value;
  };
  put_text("artiste", !proposed.artist.empty() ? proposed.artist : track.artist);
  put_text("titre", !proposed.title.empty() ? proposed.title : track.title);
  put_text("style_etiquette", track.genre);
  // Halves go to the even neighbour: 126.5 gives 126 and 127.5 gives 128. A bpm of 0 means unknown
  // and is left out.
  put_number("bpm_mesure", track.bpm != 0.0 ? base::round_half_even(track.bpm) : 0);
  put_text("tonalite_mesuree", track.key);
  put_number("energie_mixed_in_key", track.energy);
  put_number("annee_etiquette", track.year);
  const ordered_json summary = judge::event_summary(held_events, names);
  for (const auto& [member, value] : summary.items()) sheet[member] = value;
  return sheet;
}

// The playlists already holding the track are handed to `suggest` apart from the targets. `share`
// is a fraction, written as a whole percentage: 0.375 becomes 37.5, then 38.
ordered_json candidates_for(const rekordbox::Library& library, const Track& track,
                            const std::set<std::string>& targets) {
  std::set<std::string> already_in;
  if (const auto* held = library.memberships.find(track.id)) already_in.insert(held->begin(), held->end());
  ordered_json out = ordered_json::array();
  for (const auto& s : tessera::playlists::suggest(track, library.tracks, library.memberships, targets, already_in)) {
    ordered_json examples = ordered_json::array();
    for (const auto& title : s.examples) examples.push_back(title);
    out.push_back({{"id", s.playlist_id},
                   {"pourcentage_des_votes", base::round_half_even(s.share * 100.0)},
                   {"morceaux_proches", std::move(examples)}});
  }
  return out;
}

ordered_json opinion(const rekordbox::Library& library, const Track& track, const World& world) {
  // Without the application's cache the opinion is asked afresh and kept nowhere.
  const auto cache_held = world.verdicts ? world.verdicts : std::make_shared<Verdicts>();
  // `cache_held` owns the store behind this reference, which matters when it was made just for
  // this call.
  Verdicts& cache = *cache_held;
  const OpinionState state = state_now(world);
  // Artist, title, genre and year are part of the key, so a track whose tags were edited does not
  // get the opinion given on its old ones.
  const OpinionKey key{track.id, track.artist, track.title, track.genre, track.year};
  const auto found = cache.find(state, key);
  if (found.opinion) return *found.opinion;

  const auto events = event_playlists(library);
  std::set<std::string> targets = target_playlists(library, state.excluded);
  // Event playlists are not offered as destinations: removed here, they appear in neither the
  // profiles nor the candidates. The card still tells which of them hold the track.
  for (const auto& id : events) targets.erase(id);

  // Portraits are looked up by playlist id; a playlist without one is sent with no `portrait`
  // member.
  const ordered_json portrait_of = portraits();
  ordered_json profiles = ordered_json::array();
  for (const auto& playlist : rekordbox::playlist_profiles(library, targets)) {
    ordered_json profile = profile_json(playlist);
    const auto it = portrait_of.find(playlist.id);
    if (it != portrait_of.end()) profile["portrait"] = *it;
    profiles.push_back(std::move(profile));
  }

  const judge::Transport transport =
      world.transport ? world.transport : [](const ordered_json& request, const std::string& key_text) {
        return judge::via_claude_code(request, key_text);
      };
  const auto verdict = judge_track(card(library, track, events), profiles, candidates_for(library, track, targets),
                                   std::string(judge::SUBSCRIPTION), transport);
  ordered_json answer = opinion_of(library, verdict);
  // An opinion with something rejected is returned but not kept, so the next request asks the
  // model again. The lookup's generation and a freshly read state go along with a stored one, as
  // the database may have changed during the judging.
  if (verdict.rejected.empty()) cache.store(found.generation, state_now(world), key, answer);
  return answer;
}

}  // namespace services::filing_opinion
