// Traxsource's search pages cut into rows and Discogs' releases, read from canned pages
// and answers of fake services on the loopback.
#include "tessera/online/catalogs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessera/online/online_fixture.hpp"
#include "tessera/online/pacing.hpp"

namespace tessera::catalogs {
namespace {

using nlohmann::json;
using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::OnlineTest;

// Builds one search-result row of HTML whose default fields make a row that traxsource_items reads
// in full. A test changes one field, turns the row into text with html(), wraps it with page() and
// looks at the item that comes back, so a failing check points to the field that was changed.
struct Row {
  std::string path = "/track/101/night-drive";
  std::string name = "Night Drive";
  std::string version = "Extended Mix";
  // Read as minutes and seconds: 6 * 60 + 5 gives the 365 that WorkedRow expects.
  std::string duration = "(6:05)";
  // Two links and one escaped ampersand: the artist is the text of the links joined with ", " and
  // decoded, "Ana, Bo & Cy".
  std::string artists = R"(<a href="/artist/1/ana">Ana</a>, <a href="/artist/2/bo-cy">Bo &amp; Cy</a>)";
  std::string label = "Blue Room";
  std::string genre = "Deep House";
  std::string date = "2019-03-22";
  // When false, the cell that ends a row for the parser is left out, and the row runs on into the
  // one after it.
  bool fly_button = true;
  // When false, the whole cell is missing, which is not the same as a cell whose content holds no
  // link.
  bool artists_cell = true;

