// Identities of shared playlists and the reference copy, byte for byte.
#include "tessera/playlist_mobile/identite.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <memory>

#include "base/fsutil.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::playlist_mobile {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The directory must stay declared before the variable, because the initialiser of data reads
// dir.path(). Reverse destruction then undoes the variable while the directory still exists.
// Nothing here creates the folder itself: a test either calls memoriser_base first or makes the
// folder by hand.
struct Home {
  testing_support::TempDir dir;
  testing_support::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  fs::path folder() const { return dir.path() / "data" / "Tessera" / "playlists-partagees"; }
};

// An ordered_json keeps the members as listed. The defaults "A" and "G" let a case name just the
// key and title it is about.
ordered_json entry(const char* cle, const char* titre, const char* artiste = "A", const char* genre = "G") {
  return {{"cle", cle}, {"titre", titre}, {"artiste", artiste}, {"genre", genre}};
}

TEST(Identities, AreTheDigestOfTheDefaultJsonArray) {
  // Digests of the JSON texts ["u1", "d1", "42"], [null, "d1", "42"] and
  // ["\u00fc", "d1", "collection"] as a standard encoder writes them.
  struct Case {
    std::optional<std::string> uid;
    std::string appareil;
    std::string pid;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"u1", "d1", "42", "0cc93ab41ab332ef709e9e9750a5d9ba8dad2ee8672ad3c9a0d0ff9fb37c8fe1"},
      {std::nullopt, "d1", "42", "b75cd273c7ad7841cb689ab8320b88cf4a6ba97eec4956271a3fcf51c26eb3aa"},
      {"\xc3\xbc", "d1", "collection", "d898a4507fc2b54f0fd4aee0d58a9d4bd3557b88412fdb6ddb4ef6c695ae4c1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(identite_source(c.uid, c.appareil, c.pid), c.expected);
  }
  // Each of the three inputs is changed alone, so an identity that ignored one of them would equal
  // the base and fail.
  const std::string base = identite_source("u1", "d1", "42");
  EXPECT_NE(identite_source("u2", "d1", "42"), base);
  EXPECT_NE(identite_source("u1", "d2", "42"), base);
  EXPECT_NE(identite_source("u1", "d1", "43"), base);
  EXPECT_NE(identite_source("", "d1", "42"), identite_source(std::nullopt, "d1", "42")) << "empty uid is not null";
}

TEST(Identities, ShareIdentityReadsTheStoreAtEachCall) {
  // The test keeps its own pointer to the store, which lets it change the contents after the
  // account has been built.
  auto store = std::make_shared<compte::MemoryTrousseau>();
  compte::CompteOptions options;
  options.trousseau = store;
  options.appareil_id = "d1";
  // An identity must be computed offline; a request would throw here and fail the test.
  options.http = [](const std::string&, const std::string&, const std::optional<ordered_json>&,
                    const std::optional<std::string>&) -> compte::json { throw std::logic_error("no call expected"); };
  const compte::Compte account(options);
  EXPECT_EQ(identite_partage(account, "42"), identite_source(std::nullopt, "d1", "42"));
  // The account is const and is not rebuilt, so the new digest can appear only if the uid is read
  // again from the store. The literal is the one for ["u1", "d1", "42"] above.
  store->ecrire("uid", "u1");
  EXPECT_EQ(identite_partage(account, "42"), "0cc93ab41ab332ef709e9e9750a5d9ba8dad2ee8672ad3c9a0d0ff9fb37c8fe1");
  store->set_available(false);
  EXPECT_EQ(identite_partage(account, "42"), identite_source(std::nullopt, "d1", "42"))
      << "an unreadable store counts as no uid";
}

