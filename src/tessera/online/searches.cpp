/*
 * Turns a query into Source records from four stores and keeps the best one per provider. Deezer
 * and iTunes go through get_json, Beatport through the data embedded in its search page, and
 * SoundCloud through a yt-dlp process. Network work runs inside the pacer of its site, while most
 * checks on the shape of an answer run after the turn, so a malformed answer is not asked for
 * again. find_sources drives the searchers one after the other, scores their candidates, tests the
 * SoundCloud winner and sorts what is left.
 */
#include "tessera/online/searches.hpp"

#include <algorithm>
#include <map>

#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/regex.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "tessera/online/json_read_internal.hpp"
#include "tessera/online/pacing.hpp"

namespace tessera::sources {
namespace {

using online::detail::array_of;
using online::detail::member;
using online::detail::object_of;
using online::detail::text_of;
using online::detail::whole_number;
using Json = nlohmann::json;

// Anchored at both ends and lower case only: beatport_source puts the matched text straight into
// the preview address.
const base::Regex& beatport_guid_re() {
  static const base::Regex re("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$");
  return re;
}
const base::Regex& slug_separator_re() {
  static const base::Regex re("[^a-z0-9]+");
  return re;
}
// The lazy group stops at the first closing tag, and the dot-all flag lets the data span several
// lines.
const base::Regex& next_data_re() {
  static const base::Regex re("<script id=\"__NEXT_DATA__\" type=\"application/json\">(.*?)</script>", base::Regex::kDotAll);
  return re;
}

constexpr double kExtractorTimeoutSeconds = 120;
// The largest answer read from the extractor: a page's full description with its formats
// is well under this.
constexpr std::size_t kMaxExtractorBytes = 32u << 20;

// Compares with the hosts of the configured base addresses, so a service moved to another host by
// its base stays paced. An empty host returns early, otherwise it could equal the host of a base
// that has none.
std::string paced_site(const std::string& url) {
  const std::string host = online::host_of(url);
  if (host.empty()) return {};
  if (host == online::host_of(online::deezer_base())) return "deezer";
  if (host == online::host_of(online::itunes_base())) return "itunes";
  if (host == online::host_of(online::musicbrainz_base())) return "musicbrainz";
  return {};
}

// Runs of other characters become one hyphen and the ends are trimmed: "Don't Stop (Live)" gives
// "don-t-stop-live-", then "don-t-stop-live". A name with no ASCII letter or digit falls back to
// "track", so the path segment is not empty.
std::string slug_of(std::string_view name) {
  std::string slug = slug_separator_re().replace_all(base::text::lower(name), "-");
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "track";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return slug;
}

// Last tie-break of find_sources. Providers outside the table share rank 4, after the known ones.
int provider_rank(const std::string& provider) {
  static const std::map<std::string, int, std::less<>> ranks{
      {"beatport", 0}, {"soundcloud", 1}, {"deezer", 2}, {"apple", 3}};
  const auto found = ranks.find(provider);
  return found == ranks.end() ? static_cast<int>(ranks.size()) : found->second;
}

}  // namespace

std::string https_only(std::string_view value) {
  return value.rfind("https://", 0) == 0 ? std::string(value) : std::string();
}


// `url` must not carry a query already, since "?" is always appended.
Json get_json(const std::string& url, const online::Params& params, const std::string& user_agent) {
  online::GetRequest request;
  request.url = url + "?" + online::form_encode(params);
  request.headers = {"User-Agent: " + user_agent};
  request.timeout_seconds = kHttpTimeoutSeconds;
  request.max_body = online::kMaxJsonBytes;
  const auto fetch = [&request] {
    online::GetAnswer answer = online::https_get(request);
    // Thrown inside `fetch`, so that the pacer sees the status and can slow down and retry on 403,
    // 429 or 503. Other statuses leave at the first attempt.
    if (answer.status < 200 || answer.status >= 300) {
      throw pacing::RequestError("HTTP Error " + std::to_string(answer.status) + " pour " +
                                     online::host_of(request.url),
                                 std::nullopt, answer.status);
    }
    return base::jsontext::parse<Json>(answer.body);
  };
  const std::string site = paced_site(url);
  Json data = site.empty() ? fetch() : pacing::paced(site, fetch);
  // Checked outside the paced call: the pacer has already counted the request as a success.
  if (!data.is_object()) throw UnexpectedAnswer("réponse inattendue");
  return data;
}

std::vector<Source> search_deezer(const std::string& query) {
  const Json data =
      get_json(online::deezer_base() + "/search", {{"q", query}, {"limit", std::to_string(SEARCH_LIMIT)}});
  // Deezer can report an error in the body of a 2xx answer, which get_json lets through.
  if (data.contains("error")) {
    const Json& error = data["error"];
    throw UnexpectedAnswer("Deezer : " + base::jsontext::text_or_json(error));
  }
  std::vector<Source> out;
  for (const Json& item : array_of(data, "data")) {
    // One item that is no object abandons the whole search, whereas an item without an https
    // preview is only skipped.
    if (!item.is_object()) throw UnexpectedAnswer("réponse inattendue : élément Deezer");
    const std::string preview = https_only(text_of(item, "preview"));
    if (preview.empty()) continue;
    Source source{"deezer", text_of(item, "title"), text_of(object_of(item, "artist"), "name"),
                  https_only(text_of(item, "link"))};
    source.preview_url = preview;
    source.duration = whole_number(member(item, "duration"), "duration");
    out.push_back(std::move(source));
  }
  return out;
}

std::vector<Source> search_itunes(const std::string& query) {
  const Json data = get_json(online::itunes_base() + "/search", {{"term", query},
                                                                  {"media", "music"},
                                                                  {"entity", "song"},
                                                                  {"limit", std::to_string(SEARCH_LIMIT)}});
  std::vector<Source> out;
  for (const Json& item : array_of(data, "results")) {
    if (!item.is_object()) throw UnexpectedAnswer("réponse inattendue : élément iTunes");
    const std::string preview = https_only(text_of(item, "previewUrl"));
    if (preview.empty()) continue;
    // The provider is "apple", the same name find_sources gives to the source it builds from a
    // known preview, so both compete for one slot.
    Source source{"apple", text_of(item, "trackName"), text_of(item, "artistName"),
                  https_only(text_of(item, "trackViewUrl"))};
    source.preview_url = preview;
    // Milliseconds to seconds, the unit score_candidate compares with MAX_TRACK_SECONDS: 251000
    // gives 251.
    source.duration = whole_number(member(item, "trackTimeMillis"), "trackTimeMillis") / 1000;
    out.push_back(std::move(source));
  }
  return out;
}

// Only the download takes a turn. The search for the embedded data and its decoding come after it,
// so a page without data throws without a second request.
Json fetch_beatport_page(const std::string& query, bool retry) {
  const std::string page = pacing::paced(
      "beatport",
      [&query] { return online::browser_get(online::beatport_base() + "/search/tracks", {{"q", query}}, kHttpTimeoutSeconds); },
      retry);
  const auto match = next_data_re().search(page);
  if (!match) throw UnexpectedAnswer("Beatport : page de recherche sans données");
  return base::jsontext::parse<Json>(match->str(1));
}

// Follows props, pageProps, dehydratedState and queries, then state.data.data in each query. The
// first list found ends the search even when it is empty; entries that are no objects are dropped
// from it.
std::vector<Json> beatport_items(const Json& page_data) {
  const Json& state = object_of(object_of(object_of(page_data, "props"), "pageProps"), "dehydratedState");
  for (const Json& query : array_of(state, "queries")) {
    const Json& items = member(object_of(object_of(query, "state"), "data"), "data");
    if (!items.is_array()) continue;
    std::vector<Json> out;
    for (const Json& item : items) {
      if (item.is_object()) out.push_back(item);
    }
    return out;
  }
  return {};
}

std::optional<Source> beatport_source(const Json& item) {
  const Json& id = member(item, "track_id");
  const std::string name = text_of(item, "track_name");
  const std::string guid = text_of(item, "guid");
  // The id goes into the track address and the GUID into the preview address, so an item missing
  // either cannot make a usable source.
  if (!id.is_number_integer() || name.empty() || !beatport_guid_re().search(guid)) return std::nullopt;
  const std::string mix = text_of(item, "mix_name");
  std::string artist;
  // A flag rather than a test on `artist`, so an empty first name still counts as an entry and the
  // next one gets its separator.
  bool first = true;
  for (const Json& entry : array_of(item, "artists")) {
    if (!entry.is_object() || text_of(entry, "artist_type_name") != "Artist") continue;
    if (!first) artist += ", ";
    artist += text_of(entry, "artist_name");
    first = false;
  }
  // The JSON library keeps unsigned and signed integers apart; reading a value above the signed
  // 64-bit maximum as signed would change it.
  const std::string id_text = id.is_number_unsigned() ? std::to_string(id.get<std::uint64_t>())
                                                       : std::to_string(id.get<std::int64_t>());
  Source source{"beatport", mix.empty() ? name : name + " (" + mix + ")", artist,
                online::beatport_base() + "/track/" + slug_of(name) + "/" + id_text};
  source.preview_url = online::beatport_samples() + "/track/" + guid + ".LOFI.mp3";
  source.duration = whole_number(member(item, "length"), "length") / 1000;
  return source;
}

std::vector<Source> beatport_sources(const Json& page_data) {
  const std::vector<Json> items = beatport_items(page_data);
  std::vector<Source> out;
  // The limit counts items read, not sources kept: if 2 of the first 8 are rejected, 6 come back
  // and the ninth is not tried.
  for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(SEARCH_LIMIT); ++i) {
    if (auto source = beatport_source(items[i])) out.push_back(std::move(*source));
  }
  return out;
}

