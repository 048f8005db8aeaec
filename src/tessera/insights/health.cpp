/*
 * Runs a fixed list of checks over every track and turns the result into summary cards and pages
 * of rows. checks_for holds the texts and the order, RULES holds the predicates, and the two are
 * joined by check id. checkup gathers the facts of each track once, applies every rule to them and
 * stores only track ids; summary and page later read those lists through Checkup::of. Since a
 * Checkup keeps no track data, page needs the same library again to fill its rows.
 */
#include "tessera/insights/health.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "base/platform_words.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/core/edition.hpp"

namespace tessera::health {

namespace {

using rekordbox::FileInfo;
using rekordbox::Library;

// A track without a recorded path gives an empty string, which checkup reads as "no path" rather
// than as a missing file.
std::string path_of(const Library& library, std::string_view id) {
  const std::string* p = library.paths.find(id);
  return p ? *p : std::string();
}

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last dot ends the stem only when it has text on both sides: "a.b.mp3" gives "a.b", while
// ".mp3" and "track." come back whole.
std::string stem_of(const Library& library, std::string_view id) {
  const std::string name = file_name(path_of(library, id));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

// A track without file information gets a default FileInfo, so callers need no null check.
FileInfo file_of(const Library& library, std::string_view id) {
  const FileInfo* f = library.files.find(id);
  return f ? *f : FileInfo{};
}

// Hands the file stem to the cleaner along with the tags, so an artist can be read from the file
// name when the title holds none. The id must be in library.tracks.
cleaner::Proposal proposal(const Library& library, std::string_view id) {
  const auto& track = library.tracks.at(id);
  return cleaner::propose(track.artist, track.title, stem_of(library, id));
}

// What the checks read of one track.
struct Facts {
  // Refers to the library's own track, so a Facts must not outlive the snapshot; checkup builds
  // one per loop turn.
  const playlists::Track& track;
  bool missing = false;
  // True for whatever extension is not listed as lossless, including a file name without an
  // extension.
  bool lossy = false;
  std::int64_t bitrate = 0;
  bool in_playlist = false;
  bool in_sorting = false;
};

bool blank(const std::string& s) { return base::text::strip(s).empty(); }

// Each check id with its own rule, so that a check added or moved keeps its rule.
struct Rule {
  std::string_view id;
  // A plain function pointer is enough because the lambdas capture nothing, and it lets the table
  // be constexpr.
  bool (*flags)(const Facts&);
};
// The two quality rules exclude each other: a lossy file with bitrate 0 is unknown, one at 255 is
// low, and one at 256 is neither. Other rules are independent, so a track can appear under several
// checks.
constexpr Rule RULES[] = {
    {"missing", [](const Facts& f) { return f.missing; }},
    {"low_quality", [](const Facts& f) { return f.lossy && f.bitrate > 0 && f.bitrate < LOW_BITRATE_KBPS; }},
    {"unknown_quality", [](const Facts& f) { return f.lossy && f.bitrate == 0; }},
    {"no_energy", [](const Facts& f) { return f.track.energy == 0; }},
    {"no_key", [](const Facts& f) { return blank(f.track.key); }},
    {"no_genre", [](const Facts& f) { return blank(f.track.genre); }},
    {"no_artist", [](const Facts& f) { return blank(f.track.artist); }},
    {"no_playlist", [](const Facts& f) { return !f.in_playlist; }},
    {"no_sorting", [](const Facts& f) { return !f.in_sorting; }},
};

const Rule& rule_of(std::string_view check_id) {
  for (const auto& r : RULES) {
    if (r.id == check_id) return r;
  }
  // A check listed in checks_for without an entry in RULES stops the first checkup here instead of
  // showing a count of zero.
  throw std::logic_error("health check without a rule: " + std::string(check_id));
}

}  // namespace

// Both editions return the same ids in the same order; only the no_energy and no_key texts differ.
// Keep it so, because checkup and CHECK_IDS read the ids from the non-public list while summary
// uses the running edition's.
std::vector<Check> checks_for(bool publique) {
  return {
      {"missing", "Fichiers introuvables sur le disque",
       "Rekordbox connaît ces morceaux mais leur fichier n'est plus à l'endroit attendu : ils ne se chargeront pas sur "
       "les platines. Fichier déplacé, renommé, supprimé, ou disque externe non branché. À relier dans Rekordbox "
       "(Fichier > Afficher tous les fichiers manquants)."},
      {"low_quality", "Qualité faible (moins de " + std::to_string(LOW_BITRATE_KBPS) + " kbit/s)",
       "Fichiers compressés à faible débit : la différence s'entend sur une sono de club. À remplacer par une meilleure "
       "version quand le morceau compte pour toi. Le débit est celui que Rekordbox a relevé."},
      {"unknown_quality", "Qualité inconnue",
       "Rekordbox n'a pas relevé le débit de ces fichiers compressés (souvent des morceaux jamais analysés) : impossible "
       "de dire s'ils sont bons. Les analyser dans Rekordbox fait apparaître le débit."},
      publique
          ? Check{"no_energy", "Sans intensité",
                  "Sans intensité, ces morceaux pèsent moins dans les suggestions de playlist et dans l'ordre d'un set. "
                  "« Mesurer l'intensité » (Ma collection › Outils) la mesure sur " TESSERA_THIS_COMPUTER ", puis l'écrit dans rekordbox "
                  "par un lot que tu valides."}
          : Check{"no_energy", "Sans énergie Mixed In Key",
                  "Sans niveau d'énergie, ces morceaux pèsent moins dans les suggestions de playlist. Mixed In Key "
                  "écrit l'énergie dans le commentaire des morceaux déjà dans Rekordbox : l'application ne les lui "
                  "envoie pas elle-même, pour ne pas modifier tes fichiers à ta place. Glisse-les dans Mixed In Key, "
                  "puis recharge leurs étiquettes dans Rekordbox."},
      {"no_key", "Sans tonalité",
       std::string("Sans tonalité, pas de mix harmonique possible avec ces morceaux. Les analyser dans Rekordbox ") +
           (publique ? "la renseigne." : "(ou Mixed In Key) la renseigne.")},
      {"no_genre", "Sans style",
       "Le style est l'information qui compte le plus pour suggérer une playlist de rangement, et pour retrouver un "
       "morceau en soirée. À compléter dans Rekordbox."},
      {"no_artist", "Sans artiste",
       "Sans artiste, un morceau est introuvable par la recherche de Rekordbox et se confond avec ses autres versions. "
       "Quand le titre ou le nom du fichier est écrit « Artiste - Titre », l'artiste probable est indiqué : il reste à "
       "le saisir dans Rekordbox."},
      {"no_playlist", "Dans aucune playlist",
       "Ces morceaux ne sont dans aucune playlist de Rekordbox : en soirée, on ne tombe dessus que par la recherche."},
      {"no_sorting", "Dans aucune playlist de rangement",
       "Ces morceaux ne sont dans aucune de tes playlists par style (ils peuvent être dans une playlist d'évènement ou à "
       "trier). « Ranger en playlists » propose où les ranger."},
  };
}

const std::vector<Check>& CHECKS() {
  static const std::vector<Check> checks = checks_for(edition::PUBLIQUE());
  return checks;
}

const std::set<std::string>& CHECK_IDS() {
  static const std::set<std::string> ids = [] {
    std::set<std::string> out;
    for (const auto& c : checks_for(false)) out.insert(c.id);
    return out;
  }();
  return ids;
}

const std::vector<std::string>& Checkup::of(std::string_view check_id) const {
  for (const auto& [id, tracks] : found) {
    if (id == check_id) return tracks;
  }
  // An unknown id gets a reference to a static empty list, so the caller's reference stays valid.
  // A reference to a found list lasts only as long as the Checkup.
  static const std::vector<std::string> none;
  return none;
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing, so one unreadable
  // path does not end the whole checkup.
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

std::string extension(const Library& library, std::string_view track_id) {
  const std::string name = file_name(path_of(library, track_id));
  const auto dot = name.rfind('.');
  // Same dot rule as stem_of, so a name is split the same way by both. Lower-casing lets ".AIFF"
  // match the lower-case entries of LOSSLESS_EXTENSIONS.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return base::text::lower(name.substr(dot));
}

// Fixes the track order first, then appends ids to the lists in that order, so each list starts
// out with the most played tracks first. `exists` is called once for each track that has a path.
Checkup checkup(const Library& library, const std::set<std::string>& sorting, const Exists& exists) {
  std::unordered_set<std::string> real;
  for (const auto& p : library.playlists) {
    if (!p.is_folder) real.insert(p.id);
  }
  std::vector<std::tuple<std::int64_t, std::string, std::string>> keyed;
  keyed.reserve(library.tracks.size());
  // Plays are negated to sort descending, then title and id sort ascending. The id settles ties,
  // so the result does not depend on the library's iteration order.
  for (const auto& [id, track] : library.tracks) keyed.emplace_back(-file_of(library, id).plays, base::text::casefold(track.title), id);
  std::sort(keyed.begin(), keyed.end());

  Checkup out;
  // Runs parallel to out.found: rules[i] fills out.found[i], which is why both are filled in the
  // same loop.
  std::vector<const Rule*> rules;
  for (const auto& c : checks_for(false)) {
    out.found.emplace_back(c.id, std::vector<std::string>{});
    rules.push_back(&rule_of(c.id));
  }
  for (const auto& entry : keyed) {
    const std::string& id = std::get<2>(entry);
    const std::string path = path_of(library, id);
    const auto* held = library.memberships.find(id);
    // False for a track with no memberships at all, so such a track is flagged by both no_playlist
    // and no_sorting.
    const auto any_in = [&](const auto& ids) {
      return held != nullptr && std::any_of(held->begin(), held->end(), [&](const std::string& p) { return ids.count(p) != 0; });
    };
    // Values are given by position and must follow the field order of Facts. A track with an empty
    // path is not counted as missing, and the disk is not asked about it.
    const Facts facts{library.tracks.at(id),
                      !path.empty() && !exists(path),
                      LOSSLESS_EXTENSIONS.count(extension(library, id)) == 0,
                      file_of(library, id).bitrate,
                      any_in(real),
                      any_in(sorting)};
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i]->flags(facts)) out.found[i].second.push_back(id);
    }
  }
  // The result is dereferenced without a test, so "no_artist" must remain among the ids of
  // checks_for.
  auto& nameless = std::find_if(out.found.begin(), out.found.end(), [](const auto& f) { return f.first == "no_artist"; })->second;
  for (const auto& id : nameless) {
    if (!proposal(library, id).artist.empty()) out.recoverable.insert(id);
  }
  // Brings the tracks with a readable artist to the front and keeps the play order within both
  // halves: A, B, C with only B recoverable becomes B, A, C.
  std::stable_partition(nameless.begin(), nameless.end(), [&](const std::string& id) { return out.recoverable.count(id) != 0; });
  return out;
}

