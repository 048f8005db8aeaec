// The rules on copies (duplicates, sound twins) and on filing (unsorted, outlier,
// genre_fill, twins).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/rounding.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/filing/soundsuggest.hpp"
#include "tessera/insights/advisor.hpp"
#include "tessera/insights/pruning.hpp"

namespace tessera::advisor {

namespace {

using nlohmann::ordered_json;
using rekordbox::FileInfo;

// Returned by value, so sound_twins_advice can hold the data of two tracks side by side and
// compare them.
FileInfo file_of(const Library& library, std::string_view id) {
  const FileInfo* f = library.files.find(id);
  return f ? *f : FileInfo{};
}

// The empty list is static because a reference is returned: a local one would be gone by the time
// the caller walks it.
const std::vector<std::string>& held_by(const Library& library, std::string_view id) {
  static const std::vector<std::string> none;
  const auto* held = library.memberships.find(id);
  return held ? *held : none;
}

// French agreement, where 0 and 1 take the singular: "0 rangement", "1 rangement", "3 rangements".
// It only adds an s, so a word with another plural cannot go through it.
std::string plural(std::int64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n > 1 ? "s" : "");
}

// `others` must not contain `keep`; both callers see to that before they build the action.
ordered_json merge_action(const std::string& keep, const std::vector<std::string>& others, std::int64_t filed) {
  return ordered_json{{"type", "merge"}, {"keep", keep}, {"others", others}, {"filed", filed}};
}

ordered_json playlist_op(std::string_view op, const std::string& playlist, const std::string& track) {
  return ordered_json{{"op", op}, {"playlist", playlist}, {"track", track}};
}

}  // namespace

// Finds the groups first, then hands over to the overload below. A caller that already has the
// groups, such as one that also feeds them to sound_twins_advice, can call that overload directly.
std::vector<Card> duplicates_advice(const Library& library, const Exists& exists) {
  return duplicates_advice(library, duplicates::find_groups(library, exists));
}

std::vector<Card> duplicates_advice(const Library& library, const std::vector<duplicates::Group>& groups) {
  std::vector<Card> out;
  // plans[g] is read as the plan of groups[g], so merge_plans has to keep the order of the groups.
  // Its last argument bounds the number of plans and thereby the cards, which is why this loop has
  // no cap of its own.
  const auto plans = duplicates::merge_plans(library, groups, MAX_PER_RULE);
  for (std::size_t g = 0; g < plans.size(); ++g) {
    const auto& group = groups[g];
    std::vector<std::string> others;
    for (const auto& id : group.copies) {
      if (id != group.keep) others.push_back(id);
    }
    const auto& plan = plans[g];
    std::int64_t filed = 0;
    // Adds up the track entries the plan removes over all playlists: 2 in one and 1 in another
    // make 3. The detail text then says whether the other copies are still filed somewhere.
    for (const auto& [pid, ids] : plan.removals) filed += static_cast<std::int64_t>(ids.size());
    const std::string title = display_title(library.tracks.at(group.keep)) + " : " +
                              std::to_string(group.copies.size()) + " copies";
    std::string detail = "Garder la copie conseillée (" + group.reason + ") ; ";
    detail += filed > 0 ? "les autres occupent encore " + plural(filed, "rangement") + "."
                        : "les autres ne sont dans aucune playlist : à retirer de la collection.";
    Card card = make_card("duplicates", group.copies, title, detail, merge_action(group.keep, others, filed));
    card.track_ids = group.copies;
    // Entries taken out plus the plan's additions: 3 removals and 1 addition give 4.
    card.lines = filed + static_cast<std::int64_t>(plan.additions.size());
    out.push_back(std::move(card));
  }
  return out;
}

