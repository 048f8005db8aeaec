// The local estimates on generated audio and generated libraries: key names of Camelot
// codes, energy marks in comments, the store's and the generic model's energy rows (one
// decoding shared by energy, tempo and key), the key row, and the style of the sound
// neighbours.
#include "tessera/enrichment/estimates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "base/paths.hpp"
#include "base/rounding.hpp"
#include "support/audio.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/filing/soundsuggest.hpp"

namespace {

namespace fs = std::filesystem;
namespace enrichment = tessera::enrichment;
namespace rb = testing_support::rekordbox;
using enrichment::Proposal;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Builds a catalogue record from just the fields these tests vary. The designated initialisers
// leave the other fields at their defaults, and an energy of 0 with an empty key stands for a
// library that knows neither.
tessera::manage::CatalogTrack track(const std::string& id, const std::string& path, const std::string& comment = "",
                             double bpm = 0.0, int energy = 0, const std::string& key = "") {
  return tessera::manage::CatalogTrack{
      .id = id, .bpm = bpm, .key = key, .comment = comment, .energy = energy, .path = path};
}

TEST(MusicalKey, CamelotCodesBecomeKeyNamesAndOtherTextsStayTrimmed) {
  struct Case {
    std::optional<std::string_view> raw;
    std::string expected;
  };
  // Surrounding blanks and the case of a code do not matter: " 8a " is trimmed, read as 8A and
  // becomes Am. Codes run from 1 to 12, so 13A is treated as ordinary text and comes back
  // unchanged. So does "am", whose case is kept because it is not a code. A missing value gives
  // the same empty string as an empty one.
  const Case cases[] = {{" 8a ", "Am"}, {"12B", "E"}, {"Am", "Am"}, {"am", "am"}, {"", ""},
                        {std::nullopt, ""}, {"1A", "Abm"}, {"13A", "13A"}};
  for (const auto& c : cases) EXPECT_EQ(enrichment::musical_key(c.raw), c.expected) << c.raw.value_or("<none>");
}

TEST(EnergyComment, SetsTheFirstMarkOrPutsOneInFront) {
  struct Case {
    std::optional<std::string_view> comment;
    std::string expected;
  };
  // The mark is found in whatever case, and just its number changes, so the text after it stays in
  // place: "ENERGY 5 - 8A" becomes "Energy 7 - 8A" and "est." survives. With no mark, the new one
  // goes before the trimmed comment. A second mark is left alone, as "energy 6" in the last case
  // shows.
  const Case cases[] = {{"", "Energy 7"},
                        {std::nullopt, "Energy 7"},
                        {"  nice  ", "Energy 7 nice"},
                        {"ENERGY 5 - 8A", "Energy 7 - 8A"},
                        {"Energy 5 est.", "Energy 7 est."},
                        {"energy 5 / energy 6", "Energy 7 / energy 6"}};
  for (const auto& c : cases) EXPECT_EQ(enrichment::energy_comment(c.comment, 7), c.expected);
}

// Gives each test a temporary home and data directory and an estimate world whose steps it can
// replace. GoogleTest builds a new fixture for each test, so a model saved by one test is not
// found by the next.
class Estimates : public ::testing::Test {
 protected:
  // Paths derived from HOME or XDG_DATA_HOME then land in the temporary directory instead of the
  // user's own, which matters for the test that saves an energy model. The database key is set for
  // the generated library that the style test writes and reads back.
  Estimates()
      : home_("HOME", temp_.path().c_str()),
        data_("XDG_DATA_HOME", (temp_ / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey) {}

  // Fixes the two answers that would otherwise depend on the machine, then lets with_defaults
  // complete the world. Tests overwrite further steps, such as store_estimate or ffmpeg, on the
  // returned object. With no key model, a key estimate rests on the profile analysis alone.
  enrichment::EstimateWorld world(bool publique = false) {
    enrichment::EstimateWorld w;
    w.publique = [publique] { return publique; };
    w.key_model = [] { return std::optional<nlohmann::json>(); };
    return enrichment::with_defaults(std::move(w));
  }

  // Must stay the first member: members are built in declaration order, and the environment values
  // below are made from its path. Destruction runs in reverse, so the directory also outlives
  // them.
  TempDir temp_;
  ScopedEnv home_, data_, key_;
};

TEST_F(Estimates, StoredEstimateRowNamesTheRangeAndTheEdition) {
  struct Case {
    bool publique;
    std::string label, shown, source;
  };
  // The same stored estimate is worded in two ways. The publique flag changes the label, the shown
  // text and the source, while the proposed comment stays the same.
  const Case cases[] = {
      {false, "Énergie", "7 (≈ 6–8, calcul Mira Bel)", "calcul Mira Bel · façon Mixed In Key"},
      {true, "Intensité", "7 (≈ 6–8, mesurée)", "mesurée sur cet ordinateur"},
  };
  for (const auto& c : cases) {
    auto w = world(c.publique);
    int asked = 0;
    w.store_estimate = [&](const tessera::manage::CatalogTrack&, enrichment::TrackAudio&) {
      ++asked;
      return ordered_json{{"energy", 7}, {"low", 6}, {"high", 8}};
    };
    // Nothing exists at this path. The row has to come from the store's answer alone, which the
    // three zero decoding counts below confirm.
    enrichment::TrackAudio audio(temp_ / "never-decoded.mp3");
    const auto row = enrichment::estimate_energy(track("1", "/m/a.mp3", "8A"), audio, w);
    ASSERT_TRUE(row);
    EXPECT_EQ(asked, 1);
    // The current value is empty because the record's energy is 0. The comment "8A" holds no
    // energy mark, so the stored estimate is added behind it after a dash, and "est." tells it
    // apart from a measured mark.
    EXPECT_EQ(*row, (Proposal{"comment", c.label, std::string(), std::string("8A - Energy 7 est."), c.shown, c.source,
                              "estimation", true}));
    EXPECT_EQ(audio.decodes(), (std::array<int, 3>{0, 0, 0}));
  }
}

TEST_F(Estimates, MixedInKeyMarkNeverAsksTheStoreAndWithoutFfmpegNothingIsProposed) {
  auto w = world();
  int asked = 0;
  // The return type is written out because a lambda that only throws would be deduced as returning
  // void, which does not fit a step that must give JSON.
  w.store_estimate = [&](const tessera::manage::CatalogTrack&, enrichment::TrackAudio&) -> ordered_json {
    ++asked;
    throw std::runtime_error("no model");
  };
  w.ffmpeg = [] { return false; };
  enrichment::TrackAudio audio(temp_ / "x.mp3");
  // "Energy 6" without "est." counts as a real mark, so the estimate stops before the store is
  // asked and the counter stays at 0. With the empty comment below, the store is asked once and
  // throws; the generic model would be next, but it needs ffmpeg, so there is no row and no
  // exception reaches the caller.
  EXPECT_FALSE(enrichment::estimate_energy(track("1", "/m/a.mp3", "Energy 6"), audio, w));
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(enrichment::estimate_energy(track("1", "/m/a.mp3", ""), audio, w));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(enrichment::estimate_key(track("1", "/m/a.mp3"), audio, w));
  EXPECT_EQ(audio.decodes(), (std::array<int, 3>{0, 0, 0}));
}

TEST_F(Estimates, GenericEnergyTempoAndKeyShareOneDecodingPerDecoder) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg absent";
  const auto file = testing_support::make_clicks(temp_ / "clicks.wav", 126.0, 45.0);
  auto w = world();
  // A failing store is not the end: its exception is swallowed and the generic model takes over.
  // This test throws the energy model's own error type and the next one a plain runtime_error, and
  // both lead to the same fallback.
  w.store_estimate = [](const tessera::manage::CatalogTrack&, enrichment::TrackAudio&) -> ordered_json {
    throw tessera::energy_mik::AudioError("modèle d'énergie absent");
  };
  enrichment::TrackAudio audio(file);
  const auto t = track("1", file.string(), "8A - Energy 5 est.");
  const auto row = enrichment::estimate_energy(t, audio, w);
  ASSERT_TRUE(row);
  // The expected level is computed with the same functions on the same file, so the test checks
  // the wording and the rounding of the row without fixing a number for the sound. Halves go to
  // the even neighbour: 6.5 gives 6.
  const auto level = base::round_half_even(tessera::energy::estimate(tessera::energy::features(file)));
  // "Energy 5 est." is an earlier estimate, not a real mark, so it does not prevent a new one. It
  // is taken out of the comment, which leaves "8A -", and the new mark goes in front.
  EXPECT_EQ(std::get<std::string>(row->value), "Energy " + std::to_string(level) + " est. 8A -");
  EXPECT_EQ(row->shown, std::to_string(level) + " (estimée)");
  EXPECT_EQ(row->source, "estimation Mira Bel · modèle générique (non calibré sur ta bibliothèque)");
  EXPECT_EQ(row->label, "Énergie");
  EXPECT_EQ(row->checked, true);

