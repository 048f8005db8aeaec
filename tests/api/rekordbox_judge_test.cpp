// The judge route: the fact sheet, the profiles with their portraits and the candidates
// the model is given, the answer turned into playlists with their folders, and the cache
// of accepted answers with what empties it, over HTTP with a counting fake model (no model
// is ever reached); and its reservation in the public edition.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "api/rekordbox_api.hpp"
#include "app/app.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"
#include "services/verdicts.hpp"

namespace {

namespace fs = std::filesystem;
using batch_testing::BatchLibrary;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A language model that answers what the test says and keeps every request it was sent.
class FakeModel {
 public:
  // The model's text (the "content" of its answer).
  void answer_with(std::string content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
  }
  // The failure lasts until it is replaced, and wins over any content set with answer_with. An
  // empty kind turns failing off again.
  void fail_with(std::string kind) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(kind);
  }
  tessera::judge::Transport transport() {
    // The closure keeps a pointer to this object, so the model must outlive whatever holds the
    // transport. In the fixture it does, since model_ is declared before app_ and is destroyed
    // after it.
    return [this](const ordered_json& request, const std::string& key) {
      std::lock_guard lock(mutex_);
      // Recorded before the failure is thrown, so a failed call still counts in calls() and its
      // message can still be read. The portrait and body tests rely on this.
      requests_.push_back(request);
      keys_.push_back(key);
      if (!failure_.empty()) throw tessera::judge::TransportFailure(failure_, "faux");
      return json{{"choices", {{{"message", {{"content", content_}}}}}}, {"usage", {{"cost", 0.0}}}};
    };
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // The object the last user message holds.
  json last_user_message() {
    std::lock_guard lock(mutex_);
    // Index 1 is the message after the first one, and its content is itself JSON text, hence the
    // second parse. At least one request must have been sent: back() on an empty vector is
    // undefined.
    return json::parse(requests_.back()["messages"][1]["content"].get<std::string>());
  }
  // The unparsed text, for checks on the order of keys, which parsing into json loses because that
  // type sorts them.
  std::string last_user_text() {
    std::lock_guard lock(mutex_);
    return requests_.back()["messages"][1]["content"].get<std::string>();
  }
  std::string last_key() {
    std::lock_guard lock(mutex_);
    return keys_.back();
  }

 private:
  std::mutex mutex_;
  std::string content_;
  std::string failure_;
  std::vector<ordered_json> requests_;
  std::vector<std::string> keys_;
};

std::string verdict_text(const std::string& choix, const std::string& niveau, const std::string& raison,
                         const std::string& manque = "") {
  // The choice comes in as JSON text and is parsed here, so that it lands in the answer as an
  // array and not as a quoted string. Malformed text would throw in the test itself.
  return json{{"choix", json::parse(choix)}, {"niveau", niveau}, {"raison", raison}, {"manque", manque}}.dump();
}

// ---------------------------------------------------------------------------
// The route over a generated library

// Beside the batch library's tracks 1-4 ("Set" 10 and "Chill" 11 at the top, so event
// playlists, and "Dedans" 21 in "Dossier" 20): folder 30 "House" with "Deep" 31 (tracks
// 5, 6) and "Tech" 32 (tracks 7, 8); folder 40 "Events" with "MARIAGE Ana" 41 and "Club"
// 42, both holding track 9 (no genre, no year). Filing playlists: 21, 31, 32.
class JudgeRoute : public ::testing::Test {
 protected:
  JudgeRoute()
      : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), home_env_("HOME", home_.path().c_str()), app_("test") {
    auto& b = lib_.builder;
    // The four filed tracks share a tempo, 12400 hundredths or 124 BPM, so only genre and year set
    // "Deep" and "Tech" apart.
    const auto filed = [&](const char* id, const char* genre, std::int64_t year) {
      b.add_track({.id = id,
                   .title = std::string("Titre ") + id,
                   .artist = "Bob",
                   .genre = genre,
                   .bpm_x100 = 12400,
                   .year = year,
                   .folder_path = std::string("/m/") + id + ".mp3"});
    };
    filed("5", "Deep House", 2011);
    filed("6", "Deep House", 2011);
    filed("7", "Techno", 1995);
    filed("8", "Techno", 1995);
    // The tempo is 124.5 BPM, which the sheet is expected to give as the whole number 124. The
    // missing genre and year leave room for the facts of a request body.
    b.add_track({.id = "9",
                 .title = "Song",
                 .artist = "Ana",
                 .key_name = "8A",
                 .bpm_x100 = 12450,
                 .year = std::nullopt,
                 .folder_path = "/m/9.mp3"});
    // Has its own genre and year and sits in no playlist. It serves to show that body facts don't
    // override a track's own, and as the row to edit when the library must change without touching
    // track 9.
    b.add_track({.id = "12",
                 .title = "Other",
                 .artist = "Ana",
                 .genre = "Techno",
                 .bpm_x100 = 13000,
                 .year = 1995,
                 .folder_path = "/m/12.mp3"});
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "31", .name = "Deep", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "Tech", .parent_id = "30", .seq = 2});
    b.add_playlist({.id = "40", .name = "Events", .attribute = 1, .seq = 5});
    b.add_playlist({.id = "41", .name = "MARIAGE Ana", .parent_id = "40", .seq = 1});
    b.add_playlist({.id = "42", .name = "Club", .parent_id = "40", .seq = 2});
    b.add_entry({.playlist_id = "31", .content_id = "5", .track_no = 1});
    b.add_entry({.playlist_id = "31", .content_id = "6", .track_no = 2});
    b.add_entry({.playlist_id = "32", .content_id = "7", .track_no = 1});
    b.add_entry({.playlist_id = "32", .content_id = "8", .track_no = 2});
    b.add_entry({.playlist_id = "41", .content_id = "9", .track_no = 1});
    // The second event playlist of track 9: the sheet must count two events but one wedding, as
    // only "MARIAGE Ana" is named as one.
    b.add_entry({.playlist_id = "42", .content_id = "9", .track_no = 1});
    // The rows above are only gathered in the builder; they must all be added before this call
    // writes the library the cache then reads.
    lib_.write();
    cache_ = std::make_shared<services::LibraryCache>(lib_.db(), home_.path() / "snapshot");

    api::rekordbox_api::World world;
    world.database = [this] { return lib_.db(); };
    world.backup_dir = [this] { return lib_.backups; };
    world.library = [cache = cache_] { return cache->get(); };
    world.transport = model_.transport();
    world.verdicts = verdicts_;
    app_.mount(api::rekordbox_bp(world));
    // The default answer names "99", which no playlist of this library has, between two real ones.
    // It shows that an unknown id is dropped without rejecting the rest or disturbing their order.
    model_.answer_with(verdict_text(R"(["31", "99", "32"])", "Probable", "Le style et le tempo collent.", "l'année"));
  }

  std::pair<int, json> judge(const std::string& body) {
    web::Request req;
    req.method = "POST";
    req.path = "/api/rekordbox/judge";
    req.body = body;
    req.headers.emplace("Content-Type", "application/json");
    const auto r = app_.handle(req);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the test
    // fails on a comparison and not on a throw.
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  // Changes master.db the way rekordbox would, so its signature moves.
  void change_library() {
    // Edits track 12 while the tests ask about track 9, so a new question to the model comes from
    // the library's state and not from a change in the judged track's own facts.
    auto db = lib_.open();
    db.exec("UPDATE djmdContent SET Title = 'Changé' WHERE ID = '12'");
  }

  // Order matters here: both environment variables take their path from home_, so it must be built
  // first. They are then in place before the library, cache and application are built, and are
  // restored before the directory goes.
  TempDir home_;
  ScopedEnv data_;
  ScopedEnv home_env_;
  BatchLibrary lib_;
  std::shared_ptr<services::LibraryCache> cache_;
  FakeModel model_;
  std::shared_ptr<services::Verdicts> verdicts_ = std::make_shared<services::Verdicts>();
  web::Application app_;
};

