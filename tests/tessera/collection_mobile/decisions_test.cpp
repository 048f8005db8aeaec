// The journal's tables and the decision of each row from (journal entry, account
// revision, account content), with the guarded write's requests.
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"

namespace tessera::collection_mobile {
namespace {

// Exercises three steps of a sync separately: remembering rows in the journal, deciding what to do
// with a row, and writing it under a revision guard. A row built by playlist() is the usual input,
// and Account stands in for the server, serving reads from a map and recording the requests it
// receives. The journal file and the XML reference copies both live under the fixture's World, so
// state left by one step can change the next decision. Conflicts surface as exceptions whose text
// is compared in full.
const std::string kLib(64, 'b');

ordered_json track(const std::string& cle, const std::string& titre) {
  // Both arguments are pasted into the JSON unescaped, so a quote or backslash in a title would
  // break the parse.
  return ordered_json::parse(R"({"cle":")" + cle + R"(","titre":")" + titre +
                             R"(","artiste":"A","genre":"G","bpm":128.0,"energie":5})");
}

Ligne playlist(const std::string& nom = "Set") {
  ordered_json d = ordered_json::object();
  d["nom"] = nom;
  d["dossier"] = ordered_json::array({"Club"});
  d["morceaux"] = ordered_json::array({track("1", "Un"), track("2", "Deux")});
  // Positional fields: table, source, node number, content, playlist id. The withdrawn and
  // unavailable flags that follow stay false.
  return Ligne{std::string(PLAYLISTS), std::string(64, 'c'), 0, d, "42"};
}

// An account that answers each GET of a row from `rows` and records every request.
struct Account {
  std::map<std::string, json> rows;  // path of the read -> answer
  std::vector<std::tuple<std::string, std::string, std::string>> sent;
  // Runs once a write is recorded but before it is answered, so a test can decide what the next
  // read finds.
  std::function<void(const std::string& method)> on_write;
  Caller appeler() {
    // The lambda holds this, so the Account must outlive the Caller and stay where it is.
    return [this](const std::string& m, const std::string& p, const std::optional<ordered_json>& b) -> json {
      sent.emplace_back(m, p, b ? b->dump() : "");
      // A write changes nothing in `rows` by itself. Unless on_write calls put(), a later read
      // still sees the old content, as if the guard had matched no row.
      if (m != "GET") {
        if (on_write) on_write(m);
        return json::object();
      }
      const auto found = rows.find(p);
      // An unknown path answers an empty array, which is how a row missing from the account looks.
      return found == rows.end() ? json::array() : found->second;
    };
  }
  void put(const Ligne& row, const ordered_json& content, std::int64_t revision) {
    // Going through text turns ordered_json into json, which sorts members: nom, dossier, morceaux
    // comes back as dossier, morceaux, nom. Comparing content must therefore not depend on member
    // order.
    json item = json::parse(content.dump());
    item["revision"] = revision;
    // The key has to match the requested path character for character, column order included, or
    // the read finds no row.
    rows[chemin(row) + "&select=nom,dossier,morceaux,revision"] = json::array({item});
  }
};

struct Journal : ::testing::Test {
  testing_support::TempDir dir;
  World world;
  void SetUp() override { world.app_support = dir / "support" / "Tessera"; }
};

