// A small rekordbox library with generated audio files, the collection manager and the
// studio over it, and the studio's groups served on 127.0.0.1 for the route tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "api/rekordbox_api.hpp"
#include "api/studio_api.hpp"
#include "http/web.hpp"
#include "support/audio.hpp"
#include "support/manager_world.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "services/collection.hpp"

// After the project's headers: Eigen does not build after it.
#include <httplib.h>

namespace studio_testing {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using nlohmann::ordered_json;

// Tracks 1 "Un" (Ana, House, 120, un.wav), 2 "Deux" (Bo, House, 124, deux.wav), 3 "Trois"
// (Céline, Techno, 128, trois.flac: no such file), 4 "Quatre" (Dee, Deep House, 122,
// quatre.wav), 5 "Cinq" (no genre, no path), 6 "Six" (Ana, house, 126, six.wav); audio files
// are 2-second tones. Tracks 1 and 2 name analysis files under share/PIONEER/USBANLZ (not
// written), track 4 one outside the share folder. Playlist 10 "Set" holds 1, 2, 1; 11 "Chill" holds 4; folder 20
// "Dossier" holds playlist 21 "Dedans" (3). Played sets: 1 2 6, 1 2, 1 6, 2 1.
class StudioLibrary {
 public:
  // Builds everything in one pass: audio files, library rows, the written database, then the
  // services and the world that point at it. The callback can add rows to the standard ones before
  // the file is written.
  explicit StudioLibrary(std::function<void(rb::LibraryBuilder&)> more = {})
      : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey),
        builder_(home_.path() / "rekordbox"),
        music(home_.path() / "Musique"),
        backups(home_.path() / "rekordbox-backups") {
    fs::create_directories(music);
    // The file of track 3 is left out on purpose, which gives the tests a track with a path but
    // nothing to play.
    for (const char* name : {"un.wav", "deux.wav", "quatre.wav", "six.wav"}) {
      testing_support::make_tone(music / name, 440, 2.0, 0.5);
    }
    const auto at = [&](const char* name) { return (music / name).string(); };
    builder_.add_track({.id = "1",
                        .title = "Un",
                        .artist = "Ana",
                        .genre = "House",
                        .bpm_x100 = 12000,
                        .comment = "Energy 5",
                        .folder_path = at("un.wav"),
                        .analysis_path = "/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT",
                        .length = 2});
    builder_.add_track({.id = "2",
                        .title = "Deux",
                        .artist = "Bo",
                        .genre = "House",
                        .bpm_x100 = 12400,
                        .comment = "Energy 7",
                        .folder_path = at("deux.wav"),
                        .analysis_path = "/PIONEER/USBANLZ/P002/0002/ANLZ0000.DAT",
                        .length = 2});
    builder_.add_track({.id = "3",
                        .title = "Trois",
                        .artist = "Céline",
                        .genre = "Techno",
                        .bpm_x100 = 12800,
                        .folder_path = at("trois.flac"),
                        .length = 372});
    // Taken below the share folder, this analysis path climbs back out of it to a neighbouring
    // folder named outside.
    builder_.add_track({.id = "4",
                        .title = "Quatre",
                        .artist = "Dee",
                        .genre = "Deep House",
                        .bpm_x100 = 12200,
                        .folder_path = at("quatre.wav"),
                        .analysis_path = "/../outside/ANLZ0000.DAT",
                        .length = 2});
    // With no genre this track is counted in no style, so the style totals of the whole collection
    // add up to five for six tracks.
    builder_.add_track({.id = "5", .title = "Cinq", .folder_path = "", .length = 0});
    // The lower-case genre differs from "House" only by case, so grouping by exact text would
    // split one style in two.
    builder_.add_track({.id = "6",
                        .title = "Six",
                        .artist = "Ana",
                        .genre = "house",
                        .bpm_x100 = 12600,
                        .folder_path = at("six.wav"),
                        .length = 2});
    builder_.add_playlist({.id = "10", .name = "Set", .seq = 1});
    builder_.add_playlist({.id = "11", .name = "Chill", .seq = 2});
    // The attribute 1 makes this a folder, not a playlist. The sequence numbers of its children
    // start again at 1, as for playlist 21 below.
    builder_.add_playlist({.id = "20", .name = "Dossier", .attribute = 1, .seq = 3});
    builder_.add_playlist({.id = "21", .name = "Dedans", .parent_id = "20", .seq = 1});
    builder_.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 1});
    builder_.add_entry({.playlist_id = "10", .content_id = "2", .track_no = 2});
    // The same track stands twice in the playlist, told apart only by its track number, so code
    // that keys entries by content id would lose one.
    builder_.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 3});
    builder_.add_entry({.playlist_id = "11", .content_id = "4", .track_no = 1});
    builder_.add_entry({.playlist_id = "21", .content_id = "3", .track_no = 1});
    // Track 1 is followed by 2 in two of these sets and by 6 in one, while track 4 appears in
    // none. The tests of suggestions depend on these counts.
    const std::vector<std::vector<std::string>> plays{{"1", "2", "6"}, {"1", "2"}, {"1", "6"}, {"2", "1"}};
    for (const auto& play : plays) {
      const auto history = builder_.add_history({});
      std::int64_t n = 1;
      for (const auto& id : play)
        builder_.add_history_entry({.history_id = history, .content_id = id, .track_no = n++});
    }
    // An empty std::function throws when called, hence the check. Rows must be added before the
    // write below, which puts the library on disk for the services made after it.
    if (more) more(builder_);
    builder_.write();

    batch_world = testing_support::idle_batch_world();
    // The settings path is set before the batch world is copied into the manager's world and into
    // the studio's, since a later change here would not reach those copies.
    batch_world.settings = builder_.settings_path();
    auto manage = testing_support::idle_manager_world(db(), backups, home_.path() / "work-catalog");
    manage.batch_world = batch_world;
    manager = std::make_shared<services::Manager>(manage);
    library_cache = std::make_shared<services::LibraryCache>(db(), home_.path() / "work-library");

    // These functions capture the library's address, so it must stay in place and outlive each
    // studio built on the world. The catalog and library functions below hold shared pointers
    // instead and keep their services alive themselves.
    world.database = [this] { return db(); };
    world.backup_dir = [this] { return backups; };
    world.store = [this] { return store(); };
    world.catalog = [m = manager] { return m->current_catalog(); };
    world.library = [c = library_cache] { return c->get(); };
    world.batch_world = batch_world;
  }

  fs::path db() const { return builder_.db_path(); }
  fs::path share() const { return home_.path() / "share"; }
  // The constructor creates neither this folder nor the database in it.
  fs::path store() const { return home_.path() / "support" / "studio-playlists.sqlite3"; }
  const fs::path& home() const { return home_.path(); }
  // Opens a separate connection, which lets a test change the collection behind the studio's back.
  base::sql::Database open() const { return rb::open_library(db()); }

 private:
  // The temporary folder is declared first because the paths of the other members are derived from
  // it. Members are built in order of declaration, so moving it below them would use it before it
  // exists.
  testing_support::TempDir home_;
  testing_support::ScopedEnv data_;
  testing_support::ScopedEnv key_;
  rb::LibraryBuilder builder_;

 public:
  fs::path music;
  fs::path backups;
  tessera::rbbatch::World batch_world;
  std::shared_ptr<services::Manager> manager;
  std::shared_ptr<services::LibraryCache> library_cache;
  api::studio_api::World world;
};

