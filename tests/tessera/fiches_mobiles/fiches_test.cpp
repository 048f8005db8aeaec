/*
 * Checks how a catalogue track becomes a private record, how that record is fingerprinted and
 * which records are prepared for sending. track_record turns the fields into a tags map, and
 * empreinte hashes the whole record. preparer compares that hash with the ones stored in the
 * journal for the same library, and so finds new, changed and withdrawn tracks. It does not write
 * the sent state itself: the fixture's accept plays that part between two calls. File measures
 * come from another journal table and count in the hash like the tags.
 */
#include "tessera/fiches_mobiles/fiches.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tessera::fiches_mobiles {
namespace {

using ordered_json = nlohmann::ordered_json;
using testing_support::TempDir;
using testing_support::write_file;

// The tags of a record whose only catalogue field is `field` = `value`.
ordered_json tags_of(const std::string& field, const ordered_json& value) {
  // The title and the artist are stored beside the tags and not in them, so the returned map holds
  // just what the tested field produced.
  return track_record("1", ordered_json{{"title", "T"}, {"artist", "A"}, {field, value}})["tags"];
}

TEST(PrivateRecords, TextEntriesAreTrimmedAndNeverPathsOrAddresses) {
  struct Case {
    ordered_json value;
    ordered_json expected;  // the tags map
  };
  const std::string max(1024, 'a');
  // There are three outcomes: a text is kept, an empty value becomes null, and a refused value
  // leaves no entry. 1024 characters pass and one more is refused, not cut. A drive path needs one
  // letter, a colon and a slash, so "Face A: face B" is ordinary text, and a tilde is refused just
  // when a slash or backslash follows. The number 0 counts as empty, while 7 becomes "7".
  const std::vector<Case> cases = {
      {"  Nouvel album \t", {{"album", "Nouvel album"}}},
      {"   ", {{"album", nullptr}}},
      {nullptr, {{"album", nullptr}}},
      {0, {{"album", nullptr}}},
      {max, {{"album", max}}},
      {max + "é", ordered_json::object()},
      {"/Users/dj/a.mp3", ordered_json::object()},
      {"~/Musique", ordered_json::object()},
      {"~\\Musique", ordered_json::object()},
      {"c:\\Music", ordered_json::object()},
      {"D:/Music", ordered_json::object()},
      {"\\\\serveur\\x", ordered_json::object()},
      {"HTTPS://exemple.fr", ordered_json::object()},
      {"spotify+x.y-z://a", ordered_json::object()},
      {"Face A: face B", {{"album", "Face A: face B"}}},
      {"~ tilde", {{"album", "~ tilde"}}},
      {7, {{"album", "7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(tags_of("album", c.value), c.expected);
  }
}

TEST(PrivateRecords, NumberEntriesAreWholeAndInRange) {
  struct Case {
    const char* field;
    ordered_json value;
    ordered_json expected;
  };
  // Zero means unknown and gives null, while a number out of range gives no entry. Years go from
  // 1000 to 9999 and durations from 1 to 999999999. Fractions are cut, not rounded: 1999.7 gives
  // 1999 and 245.9 gives 245. A text must be a whole number from end to end, so "2004" passes and
  // "2004-05-01" does not.
  const std::vector<Case> cases = {
      {"year", 0, {{"annee", nullptr}}},
      {"year", 999, ordered_json::object()},
      {"year", 1000, {{"annee", 1000}}},
      {"year", 9999, {{"annee", 9999}}},
      {"year", 10000, ordered_json::object()},
      {"year", -2004, ordered_json::object()},
      {"year", "2004", {{"annee", 2004}}},
      {"year", "2004-05-01", ordered_json::object()},
      {"year", 1999.7, {{"annee", 1999}}},
      {"seconds", 0, {{"duree", nullptr}}},
      {"seconds", 1, {{"duree", 1}}},
      {"seconds", 999999999, {{"duree", 999999999}}},
      {"seconds", 1000000000, ordered_json::object()},
      {"seconds", 245.9, {{"duree", 245}}},
      {"seconds", nullptr, {{"duree", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
    EXPECT_EQ(tags_of(c.field, c.value), c.expected);
  }
}

TEST(PrivateRecords, RecordCarriesItsEntriesInOrder) {
  // The blank label and the null remixer become null entries, and the key loses its blanks. The id
  // and the path of the track do not enter the record. Comparing the dumped text also fixes the
  // order of the entries, which a comparison of fields would leave less visible.
  const ordered_json track = {{"id", "5"},      {"title", "Titre"}, {"artist", "Artiste"}, {"album", "Album"},
                              {"label", " "},   {"key", " 8A "},    {"year", 2011},        {"seconds", 300},
                              {"path", "/m/x"}, {"remixer", nullptr}, {"isrc", "GBAYE0601498"}};
  EXPECT_EQ(track_record("5", track).dump(),
            R"({"cle":"5","titre":"Titre","artiste":"Artiste","tags":{"album":"Album","label":null,"tonalite":"8A",)"
            R"("remixeur":null,"isrc":"GBAYE0601498","annee":2011,"duree":300}})");
  // Without the credit columns the entries are absent, not null.
  EXPECT_FALSE(track_record("5", ordered_json{{"title", "T"}, {"artist", "A"}})["tags"].contains("remixeur"));
}

TEST(PrivateRecords, FingerprintIsSortedCompactUtf8) {
  // Both values hold the same data in a different order, inside the tags as well. Equal hashes
  // show that the keys are sorted at each level, so a mere reordering does not send a record
  // again.
  const ordered_json a = {{"titre", "Café"}, {"cle", "1"}, {"tags", {{"b", 1}, {"a", nullptr}}}};
  const ordered_json b = {{"cle", "1"}, {"tags", {{"a", nullptr}, {"b", 1}}}, {"titre", "Café"}};
  // sha256 of {"cle":"1","tags":{"a":null,"b":1},"titre":"Café"} with é as its two UTF-8 bytes.
  EXPECT_EQ(empreinte(a), "c5120e2fd925f1a725cd884a9f2062409e5608ec08c9efd1369fbabb2f90346d");
  EXPECT_EQ(empreinte(b), empreinte(a));
}

// Holds a journal with its tables created, one library name and a measuring world without a
// working ffprobe. The directory is declared first because the journal's file lies inside it.
struct PrepareFixture : ::testing::Test {
  TempDir dir;
  base::sql::Database journal = base::sql::Database::open((dir / "collection-mobile.sqlite3").string());
  const std::string lib = std::string(64, 'a');
  mesures_mobiles::World world;

  void SetUp() override {
    initialiser(journal);
    // Names a program that does not exist, so the tests do not depend on an installed ffprobe, and
    // measures come just from rows that a test inserts.
    world.ffprobe = (dir / "pas-de-ffprobe").string();
  }
  // What the publication records once the account accepted `fiches`.
  void accept(const std::vector<PendingRecord>& records) {
    for (const PendingRecord& f : records) {
      // Stores the fingerprint under the library and the track key. OR REPLACE relies on the
      // primary key of these two columns, so accepting a changed record updates its row and adds
      // no second one.
      journal.run("INSERT OR REPLACE INTO fiches_envoyees VALUES (?,?,?)", {lib, f.first["cle"].get<std::string>(), f.second});
    }
  }
  static std::vector<std::string> keys(const std::vector<PendingRecord>& records) {
    std::vector<std::string> out;
    for (const PendingRecord& f : records) out.push_back(f.first["cle"].get<std::string>());
    return out;
  }
};

TEST_F(PrepareFixture, SendsOnlyNewOrChangedRecordsAndWithdrawsGoneTracks) {
  Tracks tracks;
  tracks.insert_or_assign("1", ordered_json{{"title", "Un"}, {"artist", "A"}, {"album", "X"}});
  tracks.insert_or_assign("2", ordered_json{{"title", "Deux"}, {"artist", "B"}, {"year", 2001}});
  tracks.insert_or_assign("3", ordered_json{{"title", "Sans tags"}, {"artist", "C"}});
  tracks.insert_or_assign("4", ordered_json{{"title", "Quatre"}, {"artist", "D"}, {"label", "L"}});
  // Accepted earlier: 3 (whose tags are now empty), 9 (gone), and 8 of another library.
  journal.run("INSERT INTO fiches_envoyees VALUES (?,?,?)", {lib, std::string("9"), std::string("e9")});
  journal.run("INSERT INTO fiches_envoyees VALUES (?,?,?)", {lib, std::string("3"), std::string("e3")});
  journal.run("INSERT INTO fiches_envoyees VALUES (?,?,?)", {std::string("autre"), std::string("8"), std::string("e8")});

  PreparedRecords first = preparer(journal, lib, tracks, true, nullptr, world);
  // Track 3 has nothing beyond title and artist, so its tags are empty and it is not sent. It is
  // not withdrawn either, because it is still in the catalogue; 9 is not, so it is withdrawn. Row
  // 8 belongs to another library and is ignored.
  EXPECT_EQ(keys(first.attente), (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(first.retirees, (std::vector<std::string>{"9"}));
  EXPECT_EQ(first.fichiers_a_lire, 0u);
  EXPECT_EQ(first.attente[0].second, empreinte(first.attente[0].first));
  EXPECT_EQ(first.attente[0].first, track_record("1", tracks.at("1")));

  accept(first.attente);
  // Only the year changes, from 2001 to 2002. That alters the fingerprint of track 2 and leaves
  // the others equal to what was accepted.
  tracks.insert_or_assign("2", ordered_json{{"title", "Deux"}, {"artist", "B"}, {"year", 2002}});
  PreparedRecords second = preparer(journal, lib, tracks, true, nullptr, world);
  EXPECT_EQ(keys(second.attente), (std::vector<std::string>{"2"}));
  accept(second.attente);
  EXPECT_TRUE(preparer(journal, lib, tracks, true, nullptr, world).attente.empty());
  // preparer itself records nothing as sent.
  EXPECT_EQ(journal.scalar("SELECT count(*) FROM fiches_envoyees WHERE bibliotheque=?", {lib}), base::sql::Value(std::int64_t{5}));
}

TEST_F(PrepareFixture, FileMeasuresTravelInTheRecordAndChangeItsFingerprint) {
  write_file(dir / "a.bin", "x");
  Tracks tracks;
  tracks.insert_or_assign("1", ordered_json{{"title", "Un"}, {"artist", "A"}, {"path", (dir / "a.bin").string()}});
  // The file must exist for a signature to be available, hence the byte written above. The
  // measures are stored under this value, which ties them to the present state of the file.
  const std::string signature = *mesures_mobiles::signature(dir / "a.bin");

  // A preview counts the unmeasured file; the record then has no measures, and empty tags.
  PreparedRecords preview = preparer(journal, lib, tracks, false, nullptr, world);
  EXPECT_EQ(preview.fichiers_a_lire, 1u);
  EXPECT_TRUE(preview.attente.empty());

  journal.run("INSERT INTO mesures_locales VALUES (?,?,?,?)",
              {lib, std::string("1"), signature, std::string(R"({"duree_fichier": 2.5, "frequence_hz": 44100})")});
  // The stored row now answers for the file, so nothing is left to read. The measures alone make
  // the tags non-empty, and a track that was held back before becomes ready to send.
  PreparedRecords measured = preparer(journal, lib, tracks, false, nullptr, world);
  EXPECT_EQ(measured.fichiers_a_lire, 0u);
  ASSERT_EQ(measured.attente.size(), 1u);
  EXPECT_EQ(measured.attente[0].first["tags"].dump(), R"({"mesures_fichier":{"duree_fichier":2.5,"frequence_hz":44100}})");
  accept(measured.attente);

  // There is one row in the table, so no condition is needed. The catalogue fields and the file
  // signature stay the same; the duration going from 2.5 to 2.6 is enough to make the record due
  // again.
  journal.run("UPDATE mesures_locales SET mesures=?", {std::string(R"({"duree_fichier": 2.6, "frequence_hz": 44100})")});
  PreparedRecords changed = preparer(journal, lib, tracks, false, nullptr, world);
  ASSERT_EQ(changed.attente.size(), 1u);
  EXPECT_NE(changed.attente[0].second, measured.attente[0].second);
}

}  // namespace
}  // namespace tessera::fiches_mobiles
