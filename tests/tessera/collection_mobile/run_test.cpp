// Whole runs against the fake cloud: first publication, a run with nothing to do, the dry
// run, errors and conflicts, the missing index table, the lock, adoption and the shared
// copies of unchanged playlists, and the private records' failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "support/fake_cloud.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/compte/compte_http.hpp"
#include "tessera/playlist_mobile/identite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::collection_mobile {
namespace {

namespace rb = testing_support::rekordbox;


struct Run : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud{authority};
  testing_support::TempDir dir;
  testing_support::ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  std::unique_ptr<compte::Compte> account;
  World world;
  std::vector<ordered_json> messages;
  Progress progress = [this](const ordered_json& m) { messages.push_back(m); };

  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 5};
    cloud.add_user("dj@example.com", "pw", "u-1");
    for (const std::string& table : {std::string(PLAYLISTS), std::string(INDEX)}) {
      cloud.set_defaults(table, json{{"revision", 1}});
    }
    // The private records' procedures accept whatever they are sent.
    cloud.rpc("pub_analyser_collection_rekordbox", [](const json&) {
      return testing_support::FakeResponse{200, json{{"total", 0}}.dump()};
    });
    cloud.rpc("pub_tags_prives_rekordbox", [](const json& body) {
      return testing_support::FakeResponse{200, json(body.at("p_pistes").size()).dump()};
    });
    compte::CompteOptions options;
    options.trousseau = std::make_shared<compte::MemoryTrousseau>();
    options.http = [settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                              const std::optional<std::string>& j) { return compte::http_request(settings, m, p, b, j); };
    options.appareil_id = std::string(64, 'a');
    account = std::make_unique<compte::Compte>(options);
    account->connecter_mot_de_passe("dj@example.com", "pw");

    rb::LibraryBuilder b(dir / "rb");
    for (const char* id : {"1", "2", "3", "4", "70"}) b.add_track({.id = id, .title = std::string("T") + id});
    b.add_playlist({.id = "10", .name = "Club", .attribute = 1, .seq = 1});
    b.add_playlist({.id = "11", .name = "Warm-up", .parent_id = "10", .seq = 1});
    b.add_playlist({.id = "12", .name = "Peak", .parent_id = "10", .seq = 2});
    b.add_playlist({.id = "13", .name = "Closing", .seq = 2});
    b.add_entry({.playlist_id = "11", .content_id = "1"});
    b.add_entry({.playlist_id = "12", .content_id = "2"});
    b.add_entry({.playlist_id = "13", .content_id = "3"});
    world.rekordbox_db = b.write();
    world.app_support = dir / "support";
  }

  // Rows of the run: 3 playlists, shards 5 (id 4) and 7 (id 70), the manifest.
  static constexpr std::int64_t kRows = 6;

  // The writes to the row tables (the private records' procedures are not rows).
  std::vector<testing_support::FakeRequest> writes() {
    std::vector<testing_support::FakeRequest> out;
    for (const auto& r : cloud.server().requests())
      if (r.path.rfind("/rest/v1/", 0) == 0 && r.path.rfind("/rest/v1/rpc/", 0) != 0 && r.method != "GET")
        out.push_back(r);
    return out;
  }
  std::string source_of(const std::string& what) const { return identite_source("u-1", std::string(64, 'a'), what); }
  // The revision the journal remembers for the playlist row of `source`.
  std::int64_t remembered(const std::string& source) {
    base::sql::Database db = journal(world);
    const Memos memos = references(db, source_of("collection"));
    const Memo* memo = memos.find(Key{std::string(PLAYLISTS), source, 0});
    return memo ? memo->revision : -1;
  }
  // Gives the account's playlist rows of `sources` the revision `revision`, content unchanged.
  void set_revision(const std::vector<std::string>& sources, int revision) {
    json rows = cloud.rows(std::string(PLAYLISTS));
    for (auto& r : rows)
      if (std::find(sources.begin(), sources.end(), r["source"].get<std::string>()) != sources.end())
        r["revision"] = revision;
    cloud.set_rows(std::string(PLAYLISTS), rows);
  }
  std::size_t journal_entries() {
    base::sql::Database db = journal(world);
    return references(db, identite_source("u-1", std::string(64, 'a'), "collection")).entries.size();
  }
};