  // Fields go into the markup unescaped, so a test can put character references, tags or even a
  // closing quote in them. The duration span sits inside the version span, so the parser has to
  // tell the two apart for the version to come out without "(6:05)".
  std::string html(int id = 1) const {
    std::string out = "<div data-trid=\"" + std::to_string(id) + "\" class=\"trk-row play-trk\">\n";
    out += "  <div class=\"trk-cell title\">\n    <a href=\"" + path + "\">" + name + "</a>\n";
    out += "    <span class=\"version\">" + version + " <span class=\"duration\">" + duration + "</span></span>\n  </div>\n";
    if (artists_cell) out += "  <div class=\"trk-cell artists\">" + artists + "</div>\n";
    out += "  <div class=\"trk-cell label\"> <a href=\"/label/9/blue\">" + label + "</a></div>\n";
    out += "  <div class=\"trk-cell genre\"><a href=\"/genre/13/deep\">" + genre + "</a></div>\n";
    out += "  <div class=\"trk-cell r-date\">" + date + "</div>\n";
    if (fly_button) out += "  <div class=\"trk-cell fly-btn\"><a>+</a></div>\n";
    out += "</div>\n";
    return out;
  }
};

// Joins the rows in the order given, which matters where an unfinished row takes its missing cells
// from the next one.
std::string page(const std::vector<std::string>& rows) {
  std::string out = "<html><body><div class=\"trk-list\">\n";
  for (const auto& row : rows) out += row;
  return out + "</div></body></html>";
}

TEST(Traxsource, WorkedRow) {
  // The rows hold only paths; an item's address is this base followed by the path, so the variable
  // has to be set before the page is parsed.
  testing_support::ScopedEnv base("QUILLMARSH_TRAXSOURCE_URL", "https://trax.example");
  const auto items = traxsource_items(page({Row{}.html()}));
  ASSERT_EQ(items.size(), 1U);
  // The version stays a field of its own here and is joined to the title only when candidates are
  // compared. The year is the first part of "2019-03-22".
  const TraxsourceItem expected{"https://trax.example/track/101/night-drive", "Night Drive", "Extended Mix",
                                "Ana, Bo & Cy", 365, "Blue Room", "Deep House", "2019"};
  EXPECT_EQ(items[0], expected);
}

// Each odd row must still give exactly one item: a field that can't be read is left empty and does
// not cost the whole row.
TEST(Traxsource, FieldsOfUnusualRows) {
  testing_support::ScopedEnv base("QUILLMARSH_TRAXSOURCE_URL", "https://trax.example");
  struct Case {
    const char* name;
    Row row;
    std::function<void(const TraxsourceItem&)> check;
  };
  Row long_track;
  // Minutes may go past 59: 75 * 60 + 30 = 4530 seconds.
  long_track.duration = "(75:30)";
  Row plain_artists;
  plain_artists.artists = "Ana and Bo";
  Row empty_links;
  // Once the tags and the blanks around them are removed, nothing is left of this link, so it adds
  // no name and no stray separator.
  empty_links.artists = "<a href=\"/a\"> <b></b> </a>";
  Row no_artists;
  no_artists.artists_cell = false;
  Row other_date;
  // Only a date that begins with the year gives one; this form gives an empty year, not its first
  // four characters "22/0".
  other_date.date = "22/03/2019";
  Row escaped;
  // Covers named, decimal and hexadecimal references, and one without its semicolon. In "&notit;"
  // no reference has the full name, so the longest known beginning, "&not", becomes "¬" and "it;"
  // stays as text.
  escaped.name = "&lt;Intro&gt; &#233;t&eacute; &amp &#x1F600; &notit;";
  escaped.path = "/track/5/a&amp;b";
  const Case cases[] = {
      {"75 minutes", long_track, [](const auto& i) { EXPECT_EQ(i.duration, 4530); }},
      {"artists without links", plain_artists, [](const auto& i) { EXPECT_EQ(i.artist, ""); }},
      {"links without text", empty_links, [](const auto& i) { EXPECT_EQ(i.artist, ""); }},
      {"no artists cell", no_artists, [](const auto& i) { EXPECT_EQ(i.artist, ""); }},
      {"another date form", other_date, [](const auto& i) { EXPECT_EQ(i.year, ""); }},
      {"references", escaped,
       [](const auto& i) {
         EXPECT_EQ(i.title, "<Intro> été & 😀 ¬it;");
         // The address keeps "&amp;" as written in the page, while the title above is decoded.
         EXPECT_EQ(i.url, "https://trax.example/track/5/a&amp;b");
       }},
  };
  for (const auto& c : cases) {
    const auto items = traxsource_items(page({c.row.html()}));
    ASSERT_EQ(items.size(), 1U) << c.name;
    c.check(items[0]);
  }
}

TEST(Traxsource, RowsThatDoNotFit) {
  testing_support::ScopedEnv base("QUILLMARSH_TRAXSOURCE_URL", "https://trax.example");
  Row attribute;
  attribute.path = "/t\" class=\"x";  // the link carries another attribute
  // The quote in the path closes href early and the link becomes href="/t" class="x". The row is
  // then dropped whole: there is no item with an empty address.
  EXPECT_EQ(traxsource_items(page({attribute.html()})).size(), 0U);
  EXPECT_TRUE(traxsource_items("").empty());
  EXPECT_TRUE(traxsource_items("<html>no rows</html>").empty());

  // A row without a fly-button cell runs on to the next row's: one item, whose missing
  // label comes from the next row.
  Row first;
  first.fly_button = false;
  first.label = "";
  std::string first_html = first.html(1);
  const std::string label_cell = "  <div class=\"trk-cell label\"> <a href=\"/label/9/blue\"></a></div>\n";
  // With an empty label html() writes exactly label_cell, so find() hits. If the two spellings
  // drift apart, find() returns npos and replace() throws std::out_of_range.
  first_html.replace(first_html.find(label_cell), label_cell.size(), "");
  Row second;
  second.name = "Second";
  second.label = "Next Label";
  const auto items = traxsource_items(page({first_html, second.html(2)}));
  // The second row is used up by the first, so it does not come back as an item of its own.
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].title, "Night Drive");
  EXPECT_EQ(items[0].label, "Next Label");
}

