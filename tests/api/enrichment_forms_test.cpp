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

}  // namespace