TEST_F(Run, FirstRunCreatesEveryRowWithTheManifestLastThenNothingChanges) {
  const SyncReport preview = apercu_collection(*account, world);
  EXPECT_EQ(preview.to_create, kRows);
  EXPECT_EQ(preview.published, 0);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(journal_entries(), 0u);

  const SyncReport first = synchroniser_collection(*account, progress, world);
  EXPECT_EQ(first.to_create, kRows);
  EXPECT_EQ(first.changes, kRows);
  EXPECT_EQ(first.published, kRows);
  EXPECT_EQ(first.finished, true);
  EXPECT_TRUE(first.errors.empty());
  const auto created = writes();
  ASSERT_EQ(created.size(), static_cast<std::size_t>(kRows));
  const json manifest = json::parse(created.back().body);
  EXPECT_EQ(created.back().path, "/rest/v1/index_collections_rekordbox");
  EXPECT_EQ(manifest["nom"], "Collection rekordbox");
  EXPECT_EQ(manifest["noeud"], 0);
  EXPECT_EQ(cloud.rows(std::string(PLAYLISTS)).size(), 3u);
  EXPECT_EQ(journal_entries(), static_cast<std::size_t>(kRows));

  // The rows, then the private records' two steps (the five tracks each have a record),
  // then the closing message.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRows + 3));
  for (std::int64_t i = 0; i < kRows; ++i) {
    EXPECT_EQ(messages[static_cast<std::size_t>(i)]["phase"], "envoi");
    EXPECT_EQ(messages[static_cast<std::size_t>(i)]["fait"], i);
    EXPECT_EQ(messages[static_cast<std::size_t>(i)]["total"], kRows);
  }
  EXPECT_EQ(messages[kRows].dump(),
            R"({"phase":"envoi","fait":0,"total":0,"nom":"Analyse des fiches de la collection"})");
  EXPECT_EQ(messages[kRows + 1].dump(), R"({"phase":"envoi","fait":0,"total":5,"nom":"Tags des fiches privées"})");
  EXPECT_EQ(messages.back().dump(), R"({"phase":"termine","fait":6,"total":6,"nom":""})");

  const SyncReport second = synchroniser_collection(*account, {}, world);
  EXPECT_EQ(second.changes, 0);
  EXPECT_EQ(second.published, 0);
  EXPECT_EQ(second.unchanged, kRows);
  EXPECT_EQ(writes().size(), static_cast<std::size_t>(kRows));
}

// The page reads the report as this text: every key, in this order, with "fichiers_a_lire"
// only once the run reached the private records.
TEST_F(Run, TheReportTextIsExact) {
  const std::string counts = R"("playlists":3,"dossiers":1,"intelligentes":0,"morceaux":5,)"
                             R"("champs_renseignes":{"titre":5,"artiste":0,"genre":0,"bpm":5,"energie":0},)"
                             R"("hors_playlist":2,)";
  EXPECT_EQ(report_json(apercu_collection(*account, world)).dump(),
            "{" + counts +
                R"("modifications":6,"a_creer":6,"a_actualiser":0,"a_retirer":0,"publies":0,"inchanges":0,)"
                R"("conflits":[],"erreurs":[],"avertissements":[],"catalogue_disponible":true,"termine":true,)"
                R"("fiches_a_enrichir":5,"fiches_enrichies":0,"fichiers_a_lire":0})");
  EXPECT_EQ(report_json(synchroniser_collection(*account, {}, world)).dump(),
            "{" + counts +
                R"("modifications":6,"a_creer":6,"a_actualiser":0,"a_retirer":0,"publies":6,"inchanges":0,)"
                R"("conflits":[],"erreurs":[],"avertissements":[],"catalogue_disponible":true,"termine":true,)"
                R"("fiches_a_enrichir":5,"fiches_enrichies":5,"fichiers_a_lire":0})");
  cloud.inject_error(std::string(PLAYLISTS), "GET", 503, "40001");
  const std::string lib = identite_source("u-1", std::string(64, 'a'), "collection");
  EXPECT_EQ(report_json(synchroniser_collection(*account, {}, world)).dump(),
            "{" + counts +
                R"("modifications":0,"a_creer":0,"a_actualiser":0,"a_retirer":0,"publies":0,"inchanges":0,)"
                R"("conflits":[],"erreurs":[{"source":")" + lib +
                R"(","noeud":0,"nom":"Collection rekordbox","raison":"Le serveur Quillmarsh ne répond pas )"
                R"(correctement. Réessaie plus tard."}],"avertissements":[],"catalogue_disponible":true,)"
                R"("termine":false,"fiches_a_enrichir":0,"fiches_enrichies":0})");
}

