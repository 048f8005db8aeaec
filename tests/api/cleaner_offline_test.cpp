// Offline is not "not found": a lookup whose every source failed is answered as an online
// failure and never cached, so the same track finds its facts once the services answer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/intake/describe.hpp"
#include "tessera/online/enrich.hpp"
#include "tessera/online/lookup.hpp"
#include "tessera/online/online_fixture.hpp"

namespace {

using nlohmann::json;
using tessera::lookup::Provider;
using tessera::lookup::ServicesUnreachable;
using tessera::lookup::TrackInfo;
using tessera::lookup::YearProvider;
using testing_support::ScopedEnv;
using testing_support::write_file;

// Built anew for each call, so no two lookups share a World.
tessera::lookup::World perso() {
  return tessera::lookup::World{[] { return false; }};
}

// The outcome selects the behaviour: "fails" throws, "nothing" answers without a track, and any
// other text becomes the album, as "Album B" does, always with the year 2012. The lambda keeps its
// own std::string, so it does not depend on the pointer it was given.
Provider store(const char* name, const char* outcome) {
  return Provider{name, [outcome = std::string(outcome)](const std::string&, const std::string&) -> std::optional<TrackInfo> {
                    if (outcome == "fails") throw std::runtime_error("connexion refusée");
                    if (outcome == "nothing") return std::nullopt;
                    TrackInfo info;
                    info.album = outcome;
                    info.year = "2012";
                    info.source = "Deezer";
                    return info;
                  }};
}
// The same scheme as store(), except that a year source which knows nothing answers an empty
// string. With "1999" the outcome itself is the year returned.
YearProvider catalogue(const char* outcome) {
  return YearProvider{"MusicBrainz", [outcome = std::string(outcome)](const std::string&, const std::string&) {
                        if (outcome == "fails") throw std::runtime_error("délai dépassé");
                        return outcome == "nothing" ? std::string() : outcome;
                      }};
}

// The rule in the table: a lookup is unreachable only when at least one source was asked and every
// source asked threw. A single answer, even an empty one, makes the result a real one.
TEST(OfflineLookup, OnlyEverySourceFailingIsNoAnswer) {
  struct Case {
    std::vector<Provider> stores;
    std::vector<YearProvider> years;
    const char* expected;  // "unreachable", "none" or the album/year found
  };
  const std::vector<Case> cases = {
      {{store("a", "fails"), store("b", "fails")}, {catalogue("fails")}, "unreachable"},
      {{store("a", "fails")}, {}, "unreachable"},
      {{}, {catalogue("fails")}, "unreachable"},
      // One service answered that it knows nothing: a real "not found".
      {{store("a", "fails"), store("b", "nothing")}, {catalogue("fails")}, "none"},
      {{store("a", "fails")}, {catalogue("nothing")}, "none"},
      // One answer among failures is an answer.
      {{store("a", "fails"), store("b", "Album B")}, {catalogue("fails")}, "Album B"},
      {{store("a", "fails")}, {catalogue("1999")}, "1999"},
      // Nothing asked: nothing failed either.
      {{}, {}, "none"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::atomic<int> uploads{0};
    // The upload source counts its calls and answers an empty year, so it can never supply the
    // value that a case expects. Its count shows whether the lookup went on to it after the other
    // sources failed.
    const std::vector<YearProvider> upload{{"la mise en ligne YouTube", [&](const std::string&, const std::string&) {
                                              ++uploads;
                                              return std::string();
                                            }}};
    const std::string expected = c.expected;
    if (expected == "unreachable") {
      // The case's index goes into the failure message, as the rows of the table have no name of
      // their own.
      EXPECT_THROW(tessera::lookup::find_info("Ana", "Song", c.stores, c.years, upload, perso()), ServicesUnreachable)
          << i;
      EXPECT_EQ(uploads, 0) << "offline, the upload sites are not tried either; case " << i;
      continue;
    }
    const auto info = tessera::lookup::find_info("Ana", "Song", c.stores, c.years, upload, perso());
    if (expected == "none") {
      EXPECT_FALSE(info) << i;
    } else {
      // An ASSERT, because the next line reads through the optional, which must hold a value by
      // then.
      ASSERT_TRUE(info) << i;
      // The expected text is an album in one case and a year in the other: "Album B" matches the
      // album, and "1999" matches the year that the catalogue gave after the only store failed.
      EXPECT_TRUE(info->album == expected || info->year == expected) << i;
    }
  }
}

// The real services, faked on the loopback: first unreachable, then answering.
class OfflineThenOnline : public testing_support::OnlineTest {
 protected:
  // While it lives, every service's address is one where nothing listens.
  struct Offline {
    // The guards are held by pointer, so the vector can grow without moving a guard itself. Each
    // one covers a different variable, so the order in which they end does not matter.
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    Offline() {
      for (const char* name : {"QUILLMARSH_DEEZER_URL", "QUILLMARSH_ITUNES_URL", "QUILLMARSH_MUSICBRAINZ_URL",
                               "QUILLMARSH_DISCOGS_URL", "QUILLMARSH_BEATPORT_URL", "QUILLMARSH_TRAXSOURCE_URL"})
        envs.push_back(std::make_unique<ScopedEnv>(name, testing_support::refused_url().c_str()));
    }
  };

  // Only iTunes knows the track. The three others answer with empty lists, which is an answer and
  // not a failure, so the facts found must come from iTunes, with the year 2011 taken from its
  // release date.
  void answer_online() {
    itunes.answer("/search", R"js({"results": [{"trackName": "Song", "artistName": "Ana", "releaseDate": "2011-01-01",
                                               "collectionName": "Album", "primaryGenreName": "Dance"}]})js");
    deezer.answer("/search", R"js({"data": []})js");
    musicbrainz.answer("/ws/2/recording", R"js({"recordings": []})js");
    discogs.answer("/database/search", R"js({"results": []})js");
  }
};

