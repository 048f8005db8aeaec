// The rules on whole playlists (empty, names, big) and on the tracks inside the sorting
// playlists (quality, fields, stale).
#include <algorithm>
#include <unordered_map>

#include "base/blanks.hpp"
#include "base/text.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/insights/advisor.hpp"

namespace tessera::advisor {

namespace {

using nlohmann::ordered_json;
using rekordbox::FileInfo;

// A track without an entry in library.files gets a default-built FileInfo, so the rules below read
// its fields with no null test. The result is a copy.
FileInfo file_of(const Library& library, std::string_view id) {
  const FileInfo* f = library.files.find(id);
  return f ? *f : FileInfo{};
}

// Builds the action that opens a playlist with a quick filter. big_advice passes a blank `quick`,
// while the track rules pass the name of the filter that matches their card.
ordered_json filter_action(const std::string& playlist, std::string_view quick) {
  return ordered_json{{"type", "filter"}, {"playlist", playlist}, {"quick", quick}};
}

// Caps the ids a card carries. Taking the smaller of the two sizes keeps the end iterator inside
// the list when it holds fewer than MAX_TRACK_IDS.
std::vector<std::string> first_ids(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), MAX_TRACK_IDS))};
}

// The groups of per_playlist in the order of their names (plain code points, stable), each
// tested by `card_for`; at most MAX_PER_RULE cards.
template <class CardFor>
std::vector<Card> per_playlist_rule(const Library& library, const Ids& sorting, CardFor card_for) {
  // The groups stay where they are; `named` holds each group's name and index. Sorting it moves
  // small pairs rather than long id lists, and playlists with the same name keep the order
  // per_playlist gave them.
  auto groups = per_playlist(library, sorting);
  const PlaylistNames names(library);
  std::vector<std::pair<std::string, std::size_t>> named;
  for (std::size_t i = 0; i < groups.size(); ++i) named.emplace_back(names.of(groups[i].first), i);
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Card> out;
  for (const auto& [name, i] : named) {
    // A rule declines a playlist by returning nullopt, which does not count towards the cap. The
    // walk goes on until enough cards are made or the groups run out.
    if (auto card = card_for(groups[i].first, name, groups[i].second)) out.push_back(std::move(*card));
    if (out.size() >= MAX_PER_RULE) break;
  }
  return out;
}

}  // namespace

// Turns the track-to-playlists map round into one list of track ids per sorting playlist.
// Playlists come in the order they are first met, tracks in the order of library.memberships. A
// sorting playlist without a track is absent, so no group returned is empty.
std::vector<std::pair<std::string, std::vector<std::string>>> per_playlist(const Library& library, const Ids& sorting) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // Each playlist id met is looked up in `sorting` once: its place in `out`, or none.
  constexpr std::size_t kNotSorting = static_cast<std::size_t>(-1);
  // The keys are views of the strings inside library.memberships, which must not change while this
  // map is in use.
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const auto& [id, held] : library.memberships) {
    for (const auto& p : held) {
      const auto [it, fresh] = slot.try_emplace(p, kNotSorting);
      // The slot is made together with its first entry, since the same pass goes on to push the
      // track id. A playlist outside `sorting` keeps kNotSorting, and later meetings skip it
      // without another look in `sorting`.
      if (fresh && sorting.count(p) != 0) {
        it->second = out.size();
        out.emplace_back(p, std::vector<std::string>{});
      }
      if (it->second == kNotSorting) continue;
      auto& list = out[it->second].second;
      // The walk handles one track at a time, so a playlist that lists the same track twice finds
      // that id at the end of its list. Looking at the last entry is enough to count it once.
      if (list.empty() || list.back() != id) list.push_back(id);
    }
  }
  return out;
}

// Walks library.playlists and relies on their stored count, because a playlist with no track would
// never show up in per_playlist.
std::vector<Card> empty_advice(const Library& library, const Ids& events) {
  std::vector<Card> out;
  for (const auto& p : library.playlists) {
    // A count equal to NEARLY_EMPTY still earns a card. Folders, event playlists and the two fixed
    // ids are passed over whatever their count, so none of them is ever offered for deletion.
    if (p.is_folder || events.count(p.id) != 0 || p.count > NEARLY_EMPTY || p.id == "100000" || p.id == "200000") continue;
    Card card = make_card("empty", {p.id},
                          "« " + p.name + " » : " + std::to_string(p.count) + " morceau" + (p.count > 1 ? "x" : ""),
                          "Playlist vide ou presque : la supprimer, ou la remplir.",
                          ordered_json{{"type", "tree_delete"}, {"playlist", p.id}});
    card.playlist_id = p.id;
    card.lines = 1;
    out.push_back(std::move(card));
    if (out.size() >= MAX_PER_RULE) break;
  }
  return out;
}

