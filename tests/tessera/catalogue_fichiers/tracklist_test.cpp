#include "tessera/catalogue_fichiers/tracklist.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessera::catalogue_fichiers {
namespace {

// The French message of the refusal, or none when the file is read.
std::optional<std::string> refusal(const std::string& raw, const std::string& nom) {
  try {
    lire_tracklist(raw, nom);
    return std::nullopt;
  } catch (const InputError& e) {
    return e.what();
  }
}

std::vector<TracklistTrack> tracks_of(const std::string& raw, const std::string& nom = "") {
  return lire_tracklist(raw, nom).pistes;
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

TEST(LireTracklist, SizeLimitIsExactlyOneHundredFiftyMebibytes) {
  std::string raw = "A - B";
  raw.resize(MAX_OCTETS, ' ');
  EXPECT_EQ(tracks_of(raw, "big.txt"), (std::vector<TracklistTrack>{{"A", "B", ""}}));
  raw.push_back(' ');
  EXPECT_EQ(refusal(raw, "big.txt"), std::string(kFileTooLargeMessage));
}

TEST(LireTracklist, EveryByteOrderMarkGivesTheSameTracks) {
  const std::u16string text = u"Artiste;Titre\r\nAmélie Ω;Été (Extended Mix)\r\nB;𝄞 Song\r\n";
  const std::string utf8 = "Artiste;Titre\r\nAmélie Ω;Été (Extended Mix)\r\nB;𝄞 Song\r\n";
  const std::vector<TracklistTrack> expected = {{"Amélie Ω", "Été", "Extended Mix"}, {"B", "𝄞 Song", ""}};
  EXPECT_EQ(tracks_of(utf8), expected);
  EXPECT_EQ(tracks_of("\xEF\xBB\xBF" + utf8), expected);
  EXPECT_EQ(tracks_of(utf16(text, true)), expected);
  EXPECT_EQ(tracks_of(utf16(text, false)), expected);
}

TEST(Decoder, BadBytesBecomeReplacementCharacters) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a\xFF" "b", "a\uFFFDb"},
      {"a\xE2\x82" "b", "a\uFFFDb"},  // a truncated sequence is one replacement
      {"\xC0\xAF", "\uFFFD\uFFFD"},   // overlong form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate in UTF-8
      {std::string("\xFF\xFE" "A\0\0\xD8", 6), "A\uFFFD"},  // unpaired surrogate
      {std::string("\xFF\xFE" "A\0B", 5), "A\uFFFD"},        // odd final byte
      {"\xEF\xBB\xBF" "x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decoder(c.raw), c.text) << c.raw;
}

TEST(LireTracklist, ChoosesXmlByFirstCharacterOrExtension) {
  struct Case {
    std::string raw, nom, message;
  };
  const std::vector<Case> cases = {
      {" \n\t<DJ_PLAYLISTS><COLLECTION>", "list.txt", std::string(kXmlUnreadableMessage)},
      {"A - B\n", "list.xml", std::string(kXmlUnreadableMessage)},
      {"A - B\n", "/x/y/LIST.NML", std::string(kXmlUnreadableMessage)},
      {"<foo/>", "", std::string(kXmlRootMessage)},
      {"<DJ_PLAYLISTS/><DJ_PLAYLISTS/>", "", std::string(kXmlUnreadableMessage)},
      {"<DJ_PLAYLISTS><COLLECTION></DJ_PLAYLISTS>", "", std::string(kXmlUnreadableMessage)},
      {"<DJ_PLAYLISTS/>", "", std::string(kNothingReadableMessage)},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.raw, c.nom), c.message) << c.raw;
  // A name that is only an extension has none: ".xml" alone is read as text.
  EXPECT_EQ(tracks_of("A - B\n", ".xml"), (std::vector<TracklistTrack>{{"A", "B", ""}}));
}

TEST(LireTracklist, EntitiesAreNeverExpanded) {
  // The classic exponential entities, an external entity and a parameter entity: none is
  // known to the reader, so a document that refers to one is refused, and one that refers
  // only to XML's own is read.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n"
      " <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      " <!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
      " <!ENTITY xxe SYSTEM \"file:///etc/passwd\">\n"
      " <!ENTITY % param SYSTEM \"http://127.0.0.1:1/x.dtd\"> %param;\n"
      "]>\n"
      "<DJ_PLAYLISTS><COLLECTION>"
      "<TRACK TrackID=\"1\" Artist=\"A\" Name=\"&lol9;\"/>"
      "<TRACK TrackID=\"2\" Artist=\"&xxe;\" Name=\"X\"/>"
      "<TRACK TrackID=\"3\" Artist=\"&amp;&lt;&#233;&#x263A;\" Name=\"&quot;Q&apos;\"/>"
      "</COLLECTION></DJ_PLAYLISTS>";
  // The document with the tracks from `from` on, and without those from `to` on.
  const auto tracks = [&](const char* from, const char* to) {
    const std::size_t first = laughs.find("<TRACK");
    return laughs.substr(0, first) + laughs.substr(laughs.find(from), laughs.find(to) - laughs.find(from)) +
           laughs.substr(laughs.find("</COLLECTION>"));
  };
  const std::string unreadable(kXmlUnreadableMessage);
  EXPECT_EQ(refusal(laughs, "bomb.xml"), unreadable);
  EXPECT_EQ(refusal(tracks("<TRACK TrackID=\"1\"", "<TRACK TrackID=\"2\""), "bomb.xml"), unreadable);
  EXPECT_EQ(refusal(tracks("<TRACK TrackID=\"2\"", "<TRACK TrackID=\"3\""), "bomb.xml"), unreadable);
  const auto reading = lire_tracklist(tracks("<TRACK TrackID=\"3\"", "</COLLECTION>"), "bomb.xml");
  EXPECT_EQ(reading.pistes, (std::vector<TracklistTrack>{{"&<é☺", "\"Q'", ""}}));
}

TEST(LireTracklist, RekordboxCollectionAndPlaylists) {
  const std::string xml = R"x(<?xml version="1.0" encoding="ISO-8859-1"?>
<DJ_PLAYLISTS Version="1.0.0">
  <COLLECTION Entries="4">
    <TRACK TrackID="10" Artist=" Artist One " Name="Song (Club Mix)" Location="file://localhost/a.mp3"/>
    <TRACK TrackID="11" Artist="Gone" Name="   " Location="file://localhost/gone.mp3"/>
    <TRACK TrackID="12" Name="No Artist" Location="file://localhost/c%20d.mp3"/>
    <TRACK TrackID="13" Artist="Z" Name="Zed"/>
  </COLLECTION>
  <PLAYLISTS>
    <NODE Type="0" Name="ROOT">
      <NODE Type="0" Name="Folder">
        <NODE Type="1" Name="By id" KeyType="0">
          <TRACK Key="13"/><TRACK Key="11"/><TRACK Key="10"/><TRACK Key="99"/><TRACK Key="13"/><TRACK/>
        </NODE>
      </NODE>
      <NODE Type="1" Name="By place" KeyType="1">
        <TRACK Key="file://localhost/c%20d.mp3"/><TRACK Key="file://localhost/gone.mp3"/><TRACK Key="file://localhost/c d.mp3"/>
      </NODE>
      <NODE Type="1" KeyType="0"><TRACK Key="11"/></NODE>
    </NODE>
  </PLAYLISTS>
</DJ_PLAYLISTS>)x";
  const auto reading = lire_tracklist(xml, "collection.xml");
  EXPECT_EQ(reading.pistes,
            (std::vector<TracklistTrack>{{"Artist One", "Song", "Club Mix"}, {"", "No Artist", ""}, {"Z", "Zed", ""}}));
  EXPECT_EQ(reading.dropped, 1);
  EXPECT_EQ(reading.playlists, (std::vector<ReadPlaylist>{{"By id", {2, 0, 2}}, {"By place", {1}}, {"", {}}}));
}

