// Where a track can be heard or bought online: the JSON fetch of the web services, the
// Deezer, iTunes, Beatport and SoundCloud searches (each a Searcher: a query in, Source
// records out), the media-site extractor (yt-dlp), the SoundCloud playability test and the
// source finder that keeps the best place per store.
// Callers: the release lookups (lookup.cpp, catalogs.cpp) and the mix analysis.
// Thread-safety: no state of its own; every request takes its turn at its site's pacer
// (pacing.hpp). Callable from any thread.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/online/http.hpp"
#include "tessera/online/sources.hpp"

namespace tessera::sources {

// An answer that is not what the service should give ("réponse inattendue", "Deezer : ...",
// "Beatport : page de recherche sans données"). Never retried by the pacers.
struct UnexpectedAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The media-site extractor could not fetch or read the media (yt-dlp's "ERROR:" exit).
struct DownloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Any other failure of the extractor: missing program, time-out, unreadable answer.
struct ExtractorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Results asked of Deezer and iTunes, and Beatport items turned into sources.
inline constexpr int SEARCH_LIMIT = 8;
inline constexpr double kHttpTimeoutSeconds = 10;

// `value` when it begins with "https://" (exact case), else the empty text.
std::string https_only(std::string_view value);

// One GET of `url` + "?" + the form encoding of `params` with the header User-Agent, paced
// by the host's site (Deezer, iTunes and MusicBrainz hosts; others unpaced); returns the
// decoded JSON object. A status outside 2xx throws pacing::RequestError carrying it as
// `code`; an answer that is no object throws UnexpectedAnswer("réponse inattendue").
nlohmann::json get_json(const std::string& url, const online::Params& params = {},
                        const std::string& user_agent = online::user_agent());

std::vector<Source> search_deezer(const std::string& query);
std::vector<Source> search_itunes(const std::string& query);

// Beatport's track search page for `query`, decoded from its embedded page data.
nlohmann::json fetch_beatport_page(const std::string& query, bool retry = true);
// The track items of the page data (the first cached query holding a list), in order.
std::vector<nlohmann::json> beatport_items(const nlohmann::json& page_data);
// The source of one item; nothing without an integer id, a name and a lower-case GUID.
std::optional<Source> beatport_source(const nlohmann::json& item);
// The sources of the first SEARCH_LIMIT items, rejected ones dropped.
std::vector<Source> beatport_sources(const nlohmann::json& page_data);
std::vector<Source> search_beatport(const std::string& query);

// One run of the media-site extractor (yt-dlp, found on PATH, run with an argument list
// and the time-out of the setting QUILLMARSH_EXTRACTOR_TIMEOUT, 120 s by default) on a page
// address or a search target ("scsearch8:query"); its JSON answer as an object (empty when
// it gives nothing). Throws DownloadError or ExtractorError.
nlohmann::json extract_info(const std::string& target, bool flat = false);

std::vector<Source> search_soundcloud(const std::string& query);
// False when the extractor cannot fetch the track (its download error) or it offers no
// audio format; other failures propagate.
bool soundcloud_playable(const std::string& url);

// A named search function.
struct Searcher {
  std::string name;
  std::function<std::vector<Source>(const std::string&)> search;
};
// search_beatport, search_soundcloud, search_deezer, search_itunes.
std::vector<Searcher> default_searchers();

// At most one source per provider for the track, each the best-scoring candidate at or
// above MIN_SCORE, the SoundCloud one tested for playability, sorted playable first, then
// by score, then by provider rank. An https `preview_url` gives an "apple" source of score
// 1.0 and skips the searcher named "search_itunes". A failing searcher is logged and skipped.
std::vector<Source> find_sources(std::string_view artist, std::string_view title, std::string_view preview_url = {},
                                 std::string_view shazam_url = {},
                                 const std::vector<Searcher>& searchers = default_searchers(),
                                 const std::function<bool(const std::string&)>& is_playable = soundcloud_playable);

}  // namespace tessera::sources