TEST_F(Journal, OpensCreatesAndRemembersRowByRow) {
  {
    // The inner block closes this connection before the journal is reopened, so the final check
    // reads what reached the file.
    base::sql::Database db = journal(world);
    EXPECT_TRUE(base::fsutil::is_file(world.app_support / "collection-mobile.sqlite3"));
    const auto tables = db.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    std::vector<std::string> names;
    for (const auto& r : tables) names.push_back(std::get<std::string>(r[0]));
    EXPECT_EQ(names, (std::vector<std::string>{"collection_analysee", "etat", "fiches_envoyees", "mesures_locales",
                                               "tags_partages"}));
    EXPECT_TRUE(references(db, kLib).empty());

    Ligne index{std::string(INDEX), kLib, 3, ordered_json::parse(R"({"nom":"Hors playlist","dossier":[],"morceaux":[]})")};
    Ligne withdrawn = playlist("Ancienne");
    // A source of its own keeps this row's key apart from the live playlist recorded later.
    withdrawn.source = std::string(64, 'd');
    withdrawn.retrait = true;
    remember(db, kLib, index, 2, "e1", world);
    remember(db, kLib, index, 3, "e2", world);  // the second record replaces the first
    remember(db, kLib, withdrawn, 7, "e3", world);
    // Same row key under another library: it must neither overwrite kLib's memo nor appear among
    // its entries.
    remember(db, std::string(64, 'f'), index, 9, "autre", world);
    EXPECT_FALSE(base::fsutil::is_folder(world.app_support / "playlists-partagees"));  // neither writes a base

    const Memos memos = references(db, kLib);
    // Three records for kLib give two entries, because the index row was recorded twice under one
    // key.
    ASSERT_EQ(memos.entries.size(), 2u);
    EXPECT_EQ(*memos.find(index.cle()), (Memo{3, "e2", "Hors playlist", "", false}));
    EXPECT_EQ(*memos.find(withdrawn.cle()), (Memo{7, "e3", "Ancienne", "42", true}));

    const Ligne live = playlist();
    remember(db, kLib, live, 5, "e4", world);
    // A live playlist, unlike the index row and the withdrawn one, also gets its XML reference
    // copy, stamped with the recorded revision 5.
    EXPECT_EQ(base_xml(live, world), 5);
  }
  // Reopening changes nothing that was recorded.
  base::sql::Database again = journal(world);
  // Index row, withdrawn playlist and live playlist; the other library's entry stays out.
  EXPECT_EQ(references(again, kLib).entries.size(), 3u);
}

TEST_F(Journal, SharedTagsAreReplacedWholeAndReadWithFrenchKeys) {
  base::sql::Database db = journal(world);
  base::OrderedMap<manage::CatalogTrack> tracks;
  tracks.emplace("1", manage::CatalogTrack{.id = "1", .title = "Été", .artist = "A", .genre = "House"});
  // Values the database held as numbers are shared in their JSON text.
  tracks.emplace("2", manage::CatalogTrack{.id = "2", .title = "B", .artist = std::int64_t{7}, .genre = 2.5});
  remember_tags(db, kLib, tracks);
  // A value never shared is NULL in the journal.
  db.run("INSERT INTO tags_partages VALUES (?, '3', 'C', NULL, NULL)", {kLib});
  // Takes the World and not the open handle, so the values must be visible outside `db`.
  const auto values = shared_values(kLib, world);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values.at("1").dump(), R"({"artiste":"A","genre":"House","titre":"Été"})");
  EXPECT_EQ(values.at("2").dump(), R"({"artiste":"7","genre":"2.5","titre":"B"})");
  EXPECT_EQ(values.at("3").dump(), R"({"artiste":null,"genre":null,"titre":"C"})");
  EXPECT_TRUE(shared_values(std::string(64, '0'), world).empty());
  // An empty map clears the library's rows, including track 3, which was inserted by hand.
  remember_tags(db, kLib, {});
  EXPECT_TRUE(shared_values(kLib, world).empty());
}

