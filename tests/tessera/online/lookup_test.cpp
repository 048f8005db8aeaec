// The online metadata lookup: store providers and year sources against fake services, the
// reconciliation and suggestion tables, and the parallel lookup with providers of its own.
#include "tessera/online/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <nlohmann/json.hpp>

#include "tessera/core/tache.hpp"
#include "tessera/online/log_capture.hpp"
#include "tessera/online/searches.hpp"
#include "tessera/online/online_fixture.hpp"

namespace tessera::lookup {
namespace {

using nlohmann::json;
using testing_support::LogCapture;
using testing_support::OnlineTest;

// Checks the lookup chain from single items up to find_info. Store providers give a TrackInfo and
// year sources give a year as text; reconcile merges both and asks the upload sources only when no
// year is known; suggest then compares the result with proposed tags. The first tests pass JSON
// straight to the parsing functions, the OnlineTest ones script fake services and a fake extractor
// and then inspect the requests received, and the last ones mostly hand find_info lambdas as
// providers. Scripted answers must be in place before the call that reads them.
constexpr const char* kGuid = "0a1b2c3d-0000-4e5f-9a8b-0123456789ab";

// The id is repeated in the album, label and genre, so an expectation such as "Album 4" tells
// which item was chosen. The item carries no date and no mix name: a test that needs a year or a
// version adds the field itself.
json beatport_item(int id, const std::string& name, const std::string& artist) {
  return {{"track_id", id},
          {"track_name", name},
          {"guid", kGuid},
          {"artists", json::array({{{"artist_name", artist}, {"artist_type_name", "Artist"}}})},
          {"release", {{"release_name", "Album " + std::to_string(id)}}},
          {"label", {{"label_name", "Label " + std::to_string(id)}}},
          {"genre", json::array({{{"genre_name", "Genre " + std::to_string(id)}}})}};
}

TEST(BeatportFacts, EarliestMatchingItemWithAYear) {
  // This base is what the expected page link starts with; the link goes on with "track", the name
  // in lower case and the track_id.
  testing_support::ScopedEnv site("QUILLMARSH_BEATPORT_URL", "https://shop.example");
  json undated = beatport_item(1, "Song", "Ana");
  json published = beatport_item(2, "Song", "Ana");
  // An empty release_date must not hide the other date field: item 2 still gets its year, 2021,
  // from publish_date. Item 1 has neither, so alone it gives an empty optional, and in front of
  // item 2 it is skipped.
  published["release_date"] = "";
  published["publish_date"] = "2021-03-05";
  EXPECT_FALSE(info_from_beatport_items("Ana", "Song", {undated}));
  EXPECT_EQ(info_from_beatport_items("Ana", "Song", {undated, published})->year, "2021");

  json later = beatport_item(3, "Song", "Ana");  // scores 1.0
  later["release_date"] = "2019-01-01";
  json earlier = beatport_item(4, "Song", "Ana");  // scores 0.92: one unexplained bracketed word
  earlier["mix_name"] = "Lyric";
  earlier["release_date"] = "2017-06-01";
  // Item 5 has the same year as item 4 and, built like item 3, the better score, yet item 4 is
  // expected from the three. The score decides whether an item is admitted; it does not break a
  // tie between years.
  json same_year = beatport_item(5, "Song", "Ana");
  same_year["release_date"] = "2017-12-31";
  const auto info = info_from_beatport_items("Ana", "Song", {later, earlier, same_year});
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (TrackInfo{"Album 4", "2017", "Label 4", "Genre 4", "Beatport", "https://shop.example/track/song/4"}));
  // With item 4 gone, 2017 still beats 2019 although its item comes second: the year decides, not
  // the position in the list.
  EXPECT_EQ(info_from_beatport_items("Ana", "Song", {later, same_year})->album, "Album 5");

  json no_genre = beatport_item(6, "Song", "Ana");
  no_genre["release_date"] = "2010";
  // A genre list that is empty, or that holds a bare string instead of an object, leaves the genre
  // blank. The item is still used, so a malformed genre must not cost the album and the year.
  no_genre["genre"] = json::array();
  EXPECT_EQ(info_from_beatport_items("Ana", "Song", {no_genre})->genre, "");
  no_genre["genre"] = json::array({"House"});
  EXPECT_EQ(info_from_beatport_items("Ana", "Song", {no_genre})->genre, "");
  json remix = beatport_item(7, "Song", "Ana");
  remix["mix_name"] = "Someone Remix";
  // 2000 would be the earliest year of this test, but a named remix is another version than the
  // plain "Song" searched for. An early date does not make up for a title that fails to match.
  remix["release_date"] = "2000";
  EXPECT_FALSE(info_from_beatport_items("Ana", "Song", {remix}));
}

// Five unexplained bracketed words cost the most a match may lose: such a candidate scores
// exactly the lowest accepted score, and one whose artist also matches only in part falls
// under it. Each provider and year source takes the first and passes over the second.
constexpr const char* kWordy = "Song (one two three four five six)";

// The six words arrive through mix_name here, not inside the title as in kWordy, and must reach
// the same floor. Six is one more than the five that already cost the maximum, so the sixth takes
// nothing off.
TEST(MatchThreshold, BeatportItemsAtTheLowestScoreAreTakenAndUnderItPassedOver) {
  testing_support::ScopedEnv site("QUILLMARSH_BEATPORT_URL", "https://shop.example");
  json at = beatport_item(11, "Song", "Ana");
  at["mix_name"] = "one two three four five six";
  at["release_date"] = "2003-01-01";
  const auto candidate = sources::beatport_source(at);
  ASSERT_TRUE(candidate);
  // The score is pinned before the lookup is tried. If the scoring changed, the test would stop
  // here instead of passing further down with a candidate that no longer sits on the limit.
  ASSERT_DOUBLE_EQ(sources::score_candidate("Ana", "Song", *candidate), sources::MIN_SCORE);
  // value_or turns a missing answer into an empty album, so a refusal shows up as a failed
  // comparison and an empty optional is not dereferenced.
  EXPECT_EQ(info_from_beatport_items("Ana", "Song", {at}).value_or(TrackInfo{}).album, "Album 11");
  const double under = sources::score_candidate("DJ Ana", "Song", *candidate);
  // A score above zero shows that "DJ Ana" does match "Ana" in part. The refusal below therefore
  // comes from the threshold and not from an artist that fails to match at all.
  ASSERT_GT(under, 0.0);
  ASSERT_LT(under, sources::MIN_SCORE);
  EXPECT_FALSE(info_from_beatport_items("DJ Ana", "Song", {at}));
}

// The score is taken from a hand-built Source with the same title and artist as the recording,
// which places the recording on the limit. A year source reports "nothing found" as an empty
// string, where a store provider returns an empty optional.
TEST(MatchThreshold, RecordingsAtTheLowestScoreGiveTheirYear) {
  const json credit = json::array({{{"name", "Ana"}}});
  const json at = {{"title", kWordy}, {"artist-credit", credit}, {"first-release-date", "1996"}};
  ASSERT_DOUBLE_EQ(sources::score_candidate("Ana", "Song", sources::Source{"musicbrainz", kWordy, "Ana", ""}),
                   sources::MIN_SCORE);
  EXPECT_EQ(year_from_recordings("Ana", "Song", {at}), "1996");
  EXPECT_EQ(year_from_recordings("DJ Ana", "Song", {at}), "");
}

using StoreFacts = OnlineTest;

TEST_F(StoreFacts, BeatportPage) {
  json item = beatport_item(8, "Song", "Ana");
  item["release_date"] = "2016-02-02";
  // The items lie several levels down, under props, pageProps, dehydratedState, queries, state,
  // data and data again. The extra braces matter: "queries" is an array holding one object and the
  // inner "data" an array holding the item. A lost pair would turn an array into an object or the
  // reverse.
  const json data = {{"props", {{"pageProps", {{"dehydratedState", {{"queries", {{{"state", {{"data", {{"data", {item}}}}}}}}}}}}}}}};
  web.answer("/search/tracks",
             "<script id=\"__NEXT_DATA__\" type=\"application/json\">" + data.dump() + "</script>", 200, "text/html");
  const auto info = info_from_beatport("Ana", "Song (Original Mix)");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->year, "2016");
  // "(Original Mix)" is left out of the search text although the caller passed it, and the plain
  // item "Song" still matches the full title.
  EXPECT_EQ(web.requests().at(0).param("q"), "Ana Song");
}

