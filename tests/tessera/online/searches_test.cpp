// The JSON fetch, the store searches, the media-site extractor and the source finder,
// against fake HTTPS services on the loopback and a fake yt-dlp.
#include "tessera/online/searches.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessera/online/log_capture.hpp"
#include "tessera/online/online_fixture.hpp"

namespace tessera::sources {
namespace {

using nlohmann::json;
using testing_support::FakeHttpsServer;
using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::OnlineTest;

// Answers `first` once, then `then` for every later request.
testing_support::FakeHandler first_then(FakeResponse first, FakeResponse then) {
  // The count sits behind a shared pointer because the lambda's own captures are const, and copies
  // of the handler must go on with the same count rather than start again at 0.
  auto calls = std::make_shared<int>(0);
  return [=](const FakeRequest&) { return (*calls)++ == 0 ? first : then; };
}

using GetJson = OnlineTest;

TEST_F(GetJson, SendsTheFormEncodedQueryAndTheUserAgent) {
  deezer.answer("/search", R"({"data": []})");
  const json data = get_json(online::deezer_base() + "/search", {{"q", "a b&c"}, {"limit", "8"}});
  EXPECT_EQ(data, json::parse(R"({"data": []})"));
  const auto requests = deezer.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/search");
  // Parameters keep the order given; the blank becomes a plus sign and the ampersand %26, so the
  // value cannot be split into two parameters.
  EXPECT_EQ(requests[0].query, "q=a+b%26c&limit=8");
  EXPECT_EQ(requests[0].header("User-Agent"), "Mozilla/5.0 (Macintosh) Tessera");
  get_json(online::deezer_base() + "/search", {{"q", "é~_.-/"}}, "Agent/2");
  EXPECT_EQ(deezer.requests().at(1).query, "q=%C3%A9~_.-%2F");
  EXPECT_EQ(deezer.requests().at(1).header("User-Agent"), "Agent/2");
}

TEST_F(GetJson, AnswersThatAreNoObjectFailWithoutRetry) {
  deezer.answer("/search", "[1, 2]");
  try {
    get_json(online::deezer_base() + "/search");
    FAIL() << "no failure";
  } catch (const UnexpectedAnswer& error) {
    EXPECT_STREQ(error.what(), "réponse inattendue");
  }
  // The body is valid JSON, so only the object check rejects it, and a count of 1 shows that this
  // failure does not lead to a retry.
  EXPECT_EQ(deezer.count("/search"), 1U);
  deezer.answer("/bad", "<html>not json</html>");
  EXPECT_ANY_THROW(get_json(online::deezer_base() + "/bad"));
  // An unreadable body is not fetched again either, even though the refusal test would take a
  // message such as "Failed to decode JSON" for a refusal.
  EXPECT_EQ(deezer.count("/bad"), 1U);
  // An answer nested deep enough to exhaust the stack of a recursive reader is refused.
  deezer.answer("/deep", "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
  // The brackets balance, so the parse error can come only from the depth of 200000 lists, not
  // from malformed text.
  EXPECT_THROW(get_json(online::deezer_base() + "/deep"), json::parse_error);
}

TEST_F(GetJson, RefusalsAreRetriedOnceAndOtherStatusesFailAtOnce) {
  deezer.route("/search", first_then({429, "{}"}, {200, R"({"ok": 1})"}));
  EXPECT_EQ(get_json(online::deezer_base() + "/search")["ok"], 1);
  EXPECT_EQ(deezer.count("/search"), 2U);

  itunes.answer("/search", "{}", 503);
  try {
    get_json(online::itunes_base() + "/search");
    FAIL() << "no failure";
  } catch (const pacing::RequestError& error) {
    EXPECT_EQ(error.code, 503);
  }
  EXPECT_EQ(itunes.count("/search"), 2U);

  musicbrainz.answer("/ws/2/recording", "{}", 404);
  try {
    get_json(online::musicbrainz_base() + "/ws/2/recording");
    FAIL() << "no failure";
  } catch (const pacing::RequestError& error) {
    EXPECT_EQ(error.code, 404);
  }
  EXPECT_EQ(musicbrainz.count("/ws/2/recording"), 1U);
}

TEST_F(GetJson, PacesOnlyTheKnownHosts) {
  deezer.answer("/search", "{}");
  discogs.answer("/database/search", "{}");
  const auto sleeps = clock.sleeps().size();
  // Discogs has a pacer among the sites, with a base of 2.6 seconds, yet the JSON fetch leaves it
  // alone: a caller who wants that spacing has to take the turn through paced itself.
  get_json(online::discogs_base() + "/database/search");
  get_json(online::discogs_base() + "/database/search");
  EXPECT_EQ(clock.sleeps().size(), sleeps);  // no turn taken for Discogs
  get_json(online::deezer_base() + "/search");
  get_json(online::deezer_base() + "/search");
  EXPECT_GT(clock.sleeps().size(), sleeps);  // the second Deezer request waited its gap
  EXPECT_EQ(online::host_of("https://API.Deezer.COM:8443/search?q=1"), "api.deezer.com");
  EXPECT_EQ(online::host_of("not an address"), "");
}

TEST_F(GetJson, RefusesACertificateOfAnotherAuthority) {
  testing_support::TestCertificateAuthority stranger("Stranger CA");
  FakeHttpsServer impostor(stranger, "127.0.0.6");
  impostor.answer("/search", "{}");
  EXPECT_THROW(get_json(impostor.base_url() + "/search"), pacing::RequestError);
  // The handshake fails before any HTTP is exchanged, so the impostor's request count stays at 0.
  EXPECT_EQ(impostor.total(), 0U);
  // Without the setting, the test authority is unknown too: nothing is trusted by default.
  testing_support::ScopedEnv no_ca("QUILLMARSH_CA_FILE", nullptr);
  deezer.answer("/search", "{}");
  // The fixture had named the authority file until just now; the failure shows that the setting is
  // read again at this fetch and not kept from an earlier one.
  EXPECT_THROW(get_json(online::deezer_base() + "/search"), pacing::RequestError);
  EXPECT_EQ(deezer.total(), 0U);
}

TEST_F(GetJson, FollowsRedirectsToHttpsOnlyAndCapsTheBody) {
  discogs.answer("/target", R"({"here": true})");
  discogs.route("/secure", [&](const FakeRequest&) {
    return FakeResponse{302, "", "text/plain", {{"Location", discogs.base_url() + "/target"}}};
  });
  EXPECT_EQ(get_json(online::discogs_base() + "/secure")["here"], true);
  discogs.route("/plain", [&](const FakeRequest&) {
    return FakeResponse{302, "", "text/plain", {{"Location", "http://127.0.0.4:1/target"}}};
  });
  EXPECT_THROW(get_json(online::discogs_base() + "/plain"), pacing::RequestError);

  // The brackets and quotes add 4 bytes to kMaxJsonBytes, which puts the body just over the cap.
  // The message is checked as well because other failures of the fetch, such as a refused
  // redirect, raise the same type.
  discogs.answer("/huge", "[\"" + std::string(online::kMaxJsonBytes, 'x') + "\"]");
  try {
    get_json(online::discogs_base() + "/huge");
    FAIL() << "no failure";
  } catch (const pacing::RequestError& error) {
    EXPECT_NE(std::string(error.what()).find("trop volumineuse"), std::string::npos) << error.what();
  }
}

using StoreSearch = OnlineTest;

TEST_F(StoreSearch, DeezerKeepsItemsWithAnHttpsPreview) {
  deezer.answer("/search", R"({"data": [
    {"title": "One", "artist": {"name": "Artist"}, "link": "https://deezer.example/1",
     "preview": "https://cdn.example/1.mp3", "duration": 215.9},
    {"title": "No preview", "artist": {"name": "Artist"}, "link": "https://deezer.example/2"},
    {"title": "Plain preview", "artist": {"name": "Artist"}, "preview": "http://cdn.example/3.mp3"},
    {"title": "Plain link", "artist": null, "link": "http://deezer.example/4",
     "preview": "https://cdn.example/4.mp3"}
  ]})");
  const auto found = search_deezer("Artist One");
  // Of these four items, the preview decides which are kept: a missing one and one on plain http
  // are dropped. A plain http link is merely blanked, and a null artist reads as empty text.
  ASSERT_EQ(found.size(), 2U);
  Source first{"deezer", "One", "Artist", "https://deezer.example/1"};
  first.preview_url = "https://cdn.example/1.mp3";
  // The 215.9 seconds sent are cut to 215, not rounded to 216.
  first.duration = 215;
  EXPECT_EQ(found[0], first);
  EXPECT_EQ(found[1].title, "Plain link");
  EXPECT_EQ(found[1].artist, "");
  EXPECT_EQ(found[1].url, "");
  EXPECT_EQ(deezer.requests().at(0).query, "q=Artist+One&limit=8");
}

TEST_F(StoreSearch, DeezerErrorsAndEmptyAnswers) {
  deezer.answer("/search", R"({"error": {"code": 4}, "data": [{"preview": "https://x/1"}]})");
  try {
    // An error member wins over usable data: the item beside it has an https preview and still is
    // not returned.
    search_deezer("q");
    FAIL() << "no failure";
  } catch (const UnexpectedAnswer& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Deezer : ", 0), 0U) << error.what();
  }
  deezer.answer("/search", R"({"total": 0})");
  // A missing data list means nothing found and is not an error, whereas a duration of the wrong
  // type fails the whole search instead of dropping one item.
  EXPECT_TRUE(search_deezer("q").empty());
  deezer.answer("/search", R"({"data": [{"preview": "https://x/1", "duration": "long"}]})");
  EXPECT_ANY_THROW(search_deezer("q"));
}

TEST_F(StoreSearch, ItunesReadsMillisecondsAndPreviews) {
  itunes.answer("/search", R"({"results": [
    {"trackName": "Song", "artistName": "Band", "trackViewUrl": "https://apple.example/s",
     "previewUrl": "https://apple.example/p.m4a", "trackTimeMillis": 215999},
    {"trackName": "No length", "artistName": "Band", "previewUrl": "https://apple.example/q.m4a"},
    {"trackName": "Plain", "previewUrl": "http://apple.example/r.m4a"}
  ]})");
  const auto found = search_itunes("Band Song");
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].provider, "apple");
  // 215999 milliseconds is 215.999 seconds, and the fraction is dropped. A missing length becomes
  // 0.
  EXPECT_EQ(found[0].duration, 215);
  EXPECT_EQ(found[0].url, "https://apple.example/s");
  EXPECT_EQ(found[1].duration, 0);
  EXPECT_EQ(itunes.requests().at(0).query, "term=Band+Song&media=music&entity=song&limit=8");
  itunes.answer("/search", R"({"results": []})");
  EXPECT_TRUE(search_itunes("x").empty());
}

