// The exact text of a collection track as the rows of the rekordbox pages begin, its tempo
// always a real, and of a playlist's profile as the filing judge is told about it:
// medians as whole numbers or null, the genres as an array, empty or not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/rekordbox_forms.hpp"
#include "base/jsontext.hpp"

namespace {

using tessera::playlists::Track;
using tessera::rekordbox::PlaylistProfile;

TEST(RekordboxForms, TrackByteForByte) {
  struct Case {
    Track track;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"42", "Titre", "Artiste", "House", 124.0, 7, 2019, "8A"},
       R"x({"id": "42", "title": "Titre", "artist": "Artiste", "genre": "House", "bpm": 124.0, "energy": 7,)x"
       R"x( "year": 2019, "key": "8A"})x"},
      {{"1", "Seul"},
       R"x({"id": "1", "title": "Seul", "artist": "", "genre": "", "bpm": 0.0, "energy": 0, "year": 0, "key": ""})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::jsontext::dump(api::rekordbox_forms::track_json(c.track), base::jsontext::stored_utf8()),
              c.text)
        << c.track.id;
  }
}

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
    EXPECT_EQ(base::jsontext::dump(api::rekordbox_forms::profile_json(c.profile), base::jsontext::stored_utf8()),
              c.text)
        << c.profile.id;
  }
}

}  // namespace