std::vector<Source> search_beatport(const std::string& query) { return beatport_sources(fetch_beatport_page(query)); }

// Builds the argument list, collects standard output up to a cap, then sorts failures into two
// types. The type matters: soundcloud_playable reads DownloadError as "not playable" and lets
// ExtractorError through. Both keep the extractor's own message, which is where is_refusal finds
// words such as "429", as neither type carries a status.
Json extract_info(const std::string& target, bool flat) {
  std::vector<std::string> argv{"yt-dlp",       "--ignore-config", "--dump-single-json", "--skip-download",
                                "--quiet",      "--no-warnings"};
  if (flat) argv.emplace_back("--flat-playlist");
  // Ends the options, so a target that begins with a hyphen is still read as a target.
  argv.emplace_back("--");
  argv.push_back(target);
  base::subprocess::Options options;
  double seconds = kExtractorTimeoutSeconds;
  // A setting that is no integer, or is zero or negative, leaves the 120 s default, passed on as
  // 120000 ms.
  if (auto parsed = base::text::parse_int(online::setting("QUILLMARSH_EXTRACTOR_TIMEOUT", ""))) {
    if (*parsed > 0) seconds = static_cast<double>(*parsed);
  }
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  std::string out;
  options.on_out = [&out](std::string_view chunk) {
    // Tested before the append, so `out` never grows past 32 MiB.
    if (out.size() + chunk.size() > kMaxExtractorBytes)
      throw ExtractorError("réponse trop volumineuse de l'extracteur yt-dlp");
    out.append(chunk);
  };
  base::subprocess::Result result;
  try {
    result = base::subprocess::run(argv, options);
  } catch (const base::subprocess::Failure& failure) {
    if (failure.kind() == "FileNotFoundError") throw ExtractorError("extracteur yt-dlp introuvable");
    if (failure.kind() == "TimeoutExpired") throw ExtractorError("extracteur yt-dlp trop long pour " + target);
    throw ExtractorError(std::string("extracteur yt-dlp : ") + failure.what());
  }
  // The first "ERROR:" line is kept as the message. Only exit status 1 together with such a line
  // is a DownloadError; another status, or status 1 without the line, is an ExtractorError that
  // quotes the line or the whole error output.
  if (result.exit_status != 0) {
    std::string message;
    for (const auto& line : base::text::splitlines(result.err)) {
      if (line.rfind("ERROR:", 0) == 0) {
        message = line;
        break;
      }
    }
    if (result.exit_status == 1 && !message.empty()) throw DownloadError(message);
    throw ExtractorError("extracteur yt-dlp en échec (" + std::to_string(result.exit_status) +
                         ") : " + (message.empty() ? base::text::strip(result.err) : message));
  }
  if (base::text::strip(out).empty()) return Json::object();
  // With `false` a syntax error gives a discarded value instead of an exception, which the next
  // line turns into an ExtractorError.
  Json data = base::jsontext::parse<Json>(out, false);
  if (data.is_discarded()) throw ExtractorError("réponse illisible de l'extracteur yt-dlp");
  if (data.is_null()) return Json::object();
  if (!data.is_object()) throw ExtractorError("réponse inattendue de l'extracteur yt-dlp");
  return data;
}