json beatport_item(int id, const std::string& name, const std::string& guid) {
  return {{"track_id", id}, {"track_name", name}, {"guid", guid}};
}

std::string beatport_page(const json& queries) {
  const json data = {{"props", {{"pageProps", {{"dehydratedState", {{"queries", queries}}}}}}}};
  // dump(2) spreads the JSON over several lines, so the reader has to find the end of the script
  // across line breaks.
  return "<html><head><script id=\"__NEXT_DATA__\" type=\"application/json\">" + data.dump(2) +
         "</script></head><body></body></html>";
}

constexpr const char* kGuid = "0a1b2c3d-0000-4e5f-9a8b-0123456789ab";

TEST(BeatportSource, BuildsTitleArtistLinksAndDuration) {
  testing_support::ScopedEnv site("QUILLMARSH_BEATPORT_URL", "https://shop.example");
  testing_support::ScopedEnv samples("QUILLMARSH_BEATPORT_SAMPLES_URL", "https://samples.example");
  json item = beatport_item(123, "Strobe", kGuid);
  item["mix_name"] = "Club Mix";
  item["length"] = 215999;
  item["artists"] = json::array({{{"artist_name", "Deadmau5"}, {"artist_type_name", "Artist"}},
                                 {{"artist_name", "Someone"}, {"artist_type_name", "Remixer"}}});
  // The mix name goes in parentheses after the title, and the entry of type Remixer is left out of
  // the artist text. The length is in milliseconds, so 215999 gives 215.
  const auto source = beatport_source(item);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->provider, "beatport");
  EXPECT_EQ(source->title, "Strobe (Club Mix)");
  EXPECT_EQ(source->artist, "Deadmau5");
  EXPECT_EQ(source->url, "https://shop.example/track/strobe/123");
  EXPECT_EQ(source->preview_url, std::string("https://samples.example/track/") + kGuid + ".LOFI.mp3");
  EXPECT_EQ(source->duration, 215);

  struct Case {
    json item;
    bool kept;
    std::string url;
  };
  json upper = beatport_item(1, "A", "0A1B2C3D-0000-4E5F-9A8B-0123456789AB");
  json text_id = beatport_item(1, "A", kGuid);
  text_id["track_id"] = "1";
  // The guid must be in lower case and the id a number, not digits in a string; an empty name is
  // refused, yet id 0 is accepted. In the link, a run of other characters becomes one hyphen:
  // "Café del Mar" loses é and the blank after it together and gives caf-del-mar. "!!!" leaves
  // nothing, so the word track stands in.
  const Case cases[] = {
      {upper, false, ""},
      {text_id, false, ""},
      {beatport_item(1, "", kGuid), false, ""},
      {beatport_item(0, "!!!", kGuid), true, "https://shop.example/track/track/0"},
      {beatport_item(7, "Café del Mar", kGuid), true, "https://shop.example/track/caf-del-mar/7"},
  };
  for (const auto& c : cases) {
    const auto made = beatport_source(c.item);
    EXPECT_EQ(made.has_value(), c.kept) << c.item.dump();
    if (made) {
      EXPECT_EQ(made->url, c.url);
    }
  }
  const auto bare = beatport_source(beatport_item(9, "Bare", kGuid));
  EXPECT_EQ(bare->title, "Bare");
  EXPECT_EQ(bare->duration, 0);
  json bad_length = beatport_item(9, "Bare", kGuid);
  bad_length["length"] = "long";
  EXPECT_ANY_THROW(beatport_source(bad_length));
}