// An answer as the tests read it.
struct Answer {
  // Stays 0 when no answer came, which matches no HTTP status a test expects.
  int status = 0;
  // For an answer that is not JSON, such as audio or a playlist file, this holds a discarded
  // value, and looking up a key in it throws. Such answers are read through the raw text.
  json body;
  std::string raw;
  httplib::Headers headers;
  // A missing header gives an empty string, just like an empty one, so a test that relies on a
  // header being there must check that it is not empty.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The studio's groups on a server of their own, with the application's JSON answers to
// HTTP errors under /api/.
class StudioServer {
 public:
  explicit StudioServer(std::vector<web::RouteGroup> groups) : app_("test") {
    for (const auto& g : groups) app_.mount(g);
    // An error raised without a description gets the standard text for its status, so the error
    // field is filled even then.
    app_.on_http_error([](web::Request&, const web::HttpError& e) {
      return web::Response::error(
          e.status, e.description.empty() ? std::string(web::standard_description(e.status)) : e.description);
    });
    server_ = std::make_unique<web::Server>(app_);
    // Port 0 lets the system choose a free port, so servers can run side by side. The clients need
    // the number returned here, and the routes and error handler are in place before the server
    // starts.
    port_ = server_->bind("127.0.0.1", 0);
    server_->start();
  }
  // Stops serving before the members are destroyed, while the application that answers the
  // requests still exists.
  ~StudioServer() { server_->stop(); }

  Answer post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    auto c = client();
    return answer(c.Post(path, body, type));
  }
  Answer post_json(const std::string& path, const ordered_json& body) { return post(path, body.dump()); }
  Answer get(const std::string& path, const httplib::Headers& headers = {}) {
    // Each request has a client of its own, so no connection or header carries over from one to
    // the next.
    auto c = client();
    return answer(c.Get(path, headers));
  }
  // The answer of the application itself, without the socket (headers exactly as made:
  // the HTTP client decodes percent escapes in header values).
  web::Response handle(const std::string& method, const std::string& path,
                       std::multimap<std::string, std::string> args = {}) {
    // Only the method, path and arguments are filled in. The arguments must already be decoded,
    // since no query string is parsed on this way in.
    web::Request req;
    req.method = method;
    req.path = path;
    req.args = std::move(args);
    return app_.handle(req);
  }
  Answer del(const std::string& path) {
    auto c = client();
    return answer(c.Delete(path));
  }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  static Answer answer(const httplib::Result& r) {
    Answer a;
    // Without a response there is nothing to dereference. The failure is recorded with its cause,
    // and the test goes on with an answer of status 0.
    if (!r) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(r.error());
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    // The last argument turns off parse exceptions, so a binary body does not end the test.
    a.body = json::parse(r->body, nullptr, false);
    a.headers = r->headers;
    return a;
  }

  // Declared before the server that is built on it, so it is destroyed after it.
  web::Application app_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

}  // namespace studio_testing
