// The intake row of one file, on files made by ffmpeg, with the lookup and estimators faked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/intake/describe.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace tessera;
using Json = nlohmann::ordered_json;

std::vector<std::string> keys_of(const Json& row) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  return keys;
}

// A one-second MP3 with the given ID3 metadata (ffmpeg names: artist, title, genre, date, TKEY...).
fs::path make_mp3(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& tags) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame",
                                   "-b:a", "128k", "-id3v2_version", "3"};
  for (const auto& [key, value] : tags) {
    args.push_back("-metadata");
    args.push_back(key + "=" + value);
  }
  args.push_back(path.string());
  testing_support::run_ffmpeg(args);
  return path;
}

// Fakes that count their calls and answer what the test set.
struct Fakes {
  std::optional<lookup::TrackInfo> info;
  int energy = 0;
  std::optional<std::pair<std::string, double>> key;
  std::optional<std::pair<double, double>> bpm;
  int lookups = 0;
  int estimates = 0;
  double estimate_bpm_seen = -1.0;

  intake::World world() {
    return intake::World{
        [this](const std::string&, const std::string&) {
          ++lookups;
          return info;
        },
        [this](const fs::path&, double tempo) {
          ++estimates;
          estimate_bpm_seen = tempo;
          return energy;
        },
        [this](const fs::path&) { return key; }, [this](const fs::path&) { return bpm; }};
  }
};

class Describe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  }
  TempDir dir;
};

TEST_F(Describe, UnreadableTagsGiveFourMembers) {
  testing_support::write_file(dir / "noise.ogg", "this is no ogg stream");
  Fakes fakes;
  const Json row = intake::describe(dir / "noise.ogg", rekordbox::Library{}, {}, fakes.world());
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"path", "name", "known", "error"}));
  EXPECT_EQ(row.at("error").get<std::string>().rfind("étiquettes illisibles : ", 0), 0u) << row.dump();
  EXPECT_EQ(fakes.lookups + fakes.estimates, 0);
}

TEST_F(Describe, KnownFileStopsAfterItsName) {
  const fs::path file = make_mp3(dir / "a.mp3", {{"artist", "Kay"}, {"title", "Tide"}, {"TKEY", "8A"}});
  rekordbox::Library library;
  library.paths.insert_or_assign("7", file.string());
  Fakes fakes;
  const Json row = intake::describe(file, library, {}, fakes.world());
  EXPECT_EQ(keys_of(row),
            (std::vector<std::string>{"path", "name", "known", "artist", "title", "doubtful", "notes", "tag_artist",
                                      "tag_title", "genre", "year", "label", "comment", "energy", "energy_source",
                                      "key", "seconds", "bitrate", "sample_rate", "bpm", "new_name", "why"}));
  EXPECT_EQ(row.at("known"), true);
  EXPECT_EQ(row.at("key"), "8A");
  EXPECT_EQ(row.at("new_name"), "Kay - Tide.mp3");
  EXPECT_EQ(row.at("why"), "déjà dans Rekordbox : à ranger depuis « Ma collection »");
  EXPECT_EQ(fakes.lookups + fakes.estimates, 0);
}

TEST_F(Describe, NewFileGetsOnlineFactsEstimatesAndProposals) {
  const fs::path file = make_mp3(dir / "Kay - Tide.MP3", {{"artist", "Kay"}, {"title", "Tide"}});
  rekordbox::Library library;
  library.playlists = {{"1", "Rollers", "root", false, 1, 0}};
  library.tracks.insert_or_assign("t", playlists::Track{"t", "Old", "Kay", "Drum & Bass", 174.0, 7, 2019, "8A"});
  library.memberships.insert_or_assign("t", std::vector<std::string>{"1"});
  Fakes fakes;
  fakes.info = lookup::TrackInfo{"", "2019", "Hospital", "Drum & Bass", "Beatport", "https://example.test/t", "",
                                 "sûre", {{"2019", "Beatport"}, {"2020", "Discogs"}}, "sûre"};
  fakes.bpm = std::pair{87.0, 0.876};
  fakes.key = std::pair{std::string("8A"), 0.5049};
  fakes.energy = 7;
  const Json row = intake::describe(file, library, {"1"}, fakes.world());
  EXPECT_EQ(row.at("year"), 2019);
  EXPECT_EQ(row.at("year_confidence"), "sûre");
  EXPECT_EQ(row.at("year_detail"), "Beatport 2019 \u00b7 Discogs 2020");
  EXPECT_FALSE(row.contains("year_online"));
  EXPECT_EQ(row.at("genre"), "Drum & Bass");
  EXPECT_EQ(row.at("genre_source"), "Beatport");
  EXPECT_EQ(row.at("label"), "Hospital");
  EXPECT_EQ(row.at("online_url"), "https://example.test/t");
  // The online genre doubles the half-time estimate.
  EXPECT_EQ(row.at("bpm").get<double>(), 174.0);
  EXPECT_EQ(row.at("bpm_source"), "estimé");
  EXPECT_EQ(row.at("bpm_confidence").get<double>(), 0.88);
  EXPECT_EQ(fakes.estimate_bpm_seen, 174.0);
  EXPECT_EQ(row.at("energy"), 7);
  EXPECT_EQ(row.at("energy_source"), "estimée");
  EXPECT_EQ(row.at("key"), "8A");
  EXPECT_EQ(row.at("key_source"), "estimée");
  EXPECT_EQ(row.at("key_confidence").get<double>(), 0.5);
  EXPECT_EQ(row.at("new_name"), "Kay - Tide.mp3");
  ASSERT_EQ(row.at("suggestions").size(), 1u);
  EXPECT_EQ(row.at("playlist_id"), "1");
  EXPECT_EQ(keys_of(row).back(), "playlist_id");
}

