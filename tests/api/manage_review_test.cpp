// The playlist review routes of /api/manage over a generated library with a counting fake
// model: the card with the opinion given for the library as it stands, a new opinion only
// when none is kept or the page asks again, rejections answered 502 without losing the
// kept opinion, a changed library forgetting every opinion, and the public edition.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "api/rekordbox_api.hpp"
#include "app/app.hpp"
#include "base/jsontext.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/judge/judge.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/review/review.hpp"
#include "services/collection.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Joined around the reason, these two make the whole 502 message: the prefix opens the parenthesis
// and the suffix closes it.
inline constexpr const char* kRejected = "Le mod\u00e8le n'a pas r\u00e9pondu (";
inline constexpr const char* kConnected = "). Claude Code est-il connect\u00e9 sur cet ordinateur ?";

// Folder 10 "Clubs" holds "Deep" 11 (tracks 1, 2, 3) and "Tech" 12 (track 3); "Mariage" 13
// sits at the top, so it is an event playlist, and holds track 2.
class ReviewRoutes : public ::testing::Test {
 protected:
  // The environment variables are set in the initialiser list, so they are in place before the
  // body writes the library and builds the manager.
  ReviewRoutes()
      : home_("HOME", temp_.path().c_str()),
        data_("XDG_DATA_HOME", (temp_ / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey),
        app_("test") {
    rb::LibraryBuilder builder(temp_ / "rekordbox");
    builder.add_track({.id = "1", .title = "Un", .genre = "House", .key_name = "8A", .bpm_x100 = 12400});
    builder.add_track({.id = "2", .title = "Deux", .genre = "House", .bpm_x100 = 12600, .year = 2019});
    // The 256 bitrate makes this the one track counted in `basse_qualite`.
    builder.add_track({.id = "3", .title = "Trois", .genre = "Techno", .bpm_x100 = 13000, .bitrate = 256});
    builder.add_playlist({.id = "10", .name = "Clubs", .attribute = 1});
    builder.add_playlist({.id = "11", .name = "Deep", .parent_id = "10"});
    builder.add_playlist({.id = "12", .name = "Tech", .parent_id = "10"});
    builder.add_playlist({.id = "13", .name = "Mariage"});
    for (const char* t : {"1", "2", "3"}) builder.add_entry({.playlist_id = "11", .content_id = t});
    builder.add_entry({.playlist_id = "12", .content_id = "3"});
    builder.add_entry({.playlist_id = "13", .content_id = "2"});
    db_ = builder.write();

    services::ManagerWorld world;
    world.database = [this] { return db_; };
    world.backup_dir = [this] { return temp_ / "backups"; };
    world.workdir = [this] { return temp_ / "work"; };
    // The closure owns the cache, so every request shares one. The library is still seen to change
    // when the database does, which is what makes opinions lapse.
    world.current_library = [cache = std::make_shared<services::LibraryCache>(db_, temp_ / "lib")] { return cache->get(); };
    // The fake model counts and records a call before it may fail, so failed calls raise `calls_`
    // too. A non-empty `failure_` throws; otherwise `content_` is returned as the message text of
    // the first choice.
    world.transport = [this](const ordered_json& request, const std::string& key) -> json {
      ++calls_;
      last_key_ = key;
      last_request_ = request;
      if (!failure_.empty()) throw tessera::judge::TransportFailure(failure_, "faux");
      return {{"choices", {{{"message", {{"content", content_}}}}}}};
    };
    app_.mount(api::managing(std::make_shared<services::Manager>(world)));
  }

  std::pair<int, json> call(const std::string& method, const std::string& path,
                            std::multimap<std::string, std::string> args = {}) {
    web::Request req;
    req.method = method;
    req.path = path;
    req.args = std::move(args);
    const auto r = app_.handle(req);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the test
    // can still check the status and print a useful failure.
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  std::pair<int, json> get(const std::string& id) { return call("GET", "/api/manage/review/" + id); }
  std::pair<int, json> post(const std::string& id, std::multimap<std::string, std::string> args = {}) {
    return call("POST", "/api/manage/review/" + id, std::move(args));
  }
  // The opinion as the model writes it, as text. It has to carry the same fields as `opinion`, the
  // value the routes are expected to hand back.
  static std::string opinion_text(int note) {
    return json{{"bilan", "Playlist coh\u00e9rente."},
                {"conseils", {{{"titre", "Trier"}, {"pourquoi", "3 styles"}, {"action", "Retirer"}}}},
                {"note", note}}
        .dump();
  }
  static json opinion(int note) {
    return {{"bilan", "Playlist coh\u00e9rente."},
            {"conseils", {{{"titre", "Trier"}, {"pourquoi", "3 styles"}, {"action", "Retirer"}}}},
            {"note", note}};
  }

  TempDir temp_;
  ScopedEnv home_, data_, key_;
  fs::path db_;
  std::atomic<int> calls_{0};
  std::string last_key_;
  ordered_json last_request_;
  std::string content_ = opinion_text(7);
  std::string failure_;
  web::Application app_;
};

TEST_F(ReviewRoutes, GetShowsTheCardAndNoOpinionBeforeAnyIsAsked) {
  const auto [status, answer] = get("11");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["opinion"], nullptr);
  // Read into a separate folder, so the expected card is worked out apart from the files the
  // manager's cache uses.
  const auto library = tessera::rekordbox::read_library(db_, temp_ / "check");
  // The last argument names the event playlists: 13 sits outside any folder. Leaving it out would
  // count track 2, which is in 11 and 13, as being in several playlists.
  const auto expected = tessera::review::profile(library, "11", {"13"});
  // The trip through text gives a plain `json` value, so the order of the card's keys plays no
  // part in the comparison.
  EXPECT_EQ(answer["profile"], json::parse(expected.dump()));
  EXPECT_EQ(answer["profile"]["nom"], "Deep");
  EXPECT_EQ(answer["profile"]["dossier"], "Clubs");
  EXPECT_EQ(answer["profile"]["effectif"], 3);
  EXPECT_EQ(answer["profile"]["dans_plusieurs_playlists"], 1) << "3 is also in Tech; 2's other playlist is an event";
  EXPECT_EQ(answer["profile"]["basse_qualite"], 1);
  // Showing the card must never cost a model call.
  EXPECT_EQ(calls_, 0);
}

TEST_F(ReviewRoutes, PostAsksOnceAndKeepsTheOpinionForTheLibraryAsItStands) {
  const auto [status, answer] = post("11");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["opinion"], opinion(7));
  EXPECT_EQ(answer["profile"]["nom"], "Deep");
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(last_key_, "abonnement Claude");
  EXPECT_EQ(last_request_["max_tokens"], 900);
  // Compared as exact text, so a change in key order or escaping in the prompt fails here even if
  // the card holds the same values.
  EXPECT_EQ(last_request_["messages"][1]["content"],
            base::jsontext::dump(
                ordered_json{
                    {"fiche_de_la_playlist",
                     tessera::review::profile(tessera::rekordbox::read_library(db_, temp_ / "check"), "11", {"13"})}},
                base::jsontext::stored_utf8()));
  // A GET after the POST serves the kept opinion.
  EXPECT_EQ(get("11").second["opinion"], opinion(7));
  EXPECT_EQ(get("12").second["opinion"], nullptr) << "kept per playlist";

