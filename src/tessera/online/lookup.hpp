// The online metadata lookup: given a track's artist and title, what stores and catalogues
// say about its album, release year, label and genre. Store providers (Beatport, Traxsource,
// Deezer, iTunes, Discogs) run in parallel beside the catalogue year source (MusicBrainz);
// their answers are reconciled into one TrackInfo with confidence levels, asking the upload
// sites (YouTube, SoundCloud) for a year only when nothing else gives one; `suggest` turns
// the result into tag corrections for the cleaner.
// Callers: the cleaner's lookup route, the refinement of one track, the enrichment jobs
// (through enrich.hpp's lookup_info) and the intake.
// Thread-safety: no shared state but the site pacers; find_info may be called from several
// threads at once, each call running its own worker threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/online/sources.hpp"
#include "tessera/online/trackinfo.hpp"

namespace tessera::lookup {

// A store provider: named for the log line, answers a TrackInfo or nothing.
struct Provider {
  std::string name;
  std::function<std::optional<TrackInfo>(const std::string& artist, const std::string& title)> ask;
};
// A year source: its name is shown to the user; an empty year means none.
struct YearProvider {
  std::string name;
  std::function<std::string(const std::string& artist, const std::string& title)> year;
};

// info_from_beatport, traxsource, info_from_deezer, info_from_itunes, discogs.
std::vector<Provider> default_providers();
// ("MusicBrainz", year_from_musicbrainz).
std::vector<YearProvider> default_year_providers();
// ("la mise en ligne YouTube", year_from_youtube), ("la mise en ligne SoundCloud", year_from_soundcloud).
std::vector<YearProvider> default_upload_providers();

// --- Store providers (each may throw what its requests throw) ---------------------------

// The matching item (score at or above MIN_SCORE, a usable year from release_date or
// publish_date) with the earliest year, the first in page order among equals.
std::optional<TrackInfo> info_from_beatport_items(std::string_view artist, std::string_view title,
                                                  const std::vector<nlohmann::json>& items);
std::optional<TrackInfo> info_from_beatport(const std::string& artist, const std::string& title);
// The first hit, in the store's order, that has an album, matches and whose album has a
// usable year (one album request per matching hit).
std::optional<TrackInfo> info_from_deezer(const std::string& artist, const std::string& title);
// The first hit with a usable year that matches.
std::optional<TrackInfo> info_from_itunes(const std::string& artist, const std::string& title);
// The catalogues' providers (catalogs.hpp), unchanged.
std::optional<TrackInfo> traxsource(const std::string& artist, const std::string& title);
std::optional<TrackInfo> discogs(const std::string& artist, const std::string& title);

// --- Year sources -----------------------------------------------------------------------

// (main artist, base title of the title's version parse, or the title when that is empty).
std::pair<std::string, std::string> base_query(std::string_view artist, std::string_view title);
// The earliest first-release year of the recordings that match (artist, title); "" if none.
std::string year_from_recordings(std::string_view artist, std::string_view title,
                                 const std::vector<nlohmann::json>& recordings);
std::string year_from_musicbrainz(const std::string& artist, const std::string& title);
// The first four characters of the upload date of the page (pacer "soundcloud" when the
// address holds the SoundCloud domain, else "youtube"), digits or not.
std::string upload_year(const std::string& url);
// The upload year of the first of at most three matching candidates that gives a usable
// one; a candidate whose page cannot be fetched (download error) is passed over.
std::string first_upload_year(std::string_view artist, std::string_view title,
                              const std::vector<sources::Source>& candidates);
std::string year_from_youtube(const std::string& artist, const std::string& title);
std::string year_from_soundcloud(const std::string& artist, const std::string& title);

// --- Reconciliation ---------------------------------------------------------------------

inline constexpr int MAX_YEAR_SPREAD = 1;

// Asks the year sources in order; a failing one is logged ("Année introuvable auprès de
// %s : %s") and skipped; with `first_only`, stops at the first year.
std::vector<YearPair> years(const std::string& artist, const std::string& title,
                            const std::vector<YearProvider>& providers, bool first_only = false);

// The cluster of years (within MAX_YEAR_SPREAD) that the most distinct sources agree on:
// (its earliest year, that year's source, the number of agreeing sources). Requires a
// non-empty list of whole-number years; throws std::invalid_argument otherwise.
std::tuple<std::string, std::string, int> year_cluster(const std::vector<YearPair>& pairs);

// Merges the store answers and the catalogue years into one record; calls `uploads` (once)
// only when neither gives a year. Nothing when there is no answer and no year.
std::optional<TrackInfo> reconcile(const std::vector<TrackInfo>& answers, const std::vector<YearPair>& catalog_years,
                                   const std::function<std::vector<YearPair>()>& uploads);

// Every store provider and every catalogue year source failed (no connection, a time-out,
// a refusal, an answer that could not be read): the lookup has no answer, and saying
// "not found" would be wrong. Callers answer it as an online failure and never cache it.
inline constexpr std::string_view kServicesUnreachable =
    "Recherche en ligne impossible : aucun service n’a pu être joint. Vérifie la connexion puis réessaie.";
class ServicesUnreachable : public std::runtime_error {
 public:
  ServicesUnreachable() : std::runtime_error(std::string(kServicesUnreachable)) {}
};

// The seams of find_info: whether this is the public edition (read at every call).
struct World {
  std::function<bool()> publique;
};
// edition::PUBLIQUE.
World real_world();

// Nothing at once in the public edition or for a blank artist or title; otherwise every
// store provider and the year providers on worker threads of their own, then the
// reconciliation on the caller's thread (the upload providers only if it asks, first year
// only). A failing provider is logged ("Recherche d'informations échouée (%s) : %s") and
// counts as no answer; when every store provider and every year provider failed (at least
// one asked), throws ServicesUnreachable without asking the upload providers.
std::optional<TrackInfo> find_info(const std::string& artist, const std::string& title,
                                   const std::vector<Provider>& providers = default_providers(),
                                   const std::vector<YearProvider>& year_providers = default_year_providers(),
                                   const std::vector<YearProvider>& upload_providers = default_upload_providers(),
                                   const World& world = real_world());

// --- Suggested corrections --------------------------------------------------------------

// One suggested correction of a field for the cleaner's page.
struct Suggestion {
  std::string field;  // "album", "year", "genre", "label"
  std::string label;  // "Album", "Année", "Genre", "Label"
  std::string old;    // the track's current value
  std::string found;  // the value found online (the answer's "new")
  std::vector<std::string> notes;
  bool optional = false;

  bool operator==(const Suggestion&) const = default;
};

// The corrections worth showing between what was found online and what the cleaner
// proposes, in the order album, year, genre, label. `is_version`: the title names a
// version, so its own year stands against an older one found online.
std::vector<Suggestion> suggest(const std::map<std::string, std::string>& old,
                                const std::map<std::string, std::string>& proposed, const TrackInfo& info,
                                bool is_version);

}  // namespace tessera::lookup