TEST_F(Run, AnErrorOnRowKStopsTheLoopAndKeepsTheRowsBefore) {
  int posts = 0;
  cloud.before_rest([&](const testing_support::FakeRequest& r) {
    if (r.method == "POST" && ++posts == 3) cloud.inject_error(r.path.substr(9), "POST", 500, "XX000");
  });
  const SyncReport bilan = synchroniser_collection(*account, progress, world);
  ASSERT_EQ(bilan.errors.size(), 1u);
  EXPECT_EQ(bilan.errors[0].name, "Closing");
  EXPECT_EQ(bilan.published, 2);
  EXPECT_EQ(bilan.to_create, 3);  // the failed row was counted
  EXPECT_EQ(bilan.finished, false);
  EXPECT_EQ(journal_entries(), 2u);
  EXPECT_EQ(messages.size(), 3u);  // rows 1 to 3, no closing message
  // The next run takes up where it stopped: the two rows are not written again.
  cloud.before_rest({});
  const SyncReport next = synchroniser_collection(*account, {}, world);
  EXPECT_EQ(next.to_create, kRows - 2);
  EXPECT_EQ(next.unchanged, 2);
  EXPECT_EQ(next.finished, true);
}

TEST_F(Run, AMissingIndexTableLeavesOnlyThePlaylists) {
  for (const std::string& code : {std::string("PGRST205"), std::string("42P01")}) {
    cloud.set_rows(std::string(PLAYLISTS), json::array());
    std::filesystem::remove_all(world.app_support);
    cloud.inject_error(std::string(INDEX), "GET", 404, code);
    const SyncReport bilan = synchroniser_collection(*account, {}, world);
    EXPECT_EQ(bilan.catalogue_available, false) << code;
    ASSERT_EQ(bilan.errors.size(), 1u) << code;
    EXPECT_EQ(bilan.errors[0].name, "Catalogue");
    EXPECT_EQ(bilan.to_create, 3) << code;
    EXPECT_EQ(bilan.finished, false);
  }
  // Any other failure of the index read ends the run with nothing written.
  cloud.set_rows(std::string(PLAYLISTS), json::array());
  cloud.inject_error(std::string(PLAYLISTS), "GET", 503, "40001");
  const std::size_t before = writes().size();
  const SyncReport bilan = synchroniser_collection(*account, {}, world);
  ASSERT_EQ(bilan.errors.size(), 1u);
  EXPECT_EQ(bilan.errors[0].name, "Collection rekordbox");
  EXPECT_EQ(writes().size(), before);
}

// The index table counts as missing for its two codes, or for a 404 that names no code;
// any other refusal of its read ends the run.
TEST_F(Run, TheIndexTableIsMissingOnlyForItsCodesOrABare404) {
  struct Case {
    int status;
    json code;
    bool missing;
  };
  const std::vector<Case> cases = {
      {404, "PGRST205", true}, {404, "42P01", true}, {404, nullptr, true},
      {503, nullptr, false},   {404, "XX000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code.dump());
    cloud.set_rows(std::string(PLAYLISTS), json::array());
    std::filesystem::remove_all(world.app_support);
    cloud.inject_error(std::string(INDEX), "GET", c.status, c.code);
    const SyncReport bilan = synchroniser_collection(*account, {}, world);
    EXPECT_EQ(bilan.catalogue_available, !c.missing);
    ASSERT_EQ(bilan.errors.size(), 1u);
    EXPECT_EQ(bilan.errors[0].name, c.missing ? "Catalogue" : "Collection rekordbox");
    // A library-wide entry names the library and node 0.
    EXPECT_EQ(bilan.errors[0].source, identite_source("u-1", std::string(64, 'a'), "collection"));
    EXPECT_EQ(bilan.errors[0].node, 0);
  }
}

// An account whose read of either row table answers something other than a list ends the
// run before any write, with one library-wide entry that says so.
TEST_F(Run, AnIndexAnswerThatIsNotAListEndsTheRunBeforeAnyWrite) {
  for (const std::string& table : {std::string(PLAYLISTS), std::string(INDEX)}) {
    SCOPED_TRACE(table);
    cloud.set_rows(std::string(PLAYLISTS), json::array());
    std::filesystem::remove_all(world.app_support);
    const std::size_t before = writes().size();
    // A success whose body is an object, not the list of rows.
    cloud.inject_error(table, "GET", 200, "XX000");
    const SyncReport bilan = synchroniser_collection(*account, {}, world);
    EXPECT_EQ(report_json(bilan)["erreurs"].dump(), R"([{"source":")" + source_of("collection") +
                                                        R"(","noeud":0,"nom":"Collection rekordbox","raison":")" +
                                                        std::string(kUnreadableIndex) + R"("}])");
    EXPECT_FALSE(bilan.finished);
    EXPECT_EQ(bilan.changes, 0);
    EXPECT_EQ(writes().size(), before);
  }
}