// Offers a rename when collapsing the blanks changes the name. Folders are included here, unlike
// in empty_advice.
std::vector<Card> names_advice(const Library& library, const Ids& events) {
  std::vector<Card> out;
  for (const auto& p : library.playlists) {
    const std::string cleaned = base::text::collapse_blanks(p.name);
    // A name made of nothing but blanks collapses to nothing and is left alone, as the rename
    // would have no name to give. The action carries the present name as expected_name next to the
    // new one.
    if (cleaned == p.name || cleaned.empty() || events.count(p.id) != 0) continue;
    Card card = make_card(
        "names", {p.id}, "« " + p.name + " » → « " + cleaned + " »", "Espaces en trop dans le nom.",
        ordered_json{{"type", "tree"},
                     {"ops", {{{"op", "rename"}, {"playlist", p.id}, {"expected_name", p.name}, {"name", cleaned}}}}});
    card.playlist_id = p.id;
    card.lines = 1;
    out.push_back(std::move(card));
    if (out.size() >= MAX_PER_RULE) break;
  }
  return out;
}

std::vector<Card> big_advice(const Library& library, const Ids& sorting) {
  std::vector<Card> out;
  for (const auto& p : library.playlists) {
    // The limit itself is still accepted: a card needs at least BIG_PLAYLIST + 1 tracks by the
    // playlist's stored count.
    if (sorting.count(p.id) == 0 || p.count <= BIG_PLAYLIST) continue;
    Card card = make_card("big", {p.id}, "« " + p.name + " » : " + std::to_string(p.count) + " morceaux",
                          "Au-delà de " + std::to_string(BIG_PLAYLIST) +
                              ", on ne retrouve plus rien en soirée. Scinder par énergie (chauffe / plein / pic) ou par "
                              "époque, en gardant celle-ci comme réserve.",
                          filter_action(p.id, ""));
    card.playlist_id = p.id;
    // The action here is a filter, not an edit, so the card counts no lines; the delete and rename
    // cards above count one.
    card.lines = 0;
    out.push_back(std::move(card));
    if (out.size() >= MAX_PER_RULE) break;
  }
  return out;
}

// Collects the tracks whose known bitrate is under LOW_BITRATE and whose file ending is not in
// LOSSLESS. One such track is enough for a card.
std::vector<Card> quality_advice(const Library& library, const Ids& sorting) {
  return per_playlist_rule(library, sorting, [&](const std::string& playlist, const std::string& name,
                                                 const std::vector<std::string>& ids) -> std::optional<Card> {
    std::vector<std::string> low;
    for (const auto& id : ids) {
      const std::int64_t bitrate = file_of(library, id).bitrate;
      const std::string* path = library.paths.find(id);
      const std::string lowered = base::text::lower(path ? *path : std::string());
      const bool lossless = std::any_of(LOSSLESS.begin(), LOSSLESS.end(), [&](const std::string& end) {
        // The length test must come first. With a path of 3 characters and an ending of 5, the
        // unsigned subtraction would wrap round and compare would throw out_of_range.
        return lowered.size() >= end.size() && lowered.compare(lowered.size() - end.size(), end.size(), end) == 0;
      });
      // A bitrate of 0 is treated as unknown rather than low, so the track is not reported.
      if (bitrate > 0 && bitrate < LOW_BITRATE && !lossless) low.push_back(id);
    }
    if (low.empty()) return std::nullopt;
    const auto n = static_cast<std::int64_t>(low.size());
    Card card = make_card("quality", {playlist},
                          "« " + name + " » : " + std::to_string(n) + " morceau" + (n > 1 ? "x" : "") + " sous 320 kbit/s",
                          std::to_string(n) + " sur " + std::to_string(ids.size()) +
                              ". Sur une grosse sono, la compression s'entend : à remplacer par une meilleure version.",
                          filter_action(playlist, "low_quality"));
    card.playlist_id = playlist;
    card.track_ids = first_ids(low);
    card.lines = 0;
    return card;
  });
}

