// The intake row of one file, on files made by ffmpeg, with the lookup and estimators faked.
#include <gtest/gtest.h>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/intake/describe.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace tessera;

// A one-second MP3 with the given ID3 metadata (ffmpeg names: artist, title, genre, date, TKEY...).
fs::path make_mp3(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& tags) {
  // Writes a short sine tone, so the files differ only in their tags. It needs ffmpeg, which the
  // fixture checks for.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame",
                                   "-b:a", "128k", "-id3v2_version", "3"};
  for (const auto& [key, value] : tags) {
    args.push_back("-metadata");
    args.push_back(key + "=" + value);
  }
  // The output path goes last because ffmpeg applies options to the output that follows them;
  // metadata added after it would not reach the file.
  args.push_back(path.string());
  testing_support::run_ffmpeg(args);
  return path;
}

// Fakes that count their calls and answer what the test set.
struct Fakes {
  // An unset optional means that the lookup or estimator found nothing, and an energy of 0 plays
  // the same part.
  std::optional<lookup::TrackInfo> info;
  int energy = 0;
  std::optional<std::pair<std::string, double>> key;
  std::optional<std::pair<double, double>> bpm;
  int lookups = 0;
  int estimates = 0;
  // Starts at -1.0 so that an estimator never called can be told from one called with a tempo of
  // 0.0.
  double estimate_bpm_seen = -1.0;

  // The functions capture this, so the Fakes object must outlive the World made from it. Only the
  // lookup and the energy estimator count their calls; the key and tempo fakes do not, so
  // "estimates" says nothing about them.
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
    // Skipping in SetUp keeps the test body from running, so no test of this fixture needs its own
    // check.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  }
  // GoogleTest builds a new fixture object for each test, so each one starts with its own
  // directory.
  TempDir dir;
};

TEST_F(Describe, UnreadableTagsGiveAnErrorRow) {
  testing_support::write_file(dir / "noise.ogg", "this is no ogg stream");
  Fakes fakes;
  const intake::Row row = intake::describe(dir / "noise.ogg", rekordbox::Library{}, {}, fakes.world());
  EXPECT_EQ(row.path, (dir / "noise.ogg").string());
  EXPECT_EQ(row.name, "noise.ogg");
  EXPECT_EQ(row.known, false);
  ASSERT_TRUE(row.error);
  // A result of 0 from rfind with position 0 means "starts with": the prefix is fixed, while the
  // reader's own message after it is free to vary.
  EXPECT_EQ(row.error->rfind("étiquettes illisibles : ", 0), 0u) << *row.error;
  EXPECT_FALSE(row.suggestions);
  // The counters only go up, so a sum of zero proves that neither the lookup nor the energy
  // estimator was called.
  EXPECT_EQ(fakes.lookups + fakes.estimates, 0);
}

TEST_F(Describe, KnownFileStopsAfterItsName) {
  const fs::path file = make_mp3(dir / "a.mp3", {{"artist", "Kay"}, {"title", "Tide"}, {"TKEY", "8A"}});
  rekordbox::Library library;
  // Having its path in the library is enough to make the file known; no track record is needed.
  library.paths.insert_or_assign("7", file.string());
  Fakes fakes;
  const intake::Row row = intake::describe(file, library, {}, fakes.world());
  EXPECT_EQ(row.known, true);
  EXPECT_FALSE(row.error);
  EXPECT_EQ(row.artist, "Kay");
  EXPECT_EQ(row.tag_title, "Tide");
  // The key is still read from the tag, though its source stays unset because that is filled in a
  // later step.
  EXPECT_EQ(row.key, "8A");
  EXPECT_EQ(row.seconds, 1);
  EXPECT_EQ(row.new_name, "Kay - Tide.mp3");
  EXPECT_EQ(row.why, "déjà dans Rekordbox : à ranger depuis « Ma collection »");
  // Nothing past its name: no online facts, estimates or proposals.
  EXPECT_FALSE(row.key_source);
  // These members are unset, not empty: a new file with no proposals has an empty list instead, so
  // the two cases can be told apart.
  EXPECT_FALSE(row.online_source);
  EXPECT_FALSE(row.suggestions);
  EXPECT_FALSE(row.playlist_id);
  EXPECT_EQ(fakes.lookups + fakes.estimates, 0);
}