TEST_F(JudgeRoute, AsksTheModelOnceAndAnswersThePlaylistsWithTheirFolders) {
  const auto [status, answer] = judge(R"({"id": "9"})");
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_EQ(model_.calls(), 1u);
  EXPECT_EQ(model_.last_key(), "abonnement Claude");

  const json sent = model_.last_user_message();
  // The sheet is compared whole, so an extra key fails the test as well. Track 9's missing genre
  // and year must be absent from it, not sent as empty or zero.
  EXPECT_EQ(sent["fiche_du_morceau"], json({{"artiste", "Ana"},
                                            {"titre", "Song"},
                                            {"bpm_mesure", 124},
                                            {"tonalite_mesuree", "8A"},
                                            {"evenements", 2},
                                            {"dont_mariages", 1}}));
  std::vector<std::string> offered;
  for (const auto& p : sent["playlists_de_rangement"]) offered.push_back(p["id"].get<std::string>());
  // 21 "Dedans" holds no track, so it has no profile; event playlists are never offered.
  EXPECT_EQ(offered, (std::vector<std::string>{"31", "32"}));
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(sent["candidates_du_calcul"].empty());
  for (const auto& c : sent["candidates_du_calcul"]) {
    EXPECT_TRUE(c.contains("pourcentage_des_votes") && c["morceaux_proches"].is_array()) << c.dump();
    EXPECT_NE(c["id"], "41");
  }

  const auto root = tessera::filing::PLAYLISTS_ROOT();
  const auto folder_31 = tessera::filing::playlist_folder(*cache_->get(), "31", root);
  const auto folder_32 = tessera::filing::playlist_folder(*cache_->get(), "32", root);
  // Checked before the expected answer dereferences both optionals. The folders are worked out
  // from the same cached library as the route uses, so no path is written out by hand.
  ASSERT_TRUE(folder_31 && folder_32);
  EXPECT_EQ(
      answer,
      json({{"choices",
             {{{"playlist_id", "31"}, {"name", "Deep"}, {"folder", "House"}, {"destination", folder_31->string()}},
              {{"playlist_id", "32"}, {"name", "Tech"}, {"folder", "House"}, {"destination", folder_32->string()}}}},
            {"level", "Probable"},
            {"reason", "Le style et le tempo collent."},
            {"missing", "l'année"},
            {"rejected", ""}}));

  // The same question under the same state is answered from the cache.
  const auto [again_status, again] = judge(R"({"id": "9"})");
  EXPECT_EQ(again_status, 200);
  EXPECT_EQ(again, answer);
  EXPECT_EQ(model_.calls(), 1u);
}

