// The enrichment records as the page reads them: a scanned track that could not be read.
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

}  // namespace
