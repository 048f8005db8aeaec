// The suggestion page makes the full record of a proposal only for those it shows: a
// proposal that a past correction pushes or brakes still shows the corrected share, the
// mark of the correction and every member of its record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/rekordbox_api.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "services/collection.hpp"

namespace {

using batch_testing::BatchLibrary;
using json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Track 8 (House, 124 BPM) is unsorted; the metadata puts it near track 5 in "Deep" 31,
// and its sound is that of track 6 in "Tech" 32.
class SuggestRecords : public ::testing::Test {
 protected:
  SuggestRecords()
      : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), home_env_("HOME", home_.path().c_str()), app_("test") {
    auto& b = lib_.builder;
    b.add_track({.id = "5", .title = "Cinq", .genre = "House", .bpm_x100 = 12400, .folder_path = "/m/cinq.mp3"});
    b.add_track({.id = "6", .title = "Six", .genre = "Techno", .bpm_x100 = 13500, .folder_path = "/m/six.mp3"});
    b.add_track({.id = "8", .title = "Huit", .genre = "House", .bpm_x100 = 12400, .folder_path = "/m/huit.mp3"});
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "31", .name = "Deep", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "Tech", .parent_id = "30", .seq = 2});
    b.add_entry({.playlist_id = "31", .content_id = "5", .track_no = 1});
    b.add_entry({.playlist_id = "32", .content_id = "6", .track_no = 1});
    lib_.write();
    const auto cache = std::make_shared<services::LibraryCache>(lib_.db(), home_.path() / "snapshot");
    const auto index = std::make_shared<const tessera::anlz::SoundIndex>([] {
      tessera::anlz::Matrix vectors(3, tessera::anlz::EMBEDDING_DIM);
      vectors.setZero();
      vectors(0, 0) = 1.0F;  // 8
      vectors(1, 0) = 1.0F;  // 6
      vectors(2, 1) = 1.0F;  // 5
      return tessera::anlz::SoundIndex({"8", "6", "5"}, vectors, {}, {});
    }());
    api::rekordbox_api::World world;
    world.database = [this] { return lib_.db(); };
    world.backup_dir = [this] { return lib_.backups; };
    world.library = [cache] { return cache->get(); };
    world.sound = [index](const api::Library&) { return index; };
    world.batch_world = lib_.world;
    app_.mount(api::rekordbox_bp(world));
  }

  // The suggestions of track 8's row, by playlist id.
  std::map<std::string, json> proposals() {
    web::Request req;
    req.method = "POST";
    req.path = "/api/rekordbox/suggest";
    const auto answer = app_.handle(req);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::map<std::string, json> out;
    const json page = json::parse(answer.body);  // members in the order written
    for (const auto& row : page["rows"]) {
      if (row["id"] != "8") continue;
      for (const auto& s : row["suggestions"]) out[s["playlist_id"].get<std::string>()] = s;
    }
    return out;
  }

  static std::vector<std::string> keys_of(const json& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir home_;
  ScopedEnv data_;
  ScopedEnv home_env_;
  BatchLibrary lib_;
  web::Application app_;
};

TEST_F(SuggestRecords, CorrectedProposalsKeepTheirWholeRecord) {
  const auto before = proposals();
  ASSERT_EQ(before.count("31"), 1U);
  ASSERT_EQ(before.count("32"), 1U);
  ASSERT_TRUE(tessera::rangement::noter(tessera::playlists::Track{.id = "8", .title = "Huit"}, "31", "32"));
  const auto after = proposals();
  ASSERT_EQ(after.count("31"), 1U);
  ASSERT_EQ(after.count("32"), 1U);

  struct Case {
    const char* playlist;
    bool pushed;  // else braked
    const char* name;
    const char* ranking;  // the ranking that proposed it before any correction
  };
  const Case cases[] = {
      {"32", true, "Tech", "son"},
      {"31", false, "Deep", "informations"},
  };
  const std::vector<std::string> members{"appris", "examples", "folder", "name", "playlist_id", "share", "sound_share", "sources"};
  for (const Case& c : cases) {
    const json& was = before.at(c.playlist);
    const json& now = after.at(c.playlist);
    EXPECT_EQ(keys_of(now), members) << c.playlist;
    EXPECT_EQ(now["name"], c.name);
    EXPECT_EQ(now["folder"], "House");
    EXPECT_EQ(now["examples"], was["examples"]) << c.playlist;
    EXPECT_EQ(now["appris"], 1) << c.playlist;
    const auto sources = now["sources"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(sources.begin(), sources.end(), c.ranking), sources.end()) << c.playlist;
    EXPECT_EQ(sources.back(), "tes corrections") << c.playlist;
    EXPECT_EQ(now["sound_share"], was["sound_share"]) << c.playlist;
    if (c.pushed) {
      EXPECT_GT(now["share"].get<double>(), was["share"].get<double>()) << c.playlist;
    } else {
      EXPECT_LT(now["share"].get<double>(), was["share"].get<double>()) << c.playlist;
    }
  }
}

// "Dedans" 21 holds no track, so no ranking proposes it: a correction that filed track 8
// there brings it, with the record the corrections make: no example, no ranking, no sound
// share.
TEST_F(SuggestRecords, APlaylistOnlyTheCorrectionsBringShowsTheirRecord) {
  ASSERT_EQ(proposals().count("21"), 0U);
  ASSERT_TRUE(tessera::rangement::noter(tessera::playlists::Track{.id = "8", .title = "Huit"}, "31", "21"));
  const auto after = proposals();
  ASSERT_EQ(after.count("21"), 1U);
  const json& brought = after.at("21");
  EXPECT_EQ(keys_of(brought),
            (std::vector<std::string>{"appris", "examples", "folder", "name", "playlist_id", "share", "sources"}));
  EXPECT_EQ(brought["name"], "Dedans");
  EXPECT_EQ(brought["folder"], "Dossier");
  EXPECT_EQ(brought["examples"], json::array());
  EXPECT_EQ(brought["appris"], 1);
  EXPECT_EQ(brought["sources"], json::array({"tes corrections"}));
  EXPECT_GT(brought["share"].get<double>(), 0.0);
}

}  // namespace