TEST(Traxsource, CandidateTitleAndChoice) {
  struct Case {
    std::string version;
    std::string title;  // searched title that matches only the expected candidate title
    bool chosen;
  };
  // The version is added to the title in brackets unless it is empty or exactly "Original Mix" in
  // any case. "Original Mix (Remastered)" is more than that, so it is added and the bare title no
  // longer matches.
  const Case cases[] = {
      {"Extended Mix", "Night Drive (Extended Mix)", true},
      {"ORIGINAL MIX", "Night Drive", true},
      {"", "Night Drive", true},
      {"Original Mix (Remastered)", "Night Drive", false},  // candidate "Night Drive (Original Mix (Remastered))"
  };
  for (const auto& c : cases) {
    TraxsourceItem item{"https://t/1", "Night Drive", c.version, "Ana", 365, "L", "G", "2019"};
    EXPECT_EQ(info_from_traxsource_items("Ana", c.title, {item}).has_value(), c.chosen) << c.version;
  }
  const TraxsourceItem late{"https://t/late", "Song", "", "Ana", 200, "Late", "House", "2015"};
  const TraxsourceItem early{"https://t/early", "Song", "Dub", "Ana", 200, "Early", "Deep", "2012"};
  const TraxsourceItem early_too{"https://t/early2", "Song", "", "Ana", 200, "Early2", "Deep", "2012"};
  const TraxsourceItem earliest_no_match{"https://t/x", "Other", "", "Ana", 200, "X", "X", "2001"};
  const TraxsourceItem no_year{"https://t/y", "Song", "", "Ana", 200, "Y", "Y", ""};
  // As "Dub" the candidate title would be "Song (Dub)", which a search for "Song" does not match;
  // without the version it competes.
  TraxsourceItem plain_early = early;
  plain_early.version = "";
  // The 2001 item falls out on its title and the undated one for lack of a year. Of 2015, 2012 and
  // 2012 the earliest year wins, and the tie goes to the item listed first, "Early" before
  // "Early2".
  const auto info = info_from_traxsource_items("Ana", "Song", {earliest_no_match, no_year, late, plain_early, early_too});
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (TrackInfo{"", "2012", "Early", "Deep", "Traxsource", "https://t/early"}));
  // A matching item without a year is not used even when nothing else matches.
  EXPECT_FALSE(info_from_traxsource_items("Ana", "Song", {no_year, earliest_no_match}));
  EXPECT_FALSE(info_from_traxsource_items("Ana", "Song", {}));
}

using TraxsourceOnline = OnlineTest;

TEST_F(TraxsourceOnline, FetchesTheSearchPageWithTheQuery) {
  Row row;
  row.name = "Song";
  row.version = "Original Mix";
  row.artists = "<a href=\"/a\">Ana</a>";
  web.answer("/search", page({row.html()}), 200, "text/html");
  const auto info = info_from_traxsource("Ana", "Song");
  ASSERT_TRUE(info);
  // The base address comes from the fixture's fake service here, so search and item address share
  // it.
  EXPECT_EQ(info->url, web.base_url() + "/track/101/night-drive");
  EXPECT_EQ(info->year, "2019");
  EXPECT_EQ(web.requests().at(0).param("term"), "Ana Song");
  web.answer("/search", "busy", 429, "text/html");
  EXPECT_THROW(info_from_traxsource("Ana", "Song"), pacing::RequestError);
  // One request for the first search, then two for the refused one: 1 + 2 = 3.
  EXPECT_EQ(web.count("/search"), 3U);  // the refusal was tried once more
}