TEST_F(OfflineThenOnline, TheCleanerLookupSays502ThenFindsTheFacts) {
  write_file(dir / "static/index.html", "<body></body>");
  app::Options options;
  options.edition = "perso";
  options.root = dir.path();
  options.mix.library_root = dir / "memoire";
  options.cleaner_journal = dir / "support" / "cleaner-journal.json";
  // One application serves both requests. With a new one for the second request, a failure cached
  // in the first would go unseen.
  const auto application = app::build_app(std::move(options));
  const auto post = [&](const json& body) {
    web::Request req;
    req.method = "POST";
    req.path = "/api/cleaner/lookup";
    req.body = body.dump();
    req.headers.emplace("Host", "127.0.0.1:5000");
    req.headers.emplace("Content-Type", "application/json");
    return application->application().handle(req);
  };
  {
    // The block limits the outage: its end drops the refused addresses, and the same request can
    // then reach the fake services.
    Offline offline;
    const auto r = post({{"artist", "Ana"}, {"title", "Song"}});
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], std::string(tessera::lookup::kServicesUnreachable));
    // The lookup gave up without running the extractor, just as the upload source stays uncalled
    // in the table above.
    EXPECT_TRUE(extractor_calls().empty());
  }
  answer_online();
  const auto r = post({{"artist", "Ana"}, {"title", "Song"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json found = json::parse(r.body);
  EXPECT_EQ(found["found"], true) << "the failure was not cached as a miss";
  EXPECT_EQ(found["source"], "iTunes");
  // The first request went to a refused address and never reached this server. A count of one
  // therefore means that the second request really asked the service.
  EXPECT_EQ(itunes.count("/search"), 1U);
}

TEST_F(OfflineThenOnline, TheIntakeAndEnrichmentCacheKeepsNoFailure) {
  {
    Offline offline;
    // The same failure takes two forms: lookup_info throws it to its caller, while enrich_one
    // catches it and returns it as the message of an unsuccessful result for the track.
    EXPECT_THROW(tessera::enrich::lookup_info("Ana", "Song"), ServicesUnreachable);
    tessera::enrich::EnrichmentTrack track;
    track.id = "t1";
    track.artist = "Ana";
    track.title = "Song";
    EXPECT_EQ(tessera::enrich::enrich_one(track, {"year"}, true, true),
              (tessera::enrich::Result{"t1", false, std::string(tessera::lookup::kServicesUnreachable)}));
  }
  answer_online();
  // The names are written in another case than above. A cache that ignores case would see the same
  // track here, so a failure kept from the outage would come back as no facts.
  const auto info = tessera::enrich::lookup_info("ANA", "song");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->year, "2011");
}

TEST_F(OfflineThenOnline, TheIntakeRowSaysItsLookupReachedNoService) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg makes the audio file";
  // The file's name is the only place where this test gives the artist and the title.
  const auto file = dir / "Downloads" / "Ana - Song.mp3";
  std::filesystem::create_directories(file.parent_path());
  testing_support::make_tone(file, 440, 1.0);
  tessera::intake::World world;
  // The lookup calls find_info directly with the default sources, so it reads the services'
  // addresses that the fixture and Offline set. The empty list leaves the upload sites out.
  world.lookup = [](const std::string& artist, const std::string& title) {
    return tessera::lookup::find_info(artist, title, tessera::lookup::default_providers(),
                                      tessera::lookup::default_year_providers(), {}, perso());
  };
  world.estimate = [](const std::filesystem::path&, double) { return 0; };
  const tessera::rekordbox::Library library;
  // Every call describes the file afresh with the same library and world, so only the state of the
  // services differs between the two results. The notes are returned by value, since the described
  // row is a temporary.
  const auto notes_of = [&] { return tessera::intake::describe(file, library, {}, world).notes; };
  {
    Offline offline;
    const auto notes = notes_of();
    EXPECT_NE(std::find(notes.begin(), notes.end(), tessera::intake::OFFLINE_NOTE), notes.end());
  }
  // The services answer: the row has its facts and no such note.
  answer_online();
  const auto notes = notes_of();
  EXPECT_EQ(std::find(notes.begin(), notes.end(), tessera::intake::OFFLINE_NOTE), notes.end());
}

}  // namespace