// A row of the account's index without its node or revision, or with one of another type,
// is an index the run cannot read: the same library-wide entry, and nothing is written.
TEST_F(Run, AnIndexRowThatCannotBeReadEndsTheRunBeforeAnyWrite) {
  ASSERT_TRUE(synchroniser_collection(*account, {}, world).finished);
  const json sound = cloud.rows(std::string(PLAYLISTS));
  ASSERT_FALSE(sound.empty());
  const std::vector<std::pair<std::string, std::function<void(json&)>>> damages = {
      {"no revision", [](json& row) { row.erase("revision"); }},
      {"a revision in words", [](json& row) { row["revision"] = "deux"; }},
      {"no node", [](json& row) { row.erase("noeud"); }},
      {"a node in words", [](json& row) { row["noeud"] = "un"; }},
      {"a source that is a number", [](json& row) { row["source"] = 5; }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    json rows = sound;
    damage(rows[0]);
    cloud.set_rows(std::string(PLAYLISTS), rows);
    const std::size_t before = writes().size();
    const SyncReport bilan = synchroniser_collection(*account, {}, world);
    EXPECT_EQ(report_json(bilan)["erreurs"].dump(), R"([{"source":")" + source_of("collection") +
                                                        R"(","noeud":0,"nom":"Collection rekordbox","raison":")" +
                                                        std::string(kUnreadableIndex) + R"("}])");
    EXPECT_FALSE(bilan.finished);
    EXPECT_EQ(writes().size(), before);
  }
}

// The account's index comes in pages of 200 rows: a full page is followed by the next one,
// so playlist rows after the 200th are still known and the run writes nothing for them.
TEST_F(Run, AnIndexOfManyPagesIsReadWhole) {
  ASSERT_TRUE(synchroniser_collection(*account, {}, world).finished);
  const json own = cloud.rows(std::string(PLAYLISTS));
  ASSERT_EQ(own.size(), 3u);
  const struct {
    std::size_t rows;
    std::vector<std::string> offsets;
  } cases[] = {{200, {"0", "200"}}, {201, {"0", "200"}}, {400, {"0", "200", "400"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    // Rows of other playlists of the library first, this Mac's three last.
    json rows = json::array();
    for (std::size_t i = 0; rows.size() + own.size() < c.rows; ++i) {
      json other = own[0];
      other["source"] = "autre-" + std::to_string(i);
      rows.push_back(std::move(other));
    }
    for (const auto& row : own) rows.push_back(row);
    cloud.set_rows(std::string(PLAYLISTS), rows);
    const std::size_t seen = cloud.server().requests().size();
    const std::size_t before = writes().size();
    const SyncReport bilan = synchroniser_collection(*account, {}, world);
    EXPECT_TRUE(bilan.conflicts.empty()) << report_json(bilan).dump();
    EXPECT_TRUE(bilan.errors.empty());
    EXPECT_EQ(bilan.unchanged, kRows);
    EXPECT_EQ(writes().size(), before);
    std::vector<std::string> offsets;
    const auto requests = cloud.server().requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.method != "GET" || r.path != "/rest/v1/" + std::string(PLAYLISTS) || r.params.count("offset") == 0) continue;
      if (r.params.find("select")->second != "source,noeud,revision") continue;
      EXPECT_EQ(r.params.find("limit")->second, "200");
      offsets.push_back(r.params.find("offset")->second);
    }
    EXPECT_EQ(offsets, c.offsets);
  }
}