TEST_F(Describe, NewFileGetsOnlineFactsEstimatesAndProposals) {
  // The file has neither year, genre, tempo nor key, so each must come from the fakes. Its
  // extension is in capitals to show that the new name gets it in small letters.
  const fs::path file = make_mp3(dir / "Kay - Tide.MP3", {{"artist", "Kay"}, {"title", "Tide"}});
  rekordbox::Library library;
  library.playlists = {{"1", "Rollers", "root", false, 1, 0}};
  // The neighbour matches the new file in artist, genre, tempo, energy and key once the estimates
  // are in, and it sits in playlist "1", which is what makes that playlist the proposal.
  library.tracks.insert_or_assign("t", playlists::Track{"t", "Old", "Kay", "Drum & Bass", 174.0, 7, 2019, "8A"});
  library.memberships.insert_or_assign("t", std::vector<std::string>{"1"});
  Fakes fakes;
  fakes.info = lookup::TrackInfo{"", "2019", "Hospital", "Drum & Bass", "Beatport", "https://example.test/t", "",
                                 "sûre", {{"2019", "Beatport"}, {"2020", "Discogs"}}, "sûre"};
  // 87 is half of 174 and is doubled once the genre is known to be Drum & Bass. The confidences
  // are rounded to two decimals: 0.876 becomes 0.88 and 0.5049 becomes 0.5.
  fakes.bpm = std::pair{87.0, 0.876};
  fakes.key = std::pair{std::string("8A"), 0.5049};
  fakes.energy = 7;
  const intake::Row row = intake::describe(file, library, {"1"}, fakes.world());
  EXPECT_EQ(row.year, 2019);
  EXPECT_EQ(row.year_confidence, "sûre");
  EXPECT_EQ(row.year_detail, "Beatport 2019 \u00b7 Discogs 2020");
  // The online year was adopted as the row's year, so it is not offered a second time beside it.
  EXPECT_FALSE(row.year_online);
  EXPECT_EQ(row.genre, "Drum & Bass");
  EXPECT_EQ(row.genre_confidence, "sûre");
  EXPECT_EQ(row.genre_source, "Beatport");
  EXPECT_EQ(row.label, "Hospital");
  EXPECT_EQ(row.online_source, "Beatport");
  EXPECT_EQ(row.online_url, "https://example.test/t");
  // The online genre doubles the half-time estimate.
  EXPECT_EQ(row.bpm, 174.0);
  EXPECT_EQ(row.bpm_source, "estimé");
  EXPECT_EQ(row.bpm_confidence, 0.88);
  // The energy estimator receives the doubled tempo, not the raw 87, so the genre and tempo must
  // be settled before it is called.
  EXPECT_EQ(fakes.estimate_bpm_seen, 174.0);
  EXPECT_EQ(row.energy, 7);
  EXPECT_EQ(row.energy_source, "estimée");
  EXPECT_EQ(row.key, "8A");
  EXPECT_EQ(row.key_source, "estimée");
  EXPECT_EQ(row.key_confidence, 0.5);
  EXPECT_EQ(row.new_name, "Kay - Tide.mp3");
  ASSERT_TRUE(row.suggestions);
  ASSERT_EQ(row.suggestions->size(), 1u);
  EXPECT_EQ(row.suggestions->front().playlist_id, "1");
  // The first suggestion is also preselected as the row's playlist.
  EXPECT_EQ(row.playlist_id, "1");
  // The scan's members are for the scan to add.
  EXPECT_FALSE(row.verdict);
  EXPECT_FALSE(row.proposed);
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
    std::optional<int> year_online;
    bool has_confidence;
  };
  // A "sûre" or "probable" year fills a missing one. With a year already in the file (2018, from
  // "2018-05-03"), or with a mere "estimation", the row's year stays and the online one is set
  // beside it in year_online. An empty year, or "20l9" with a letter in it, is not a number and
  // leaves neither a year nor a confidence.
  const std::vector<Case> cases = {
      {bare, "2019", "sûre", 2019, std::nullopt, true},
      {bare, "2019", "probable", 2019, std::nullopt, true},
      {dated, "2019", "sûre", 2018, 2019, true},
      {bare, "2019", "estimation", 0, 2019, true},
      {bare, "", "sûre", 0, std::nullopt, false},
      {bare, "20l9", "sûre", 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    fakes.info = lookup::TrackInfo{"", c.year, "", "Techno", "Deezer", "u", "", c.confidence, {}, "probable"};
    const intake::Row row = intake::describe(c.file, rekordbox::Library{}, {}, fakes.world());
    const std::string what = c.file.filename().string() + " " + c.year + " " + c.confidence;
    EXPECT_EQ(row.year, c.expected_year) << what;
    EXPECT_EQ(row.year_online, c.year_online) << what;
    // The confidence goes with a usable online year, whether that year was adopted or only
    // offered.
    EXPECT_EQ(row.year_confidence.has_value(), c.has_confidence) << what;
    EXPECT_EQ(row.online_source, "Deezer") << what;
    // A "probable" genre never fills the genre.
    EXPECT_EQ(row.genre, "House") << what;
    EXPECT_FALSE(row.genre_source) << what;
  }
}