  struct Case {
    const char* name;
    std::multimap<std::string, std::string> args;
    int calls;
    int note;
  };
  // The cases run in order on the same kept opinion, and `calls` is the running total since the
  // start of the test, including the first POST. Moving a case changes the expected numbers of
  // those after it.
  const std::vector<Case> cases = {
      {"no again: the kept opinion", {}, 1, 7},
      {"again empty counts as absent", {{"again", ""}}, 1, 7},
      {"again 1 asks anew", {{"again", "1"}}, 2, 8},
      {"again 0 counts as present", {{"again", "0"}}, 3, 9},
  };
  int note = 7;
  for (const auto& c : cases) {
    // The model now offers a note one above the kept one, so an unwanted new opinion would show.
    // In the first two cases 8 is offered and 7 stays; the third takes 8, and the fourth is
    // offered 9 and takes it.
    content_ = opinion_text(++note);
    const auto [s, a] = post("11", c.args);
    EXPECT_EQ(s, 200) << c.name;
    EXPECT_EQ(calls_, c.calls) << c.name;
    EXPECT_EQ(a["opinion"], opinion(c.note)) << c.name;
    EXPECT_EQ(get("11").second["opinion"], opinion(c.note)) << c.name;
    // Back to the kept note, because the increment above also ran for cases that asked nothing.
    note = c.note;
  }
}

