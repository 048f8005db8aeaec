// The exact text of a collection track as the rows of the rekordbox pages begin, its tempo
// always a real.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/rekordbox_forms.hpp"
#include "base/jsontext.hpp"

namespace {

using tessera::playlists::Track;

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

}  // namespace
