/*
 * Checks how a stored set is found and decoded. The fixture builds a tree of folders, each with an
 * origin file and a SQLite database, and gives every database an age, because the search goes from
 * the newest to the oldest. One group of tests fixes the origin bytes, another the decoding and
 * filtering done by `lire`. The rest run `ancien_set` over the whole tree, where `add` must have
 * placed each database beforehand.
 */
#include "tessera/ancien_set_catalogue/ancien_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace tessera::ancien_set_catalogue {
namespace {

namespace fs = std::filesystem;

const std::string kSite = "https://www.quillmarsh.example:8443/app";

// Low byte first, so "[" becomes 5B 00. `mark` chooses whether FF FE comes before the text, since
// `lire` has to cope with both forms.
std::string utf16le(const std::string& utf8, bool mark) {
  std::string out = mark ? "\xFF\xFE" : "";
  const auto units = base::text::to_utf16(utf8).value();
  for (const char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

struct WebsiteData : ::testing::Test {
  testing_support::TempDir dir;
  // Not created here: until the first `add` the folder does not exist, which is the first case of
  // NothingWithoutData.
  fs::path racine = dir / "storage";
  std::string origine = origin_of(kSite);

  // One origin folder with its origin file and, when `value` is given, the stored set.
  fs::path add(const std::string& top, const std::string& frame, const std::optional<base::sql::Value>& value,
               int age_seconds, const std::string& origin_bytes = "") {
    const fs::path folder = racine / top / frame;
    testing_support::write_file(folder / "origin", origin_bytes.empty() ? origine : origin_bytes);
    const fs::path db = folder / "LocalStorage" / "localstorage.sqlite3";
    fs::create_directories(db.parent_path());
    {
      // The connection lives only in this block, so it is gone before the write time is set below
      // and cannot replace the chosen age.
      auto conn = base::sql::Database::open(db.string());
      conn.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)");
      // An unrelated row is present in each database, so leaving out `value` tests a missing key
      // and not an empty table.
      conn.run("INSERT INTO ItemTable VALUES ('other', 'x')");
      if (value) conn.run("INSERT INTO ItemTable VALUES ('quernfold.app.set', ?)", {*value});
    }
    // A larger age means an older database; the tests choose the search order through this number
    // alone.
    fs::last_write_time(db, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    return db;
  }
  static base::sql::Value blob(const std::string& bytes) { return base::sql::Blob(bytes.begin(), bytes.end()); }
};

TEST(Origine, TwoRecordsOfTheSiteHost) {
  // Each record is a little-endian length, a 01 byte and the text, for the scheme (5) and then the
  // host (0x16, 22 characters), closed by a zero byte. That makes 10 + 27 + 1 = 38 bytes; the
  // count is passed because the zeros would otherwise end the string. Port 8443 and the path leave
  // no trace.
  const std::string record = std::string("\x05\0\0\0\x01https\x16\0\0\0\x01www.quillmarsh.example\0", 38);
  EXPECT_EQ(origin_of(kSite), record + record);
  EXPECT_EQ(origin_of("https://QM.example/"), origin_of("https://qm.example"));
}

TEST(ReadValue, ElementsAndDecoding) {
  // Only two elements survive. An id must be a JSON integer from 1 to 9007199254740991, so zero,
  // negative, larger, float, boolean and text ids drop out. A blank label drops its element
  // without reserving the id: the first usable 5 is kept, trimmed, and the later one ignored. A
  // `sub` that is not text becomes empty.
  const std::string list =
      R"([{"id": 0, "label": "zero"}, {"id": -3, "label": "neg"}, {"id": 9007199254740992, "label": "big"},)"
      R"( {"id": 3.0, "label": "float"}, {"id": true, "label": "bool"}, {"id": "12", "label": "text"},)"
      R"( {"id": 5, "label": "  "}, {"id": 5, "label": " Five ", "sub": " Artist "}, {"id": 5, "label": "dup"},)"
      R"( {"id": 9007199254740991, "label": "max", "sub": 7}, "x", {"id": 6}])";
  const std::vector<StoredTrack> expected = {{5, "Five", "Artist"}, {9007199254740991, "max", ""}};
  EXPECT_EQ(lire(list, false), expected);
  EXPECT_EQ(lire(utf16le(list, true), true), expected);
  EXPECT_EQ(lire(utf16le(list, false), true), expected);  // starts with "[" in UTF-16 LE
  EXPECT_EQ(lire(utf16le(" " + list, false), true), expected);
  EXPECT_EQ(lire(list, true), expected);  // a UTF-8 blob
  std::string be = "\xFE\xFF";
  const auto units = base::text::to_utf16(list).value();
  for (const char16_t u : units) {
    be.push_back(static_cast<char>(u >> 8));
    be.push_back(static_cast<char>(u & 0xFF));
  }
  EXPECT_EQ(lire(be, true), expected);
  EXPECT_TRUE(lire(R"({"id": 1, "label": "x"})", false).empty());
  EXPECT_THROW(lire(utf16le("{\"a\": 1}", false), true), std::exception);               // read as UTF-8: not JSON
  EXPECT_THROW(lire(std::string("\xFF\xFE\x00\xD8", 4), true), std::invalid_argument);  // unpaired surrogate
  // C3 opens a two-byte UTF-8 sequence that "]" cannot complete, so the blob is refused as text
  // before its JSON matters.
  EXPECT_THROW(lire("[\xC3]", true), std::invalid_argument);

  std::string many = "[";
  for (int i = 1; i <= 250; ++i) many += (i > 1 ? "," : "") + std::string(R"({"id": )") + std::to_string(i) + R"(, "label": "t"})";
  // 250 valid elements go in and the list stops at 200.
  EXPECT_EQ(lire(many + "]", false).size(), 200u);
  const auto cut =
      lire(R"([{"id": 1, "label": " )" + std::string(600, 'e') + R"( ", "sub": ")" + std::string(499, 'a') + "éé\"}]",
           false);
  ASSERT_EQ(cut.size(), 1u);
  // Blanks are trimmed before the cut: the leading space does not use up one of the 500 places.
  EXPECT_EQ(cut[0].titre, std::string(500, 'e'));
  // The limit counts characters, not bytes: 499 "a" and one "é" make 500 characters in 501 bytes,
  // and the second "é" is dropped whole.
  EXPECT_EQ(cut[0].artiste, std::string(499, 'a') + "é");
}

TEST_F(WebsiteData, NothingWithoutData) {
  EXPECT_TRUE(ancien_set(racine, origine).empty());
  add("t", "f", blob(utf16le(R"([{"id": 1, "label": "A"}])", true)), 5, "foreign origin bytes");
  EXPECT_TRUE(ancien_set(racine, origine).empty());
}

TEST_F(WebsiteData, NewestMatchingDatabaseWins) {
  // By age the search meets e (40), d (50), c (100) and then b (200). The first three hold nothing
  // readable and are passed over; b supplies the set, so the older a has no say.
  add("a", "f", blob(utf16le(R"([{"id": 1, "label": "Old"}])", true)), 300);
  add("b", "f", base::sql::Value(std::string(R"([{"id": 2, "label": "Newer", "sub": "B"}])")), 200);
  add("c", "f", std::nullopt, 100);                  // newest: no key
  add("d", "f", blob("not json"), 50);               // then: not JSON
  add("e", "f", blob(utf16le("[1", true)), 40);      // then: truncated JSON
  EXPECT_EQ(ancien_set(racine, origine), (std::vector<StoredTrack>{{2, "Newer", "B"}}));
  // A newest value that is no list ends the search with nothing.
  add("g", "f", base::sql::Value(std::string(R"({"id": 3})")), 10);
  EXPECT_TRUE(ancien_set(racine, origine).empty());
}

TEST_F(WebsiteData, OversizedValuesAndLinksAreSkipped) {
  add("a", "f", base::sql::Value(std::string(R"([{"id": 1, "label": "Kept"}])")), 300);
  // With the two brackets this is 1,000,002 characters. It is valid JSON, so its size is the only
  // reason to pass on to the older database.
  add("b", "f", base::sql::Value("[" + std::string(1'000'000, ' ') + "]"), 100);  // over 1,000,000 characters
  EXPECT_EQ(ancien_set(racine, origine), (std::vector<StoredTrack>{{1, "Kept", ""}}));

  // A database reached through a linked folder, and an origin file that is a link.
  const fs::path elsewhere = dir / "elsewhere";
  add("x", "real", base::sql::Value(std::string(R"([{"id": 8, "label": "Linked"}])")), 10);
  fs::create_directories(racine / "y" / "f");
  fs::create_directory_symlink(racine / "x" / "real" / "LocalStorage", racine / "y" / "f" / "LocalStorage");
  testing_support::write_file(racine / "y" / "f" / "origin", origine);
  fs::remove_all(racine / "x");
  fs::create_directories(elsewhere);
  add("z", "f", base::sql::Value(std::string(R"([{"id": 9, "label": "Linked origin"}])")), 5);
  testing_support::write_file(elsewhere / "origin", origine);
  // The regular file has to go first, as `create_symlink` fails on a path that exists. The link
  // leads to the right origin bytes, so being a link is all that rules this newest folder out.
  fs::remove(racine / "z" / "f" / "origin");
  fs::create_symlink(elsewhere / "origin", racine / "z" / "f" / "origin");
  EXPECT_EQ(ancien_set(racine, origine), (std::vector<StoredTrack>{{1, "Kept", ""}}));
}

}  // namespace
}  // namespace tessera::ancien_set_catalogue