// Proposes a merge for pairs that sound alike and that no group of duplicates already holds
// together. Without a sound index, or with an empty one, there is nothing to say.
std::vector<Card> sound_twins_advice(const Library& library, const anlz::SoundIndex* sound,
                                     const std::vector<duplicates::Group>& known_groups) {
  std::vector<Card> out;
  if (sound == nullptr || sound->size() == 0) return out;
  // A pair is known when one group holds both: each track's groups are looked up once,
  // not every group searched for every pair.
  std::unordered_map<std::string_view, std::vector<std::size_t>> groups_of;
  for (std::size_t g = 0; g < known_groups.size(); ++g) {
    for (const auto& id : known_groups[g].copies) {
      auto& list = groups_of[id];
      // A group that names the same id twice is noted once for it, since its number is then
      // already the last in the list.
      if (list.empty() || list.back() != g) list.push_back(g);
    }
  }
  const auto known = [&](const std::string& a, const std::string& b) {
    const auto first = groups_of.find(a);
    const auto second = groups_of.find(b);
    // A track in no group at all cannot share one, so the pair is new.
    if (first == groups_of.end() || second == groups_of.end()) return false;
    return std::any_of(first->second.begin(), first->second.end(), [&](std::size_t g) {
      return std::find(second->second.begin(), second->second.end(), g) != second->second.end();
    });
  };
  for (const auto& pair : sound->twins()) {
    // The sound index may name tracks the library does not hold. They are dropped here because
    // at() is called on both ids further down.
    if (!library.tracks.contains(pair.first) || !library.tracks.contains(pair.second)) continue;
    if (known(pair.first, pair.second)) continue;
    const FileInfo a = file_of(library, pair.first);
    const FileInfo b = file_of(library, pair.second);
    // Pairs compare plays first and bitrate only when plays are equal: 5 plays at 192 kbit/s beat
    // 2 plays at 320. On a full tie the first track is kept.
    const bool first_kept = std::pair(a.plays, a.bitrate) >= std::pair(b.plays, b.bitrate);
    const std::string& kept = first_kept ? pair.first : pair.second;
    const std::string& other = first_kept ? pair.second : pair.first;
    const FileInfo& k = first_kept ? a : b;
    const auto filed = static_cast<std::int64_t>(held_by(library, other).size());
    char score[32];
    // Rounded half to even before printing, so that the format only has to write out one decimal:
    // a score of 0.9876 is shown as 98.8.
    std::snprintf(score, sizeof score, "%.1f", base::round_half_even(pair.score * 100.0, 1));
    const std::string title =
        display_title(library.tracks.at(pair.first)) + " ≈ " + display_title(library.tracks.at(pair.second));
    const std::string detail = "Même son à " + std::string(score) +
                               " % (empreinte Rekordbox), durées voisines : c'est le même enregistrement. Garder « " +
                               display_title(library.tracks.at(kept)) + " » (" + plural(k.plays, "lecture") + ", " +
                               std::to_string(k.bitrate) + " kbit/s) ; l'autre occupe " + plural(filed, "rangement") + ".";
    // The ids go in the order of the pair, not kept track first, so the card's identity does not
    // depend on play counts.
    Card card = make_card("sound_twins", {pair.first, pair.second}, title, detail, merge_action(kept, {other}, filed));
    card.track_ids = std::vector<std::string>{pair.first, pair.second};
    // The places held by the track to be merged away, plus one: a track filed in 2 playlists gives
    // 3 lines.
    card.lines = filed + 1;
    out.push_back(std::move(card));
    if (out.size() >= MAX_PER_RULE) break;
  }
  return out;
}