  const auto measured = enrichment::tempo_for(t, audio);
  EXPECT_NEAR(measured, 126.0, 1.0);
  const auto key_row = enrichment::estimate_key(t, audio, w);
  ASSERT_TRUE(key_row);
  EXPECT_EQ(key_row->checked, false);
  // Energy, tempo and key read two decodings, one per decoder, and the full stereo none.
  EXPECT_EQ(audio.decodes(), (std::array<int, 3>{1, 1, 0}));
  // Releasing the audio must not lose what was computed from it. The tempo and the key are asked
  // again below, and the unchanged counts show that neither causes a new decoding.
  audio.release();
  EXPECT_EQ(enrichment::tempo_for(t, audio), measured);
  ASSERT_TRUE(enrichment::estimate_key(t, audio, w));
  EXPECT_EQ(audio.decodes(), (std::array<int, 3>{1, 1, 0}));
}

TEST_F(Estimates, GenericEnergyOfAnEmptyCommentAndWithACalibratedModel) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg absent";
  const auto file = testing_support::make_noise(temp_ / "noise.flac", 30.0);
  // A model calibrated on made-up measures, saved where the estimates read it.
  std::vector<tessera::energy::Sample> samples;
  // Sixty samples spread over the ten levels, six for each. The features are arbitrary but
  // repeatable values from 0 up to 1: for i = 1 and a name of six letters, 0.37 + 0.66 = 1.03,
  // which fmod brings to 0.03.
  for (int i = 0; i < 60; ++i) {
    tessera::energy::Features f;
    for (const auto name : tessera::energy::FEATURES) {
      f.insert_or_assign(std::string(name), std::fmod(0.37 * i + 0.11 * static_cast<double>(name.size()), 1.0));
    }
    samples.emplace_back(f, 1 + i % 10);
  }
  const auto model = tessera::energy::calibrate(samples);
  ASSERT_TRUE(model);
  tessera::energy::save_model(enrichment::ENERGY_MODEL_FILE(), *model);
  // Reads the saved model back before any estimate is made, so a wrong path or an unreadable file
  // stops the test here and not in the comparison of levels.
  ASSERT_TRUE(enrichment::energy_model());

