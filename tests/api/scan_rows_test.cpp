// The exact text of a scanned track as a scan job gives it: a file that is missing, and a
// scanned one whose rows carry texts and whole numbers, with and without the estimators'
// confidence and pre-check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/enrichment_forms.hpp"
#include "base/jsontext.hpp"
#include "tessera/enrichment/scan.hpp"

namespace {

namespace enrichment = tessera::enrichment;

TEST(ScanRows, EveryFormByteForByte) {
  // Without a found track the form stops at "why": neither "note" nor "proposals" appears, not
  // even empty.
  const enrichment::ScanResult missing{"7", false, std::string(enrichment::kFileMissing)};
  enrichment::ScanResult scanned{"8", true, "", "Mixed In Key absent"};
  // Current and proposed values hold either a text or a whole number, and the form keeps that
  // type: an empty genre stays "" and a year of 0 stays 0, neither dropped nor turned into null.
  // The first two rows give no confidence or pre-check, so those members are left out; the last
  // two give both, and a pre-check of false is still written.
  scanned.proposals = {
      {"genre", "Style", std::string(""), std::string("Deep House"), "Deep House", "étiquettes du fichier"},
      {"year", "Année", std::int64_t{0}, std::int64_t{2019}, "2019", "étiquettes du fichier"},
      {"energy", "Énergie", std::int64_t{5}, std::int64_t{7}, "7 est.", "estimation", "moyenne", false},
      {"key", "Tonalité", std::string("Am"), std::string("Em"), "Em", "estimation", "haute", true},
  };
  struct Case {
    enrichment::ScanResult result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {missing,
       R"x({"id": "7", "found": false, "why": "fichier introuvable sur le disque"})x"},
      {scanned,
       R"x({"id": "8", "found": true, "note": "Mixed In Key absent", "proposals": [{"field": "genre",)x"
       R"x( "label": "Style", "current": "", "value": "Deep House", "shown": "Deep House",)x"
       R"x( "source": "étiquettes du fichier"}, {"field": "year", "label": "Année",)x"
       R"x( "current": 0, "value": 2019, "shown": "2019", "source": "étiquettes du fichier"},)x"
       R"x( {"field": "energy", "label": "Énergie", "current": 5, "value": 7, "shown": "7 est.",)x"
       R"x( "source": "estimation", "confidence": "moyenne", "checked": false}, {"field": "key",)x"
       R"x( "label": "Tonalité", "current": "Am", "value": "Em", "shown": "Em", "source": "estimation",)x"
       R"x( "confidence": "haute", "checked": true}]})x"},
  };
  for (const auto& c : cases) {
    // Comparing the dumped text rather than parsed JSON also pins member order, spacing and the
    // accented letters, which stay unescaped. The id tells which case failed.
    EXPECT_EQ(base::jsontext::dump(api::manage_api::scan_form(c.result), base::jsontext::stored_utf8()), c.text)
        << c.result.id;
  }
}

}  // namespace