// Looks for a home for tracks that no sorting playlist holds. Neighbours by tags and neighbours by
// sound each give an opinion, and a card needs at least one strong enough and no disagreement
// between them.
std::vector<Card> unsorted_advice(const Library& library, const Ids& sorting, const Ids&, const anlz::SoundIndex* sound) {
  std::vector<const playlists::Track*> examined;
  for (const auto& [id, track] : library.tracks) {
    const auto& held = held_by(library, id);
    // A track held only by playlists outside `sorting` still counts as unsorted.
    if (std::any_of(held.begin(), held.end(), [&](const std::string& p) { return sorting.count(p) != 0; })) continue;
    examined.push_back(&track);
    // Bounds the costly searches, not the cards. Tracks past this limit in collection order are
    // not looked at, even when few cards come out.
    if (examined.size() >= MAX_UNSORTED_CHECKED) break;
  }
  // Each examined track costs two searches over the whole collection: they run on a few
  // workers, and the cards are then made in collection order as if one after the other.
  std::vector<std::vector<playlists::Suggestion>> by_meta(examined.size());
  // Both tables get their full size before the workers start. Each run writes only to its own
  // range of slots, so no lock is needed and the outcome does not depend on which run ends first.
  std::vector<std::vector<soundsuggest::SoundSuggestion>> by_sound(examined.size());
  // The collection is folded and its memberships found once per pass, not once per search.
  const playlists::PreparedTargets prepared(
      std::make_shared<const playlists::PreparedLibrary>(library.tracks, library.memberships), sorting);
  // The sound neighbours of a run of tracks are found in one pass over the vectors.
  constexpr std::size_t kRun = 16;
  const auto search = [&](std::size_t run) {
    const std::size_t from = run * kRun;
    // The last run may be short: with 35 tracks, run 2 covers 32 to 34.
    const std::size_t to = std::min(examined.size(), from + kRun);
    std::vector<std::vector<std::pair<std::string, double>>> heard;
    if (sound != nullptr) {
      std::vector<std::string> ids;
      for (std::size_t k = from; k < to; ++k) ids.push_back(examined[k]->id);
      // One list per id is expected back, in the order asked: heard[k - from] below depends on it.
      heard = sound->neighbours_of_each(ids, 3 * soundsuggest::NEIGHBOURS);
    }
    for (std::size_t k = from; k < to; ++k) {
      by_meta[k] = playlists::suggest(*examined[k], prepared);
      // With no sound index this slot stays empty, and the card is then decided on tags alone.
      if (sound != nullptr) by_sound[k] = soundsuggest::suggest_among(heard[k - from], library, sorting);
    }
  };
  // The division rounds up so that a partial run is not lost: 35 tracks give (35 + 15) / 16 = 3
  // runs, and no track gives none. The callback has no use for its second argument.
  tache::each_index((examined.size() + kRun - 1) / kRun, static_cast<std::size_t>(tache::coeurs()),
                    [&](std::size_t run, std::size_t) { search(run); });

  std::vector<Card> out;
  for (std::size_t k = 0; k < examined.size(); ++k) {
    const playlists::Track& track = *examined[k];
    const std::string& id = track.id;
    const playlists::Suggestion* meta =
        !by_meta[k].empty() && by_meta[k].front().share >= UNSORTED_MIN_SHARE ? &by_meta[k].front() : nullptr;
    const soundsuggest::SoundSuggestion* heard =
        !by_sound[k].empty() && by_sound[k].front().share >= UNSORTED_MIN_SHARE ? &by_sound[k].front() : nullptr;
    if (meta == nullptr && heard == nullptr) continue;
    // When both opinions are strong but name different playlists, the track gets no card. One
    // opinion alone is enough.
    if (meta != nullptr && heard != nullptr && meta->playlist_id != heard->playlist_id) continue;
    const std::string playlist = meta != nullptr ? meta->playlist_id : heard->playlist_id;
    std::vector<std::string> examples;
    const auto take = [&](const std::vector<std::string>& list) {
      // Takes at most two examples from each side and drops repeats: A, B from the tags and B, C
      // from the sound read as "A, B, C".
      for (std::size_t i = 0; i < list.size() && i < 2; ++i) {
        if (std::find(examples.begin(), examples.end(), list[i]) == examples.end()) examples.push_back(list[i]);
      }
    };
    if (meta != nullptr) take(meta->examples);
    if (heard != nullptr) take(heard->examples);
    std::string joined;
    for (const auto& e : examples) joined += (joined.empty() ? "" : ", ") + e;
    std::string reason;
    if (meta != nullptr && heard != nullptr) {
      reason = std::to_string(percent(meta->share)) + " % de ses voisins par les informations et " +
               std::to_string(percent(heard->share)) + " % par le son y sont rangés";
    } else if (meta != nullptr) {
      reason = std::to_string(percent(meta->share)) + " % de ses voisins (même style, tempo, énergie, époque) y sont rangés";
    } else {
      reason = std::to_string(percent(heard->share)) +
               " % des morceaux qui sonnent comme lui (empreinte Rekordbox) y sont rangés";
    }
    const std::string title = display_title(track) + " → « " + playlist_name(library, playlist) + " »";
    const std::string detail =
        "Dans aucune playlist de rangement. " + reason + (joined.empty() ? "" : " : " + joined) + ".";
    Card card = make_card("unsorted", {id, playlist}, title, detail,
                          ordered_json{{"type", "playlists"}, {"ops", {playlist_op("add", playlist, id)}}});
    card.track_ids = std::vector<std::string>{id};
    card.playlist_id = playlist;
    card.lines = 1;
    out.push_back(std::move(card));
    if (out.size() >= MAX_PER_RULE) break;
  }
  return out;
}