  auto w = world();
  w.store_estimate = [](const tessera::manage::CatalogTrack&, enrichment::TrackAudio&) -> ordered_json {
    throw std::runtime_error("store");
  };
  enrichment::TrackAudio audio(file);
  const auto row = enrichment::estimate_energy(track("1", file.string()), audio, w);
  ASSERT_TRUE(row);
  // The saved model is passed explicitly here, whereas estimate_energy has to find it by itself.
  // Its description in the source text below shows that the calibrated model was used and not the
  // generic one.
  const auto level = base::round_half_even(tessera::energy::estimate(tessera::energy::features(file), *model));
  EXPECT_EQ(std::get<std::string>(row->value), "Energy " + std::to_string(level) + " est.");
  EXPECT_EQ(row->source, "estimation Mira Bel · " + tessera::energy::describe(*model));
}

TEST_F(Estimates, UndecodableAudioGivesNoRowAndTheFailureIsNotRetried) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg absent";
  const auto file = temp_ / "not-audio.mp3";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before ffmpeg opens it.
  std::ofstream(file) << "plain text, no audio";
  auto w = world();
  w.store_estimate = [](const tessera::manage::CatalogTrack&, enrichment::TrackAudio&) -> ordered_json {
    throw std::runtime_error("store");
  };
  enrichment::TrackAudio audio(file);
  // Energy and key each try their own decoder once and fail. The third call asks for energy again
  // and must meet the remembered failure, which is why the counts at the end are still one and
  // one.
  EXPECT_FALSE(enrichment::estimate_energy(track("1", file.string()), audio, w));
  EXPECT_FALSE(enrichment::estimate_key(track("1", file.string()), audio, w));
  EXPECT_FALSE(enrichment::estimate_energy(track("1", file.string()), audio, w));
  // No tempo either, from the failure already kept.
  EXPECT_FALSE(audio.tempo());
  // tempo_for turns the absent tempo into 0.0, the number that means unknown, so callers get a
  // plain value and no optional.
  EXPECT_EQ(enrichment::tempo_for(track("1", file.string()), audio), 0.0);
  EXPECT_EQ(audio.decodes(), (std::array<int, 3>{1, 1, 0}));
}

