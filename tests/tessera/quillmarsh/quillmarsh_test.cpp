/*
 * Checks the splitting of track titles, the locations taken from the environment, the cache of
 * service answers and the identity of an account. Most of it concerns memo, which serves a stored
 * answer while it is fresh, otherwise calls the function it was given and stores the result, and
 * falls back to an old answer when that call fails in a tolerated way. The cache tests share a
 * temporary folder, a clock they move by hand and a counter of calls, so a hit shows as a counter
 * that did not grow. Several also open the SQLite file directly, to see what was really stored or
 * to plant rows of their own.
 */
#include "tessera/quillmarsh/quillmarsh.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::quillmarsh {
namespace {

namespace fs = std::filesystem;

TEST(SeparerTitre, SplitsTheVersionLabelAtTheEnd) {
  struct Case {
    std::optional<std::string> titre;
    std::string base;
    std::string version;
  };
  // The label has to stand in brackets at the very end, and an opening bracket may be closed by
  // the other kind. A last bracket that is no version leaves the title whole, so "(Extended Mix)
  // [Label]" is not split. Outer spaces are trimmed, including the no-break and ideographic ones,
  // while the double space inside "Original  Remixed" is kept. An absent title gives two empty
  // texts.
  const std::vector<Case> cases = {
      {"Song (Extended Mix)", "Song", "Extended Mix"},
      {"  Song [VIP] \t", "Song", "VIP"},
      {"Song (feat. Singer) (Dub)", "Song (feat. Singer)", "Dub"},
      {"Song (EXTENDED MIX)", "Song", "EXTENDED MIX"},
      {"Song (Club Mix]", "Song", "Club Mix"},
      {"(Club Mix)", "", "Club Mix"},
      {"Song", "Song", ""},
      {"Song (Extended Mix) [Label]", "Song (Extended Mix) [Label]", ""},
      {"Song (Remix", "Song (Remix", ""},
      {std::nullopt, "", ""},
      {"", "", ""},
      {"Song (Dubstep Edition)", "Song", "Dubstep Edition"},
      {"Song\u00a0( Original  Remixed )\u3000", "Song", "Original  Remixed"},
      {"Song (Live)", "Song (Live)", ""},
  };
  for (const auto& c : cases) {
    auto [base, version] = separer_titre(c.titre);
    EXPECT_EQ(base, c.base) << c.titre.value_or("<none>");
    EXPECT_EQ(version, c.version) << c.titre.value_or("<none>");
  }
}

TEST(Settings, FileLiesInTheApplicationSupportFolderAndSiteHasNoClosingSlash) {
  testing_support::TempDir dir;
  // Both variables are set for this scope, so the paths do not depend on the machine running the
  // test.
  testing_support::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  EXPECT_EQ(FICHIER(), dir / "Tessera" / "quillmarsh-collection.json");
  // The cache is derived from the collection file's path, so a test that passes its own file gets
  // its own cache as well.
  EXPECT_EQ(cache_db(FICHIER()), dir / "Tessera" / "quillmarsh-cache.sqlite");
  testing_support::ScopedEnv site("QUILLMARSH_SITE", "http://127.0.0.1:9/");
  EXPECT_EQ(SITE(), "http://127.0.0.1:9");
}

// Each test has its own folder, clock and counter, so no stored answer passes from one to another.
struct CacheFixture : ::testing::Test {
  testing_support::TempDir dir;
  fs::path fichier = dir / "support" / "quillmarsh-collection.json";
  double clock = 1'000'000.0;
  // The clock is read through the fixture at each call, so adding to it ages the rows already
  // stored.
  World world{[this] { return clock; }};
  int calls = 0;