// A row the phone changed, read back without its content's members or with a revision in
// words, is an error of that row: the run stops there, nothing is written for it.
TEST_F(Run, AChangedRowThatCannotBeReadIsAnErrorOfThatRow) {
  ASSERT_TRUE(synchroniser_collection(*account, {}, world).finished);
  const json sound = cloud.rows(std::string(PLAYLISTS));
  std::size_t closing = sound.size();
  for (std::size_t i = 0; i < sound.size(); ++i)
    if (sound[i]["nom"] == "Closing") closing = i;
  ASSERT_LT(closing, sound.size());
  const std::vector<std::pair<std::string, std::function<void(json&)>>> damages = {
      {"no tracks", [](json& row) { row.erase("morceaux"); }},
      {"no name", [](json& row) { row.erase("nom"); }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    json rows = sound;
    rows[closing]["revision"] = 2;
    damage(rows[closing]);
    cloud.set_rows(std::string(PLAYLISTS), rows);
    const std::size_t before = writes().size();
    const SyncReport bilan = synchroniser_collection(*account, {}, world);
    ASSERT_EQ(bilan.errors.size(), 1u);
    EXPECT_EQ(bilan.errors[0].source, sound[closing]["source"].get<std::string>());
    EXPECT_EQ(bilan.errors[0].reason, kUnreadableIndex);
    EXPECT_FALSE(bilan.finished);
    EXPECT_EQ(writes().size(), before);
  }
}

// A system failure while the account's revisions are read is the same library-wide entry,
// with the failure's own text, and nothing is written.
TEST_F(Run, ASystemFailureReadingTheRevisionsEndsTheRunBeforeAnyWrite) {
  compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 5};
  bool cut = false;
  compte::CompteOptions options;
  options.trousseau = std::make_shared<compte::MemoryTrousseau>();
  options.http = [settings, &cut](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                                  const std::optional<std::string>& j) {
    if (cut && m == "GET" && p.rfind("/rest/v1/", 0) == 0) throw std::system_error(ECONNRESET, std::generic_category(), "lecture");
    return compte::http_request(settings, m, p, b, j);
  };
  options.appareil_id = std::string(64, 'a');
  compte::Compte cut_account(options);
  cut_account.connecter_mot_de_passe("dj@example.com", "pw");
  cut = true;
  const SyncReport bilan = synchroniser_collection(cut_account, {}, world);
  EXPECT_EQ(report_json(bilan)["erreurs"].dump(),
            R"([{"source":")" + source_of("collection") + R"(","noeud":0,"nom":"Collection rekordbox","raison":")" +
                std::system_error(ECONNRESET, std::generic_category(), "lecture").what() + R"("}])");
  EXPECT_FALSE(bilan.finished);
  EXPECT_TRUE(writes().empty());
}

// A playlist gone from the collection is withdrawn from the account once, under its own
// source and node; the next run leaves it alone.
TEST_F(Run, APlaylistGoneFromTheCollectionIsWithdrawnOnce) {
  ASSERT_TRUE(synchroniser_collection(*account, {}, world).finished);
  rb::LibraryBuilder b(dir / "rb-sans-closing");
  for (const char* id : {"1", "2", "3", "4", "70"}) b.add_track({.id = id, .title = std::string("T") + id});
  b.add_playlist({.id = "10", .name = "Club", .attribute = 1, .seq = 1});
  b.add_playlist({.id = "11", .name = "Warm-up", .parent_id = "10", .seq = 1});
  b.add_playlist({.id = "12", .name = "Peak", .parent_id = "10", .seq = 2});
  b.add_entry({.playlist_id = "11", .content_id = "1"});
  b.add_entry({.playlist_id = "12", .content_id = "2"});
  world.rekordbox_db = b.write();
  const std::size_t before = writes().size();

  const SyncReport gone = synchroniser_collection(*account, {}, world);
  EXPECT_EQ(gone.to_withdraw, 1);
  EXPECT_TRUE(gone.finished);
  const std::string closing = "source=eq." + identite_source("u-1", std::string(64, 'a'), "13") + "&noeud=eq.";
  std::size_t withdrawals = 0;
  const auto after = writes();
  for (std::size_t i = before; i < after.size(); ++i)
    if (after[i].method == "PATCH" && after[i].path == "/rest/v1/" + std::string(PLAYLISTS) &&
        after[i].query.rfind(closing, 0) == 0)
      ++withdrawals;
  EXPECT_EQ(withdrawals, 1u);

  const SyncReport again = synchroniser_collection(*account, {}, world);
  EXPECT_EQ(again.to_withdraw, 0);
  EXPECT_EQ(again.changes, 0);
}

