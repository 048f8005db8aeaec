/*
 * Checks the export of a set to rekordbox XML or M3U8. Each requested id is turned into a local
 * file, through the correspondence between collection tracks and set ids or by comparing artist
 * and title, and the files found are written in the order requested. The fixture fills a library
 * and real files under a temp folder, since a file has to exist to be used. The last test covers
 * reading the correspondence from its saved record.
 */
#include "tessera/catalogue_fichiers/export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"

namespace tessera::catalogue_fichiers {
namespace {

namespace fs = std::filesystem;

struct ExportFixture : ::testing::Test {
  testing_support::TempDir dir;
  // Tracks and paths are separate maps joined by track id; some tests fill them directly to get
  // paths that `add` cannot produce.
  rekordbox::Library library;

  // A collection track whose file exists (unless `exists` is false) under the temp folder.
  std::string add(const std::string& id, const std::string& artist, const std::string& title, double bpm,
                  const std::string& file, bool exists = true) {
    playlists::Track track;
    track.id = id;
    track.artist = artist;
    track.title = title;
    track.bpm = bpm;
    library.tracks.insert_or_assign(id, track);
    const std::string path = (dir.path() / file).string();
    if (exists) testing_support::write_file(path, "audio");
    // Registered even when no file was written, which is how a track whose file has vanished is
    // simulated.
    library.paths.insert_or_assign(id, path);
    return path;
  }
  // Gives nullopt when the export succeeds. Only `InputError` counts as a refusal; another
  // exception fails the test.
  std::optional<std::string> refusal(const ExportRequest& demande, const Correspondence& mapping = {}) {
    try {
      exporter(demande, library, mapping);
      return std::nullopt;
    } catch (const InputError& e) {
      return e.what();
    }
  }
};

// Id 7 is requested twice and gets two entries, with TrackID 1 and 3: the numbers are positions in
// the export, not library ids. Id 9 has no track and is the one absent. The tab is kept as a
// character reference, while \x01, which XML 1.0 does not allow, becomes U+FFFD. A zero tempo is
// written "0", but 128 keeps its decimal.
TEST_F(ExportFixture, XmlGolden) {
  const std::string a = add("1", "Ämy & Co", "Song <1> (Extended Mix)", 128.0, "A dir/Ämy - Song.mp3");
  const std::string b = add("2", "", "Tab\there\x01", 0.0, "b%.flac");
  add("3", "C", "Other", 127.5, "c.mp3");
  const auto out =
      exporter(ExportRequest{{7, 8, 7, 9}, "xml", {}, "Nuit \"Blanche\""}, library, Correspondence{{"1", 7}, {"2", 8}});
  const std::string root = dir.path().string();
  EXPECT_EQ(out.texte,
            "<?xml version='1.0' encoding='utf-8'?>\n"
            "<DJ_PLAYLISTS Version=\"1.0.0\"><PRODUCT Name=\"Quillmarsh\" Version=\"1\" Company=\"Quillmarsh\" />"
            "<COLLECTION Entries=\"3\">"
            "<TRACK TrackID=\"1\" Name=\"Song &lt;1&gt; (Extended Mix)\" Artist=\"Ämy &amp; Co\" AverageBpm=\"128.0\" "
            "Location=\"" + location_of(a) + "\" />"
            "<TRACK TrackID=\"2\" Name=\"Tab&#09;here\uFFFD\" Artist=\"\" AverageBpm=\"0\" Location=\"" + location_of(b) + "\" />"
            "<TRACK TrackID=\"3\" Name=\"Song &lt;1&gt; (Extended Mix)\" Artist=\"Ämy &amp; Co\" AverageBpm=\"128.0\" "
            "Location=\"" + location_of(a) + "\" />"
            "</COLLECTION><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">"
            "<NODE Type=\"1\" KeyType=\"0\" Name=\"Nuit &quot;Blanche&quot;\" Entries=\"3\">"
            "<TRACK Key=\"1\" /><TRACK Key=\"2\" /><TRACK Key=\"3\" /></NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>");
  EXPECT_EQ(out.present_count, 3);
  EXPECT_EQ(out.absents, 1);
  // Each UTF-8 byte outside the plain set is escaped, so "Ä" gives %C3%84, while the slashes stay
  // as separators.
  EXPECT_EQ(location_of(root + "/A dir/Ämy - Song.mp3"),
            "file://localhost" + root + "/A%20dir/%C3%84my%20-%20Song.mp3");
  EXPECT_EQ(location_of("/x/b%.flac"), "file://localhost/x/b%25.flac");
}

TEST_F(ExportFixture, M3u8Golden) {
  const std::string a = add("1", "A", "One", 120, "one.mp3");
  const std::string b = add("2", "B", "Two", 120, "two.mp3");
  const auto out =
      exporter(ExportRequest{{5, 6, 5}, "m3u8", {}, "ignored"}, library, Correspondence{{"1", 5}, {"2", 6}});
  // Paths are written raw, without the escaping used in the XML, and the set's name does not
  // appear.
  EXPECT_EQ(out.texte, "#EXTM3U\n" + a + "\n" + b + "\n" + a + "\n");
  EXPECT_EQ(out.present_count, 3);
  EXPECT_EQ(out.absents, 0);
}

TEST_F(ExportFixture, CorrespondenceSkipsUnusableLocations) {
  add("1", "A", "Gone", 0, "gone.mp3", /*exists=*/false);
  library.paths.insert_or_assign("2", "relative/file.mp3");
  library.tracks.insert_or_assign("2", playlists::Track{"2", "Rel"});
  library.tracks.insert_or_assign("3", playlists::Track{"3", "Stream"});
  library.paths.insert_or_assign("3", "soundcloud:tracks:1");
  library.tracks.insert_or_assign("4", playlists::Track{"4", "Empty"});
  library.paths.insert_or_assign("4", "");
  add("5", "A", "Found", 0, "found.mp3");
  const std::string other = add("6", "A", "Later", 0, "later.mp3");
  // For id 9 the candidates fail one after another: missing file, relative path, stream address,
  // empty path, and 99, which is not in the library. Track 5 is the first usable one and wins over
  // 6. Track 6 is listed twice and still serves id 10.
  const Correspondence mapping{{"1", 9}, {"2", 9}, {"3", 9}, {"4", 9}, {"99", 9}, {"5", 9}, {"6", 9}, {"6", 10}};
  const auto out = exporter(ExportRequest{{9, 10}, "m3u8", {}, ""}, library, mapping);
  EXPECT_EQ(out.texte, "#EXTM3U\n" + (dir.path() / "found.mp3").string() + "\n" + other + "\n");
}

TEST_F(ExportFixture, TitlesDecideWhenUnambiguous) {
  // Matches the first entry below once case and extra spaces are ignored and the entry's remix is
  // set against the bracketed part of this title.
  const std::string a = add("1", "DJ  Koze ", "Pick Up (Extended Mix)", 0, "a.mp3");
  add("2", "Twin", "Same", 0, "twin1.mp3");
  add("3", "twin", "SAME", 0, "twin2.mp3");
  const std::string shared = add("4", "One", "File", 0, "shared.mp3");
  library.tracks.insert_or_assign("5", playlists::Track{"5", "File", "One"});
  library.paths.insert_or_assign("5", shared);
  const std::vector<SetEntry> morceaux = {
      {1, "dj koze", "pick up", "EXTENDED mix"},
      {2, "Twin", "Same", ""},
      {3, "One", "File", ""},
      {4, "Nobody", "Here", ""},  // id not requested: ignored
      {3, "", "File", ""},        // no artist: takes no part
  };
  const auto out = exporter(ExportRequest{{1, 2, 3}, "m3u8", morceaux, ""}, library, {});
  // Two files for id 2 are ambiguous; two tracks sharing one file are one file.
  EXPECT_EQ(out.texte, "#EXTM3U\n" + a + "\n" + shared + "\n");
  // Only the ambiguous id 2 is missing; the ignored entries for ids 4 and 3 add nothing to the
  // count.
  EXPECT_EQ(out.absents, 1);
}

TEST_F(ExportFixture, NothingFoundIsRefused) {
  add("1", "A", "B", 0, "a.mp3");
  EXPECT_EQ(refusal(ExportRequest{{1}, "xml", {{1, "X", "Y", ""}}, ""}), std::string(kNoFileFoundMessage));
  // The pair leads to set id 2 while only 1 is requested, so a filled correspondence does not
  // help.
  EXPECT_EQ(refusal(ExportRequest{{1}, "xml", {}, ""}, Correspondence{{"1", 2}}), std::string(kNoFileFoundMessage));
}

TEST(Correspondence, OnlyForTheSignedInAccount) {
  const std::string record =
      R"({"compte": "dj@example.com", "correspondance": {"12": 7, "13": "8", "14": 9.0, "15": 3}})";
  // Only JSON integers are kept: the text "8" and the float 9.0 are dropped without spoiling the
  // other pairs.
  EXPECT_EQ(correspondence_of(record, "dj@example.com"), (Correspondence{{"12", 7}, {"15", 3}}));
  EXPECT_TRUE(correspondence_of(record, "other@example.com").empty());
  EXPECT_TRUE(correspondence_of(record, "").empty());
  // An empty account name does not match even a record whose own name is empty, so being signed
  // out yields nothing.
  EXPECT_TRUE(correspondence_of(R"({"compte": "", "correspondance": {"1": 1}})", "").empty());
  EXPECT_TRUE(correspondence_of("not json", "dj@example.com").empty());
  // A missing file reads like a malformed record: an empty correspondence, not an exception.
  EXPECT_TRUE(read_correspondence("/nonexistent/quillmarsh-collection.json", "dj@example.com").empty());
}

}  // namespace
}  // namespace tessera::catalogue_fichiers