TEST(BeatportItems, FirstListDecidesAndTheLimitComesBeforeRejection) {
  const json empty_first = json::parse(R"({"props": {"pageProps": {"dehydratedState": {"queries": [
      {"state": {"data": {"data": []}}},
      {"state": {"data": {"data": [{"track_id": 1, "track_name": "A", "guid": "x"}]}}}]}}}})");
  // The first query carries an empty list and that settles it; the item in the second query is not
  // returned.
  EXPECT_TRUE(beatport_items(empty_first).empty());
  json items = json::array();
  for (int i = 0; i < 12; ++i) items.push_back(beatport_item(i + 1, "T" + std::to_string(i), i == 1 ? "bad" : kGuid));
  items.push_back(5);  // not a map: dropped
  const json page = {{"props", {{"pageProps", {{"dehydratedState", {{"queries", {{{"state", {{"data", {{"data", items}}}}}}}}}}}}}}};
  EXPECT_EQ(beatport_items(page).size(), 12U);
  // The limit of 8 is taken first, from T0 to T7, and T1 then falls for its bad guid, leaving 7.
  // Rejecting before cutting would have given 8.
  EXPECT_EQ(beatport_sources(page).size(), 7U);
  EXPECT_TRUE(beatport_items(json::object()).empty());
}