TEST_F(StoreFacts, DeezerAsksAlbumsOfMatchingHitsUntilOneHasAYear) {
  // These hits carry no date, so a year costs one album request per hit tried. Hit 0 has no album
  // id and hit 5 has another title, so neither leads to a request. Album 1 is asked and has no
  // date, album 2 gives 2012, and album 3 is then left alone. The id 2.0 is a JSON float and must
  // still be requested as /album/2.
  deezer.answer("/search", R"js({"data": [
    {"title": "Song", "artist": {"name": "Ana"}, "link": "https://dz/0", "duration": 200},
    {"title": "Other", "artist": {"name": "Ana"}, "album": {"id": 5}, "link": "https://dz/5"},
    {"title": "Song", "artist": {"name": "Ana"}, "album": {"id": 1}, "link": "https://dz/1"},
    {"title": "Song", "artist": {"name": "Ana"}, "album": {"id": 2.0}, "link": "https://dz/2"},
    {"title": "Song", "artist": {"name": "Ana"}, "album": {"id": 3}, "link": "https://dz/3"}]})js");
  deezer.answer("/album/1", R"js({"title": "Undated", "label": "L1"})js");
  deezer.answer("/album/2", R"js({"title": "Dated", "label": "L2", "release_date": "2012-05-05"})js");
  const auto info = info_from_deezer("Ana", "Song");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (TrackInfo{"Dated", "2012", "L2", "", "Deezer", "https://dz/2"}));
  EXPECT_EQ(deezer.count("/album/1"), 1U);
  EXPECT_EQ(deezer.count("/album/2"), 1U);
  EXPECT_EQ(deezer.count("/album/3"), 0U);
  EXPECT_EQ(deezer.count("/album/5"), 0U);  // no match, no request
  EXPECT_EQ(deezer.requests().at(0).query, "q=Ana+Song&limit=8");
  // This reply takes the place of the earlier one for the same path. A date of four digits is
  // enough for the year, and the genre is read from the album's genres list; it was blank above
  // because that album listed none.
  deezer.answer("/album/2", R"js({"title": "Dated", "release_date": "2012", "genres": {"data": [{"name": "Dance"}]}})js");
  EXPECT_EQ(info_from_deezer("Ana", "Song")->genre, "Dance");
}

TEST_F(StoreFacts, ItunesFirstDatedMatchingHit) {
  // The first hit has no date and the second is a live version, so the third is taken. The fourth
  // is older, 1999, but is not preferred: here the order of the hits decides, unlike the Beatport
  // and MusicBrainz searches, which look for the earliest year. A length of 900999 ms is still
  // accepted, just one millisecond under the 901000 refused below.
  itunes.answer("/search", R"js({"results": [
    {"trackName": "Song", "artistName": "Ana", "collectionName": "Undated"},
    {"trackName": "Song (Live)", "artistName": "Ana", "releaseDate": "2001-01-01T00:00:00Z"},
    {"trackName": "Song", "artistName": "Ana", "collectionName": "Album", "releaseDate": "2015-07-10T07:00:00Z",
     "primaryGenreName": "Dance", "trackViewUrl": "https://apple/song", "trackTimeMillis": 900999},
    {"trackName": "Song", "artistName": "Ana", "releaseDate": "1999"}]})js");
  const auto info = info_from_itunes("Ana", "Song");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (TrackInfo{"Album", "2015", "", "Dance", "iTunes", "https://apple/song"}));
  EXPECT_EQ(itunes.requests().at(0).query, "term=Ana+Song&entity=song&limit=10");
  // 901 seconds: too long to be the track.
  itunes.answer("/search", R"js({"results": [
    {"trackName": "Song", "artistName": "Ana", "releaseDate": "2015", "trackTimeMillis": 901000}]})js");
  EXPECT_FALSE(info_from_itunes("Ana", "Song"));
}

TEST_F(StoreFacts, DeezerAndItunesTakeAHitAtTheLowestScore) {
  // The raw string is cut in two so that kWordy can be spliced in as the title; inside the raw
  // literal its name would be plain text.
  deezer.answer("/search", std::string(R"js({"data": [{"title": ")js") + kWordy +
                               R"js(", "artist": {"name": "Ana"}, "album": {"id": 7}, "link": "https://dz/7"}]})js");
  deezer.answer("/album/7", R"js({"title": "Wordy", "release_date": "2008-01-01"})js");
  EXPECT_EQ(info_from_deezer("Ana", "Song").value_or(TrackInfo{}).album, "Wordy");
  // The same reply is searched again with an artist that matches only in part. The hit and its
  // dated album are still on offer, so the lower score is what makes the answer empty.
  EXPECT_FALSE(info_from_deezer("DJ Ana", "Song"));
  itunes.answer("/search", std::string(R"js({"results": [{"trackName": ")js") + kWordy +
                               R"js(", "artistName": "Ana", "collectionName": "Wordy", "releaseDate": "2009"}]})js");
  EXPECT_EQ(info_from_itunes("Ana", "Song").value_or(TrackInfo{}).album, "Wordy");
  EXPECT_FALSE(info_from_itunes("DJ Ana", "Song"));
}