// A signal of chords: each pair (notes, seconds) in turn, at the key decoder's rate.
std::vector<float> chords(const std::vector<std::pair<std::vector<double>, double>>& parts) {
  std::vector<float> out;
  for (const auto& [notes, seconds] : parts) {
    // The sample count is truncated to a whole number. The index restarts at 0 for each part, so
    // each chord begins at phase zero whatever came before it.
    const auto n = static_cast<std::size_t>(seconds * tessera::keydetect::SAMPLE_RATE);
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0.0;
      for (const double hz : notes) {
        v += std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / tessera::keydetect::SAMPLE_RATE);
      }
      // Dividing by the number of notes keeps each sample within -0.2 and 0.2, so chords of
      // different sizes do not clip and stay comparable in level.
      out.push_back(static_cast<float>(0.2 * v / static_cast<double>(notes.size())));
    }
  }
  return out;
}

TEST_F(Estimates, KeyRowTellsTheConfidenceAndASecondKey) {
  const std::vector<double> a_minor{220.0, 261.63, 329.63, 440.0};
  const std::vector<double> e_major{164.81, 207.65, 246.94, 329.63};
  struct Case {
    std::vector<float> signal;
  };
  // One signal stays on A minor for 90 seconds. The other gives its last 30 seconds to E major, so
  // that a second key has a chance to appear.
  const std::vector<std::vector<float>> signals{chords({{a_minor, 90.0}}), chords({{a_minor, 60.0}, {e_major, 30.0}})};
  for (const auto& signal : signals) {
    enrichment::Decoders decoders;
    // The signal replaces the decoder's output, so no file is read. The lambda holds a reference
    // to the loop's signal, which is valid because the audio object lives no longer than the same
    // iteration.
    decoders.key = [&](const fs::path&) { return signal; };
    enrichment::TrackAudio audio(temp_ / "chords.wav", decoders);
    auto w = world();
    // Claims that ffmpeg is present, since estimate_key gives no row without it. The decoder is
    // replaced, so this test needs no real ffmpeg and has no skip.
    w.ffmpeg = [] { return true; };
    const auto row = enrichment::estimate_key(track("1", "/m/c.wav"), audio, w);
    ASSERT_TRUE(row);
    // Repeats the analysis directly, with no key model as in world(), so the row is compared with
    // the detector's own result. The second key enters the expected source just when the analysis
    // reports one.
    const auto result = tessera::keydetect::analyse_profile(tessera::keydetect::pitch_frames(signal), std::nullopt);
    const std::string name = enrichment::musical_key(result.camelot);
    EXPECT_EQ(row->value, enrichment::Value(name));
    EXPECT_EQ(row->shown, result.camelot + " (" + name + ") estimée");
    std::string source = "estimation Mira Bel · confiance " +
                         std::to_string(base::round_half_even(result.confidence * 100.0)) + " %";
    if (!result.second.empty()) {
      source += " · seconde tonalité possible " + result.second + " (" + enrichment::musical_key(result.second) + ")";
    }
    EXPECT_EQ(row->source, source);
    // A key estimate comes unticked, unlike the energy estimates above, so it is not accepted by
    // default.
    EXPECT_EQ(row->checked, false);
    EXPECT_EQ(row->confidence, "estimation");
  }
}

