/*
 * Runs the library export route on a local HTTP server, over a one-track library built in a
 * temporary folder. The same server is asked twice, first with the database present and then with
 * its path pointing nowhere, to compare the download with the 503 answer. TMPDIR is redirected for
 * the whole test, so that anything left in it can be detected at the end.
 */
#include "api/quernfold_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ScopedEnv;

TEST(QuernfoldRoute, DownloadAndUnavailableLibrary) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "tmp");
  ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", testing_support::rekordbox::kTestKey);
  testing_support::rekordbox::LibraryBuilder builder(dir / "rb");
  builder.add_track({.id = "1", .title = "Café", .artist = "A"});
  const fs::path db = builder.write();
  // The route's callback captures this variable by reference, so reassigning it later changes the
  // library without remounting or restarting.
  fs::path current = db;

  web::Application app("test");
  app.mount(api::quernfold_bp({[&] { return current; }, [&] { return dir / "none.mikdb"; },
                               [&] { return std::optional<fs::path>(dir / "cache.npz"); }}));
  web::Server server(app);
  const int port = server.bind("127.0.0.1", 0);
  server.start();
  httplib::Client c("127.0.0.1", port);
  const auto ok = c.Get("/api/quernfold/export");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Disposition"), "attachment; filename=quernfold-bibliotheque.json");
  EXPECT_TRUE(ok->get_header_value("Content-Type").starts_with("application/json"));
  // Compared as text because a parsed object would not show that format and exported_at come
  // first.
  EXPECT_TRUE(ok->body.starts_with(R"({"format":"mirabel-bibliotheque-1","exported_at":")"));
  EXPECT_NE(ok->body.find(R"("title":"Café")"), std::string::npos);
  EXPECT_EQ(json::parse(ok->body)["count"], 1);

  current = dir / "missing" / "master.db";
  const auto missing = c.Get("/api/quernfold/export");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 503);
  EXPECT_EQ(json::parse(missing->body), (json{{"error", "Base Rekordbox introuvable : " + current.string()}}));
  server.stop();
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
