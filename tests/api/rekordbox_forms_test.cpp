// The exact text of a collection track as the rows of the rekordbox pages begin, its tempo
// always a real; and of a filing row's proposal, its optional members only when they hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/rekordbox_forms.hpp"
#include "base/jsontext.hpp"

namespace {

using tessera::playlists::Track;

// Rows are compared as dumped text, not as parsed JSON, so key order, spacing and number form all
// count: a tempo of 0 must read "0.0" while energy and year read "0". The second track gives only
// id and title, which pins that unset members are still written, as "" or zero, and not left out.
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

TEST(RekordboxForms, ProposalByteForByte) {
  // The last two members are the sound share and the count of corrections. Here they are nullopt
  // and 0, and the expected text has neither "sound_share" nor "appris".
  const services::Proposal ranked{"31", "Deep", "House", 0.5, {"Cinq", "Huit"}, {"informations"}, std::nullopt, 0};
  auto heard = ranked;
  heard.sources.push_back("son");
  heard.sound_share = 0.25;
  // Each variant copies the one before, so this one keeps the "son" source and the 0.25 share and
  // adds to them. Changing an earlier variant therefore changes the expected text of the later
  // ones too.
  auto learned = heard;
  learned.appris = 2;
  learned.sources.push_back("tes corrections");
  // An empty list of examples is still written, as [], unlike the optional members. With a count
  // of 1 and no sound share, "appris" appears without "sound_share", so the two are shown to be
  // independent.
  const services::Proposal brought{"21", "Dedans", "Dossier", 0.125, {}, {"tes corrections"}, std::nullopt, 1};
  struct Case {
    const char* name;
    services::Proposal proposal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ranked by metadata", ranked,
       R"x({"playlist_id": "31", "name": "Deep", "folder": "House", "share": 0.5, "examples": ["Cinq", "Huit"],)x"
       R"x( "sources": ["informations"]})x"},
      {"heard too", heard,
       R"x({"playlist_id": "31", "name": "Deep", "folder": "House", "share": 0.5, "examples": ["Cinq", "Huit"],)x"
       R"x( "sources": ["informations", "son"], "sound_share": 0.25})x"},
      {"touched by corrections", learned,
       R"x({"playlist_id": "31", "name": "Deep", "folder": "House", "share": 0.5, "examples": ["Cinq", "Huit"],)x"
       R"x( "sources": ["informations", "son", "tes corrections"], "sound_share": 0.25, "appris": 2})x"},
      {"brought by corrections alone", brought,
       R"x({"playlist_id": "21", "name": "Dedans", "folder": "Dossier", "share": 0.125, "examples": [],)x"
       R"x( "sources": ["tes corrections"], "appris": 1})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::jsontext::dump(api::rekordbox_forms::proposal_json(c.proposal), base::jsontext::stored_utf8()),
              c.text)
        << c.name;
  }
}

}  // namespace
