// The enrichment records as the page reads them: a scanned track that could not be read, a
// calibration step.
#include "api/enrichment_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace enrichment = tessera::enrichment;
using nlohmann::ordered_json;

TEST(ScanForms, AnUnreadTrackGivesOnlyItsReason) {
  const enrichment::ScanResult result{"7", false, "étiquettes illisibles : TagError"};
  EXPECT_EQ(api::manage_api::scan_form(result),
            (ordered_json{{"id", "7"}, {"found", false}, {"why", "étiquettes illisibles : TagError"}}));
}

TEST(CalibrationForms, AStepGivesItsSampleOrItsReason) {
  EXPECT_EQ(api::manage_api::calibration_step_form({"3", std::nullopt}).dump(),
            R"({"id":"3","found":true,"proposals":[]})");
  EXPECT_EQ(api::manage_api::calibration_step_form({"4", "audio illisible"}).dump(),
            R"({"id":"4","found":false,"why":"audio illisible"})");
}

// The page shows the tempo to two decimals (127.96 is not 128), the loudness to one and
// the key's confidence to two, halves to even.
TEST(MikForms, TempoConfidenceAndLoudnessKeepTheirDecimals) {
  tessera::mik::MikSong song;
  song.key = "8A";
  song.confidence = 0.875;
  song.second_key = "9A";
  song.energy = 7;
  song.tempo = 127.96;
  song.lufs = -7.25;
  song.clipped_peaks = 2;
  song.segments = {{0.5, 30.5, 5}};
  song.cues = {{12.25, 6}};
  EXPECT_EQ(api::manage_api::mik_form(song).dump(),
            R"({"key":"8A","confidence":0.88,"second_key":"9A","energy":7.0,"lufs":-7.2,"clipped":2,)"
            R"("tempo":127.96,"curve":[{"start":0,"length":30,"energy":5.0}],"cues":[{"time":12.25,"energy":6}]})");
}

}  // namespace
