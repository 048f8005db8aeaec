// The tracklist read as its bytes arrive: the same reading whatever the pieces (characters,
// byte-order marks, line ends and markup cut between two), the playlists of a rekordbox
// file resolved against every collection of the file, and the refusals in the order a
// reading of the whole file meets them, the size first.
#include "tessera/catalogue_fichiers/tracklist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tessera::catalogue_fichiers {
namespace {

using namespace std::string_literals;

// A reading, or the message of its refusal.
using Outcome = std::variant<std::string, TracklistReading>;

Outcome outcome(TracklistReader& reader) {
  try {
    return reader.finish();
  } catch (const InputError& e) {
    return std::string(e.what());
  }
}

Outcome in_pieces(std::string_view raw, std::string_view nom, std::size_t piece) {
  TracklistReader reader(nom);
  for (std::size_t at = 0; at < raw.size(); at += piece) reader.feed(raw.substr(at, piece));
  return outcome(reader);
}

void expect_same(const Outcome& a, const Outcome& b, const std::string& trace) {
  ASSERT_EQ(a.index(), b.index()) << trace;
  if (const auto* message = std::get_if<std::string>(&a)) {
    EXPECT_EQ(*message, std::get<std::string>(b)) << trace;
    return;
  }
  const auto& x = std::get<TracklistReading>(a);
  const auto& y = std::get<TracklistReading>(b);
  EXPECT_EQ(x.pistes, y.pistes) << trace;
  EXPECT_EQ(x.playlists, y.playlists) << trace;
  EXPECT_EQ(x.dropped, y.dropped) << trace;
}

std::string utf16(const std::u16string& s, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char16_t u : s) {
    const char lo = static_cast<char>(u & 0xFF);
    const char hi = static_cast<char>(u >> 8);
    out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

TEST(TracklistStream, TheSameReadingWhateverThePieces) {
  struct Case {
    std::string raw, nom;
    std::string expected;  // the first artist read, or the refusal's message
  };
  const std::string collection =
      "<?xml version=\"1.0\"?>\n<DJ_PLAYLISTS><COLLECTION>"
      "<TRACK TrackID=\"1\" Artist=\"Am&#233;lie\" Name=\"Song (Club Mix)\" Location=\"file://l/a.mp3\"><TEMPO/></TRACK>"
      "<TRACK TrackID=\"2\" Artist=\"B\" Name=\"\"/><TRACK TrackID=\"3\" Artist=\"C\" Name=\"Three\"/>"
      "</COLLECTION><PLAYLISTS><NODE Type=\"0\"><NODE Type=\"1\" Name=\"P\" KeyType=\"0\">"
      "<TRACK Key=\"3\"/><TRACK Key=\"2\"/><TRACK Key=\"1\"/></NODE>"
      "<NODE Type=\"1\" Name=\"Q\" KeyType=\"1\"><TRACK Key=\"file://l/a.mp3\"/></NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>";
  const std::vector<Case> cases = {
      {collection, "c.xml", "Amélie"},
      // Blanks may come before the root, never before the XML declaration.
      {" \r\n\t" + collection.substr(collection.find("<DJ_PLAYLISTS>")), "", "Amélie"},
      {" " + collection, "c.xml", std::string(kXmlUnreadableMessage)},
      {"<NML><COLLECTION><ENTRY ARTIST=\"A\" TITLE=\"B\"/></COLLECTION></NML>", "c.nml", "A"},
      {"Artist;Title\r\n\"A\r\nB\";\"T \"\"x\"\"\"\r\nC;D\rE;F\nG;", "", "A\r\nB"},
      {"Titre\tArtiste\nT\tÉ\n", "", "É"},
      {"A - 1\rB - 2\r\nC - 3\vD - 4\fE - 5\x1c"
       "F - 6\u0085G - 7\u2028H - 8\u2029#1 A - B\n\n  \nZ - 9",
       "l.txt", "A"},
      {"#EXTM3U\r\n#EXTINF:1,A - B\r\n/x/skip - me.mp3\r\n/Music/C%20-%20D.mp3\r\n", "s.m3u8", "A"},
      {"\xEF\xBB\xBF" "\xC3\xA9 - \xF0\x9D\x84\x9E\n\xE2\x82 - x\n\xFF - y", "", "é"},
      {utf16(u"Artiste;Titre\r\n\U0001D11E ;Été\r\n", true), "", "\U0001D11E"},
      {utf16(u"A \u2013 \U0001D11E\u2028B - C", false), "", "A"},
      // The pairs whose first unit is the lowest and the highest that waits for a second.
      {utf16(u"\U00010000 \U0010FFFF - B\n", true), "", "\U00010000 \U0010FFFF"},
      {std::string("\xFF\xFE" "A\0 \0-\0 \0B\0\xD8", 12), "", "A"},
      {"<DJ_PLAYLISTS><COLLECTION></DJ_PLAYLISTS>", "", std::string(kXmlUnreadableMessage)},
      {"<foo><bar/></foo>", "", std::string(kXmlRootMessage)},
      {"Artist,Title\n", "", std::string(kNothingReadableMessage)},
      {"\xEF\xBB", "", std::string(kNothingReadableMessage)},
  };
  for (const auto& c : cases) {
    const Outcome whole = in_pieces(c.raw, c.nom, c.raw.size() + 1);
    if (const auto* reading = std::get_if<TracklistReading>(&whole)) {
      ASSERT_FALSE(reading->pistes.empty());
      EXPECT_EQ(reading->pistes[0].artiste, c.expected) << c.raw;
    } else {
      EXPECT_EQ(std::get<std::string>(whole), c.expected) << c.raw;
    }
    for (const std::size_t piece : {1u, 2u, 3u, 5u, 64u}) {
      expect_same(in_pieces(c.raw, c.nom, piece), whole, c.raw + " in pieces of " + std::to_string(piece));
    }
  }
}

TEST(TracklistStream, PlaylistsAreResolvedAgainstEveryCollection) {
  // The playlists come first, a second collection after them, and a later track takes a
  // key over: each entry goes to the track that holds its key once the file is read.
  const std::string xml =
      "<DJ_PLAYLISTS><PLAYLISTS><NODE Type=\"1\" Name=\"early\" KeyType=\"0\">"
      "<TRACK Key=\"7\"/><TRACK Key=\"8\"/><NODE Type=\"1\" Name=\"inner\"><TRACK Key=\"8\"/></NODE>"
      "<TRACK Key=\"7\"/></NODE></PLAYLISTS>"
      "<COLLECTION><TRACK TrackID=\"7\" Artist=\"A\" Name=\"First\"/></COLLECTION>"
      "<COLLECTION><TRACK TrackID=\"8\" Artist=\"B\" Name=\"Second\"/><TRACK TrackID=\"7\" Artist=\"C\" Name=\"Third\"/>"
      "</COLLECTION></DJ_PLAYLISTS>";
  for (const std::size_t piece : {xml.size(), std::size_t{1}, std::size_t{9}}) {
    const Outcome got = in_pieces(xml, "x.xml", piece);
    ASSERT_TRUE(std::holds_alternative<TracklistReading>(got));
    const auto& reading = std::get<TracklistReading>(got);
    EXPECT_EQ(reading.pistes.size(), 3u);
    EXPECT_EQ(reading.playlists, (std::vector<ReadPlaylist>{{"early", {2, 1, 2}}, {"inner", {1}}}));
  }
}

// `tracks` rekordbox tracks, then `tail` (the end of the document, or not).
std::string many_tracks(std::size_t tracks, const std::string& root, const std::string& tail) {
  std::string xml = "<" + root + "><COLLECTION>";
  for (std::size_t i = 0; i < tracks; ++i) {
    xml += root == "NML" ? "<ENTRY TITLE=\"T\"/>" : "<TRACK Name=\"T\"/>";
  }
  return xml + tail;
}

TEST(TracklistStream, RefusalsComeInTheOrderOfAWholeReading) {
  struct Case {
    const char* name;
    std::string raw;
    std::string nom;
    std::size_t padding;  // blank lines fed after the file, in pieces
    std::string_view message;
  };
  const std::size_t over = MAX_PISTES + 1;
  const std::vector<Case> cases = {
      {"too many tracks, then a document that does not close", many_tracks(over, "DJ_PLAYLISTS", "</COLLECTION>"),
       "", 0, kXmlUnreadableMessage},
      {"too many tracks in a well-formed document", many_tracks(over, "NML", "</COLLECTION></NML>"), "", 0,
       kTooManyTracksMessage},
      {"a foreign root that does not close", "<foo><DJ_PLAYLISTS>", "", 0, kXmlUnreadableMessage},
      {"a malformed document past the size", "<DJ_PLAYLISTS></x>", "", MAX_OCTETS, kFileTooLargeMessage},
      {"too many lines past the size", [&] {
         std::string lines;
         for (std::size_t i = 0; i < over; ++i) lines += "A - B\n";
         return lines;
       }(), "l.txt", MAX_OCTETS, kFileTooLargeMessage},
      {"exactly the size", "A - B\n", "l.txt", MAX_OCTETS - 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracklistReader reader(c.nom);
    reader.feed(c.raw);
    const std::string blanks(1 << 20, '\n');
    for (std::size_t left = c.padding; left > 0;) {
      const std::size_t n = std::min(left, blanks.size());
      reader.feed(std::string_view(blanks).substr(0, n));
      left -= n;
    }
    const Outcome got = outcome(reader);
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<TracklistReading>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.message);
    }
  }
}

}  // namespace
}  // namespace tessera::catalogue_fichiers
