/*
 * Decides which playlists start ticked as filing targets and gives a reason for those that do not.
 * pre_cocher builds one id index over the library, then puts each non-folder playlist through
 * cheap tests first and, when those pass, through three name patterns tried on its folders and its
 * own name. The folder walk in path_in serves both this check and chemin. Each pattern is compiled
 * on first use and kept.
 */
#include "tessera/filing/rangement.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "tessera/cleaner/cleaner_regex.hpp"
#include "base/regex.hpp"

namespace tessera::rangement {
namespace {

// Longest folder path gathered, so that a chain of parent ids that loops still ends.
constexpr std::size_t kMaxDepth = 20;

// French and English month names with and without accents, then their short forms.
constexpr std::string_view kMonths =
    "janvier|fevrier|février|mars|avril|mai|juin|juillet|aout|août|septembre|octobre|novembre|decembre|"
    "décembre|january|february|march|april|may|june|july|august|september|october|november|december|"
    "jan|feb|fev|fév|mar|apr|avr|jun|jul|juil|aug|sep|sept|oct|nov|dec|déc";

// The patterns are written as Python str patterns; cleaner::compile gives \s Python's set.
const base::Regex& archive_re() {
  // The outer \b pair makes only whole words count: "Old tracks" matches, "Gold" does not. Each
  // literal but the last ends with a bar because the pieces are joined into one pattern.
  static const base::Regex re = cleaner::compile(
      R"(\b(?:archives?|old|anciens?|ancienne?s?|backup|sauvegardes?|[àa]\s*trier|todo|inbox|temp|tmp|divers|)"
      R"(misc|corbeille|trash|poubelle|export|usb|rekordbox\s*xml|lexicon|imported|import[ée]s?|unsorted)\b)",
      true);
  return re;
}

const base::Regex& party_re() {
  static const base::Regex re = cleaner::compile(
      R"(\b(?:soir[ée]e?s?|party|parties|f[êe]tes?|mariages?|wedding|anniv\w*|birthday|bday|events?|)"
      R"([ée]v[èe]nements?|gigs?|club\s*night|r[ée]sidence|bapt[êe]me|bar\s*mitzvah|private|priv[ée]e?|)"
      R"(warm\s*up|after|closing|opening|live|history|historique|setlist)\b)",
      true);
  return re;
}

const base::Regex& date_re() {
  // The month names sit inside the group closed by the last literal, so the word boundary covers
  // them too: "mai 2021" matches, "Maison" does not. "12/05" and "12-05-2023" match through the
  // middle branch.
  static const base::Regex re = cleaner::compile(
      std::string(R"(\b(?:19|20)\d\d\b|\b\d{1,2}[./-]\d{1,2}(?:[./-]\d{2,4})?\b|\b(?:)") + std::string(kMonths) +
          ")\\b",
      true);
  return re;
}

std::vector<std::string> path_in(const rekordbox::PlaylistIndex& index, std::string_view playlist_id) {
  std::vector<std::string> names;
  const rekordbox::Playlist* playlist = index.find(playlist_id);
  if (playlist == nullptr) return names;
  // Climbs from the parent, nearest folder first, until an id has no record or kMaxDepth names are
  // held; the reversal below then puts the outermost first.
  for (const rekordbox::Playlist* node = index.find(playlist->parent_id);
       node != nullptr && names.size() < kMaxDepth; node = index.find(node->parent_id)) {
    names.push_back(node->name);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

}  // namespace

std::string raison_exclusion(std::string_view nom) {
  if (nom.empty()) return {};
  // The order settles names that fit several patterns: "Soirée 2019" gives "soirée", not "date".
  if (archive_re().contains(nom)) return "archive";
  if (party_re().contains(nom)) return "soirée";
  if (date_re().contains(nom)) return "date";
  return {};
}

std::vector<std::string> chemin(const rekordbox::Library& library, std::string_view playlist_id) {
  return path_in(rekordbox::PlaylistIndex(library), playlist_id);
}

base::OrderedMap<PreSelection> pre_cocher(const rekordbox::Library& library, const std::set<std::string>& events,
                                    const std::vector<std::string>& dossiers_ecartes) {
  const rekordbox::PlaylistIndex index(library);
  const std::unordered_set<std::string_view> set_aside(dossiers_ecartes.begin(), dossiers_ecartes.end());
  const std::string small_reason = "< " + std::to_string(PETITE) + " morceaux";

  base::OrderedMap<PreSelection> resultat;
  for (const rekordbox::Playlist& p : library.playlists) {
    if (p.is_folder) continue;
    std::string raison;
    if (events.count(p.id) != 0) {
      raison = "évènement";
    } else if (set_aside.count(index.folder_of(p.id)) != 0) {
      raison = "dossier écarté";
    } else if (p.count < PETITE) {
      raison = small_reason;
    } else {
      std::vector<std::string> names = path_in(index, p.id);
      names.push_back(p.name);
      // Folders come before the playlist itself, so "2021" inside "Archives" is reported as
      // "archive".
      for (const std::string& nom : names) {
        raison = raison_exclusion(nom);
        if (!raison.empty()) break;
      }
    }
    // Read before raison is moved into the entry.
    const bool ticked = raison.empty();
    resultat.insert_or_assign(p.id, PreSelection{ticked, std::move(raison)});
  }
  return resultat;
}

}  // namespace tessera::rangement