TEST_F(Journal, DecisionsFollowJournalRevisionAndContent) {
  const Ligne row = playlist();
  // A memo holding this digest means the row has not changed locally since it was shared; "old" in
  // the cases stands for a local change.
  const std::string digest = hash(row.donnees);
  // The last flag marks the row unavailable, so its content cannot be trusted to replace what the
  // account holds.
  Ligne unavailable{std::string(INDEX), std::string(64, 'e'), 0, row.donnees, "", false, true};
  Ligne withdrawal = row;
  withdrawal.retrait = true;
  ordered_json marked = row.donnees;
  marked["morceaux"][0]["corriges"] = ordered_json::array({"titre"});
  ordered_json renamed = row.donnees;
  renamed["nom"] = "Renommée sur le téléphone";

  struct Case {
    const char* what;
    Ligne row;
    std::optional<Memo> memo;
    std::optional<std::int64_t> account;  // the revision the run read
    // Its revision may differ from `account`: serving 7 after the run read 6 reproduces a change
    // in mid-run.
    std::optional<std::pair<ordered_json, std::int64_t>> content;  // what a row read finds
    std::optional<std::int64_t> base;  // a shared playlist XML at this revision
    std::string expected;              // action, or the conflict's text
    std::optional<std::int64_t> revision;
    std::size_t requests;
  };
  // Without an account revision the row is created, unless a live memo shows it was published
  // before. With equal revisions the memo alone decides, at no request. Otherwise one read
  // compares contents: memo 4, account 6 and equal content gives "adopter" at 6, while a phone
  // rename is a conflict.
  const std::vector<Case> cases = {
      {"new row", row, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "creer", std::nullopt, 0},
      {"withdrawn before, gone", row, Memo{4, digest, "Set", "42", true}, std::nullopt, std::nullopt, std::nullopt,
       "creer", std::nullopt, 0},
      {"published, gone", row, Memo{4, digest, "Set", "42", false}, std::nullopt, std::nullopt, std::nullopt,
       "La ligne a été retirée du compte depuis le dernier partage.", std::nullopt, 0},
      {"unavailable on the account", unavailable, std::nullopt, 3, std::nullopt, std::nullopt, "conserver", 3, 0},
      {"unavailable not there", unavailable, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "creer",
       std::nullopt, 0},
      {"same revision, same digest", row, Memo{4, digest, "Set", "42", false}, 4, std::nullopt, std::nullopt,
       "inchange", 4, 0},
      {"same revision, new digest", row, Memo{4, "old", "Set", "42", false}, 4, std::nullopt, std::nullopt,
       "actualiser", 4, 0},
      {"withdrawal", withdrawal, Memo{4, digest, "Set", "42", false}, 4, std::nullopt, std::nullopt, "retirer", 4, 0},
      {"moved, equal content", row, Memo{4, "old", "Set", "42", false}, 6, std::pair{row.donnees, 6}, std::nullopt,
       "adopter", 6, 1},
      {"moved, only correction marks", row, Memo{4, "old", "Set", "42", false}, 6, std::pair{marked, 6},
       std::nullopt, "adopter", 6, 1},
      {"moved, phone rename waiting", row, Memo{4, "old", "Set", "42", false}, 6, std::pair{renamed, 6}, 4,
       "Des modifications du téléphone ou du web attendent sur l'ordinateur.", std::nullopt, 1},
      {"moved during the run", row, Memo{4, "old", "Set", "42", false}, 6, std::pair{renamed, 7}, std::nullopt,
       "La ligne a changé pendant la lecture. Actualise la collection.", std::nullopt, 1},
      {"no journal, base at the account's revision", row, std::nullopt, 2, std::pair{renamed, 2}, 2, "actualiser", 2,
       1},
  };
  for (const auto& c : cases) {
    // Many cases share one source, so a reference copy left by an earlier case would be found by
    // the next and could change its outcome.
    std::filesystem::remove_all(world.app_support);
    if (c.base)
      complete(world).memoriser_base(c.row.source, c.row.pid, "Set", {"Club"}, c.row.donnees["morceaux"], *c.base);
    Account account;
    if (c.content) account.put(c.row, c.content->first, c.content->second);
    try {
      // A null memo pointer means the journal has no entry for the row.
      const Decision d =
          decision(account.appeler(), c.row, hash(c.row.donnees), c.memo ? &*c.memo : nullptr, c.account, "u", world);
      // If a conflict was expected but an action came back, this comparison fails too, since the
      // action cannot equal the conflict's text.
      EXPECT_EQ(d.action, c.expected) << c.what;
      EXPECT_EQ(d.revision, c.revision) << c.what;
    } catch (const Conflit& e) {
      EXPECT_EQ(e.what(), c.expected) << c.what;
    }
    // Placed after the catch so that conflicts have their requests counted as well.
    EXPECT_EQ(account.sent.size(), c.requests) << c.what;
  }
}

