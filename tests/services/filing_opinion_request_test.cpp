// The exact text of what the language model is told for a filing opinion: a playlist's
// profile (medians as whole numbers or null, the genres as an array, empty or not), and
// the user message with the track's fact sheet, the profiles of the filing playlists
// (with the portrait of one) and the candidates, from a collection made in memory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/jsontext.hpp"
#include "services/filing_opinion.hpp"
#include "services/verdicts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using tessera::playlists::Track;
using tessera::rekordbox::PlaylistProfile;

TEST(JudgeRequest, ProfileByteForByte) {
  struct Case {
    PlaylistProfile profile;
    std::string text;
  };
  // Covers a full profile and a bare one. Missing medians are written as null and an empty genre
  // list as [], so the keys are the same in both; accented letters stay as UTF-8 and are not
  // escaped.
  const std::vector<Case> cases = {
      {{"p", "Chaud", "Soirées", 2, 122, 6, 2020, {"House (1)", "Disco (1)"}},
       R"x({"id": "p", "nom": "Chaud", "dossier": "Soirées", "morceaux": 2, "bpm_median": 122,)x"
       R"x( "energie_mediane": 6, "annee_mediane": 2020, "styles_principaux": ["House (1)", "Disco (1)"]})x"},
      {{"7", "", "", 1, std::nullopt, std::nullopt, std::nullopt, {}},
       R"x({"id": "7", "nom": "", "dossier": "", "morceaux": 1, "bpm_median": null, "energie_mediane": null,)x"
       R"x( "annee_mediane": null, "styles_principaux": []})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::jsontext::dump(services::filing_opinion::profile_json(c.profile), base::jsontext::stored_utf8()),
              c.text)
        << c.profile.id;
  }
}

TEST(JudgeRequest, TheUserMessageByteForByte) {
  testing_support::TempDir temp;
  tessera::rekordbox::Library library;
  // Folder 30 gives its name to the "dossier" of its children. Playlist 33 has no track and does
  // not appear in the expected message, nor does the folder itself.
  library.playlists = {{.id = "30", .name = "Soirées", .parent_id = "root", .is_folder = true},
                       {.id = "31", .name = "Deep", .parent_id = "30"},
                       {.id = "32", .name = "Tech", .parent_id = "30"},
                       {.id = "33", .name = "Vide", .parent_id = "30"}};
  // An energy or year of 0 and an empty genre mean unknown. Playlist 32 therefore has median
  // energy 8 and year 1995, each from track 8 alone, and counts one "Techno" for two tracks.
  const std::vector<Track> tracks = {
      {"5", "Un", "Bob", "Deep House", 122.0, 6, 2011},  {"6", "Deux", "Bob", "Deep House", 125.0, 7, 2012},
      {"7", "Trois", "Cy", "Techno", 130.0, 0, 0},       {"8", "Quatre", "Cy", "", 131.0, 8, 1995},
      {"9", "Song", "Ana", "", 124.5, 0, 0},
  };
  for (const auto& t : tracks) library.tracks.insert_or_assign(t.id, t);
  library.memberships.insert_or_assign("5", {"31"});
  // Track 6 is in playlist 31 twice. The profile counts it once: 2 tracks, with a median tempo
  // from 122 and 125. The candidate's near tracks do repeat it, hence "Deux" twice.
  library.memberships.insert_or_assign("6", {"31", "31"});
  library.memberships.insert_or_assign("7", {"32"});
  library.memberships.insert_or_assign("8", {"32"});
  // Written before the opinion is asked; only playlist 32 has a portrait, so only its profile gets
  // that key.
  testing_support::write_file(services::PORTRAITS_FILE(), R"({"32": "Techno de club, sombre."})");

  std::vector<ordered_json> sent;
  services::filing_opinion::World world;
  world.database = [&temp] { return temp / "master.db"; };
  world.verdicts = std::make_shared<services::Verdicts>();
  // Keeps the request and answers at once with a well-formed reply that chooses nothing, so no
  // model is called.
  world.transport = [&sent](const ordered_json& request, const std::string&) {
    sent.push_back(request);
    return json{{"choices", {{{"message", {{"content", R"({"choix": [], "niveau": "Faible", "raison": "x"})"}}}}}}};
  };
  // The opinion returned is ignored: the test is about the request alone.
  services::filing_opinion::opinion(library, library.tracks.at("9"), world);
  ASSERT_EQ(sent.size(), 1u);
  // Message 1 is the user's. Halves round to the even number: 123.5 gives 124 and 130.5 gives 130,
  // an energy of 6.5 gives 6, a year of 2011.5 gives 2012, and the track's own 124.5 gives 124.
  // The track's unknown genre, energy and year are left out of its sheet, whereas a profile would
  // write null. The order of the keys is part of what is compared.
  EXPECT_EQ(sent[0]["messages"][1]["content"].get<std::string>(),
            R"x({"playlists_de_rangement": [{"id": "31", "nom": "Deep", "dossier": "Soirées",)x"
            R"x( "morceaux": 2, "bpm_median": 124, "energie_mediane": 6, "annee_mediane": 2012,)x"
            R"x( "styles_principaux": ["Deep House (2)"]}, {"id": "32", "nom": "Tech",)x"
            R"x( "dossier": "Soirées", "morceaux": 2, "bpm_median": 130, "energie_mediane": 8,)x"
            R"x( "annee_mediane": 1995, "styles_principaux": ["Techno (1)"], "portrait": "Techno de club,)x"
            R"x( sombre."}], "fiche_du_morceau": {"artiste": "Ana", "titre": "Song", "bpm_mesure": 124},)x"
            R"x( "candidates_du_calcul": [{"id": "31", "pourcentage_des_votes": 100, "morceaux_proches": ["Deux",)x"
            R"x( "Deux"]}, {"id": "32", "pourcentage_des_votes": 0, "morceaux_proches": ["Trois",)x"
            R"x( "Quatre"]}]})x");
}

}  // namespace
