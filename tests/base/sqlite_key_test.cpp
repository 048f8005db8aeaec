// Opening an encrypted database with the key its passphrase derives for the file's salt.
#include "base/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace sql = base::sql;
using base::sql::Database;
using base::sql::Value;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The accented letter makes the passphrase longer in bytes than in characters, so the key depends
// on its UTF-8 form.
constexpr char kPassphrase[] = "phrase de passe d'essai é";

// A two-row encrypted database made with `passphrase`.
void make_database(const std::filesystem::path& path, const std::string& passphrase) {
  // The key is set before the first table is created, so the file is encrypted from its first
  // page. The connection is local and ends with the function, so callers work on a finished file.
  Database db = Database::open(path.string());
  db.key(passphrase);
  db.exec("CREATE TABLE djmdContent (ID VARCHAR(255) PRIMARY KEY, Title VARCHAR(255))");
  db.run("INSERT INTO djmdContent VALUES (?, ?), (?, ?)",
         {std::string("101"), std::string("Café del Mar"), std::string("102"), std::string("Strobe")});
}

// The explicit order makes the rows comparable with a fixed list.
std::vector<std::vector<Value>> titles(Database& db) { return db.query("SELECT ID, Title FROM djmdContent ORDER BY ID"); }

// Turns a missing salt into an exception, so a test that needs one stops there instead of reading
// an empty optional.
base::sql::CipherSalt salt_of(const std::filesystem::path& path) {
  const auto salt = base::sql::read_salt(path);
  if (!salt) throw std::runtime_error("no salt in " + path.string());
  return *salt;
}

// The Error `body` throws; fails the test when it throws none.
std::optional<base::sql::Error> error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const base::sql::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no base::sql::Error thrown";
  return std::nullopt;
}

// Tells a file too short to hold a salt, which gives an empty result, from a file that does not
// exist, which throws. 15 bytes are one too few; of the 19 in the second file the last three are
// ignored.
TEST(SqliteKeyTest, SaltIsTheFilesFirstSixteenBytes) {
  TempDir dir;
  write_file(dir / "short", std::string(15, 'a'));
  EXPECT_FALSE(base::sql::read_salt(dir / "short"));
  write_file(dir / "long", "0123456789abcdefXYZ");
  const auto salt = base::sql::read_salt(dir / "long");
  ASSERT_TRUE(salt);
  EXPECT_EQ(std::string(salt->begin(), salt->end()), "0123456789abcdef");
  EXPECT_THROW(base::sql::read_salt(dir / "missing"), std::system_error);
}

TEST(SqliteKeyTest, DerivedKeyOpensTheFileAndKeepsItReadableByItsPassphrase) {
  TempDir dir;
  const auto path = dir / "master.db";
  make_database(path, kPassphrase);
  // Kept from before the write, to be compared with the file's head afterwards.
  const std::string head_before = read_file(path).substr(0, base::sql::kCipherSaltSize);
  const base::sql::RawKey key = base::sql::derive_key(kPassphrase, salt_of(path));
  {
    // The inner scope closes this connection before the file's bytes are read and the database is
    // opened again.
    Database db = Database::open(path.string(), base::sql::OpenMode::kReadWrite);
    db.key(key);
    EXPECT_EQ(titles(db).size(), 2u);
    db.run("UPDATE djmdContent SET Title = ? WHERE ID = ?", {std::string("Strobe (edit)"), std::string("102")});
  }
  // A write through the derived key keeps the salt, so the passphrase still opens the file.
  EXPECT_EQ(read_file(path).substr(0, base::sql::kCipherSaltSize), head_before);
  // Opened with the passphrase this time, so the updated row must be readable without the derived
  // key.
  Database db = Database::open(path.string(), base::sql::OpenMode::kReadOnly);
  db.key(kPassphrase);
  const std::vector<std::vector<Value>> expected = {
      {std::string("101"), std::string("Café del Mar")},
      {std::string("102"), std::string("Strobe (edit)")},
  };
  EXPECT_EQ(titles(db), expected);
}