// Each rejected answer gives no choices and an empty level, even where "31" is a valid playlist,
// but keeps the model's reason beside the cause of rejection.
TEST_F(JudgeRoute, ARejectedAnswerIsShownAndAskedAgainNextTime) {
  struct Case {
    const char* name;
    std::string content;
    std::string failure;
    json expected;
  };
  const std::vector<Case> cases = {
      {"unknown level",
       verdict_text(R"(["31"])", "Peut-être", "le style colle"),
       "",
       {{"choices", json::array()},
        {"level", ""},
        {"reason", "le style colle"},
        {"missing", ""},
        {"rejected", "niveau inconnu : Peut-être"}}},
      {"invented fact",
       verdict_text(R"(["31"])", "Sûr", "joué à Ibiza"),
       "",
       {{"choices", json::array()},
        {"level", ""},
        {"reason", "joué à Ibiza"},
        {"missing", ""},
        {"rejected", "cite « Ibiza », absent de la fiche"}}},
      {"failed call",
       "",
       "TimeoutExpired",
       {{"choices", json::array()},
        {"level", ""},
        {"reason", ""},
        {"missing", ""},
        {"rejected", "appel échoué : TimeoutExpired"}}},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    // Both are set for each case because the fake keeps its state: an empty failure lets the
    // content through, while "TimeoutExpired" throws before the content is used.
    model_.answer_with(c.content);
    model_.fail_with(c.failure);
    for (int round = 0; round < 2; ++round) {
      const auto [status, answer] = judge(R"({"id": "9"})");
      EXPECT_EQ(status, 200) << c.name;
      EXPECT_EQ(answer, c.expected) << c.name;
      // The expected total rises on both rounds of each case, from 1 to 6 over the three cases.
      // Had a rejected answer been cached, the second round would leave the count behind.
      EXPECT_EQ(model_.calls(), ++calls) << c.name << ": a rejected answer is never kept";
    }
  }
}