TEST(LireTracklist, TraktorCollectionHasNoPlaylists) {
  const std::string nml =
      "<NML VERSION=\"19\"><COLLECTION ENTRIES=\"2\"><ENTRY ARTIST=\"A\" TITLE=\"B (Dub)\"/>"
      "<ENTRY TITLE=\"Alone\"/><ENTRY ARTIST=\"C\"/></COLLECTION>"
      "<PLAYLISTS><NODE TYPE=\"PLAYLIST\" Type=\"1\" NAME=\"x\"/></PLAYLISTS></NML>";
  const auto reading = lire_tracklist(nml, "");
  EXPECT_EQ(reading.pistes, (std::vector<TracklistTrack>{{"A", "B", "Dub"}, {"", "Alone", ""}}));
  EXPECT_TRUE(reading.playlists.empty());
  EXPECT_EQ(reading.dropped, 1);
}

TEST(LireTracklist, SpreadsheetHeadersAndSeparators) {
  struct Case {
    std::string raw;
    std::vector<TracklistTrack> pistes;
  };
  const std::vector<Case> cases = {
      {"Titre;Artiste\nB;A\n", {{"A", "B", ""}}},
      // The tab wins when it gives both columns, even with ";" in the header.
      {"Artist\tTitle\tNotes;Other\nA;1\tB;2\tz\n", {{"A;1", "B;2", ""}}},
      {"Track,Artist,Title\nT,A,X\n", {{"A", "T", ""}}},
      {" ARTIST NAME ,Track Title\n\"A, Jr\",\"Say \"\"Hi\"\"\"\n", {{"A, Jr", "Say \"Hi\"", ""}}},
      // Short rows are skipped without being counted; quoted line ends are plain.
      {"Artist,Title,Genre\nA\nB,\"Two\nLines\",x\r\n\r\nC,D\n", {{"B", "Two\nLines", ""}, {"C", "D", ""}}},
      {"artistes,nom du morceau\nA,B", {{"A", "B", ""}}},
      {"Artists;Name\nA;B\n", {{"A", "B", ""}}},
      // Blanks of two and three bytes end a field, not the character before them.
      {"Artist,Title\n\u00e9\u00a0\u3000,B\n", {{"\u00e9", "B", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tracks_of(c.raw), c.pistes) << c.raw;
  // A usable header without data is not read as text.
  EXPECT_EQ(refusal("Artist - Title,Artist,Title\n", ""), std::string(kNothingReadableMessage));
  const auto reading = lire_tracklist("Artist,Title\nA,\nB, \n,C\n", "");
  EXPECT_EQ(reading.pistes, (std::vector<TracklistTrack>{{"", "C", ""}}));
  EXPECT_EQ(reading.dropped, 2);
}

TEST(LireTracklist, TextLines) {
  struct Case {
    std::string line;
    std::optional<TracklistTrack> track;  // none: counted in "ignorees"
  };
  const std::vector<Case> cases = {
      {"01. A \u2013 B", TracklistTrack{"A", "B", ""}},
      {"3) A - B", TracklistTrack{"A", "B", ""}},
      {"[01:02:03] A - B", TracklistTrack{"A", "B", ""}},
      {"12:34 A \u2014 B", TracklistTrack{"A", "B", ""}},
      {"1. [00:00] A - B", TracklistTrack{"[00:00] A", "B", ""}},
      {"A - B - C", TracklistTrack{"A", "B - C", ""}},
      {"A - Song (Extended Mix)", TracklistTrack{"A", "Song", "Extended Mix"}},
      {"\u0661\u0662. A - B", TracklistTrack{"A", "B", ""}},  // Arabic-Indic digits are digits
      {"A\u00a0-\u3000B", TracklistTrack{"A", "B", ""}},      // Unicode blanks separate
      {"\u3000\u00a0A - B", TracklistTrack{"A", "B", ""}},     // leading blanks of three and two bytes go
      {"A - \u00e9\u00a0\u3000", TracklistTrack{"A", "\u00e9", ""}},  // and trailing ones, not what comes before
      {"file:///Users/x/Music/A%20-%20B.mp3", TracklistTrack{"A", "B", ""}},
      {"FILE://localhost/Music/A%20-%20B.mp3?x=1#f", TracklistTrack{"A", "B", ""}},
      {"file://localhost/Music/A%20-%20B%C3", TracklistTrack{"A", "B\uFFFD", ""}},  // a character cut at the end
      {"C:\\Music\\A - B.flac", TracklistTrack{"A", "B", ""}},
      {"~/Music/A - B.mp3", TracklistTrack{"A", "B", ""}},
      {"/Music/.A - B", TracklistTrack{".A", "B", ""}},  // a name whose only dot comes first keeps it
      {"A-B", std::nullopt},
      {"A -", std::nullopt},
      {"12345. A - B", TracklistTrack{"12345. A", "B", ""}},
      // Up to four digits of a track number; one or two of minutes, then two of seconds.
      {"1234. A - B", TracklistTrack{"A", "B", ""}},
      {"1.A - B", TracklistTrack{"1.A", "B", ""}},
      {"1:23 A - B", TracklistTrack{"A", "B", ""}},
      {"[12:34 A - B", TracklistTrack{"A", "B", ""}},
      {"123:45 A - B", TracklistTrack{"123:45 A", "B", ""}},
      {"1:2 A - B", TracklistTrack{"1:2 A", "B", ""}},
      {"c:/Music/A - B.mp3", TracklistTrack{"A", "B", ""}},
  };
  for (const auto& c : cases) {
    const auto reading = [&] {
      try {
        return lire_tracklist(c.line + "\nZ - last\n", "list.txt");
      } catch (const InputError&) {
        return TracklistReading{};
      }
    }();
    if (c.track) {
      ASSERT_EQ(reading.pistes.size(), 2u) << c.line;
      EXPECT_EQ(reading.pistes[0], *c.track) << c.line;
      EXPECT_EQ(reading.dropped, 0) << c.line;
    } else {
      EXPECT_EQ(reading.pistes.size(), 1u) << c.line;
      EXPECT_EQ(reading.dropped, 1) << c.line;
    }
  }
  // Every Unicode line boundary ends a line; "#" lines are skipped, blank ones too.
  const auto reading = lire_tracklist(
      "A - 1\rB - 2\r\nC - 3\vD - 4\fE - 5\x1c"
      "F - 6\u0085G - 7\u2028H - 8\u2029#1 A - B\n\n  \n",
      "");
  EXPECT_EQ(reading.pistes.size(), 8u);
  EXPECT_EQ(reading.dropped, 0);
}

TEST(LireTracklist, M3uLines) {
  const std::string m3u =
      "#EXTM3U\n#EXTINF:215,A - B\n#EXTVLCOPT:x\n/Music/ignored - path.mp3\n"
      "/Music/C%20-%20D.mp3\n#EXTINF:no comma\nE:\\Music\\skipped - too.mp3\n"
      "#EXTINF:1,\n/skipped - also.mp3\nF:\\Music\\G - H.flac\n";
  const auto reading = lire_tracklist(m3u, "set.m3u8");
  EXPECT_EQ(reading.pistes, (std::vector<TracklistTrack>{{"A", "B", ""}, {"C", "D", ""}, {"G", "H", ""}}));
  EXPECT_EQ(reading.dropped, 2);
  // The header alone turns M3U mode on, whatever the name; in text mode a path line is
  // read as a line of its own.
  EXPECT_EQ(tracks_of("#EXTM3U\n#EXTINF:1,A - B\nC - D.mp3\n", "x.txt"), (std::vector<TracklistTrack>{{"A", "B", ""}}));
  EXPECT_EQ(tracks_of("#EXTINF:1,A - B\nC - D\n", "x.txt"), (std::vector<TracklistTrack>{{"C", "D", ""}}));
  // The header is compared as written, the name's extension in any case.
  EXPECT_EQ(tracks_of("#extm3u\n#EXTINF:1,A - B\nC - D\n", "x.txt"), (std::vector<TracklistTrack>{{"C", "D", ""}}));
  EXPECT_EQ(tracks_of("#EXTINF:1,A - B\nC - D\n", "SET.M3U"), (std::vector<TracklistTrack>{{"A", "B", ""}}));
  // The header is the first line alone: after a blank first line the text stays in text mode.
  EXPECT_EQ(tracks_of("\n#EXTM3U\n#EXTINF:1,A - B\nC - D\n", "x.txt"), (std::vector<TracklistTrack>{{"C", "D", ""}}));
}

TEST(LireTracklist, TrackLimitAndCuts) {
  std::string lines;
  for (std::size_t i = 0; i < MAX_PISTES; ++i) lines += "A - " + std::to_string(i) + "\nB - \n";
  const auto reading = lire_tracklist(lines, "");
  EXPECT_EQ(reading.pistes.size(), MAX_PISTES);
  EXPECT_EQ(reading.dropped, static_cast<std::int64_t>(MAX_PISTES));
  EXPECT_EQ(refusal(lines + "C - D\n", ""), std::string(kTooManyTracksMessage));

  const std::string long_artist(1200, 'a');
  const std::string long_title = std::string(999, 'b') + "éé";
  const auto cut = tracks_of("Artist,Title\n" + long_artist + "," + long_title + " (" + std::string(1100, 'x') +
                             " Remix)\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].artiste, std::string(1000, 'a'));
  EXPECT_EQ(cut[0].titre, std::string(999, 'b') + "é");
  EXPECT_EQ(cut[0].remix, std::string(1000, 'x'));
}

TEST(LireTracklist, NothingReadableIsRefused) {
  for (const std::string raw : {"", "\n \n", "#comment\n# A - B\n", "no separator here\n", "\xFF\xFE", "\xEF\xBB\xBF"}) {
    EXPECT_EQ(refusal(raw, "x.txt"), std::string(kNothingReadableMessage)) << raw;
  }
}

}  // namespace
}  // namespace tessera::catalogue_fichiers