TEST(Recordings, EarliestMatchingFirstRelease) {
  // An empty date leaves the key out altogether instead of storing an empty string, which gives
  // the third recording below no first-release-date at all.
  const auto recording = [](const std::string& title, json credit, const std::string& date) {
    json r = {{"title", title}, {"artist-credit", credit}};
    if (!date.empty()) r["first-release-date"] = date;
    return r;
  };
  const json ana = json::array({{{"name", "Ana"}, {"joinphrase", " & "}}, {{"name", "Bo"}}});
  // Three titles match, with the dates 2004, 1998 and none, so 1998 is the earliest. "Other" is
  // older still, 1990, but its title does not match; the next check shows that it gives no year
  // even when it is the sole recording.
  EXPECT_EQ(year_from_recordings("Ana", "Song",
                                 {recording("Song", ana, "2004-05-01"), recording("Song", ana, "1998"),
                                  recording("Song", ana, ""), recording("Other", ana, "1990")}),
            "1998");
  EXPECT_EQ(year_from_recordings("Ana", "Song", {recording("Other", ana, "1990")}), "");
  // The credit is "Ana, Bo": a searched "Bo" matches through the second name.
  EXPECT_EQ(year_from_recordings("Bo", "Song", {recording("Song", ana, "2002")}), "2002");
}

using YearSources = OnlineTest;

// The request is wider than the match. It asks for the bare title "Song" and the first artist "A",
// without the featured artist or the mix, and the replies are then scored against the full title.
// So the extended mix gives 2007, and the remix is refused although its 2001 is earlier.
TEST_F(YearSources, MusicbrainzSearchesPhrasesAndScoresTheFullTitle) {
  musicbrainz.answer("/ws/2/recording", R"js({"recordings": [
    {"title": "Song (Extended Mix)", "artist-credit": [{"name": "A"}, {"name": "B"}], "first-release-date": "2007-01-01"},
    {"title": "Song (Someone Remix)", "artist-credit": [{"name": "A"}], "first-release-date": "2001"}]})js");
  EXPECT_EQ(year_from_musicbrainz("A feat. B", "Song (Extended Mix)"), "2007");
  const auto request = musicbrainz.requests().at(0);
  EXPECT_EQ(request.param("query"), "recording:\"Song\" AND artist:\"A\"");
  EXPECT_EQ(request.param("fmt"), "json");
  EXPECT_EQ(request.param("limit"), "25");
  EXPECT_EQ(request.header("User-Agent"), "Tessera/1.0 (https://quillmarsh.app)");
  // A title made of nothing but a bracketed part keeps it, since removing it would leave an empty
  // phrase to search for.
  EXPECT_EQ(base_query("A", "(Remix)"), (std::pair<std::string, std::string>{"A", "(Remix)"}));
}

// The first entry has no address and uses up none of the three reads. Upload 2 fails, upload 3 has
// no date and upload 4 gives 2014. Upload 5 is older, 2010, but is not read: the result is the
// first year found, not the earliest. The four calls are the search and these three pages. Upload
// 3 also shows that "uploader" can stand in for "channel".
TEST_F(YearSources, YoutubeReadsAtMostThreeMatchingUploads) {
  const json entries = json::array({
      {{"title", "Song"}, {"channel", "Ana"}, {"url", ""}},
      {{"title", "Song"}, {"channel", "Ana"}, {"url", "https://yt/2"}},
      {{"title", "Song"}, {"uploader", "Ana"}, {"url", "https://yt/3"}},
      {{"title", "Song"}, {"channel", "Ana"}, {"url", "https://yt/4"}},
      {{"title", "Song"}, {"channel", "Ana"}, {"url", "https://yt/5"}},
      {{"title", "Song"}, {"channel", "Ana"}, {"url", "https://yt/6"}}});
  extractor_json("ytsearch6:Ana Song", json{{"entries", entries}});
  extractor_answer("https://yt/2", "DOWNLOAD");
  extractor_json("https://yt/3", json{{"id", "3"}});  // no upload date
  extractor_json("https://yt/4", json{{"upload_date", "20140301"}});
  extractor_json("https://yt/5", json{{"upload_date", "20100301"}});
  EXPECT_EQ(year_from_youtube("Ana", "Song"), "2014");
  const auto calls = extractor_calls();
  ASSERT_EQ(calls.size(), 4U);
  // The double dash ends the options, so a search text or an address that begins with a dash would
  // still be read as an argument.
  EXPECT_NE(calls[0].find("--flat-playlist -- ytsearch6:Ana Song"), std::string::npos);
  EXPECT_NE(calls[1].find("-- https://yt/2"), std::string::npos);
  EXPECT_NE(calls[3].find("-- https://yt/4"), std::string::npos);

  extractor_json("ytsearch6:Bo Tune", json{{"entries", json::array({{{"title", "Tune"}, {"channel", "Bo"}, {"url", "https://yt/x"}}})}});
  // Failures are of two kinds. "DOWNLOAD" above loses one upload and the reading goes on to the
  // next, while "OTHER" must reach the caller as an ExtractorError instead of looking like a video
  // without a date.
  extractor_answer("https://yt/x", "OTHER");
  EXPECT_THROW(year_from_youtube("Bo", "Tune"), sources::ExtractorError);
  extractor_json("ytsearch6:Cy Tune", json{{"entries", json::array({{{"title", "Other"}, {"channel", "Cy"}, {"url", "https://yt/y"}}})}});
  // The calls add up over the whole test, so the count is taken just before and compared as a
  // difference.
  const auto before = extractor_calls().size();
  EXPECT_EQ(year_from_youtube("Cy", "Tune"), "");
  EXPECT_EQ(extractor_calls().size(), before + 1);  // the search only
}

// In the test above, the reading could also have stopped because a year was found. Here the three
// pages read give no year and the fourth has one, so the empty result can come only from the limit
// of three.
TEST_F(YearSources, AFourthMatchingUploadIsNeverReadAndOneAtTheLowestScoreIs) {
  const json entries = json::array({
      {{"title", "Tune"}, {"channel", "Ana"}, {"url", "https://yt/a"}},
      {{"title", "Tune"}, {"channel", "Ana"}, {"url", "https://yt/b"}},
      {{"title", "Tune"}, {"channel", "Ana"}, {"url", "https://yt/c"}},
      {{"title", "Tune"}, {"channel", "Ana"}, {"url", "https://yt/d"}}});
  extractor_json("ytsearch6:Ana Tune", json{{"entries", entries}});
  extractor_answer("https://yt/a", "DOWNLOAD");
  extractor_json("https://yt/b", json{{"id", "b"}});
  // "NA" is present as text but is no date, so it must count as an undated upload and not produce
  // a year.
  extractor_json("https://yt/c", json{{"upload_date", "NA"}});
  extractor_json("https://yt/d", json{{"upload_date", "20100301"}});
  EXPECT_EQ(year_from_youtube("Ana", "Tune"), "");
  EXPECT_EQ(extractor_calls().size(), 4U);  // the search and three pages

  extractor_json("https://yt/w", json{{"upload_date", "20120505"}});
  // Candidates go in directly, without a search, which puts the score of each on a known side of
  // the limit. Both calls name the same page with a valid date, so the empty answer for "DJ Ana"
  // comes from the score.
  EXPECT_EQ(first_upload_year("Ana", "Song", {sources::Source{"youtube", kWordy, "Ana", "https://yt/w"}}), "2012");
  EXPECT_EQ(first_upload_year("DJ Ana", "Song", {sources::Source{"youtube", kWordy, "Ana", "https://yt/w"}}), "");
}