TEST_F(Run, ChangesMadeElsewhereAreConflictsNotOverwrites) {
  synchroniser_collection(*account, {}, world);
  // The phone renamed "Closing": a conflict until the Mac has taken it in.
  json rows = cloud.rows(std::string(PLAYLISTS));
  for (auto& r : rows)
    if (r["nom"] == "Closing") {
      r["nom"] = "Closing (téléphone)";
      r["revision"] = 2;
    }
  cloud.set_rows(std::string(PLAYLISTS), rows);
  const SyncReport bilan = synchroniser_collection(*account, {}, world);
  ASSERT_EQ(bilan.conflicts.size(), 1u);
  EXPECT_EQ(bilan.conflicts[0].reason, "Des modifications du téléphone ou du web attendent sur l'ordinateur.");
  EXPECT_EQ(bilan.finished, false);
  EXPECT_EQ(bilan.published, 0);

  // Another writer acts between the Mac's decision and its guarded update.
  {
    base::sql::Database db = journal(world);
    db.run("UPDATE etat SET empreinte='autre' WHERE nom='Peak'");
  }
  cloud.before_rest([&](const testing_support::FakeRequest& r) {
    if (r.method != "PATCH") return;
    json current = cloud.rows(std::string(PLAYLISTS));
    for (auto& row : current)
      if (row["nom"] == "Peak") {
        row["nom"] = "Peak (web)";
        row["revision"] = row["revision"].get<int>() + 1;
      }
    cloud.set_rows(std::string(PLAYLISTS), current);
  });
  const SyncReport raced = synchroniser_collection(*account, {}, world);
  std::vector<std::string> reasons;
  for (const auto& c : raced.conflicts) reasons.push_back(c.reason);
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "Une autre modification a précédé cet envoi. Relis le compte."),
            reasons.end());
  for (const auto& r : cloud.rows(std::string(PLAYLISTS)))
    if (r["source"] == identite_source("u-1", std::string(64, 'a'), "12")) {
      EXPECT_EQ(r["nom"], "Peak (web)");
    }
}

TEST_F(Run, LockSignInAndPrivateRecordFailures) {
  {
    const auto held = take_lock();
    try {
      synchroniser_collection(*account, {}, world);
      ADD_FAILURE();
    } catch (const SyncError& e) {
      EXPECT_EQ(e.what(), std::string(kBusy));
    }
    EXPECT_EQ(apercu_collection(*account, world).to_create, kRows);
  }
  // A run that fails leaves the lock free.
  World missing = world;
  missing.rekordbox_db = dir / "absent" / "master.db";
  EXPECT_THROW(synchroniser_collection(*account, {}, missing), rekordbox::RekordboxUnavailable);
  EXPECT_TRUE(lock().try_lock());
  lock().unlock();

  struct Case {
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"40001", "Une fiche a changé de version. Relis les modifications du compte puis synchronise à nouveau."},
      {"42883", "Le serveur doit être mis à jour pour recevoir les tags privés."},
      {"P0002", ""},
  };
  for (const auto& c : cases) {
    cloud.rpc("pub_tags_prives_rekordbox", [&](const json&) {
      return testing_support::FakeResponse{400, json{{"code", c.code}, {"message", "refus"}}.dump()};
    });
    World with_records = world;
    with_records.publish_records = [](base::sql::Database&, const Caller& appeler, const std::string& lib, const Revisions&,
                                     const std::vector<fiches_mobiles::PendingRecord>&, const std::vector<std::string>&,
                                     SyncReport&, const Progress&) {
      appeler("POST", "/rest/v1/rpc/pub_tags_prives_rekordbox", ordered_json{{"p_bibliotheque", lib}});
    };
    const SyncReport bilan = synchroniser_collection(*account, {}, with_records);
    ASSERT_EQ(bilan.errors.size(), 1u) << c.code;
    EXPECT_EQ(bilan.errors[0].name, "Fiches privées");
    EXPECT_EQ(bilan.finished, false);
    if (c.code == "P0002") {
      // Any other code keeps the service's own message.
      EXPECT_NE(bilan.errors[0].reason, cases[0].text);
      EXPECT_NE(bilan.errors[0].reason, cases[1].text);
    } else {
      EXPECT_EQ(bilan.errors[0].reason, c.text) << c.code;
    }
  }

  account->deconnecter();
  try {
    apercu_collection(*account, world);
    ADD_FAILURE();
  } catch (const compte::CompteErreur& e) {
    EXPECT_STREQ(e.what(), "Connecte-toi à ton compte Quillmarsh.");
  }
}