// Asks the pruning rules which members of each sorting playlist do not fit, then turns the
// clearest cases into removal cards. Playlists are visited by name, so the cap favours the first
// names.
std::vector<Card> outlier_advice(const Library& library, const Ids& sorting, const Ids& events, std::string_view today) {
  std::vector<Card> out;
  // One walk gathers the members of every sorting playlist, and the played set is made once.
  std::unordered_map<std::string, std::vector<const playlists::Track*>> members;
  for (const auto& [id, held] : library.memberships) {
    const auto* track = library.tracks.find(id);
    if (track == nullptr) continue;
    // Fresh for each track, so a playlist that lists the track twice gains it once while other
    // playlists still gain it too.
    std::unordered_set<std::string_view> seen;
    for (const auto& p : held) {
      if (sorting.count(p) != 0 && seen.insert(p).second) members[p].push_back(track);
    }
  }
  // Passed by address to each call of candidates_among below, so it has to live until the last
  // playlist is done.
  const auto played = pruning::played_ids(library);
  const PlaylistNames names(library);
  std::vector<std::pair<std::string, std::string>> ordered;
  for (const auto& id : sorting) ordered.emplace_back(names.of(id), id);
  // Two playlists with the same name keep the order in which `sorting` yields them.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, playlist] : ordered) {
    // A sorting playlist with no known track gets an empty list here from operator[], so no
    // separate test is made for it.
    const auto found = pruning::candidates_among(library, members[playlist], events, today, &played);
    // The limit applies to the candidates looked at, not the cards made: one skipped for too few
    // gaps still uses up a place. With a limit of 3, the fourth candidate is not read even if the
    // first three are skipped.
    for (std::size_t i = 0; i < found.size() && i < OUTLIERS_PER_PLAYLIST; ++i) {
      const auto& c = found[i];
      if (c.gaps < OUTLIER_MIN_GAPS) continue;
      std::string gaps;
      // The first two reasons are left out and the text starts at index 2, with " ; " between
      // entries. The order in which pruning fills `reasons` therefore matters here.
      for (std::size_t r = 2; r < c.reasons.size(); ++r) gaps += (r > 2 ? " ; " : "") + c.reasons[r];
      std::string detail = gaps + ". Jamais lu, dans la collection depuis longtemps";
      const std::int64_t n = c.other_playlists;
      detail += n > 0 ? ", encore dans " + std::to_string(n) + " autre" + (n > 1 ? "s" : "") + " playlist" +
                            (n > 1 ? "s" : "") + "."
                      : ".";
      Card card = make_card("outlier", {c.track.id, playlist},
                            display_title(library.tracks.at(c.track.id)) + " — sortir de « " + name + " » ?", detail,
                            ordered_json{{"type", "playlists"}, {"ops", {playlist_op("remove", playlist, c.track.id)}}});
      card.track_ids = std::vector<std::string>{c.track.id};
      card.playlist_id = playlist;
      card.lines = 1;
      out.push_back(std::move(card));
      // Returns rather than breaks, as a break would only leave the current playlist and let the
      // next one add more cards.
      if (out.size() >= MAX_PER_RULE) return out;
    }
  }
  return out;
}