// Takes the edition from the running program; the overload below takes it as an argument and does
// the work.
std::vector<Card> fields_advice(const Library& library, const Ids& sorting) {
  return fields_advice(library, sorting, edition::PUBLIQUE());
}

std::vector<Card> fields_advice(const Library& library, const Ids& sorting, bool publique) {
  struct Kind {
    std::string_view quick;
    std::string_view label;
  };
  // The order is shared with `gaps` below: index 0 is genre, 1 year, 2 energy, 3 key. Changing one
  // without the other would pair a count with the wrong label and filter.
  static constexpr Kind kKinds[] = {
      {"no_genre", "sans style"}, {"no_year", "sans année"}, {"no_energy", "sans énergie"}, {"no_key", "sans tonalité"}};
  return per_playlist_rule(library, sorting, [&](const std::string& playlist, const std::string& name,
                                                 const std::vector<std::string>& ids) -> std::optional<Card> {
    std::vector<std::vector<std::string>> gaps(4);
    for (const auto& id : ids) {
      // Each member id is expected to be in library.tracks, as per_playlist does not check it.
      const auto& t = library.tracks.at(id);
      if (t.genre.empty()) gaps[0].push_back(id);
      if (t.year == 0) gaps[1].push_back(id);
      if (t.energy == 0) gaps[2].push_back(id);
      if (t.key.empty()) gaps[3].push_back(id);
    }
    std::size_t worst = 0;
    for (std::size_t k = 1; k < 4; ++k) {
      // The strict comparison lets the earlier kind win a tie: with 5 tracks lacking a year and 5
      // lacking a key, the year is kept.
      if (gaps[k].size() > gaps[worst].size()) worst = k;
    }
    // A tenth of the playlist, rounded down, but at least 3. With 25 tracks the division gives 2
    // and the floor makes it 3; with 87 tracks 8 are needed. Only the largest gap has to reach
    // this.
    const std::size_t needed = std::max<std::size_t>(3, ids.size() / 10);
    if (gaps[worst].empty() || gaps[worst].size() < needed) return std::nullopt;
    std::string parts;
    for (std::size_t k = 0; k < 4; ++k) {
      // The title lists every kind with a gap, even those under the threshold, while the filter
      // and the track ids follow the largest one alone.
      if (!gaps[k].empty()) parts += (parts.empty() ? "" : ", ") + std::to_string(gaps[k].size()) + " " + std::string(kKinds[k].label);
    }
    std::string detail =
        "Sans ces champs, les filtres, les conseils et le juge travaillent à l'aveugle. « Modifier… » corrige une "
        "sélection d'un coup ;";
    detail += publique ? " « Mesurer l'intensité » la complète." : " Mixed In Key fournit tonalité et énergie.";
    Card card = make_card("fields", {playlist}, "« " + name + " » : " + parts, detail,
                          filter_action(playlist, kKinds[worst].quick));
    card.playlist_id = playlist;
    card.track_ids = first_ids(gaps[worst]);
    card.lines = 0;
    return card;
  });
}

std::vector<Card> stale_advice(const Library& library, const Ids& sorting) {
  return per_playlist_rule(library, sorting, [&](const std::string& playlist, const std::string& name,
                                                 const std::vector<std::string>& ids) -> std::optional<Card> {
    // Small playlists are left out, since a few unplayed tracks would already make a large share
    // of them.
    if (ids.size() < TWIN_MIN) return std::nullopt;
    std::vector<std::string> never;
    for (const auto& id : ids) {
      if (file_of(library, id).plays == 0) never.push_back(id);
    }
    // With 40 tracks of which 30 have no plays, the share is 0.75. A share equal to STALE_SHARE
    // still makes a card.
    const double share = static_cast<double>(never.size()) / static_cast<double>(ids.size());
    if (share < STALE_SHARE) return std::nullopt;
    Card card = make_card("stale", {playlist}, "« " + name + " » : " + std::to_string(percent(share)) + " % jamais lus",
                          std::to_string(never.size()) + " morceaux sur " + std::to_string(ids.size()) +
                              " n'ont jamais été lus par Rekordbox. Une playlist que l'on ne joue pas : à élaguer, à "
                              "fusionner, ou à redécouvrir à l'écoute.",
                          filter_action(playlist, "never_played"));
    card.playlist_id = playlist;
    card.track_ids = first_ids(never);
    card.lines = 0;
    return card;
  });
}

}  // namespace tessera::advisor