TEST_F(Describe, OnlineYearTakenOnlyWhenTrustedAndMissing) {
  const fs::path bare = make_mp3(dir / "bare.mp3", {{"artist", "Kay"}, {"title", "Tide"}, {"genre", "House"}});
  const fs::path dated =
      make_mp3(dir / "dated.mp3", {{"artist", "Kay"}, {"title", "Tide"}, {"date", "2018-05-03"}, {"genre", "House"}});
  struct Case {
    fs::path file;
    std::string year;
    std::string confidence;
    int expected_year;
    Json year_online;  // null: absent
    bool has_confidence;
  };
  const std::vector<Case> cases = {
      {bare, "2019", "sûre", 2019, Json(), true},
      {bare, "2019", "probable", 2019, Json(), true},
      {dated, "2019", "sûre", 2018, 2019, true},
      {bare, "2019", "estimation", 0, 2019, true},
      {bare, "", "sûre", 0, Json(), false},
      {bare, "20l9", "sûre", 0, Json(), false},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    fakes.info = lookup::TrackInfo{"", c.year, "", "Techno", "Deezer", "u", "", c.confidence, {}, "probable"};
    const Json row = intake::describe(c.file, rekordbox::Library{}, {}, fakes.world());
    const std::string what = c.file.filename().string() + " " + c.year + " " + c.confidence;
    EXPECT_EQ(row.at("year"), c.expected_year) << what;
    EXPECT_EQ(row.contains("year_online") ? row.at("year_online") : Json(), c.year_online) << what;
    EXPECT_EQ(row.contains("year_confidence"), c.has_confidence) << what;
    EXPECT_EQ(row.at("online_source"), "Deezer") << what;
    // A "probable" genre never fills the genre.
    EXPECT_EQ(row.at("genre"), "House") << what;
    EXPECT_FALSE(row.contains("genre_source")) << what;
  }
}

TEST_F(Describe, FileFactsAreNotEstimated) {
  const fs::path file = make_mp3(dir / "marked.mp3", {{"artist", "Kay"},
                                                       {"title", "Tide"},
                                                       {"TKEY", "Ebmin"},
                                                       {"TBPM", "126"},
                                                       {"EnergyLevel", "7"}});
  Fakes fakes;
  fakes.bpm = std::pair{90.0, 0.9};
  fakes.key = std::pair{std::string("1A"), 0.9};
  fakes.energy = 3;
  const Json row = intake::describe(file, rekordbox::Library{}, {}, fakes.world());
  EXPECT_EQ(row.at("bpm").get<double>(), 126.0);
  EXPECT_EQ(row.at("bpm_source"), "fichier");
  EXPECT_FALSE(row.contains("bpm_confidence"));
  EXPECT_EQ(row.at("key"), "Ebmin");
  EXPECT_EQ(row.at("key_source"), "fichier");
  EXPECT_FALSE(row.contains("key_confidence"));
  EXPECT_EQ(row.at("energy"), 7);
  EXPECT_EQ(row.at("energy_source"), "Mixed In Key");
  EXPECT_EQ(fakes.estimates, 0);
  EXPECT_EQ(row.at("suggestions"), Json::array());
  EXPECT_EQ(row.at("playlist_id"), "");
}

TEST_F(Describe, NothingEstimatedLeavesDefaults) {
  const fs::path file = make_mp3(dir / "plain.mp3", {{"artist", "Kay"}, {"title", "Tide"}, {"TKEY", "A minor"}});
  Fakes fakes;
  fakes.bpm = std::pair{0.0, 0.9};
  const Json row = intake::describe(file, rekordbox::Library{}, {}, fakes.world());
  EXPECT_EQ(row.at("bpm").get<double>(), 0.0);
  EXPECT_FALSE(row.contains("bpm_source"));
  EXPECT_EQ(fakes.estimates, 1);
  EXPECT_EQ(fakes.estimate_bpm_seen, 0.0);
  EXPECT_EQ(row.at("energy"), 0);
  EXPECT_EQ(row.at("energy_source"), "");
  EXPECT_EQ(row.at("key"), "");
  EXPECT_FALSE(row.contains("key_source"));
}

}  // namespace