// The error from the passphrase itself is recorded first and serves as the reference: both wrong
// derived keys must give the same code and the same message, so a caller need not know which way
// the database was opened.
TEST(SqliteKeyTest, WrongKeyOrSaltIsRefusedAsAWrongPassphrase) {
  TempDir dir;
  const auto path = dir / "master.db";
  make_database(path, kPassphrase);
  const base::sql::CipherSalt salt = salt_of(path);
  base::sql::CipherSalt other_salt = salt;
  // One flipped bit is enough to derive an unrelated key, even with the right passphrase.
  other_salt[7] ^= 0x01;

  std::optional<base::sql::Error> wrong_passphrase;
  {
    Database db = Database::open(path.string(), base::sql::OpenMode::kReadOnly);
    wrong_passphrase = error_of([&] { db.key("pas la bonne phrase"); });
  }
  ASSERT_TRUE(wrong_passphrase);

  // The key is held as a function, so the derivation runs inside the loop, under the trace that
  // names its case.
  struct Case {
    const char* name;
    std::function<base::sql::RawKey()> key;
  };
  const Case cases[] = {
      {"other passphrase, file's salt", [&] { return base::sql::derive_key("pas la bonne phrase", salt); }},
      {"right passphrase, other salt", [&] { return base::sql::derive_key(kPassphrase, other_salt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db = Database::open(path.string(), base::sql::OpenMode::kReadOnly);
    // Deriving does not fail on a wrong passphrase or salt; it just yields a key that does not
    // fit. The refusal comes from the next step, where the key is applied to the file.
    const base::sql::RawKey key = c.key();
    const auto error = error_of([&] { db.key(key); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SQLITE_NOTADB);
    EXPECT_STREQ(error->what(), wrong_passphrase->what());
  }
}

TEST(SqliteKeyTest, RememberedKeyBelongsToItsPassphraseAndSalt) {
  TempDir dir;
  const auto first = dir / "first.db";
  const auto second = dir / "second.db";
  make_database(first, kPassphrase);
  make_database(second, kPassphrase);
  // Both files share one passphrase, so the second-file case proves something only if their salts
  // differ.
  ASSERT_NE(salt_of(first), salt_of(second));

  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string passphrase;
    bool opens;
  };
  // In this order: each later case would wrongly open if the key remembered for an
  // earlier one were handed out for another salt or another passphrase.
  const Case cases[] = {
      {"first file", first, kPassphrase, true},
      {"first file again", first, kPassphrase, true},
      {"second file, other salt", second, kPassphrase, true},
      {"first file, other passphrase", first, "une autre phrase", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db = Database::open(c.file.string(), base::sql::OpenMode::kReadOnly);
    // The salt is read afresh from the case's own file, so passphrase and salt together decide
    // which key comes back.
    const base::sql::RawKey key = base::sql::process_key(c.passphrase, salt_of(c.file));
    if (c.opens) {
      db.key(key);
      EXPECT_EQ(titles(db).size(), 2u);
    } else {
      // A key is handed out for the wrong passphrase as well; applying it to the file is what
      // fails.
      const auto error = error_of([&] { db.key(key); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, SQLITE_NOTADB);
    }
  }
  // An empty passphrase is refused before there is a key, even though the salt is valid.
  EXPECT_THROW(base::sql::process_key("", salt_of(first)), base::sql::Error);
}

// Covers the call that takes passphrase and path together: it opens a file with the right
// passphrase, reports a wrong one, and still works when there is no salt to derive from.
TEST(SqliteKeyTest, KeyFileUsesThePassphraseWhenTheFileHasNoSalt) {
  TempDir dir;
  const auto path = dir / "master.db";
  make_database(path, kPassphrase);
  {
    Database db = Database::open(path.string(), base::sql::OpenMode::kReadOnly);
    db.key_file(kPassphrase, path);
    EXPECT_EQ(titles(db).size(), 2u);
  }
  {
    Database db = Database::open(path.string(), base::sql::OpenMode::kReadOnly);
    const auto error = error_of([&] { db.key_file("pas la bonne phrase", path); });
    ASSERT_TRUE(error);
    EXPECT_THAT(error->what(), HasSubstr("wrong encryption key"));
  }
  // An empty file has no salt: it opens as an empty database, as with the passphrase.
  const auto empty = dir / "empty.db";
  write_file(empty, "");
  // The file exists but holds zero bytes, so opening it without permission to create is enough.
  Database db = Database::open(empty.string(), base::sql::OpenMode::kReadWrite);
  db.key_file(kPassphrase, empty);
  // Reading the schema table forces an actual read; zero entries mean a usable, empty database.
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT count(*) FROM sqlite_master")), 0);
}

}  // namespace