TEST_F(StoreSearch, BeatportReadsTheEmbeddedPageData) {
  const json items = json::array({beatport_item(5, "Strobe", kGuid)});
  // The handler refers to the local items and builds the page per request, so items must outlive
  // each request to this route.
  web.route("/search/tracks", [&](const FakeRequest&) {
    return FakeResponse{200, beatport_page(json::array({{{"state", {{"data", {{"data", items}}}}}}})), "text/html"};
  });
  const auto found = search_beatport("Deadmau5 Strobe");
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].url, web.base_url() + "/track/strobe/5");
  const auto request = web.requests().at(0);
  EXPECT_EQ(request.param("q"), "Deadmau5 Strobe");
  EXPECT_NE(request.header("User-Agent").find("Chrome/"), std::string::npos);
  EXPECT_NE(request.header("Accept-Language"), "");

  web.answer("/search/tracks", "<html><body>nothing</body></html>", 200, "text/html");
  try {
    search_beatport("x");
    FAIL() << "no failure";
  } catch (const UnexpectedAnswer& error) {
    EXPECT_STREQ(error.what(), "Beatport : page de recherche sans données");
  }
  const auto before = web.count("/search/tracks");
  web.answer("/search/tracks", "<html>busy</html>", 503, "text/html");
  try {
    fetch_beatport_page("x");
    FAIL() << "no failure";
  } catch (const pacing::RequestError& error) {
    // Here the status arrives as response_status and not as code. The refusal test reads that
    // place too, which is why the 503 is still retried.
    EXPECT_EQ(error.response_status, 503);
  }
  EXPECT_EQ(web.count("/search/tracks") - before, 2U);
  EXPECT_THROW(fetch_beatport_page("x", false), pacing::RequestError);
  EXPECT_EQ(web.count("/search/tracks") - before, 3U);
}

using Extractor = OnlineTest;