TEST(DiscogsYear, ReleasedThenYear) {
  struct Case {
    json release;
    std::string year;
  };
  // A "released" text wins whenever it is present: "0000-00-00" gives no year even with "year"
  // 1998 beside it. The year is the text before the month, not checked for length, so "199" stays
  // "199". A numeric year of 0 counts as none.
  const Case cases[] = {
      {{{"released", "2019-05-03"}}, "2019"},
      {{{"released", "2019-00-00"}}, "2019"},
      {{{"year", 2019}}, "2019"},
      {{{"released", "0000-00-00"}, {"year", 1998}}, ""},
      {{{"year", 0}}, ""},
      {{{"released", "199"}}, "199"},
      {json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(discogs_release_year(c.release), c.year) << c.release.dump();
}

// The label carries a bracketed number and there are two styles, so the tests can see that the
// number is cut off and that only the first style becomes the genre.
json release(const std::string& title, const std::string& released, json tracklist, json artists = json::array()) {
  return {{"title", title},          {"released", released},
          {"uri", "https://www.discogs.example/release/" + title},
          {"artists", artists},      {"tracklist", tracklist},
          {"labels", json::array({{{"name", "Blue Room (2)"}}})},
          {"styles", json::array({"Deep House", "House"})}};
}

TEST(DiscogsChoice, EarliestMatchingRelease) {
  const json track_by_ana = json::array({{{"title", "Song"}, {"artists", json::array({{{"name", "Ana (2)"}}})}}});
  // This track names no artist, so the match has to come from the artists of the release.
  const json anonymous_track = json::array({{{"title", "Song"}}});
  const json release_artists = json::array({{{"name", "Ana"}}});
  const std::vector<json> releases{release("Late", "2001", track_by_ana), release("Early", "1998-04-00", anonymous_track, release_artists),
                                   release("Early too", "1998", track_by_ana), release("Undated", "0000-00-00", track_by_ana)};
  // "Early" and "Early too" share 1998 and the first listed wins, although "Late" stands before
  // both. "Undated" has no usable year and cannot win.
  const auto info = info_from_discogs_releases("Ana", "Song", releases);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (TrackInfo{"Early", "1998", "Blue Room", "Deep House", "Discogs", "https://www.discogs.example/release/Early"}));
  // Labels and styles are optional: without them the release is still chosen, with those fields
  // empty.
  json bare = release("Bare", "2005", track_by_ana);
  bare.erase("labels");
  bare.erase("styles");
  const auto bare_info = info_from_discogs_releases("Ana", "Song", {bare});
  ASSERT_TRUE(bare_info);
  EXPECT_EQ(bare_info->label, "");
  EXPECT_EQ(bare_info->genre, "");
  EXPECT_FALSE(info_from_discogs_releases("Ana", "Other Song", releases));
  // Only a bracketed number at the end is Discogs' own mark; a bracketed word stays.
  json worded = release("W", "2000", track_by_ana);
  worded["labels"] = json::array({{{"name", "Blue Room (UK)"}}, {{"name", "Other"}}});
  EXPECT_EQ(info_from_discogs_releases("Ana", "Song", {worded})->label, "Blue Room (UK)");
}

using DiscogsOnline = OnlineTest;

TEST_F(DiscogsOnline, FiltersFetchesThreeAndSkipsFailures) {
  const std::string base = discogs.base_url();
  const json track = json::array({{{"title", "Song"}, {"artists", json::array({{{"name", "Ana"}}})}}});
  // The first three results are dropped as compilations, by title or by format. "One" stays,
  // because the format must be spelt "Compilation" with its capital. "Two" has no address yet
  // still takes one of the three places, so the candidates are One, Two and Three, and "Four" is
  // not fetched although its 1990 is earlier.
  discogs.answer("/database/search", json{{"results", json::array({
      {{"title", "Various - Hits"}, {"resource_url", base + "/releases/0"}},
      {{"title", "VARIOUS ARTISTS"}, {"resource_url", base + "/releases/0"}},
      {{"title", "Comp"}, {"format", {"CD", "Compilation"}}, {"resource_url", base + "/releases/0"}},
      {{"title", "One"}, {"format", {"compilation"}}, {"resource_url", base + "/releases/1"}},
      {{"title", "Two"}},
      {{"title", "Three"}, {"resource_url", base + "/releases/3"}},
      {{"title", "Four"}, {"resource_url", base + "/releases/4"}}})}}.dump());
  // A release that fails is skipped after a single request and the next candidate is read.
  discogs.answer("/releases/1", "{}", 500);
  discogs.answer("/releases/3", release("Three", "2003", track).dump());
  discogs.answer("/releases/4", release("Four", "1990", track).dump());
  const auto info = info_from_discogs("Ana", "Song");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->album, "Three");
  EXPECT_EQ(discogs.count("/releases/0"), 0U);
  EXPECT_EQ(discogs.count("/releases/1"), 1U);
  EXPECT_EQ(discogs.count("/releases/4"), 0U);  // only the first three candidates
  // The search goes out before any release is fetched, so it is the first request recorded.
  const auto search = discogs.requests().at(0);
  EXPECT_EQ(search.query, "q=Ana+Song&type=release&per_page=10");
  EXPECT_EQ(search.header("User-Agent"), "Tessera/1.0 +https://quillmarsh.app");
}

TEST_F(DiscogsOnline, FetchesOnlyItsOwnHttpsAddresses) {
  const json track = json::array({{{"title", "Song"}, {"artists", json::array({{{"name", "Ana"}}})}}});
  // This service holds a release that would match, so an empty result together with a total of 0
  // shows that it was not asked.
  deezer.answer("/releases/9", release("Elsewhere", "2000", track).dump());
  discogs.answer("/database/search", json{{"results", json::array({
      {{"title", "A"}, {"resource_url", deezer.base_url() + "/releases/9"}},
      {{"title", "B"}, {"resource_url", "http://" + discogs.base_url().substr(8) + "/releases/9"}}})}}.dump());
  EXPECT_FALSE(info_from_discogs("Ana", "Song"));
  EXPECT_EQ(deezer.total(), 0U);
  EXPECT_EQ(discogs.total(), 1U);
  discogs.answer("/database/search", "{}", 404);
  // Unlike a failed release, a failed search leaves nothing to choose from, so the error reaches
  // the caller.
  EXPECT_THROW(info_from_discogs("Ana", "Song"), pacing::RequestError);
}

}  // namespace
}  // namespace tessera::catalogs