TEST(ReferenceCopy, IsWrittenToTheByte) {
  struct Case {
    std::string name;
    std::string pid;
    std::string nom;
    std::vector<std::string> dossiers;
    ordered_json morceaux;
    std::int64_t revision;
    std::string expected;
  };
  // The JSON number type decides the text: the floating 128.0 is written "128.0", while the
  // integer 0 is written "0".
  ordered_json with_numbers = entry("7", "Sept");
  with_numbers["bpm"] = 128.0;
  with_numbers["energie"] = 0;
  ordered_json half = entry("9", "Neuf");
  half["bpm"] = 127.5;
  half["energie"] = 7;
  // A null bpm is still written, as bpm="null", whereas the absent energie gives no attribute at
  // all. The unknown member "autre" is dropped.
  ordered_json missing = entry("5", "Cinq");
  missing["bpm"] = nullptr;
  missing["autre"] = "ignoré";
  // In the first case key 7 comes twice with different titles. The collection holds it once, under
  // the first title "Sept", while the playlist node keeps all three keys in order: 7, 9, 7. Empty
  // lists collapse to self-closing elements, and folders nest outermost first.
  const std::vector<Case> cases = {
      {"the example: folder, repeated track",
       "42",
       "Warm up",
       {"Clubs"},
       ordered_json::array({entry("7", "Sept"), entry("9", "Neuf"), entry("7", "Autre titre")}),
       3,
       "<DJ_PLAYLISTS QuillmarshPlaylistID=\"42\" Revision=\"3\"><COLLECTION>"
       "<TRACK TrackID=\"7\" Name=\"Sept\" Artist=\"A\" Genre=\"G\" />"
       "<TRACK TrackID=\"9\" Name=\"Neuf\" Artist=\"A\" Genre=\"G\" /></COLLECTION>"
       "<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\"><NODE Type=\"0\" Name=\"Clubs\"><NODE Type=\"1\" Name=\"Warm up\">"
       "<TRACK Key=\"7\" /><TRACK Key=\"9\" /><TRACK Key=\"7\" /></NODE></NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>"},
      {"empty playlist at the top",
       "5",
       "Vide",
       {},
       ordered_json::array(),
       1,
       "<DJ_PLAYLISTS QuillmarshPlaylistID=\"5\" Revision=\"1\"><COLLECTION />"
       "<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\"><NODE Type=\"1\" Name=\"Vide\" /></NODE></PLAYLISTS></DJ_PLAYLISTS>"},
      {"numbers and two folders",
       "6",
       "P",
       {"A", "B"},
       ordered_json::array({with_numbers, half, missing}),
       12,
       "<DJ_PLAYLISTS QuillmarshPlaylistID=\"6\" Revision=\"12\"><COLLECTION>"
       "<TRACK TrackID=\"7\" Name=\"Sept\" Artist=\"A\" Genre=\"G\" bpm=\"128.0\" energie=\"0\" />"
       "<TRACK TrackID=\"9\" Name=\"Neuf\" Artist=\"A\" Genre=\"G\" bpm=\"127.5\" energie=\"7\" />"
       "<TRACK TrackID=\"5\" Name=\"Cinq\" Artist=\"A\" Genre=\"G\" bpm=\"null\" /></COLLECTION>"
       "<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\"><NODE Type=\"0\" Name=\"A\"><NODE Type=\"0\" Name=\"B\">"
       "<NODE Type=\"1\" Name=\"P\"><TRACK Key=\"7\" /><TRACK Key=\"9\" /><TRACK Key=\"5\" /></NODE>"
       "</NODE></NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>"},
      {"escapes and UTF-8",
       "8",
       "R&B \"nuit\"",
       {"<Été>"},
       ordered_json::array({entry("1", "a&b<c>\"d\"\r\n\te", "", "")}),
       2,
       "<DJ_PLAYLISTS QuillmarshPlaylistID=\"8\" Revision=\"2\"><COLLECTION>"
       "<TRACK TrackID=\"1\" Name=\"a&amp;b&lt;c&gt;&quot;d&quot;&#13;&#10;&#09;e\" Artist=\"\" Genre=\"\" />"
       "</COLLECTION><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\"><NODE Type=\"0\" Name=\"&lt;Été&gt;\">"
       "<NODE Type=\"1\" Name=\"R&amp;B &quot;nuit&quot;\"><TRACK Key=\"1\" /></NODE></NODE></NODE></PLAYLISTS>"
       "</DJ_PLAYLISTS>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // The file takes its name from the first argument, not from the playlist id, which goes into
    // QuillmarshPlaylistID.
    memoriser_base("s-" + c.pid, c.pid, c.nom, c.dossiers, c.morceaux, c.revision);
    EXPECT_EQ(testing_support::read_file(home.folder() / ("s-" + c.pid + ".xml")), c.expected);
    // The revision must also come back from the file just written, so writer and reader are held
    // to the same attribute.
    EXPECT_EQ(revision_of_copy(home.folder() / ("s-" + c.pid + ".xml")), c.revision);
  }
}

TEST(ReferenceCopy, EscapedTextsReadBackUnchanged) {
  Home home;
  // An XML parser turns a raw tab or line break inside an attribute into a space. The title
  // therefore survives only if those characters are written as numeric references. The apostrophe
  // and the four-byte character must pass through as well.
  const std::string title = "a&b<c>\"d\"\r\n\te 'é' \xf0\x9f\x8e\xb5";
  memoriser_base("s", "1", "n\nom", {}, ordered_json::array({entry("1", title.c_str())}), 1);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((home.folder() / "s.xml").c_str()));
  EXPECT_EQ(std::string(doc.child("DJ_PLAYLISTS").child("COLLECTION").child("TRACK").attribute("Name").value()), title);
  // Type 1 marks the playlist and Type 0 the folders, including ROOT, so the query finds the name
  // whatever the nesting.
  EXPECT_EQ(std::string(doc.select_node("//NODE[@Type='1']").node().attribute("Name").value()), "n\nom");
}