// Two pages of one site wait that site's gap; a page of the other site does not wait for it.
// Only the search lists flat; a page is read whole.
TEST_F(YearSources, EachUploadPageWaitsItsOwnSitesTurn) {
  // With a draw of 0 the waits can be compared with the plain intervals; another draw could shift
  // them.
  clock.set_draws({0.0});
  const std::string video = "https://www.youtube.com/watch?v=a";
  const std::string track = "https://soundcloud.com/ana/song";
  extractor_json(video, json{{"upload_date", "20140301"}});
  extractor_json(track, json{{"upload_date", "20180101"}});
  const double youtube_gap = pacing::pacer("youtube").interval();
  const double soundcloud_gap = pacing::pacer("soundcloud").interval();
  // If both sites had the same gap, the second sleep could not tell which pacer had been used.
  ASSERT_NE(youtube_gap, soundcloud_gap);
  EXPECT_EQ(upload_year(video), "2014");
  EXPECT_EQ(upload_year(video), "2014");
  EXPECT_EQ(upload_year(track), "2018");
  EXPECT_EQ(upload_year(track), "2018");
  // Four pages make two waits. The first page of each site goes at once and the second waits: the
  // third call, the first to SoundCloud, does not pay for the two YouTube pages before it.
  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 2U);
  EXPECT_NEAR(sleeps[0], youtube_gap, 1e-9);
  EXPECT_NEAR(sleeps[1], soundcloud_gap, 1e-9);
  for (const auto& call : extractor_calls()) EXPECT_EQ(call.find("--flat-playlist"), std::string::npos) << call;
}

TEST_F(YearSources, SoundcloudUploadsUseTheirOwnPacer) {
  // This entry gives its page as "webpage_url", where the YouTube entries above use "url"; both
  // names must lead to the page.
  extractor_json("scsearch8:Ana Song",
                 json{{"entries", json::array({{{"webpage_url", "https://soundcloud.com/ana/song"}, {"title", "Song"}, {"uploader", "Ana"}}})}});
  extractor_json("https://soundcloud.com/ana/song", json{{"upload_date", "20180101"}});
  // The YouTube interval is read before and after the SoundCloud calls. It must come out
  // unchanged, so that what happens on one site does not alter the pace kept for the other.
  const double youtube_before = pacing::pacer("youtube").interval();
  EXPECT_EQ(year_from_soundcloud("Ana", "Song"), "2018");
  EXPECT_EQ(upload_year("https://soundcloud.com/ana/song"), "2018");
  EXPECT_DOUBLE_EQ(pacing::pacer("youtube").interval(), youtube_before);
}