// An account row that another writer moved to a later revision with the content the Mac
// already has is adopted: the journal and the playlist's shared playlist XML take the
// account's revision, and nothing is written to the account.
TEST_F(Run, AnAdoptedRowTakesTheAccountsRevision) {
  ASSERT_TRUE(synchroniser_collection(*account, {}, world).finished);
  const std::string peak = source_of("12");
  set_revision({peak}, 4);
  const std::size_t before = writes().size();
  // The dry run decides the same and records nothing.
  EXPECT_EQ(apercu_collection(*account, world).unchanged, kRows);
  EXPECT_EQ(remembered(peak), 1);
  EXPECT_EQ(playlist_mobile::revision_of_copy(base_path(world, peak)), 1);
  const SyncReport bilan = synchroniser_collection(*account, {}, world);
  EXPECT_TRUE(bilan.finished);
  EXPECT_EQ(bilan.changes, 0);
  EXPECT_EQ(bilan.unchanged, kRows);
  EXPECT_EQ(writes().size(), before);
  EXPECT_EQ(remembered(peak), 4);
  EXPECT_EQ(playlist_mobile::revision_of_copy(base_path(world, peak)), 4);
  EXPECT_EQ(remembered(source_of("11")), 1);
}

// An unchanged playlist whose shared playlist XML is missing, or was written for another
// revision than the account's, has that file written again at the account's revision; a
// right one is left as it is.
TEST_F(Run, AnUnchangedPlaylistHasItsSharedCopyWrittenAgainAtTheAccountsRevision) {
  ASSERT_TRUE(synchroniser_collection(*account, {}, world).finished);
  const std::string warm_up = source_of("11"), peak = source_of("12"), closing = source_of("13");
  // The account and the journal are at revision 3 for two playlists whose copies are not.
  set_revision({warm_up, closing}, 3);
  {
    base::sql::Database db = journal(world);
    db.run("UPDATE etat SET revision=3 WHERE nom IN ('Warm-up','Closing')");
  }
  std::filesystem::remove(base_path(world, warm_up));
  const std::string peak_copy = testing_support::read_file(base_path(world, peak));
  testing_support::write_file(base_path(world, peak), peak_copy + "<!-- kept -->");
  const std::size_t before = writes().size();
  const SyncReport bilan = synchroniser_collection(*account, {}, world);
  EXPECT_TRUE(bilan.finished);
  EXPECT_EQ(bilan.changes, 0);
  EXPECT_EQ(bilan.unchanged, kRows);
  EXPECT_EQ(writes().size(), before);
  for (const std::string& source : {warm_up, closing}) {
    ASSERT_TRUE(std::filesystem::exists(base_path(world, source))) << source;
    EXPECT_EQ(playlist_mobile::revision_of_copy(base_path(world, source)), 3) << source;
    EXPECT_EQ(remembered(source), 3) << source;
  }
  EXPECT_EQ(testing_support::read_file(base_path(world, peak)), peak_copy + "<!-- kept -->");
}

