// The exact text of a playlist's profile as the filing judge is told about it: medians as
// whole numbers or null, the genres as an array, empty or not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/rekordbox_forms.hpp"
#include "base/jsontext.hpp"

namespace {

using tessera::rekordbox::PlaylistProfile;

TEST(RekordboxForms, ProfileByteForByte) {
  struct Case {
    PlaylistProfile profile;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"p", "Chaud", "Soirées", 2, 122, 6, 2020, {"House (1)", "Disco (1)"}},
       R"x({"id": "p", "nom": "Chaud", "dossier": "Soirées", "morceaux": 2, "bpm_median": 122,)x"
       R"x( "energie_mediane": 6, "annee_mediane": 2020, "styles_principaux": ["House (1)", "Disco (1)"]})x"},
      {{"7", "", "", 1, std::nullopt, std::nullopt, std::nullopt, {}},
       R"x({"id": "7", "nom": "", "dossier": "", "morceaux": 1, "bpm_median": null, "energie_mediane": null,)x"
       R"x( "annee_mediane": null, "styles_principaux": []})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessera::jsontext::dump(api::rekordbox_forms::profile_json(c.profile), tessera::jsontext::stored_utf8()),
              c.text)
        << c.profile.id;
  }
}

}  // namespace