std::vector<Source> search_soundcloud(const std::string& query) {
  // With SEARCH_LIMIT at 8 the target reads "scsearch8:" followed by the query.
  const std::string target = "scsearch" + std::to_string(SEARCH_LIMIT) + ":" + query;
  const Json result = pacing::paced("soundcloud", [&target] { return extract_info(target, true); });
  const std::string root = online::soundcloud_root();
  std::vector<Source> out;
  for (const Json& entry : array_of(result, "entries")) {
    const std::string url = text_of(entry, "webpage_url");
    // Keeps only addresses under the configured SoundCloud root; with an empty root nothing is
    // kept, as an empty prefix would match any address.
    if (root.empty() || url.rfind(root, 0) != 0) continue;
    Source source{"soundcloud", text_of(entry, "title"), text_of(entry, "uploader"), url};
    source.duration = whole_number(member(entry, "duration"), "duration");
    out.push_back(std::move(source));
  }
  return out;
}

bool soundcloud_playable(const std::string& url) {
  Json result;
  try {
    result = pacing::paced("soundcloud", [&url] { return extract_info(url, false); });
  } catch (const DownloadError&) {
    return false;
  }
  return !array_of(result, "formats").empty();
}

// The names are more than labels: find_sources skips "search_itunes" by name, and they appear in
// its warnings.
std::vector<Searcher> default_searchers() {
  return {{"search_beatport", search_beatport},
          {"search_soundcloud", search_soundcloud},
          {"search_deezer", search_deezer},
          {"search_itunes", search_itunes}};
}