TEST(Years, AsksInOrderLogsFailuresAndStopsAtTheFirstWhenAsked) {
  std::vector<std::string> asked;
  // The list of names is captured by reference because the test reads it afterwards. The name,
  // year and flag are copied, since the returned provider outlives this call and its parameters.
  const auto source = [&](const std::string& name, std::string year, bool fail = false) {
    return YearProvider{name, [&asked, name, year, fail](const std::string&, const std::string&) {
                          asked.push_back(name);
                          if (fail) throw std::runtime_error("hors service");
                          return year;
                        }};
  };
  const std::vector<YearProvider> providers{source("A", "", true), source("B", ""), source("C", "2004"), source("D", "1990")};
  LogCapture log;
  // With the last argument true the search ends at the first year. A throws and B has none, so
  // both are passed by; C gives 2004 and D is not asked. A's failure is logged, while B's empty
  // answer is not, being an ordinary result.
  EXPECT_EQ(years("x", "y", providers, true), (std::vector<YearPair>{{"2004", "C"}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"tessera.lookup: Année introuvable auprès de A : hors service"});
  asked.clear();
  // Without the flag, the four sources are asked again, A's failure included, and the years come
  // back in list order, not sorted: 2004 stands before 1990.
  EXPECT_EQ(years("x", "y", providers), (std::vector<YearPair>{{"2004", "C"}, {"1990", "D"}}));
  EXPECT_EQ(asked.size(), 4U);
}

TEST(YearCluster, MostAgreeingSourcesThenOldest) {
  struct Case {
    std::vector<YearPair> years;
    // The year kept, the source that gave it, and the number of different sources that agree on
    // it.
    std::tuple<std::string, std::string, int> expected;
  };
  // 2001 and 2003 are too far apart, so each stands alone and the older wins. 2000 and 2002 do
  // belong together when 2001 lies between them, which makes three sources and the year 2000. The
  // size of the group comes before age: 2010 and 2011 beat a lone 1990. Deezer giving 2010 twice
  // still counts as one source.
  const Case cases[] = {
      {{{"2001", "Deezer"}, {"2003", "Beatport"}}, {"2001", "Deezer", 1}},
      {{{"2000", "Beatport"}, {"2001", "Discogs"}, {"2002", "MusicBrainz"}}, {"2000", "Beatport", 3}},
      {{{"2005", "Beatport"}, {"2004", "Discogs"}, {"2004", "MusicBrainz"}}, {"2004", "Discogs", 3}},
      {{{"2010", "Deezer"}, {"2010", "Deezer"}}, {"2010", "Deezer", 1}},
      {{{"1990", "iTunes"}, {"2010", "Deezer"}, {"2011", "Beatport"}}, {"2010", "Deezer", 2}},
      // A source that gave a far year too is counted once, with its year near the others.
      {{{"1990", "Deezer"}, {"2010", "Deezer"}, {"2011", "Beatport"}}, {"2010", "Deezer", 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(year_cluster(c.years), c.expected);
  // The caller must have at least one year, and years made of digits; an empty list or "20x1" is
  // an error and not an empty result.
  EXPECT_THROW(year_cluster({}), std::invalid_argument);
  EXPECT_THROW(year_cluster({{"20x1", "Deezer"}}), std::invalid_argument);
}

// The arguments follow another order than the fields of TrackInfo: source, year, genre, album,
// label. The address is built from the source, so a check on it also tells which answer it came
// from.
TrackInfo answer(const std::string& source, const std::string& year, const std::string& genre = "",
                 const std::string& album = "", const std::string& label = "") {
  return TrackInfo{album, year, label, genre, source, "https://" + source + "/page"};
}

TEST(Reconcile, YearsAndConfidence) {
  struct Case {
    const char* name;
    std::vector<TrackInfo> answers;
    std::vector<YearPair> catalog;
    std::string year, year_source, confidence;
  };
  // Years one apart count as agreement: 2005 and 2004 give the older one with "sûre". 2010 and
  // 2014 do not agree, and the older is kept as an "estimation" from Deezer but as "probable" from
  // Beatport. The last row has a store answer without a year, so the catalogue's 1998 is used.
  const Case cases[] = {
      {"two agree", {answer("Beatport", "2005"), answer("Discogs", "2004")}, {}, "2004", "Discogs", "sûre"},
      {"alone", {answer("Deezer", "2010")}, {}, "2010", "Deezer", "probable"},
      {"disagree, undated stores", {answer("Deezer", "2010"), answer("iTunes", "2014")}, {}, "2010", "Deezer", "estimation"},
      {"disagree, dated store", {answer("Beatport", "2010"), answer("Deezer", "2014")}, {}, "2010", "Beatport", "probable"},
      {"same year twice", {answer("Deezer", "2010"), answer("iTunes", "2010")}, {}, "2010", "Deezer", "sûre"},
      {"catalogue only", {answer("Deezer", "")}, {{"1998", "MusicBrainz"}}, "1998", "MusicBrainz", "probable"},
  };
  for (const auto& c : cases) {
    // The callback stands for the upload sites and would add a year of its own. The count must
    // stay at zero in these cases, the one whose year comes from the catalogue included.
    int uploads = 0;
    const auto merged = reconcile(c.answers, c.catalog, [&] {
      ++uploads;
      return std::vector<YearPair>{{"2016", "la mise en ligne YouTube"}};
    });
    ASSERT_TRUE(merged) << c.name;
    EXPECT_EQ(merged->year, c.year) << c.name;
    EXPECT_EQ(merged->year_source, c.year_source) << c.name;
    EXPECT_EQ(merged->year_confidence, c.confidence) << c.name;
    EXPECT_EQ(uploads, 0) << c.name;
  }
  // Discogs answers twice with the same year but is listed once, and the list runs from the oldest
  // year, not in the order of the answers. The main source is chosen separately: it is Beatport
  // although the year comes from Discogs.
  const auto merged = reconcile({answer("Beatport", "2005"), answer("Discogs", "2004"), answer("Discogs", "2004")}, {},
                                [] { return std::vector<YearPair>{}; });
  EXPECT_EQ(merged->year_sources, (std::vector<YearPair>{{"2004", "Discogs"}, {"2005", "Beatport"}}));
  EXPECT_EQ(merged->source, "Beatport");
}

TEST(Reconcile, UploadYearsOnlyWhenNothingElseHasOne) {
  int uploads = 0;
  const auto only_upload = reconcile({}, {}, [&] {
    ++uploads;
    // The years 2016 and 2015 are one apart, so the usual grouping would give 2015. Upload years
    // are not grouped: the first of the list is taken, and it stays an estimate even with a second
    // one close by.
    return std::vector<YearPair>{{"2016", "la mise en ligne YouTube"}, {"2015", "la mise en ligne SoundCloud"}};
  });
  ASSERT_TRUE(only_upload);
  TrackInfo expected{"", "2016", "", "", "", ""};
  expected.year_source = "la mise en ligne YouTube";
  expected.year_confidence = "estimation";
  EXPECT_EQ(*only_upload, expected);
  EXPECT_EQ(uploads, 1);
  uploads = 0;
  // With no answer and no catalogue year the callback is still asked, once. When it has nothing
  // either, the result is an empty optional, not a blank TrackInfo.
  EXPECT_FALSE(reconcile({}, {}, [&] {
    ++uploads;
    return std::vector<YearPair>{};
  }));
  EXPECT_EQ(uploads, 1);
  // An answer without a year is still a result, unlike the case above. The year and its confidence
  // stay blank together, so no confidence is ever shown here for a missing year.
  const auto no_year = reconcile({answer("Deezer", "", "Dance", "A")}, {}, [] { return std::vector<YearPair>{}; });
  ASSERT_TRUE(no_year);
  EXPECT_EQ(no_year->year, "");
  EXPECT_EQ(no_year->year_confidence, "");
  EXPECT_TRUE(no_year->year_sources.empty());
}

TEST(Reconcile, GenreAlbumLabelAndMainSource) {
  const auto none = [] { return std::vector<YearPair>{}; };
  // Each field has its own rule. The genre comes from Traxsource, though Deezer's came first; the
  // album and label come from Deezer, the first to have them; the source and page are Beatport's,
  // which supplied none of these values.
  auto merged = reconcile({answer("Beatport", "", "", ""), answer("Deezer", "", "Dance", "A", "L1"),
                           answer("Traxsource", "", "Deep House", "B", "L2")},
                          {}, none);
  EXPECT_EQ(merged->genre, "Deep House");
  EXPECT_EQ(merged->genre_confidence, "sûre");
  EXPECT_EQ(merged->album, "A");
  EXPECT_EQ(merged->label, "L1");
  EXPECT_EQ(merged->source, "Beatport");
  EXPECT_EQ(merged->url, "https://Beatport/page");
  // Neither store gives a sure genre, so the first one listed is kept and marked "approximative".
  // The main source is still Deezer, which shows that genre and page may come from different
  // stores.
  merged = reconcile({answer("iTunes", "", "Electronic"), answer("Deezer", "", "Dance")}, {}, none);
  EXPECT_EQ(merged->genre, "Electronic");
  EXPECT_EQ(merged->genre_confidence, "approximative");
  EXPECT_EQ(merged->source, "Deezer");
  // A store outside the known list can still fill the album and the genre, but the result then
  // names no source and gives no page.
  merged = reconcile({answer("Elsewhere", "", "Pop", "C")}, {}, none);
  EXPECT_EQ(merged->source, "");
  EXPECT_EQ(merged->url, "");
  EXPECT_EQ(merged->album, "C");
  EXPECT_EQ(merged->genre, "Pop");
}

// The stores that date each track (not each album) make a lone year probable; any other
// lone source's year that others contradict is an estimate. Each store's name as the
// answers carry it.
TEST(Reconcile, EachStoreThatDatesTracksMakesItsYearProbable) {
  struct Case {
    const char* source;
    const char* confidence;
  } cases[] = {{"Beatport", "probable"}, {"Traxsource", "probable"}, {"Discogs", "probable"},
               {"MusicBrainz", "probable"}, {"Deezer", "estimation"}, {"iTunes", "estimation"},
               {"beatport", "estimation"}};
  // The row with "beatport" in lower case shows that names are compared exactly: a store spelt
  // otherwise than in its answers would quietly drop from "probable" to "estimation".
  for (const auto& c : cases) {
    // The other answer is far off and a year later, so the cluster is the tested source's.
    const auto merged = reconcile({answer(c.source, "2001"), answer("Other", "2009")}, {},
                                  [] { return std::vector<YearPair>{}; });
    ASSERT_TRUE(merged) << c.source;
    EXPECT_EQ(merged->year, "2001") << c.source;
    EXPECT_EQ(merged->year_source, c.source);
    EXPECT_EQ(merged->year_confidence, c.confidence) << c.source;
  }
}

// The page links to the first answering store in the order Beatport, Traxsource, Discogs,
// Deezer, iTunes, whatever order the answers came in; a genre is sure from Beatport or
// Traxsource only.
TEST(Reconcile, TheMainSourceFollowsTheStoresOrderAndOnlyTwoStoresGiveASureGenre) {
  const auto none = [] { return std::vector<YearPair>{}; };
  // In the rows with two stores the expected one stands last, so taking the first answer would
  // fail. "Other" answers before iTunes and is passed over because it is not in the list.
  struct Case {
    std::vector<std::string> answering;  // in the order they answered
    std::string main;
  } cases[] = {{{"iTunes", "Deezer"}, "Deezer"},       {{"Deezer", "Discogs"}, "Discogs"},
               {{"Discogs", "Traxsource"}, "Traxsource"}, {{"Traxsource", "Beatport"}, "Beatport"},
               {{"iTunes"}, "iTunes"},                  {{"Other", "iTunes"}, "iTunes"}};
  for (const auto& c : cases) {
    std::vector<TrackInfo> answers;
    for (const auto& name : c.answering) answers.push_back(answer(name, ""));
    const auto merged = reconcile(answers, {}, none);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->source, c.main);
    EXPECT_EQ(merged->url, "https://" + c.main + "/page");
  }
  // An answer that names no store is no store of the list: it gives neither source nor page.
  const auto unnamed = reconcile({answer("", "")}, {}, none);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->source, "");
  EXPECT_EQ(unnamed->url, "");
  struct Genre {
    const char* source;
    const char* confidence;
  } genres[] = {{"Beatport", "sûre"}, {"Traxsource", "sûre"}, {"Discogs", "approximative"},
                {"Deezer", "approximative"}, {"iTunes", "approximative"}};
  // One store answers at a time, so the genre is the same in each row and only its confidence
  // depends on the store.
  for (const auto& g : genres) {
    const auto merged = reconcile({answer(g.source, "", "House")}, {}, none);
    EXPECT_EQ(merged->genre, "House") << g.source;
    EXPECT_EQ(merged->genre_confidence, g.confidence) << g.source;
  }
  // A trusted store's genre wins over one that came first.
  const auto merged = reconcile({answer("Deezer", "", "Dance"), answer("Beatport", "", "Tech House")}, {}, none);
  EXPECT_EQ(merged->genre, "Tech House");
  EXPECT_EQ(merged->genre_confidence, "sûre");
}

// The found year replaces a proposed one only when it is older, so 2021 does not replace 2019. For
// a version the rule is lifted, since the year of that version may well be later than the
// original's. A proposed year such as "2019-05" is not plain digits and gives no suggestion.
// Genres and labels are compared with case folded, and "STRASSE" equals "Straße", which
// lower-casing alone would not achieve.
TEST(Suggest, CorrectionsAndNotes) {
  struct Case {
    const char* name;
    // The found value is compared with the proposed one, while the old one is what the suggestion
    // shows: "techno" appears, not "Techno". When the proposed year is empty, the old one also
    // chooses the note: with 2018 it reads "corrigée", with none "complété".
    std::map<std::string, std::string> old, proposed;
    TrackInfo info;
    bool is_version;
    // In this table the last flag of a suggestion is true just where the found album differs from
    // a proposed one; filling an empty album leaves it false.
    std::vector<Suggestion> expected;
  };
  TrackInfo genre_house{"", "", "", "House", "Beatport", ""};
  TrackInfo year_2019{"", "2019", "", "", "Deezer", ""};
  // Store and year source differ on purpose in this value, so a note on the year that named Deezer
  // instead of Discogs would fail.
  year_2019.year_source = "Discogs";
  TrackInfo year_2021 = year_2019;
  year_2021.year = "2021";
  // year_source stays empty here, and the note must then fall back on the store, Beatport.
  TrackInfo year_no_source{"", "2019", "", "", "Beatport", ""};
  TrackInfo album{"Summer Hits", "", "", "", "Deezer", ""};
  TrackInfo label{"", "", "Blue Room", "", "Traxsource", ""};
  TrackInfo all{"Summer Hits", "2019", "Blue Room", "House", "Beatport", ""};
  // The zero-padded years check two things: they compare by value, 0201 being older than 999, and
  // the suggestion still shows them as they were found, zeros included.
  TrackInfo year_0201 = year_2019;
  year_0201.year = "0201";
  TrackInfo year_0001 = year_2019;
  year_0001.year = "0001";
  TrackInfo year_0005 = year_2019;
  year_0005.year = "0005";
  TrackInfo year_5 = year_2019;
  year_5.year = "5";
  TrackInfo year_0000 = year_2019;  // what an album dated "0000-00-00" gives
  year_0000.year = "0000";
  TrackInfo year_2019_album = year_2019;
  year_2019_album.album = "Summer Hits";
  // Comparing the years as text would fail several rows. "02021" and "12021" both sort before
  // "2019", which would hide an older year, and "999" sorts after it, which would offer 2019 as
  // older than 999.
  const Case cases[] = {
      {"nothing found", {{"genre", "x"}}, {{"genre", "y"}}, TrackInfo{"", "", "", "", "Beatport", ""}, false, {}},
      {"same genre folded", {}, {{"genre", "house"}}, genre_house, false, {}},
      {"genre differs", {{"genre", "techno"}}, {{"genre", "Techno"}}, genre_house, false,
       {{"genre", "Genre", "techno", "House", {"style corrigé d'après Beatport"}, false}}},
      {"older year", {}, {{"year", "2021"}}, year_2019, false,
       {{"year", "Année", "", "2019", {"sortie plus ancienne connue de Discogs"}, false}}},
      {"younger year", {}, {{"year", "2019"}}, year_2021, false, {}},
      {"younger year of a version", {}, {{"year", "2019"}}, year_2021, true,
       {{"year", "Année", "", "2021", {"année de cette version d'après Discogs"}, false}}},
      {"not plain digits", {}, {{"year", "2019-05"}}, year_2019, false, {}},
      {"year emptied", {{"year", "2018"}}, {{"year", ""}}, year_2019, false,
       {{"year", "Année", "2018", "2019", {"année corrigée d'après Discogs"}, false}}},
      {"year completed", {}, {}, year_2019, false,
       {{"year", "Année", "", "2019", {"complété d'après Discogs"}, false}}},
      {"year note names the source", {}, {}, year_no_source, false,
       {{"year", "Année", "", "2019", {"complété d'après Beatport"}, false}}},
      {"other album", {}, {{"album", "Night Drive"}}, album, false,
       {{"album", "Album", "", "Summer Hits", {"album d'origine d'après Deezer"}, true}}},
      {"album completed", {}, {{"album", ""}}, album, false,
       {{"album", "Album", "", "Summer Hits", {"complété d'après Deezer"}, false}}},
      {"same label folded", {}, {{"label", "Blue room"}}, label, false, {}},
      {"Straße folded", {}, {{"label", "STRASSE"}}, TrackInfo{"", "", "Straße", "", "X", ""}, false, {}},
      // Years compared as whole numbers, whatever their zeros or length.
      {"same year with a zero", {}, {{"year", "02019"}}, year_2019, false, {}},
      {"a three-digit tag year is older", {}, {{"year", "999"}}, year_2019, false, {}},
      {"an older year with zeros", {}, {{"year", "999"}}, year_0201, false,
       {{"year", "Année", "", "0201", {"sortie plus ancienne connue de Discogs"}, false}}},
      {"year 1 against 5", {}, {{"year", "5"}}, year_0001, false,
       {{"year", "Année", "", "0001", {"sortie plus ancienne connue de Discogs"}, false}}},
      {"year 5 against 1", {}, {{"year", "0001"}}, year_0005, false, {}},
      {"year 5 against a tag's 05", {}, {{"year", "05"}}, year_5, false, {}},
      {"year 0000 against a tag's 0", {}, {{"year", "0"}}, year_0000, false, {}},
      {"an older year against a tag's 02021", {}, {{"year", "02021"}}, year_2019, false,
       {{"year", "Année", "", "2019", {"sortie plus ancienne connue de Discogs"}, false}}},
      {"a longer tag year is younger", {}, {{"year", "12021"}}, year_2019, false,
       {{"year", "Année", "", "2019", {"sortie plus ancienne connue de Discogs"}, false}}},
      // The year names its own source; the other fields the store's.
      {"album and year of two sources", {}, {{"album", "Night Drive"}}, year_2019_album, false,
       {{"album", "Album", "", "Summer Hits", {"album d'origine d'après Deezer"}, true},
        {"year", "Année", "", "2019", {"complété d'après Discogs"}, false}}},
      // A version's title changes only how its year is judged.
      {"genre of a version", {{"genre", "techno"}}, {{"genre", "Techno"}}, genre_house, true,
       {{"genre", "Genre", "techno", "House", {"style corrigé d'après Beatport"}, false}}},
      {"all four in order", {}, {{"album", "A"}, {"year", "2020"}, {"genre", "Techno"}, {"label", "L"}}, all, false,
       {{"album", "Album", "", "Summer Hits", {"album d'origine d'après Beatport"}, true},
        {"year", "Année", "", "2019", {"sortie plus ancienne connue de Beatport"}, false},
        {"genre", "Genre", "", "House", {"style corrigé d'après Beatport"}, false},
        {"label", "Label", "", "Blue Room", {"label corrigé d'après Beatport"}, false}}},
  };
  // The comparison covers the order too: album, year, genre, label. The maps hold their keys
  // alphabetically, with genre and label before year, so walking through a map would not give this
  // order.
  for (const auto& c : cases) EXPECT_EQ(suggest(c.old, c.proposed, c.info, c.is_version), c.expected) << c.name;
}

// --- The parallel lookup, with providers of its own ----------------------------------------

World edition(bool publique) {
  return World{[publique] { return publique; }};
}

TEST(FindInfo, BlankInputAsksNobody) {
  // The counter is atomic because find_info runs providers on several threads at once.
  std::atomic<int> asked{0};
  const std::vector<Provider> providers{{"p", [&](const std::string&, const std::string&) -> std::optional<TrackInfo> {
                                           ++asked;
                                           return std::nullopt;
                                         }}};
  const std::vector<YearProvider> years_of{{"Y", [&](const std::string&, const std::string&) {
                                              ++asked;
                                              return std::string("2000");
                                            }}};
  EXPECT_FALSE(find_info("  ", "Song", providers, years_of, {}, edition(false)));
  EXPECT_FALSE(find_info("Ana", "\t", providers, years_of, {}, edition(false)));
  // Both names are filled in here, so the public edition alone is what keeps the sources from
  // being asked.
  EXPECT_FALSE(find_info("Ana", "Song", providers, years_of, {}, edition(true)));
  EXPECT_EQ(asked, 0);
  std::string seen;
  const std::vector<Provider> recorder{{"p", [&](const std::string& artist, const std::string&) -> std::optional<TrackInfo> {
                                          seen = artist;
                                          return std::nullopt;
                                        }}};
  // Blanks matter for the emptiness check only: "  " is refused, but " Ana " reaches the provider
  // with its spaces untouched.
  find_info(" Ana ", "Song", recorder, {}, {}, edition(false));
  EXPECT_EQ(seen, " Ana ");
}

// The first provider ends last, yet its album and genre are the ones kept, so answers are ranked
// by place in the list and not by time of arrival. If providers ran one after the other, the wait
// would never end and the test would hang instead of failing.
TEST(FindInfo, ProvidersRunTogetherAndAnswersKeepListOrder) {
  std::promise<void> second_done;
  auto second_done_future = second_done.get_future().share();
  const std::vector<Provider> providers{
      {"first", [&](const std::string&, const std::string&) -> std::optional<TrackInfo> {
         second_done_future.wait();  // finishes after the second: proves they run at once
         return answer("Deezer", "", "Dance", "From first");
       }},
      {"second", [&](const std::string&, const std::string&) -> std::optional<TrackInfo> {
         // A promise can be fulfilled only once, so a second call of this provider would throw and
         // add a line to the log checked below.
         second_done.set_value();
         return answer("iTunes", "", "Pop", "From second");
       }},
      {"broken", [](const std::string&, const std::string&) -> std::optional<TrackInfo> {
         throw std::runtime_error("page illisible");
       }},
      {"empty", [](const std::string&, const std::string&) -> std::optional<TrackInfo> { return std::nullopt; }}};
  const std::vector<YearProvider> catalogue{{"MusicBrainz", [](const std::string&, const std::string&) { return std::string("1999"); }}};
  LogCapture log;
  const auto info = find_info("Ana", "Song", providers, catalogue, {}, edition(false));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->album, "From first");
  EXPECT_EQ(info->genre, "Dance");
  EXPECT_EQ(info->year, "1999");
  EXPECT_EQ(info->year_source, "MusicBrainz");
  // The broken provider leaves one line with its name and its reason, and the others still give a
  // result. The empty one leaves no line.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"tessera.lookup: Recherche d'informations échouée (broken) : page illisible"});
}

TEST(FindInfo, UploadSourcesOnlyWhenNeededFirstYearOnly) {
  // The upload sources append to this plain vector without a lock. That holds because they are
  // asked one after the other: the second is not called once the first has given 2016.
  std::vector<std::string> asked;
  const auto upload = [&](const std::string& name, std::string year) {
    return YearProvider{name, [&asked, name, year](const std::string&, const std::string&) {
                          asked.push_back(name);
                          return year;
                        }};
  };
  const std::vector<YearProvider> uploads{upload("la mise en ligne YouTube", "2016"),
                                          upload("la mise en ligne SoundCloud", "2015")};
  const std::vector<YearProvider> catalogue{{"MusicBrainz", [](const std::string&, const std::string&) { return std::string(); }}};
  auto info = find_info("Ana", "Song", {}, catalogue, uploads, edition(false));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->year, "2016");
  EXPECT_EQ(info->year_confidence, "estimation");
  EXPECT_EQ(asked, std::vector<std::string>{"la mise en ligne YouTube"});
  asked.clear();
  // One dated store answer is enough to keep the upload sites out, though the catalogue is as
  // empty as before.
  const std::vector<Provider> dated{{"p", [](const std::string&, const std::string&) -> std::optional<TrackInfo> {
                                       return answer("Deezer", "2010");
                                     }}};
  info = find_info("Ana", "Song", dated, catalogue, uploads, edition(false));
  EXPECT_EQ(info->year, "2010");
  EXPECT_TRUE(asked.empty());
}