TEST_F(Describe, FileFactsAreNotEstimated) {
  const fs::path file = make_mp3(dir / "marked.mp3", {{"artist", "Kay"},
                                                       {"title", "Tide"},
                                                       {"TKEY", "Ebmin"},
                                                       {"TBPM", "126"},
                                                       {"EnergyLevel", "7"}});
  // The fakes answer values unlike the file's own, so using an estimate for the tempo or key would
  // show in the row even though those calls are not counted.
  Fakes fakes;
  fakes.bpm = std::pair{90.0, 0.9};
  fakes.key = std::pair{std::string("1A"), 0.9};
  fakes.energy = 3;
  const intake::Row row = intake::describe(file, rekordbox::Library{}, {}, fakes.world());
  EXPECT_EQ(row.bpm, 126.0);
  EXPECT_EQ(row.bpm_source, "fichier");
  // A value read from the file has a source but no confidence, which belongs to estimates alone.
  EXPECT_FALSE(row.bpm_confidence);
  EXPECT_EQ(row.key, "Ebmin");
  EXPECT_EQ(row.key_source, "fichier");
  EXPECT_FALSE(row.key_confidence);
  EXPECT_EQ(row.energy, 7);
  EXPECT_EQ(row.energy_source, "Mixed In Key");
  EXPECT_EQ(fakes.estimates, 0);
  // The list is present but empty, as no playlists were given to choose from, and the playlist id
  // is likewise an empty text rather than unset.
  EXPECT_EQ(row.suggestions, std::vector<intake::Suggestion>{});
  EXPECT_EQ(row.playlist_id, "");
}

TEST_F(Describe, NothingEstimatedLeavesDefaults) {
  // "A minor" is not an accepted key text, so the tag counts as no key and, with the key fake
  // answering nothing, the row's key stays empty.
  const fs::path file = make_mp3(dir / "plain.mp3", {{"artist", "Kay"}, {"title", "Tide"}, {"TKEY", "A minor"}});
  Fakes fakes;
  // A tempo of 0.0 counts as no estimate whatever its confidence, so the source below stays unset.
  fakes.bpm = std::pair{0.0, 0.9};
  const intake::Row row = intake::describe(file, rekordbox::Library{}, {}, fakes.world());
  EXPECT_EQ(row.bpm, 0.0);
  EXPECT_FALSE(row.bpm_source);
  // The energy estimator is still asked when no tempo is known, and is then given 0.0.
  EXPECT_EQ(fakes.estimates, 1);
  EXPECT_EQ(fakes.estimate_bpm_seen, 0.0);
  EXPECT_EQ(row.energy, 0);
  // With no energy found the source is an empty text, unlike the tempo and key sources, which are
  // unset.
  EXPECT_EQ(row.energy_source, "");
  EXPECT_EQ(row.key, "");
  EXPECT_FALSE(row.key_source);
}

}  // namespace
