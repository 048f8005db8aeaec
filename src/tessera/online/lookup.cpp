/*
 * Gathers album, year, label and genre for a track from several online services, merges them into
 * one record and turns that record into tag suggestions. find_info runs each store provider and
 * one year task on threads of their own, collects the answers in provider order and hands them to
 * reconcile. In the searches written here, a hit counts only if it reaches MIN_SCORE and yields a
 * year. The year is chosen by agreement between sources, and upload sites are asked only when
 * there is none. Ordinary provider exceptions are logged and skipped, while tache::Annulee travels
 * on to the caller.
 */
#include "tessera/online/lookup.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "tessera/cleaner/remix.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/online/catalogs.hpp"
#include "tessera/online/json_read_internal.hpp"
#include "tessera/online/pacing.hpp"
#include "tessera/online/searches.hpp"

namespace tessera::lookup {
namespace {

using Json = nlohmann::json;
using online::detail::absent;
using online::detail::all_digits;
using online::detail::array_of;
using online::detail::member;
using online::detail::object_of;
using online::detail::text_of;
using online::detail::whole_number;
using online::detail::year_of_date;
using sources::MIN_SCORE;
using sources::score_candidate;
using sources::Source;

constexpr int kDeezerSearchLimit = 8;
constexpr int kItunesSearchLimit = 10;
constexpr int kMusicbrainzLimit = 25;
constexpr int kYoutubeResults = 6;
// Caps the page fetches of one first_upload_year call, failed ones included.
constexpr std::size_t kUploadCandidates = 3;

// When no second source agrees with the chosen year, reconcile still rates it PROBABLE if it comes
// from one of these sources.
const std::set<std::string, std::less<>>& dated_per_track() {
  static const std::set<std::string, std::less<>> set{"Beatport", "Discogs", "MusicBrainz", "Traxsource"};
  return set;
}
const std::set<std::string, std::less<>>& trusted_genre_sources() {
  static const std::set<std::string, std::less<>> set{"Beatport", "Traxsource"};
  return set;
}
// Decides which answer supplies the merged source and url. The album and label follow the order of
// the answers instead, so they can come from another store.
constexpr std::array<std::string_view, 5> kSourcePriority{"Beatport", "Traxsource", "Discogs", "Deezer", "iTunes"};

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.lookup"); }

std::vector<Json> elements(const Json& array) { return std::vector<Json>(array.begin(), array.end()); }

std::int64_t year_number(const std::string& year) {
  if (auto value = base::text::parse_int(year)) return *value;
  throw std::invalid_argument("année illisible : " + year);
}

// Decimal digit strings compared as whole numbers, without overflow.
bool smaller_number(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the shorter number is the smaller one, and equal lengths compare
  // digit by digit: "0999" becomes "999", which is below "2001".
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string value_or_empty(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

}  // namespace

// --- Store providers ----------------------------------------------------------------------

std::optional<TrackInfo> info_from_beatport_items(std::string_view artist, std::string_view title,
                                                  const std::vector<Json>& items) {
  const Json* chosen = nullptr;
  std::string chosen_year;
  std::string chosen_url;
  for (const Json& item : items) {
    const auto candidate = sources::beatport_source(item);
    if (!candidate || score_candidate(artist, title, *candidate) < MIN_SCORE) continue;
    const Json& release_date = member(item, "release_date");
    // publish_date is read only when release_date is absent; a release_date that is present but
    // gives no year drops the item.
    const std::string year = year_of_date(absent(release_date) ? member(item, "publish_date") : release_date);
    if (year.empty()) continue;
    // Text order matches time order for four-digit years. The strict comparison keeps the earlier
    // item among equals. The pointer leads into items, which must stay unchanged until the
    // TrackInfo is built.
    if (!chosen || year < chosen_year) {
      chosen = &item;
      chosen_year = year;
      chosen_url = candidate->url;
    }
  }
  if (!chosen) return std::nullopt;
  const Json& genres = array_of(*chosen, "genre");
  // The emptiness test must come first, because front() on an empty array is undefined.
  const std::string genre = !genres.empty() && genres.front().is_object() ? text_of(genres.front(), "genre_name") : "";
  return TrackInfo{text_of(object_of(*chosen, "release"), "release_name"), chosen_year,
                   text_of(object_of(*chosen, "label"), "label_name"), genre, "Beatport", chosen_url};
}

std::optional<TrackInfo> info_from_beatport(const std::string& artist, const std::string& title) {
  const Json page = sources::fetch_beatport_page(sources::search_query(artist, title));
  return info_from_beatport_items(artist, title, sources::beatport_items(page));
}

std::optional<TrackInfo> info_from_deezer(const std::string& artist, const std::string& title) {
  const std::string base = online::deezer_base();
  const Json data = sources::get_json(
      base + "/search", {{"q", sources::search_query(artist, title)}, {"limit", std::to_string(kDeezerSearchLimit)}});
  for (const Json& hit : array_of(data, "data")) {
    Source candidate{"deezer", text_of(hit, "title"), text_of(object_of(hit, "artist"), "name"), ""};
    // A missing duration becomes 0, but one that whole_number cannot read throws and ends the
    // whole search, not just this hit.
    candidate.duration = whole_number(member(hit, "duration"), "duration");
    const Json& album_id = member(object_of(hit, "album"), "id");
    if (absent(album_id)) continue;
    // Scored before the album request, so hits that do not match cost no extra call.
    if (score_candidate(artist, title, candidate) < MIN_SCORE) continue;
    // Passing the id through whole_number makes 302127 and "302127" give the same path.
    const Json album = sources::get_json(base + "/album/" + std::to_string(whole_number(album_id, "id")));
    const Json& genres = array_of(object_of(album, "genres"), "data");
    const std::string year = year_of_date(member(album, "release_date"));
    // The year belongs to the album, not the hit, so it is known only after the request; without
    // one, the next hit is tried.
    if (year.empty()) continue;
    return TrackInfo{text_of(album, "title"), year, text_of(album, "label"),
                     genres.empty() ? std::string() : text_of(genres.front(), "name"), "Deezer", text_of(hit, "link")};
  }
  return std::nullopt;
}

std::optional<TrackInfo> info_from_itunes(const std::string& artist, const std::string& title) {
  const Json data = sources::get_json(online::itunes_base() + "/search",
                                      {{"term", sources::search_query(artist, title)},
                                       {"entity", "song"},
                                       {"limit", std::to_string(kItunesSearchLimit)}});
  for (const Json& hit : array_of(data, "results")) {
    Source candidate{"apple", text_of(hit, "trackName"), text_of(hit, "artistName"), ""};
    // Integer division drops the part second: 215999 ms becomes 215. A missing time stays 0.
    candidate.duration = whole_number(member(hit, "trackTimeMillis"), "trackTimeMillis") / 1000;
    const std::string year = year_of_date(member(hit, "releaseDate"));
    if (year.empty()) continue;
    if (score_candidate(artist, title, candidate) < MIN_SCORE) continue;
    // These answers carry no label, so a merged label has to come from another provider.
    return TrackInfo{text_of(hit, "collectionName"), year, "", text_of(hit, "primaryGenreName"), "iTunes",
                     text_of(hit, "trackViewUrl")};
  }
  return std::nullopt;
}

std::optional<TrackInfo> traxsource(const std::string& artist, const std::string& title) {
  return catalogs::info_from_traxsource(artist, title);
}

std::optional<TrackInfo> discogs(const std::string& artist, const std::string& title) {
  return catalogs::info_from_discogs(artist, title);
}

// The order matters: find_info keeps it in the answers, and reconcile takes the first non-empty
// album, label and untrusted genre from them. Moving an entry can therefore change the merged
// result.
std::vector<Provider> default_providers() {
  return {{"info_from_beatport", info_from_beatport},
          {"traxsource", traxsource},
          {"info_from_deezer", info_from_deezer},
          {"info_from_itunes", info_from_itunes},
          {"discogs", discogs}};
}

std::vector<YearProvider> default_year_providers() { return {{"MusicBrainz", year_from_musicbrainz}}; }

// find_info stops at the first year found, so SoundCloud is asked only when YouTube fails or gives
// none.
std::vector<YearProvider> default_upload_providers() {
  return {{"la mise en ligne YouTube", year_from_youtube}, {"la mise en ligne SoundCloud", year_from_soundcloud}};
}

// --- Year sources -----------------------------------------------------------------------

std::pair<std::string, std::string> base_query(std::string_view artist, std::string_view title) {
  std::string base = remix::parse_remix(title).base_title;
  if (base.empty()) base = std::string(title);
  return {sources::main_artist(artist), base};
}

std::string year_from_recordings(std::string_view artist, std::string_view title, const std::vector<Json>& recordings) {
  std::string earliest;
  for (const Json& recording : recordings) {
    // Joins the credited names into one artist text for scoring: entries "A" and "B" become "A,
    // B".
    std::string credit;
    bool first = true;
    for (const Json& entry : array_of(recording, "artist-credit")) {
      if (!first) credit += ", ";
      credit += text_of(entry, "name");
      first = false;
    }
    const Source candidate{"musicbrainz", text_of(recording, "title"), credit, ""};
    const std::string year = year_of_date(member(recording, "first-release-date"));
    if (year.empty() || score_candidate(artist, title, candidate) < MIN_SCORE) continue;
    if (earliest.empty() || year < earliest) earliest = year;
  }
  return earliest;
}

std::string year_from_musicbrainz(const std::string& artist, const std::string& title) {
  const auto [main, base] = base_query(artist, title);
  const std::string query = "recording:\"" + base + "\" AND artist:\"" + main + "\"";
  const Json data = sources::get_json(online::musicbrainz_base() + "/ws/2/recording",
                                      {{"query", query}, {"fmt", "json"}, {"limit", std::to_string(kMusicbrainzLimit)}},
                                      online::musicbrainz_agent());
  // Scores against the full artist and title, not the shortened pair used in the query, so a
  // recording found through the base title must still match what was asked.
  return year_from_recordings(artist, title, elements(array_of(data, "recordings")));
}

std::string upload_year(const std::string& url) {
  const std::string domain = online::soundcloud_domain();
  // Searching for an empty text succeeds at position 0, so without the emptiness test a blank
  // domain would send every address to the "soundcloud" pacer.
  const char* site = !domain.empty() && url.find(domain) != std::string::npos ? "soundcloud" : "youtube";
  const Json result = pacing::paced(site, [&url] { return sources::extract_info(url, false); });
  // "20190503" gives "2019". The result is not checked here; first_upload_year does that with
  // all_digits.
  return base::text::first_code_points(text_of(result, "upload_date"), 4);
}

std::string first_upload_year(std::string_view artist, std::string_view title, const std::vector<Source>& candidates) {
  std::size_t read = 0;
  for (const Source& candidate : candidates) {
    if (read == kUploadCandidates) break;
    if (candidate.url.empty() || score_candidate(artist, title, candidate) < MIN_SCORE) continue;
    // Counted before the fetch, so a page that fails uses up one of the three attempts. Candidates
    // without an address or below the score do not.
    ++read;
    std::string year;
    try {
      year = upload_year(candidate.url);
    } catch (const sources::DownloadError&) {
      // Only a download error moves on to the next candidate. Other exceptions leave the function,
      // and years_counting then treats the whole provider as failed.
      continue;
    }
    if (all_digits(year)) return year;
  }
  return {};
}

std::string year_from_youtube(const std::string& artist, const std::string& title) {
  // Builds a search target instead of an address, here "ytsearch6:" followed by the query, which
  // asks for six results.
  const std::string target = "ytsearch" + std::to_string(kYoutubeResults) + ":" + sources::search_query(artist, title);
  const Json result = pacing::paced("youtube", [&target] { return sources::extract_info(target, true); });
  std::vector<Source> candidates;
  for (const Json& entry : array_of(result, "entries")) {
    std::string channel = text_of(entry, "channel");
    if (channel.empty()) channel = text_of(entry, "uploader");
    Source candidate{"youtube", text_of(entry, "title"), channel, text_of(entry, "url")};
    candidate.duration = whole_number(member(entry, "duration"), "duration");
    candidates.push_back(std::move(candidate));
  }
  return first_upload_year(artist, title, candidates);
}

std::string year_from_soundcloud(const std::string& artist, const std::string& title) {
  return first_upload_year(artist, title, sources::search_soundcloud(sources::search_query(artist, title)));
}

// --- Reconciliation ---------------------------------------------------------------------

namespace {

// years(), also counting the providers that failed (for find_info's "nothing could be
// reached" verdict).
std::vector<YearPair> years_counting(const std::string& artist, const std::string& title,
                                     const std::vector<YearProvider>& providers, bool first_only, std::size_t& failed) {
  std::vector<YearPair> found;
  for (const auto& provider : providers) {
    std::string year;
    try {
      year = provider.year(artist, title);
    } catch (const tache::Annulee&) {
      // Caught ahead of std::exception so that a cancellation stops the loop and is neither logged
      // nor counted as a failure.
      throw;
    } catch (const std::exception& error) {
      log()->warn("Année introuvable auprès de {} : {}", provider.name, error.what());
      // Only an exception counts. A provider that answers with an empty year was reached, which
      // matters to the unreachable test in find_info.
      ++failed;
      continue;
    }
    if (year.empty()) continue;
    found.emplace_back(year, provider.name);
    if (first_only) break;
  }
  return found;
}

}  // namespace

std::vector<YearPair> years(const std::string& artist, const std::string& title,
                            const std::vector<YearProvider>& providers, bool first_only) {
  std::size_t failed = 0;
  return years_counting(artist, title, providers, first_only, failed);
}

std::tuple<std::string, std::string, int> year_cluster(const std::vector<YearPair>& pairs) {
  if (pairs.empty()) throw std::invalid_argument("aucune année à regrouper");
  std::vector<std::int64_t> numbers;
  numbers.reserve(pairs.size());
  // Throws for a year that is not a whole number, so one bad entry rejects the whole list.
  for (const auto& pair : pairs) numbers.push_back(year_number(pair.first));

  using Key = std::tuple<int, std::int64_t, std::string, std::string>;
  // Tuples compare from the left: more agreeing sources win, then the earlier year. For 1998 from
  // A, 1999 from B, 2000 from C and 2010 from D, the centre 1999 gathers A, B and C, so the result
  // is ("1998", "A", 3). Distance is measured from the centre, so a cluster may span twice
  // MAX_YEAR_SPREAD.
  std::optional<Key> retained;
  for (std::size_t centre = 0; centre < pairs.size(); ++centre) {
    // A set of names, so a source listed with two nearby years counts once.
    std::set<std::string> members;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (std::llabs(numbers[i] - numbers[centre]) <= MAX_YEAR_SPREAD) members.insert(pairs[i].second);
    }
    const YearPair* earliest = nullptr;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (std::llabs(numbers[i] - numbers[centre]) > MAX_YEAR_SPREAD || !members.count(pairs[i].second)) continue;
      // Pairs compare by year, then by source name, so the choice between equal years does not
      // depend on input order. The centre lies within its own window, so earliest is set by the
      // end of the loop.
      if (!earliest || pairs[i] < *earliest) earliest = &pairs[i];
    }
    // The year is negated because the greatest key wins: with one source each, 1990 gives -1990,
    // which beats -2005.
    Key key{static_cast<int>(members.size()), -year_number(earliest->first), earliest->first, earliest->second};
    if (!retained || key > *retained) retained = std::move(key);
  }
  return {std::get<2>(*retained), std::get<3>(*retained), std::get<0>(*retained)};
}

std::optional<TrackInfo> reconcile(const std::vector<TrackInfo>& answers, const std::vector<YearPair>& catalog_years,
                                   const std::function<std::vector<YearPair>()>& uploads) {
  std::vector<YearPair> pairs;
  for (const auto& answer : answers) {
    if (!answer.year.empty()) pairs.emplace_back(answer.year, answer.source);
  }
  pairs.insert(pairs.end(), catalog_years.begin(), catalog_years.end());

  std::string year, year_source, confidence;
  std::vector<YearPair> year_sources;
  if (!pairs.empty()) {
    const auto [cluster_year, cluster_source, agreeing] = year_cluster(pairs);
    year = cluster_year;
    year_source = cluster_source;
    const bool one_year = std::all_of(pairs.begin(), pairs.end(), [&](const YearPair& p) { return p.first == pairs[0].first; });
    // Two sources one year apart are enough: Deezer 2004 and iTunes 2005 give 2004, SURE. Deezer
    // 2004 against iTunes 2010 gives 2004 as ESTIMATE, while Beatport 2004 against Deezer 2010 is
    // PROBABLE because Beatport is in dated_per_track. A single source alone is PROBABLE too.
    if (agreeing >= 2) {
      confidence = SURE;
    } else if (one_year || dated_per_track().count(year_source)) {
      confidence = PROBABLE;
    } else {
      confidence = ESTIMATE;
    }
    // The set sorts the pairs by year then source and drops repeats. Pairs outside the chosen
    // cluster stay in, so disagreement remains visible.
    std::set<YearPair> distinct(pairs.begin(), pairs.end());
    year_sources.assign(distinct.begin(), distinct.end());
  } else {
    // An upload year is never better than ESTIMATE, and year_sources stays empty on this path.
    const std::vector<YearPair> uploaded = uploads();
    if (!uploaded.empty()) {
      year = uploaded.front().first;
      year_source = uploaded.front().second;
      confidence = ESTIMATE;
    }
  }
  // Answers without a year still produce a record, since they may hold an album, label or genre.
  if (answers.empty() && year.empty()) return std::nullopt;

  std::map<std::string, const TrackInfo*> by_source;
  // Holds pointers into answers; if two answers share a source, the later one replaces the
  // earlier.
  for (const auto& answer : answers) by_source[answer.source] = &answer;
  const TrackInfo* first = nullptr;
  for (auto name : kSourcePriority) {
    const auto found = by_source.find(std::string(name));
    if (found != by_source.end()) {
      first = found->second;
      break;
    }
  }
  const TrackInfo* genre_owner = nullptr;
  const TrackInfo* genre_fallback = nullptr;
  for (const auto& answer : answers) {
    if (answer.genre.empty()) continue;
    // The first non-empty genre is kept in reserve; a later answer from a trusted source still
    // takes precedence over it.
    if (!genre_fallback) genre_fallback = &answer;
    if (!genre_owner && trusted_genre_sources().count(answer.source)) genre_owner = &answer;
  }
  const TrackInfo* genre_from = genre_owner ? genre_owner : genre_fallback;
  TrackInfo merged;
  for (const auto& answer : answers) {
    // Album and label are filled independently, so they may come from different answers. With
    // Deezer before Discogs, the album can be Deezer's while source and url are those of Discogs.
    if (merged.album.empty()) merged.album = answer.album;
    if (merged.label.empty()) merged.label = answer.label;
  }
  merged.year = year;
  merged.genre = genre_from ? genre_from->genre : "";
  merged.source = first ? first->source : "";
  merged.url = first ? first->url : "";
  merged.year_source = year_source;
  merged.year_confidence = confidence;
  merged.year_sources = std::move(year_sources);
  // SURE depends on which source gave the genre, not on how many agree.
  merged.genre_confidence = genre_owner ? std::string(SURE) : merged.genre.empty() ? "" : std::string(APPROXIMATE);
  return merged;
}

World real_world() { return World{[] { return edition::PUBLIQUE(); }}; }

std::optional<TrackInfo> find_info(const std::string& artist, const std::string& title,
                                   const std::vector<Provider>& providers, const std::vector<YearProvider>& year_providers,
                                   const std::vector<YearProvider>& upload_providers, const World& world) {
  if (world.publique()) return std::nullopt;  // the public edition never asks a site
  if (base::text::strip(artist).empty() || base::text::strip(title).empty()) return std::nullopt;

  // One worker per store provider plus one for the year sources, all joined before the
  // reconciliation, whatever happens.
  std::vector<std::thread> pool;
  // Needed when get() below rethrows: destroying a std::thread that is still joinable calls
  // std::terminate. It is declared after the pool, so its destructor runs while the threads still
  // exist.
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{pool};

  // Atomic because several store workers may fail at the same moment.
  std::atomic<std::size_t> failed_stores{0};
  std::vector<std::future<std::optional<TrackInfo>>> pending;
  for (const auto& provider : providers) {
    std::packaged_task<std::optional<TrackInfo>()> task(
        [&provider, &artist, &title, &failed_stores]() -> std::optional<TrackInfo> {
          try {
            return provider.ask(artist, title);
          } catch (const tache::Annulee&) {
            // The packaged_task stores the exception in its future, and get() rethrows it on the
            // caller's thread.
            throw;
          } catch (const std::exception& error) {
            log()->warn("Recherche d'informations échouée ({}) : {}", provider.name, error.what());
            ++failed_stores;
            return std::nullopt;
          }
        });
    // The future must be taken before the task is moved into its thread.
    pending.push_back(task.get_future());
    pool.emplace_back(std::move(task));
  }
  // A plain counter is enough: only the year worker writes it, and it is read after that worker's
  // future is ready and its thread joined.
  std::size_t failed_years = 0;
  std::packaged_task<std::vector<YearPair>()> year_task(
      [&] { return years_counting(artist, title, year_providers, false, failed_years); });
  auto catalog_future = year_task.get_future();
  pool.emplace_back(std::move(year_task));

  std::vector<TrackInfo> answers;
  for (auto& result : pending) {
    // Waits in provider order, not in order of completion, so the merged result does not depend on
    // which service is fastest.
    if (auto answer = result.get()) answers.push_back(std::move(*answer));
  }
  const std::vector<YearPair> catalog_years = catalog_future.get();
  for (auto& t : pool) t.join();

  // Offline, every source fails: that is no answer, and a "not found" here would be cached
  // and shown as if the services had been asked.
  const std::size_t asked = providers.size() + year_providers.size();
  // With the default lists, five stores and one year source make six. Six failures throw, but five
  // failures and one reply of "nothing found" go on to reconcile.
  if (asked > 0 && failed_stores.load() + failed_years == asked) throw ServicesUnreachable();

  // Runs on the calling thread, and only if reconcile finds no year. Failures here are logged but
  // do not lead to ServicesUnreachable.
  return reconcile(answers, catalog_years, [&] { return years(artist, title, upload_providers, true); });
}

// --- Suggested corrections --------------------------------------------------------------

std::vector<Suggestion> suggest(const std::map<std::string, std::string>& old,
                                const std::map<std::string, std::string>& proposed, const TrackInfo& info,
                                bool is_version) {
  struct Field {
    const char* name;
    const char* label;
    const std::string TrackInfo::*value;
    const char* correction;  // the word naming a corrected field in a note
  };
  // The array order is the order of the suggestions. Album and year have no correction word
  // because their notes are built in branches of their own.
  static const Field kFields[] = {{"album", "Album", &TrackInfo::album, ""},
                                  {"year", "Année", &TrackInfo::year, ""},
                                  {"genre", "Genre", &TrackInfo::genre, "style"},
                                  {"label", "Label", &TrackInfo::label, "label"}};
  std::vector<Suggestion> out;
  for (const auto& field : kFields) {
    const std::string& found = info.*field.value;
    const std::string current = value_or_empty(proposed, field.name);
    // The comparison is with the proposed value and ignores case, so "house" against "House"
    // suggests nothing.
    if (found.empty() || base::text::casefold(found) == base::text::casefold(current)) continue;
    const bool is_year = std::string_view(field.name) == "year";
    // The year may come from a different source than the rest of the record, so its note names
    // year_source when there is one.
    const std::string& origin = is_year && !info.year_source.empty() ? info.year_source : info.source;
    std::string note;
    bool optional = false;
    // Must precede the general year case: for a version, a differing year is suggested even when
    // it is later than the current one.
    if (is_year && !current.empty() && is_version) {
      note = "année de cette version d'après " + origin;
    } else if (is_year && !current.empty()) {
      // Only an older year is worth suggesting: with 2004 proposed, 1998 is kept and 2010 dropped.
      // A year that is not all digits, on either side, is dropped as well.
      if (!all_digits(current) || !all_digits(found) || !smaller_number(found, current)) continue;
      note = "sortie plus ancienne connue de " + origin;
    } else if (is_year) {
      // No year is proposed here. The note says completed if the track had none either, and
      // corrected if it had one that the proposal left out.
      note = (value_or_empty(old, "year").empty() ? "complété d'après " : "année corrigée d'après ") + origin;
    } else if (current.empty()) {
      note = "complété d'après " + origin;
    } else if (std::string_view(field.name) == "album") {
      note = "album d'origine d'après " + origin;
      // Replacing an existing album is the one suggestion marked optional; filling an empty one is
      // not.
      optional = true;
    } else {
      // Only genre and label get this far, and both have a correction word.
      note = std::string(field.correction) + " corrigé d'après " + origin;
    }
    // The old value comes from the track itself, not from the proposal used in the comparison
    // above, so the two can differ.
    out.push_back(Suggestion{field.name, field.label, value_or_empty(old, field.name), found, {note}, optional});
  }
  return out;
}

}  // namespace tessera::lookup