// Every catalogue year counts, not only the first: two that agree make the year sure.
TEST(FindInfo, EveryCatalogueYearIsWeighed) {
  const std::vector<YearProvider> catalogue{
      {"MusicBrainz", [](const std::string&, const std::string&) { return std::string("2003"); }},
      {"Discogs", [](const std::string&, const std::string&) { return std::string("2004"); }}};
  // The provider list is empty, so the two catalogue years alone make up the result. They are one
  // year apart, which counts as agreement, and the older one is kept.
  const auto info = find_info("Ana", "Song", {}, catalogue, {}, edition(false));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->year, "2003");
  EXPECT_EQ(info->year_confidence, "sûre");
  EXPECT_EQ(info->year_sources, (std::vector<YearPair>{{"2003", "MusicBrainz"}, {"2004", "Discogs"}}));
}

// A cancelled job stops the lookup: the cancellation reaches the caller, is neither logged
// as a failing service nor taken for "no service could be reached", and every worker is
// joined first.
TEST(FindInfo, ACancelledLookupEndsWithTheCancellation) {
  std::atomic<int> finished{0};
  const std::vector<Provider> providers{
      {"cancelled", [](const std::string&, const std::string&) -> std::optional<TrackInfo> { throw tache::Annulee(); }},
      {"slow", [&](const std::string&, const std::string&) -> std::optional<TrackInfo> {
         ++finished;
         return answer("Deezer", "2001");
       }}};
  LogCapture log;
  EXPECT_THROW(find_info("Ana", "Song", providers, {}, {}, edition(false)), tache::Annulee);
  // The slow provider writes to a variable of this test by reference. Were the exception to leave
  // find_info before that worker had ended, the count could still be 0 and the worker could write
  // to a variable that no longer exists.
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(log.lines().empty());
}

