// The rekordbox XML reader's short ways give what its value readers give: a mark's numbers
// read in place are read_float and read_int of the same texts, whatever their form; a
// mark's attributes are each the first of their name; plain decimals read by whole-number
// arithmetic are the doubles from_chars makes; a tonality read again gives the same key.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

Library read_document(const std::string& collection, const std::string& playlists = "") {
  TempDir dir;
  write_file(dir / "lib.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n<COLLECTION>" +
                                  collection + "</COLLECTION>\n<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\">" + playlists +
                                  "</NODE></PLAYLISTS>\n</DJ_PLAYLISTS>\n");
  return read_rekordbox_xml(dir / "lib.xml");
}

TEST(XmlReadPaths, MarkNumbersAreWhatTheValueReadersGive) {
  // Texts of every form a number attribute may take, the usual ones and the rest.
  const std::vector<std::string> texts = {"0",     "1",    "-1",     "+2",      "7",       "1.5",  "-0.25",
                                          ".5",    "5.",   "007.50", " 3",      "3 ",      "1e3",  "1_000",
                                          "",      "x",    "-",      ".",       "1.2.3",   "inf",  "-nan",
                                          "1234567890123456.5", "0.1234567890123456789", "99999999999999999999",
                                          // 16 digits above 2^53: their whole number is not a double
                                          "9.022023787909693",
                                          // the one whose colour is the smallest int
                                          "-2147483648"};
  std::string collection;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    collection += "<TRACK TrackID=\"" + std::to_string(i) + "\" Location=\"file://localhost/" + std::to_string(i) +
                  ".mp3\"><POSITION_MARK Name=\"m\" Type=\"4\" Start=\"" + t + "\" End=\"" + t + "\" Num=\"" + t +
                  "\" Red=\"" + t + "\" Green=\"" + t + "\" Blue=\"" + t + "\"/>" + "<POSITION_MARK Type=\"" + t +
                  "\" Start=\"1\"/></TRACK>";
  }
  const Library lib = read_document(collection);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    const auto& cues = lib.tracks.at("rb:" + std::to_string(i)).cues;
    const double start = read_float(t) * 1000.0;
    // A Start that is no finite number gives no cue.
    if (!std::isfinite(start)) {
      ASSERT_EQ(cues.size(), 1u) << t;
      EXPECT_EQ(cues[0].role, role_of_type(read_int(t))) << t;
      continue;
    }
    ASSERT_EQ(cues.size(), 2u) << t;
    const Cue& loop = cues[0];
    EXPECT_EQ(loop.position_ms, start) << t;
    EXPECT_EQ(loop.end_ms.has_value(), !t.empty()) << t;
    if (loop.end_ms) {
      EXPECT_EQ(*loop.end_ms, start) << t;
    }
    const std::int64_t n = read_int(t);
    EXPECT_EQ(loop.slot, n >= 0 && n <= std::numeric_limits<int>::max() ? std::optional<int>(static_cast<int>(n))
                                                                         : std::nullopt)
        << t;
    const std::int64_t colour = (n << 16) | (n << 8) | n;
    EXPECT_EQ(loop.colour, colour >= std::numeric_limits<int>::min() && colour <= std::numeric_limits<int>::max()
                               ? std::optional<int>(static_cast<int>(colour))
                               : std::nullopt)
        << t;
    EXPECT_EQ(cues[1].role, role_of_type(read_int(t))) << t;
  }
}

TEST(XmlReadPaths, EachMarkAttributeIsTheFirstOfItsName) {
  const Library lib = read_document(
      R"(<TRACK TrackID="1" Location="file://localhost/a.mp3">
           <POSITION_MARK Name="first" Name="second" Type="0" Type="4" Start="1" Start="9" End="3" End="8"
                          Num="2" Num="5" Red="1" Red="9" Green="2" Green="9" Blue="3" Blue="9" Nothing="7"/>
           <POSITION_MARK Num="-1" Start="2"/>
           <POSITION_MARK Start="4" Num="1" Red="0"/>
         </TRACK>)");
  const auto& cues = lib.tracks.at("rb:1").cues;
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0], Cue(CueRole::CUE, 1000.0, std::nullopt, 2, "first", 0x010203));
  EXPECT_EQ(cues[1], Cue(CueRole::CUE, 2000.0));
  // A colour with its other two channels missing reads them as 0.
  EXPECT_EQ(cues[2], Cue(CueRole::CUE, 4000.0, std::nullopt, 1, "", 0));
}

TEST(XmlReadPaths, PlainDecimalsAreTheDoublesOfFromChars) {
  std::mt19937_64 random(62);
  std::uniform_int_distribution<int> length(1, 20), digit(0, 9), point(0, 21);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    const int n = length(random), at = point(random);
    for (int k = 0; k < n; ++k) {
      if (k == at) text += '.';
      text += static_cast<char>('0' + digit(random));
    }
    double expected = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_EQ(read_float(text), expected) << text;
    ASSERT_EQ(read_float("-" + text), -expected) << text;
  }
}

TEST(XmlReadPaths, ATonalityReadAgainGivesTheSameKey) {
  const std::vector<std::string> tonalities = {"Am", "8A", "Am", "F#m", "nonsense", "8A", "", "nonsense", "C"};
  std::string collection;
  for (std::size_t i = 0; i < tonalities.size(); ++i)
    collection += "<TRACK TrackID=\"" + std::to_string(i) + "\" Location=\"file://localhost/" + std::to_string(i) +
                  ".mp3\" Tonality=\"" + tonalities[i] + "\"/>";
  const Library lib = read_document(collection);
  for (std::size_t i = 0; i < tonalities.size(); ++i)
    EXPECT_EQ(lib.tracks.at("rb:" + std::to_string(i)).key, keys::parse_key(std::string_view(tonalities[i])))
        << tonalities[i];
}

}  // namespace
}  // namespace zadidevi::rekordbox::xml