std::vector<SummaryCard> summary(const Checkup& report) {
  std::vector<SummaryCard> out;
  for (const auto& c : CHECKS()) {
    // Counts are looked up by id, not by position, so the cards take the order and texts of the
    // running edition.
    SummaryCard card{c.id, c.label, c.why, static_cast<std::int64_t>(report.of(c.id).size())};
    if (c.id == "no_artist") card.recoverable = static_cast<std::int64_t>(report.recoverable.size());
    out.push_back(std::move(card));
  }
  return out;
}

// An unknown check id gives an empty page with total 0 rather than an error.
Page page(const Library& library, const Checkup& report, const std::string& check_id, std::int64_t offset) {
  const auto& ids = report.of(check_id);
  Page out{check_id, static_cast<std::int64_t>(ids.size()), offset, static_cast<std::int64_t>(PAGE_SIZE), {}};
  const auto& missing = report.of("missing");
  // Leaves folders out, so a membership in one adds no name to the row.
  std::unordered_map<std::string, const rekordbox::Playlist*> plain;
  for (const auto& p : library.playlists) {
    if (!p.is_folder) plain.emplace(p.id, &p);
  }
  // A negative offset or one past the end gives no rows. With 450 tracks and offset 400, the page
  // holds rows 400 to 449.
  for (std::int64_t i = offset; i >= 0 && i < out.total && i < offset + out.page_size; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i)];
    const auto& track = library.tracks.at(id);
    const FileInfo info = file_of(library, id);
    Row row{id, track.title, track.artist, info.plays, info.bitrate, extension(library, id), {}, false};
    // Drops the leading dot, so ".mp3" is shown as "mp3".
    if (!row.format.empty()) row.format.erase(0, 1);
    if (const auto* held = library.memberships.find(id)) {
      for (const auto& p : *held) {
        if (const auto it = plain.find(p); it != plain.end()) row.playlists.push_back(it->second->name);
      }
    }
    std::sort(row.playlists.begin(), row.playlists.end());
    // Relies on the missing list made at checkup time, not on a new look at the disk, so a file
    // moved since then still counts as playable.
    row.playable = library.paths.contains(id) && std::find(missing.begin(), missing.end(), id) == missing.end();
    if (report.recoverable.count(id) != 0) {
      // Computed again because the Checkup keeps only the ids of recoverable tracks, not the
      // artist that was read.
      const auto p = proposal(library, id);
      row.proposed = std::pair{p.artist, p.title};
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tessera::health