TEST_F(JudgeRoute, AChangeOfLibrarySettingsOrPortraitsMakesTheNextCallAskAgain) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases run in order on one fixture and build on each other: the file must be created before
  // it can be modified or removed, and the reordered folders are the ones the previous case saved.
  const std::vector<Case> cases = {
      {"portraits file created", [] { testing_support::write_file(services::PORTRAITS_FILE(), R"({"31": "ambiance"})"); }},
      {"portraits file modified",
       [] {
         testing_support::write_file(services::PORTRAITS_FILE(), R"({"32": "la nuit"})");
         // Two writes in quick succession may get the same file time. Moving it five seconds on
         // makes sure the modified file carries a different one.
         fs::last_write_time(services::PORTRAITS_FILE(),
                             fs::last_write_time(services::PORTRAITS_FILE()) + std::chrono::seconds(5));
       }},
      {"portraits file removed", [] { fs::remove(services::PORTRAITS_FILE()); }},
      {"one more excluded folder",
       [] {
         services::save_settings({{"excluded_folders", {"", "Events", "Dossier"}}});
       }},
      {"the same folders in another order",
       [] {
         // The same three names as just before, only reordered. The cached answer must still not
         // be reused, so the order of the list counts as part of the state.
         services::save_settings({{"excluded_folders", {"Dossier", "", "Events"}}});
       }},
      {"master.db changed", [this] { change_library(); }},
  };
  ASSERT_EQ(judge(R"({"id": "9"})").first, 200);
  // The call above fills the cache, so counting starts at 1. Each change must add exactly one
  // call, and the repeat after it none, which ends at 7 after six cases.
  std::size_t calls = 1;
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(judge(R"({"id": "9"})").first, 200) << c.name;
    EXPECT_EQ(model_.calls(), ++calls) << c.name;
    EXPECT_EQ(judge(R"({"id": "9"})").first, 200) << c.name;
    EXPECT_EQ(model_.calls(), calls) << c.name << ": then the new answer is kept";
  }
}