// Suggests a genre for each track without one, in two stages: every sorting playlist settles on a
// main genre if it has one, then the playlists holding the track vote with one voice each.
std::vector<Card> genre_fill_advice(const Library& library, const Ids& sorting) {
  std::vector<Card> out;
  // Each sorting playlist's vote does not depend on the genre-less track asking: its own
  // genre is empty and never counts. The votes are made once, in one walk.
  std::unordered_map<std::string, std::vector<std::string>> tagged;
  for (const auto& [id, held] : library.memberships) {
    const auto* track = library.tracks.find(id);
    // Untagged tracks stay out of the count, so the share below is taken over tagged tracks, not
    // over the whole playlist.
    if (track == nullptr || track->genre.empty()) continue;
    for (const auto& p : held) {
      if (sorting.count(p) != 0) tagged[p].push_back(track->genre);
    }
  }
  std::unordered_map<std::string, std::optional<std::string>> vote;
  for (const auto& [playlist, genres] : tagged) {
    // Too few tagged tracks give no vote, as one or two genres would easily look like a majority.
    if (genres.size() < GENRE_MIN_TAGGED) continue;
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const auto& g : genres) {
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == g; });
      if (it == counts.end()) {
        counts.emplace_back(g, 1);
      } else {
        ++it->second;
      }
    }
    const auto lead = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;  // the first of the highest wins
    });
    // With 8 tracks out of 10 the share is 0.8, compared with GENRE_MAJORITY. A playlist under it
    // gets no entry in `vote` and stays silent later.
    if (static_cast<double>(lead->second) / static_cast<double>(genres.size()) >= GENRE_MAJORITY) vote[playlist] = lead->first;
  }
  // A track's sorting playlists are visited in the collection's playlist order.
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < library.playlists.size(); ++i) position.emplace(library.playlists[i].id, i);
  for (const auto& [id, track] : library.tracks) {
    if (!track.genre.empty()) continue;
    std::vector<std::string> places;
    for (const auto& p : held_by(library, id)) {
      // A playlist is taken once, even if it lists the track twice; otherwise it would vote twice.
      if (sorting.count(p) != 0 && std::find(places.begin(), places.end(), p) == places.end()) places.push_back(p);
    }
    const auto pos = [&](const std::string& p) {
      const auto it = position.find(p);
      // A playlist absent from library.playlists gets a position past the last one and so sorts to
      // the end.
      return it == position.end() ? library.playlists.size() : it->second;
    };
    std::stable_sort(places.begin(), places.end(), [&](const auto& a, const auto& b) { return pos(a) < pos(b); });
    std::vector<std::pair<std::string, int>> votes;
    for (const auto& p : places) {
      const auto it = vote.find(p);
      if (it == vote.end() || !it->second) continue;
      auto v = std::find_if(votes.begin(), votes.end(), [&](const auto& e) { return e.first == *it->second; });
      if (v == votes.end()) {
        votes.emplace_back(*it->second, 1);
      } else {
        ++v->second;
      }
    }
    if (votes.empty()) continue;
    // max_element returns the first of equal maxima, and `votes` is filled in the order of
    // `places`. With one voice for each of two genres, the genre of the playlist that comes first
    // in the collection wins.
    const std::string genre =
        std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    // `places` has an entry here, since a vote can only come from one of its playlists.
    const std::string detail = "Sans style. Dans « " + playlist_name(library, places.front()) + " »" +
                               (places.size() > 1 ? " et d’autres" : "") + ", plus de " +
                               std::to_string(percent(GENRE_MAJORITY)) + " % des morceaux étiquetés sont en « " + genre +
                               " ».";
    Card card = make_card("genre_fill", {id, genre}, display_title(track) + " : style « " + genre + " » ?", detail,
                          ordered_json{{"type", "informations"},
                                       {"changes", {{{"track", id}, {"field", "genre"}, {"expected", ""}, {"value", genre}}}}});
    card.track_ids = std::vector<std::string>{id};
    card.lines = 1;
    out.push_back(std::move(card));
    if (out.size() >= MAX_PER_RULE) break;
  }
  return out;
}