TEST_F(Extractor, RunsYtDlpWithTheTargetAfterTheSeparator) {
  // The fake looks up its answer by the exact target, so the key must repeat the search prefix and
  // the limit of 8 along with the words.
  extractor_json("scsearch8:Artist Title", json{{"entries", json::array({
      {{"webpage_url", "https://soundcloud.com/a/title"}, {"title", "Title"}, {"uploader", "Artist"}, {"duration", 241.7}},
      {{"webpage_url", "https://elsewhere.example/a/title"}, {"title", "Title"}},
      {{"title", "No page"}}})}});
  const auto found = search_soundcloud("Artist Title");
  // Only the first entry has a page under the SoundCloud prefix from the settings; the one on
  // another host and the one without a page are dropped.
  ASSERT_EQ(found.size(), 1U);
  Source expected{"soundcloud", "Title", "Artist", "https://soundcloud.com/a/title"};
  expected.duration = 241;
  EXPECT_EQ(found[0], expected);
  const auto calls = extractor_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0],
            "--ignore-config --dump-single-json --skip-download --quiet --no-warnings --flat-playlist -- "
            "scsearch8:Artist Title");
  // A target that looks like an option is still read as the target.
  extractor_json("--exec=touch pwned", json{{"id", "x"}});
  // The fake exits with an error unless exactly one argument follows the separator, so getting the
  // answer back proves that the text was passed whole, as one argument.
  EXPECT_EQ(extract_info("--exec=touch pwned")["id"], "x");
}

TEST_F(Extractor, TellsTheDownloadErrorFromOtherFailures) {
  extractor_answer("https://soundcloud.com/a/gone", "DOWNLOAD");
  extractor_answer("https://soundcloud.com/a/broken", "BROKEN");
  extractor_answer("https://soundcloud.com/a/crash", "OTHER");
  extractor_json("https://soundcloud.com/a/ok", json{{"formats", json::array({{{"format_id", "mp3"}}})}});
  extractor_json("https://soundcloud.com/a/silent", json{{"formats", json::array()}});
  EXPECT_THROW(extract_info("https://soundcloud.com/a/gone"), DownloadError);
  // This run exits with 0, so success of the process is not enough: the output must also parse.
  EXPECT_THROW(extract_info("https://soundcloud.com/a/broken"), ExtractorError);
  EXPECT_THROW(extract_info("https://soundcloud.com/a/crash"), ExtractorError);
  extractor_answer("https://soundcloud.com/a/huge", "HUGE");
  try {
    extract_info("https://soundcloud.com/a/huge");
    FAIL() << "no failure";
  } catch (const ExtractorError& error) {
    // The fake sends 40 MB of blanks, which would not parse either; the message shows that the
    // size cap stopped it first.
    EXPECT_NE(std::string(error.what()).find("trop volumineuse"), std::string::npos) << error.what();
  }
  // A download error and an empty format list both mean not playable, while other failures pass
  // through, so a broken extractor is not mistaken for a dead link.
  EXPECT_FALSE(soundcloud_playable("https://soundcloud.com/a/gone"));
  EXPECT_TRUE(soundcloud_playable("https://soundcloud.com/a/ok"));
  EXPECT_FALSE(soundcloud_playable("https://soundcloud.com/a/silent"));
  EXPECT_THROW(soundcloud_playable("https://soundcloud.com/a/crash"), ExtractorError);
  // The last call logged is a playability check, which looks at the formats of one track and runs
  // without the flat option.
  EXPECT_EQ(extractor_calls().back().find("--flat-playlist"), std::string::npos);
  testing_support::ScopedEnv no_path("PATH", (dir / "nowhere").c_str());
  EXPECT_THROW(extract_info("https://soundcloud.com/a/ok"), ExtractorError);
}

// The source finder with searchers of its own: no request leaves.
struct Recorder {
  std::vector<std::string> called;
  // The searcher keeps a pointer to this recorder, so the recorder must outlive it and stay in
  // place. The call is noted before the failure is thrown, so failing searchers show in the list
  // too.
  Searcher make(const std::string& name, std::vector<Source> answer, bool fail = false) {
    return {name, [this, name, answer, fail](const std::string& query) {
              called.push_back(name + ":" + query);
              if (fail) throw std::runtime_error("service en panne");
              return answer;
            }};
  }
};

Source candidate(const std::string& provider, const std::string& title, const std::string& artist,
                 const std::string& url = "https://x.example/t") {
  return Source{provider, title, artist, url};
}