TEST_F(ReviewRoutes, ARejectedOpinionAnswers502AndLeavesTheKeptOne) {
  struct Case {
    const char* name;
    std::string content;
    std::string failure;
    std::string why;
  };
  // Two ways to be rejected: the call itself throws, or it succeeds with prose that holds no
  // opinion. Both answer 502 and differ in the reason between the parentheses.
  const std::vector<Case> cases = {
      {"failed call", "", "TimeoutExpired", "appel \u00e9chou\u00e9 : TimeoutExpired"},
      {"unreadable answer", "Je ne sais pas.", "", "r\u00e9ponse illisible"},
  };
  for (const auto& c : cases) {
    content_ = c.content;
    failure_ = c.failure;
    const auto [status, answer] = post("12");
    EXPECT_EQ(status, 502) << c.name;
    EXPECT_EQ(answer, json({{"error", kRejected + c.why + kConnected}})) << c.name;
    EXPECT_EQ(get("12").second["opinion"], nullptr) << c.name;
  }

  content_ = opinion_text(6);
  // Must be cleared, or the transport would go on throwing before it looks at `content_`.
  failure_.clear();
  ASSERT_EQ(post("12").first, 200);
  failure_ = "RuntimeError";
  // Any non-empty `again` asks anew, so this reaches the failing model instead of returning the
  // kept opinion.
  EXPECT_EQ(post("12", {{"again", "oui"}}).first, 502);
  EXPECT_EQ(get("12").second["opinion"], opinion(6));
  // Two rejections, one success and one failed retry: failed calls count as well.
  EXPECT_EQ(calls_, 4);
}

TEST_F(ReviewRoutes, AChangedLibraryForgetsEveryOpinion) {
  ASSERT_EQ(post("11").first, 200);
  ASSERT_EQ(post("12").first, 200);
  {
    // The inner block closes the database handle before the next request reads the file.
    auto db = rb::open_library(db_);
    // Track 1 is in playlist 11 but not in 12, yet both opinions are lost: they are tied to the
    // state of the whole library, not to the playlist's own tracks.
    db.exec("UPDATE djmdContent SET Title = 'Autre' WHERE ID = '1'");
  }
  EXPECT_EQ(get("11").second["opinion"], nullptr);
  EXPECT_EQ(get("12").second["opinion"], nullptr);
  // Still the two POSTs: finding that an opinion has lapsed does not ask for a new one. The next
  // POST does so without `again`, since nothing is kept any more.
  EXPECT_EQ(calls_, 2);
  ASSERT_EQ(post("11").first, 200);
  EXPECT_EQ(calls_, 3);
}

TEST_F(ReviewRoutes, UnknownPlaylistsAndAMissingLibraryAreRefusedWithoutAsking) {
  // Both methods look the playlist up first, so an unknown id is refused before the model is
  // involved.
  for (const auto* method : {"GET", "POST"}) {
    const auto [status, answer] = call(method, "/api/manage/review/99");
    EXPECT_EQ(status, 404) << method;
    EXPECT_EQ(answer, json({{"error", "Playlist inconnue."}})) << method;
  }
  const auto [folder_status, folder] = get("10");
  EXPECT_EQ(folder_status, 200) << "a folder has a card";
  // Playlists 11 and 12 sit inside folder 10, but their tracks are not added to its count.
  EXPECT_EQ(folder["profile"]["effectif"], 0);

  // The same unknown id now answers 503 instead of 404, so the library's presence is checked
  // before the playlist.
  fs::remove(db_);
  for (const auto* method : {"GET", "POST"}) {
    const auto [status, answer] = call(method, "/api/manage/review/99");
    EXPECT_EQ(status, 503) << method;
    EXPECT_EQ(answer, json({{"error", std::string(services::kRekordboxMissing)}})) << method;
  }
  EXPECT_EQ(calls_, 0);
}

// The public edition answers the reserved POST before it runs; GET stays available.
TEST(ReviewRoutesPublic, PostIsReservedAndGetIsNot) {
  // Declared before the site so that it is destroyed after it; the application's files live under
  // this folder.
  TempDir root;
  testing_support::write_file(root / "static/index.html", "<html><body></body></html>");
  app::Options options;
  options.edition = "publique";
  options.root = root.path();
  options.mix.library_root = root / "memoire";
  // Builds the whole application instead of mounting the manager's routes alone, because the
  // edition's refusal is applied outside them.
  const auto site = app::build_app(std::move(options));
  const auto send = [&](const char* method) {
    web::Request req;
    req.method = method;
    req.path = "/api/manage/review/11";
    req.headers.emplace("Host", "127.0.0.1:5000");
    return site->application().handle(req);
  };
  // The message is checked along with the status, since an unknown playlist answers 404 too.
  const auto reserved = send("POST");
  EXPECT_EQ(reserved.status, 404);
  EXPECT_EQ(json::parse(reserved.body)["error"], std::string(app::kMessageReserve));
  const auto shown = send("GET");
  // The exact status is left open. What matters is that GET gets through to the route and does not
  // carry the reserved message.
  EXPECT_NE(shown.status, 404) << shown.body;
  EXPECT_NE(json::parse(shown.body, nullptr, false).value("error", ""), std::string(app::kMessageReserve));
}

}  // namespace