TEST_F(JudgeRoute, PortraitsJoinTheProfilesOfTheirPlaylistsOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, json> expected;  // playlist id -> portrait
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}},
      {"a list", R"(["31", "ambiance"])", {}},
      {"invalid JSON", R"({"31": )", {}},
      {"one target and one unknown id",
       R"({"31": "ambiance chaude", "41": "mariage", "77": 3})",
       {{"31", "ambiance chaude"}}},
      {"any JSON value", R"({"32": {"moment": "fin de nuit"}})", {{"32", {{"moment", "fin de nuit"}}}}},
  };
  for (const auto& c : cases) {
    // Removing a file that does not exist is no error, so this also works for the first case and
    // after a case without a file.
    fs::remove(services::PORTRAITS_FILE());
    if (c.file) testing_support::write_file(services::PORTRAITS_FILE(), *c.file);
    // A failed call is not cached, so the request is built and sent for each case, even where an
    // ignored file leaves the profiles as they were. The status stays 200.
    model_.fail_with("URLError");  // asked every time
    ASSERT_EQ(judge(R"({"id": "9"})").first, 200) << c.name;
    std::map<std::string, json> portraits;
    const json sent = model_.last_user_message();
    // Both profiles must be there whatever the file holds: a bad file costs the portraits, never
    // the playlists.
    ASSERT_EQ(sent["playlists_de_rangement"].size(), 2u) << c.name;
    for (const auto& p : sent["playlists_de_rangement"]) {
      if (p.contains("portrait")) portraits[p["id"].get<std::string>()] = p["portrait"];
    }
    EXPECT_EQ(portraits, c.expected) << c.name;
    // A portrait closes its profile.
    const std::string text = model_.last_user_text();
    for (const auto& [id, portrait] : c.expected) {
      // The closing brace right after the value proves that the portrait is the last key of its
      // profile. This needs the raw text, and the portrait must be dumped in the same style as the
      // request.
      const std::string closing =
          "\"portrait\": " + base::jsontext::dump(portrait, base::jsontext::stored_utf8()) + "}";
      EXPECT_NE(text.find(closing), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST_F(JudgeRoute, GenreAndYearOfTheBodyFillOnlyWhatTheTrackLacks) {
  const std::string long_genre(100, 'g');
  struct Case {
    const char* name;
    json body;
    json genre;  // the sheet's "style_etiquette", null when absent
    json year;   // the sheet's "annee_etiquette"
  };
  // The accented genre has 81 characters in 83 bytes. Cut to 80 characters it keeps one whole "é";
  // a cut at 80 bytes would split that letter. A year counts only as a JSON integer: "2011", true
  // and 2011.0 are all ignored, not converted.
  const std::vector<Case> cases = {
      {"genre of 100 characters cut to 80", {{"id", "9"}, {"genre", long_genre}}, long_genre.substr(0, 80), nullptr},
      {"accented genre cut by characters",
       {{"id", "9"}, {"genre", std::string(79, 'e') + "éé"}},
       std::string(79, 'e') + "é",
       nullptr},
      {"genre not a text", {{"id", "9"}, {"genre", 12}}, nullptr, nullptr},
      {"year as a number", {{"id", "9"}, {"year", 2011}}, nullptr, 2011},
      {"year as a text of digits", {{"id", "9"}, {"year", "2011"}}, nullptr, nullptr},
      {"year true", {{"id", "9"}, {"year", true}}, nullptr, nullptr},
      {"year with a fraction", {{"id", "9"}, {"year", 2011.0}}, nullptr, nullptr},
      {"a track's own genre and year win", {{"id", "12"}, {"genre", "Disco"}, {"year", 1979}}, "Techno", 1995},
      {"a numeric id", {{"id", 12}}, "Techno", 1995},
  };
  // With failing calls nothing is cached, so each case sends a sheet of its own. The last two both
  // give Techno and 1995 for track 12, and a kept answer could hide the second request.
  model_.fail_with("URLError");
  for (const auto& c : cases) {
    ASSERT_EQ(judge(c.body.dump()).first, 200) << c.name;
    const json sheet = model_.last_user_message()["fiche_du_morceau"];
    // A missing key reads as null, the value the cases use for "absent".
    EXPECT_EQ(sheet.value("style_etiquette", json(nullptr)), c.genre) << c.name;
    EXPECT_EQ(sheet.value("annee_etiquette", json(nullptr)), c.year) << c.name;
  }
}

// The two questions differ only by the genre in the body. The repeats come in reverse order, so
// the second answer must neither replace the first nor be served in its place: four questions, two
// calls.
TEST_F(JudgeRoute, AnOpinionAskedWithBodyFactsIsCachedApart) {
  ASSERT_EQ(judge(R"({"id": "9"})").first, 200);
  ASSERT_EQ(judge(R"({"id": "9", "genre": "House"})").first, 200);
  EXPECT_EQ(model_.calls(), 2u);
  ASSERT_EQ(judge(R"({"id": "9", "genre": "House"})").first, 200);
  ASSERT_EQ(judge(R"({"id": "9"})").first, 200);
  EXPECT_EQ(model_.calls(), 2u);
}

TEST_F(JudgeRoute, UnknownTracksAndAMissingLibraryAreRefusedWithoutAsking) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Unusable bodies, down to an empty one or an array, get the same 404 as an unknown id, and not
  // a separate error for bad input.
  for (const auto& c : std::vector<Case>{{"unknown id", R"({"id": "404"})"},
                                         {"no id", R"({})"},
                                         {"false id", R"({"id": false})"},
                                         {"not an object", R"([1])"},
                                         {"no body", ""}}) {
    const auto [status, answer] = judge(c.body);
    EXPECT_EQ(status, 404) << c.name;
    EXPECT_EQ(answer, json({{"error", "Morceau introuvable dans Rekordbox."}})) << c.name;
  }
  // Removed only after the loop, since the 404 cases need a library to search. From here the same
  // route must answer 503, even though the library was there for the earlier requests.
  fs::remove(lib_.db());
  const auto [status, answer] = judge(R"({"id": "9"})");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(answer["error"], std::string(services::kRekordboxMissing));
  // Covers the whole test: neither the refused bodies nor the missing library may reach the model.
  EXPECT_EQ(model_.calls(), 0u);
}

// The public edition answers the reserved route before it runs.
TEST(JudgeRoutePublic, IsReservedInThePublicEdition) {
  TempDir root;
  testing_support::write_file(root / "static/index.html", "<html><body></body></html>");
  app::Options options;
  options.edition = "publique";
  options.root = root.path();
  options.mix.library_root = root / "memoire";
  const auto site = app::build_app(std::move(options));
  web::Request req;
  req.method = "POST";
  req.path = "/api/rekordbox/judge";
  req.body = R"({"id": "9"})";
  req.headers.emplace("Content-Type", "application/json");
  req.headers.emplace("Host", "127.0.0.1:5000");
  const auto r = site->application().handle(req);
  EXPECT_EQ(r.status, 404);
  // An unknown track also answers 404, so the status alone would not tell the two apart; the
  // message shows that the reservation replied.
  EXPECT_EQ(json::parse(r.body)["error"], std::string(app::kMessageReserve));
}

}  // namespace