TEST(FindSources, PreviewLinkReplacesTheItunesSearch) {
  Recorder recorder;
  // The names matter: find_sources recognises the iTunes searcher as search_itunes and skips it
  // when the preview link can stand in for its result.
  const std::vector<Searcher> searchers{recorder.make("search_deezer", {}),
                                        recorder.make("search_itunes", {candidate("apple", "Title", "Artist")})};
  const auto always = [](const std::string&) { return true; };
  auto found = find_sources("Artist", "Title", "https://p.example/prev.m4a", "https://shazam.example/t", searchers, always);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].provider, "apple");
  EXPECT_EQ(found[0].score, 1.0);
  EXPECT_EQ(found[0].url, "https://shazam.example/t");
  EXPECT_EQ(found[0].preview_url, "https://p.example/prev.m4a");
  EXPECT_EQ(recorder.called, std::vector<std::string>{"search_deezer:Artist Title"});

  found = find_sources("Artist", "Title", "https://p.example/prev.m4a", "http://shazam.example/t", searchers, always);
  EXPECT_EQ(found.at(0).url, "");
  recorder.called.clear();
  found = find_sources("Artist", "Title", "http://p.example/prev.m4a", "https://shazam.example/t", searchers, always);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].url, "https://x.example/t");  // from the iTunes searcher
  // A preview on plain http is ignored, so the iTunes searcher runs beside the Deezer one; the
  // list was cleared to count this call alone.
  EXPECT_EQ(recorder.called.size(), 2U);
}

TEST(FindSources, KeepsTheBestPerProviderAndSorts) {
  Recorder recorder;
  const std::vector<Searcher> searchers{
      recorder.make("search_beatport", {candidate("beatport", "Title", "Artist", "https://b/1")}),
      recorder.make("search_soundcloud", {candidate("soundcloud", "Title", "Artist", "https://soundcloud.com/x"),
                                          candidate("soundcloud", "Title", "Artist", "https://soundcloud.com/y")}),
      recorder.make("search_deezer", {candidate("deezer", "Title", "Uploader", "https://d/under"),
                                      candidate("deezer", "Title (Someone Remix)", "Artist", "https://d/remix"),
                                      candidate("deezer", "Title", "Artist", "https://d/1"),
                                      candidate("deezer", "Title", "Artist", "https://d/2")}),
      recorder.make("search_itunes", {}, true)};
  std::vector<std::string> tested;
  testing_support::LogCapture log;
  const auto found = find_sources("Artist", "Title", "", "", searchers, [&](const std::string& url) {
    tested.push_back(url);
    return false;
  });
  // Four searchers ran, but the failing one only leaves a log line and does not stop the others.
  // Three providers remain, with one candidate each.
  ASSERT_EQ(found.size(), 3U);
  EXPECT_EQ(found[0].provider, "beatport");  // equal scores: beatport ranks before deezer
  EXPECT_EQ(found[1].provider, "deezer");
  EXPECT_EQ(found[1].url, "https://d/1");  // the first of two equal scores stays
  EXPECT_EQ(found[2].provider, "soundcloud");
  EXPECT_FALSE(found[2].playable);  // unplayable comes last
  EXPECT_EQ(found[2].url, "https://soundcloud.com/x");
  // The playability test runs only for the SoundCloud candidate that won its provider; x and y
  // score alike, so y is dropped untested.
  EXPECT_EQ(tested, std::vector<std::string>{"https://soundcloud.com/x"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                            "tessera.sources: Recherche search_itunes échouée pour 'Artist Title' : service en panne"});
}

TEST(FindSources, MinimumScoreIsInclusiveAndNothingFoundIsEmpty) {
  Recorder recorder;
  // A remix found without any artist word scores exactly the minimum.
  const std::vector<Searcher> searchers{recorder.make(
      "search_deezer", {candidate("deezer", "Title (Someone Remix)", "Someone"),
                        candidate("apple", "Title (Someone Remix) (Lyric Video) (Extra)", "Someone")})};
  const auto found = find_sources("Artist A", "Title (Someone Remix)", "", "", searchers,
                                  [](const std::string&) { return true; });
  // The second candidate comes under another provider name, so the one-per-provider rule cannot be
  // what removes it: its added title words push the score under the minimum. The first, exactly at
  // the minimum, is kept.
  ASSERT_EQ(found.size(), 1U);
  EXPECT_DOUBLE_EQ(found[0].score, MIN_SCORE);
  EXPECT_TRUE(find_sources("Artist", "Title", "", "", {}, [](const std::string&) { return true; }).empty());
}

}  // namespace
}  // namespace tessera::sources