TEST_F(Journal, PhoneChangesAlreadyReceivedAllowTheUpdate) {
  // The base was published at revision 4; the phone then corrected a title, which the Mac
  // has applied: the account's copy holds nothing new.
  const Ligne row = playlist();
  complete(world).memoriser_base(row.source, row.pid, "Set", {"Club"}, row.donnees["morceaux"], 4);
  ordered_json distant = row.donnees;
  distant["morceaux"][0]["titre"] = "Un (corrigé)";
  distant["morceaux"][0]["corriges"] = ordered_json::array({"titre"});
  World recorded = world;
  // The memory names the field "title" where the row says "titre"; the lookup has to translate
  // between them.
  recorded.tags_recus = [](const std::string&) { return ReceivedTags{{{"1", "title"}, json("Un (corrigé)")}}; };
  EXPECT_TRUE(changes_received(row, distant, "u", 4, recorded));
  EXPECT_FALSE(changes_received(row, distant, "u", 4, world));  // not applied on the Mac
  EXPECT_FALSE(changes_received(row, distant, "u", 5, recorded));  // base of another revision
  ordered_json extra = row.donnees;
  // A member the reference copy lacks counts as a change, even though title, artist and order are
  // untouched.
  extra["morceaux"][1]["note"] = 3;
  EXPECT_FALSE(changes_received(row, extra, "u", 4, world));
  ordered_json bpm_mark = row.donnees;
  // The bpm mark alone is enough to refuse, although no value differs.
  bpm_mark["morceaux"][1]["corriges"] = ordered_json::array({"bpm"});
  EXPECT_FALSE(changes_received(row, bpm_mark, "u", 4, world));
  ordered_json reordered = row.donnees;
  // Same tracks in another order, with no applied order remembered, is a change not yet received.
  std::swap(reordered["morceaux"][0], reordered["morceaux"][1]);
  EXPECT_FALSE(changes_received(row, reordered, "u", 4, world));
}

TEST_F(Journal, GuardedWriteNamesTheRevisionAndReadsBack) {
  const Ligne row = playlist();
  Account account;
  // Simulates the write succeeding: by the time of the read-back the account holds this content at
  // revision 5.
  account.on_write = [&](const std::string&) { account.put(row, row.donnees, 5); };
  EXPECT_EQ(ecrire(account.appeler(), kLib, row, "actualiser", 4), 5);
  ASSERT_EQ(account.sent.size(), 2u);
  // The filter makes the update match only while the account is still at 4, the revision the
  // decision was based on.
  EXPECT_EQ(std::get<1>(account.sent[0]), chemin(row) + "&revision=eq.4");
  // Dropping the closing brace and appending the member gives the content followed by the new
  // revision, 4 + 1.
  EXPECT_EQ(std::get<2>(account.sent[0]), row.donnees.dump().substr(0, row.donnees.dump().size() - 1) + R"(,"revision":5})");

  // Another writer moved the row to 5 with its own content: the guard matched nothing.
  ordered_json theirs = row.donnees;
  theirs["nom"] = "Autre";
  Account raced;
  // The read-back finds revision 5, the very number expected after a successful write. Only the
  // different content reveals that someone else wrote it.
  raced.put(row, theirs, 5);
  try {
    ecrire(raced.appeler(), kLib, row, "actualiser", 4);
    ADD_FAILURE();
  } catch (const Conflit& e) {
    EXPECT_STREQ(e.what(), "Une autre modification a précédé cet envoi. Relis le compte.");
  }

  Account created;
  // A creation starts at revision 1 and does no read-back; the fake's reply is an empty object, so
  // the number does not come from it.
  EXPECT_EQ(ecrire(created.appeler(), kLib, row, "creer", std::nullopt), 1);
  ASSERT_EQ(created.sent.size(), 1u);
  EXPECT_EQ(std::get<1>(created.sent[0]), "/rest/v1/playlists_rekordbox");
  EXPECT_EQ(std::get<2>(created.sent[0]), row.donnees.dump().substr(0, row.donnees.dump().size() - 1) +
                                              R"(,"source":")" + row.source + R"(","bibliotheque":")" + kLib +
                                              R"(","noeud":0})");
}

}  // namespace
}  // namespace tessera::collection_mobile