TEST(ReferenceCopy, AnEntryWithoutItsTextsWritesNothing) {
  // In turn: no key, no title, a null title, a numeric key, no genre, and a bare string instead of
  // an object. Empty texts are accepted, so what counts is that each member is present and is a
  // string.
  const std::vector<ordered_json> bad = {
      {{"titre", "t"}, {"artiste", ""}, {"genre", ""}},
      {{"cle", "1"}, {"artiste", ""}, {"genre", ""}},
      {{"cle", "1"}, {"titre", nullptr}, {"artiste", ""}, {"genre", ""}},
      {{"cle", 1}, {"titre", "t"}, {"artiste", ""}, {"genre", ""}},
      {{"cle", "1"}, {"titre", "t"}, {"artiste", ""}},
      "1",
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.dump());
    Home home;
    memoriser_base("s", "1", "P", {}, ordered_json::array({entry("2", "ok")}), 1);
    const std::string before = testing_support::read_file(home.folder() / "s.xml");
    // The good entry comes first and the revision differs, so a writer that saved as it went would
    // leave a changed file behind.
    EXPECT_THROW(memoriser_base("s", "1", "P", {}, ordered_json::array({entry("2", "ok"), b}), 2),
                 std::invalid_argument);
    EXPECT_EQ(testing_support::read_file(home.folder() / "s.xml"), before);
  }
}

// The system's operations, with a write or a rename that fails.
struct FailingOps final : base::fsutil::FileOps {
  bool fail_write = false;
  bool fail_rename = false;
  // Half of the data reaches the disk before the exception, as when a disk fills up, so the caller
  // has a partial file to remove.
  void write_new(const fs::path& path, std::string_view data) override {
    if (fail_write) {
      base::fsutil::FileOps::write_new(path, data.substr(0, data.size() / 2));
      throw std::system_error(ENOSPC, std::generic_category(), "disque plein");
    }
    base::fsutil::FileOps::write_new(path, data);
  }
  // The throw comes before the real rename, so the new file is complete but still under its
  // temporary name.
  void rename(const fs::path& from, const fs::path& to) override {
    if (fail_rename) throw std::system_error(EIO, std::generic_category(), "renommage impossible");
    base::fsutil::FileOps::rename(from, to);
  }
};

TEST(ReferenceCopy, AFailedWriteLeavesTheEarlierCopyAndNoTemporaryFile) {
  for (const bool rename_fails : {false, true}) {
    SCOPED_TRACE(rename_fails ? "rename" : "write cut short");
    Home home;
    // The first copy goes through the ordinary operations, which gives the failing second write
    // something to damage.
    memoriser_base("s", "1", "P", {}, ordered_json::array({entry("2", "avant")}), 1);
    const std::string before = testing_support::read_file(home.folder() / "s.xml");
    FailingOps ops;
    (rename_fails ? ops.fail_rename : ops.fail_write) = true;
    EXPECT_THROW(memoriser_base("s", "1", "P", {}, ordered_json::array({entry("2", "après")}), 2, &ops),
                 std::system_error);
    EXPECT_EQ(testing_support::read_file(home.folder() / "s.xml"), before);
    std::vector<std::string> names;
    // The listing must hold exactly s.xml; a leftover temporary file would add a second name.
    for (const auto& e : fs::directory_iterator(home.folder())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"s.xml"});
  }
}

TEST(ReferenceCopy, RevisionIsZeroWhenAbsentAndRefusedWhenNotAWholeNumber) {
  Home home;
  // No copy is written through memoriser_base here, so the folder has to be made before the raw
  // texts are placed in it.
  fs::create_directories(home.folder());
  struct Case {
    std::string text;
    std::optional<std::int64_t> revision;  // none: refused
  };
  // A root without the attribute reads as 0, and spaces around the number are accepted, so " 7 "
  // gives 7. A word is refused, and so is an unclosed root even though its Revision is a valid 1.
  const std::vector<Case> cases = {
      {"<DJ_PLAYLISTS QuillmarshPlaylistID=\"1\" />", 0},
      {"<DJ_PLAYLISTS Revision=\" 7 \" />", 7},
      {"<DJ_PLAYLISTS Revision=\"deux\" />", std::nullopt},
      {"<DJ_PLAYLISTS Revision=\"1\">", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::write_file(home.folder() / "x.xml", c.text);
    if (c.revision) {
      EXPECT_EQ(revision_of_copy(home.folder() / "x.xml"), *c.revision);
    } else {
      EXPECT_THROW(revision_of_copy(home.folder() / "x.xml"), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace tessera::playlist_mobile