// Fills `best` with at most one source per provider, first from the known preview, then from the
// searchers in their given order. The searches run one by one in the calling thread, so their
// waits add up.
std::vector<Source> find_sources(std::string_view artist, std::string_view title, std::string_view preview_url,
                                 std::string_view shazam_url, const std::vector<Searcher>& searchers,
                                 const std::function<bool(const std::string&)>& is_playable) {
  std::vector<Source> best;  // insertion order, one per provider
  const auto slot = [&best](const std::string& provider) {
    return std::find_if(best.begin(), best.end(), [&](const Source& s) { return s.provider == provider; });
  };
  std::vector<const Searcher*> run;
  const bool has_preview = !https_only(preview_url).empty();
  if (has_preview) {
    Source apple{"apple", std::string(title), std::string(artist), https_only(shazam_url)};
    apple.preview_url = std::string(preview_url);
    // score_candidate gives at most 1.0 and a replacement must score strictly higher, so this
    // entry holds the "apple" slot to the end.
    apple.score = 1.0;
    best.push_back(std::move(apple));
  }
  for (const auto& searcher : searchers) {
    if (has_preview && searcher.name == "search_itunes") continue;
    // Pointers into `searchers`, which outlives this call even when it is the default argument.
    run.push_back(&searcher);
  }
  const std::string query = search_query(artist, title);
  for (const Searcher* searcher : run) {
    std::vector<Source> candidates;
    // A searcher that throws costs only its own candidates; the loop goes on with the next.
    try {
      candidates = searcher->search(query);
    } catch (const std::exception& error) {
      base::logging::get("tessera.sources")
          ->warn("Recherche {} échouée pour {} : {}", searcher->name, base::text::python_repr(query), error.what());
      continue;
    }
    for (const Source& candidate : candidates) {
      const double score = score_candidate(artist, title, candidate);
      if (score < MIN_SCORE) continue;
      auto held = slot(candidate.provider);
      // On equal scores the earlier candidate stays, so the store's own order decides within a
      // provider.
      if (held != best.end() && score <= held->score) continue;
      Source winner = candidate;
      winner.score = score;
      if (held == best.end()) {
        best.push_back(std::move(winner));
      } else {
        *held = std::move(winner);
      }
    }
  }
  // Tested once, on the winner only, because the default test is a paced extractor run. A track
  // that fails stays in the list, marked, and is not replaced by the runner-up.
  if (auto soundcloud = slot("soundcloud"); soundcloud != best.end()) {
    if (!is_playable(soundcloud->url)) soundcloud->playable = false;
  }
  // A playable source of score 0.7 comes before an unplayable one of 0.9; at equal scores Beatport
  // precedes SoundCloud, Deezer and Apple.
  std::stable_sort(best.begin(), best.end(), [](const Source& a, const Source& b) {
    if (a.playable != b.playable) return a.playable;
    if (a.score != b.score) return a.score > b.score;
    return provider_rank(a.provider) < provider_rank(b.provider);
  });
  return best;
}

}  // namespace tessera::sources