// Whatever fails in the private records' sending (a value, the account, the system, the
// database) is one entry of the whole library in the report, node 0, under "Fiches
// privées", with the failure's own text.
TEST_F(Run, APrivateRecordFailureIsOneEntryOfTheLibrary) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a value", [] { throw std::invalid_argument("Fiche invalide"); }, "Fiche invalide"},
      {"the account", [] { throw compte::CompteErreur("Le serveur refuse la fiche."); }, "Le serveur refuse la fiche."},
      {"the system", [] { throw std::system_error(EIO, std::generic_category(), "envoi"); },
       std::system_error(EIO, std::generic_category(), "envoi").what()},
      {"the database", [] { throw base::sql::Error(10, 10, "disk I/O error"); }, "disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World failing = world;
    failing.publish_records = [&c](base::sql::Database&, const Caller&, const std::string&, const Revisions&,
                                   const std::vector<fiches_mobiles::PendingRecord>&, const std::vector<std::string>&,
                                   SyncReport&, const Progress&) { c.fail(); };
    const SyncReport bilan = synchroniser_collection(*account, {}, failing);
    EXPECT_FALSE(bilan.finished);
    EXPECT_EQ(report_json(bilan)["erreurs"].dump(), R"([{"source":")" + source_of("collection") +
                                                        R"(","noeud":0,"nom":"Fiches privées","raison":")" + c.reason +
                                                        R"("}])");
  }
}

// The sign-in check comes before any request: a keychain whose user id is empty is a
// signed-out Mac, one with a user id but no session asks to reconnect, and a session
// asked for another user than the keychain's is refused.
TEST_F(Run, TheSignInIsCheckedBeforeAnyRequest) {
  const struct {
    const char* name;
    std::optional<std::string> uid;
    std::string error;
  } cases[] = {
      {"an empty user id", std::string(), "Connecte-toi à ton compte Quillmarsh."},
      {"a user id without a session", std::string("u-1"), std::string(kReconnect)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = std::make_shared<compte::MemoryTrousseau>();
    keys->ecrire(compte::kUidItem, c.uid);
    compte::CompteOptions options;
    options.trousseau = keys;
    options.http = [](const std::string&, const std::string&, const std::optional<ordered_json>&,
                      const std::optional<std::string>&) -> json {
      ADD_FAILURE() << "a request was sent";
      return json::array();
    };
    options.appareil_id = std::string(64, 'a');
    compte::Compte signed_out(options);
    try {
      apercu_collection(signed_out, world);
      ADD_FAILURE() << "the run went on";
    } catch (const compte::CompteErreur& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  try {
    session(*account, "u-autre");
    ADD_FAILURE() << "a session for another user";
  } catch (const compte::CompteErreur& e) {
    EXPECT_EQ(e.what(), std::string(kReconnect));
  }
  EXPECT_NO_THROW(session(*account, "u-1"));
}

// A collection that reads empty where rows were published is taken for a library that
// failed to read: one conflict, nothing written. A first run of an empty collection, or a
// collection left with its tracks and no playlist, is published as it is.
TEST_F(Run, AnEmptyCollectionAfterAPublicationKeepsTheLastShare) {
  World empty = world;
  empty.rekordbox_db = rb::LibraryBuilder(dir / "vide").write();
  const SyncReport first_empty = synchroniser_collection(*account, {}, empty);
  EXPECT_TRUE(first_empty.conflicts.empty());
  EXPECT_TRUE(first_empty.finished);
  EXPECT_GT(first_empty.published, 0);
  cloud.set_rows(std::string(PLAYLISTS), json::array());
  cloud.set_rows(std::string(INDEX), json::array());
  std::filesystem::remove_all(world.app_support);

  ASSERT_TRUE(synchroniser_collection(*account, {}, world).finished);
  std::size_t before = writes().size();
  const SyncReport kept = synchroniser_collection(*account, {}, empty);
  EXPECT_EQ(report_json(kept)["conflits"].dump(),
            R"([{"source":")" + source_of("collection") +
                R"(","noeud":0,"nom":"Collection rekordbox","raison":"La collection locale est vide. Le dernier partage est conservé."}])");
  EXPECT_FALSE(kept.finished);
  EXPECT_EQ(writes().size(), before);

  rb::LibraryBuilder tracks_only(dir / "morceaux");
  for (const char* id : {"1", "2", "3", "4", "70"}) tracks_only.add_track({.id = id, .title = std::string("T") + id});
  World no_playlist = world;
  no_playlist.rekordbox_db = tracks_only.write();
  const SyncReport withdrawn = synchroniser_collection(*account, {}, no_playlist);
  EXPECT_TRUE(withdrawn.conflicts.empty()) << report_json(withdrawn).dump();
  EXPECT_EQ(withdrawn.to_withdraw, 3);
  EXPECT_TRUE(withdrawn.finished);
}

}  // namespace
}  // namespace tessera::collection_mobile