// Finds pairs of sorting playlists that hold largely the same tracks and proposes to pour the
// smaller into the bigger. Memberships become numbers, numbers become pair keys, and sorted keys
// give the shared counts.
std::vector<Card> twins_advice(const Library& library, const Ids& sorting) {
  std::vector<Card> out;
  // Every playlist met is numbered once, sorting or not, so that each membership costs one
  // look-up; every later step works on numbers.
  std::unordered_map<std::string_view, std::size_t> number;
  std::vector<std::string_view> names;
  std::vector<char> is_sorting;
  std::vector<std::vector<const std::string*>> contents;
  std::vector<std::vector<std::size_t>> held_numbers;
  held_numbers.reserve(library.memberships.size());
  for (const auto& [id, held] : library.memberships) {
    std::vector<std::size_t> at;
    for (const auto& p : held) {
      auto it = number.find(p);
      if (it == number.end()) {
        it = number.emplace(std::string_view(p), names.size()).first;
        names.push_back(p);
        is_sorting.push_back(sorting.count(p) != 0 ? 1 : 0);
        contents.emplace_back();
      }
      const std::size_t n = it->second;
      // The search in `at` keeps a repeated membership from counting twice, in `contents` as well
      // as in the pairs built later.
      if (is_sorting[n] != 0 && std::find(at.begin(), at.end(), n) == at.end()) {
        at.push_back(n);
        // Holds the address of the id inside library.memberships, not a copy, so these pointers
        // are good only while the library is unchanged.
        contents[n].push_back(&id);
      }
    }
    held_numbers.push_back(std::move(at));
  }
  // The kept playlists in code-point order of their ids, as a std::set walks them.
  std::vector<std::size_t> kept;
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (contents[n].size() >= TWIN_MIN) kept.push_back(n);
  }
  std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  // SIZE_MAX marks a playlist that was not kept. The others get their place in the id order, and
  // the pairs below are made of these ranks.
  std::vector<std::size_t> rank(names.size(), SIZE_MAX);
  for (std::size_t r = 0; r < kept.size(); ++r) rank[kept[r]] = r;
  std::vector<std::string> ordered;
  ordered.reserve(kept.size());
  for (std::size_t n : kept) ordered.emplace_back(names[n]);
  // Shared tracks are counted through the tracks themselves: only pairs that share one are
  // met. A pair is one 64-bit key; sorting the keys counts them in the pairs' order.
  std::vector<std::uint64_t> keys;
  for (const auto& numbers : held_numbers) {
    std::vector<std::size_t> at;
    for (std::size_t n : numbers) {
      if (rank[n] != SIZE_MAX) at.push_back(rank[n]);
    }
    std::sort(at.begin(), at.end());
    for (std::size_t a = 0; a < at.size(); ++a) {
      // The ranks are distinct and sorted, so the lower one is always in the high half and each
      // pair has a single form: ranks 2 and 5 give 2 << 32 | 5. This needs fewer than 2^32 kept
      // playlists.
      for (std::size_t b = a + 1; b < at.size(); ++b) keys.push_back(static_cast<std::uint64_t>(at[a]) << 32 | at[b]);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::size_t>> common;
  // Equal keys now stand side by side, and the length of each run is the number of shared tracks.
  // Two keys for (0, 1) and then one for (0, 3) give counts of 2 and 1.
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    common.push_back({{static_cast<std::size_t>(keys[i] >> 32), static_cast<std::size_t>(keys[i] & 0xffffffffu)}, j - i});
    i = j;
  }
  const auto members = [&](const std::string& playlist) -> const std::vector<const std::string*>& {
    return contents[number.at(playlist)];
  };
  for (const auto& [pair, shared] : common) {
    const auto& first = ordered[pair.first];
    const auto& second = ordered[pair.second];
    const auto& a = members(first);
    const auto& b = members(second);
    // Shared tracks over the union of both lists, where the subtraction stops them counting twice.
    // Playlists of 10 and 12 tracks with 8 in common give 8 / 14, about 0.57. The union cannot be
    // empty, as each pair shares at least one track.
    const double share = static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
    if (share < TWIN_SHARE) continue;
    // At equal size the first in id order counts as the smaller, and so is the one to be deleted.
    const bool first_smaller = a.size() <= b.size();
    const std::string& smaller = first_smaller ? first : second;
    const std::string& bigger = first_smaller ? second : first;
    std::unordered_set<std::string_view> in_bigger;
    for (const std::string* t : members(bigger)) in_bigger.insert(*t);
    std::vector<std::string> missing;
    for (const std::string* t : members(smaller)) {
      if (in_bigger.count(*t) == 0) missing.push_back(*t);
    }
    // Sorted by id, so the operations do not depend on the order of the memberships.
    std::sort(missing.begin(), missing.end());
    // Made as an array from the start: a default ordered_json is null, and would stay so when
    // nothing is missing from the bigger playlist.
    ordered_json ops = ordered_json::array();
    for (const auto& t : missing) ops.push_back(playlist_op("add", bigger, t));
    // The tracks to add before the smaller playlist goes. It is 0 when the bigger one already
    // holds them all; the action then has no operation left but the deletion in then_delete.
    const auto n = static_cast<std::int64_t>(missing.size());
    const std::string title = "« " + playlist_name(library, smaller) + " » et « " + playlist_name(library, bigger) +
                              " » se recouvrent à " + std::to_string(percent(share)) + " %";
    const std::string detail = std::to_string(shared) + " morceaux en commun. Fusionner la plus petite dans la plus grande (" +
                               std::to_string(n) + " ajout" + (n == 1 ? "" : "s") + "), puis la supprimer.";
    Card card = make_card("twins", {first, second}, title, detail,
                          ordered_json{{"type", "playlists"}, {"ops", ops}, {"then_delete", smaller}});
    // The card is attached to the playlist that would disappear, not to the one that grows.
    card.playlist_id = smaller;
    card.lines = n;
    out.push_back(std::move(card));
    if (out.size() >= MAX_PER_RULE) break;
  }
  return out;
}

}  // namespace tessera::advisor