  // The value is copied into the function, which counts its runs; a cache hit leaves the counter
  // alone.
  std::function<json()> answer(json value) {
    return [this, value] {
      ++calls;
      return value;
    };
  }
  // The exception type is a parameter because memo treats the types differently.
  template <class Error>
  std::function<json()> failing(const std::string& message) {
    // The return type must be written out: a body that just throws would be deduced as void and
    // would not fit the function type.
    return [this, message]() -> json {
      ++calls;
      throw Error(message);
    };
  }
  std::int64_t rows() {
    auto db = base::sql::Database::open(cache_db(fichier).string());
    return std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM reponses"));
  }
  // Reads the storage time from the table itself, to show whether a call renewed it.
  double quand(const std::string& cle) {
    auto db = base::sql::Database::open(cache_db(fichier).string());
    return std::get<double>(*db.scalar("SELECT quand FROM reponses WHERE cle = ?", {cle}));
  }
};

TEST_F(CacheFixture, FreshAnswerIsServedUntilItsLifetimeIsReachedExactly) {
  EXPECT_EQ(memo("apres:1:", 100, answer(json{{"n", 1}}), fichier, world), (json{{"n", 1}}));
  EXPECT_EQ(calls, 1);
  // At 99.5 seconds the first answer is still served; the further half second makes the age
  // exactly 100, which already counts as expired.
  clock += 99.5;
  EXPECT_EQ(memo("apres:1:", 100, answer(json{{"n", 2}}), fichier, world), (json{{"n", 1}}));
  EXPECT_EQ(calls, 1);
  clock += 0.5;  // stored exactly 100 seconds ago: expired
  EXPECT_EQ(memo("apres:1:", 100, answer(json{{"n", 3}}), fichier, world), (json{{"n", 3}}));
  EXPECT_EQ(calls, 2);
  // The new answer replaces the row together with its time, so its lifetime starts again.
  EXPECT_DOUBLE_EQ(quand("apres:1:"), clock);
}

TEST_F(CacheFixture, NoLifetimeServesAnyAgeAndNullIsNeverStored) {
  // Without a lifetime the age is not looked at: the row is still served a billion seconds later.
  memo("apparier:a", std::nullopt, answer(json::array({1, 2})), fichier, world);
  clock += 1e9;
  EXPECT_EQ(memo("apparier:a", std::nullopt, answer(json("x")), fichier, world), json::array({1, 2}));
  EXPECT_EQ(calls, 1);

  // Storing null would hide an answer that becomes available later. Both calls therefore run the
  // function, taking the counter from 1 to 3.
  EXPECT_TRUE(memo("mix:9", DUREE_MIX, answer(json()), fichier, world).is_null());
  EXPECT_TRUE(memo("mix:9", DUREE_MIX, answer(json()), fichier, world).is_null());
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(cached_answer("mix:9", fichier));
}

TEST_F(CacheFixture, ServiceFailuresFallBackToOldAnswersExceptSignInErrors) {
  memo("dj:5", DUREE_DJ, answer(json{{"nom", "Ana"}}), fichier, world);
  const double stored = quand("dj:5");
  // Three lifetimes later the row is expired, so each call below really runs its function before
  // falling back.
  clock += DUREE_DJ * 3;
  EXPECT_EQ(memo("dj:5", DUREE_DJ, failing<compte::HorsLigne>("Pas de connexion à Internet."), fichier, world),
            (json{{"nom", "Ana"}}));
  EXPECT_EQ(memo("dj:5", DUREE_DJ, failing<compte::CompteErreur>("Trop de demandes."), fichier, world),
            (json{{"nom", "Ana"}}));
  // A fall-back does not renew the time, so the next call tries the service again.
  EXPECT_DOUBLE_EQ(quand("dj:5"), stored);

  // These use the same exception type as the tolerated failure above; the sign-in messages are
  // what make memo pass them on, even with an old answer at hand.
  for (const char* message : {"Session expirée. Reconnecte-toi.", "Connecte-toi à ton compte Quillmarsh."}) {
    try {
      memo("dj:5", DUREE_DJ, failing<compte::CompteErreur>(message), fichier, world);
      ADD_FAILURE() << message;
    } catch (const compte::CompteErreur& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // Nothing is stored for this key, so the original failure reaches the caller.
  EXPECT_THROW(memo("dj:6", DUREE_DJ, failing<compte::HorsLigne>("Pas de connexion à Internet."), fichier, world),
               compte::HorsLigne);
  // An error that does not come from the account layer is passed on although "dj:5" has a stored
  // answer; it is not hidden by the cache.
  EXPECT_THROW(memo("dj:5", DUREE_DJ, failing<std::runtime_error>("autre"), fichier, world), std::runtime_error);
}

TEST_F(CacheFixture, StoredTextIsAsciiJson) {
  memo("morceau:é", DUREE_MORCEAU, answer(json{{"titre", "Café"}}), fichier, world);
  auto db = base::sql::Database::open(cache_db(fichier).string());
  // The accent is stored as an escape and comes back as UTF-8 when read.
  EXPECT_EQ(std::get<std::string>(*db.scalar("SELECT valeur FROM reponses")), R"({"titre": "Caf\u00e9"})");
  EXPECT_EQ(read_cache("morceau:é", std::nullopt, fichier), (json{{"titre", "Café"}}));
}

TEST_F(CacheFixture, UnusableCacheNeverFailsTheCaller) {
  testing_support::write_file(dir / "plain", "x");
  // The path leads through a plain file, so the cache folder cannot be created. Each call then
  // runs its function and returns the result, and forgetting does nothing without throwing.
  const fs::path blocked = dir / "plain" / "sub" / "quillmarsh-collection.json";
  EXPECT_EQ(memo("apres:1:", 100, answer(json(7)), blocked, world), json(7));
  EXPECT_EQ(memo("apres:1:", 100, answer(json(8)), blocked, world), json(8));
  EXPECT_EQ(calls, 2);
  oublier("apres:", blocked);

  // Here the file exists but is no SQLite database, so the failure comes from using it rather than
  // from creating its folder.
  testing_support::write_file(cache_db(fichier), "not a database at all, just some bytes of text");
  EXPECT_EQ(memo("apres:1:", 100, answer(json(9)), fichier, world), json(9));
}

TEST_F(CacheFixture, ValueJsonCannotCarryIsReturnedButNotStored) {
  write_cache("k", json(1), fichier, world);
  // Binary values have no counterpart in JSON text. The caller still gets the value, and the
  // earlier row shows that the refused write left the cache usable.
  const json binary = json::binary({1, 2, 3});
  EXPECT_EQ(memo("dj:x", 10, answer(binary), fichier, world), binary);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(read_cache("k", std::nullopt, fichier), json(1));
}

// A row whose text is not JSON (another writer's, a cut write) is a miss, never a throw.
TEST_F(CacheFixture, StoredTextThatIsNotJsonIsAMiss) {
  // This first write creates the table, so the direct insert below has somewhere to go.
  write_cache("seed", json(0), fichier, world);
  {
    auto db = base::sql::Database::open(cache_db(fichier).string());
    // The columns are key, storage time and text. The text breaks off inside an array, as after a
    // cut write.
    db.run("INSERT OR REPLACE INTO reponses VALUES (?, ?, ?)", {"k", 1.0e6, std::string("{\"lignes\": [")});
  }
  EXPECT_EQ(cached_answer("k", fichier), std::nullopt);
  EXPECT_EQ(read_cache("k", std::nullopt, fichier), std::nullopt);
  EXPECT_EQ(read_cache("seed", std::nullopt, fichier), json(0));
}

TEST_F(CacheFixture, TrimKeepsTheMostRecentlyStoredRows) {
  write_cache("seed", json(0), fichier, world);
  {
    // Fills the table to its limit directly, with k0 the oldest at time 1000 and each later row
    // one second younger. One transaction spares a commit for each row, and it has to end before
    // the cache writes again.
    auto db = base::sql::Database::open(cache_db(fichier).string());
    base::sql::Transaction tx(db);
    db.run("DELETE FROM reponses");
    auto st = db.prepare("INSERT INTO reponses VALUES (?, ?, ?)");
    for (int i = 0; i < MAX_CACHE; ++i) {
      st.bind_all({"k" + std::to_string(i), 1000.0 + i, std::string("1")});
      st.step();
      // The statement is reused, and SQLite requires a reset before new values can be bound.
      st.reset();
    }
    tx.commit();
  }
  // The row count does not change, but k5 now carries the fixture's clock, far later than the
  // planted times. That is why k5 is not among the rows trimmed below.
  write_cache("k5", json(2), fichier, world);  // replacing removes nothing
  EXPECT_EQ(rows(), MAX_CACHE);
  EXPECT_TRUE(cached_answer("k0", fichier));
  // One row too many: the oldest by storage time, k0, is removed and k1 stays.
  write_cache("new", json(3), fichier, world);
  EXPECT_EQ(rows(), MAX_CACHE);
  EXPECT_FALSE(cached_answer("k0", fichier));
  EXPECT_TRUE(cached_answer("k1", fichier));
  EXPECT_TRUE(cached_answer("new", fichier));
  {
    // Rows beyond the limit that another writer left: the next write trims them all, oldest first.
    auto db = base::sql::Database::open(cache_db(fichier).string());
    for (int i = 0; i < 3; ++i) db.run("INSERT INTO reponses VALUES (?, ?, ?)", {"x" + std::to_string(i), 5000.0 + i, std::string("1")});
  }
  // Three planted rows and this one make four too many, so k1 to k4 go. k5 was renewed above, and
  // k6 is the oldest row left.
  write_cache("last", json(4), fichier, world);
  EXPECT_EQ(rows(), MAX_CACHE);
  for (const char* gone : {"k1", "k2", "k3", "k4"}) EXPECT_FALSE(cached_answer(gone, fichier)) << gone;
  EXPECT_TRUE(cached_answer("k6", fichier));
}

TEST_F(CacheFixture, ForgetDropsByPrefixWithSqliteLikeRules) {
  for (const char* cle : {"a_acheter:x@y.fr", "a_acheter:z@y.fr", "decouvrir:DJ@Mail.fr", "apres:1:", "dj:2"})
    write_cache(cle, json(1), fichier, world);
  // Both to-buy lists go, whatever address follows the prefix, which leaves 3 of the 5 rows.
  oublier("a_acheter:", fichier);
  EXPECT_EQ(rows(), 3);
  // SQLite's LIKE ignores the case of ASCII letters, so an address typed in another case still
  // finds its row.
  oublier("decouvrir:dj@mail.fr", fichier);
  EXPECT_FALSE(cached_answer("decouvrir:DJ@Mail.fr", fichier));
  EXPECT_TRUE(cached_answer("apres:1:", fichier));
  EXPECT_TRUE(cached_answer("dj:2", fichier));
}

TEST(Qui, EmptyWithoutAccountOrAddress) {
  EXPECT_EQ(account_identity(nullptr), "");
  compte::CompteOptions options;
  // The key store is kept in memory and empty, and the transport throws on every request, so the
  // account has no address and no way to obtain one.
  options.trousseau = std::make_shared<compte::MemoryTrousseau>();
  options.http = [](const std::string&, const std::string&, const std::optional<compte::ordered_json>&,
                    const std::optional<std::string>&) -> json { throw compte::HorsLigne("Pas de connexion à Internet."); };
  options.appareil_id = std::string(64, 'a');
  compte::Compte without(options);
  EXPECT_EQ(account_identity(&without), "");
}

}  // namespace
}  // namespace tessera::quillmarsh