TEST_F(Estimates, StyleOfTheSoundNeighboursIsTickedOnlyWhenProbable) {
  rb::LibraryBuilder builder(temp_ / "rekordbox");
  for (const char* id : {"1", "2", "3", "4", "5", "6"}) builder.add_track({.id = id, .title = std::string("T") + id});
  // The playlists with attribute 1 are the parents, and their children hold the tracks. The search
  // targets are the children 21 and 31, yet the proposed style is the name of the parent: House or
  // Techno. Tracks 1 and 6 belong to no playlist.
  builder.add_playlist({.id = "20", .name = "House", .attribute = 1});
  builder.add_playlist({.id = "21", .name = "Deep", .parent_id = "20"});
  builder.add_playlist({.id = "30", .name = "Techno", .attribute = 1});
  builder.add_playlist({.id = "31", .name = "Peak", .parent_id = "30"});
  for (const char* t : {"2", "3"}) builder.add_entry({.playlist_id = "21", .content_id = t});
  for (const char* t : {"4", "5"}) builder.add_entry({.playlist_id = "31", .content_id = t});
  const auto db = builder.write();
  const auto library =
      std::make_shared<const tessera::rekordbox::Library>(tessera::rekordbox::read_library(db, temp_ / "lib"));

  // Unit vectors at chosen angles from track 1: cosine is the similarity.
  auto index_with = [](const std::vector<double>& angles) {
    std::vector<std::string> ids;
    tessera::anlz::Matrix m(static_cast<Eigen::Index>(angles.size()), tessera::anlz::EMBEDDING_DIM);
    // Eigen leaves a new matrix uninitialised, and just the first two columns are written below.
    // Without this the other dimensions would hold arbitrary values and spoil the similarities.
    m.setZero();
    for (std::size_t i = 0; i < angles.size(); ++i) {
      // Row i belongs to track i + 1, so the first angle is that of track 1, the one whose style
      // is guessed.
      ids.push_back(std::to_string(i + 1));
      m(static_cast<Eigen::Index>(i), 0) = static_cast<float>(std::cos(angles[i]));
      m(static_cast<Eigen::Index>(i), 1) = static_cast<float>(std::sin(angles[i]));
    }
    return std::make_shared<const tessera::anlz::SoundIndex>(ids, m, base::OrderedMap<double>{},
                                                            base::OrderedMap<double>{});
  };
  const std::set<std::string> targets{"21", "31"};
  struct Case {
    std::vector<double> angles;
    std::string genre;
    std::string confidence;
  };
  // Angles 2 and 3 are the House tracks, 4 and 5 the Techno ones. In the first case the cosines
  // are about 0.995 and 0.993 against 0.900 and 0.878, a mean lead of about 0.10. The lead is
  // about 0.02 in the second case and about 0.05 for Techno in the third, and both stay at
  // "estimation".
  const Case cases[] = {{{0.0, 0.1, 0.12, 0.45, 0.5, 1.5}, "House", "probable"},  // House far ahead
                        {{0.0, 0.2, 0.25, 0.27, 0.35, 1.5}, "House", "estimation"},  // a closer race
                        {{0.0, 0.3, 0.32, 0.05, 0.08, 1.5}, "Techno", "estimation"}};
  for (const auto& c : cases) {
    const auto index = index_with(c.angles);
    auto w = world();
    w.library = [&] { return library; };
    w.sound_index = [&](const tessera::rekordbox::Library&) { return index; };
    w.targets = [&](const tessera::rekordbox::Library&) { return targets; };
    const auto row = enrichment::guess_genre_by_sound("1", w);
    // The expected share comes from the guess itself, so the row is checked for carrying it over
    // as a rounded percentage, while the genre and the confidence are compared with the fixed
    // values of the case.
    const auto guess = tessera::soundsuggest::guess_style(*index, *library, targets, "1");
    ASSERT_TRUE(guess);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, enrichment::Value(c.genre));
    EXPECT_EQ(row->source, "voisins sonores : " + std::to_string(base::round_half_even(guess->share * 100.0)) +
                               " % d'entre eux dans « " + c.genre + " »");
    EXPECT_EQ(row->confidence, c.confidence);
    EXPECT_EQ(guess->confidence, c.confidence);
    EXPECT_EQ(row->checked, guess->confidence == "probable");
    EXPECT_EQ(row->current, enrichment::Value(std::string()));
  }
  auto w = world();
  // An unavailable library has to end as an absent row. If the exception escaped
  // guess_genre_by_sound, the expectation below would fail.
  w.library = []() -> std::shared_ptr<const tessera::rekordbox::Library> {
    throw tessera::rekordbox::RekordboxUnavailable("absent");
  };
  w.sound_index = [](const tessera::rekordbox::Library&) { return std::shared_ptr<const tessera::anlz::SoundIndex>(); };
  w.targets = [&](const tessera::rekordbox::Library&) { return targets; };
  EXPECT_FALSE(enrichment::guess_genre_by_sound("1", w));
}

}  // namespace