using FindInfoOnline = OnlineTest;

TEST_F(FindInfoOnline, DefaultProvidersAskTheServicesButNotInThePublicEdition) {
  // This runs before any answer is scripted, and the totals cover the fake services and the
  // extractor, so a single stray request would show.
  EXPECT_FALSE(find_info("Ana", "Song", default_providers(), default_year_providers(), default_upload_providers(),
                         edition(true)));
  EXPECT_EQ(deezer.total() + itunes.total() + musicbrainz.total() + discogs.total() + web.total(), 0U);
  EXPECT_TRUE(extractor_calls().empty());

  itunes.answer("/search", R"js({"results": [{"trackName": "Song", "artistName": "Ana", "releaseDate": "2011-01-01",
                                             "collectionName": "Album", "primaryGenreName": "Dance"}]})js");
  // Deezer and Discogs reply with valid but empty lists. That counts as a service that worked, so
  // neither may appear among the failures logged below.
  deezer.answer("/search", R"js({"data": []})js");
  musicbrainz.answer("/ws/2/recording", R"js({"recordings": [{"title": "Song", "artist-credit": [{"name": "Ana"}],
                                                              "first-release-date": "2011-03-01"}]})js");
  discogs.answer("/database/search", R"js({"results": []})js");
  LogCapture log;
  const auto info = find_info("Ana", "Song", default_providers(), default_year_providers(), default_upload_providers(),
                              edition(false));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->year, "2011");
  // iTunes and MusicBrainz both say 2011, and two different sources make the year sure. Only
  // iTunes is a store that answered, so it is also the main source.
  EXPECT_EQ(info->year_confidence, "sûre");
  EXPECT_EQ(info->source, "iTunes");
  EXPECT_EQ(deezer.count("/search"), 1U);
  EXPECT_EQ(itunes.count("/search"), 1U);
  EXPECT_EQ(musicbrainz.count("/ws/2/recording"), 1U);
  EXPECT_EQ(discogs.count("/database/search"), 1U);
  // Beatport and Traxsource answer 404 here: no refusal, so asked once, logged, no answer.
  EXPECT_EQ(web.count("/search/tracks"), 1U);
  EXPECT_EQ(web.count("/search"), 1U);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2U);
  // The providers run together, so the two lines may come in either order and are compared as a
  // set. The text is cut at the first " : ", which drops the reason; the colon after the logger
  // name has no space before it and is not mistaken for it.
  std::set<std::string> failed;
  for (const auto& line : lines) failed.insert(line.substr(0, line.find(" : ")));
  EXPECT_EQ(failed, (std::set<std::string>{"tessera.lookup: Recherche d'informations échouée (info_from_beatport)",
                                           "tessera.lookup: Recherche d'informations échouée (traxsource)"}));
  EXPECT_TRUE(extractor_calls().empty());  // a year was found: no upload site asked
}

}  // namespace
}  // namespace tessera::lookup
