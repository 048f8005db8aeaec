// A batch after another program changed the library since the last verified batch: only
// the pages that differ from the record are proven, against the reference (the very file
// the last verification checked), and the verdict is the whole check's. A damage made
// outside any batch is refused before anything is written, in the words the whole check
// gives; a legitimate change passes and leaves its tables proven for the next batch.
#include <gtest/gtest.h>

#include <fstream>

#include "page_damage.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbverified.hpp"

namespace {

using namespace batch_testing;
namespace rbverified = tessera::rbverified;
namespace rbwrite = tessera::rbwrite;

constexpr const char* kNotVerified = "La sauvegarde de la base n'a pas pu être vérifiée : rien n'a été modifié.";
constexpr const char* kUnsound = "La base n'est plus saine. La sauvegarde a été remise en place : rien n'est modifié.";

std::uint32_t library_page_size(const BatchLibrary& lib) {
  auto db = lib.open();
  return static_cast<std::uint32_t>(std::get<std::int64_t>(*db.scalar("PRAGMA page_size")));
}

rbbatch::Plan retitle_one(const std::string& title) {
  return [title](rbtx::Tx& tx) {
    tx.update("djmdContent", std::string("1"), row({{"Title", base::sql::Value(title)}}));
    rbbatch::Outcome outcome;
    outcome.report["changes"] = 1;
    return outcome;
  };
}
rbbatch::Plan reorder_one() {
  return [](rbtx::Tx& tx) {
    tx.update("djmdPlaylist", std::string("11"), row({{"Seq", base::sql::Value(std::int64_t{7})}}));
    rbbatch::Outcome outcome;
    outcome.report["changes"] = 1;
    return outcome;
  };
}

// What rekordbox does when the DJ edits a track: one row and the change counter, through
// an ordinary connection, the file then closed clean.
void other_program_edits(const BatchLibrary& lib, const std::string& title) {
  {
    auto db = lib.open();
    db.exec("BEGIN");
    db.run("UPDATE djmdContent SET Title = ? WHERE ID = '3'", {base::sql::Value(title)});
    db.run("UPDATE agentRegistry SET int_1 = int_1 + 1 WHERE registry_id = 'localUpdateCount'");
    db.exec("COMMIT");
  }
  rbwrite::settle(lib.db());
  ASSERT_TRUE(rbwrite::side_files(lib.db()).empty());
}

// Changes `count` bytes of `file` at `at`.
void damage_bytes(const fs::path& file, std::uint64_t at, std::size_t count) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t i = 0; i < count; ++i) {
    f.seekg(static_cast<std::streamoff>(at + i));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at + i));
    f.put(static_cast<char>(c ^ 0x5a));
  }
}

class SinceAVerifiedBatch : public ::testing::Test {
 protected:
  SinceAVerifiedBatch() {
    lib_.write();
    rbbatch::run(rbbatch::kKindTracks, retitle_one("Premier"), lib_.db(), lib_.backups, lib_.options());
    identity_ = rbwrite::library_identity(lib_.db());
  }
  // The refusal of a batch on the library as it stands ("" when it passed), and whether it
  // left the library's bytes and the journal folder as it found them.
  struct Outcome {
    std::string refusal;
    bool untouched = false;
    bool no_journal = false;
  };
  Outcome batch(const rbbatch::Plan& plan) {
    const std::string before = sha256_of(lib_.db());
    const auto journals = lib_.journal_names();
    Outcome out;
    try {
      rbbatch::run(rbbatch::kKindTracks, plan, lib_.db(), lib_.backups, lib_.options());
    } catch (const rbbatch::WriteRefused& e) {
      out.refusal = e.what();
    } catch (const rbbatch::Unverified& e) {
      out.refusal = e.what();
    }
    out.untouched = sha256_of(lib_.db()) == before;
    out.no_journal = lib_.journal_names() == journals;
    return out;
  }
  // The same batch on the same bytes with no record and no reference: what the whole
  // check says. The record and the reference are put back afterwards.
  Outcome batch_without_record(const rbbatch::Plan& plan, const std::string& damaged) {
    const fs::path record = rbverified::record_file(lib_.backups);
    const fs::path reference = rbverified::reference_file(lib_.backups);
    const std::string kept_record = testing_support::read_file(record);
    const std::string kept_reference = testing_support::read_file(reference);
    fs::remove(record);
    fs::remove(reference);
    base::fsutil::write_atomically(lib_.db(), damaged);
    Outcome out = batch(plan);
    base::fsutil::write_atomically(record, kept_record);
    base::fsutil::write_atomically(reference, kept_reference);
    return out;
  }
  std::optional<rbverified::Record> record() { return rbverified::load_record(lib_.backups, identity_); }

  BatchLibrary lib_;
  rbwrite::Identity identity_;
};

TEST_F(SinceAVerifiedBatch, LeavesTheCheckedFileAsTheReferenceAndItsTablesProven) {
  EXPECT_TRUE(rbverified::same_bytes(rbverified::reference_file(lib_.backups), lib_.db()));
  const auto kept = record();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->standing.library_read);
  // The tables the batch wrote: the track and the change counter.
  EXPECT_EQ(kept->standing.proven, (std::set<std::string>{"agentRegistry", "djmdContent"}));

  // The next batch finds the library as the reference holds it: the reference becomes its
  // backup, and the file it checked the new reference.
  const std::string before = sha256_of(lib_.db());
  fs::permissions(lib_.db(), fs::perms(0640), fs::perm_options::replace);
  const auto result = rbbatch::run(rbbatch::kKindPlaylists, reorder_one(), lib_.db(), lib_.backups, lib_.options());
  const fs::path saved = result.at("sauvegarde").get<std::string>() / fs::path("master.db");
  EXPECT_EQ(sha256_of(saved), before);
  // With the live file's permission bits, as a clone of it has them.
  EXPECT_EQ(fs::status(saved).permissions(), fs::perms(0640));
  EXPECT_TRUE(rbverified::same_bytes(rbverified::reference_file(lib_.backups), lib_.db()));
  EXPECT_FALSE(fs::exists(rbverified::provisional_reference(lib_.backups)));
  EXPECT_EQ(record()->standing.proven, (std::set<std::string>{"agentRegistry", "djmdContent", "djmdPlaylist"}));
}

TEST_F(SinceAVerifiedBatch, AnotherProgramsEditIsProvenAndTheBatchPasses) {
  other_program_edits(lib_, "Changé dans rekordbox");
  const std::string edited = sha256_of(lib_.db());
  const auto result =
      rbbatch::run(rbbatch::kKindTracks, retitle_one("Deuxième"), lib_.db(), lib_.backups, lib_.options());
  // The backup holds the edited library, not the reference of the batch before.
  EXPECT_EQ(sha256_of(result.at("sauvegarde").get<std::string>() / fs::path("master.db")), edited);
  EXPECT_EQ(lib_.cell("djmdContent", "1", "Title"), text("Deuxième"));
  EXPECT_EQ(lib_.cell("djmdContent", "3", "Title"), text("Changé dans rekordbox"));
  const auto kept = record();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pages, rbverified::digest_pages(lib_.db(), library_page_size(lib_)));
  EXPECT_TRUE(kept->standing.library_read);
  EXPECT_EQ(kept->standing.proven, (std::set<std::string>{"agentRegistry", "djmdContent"}));
  EXPECT_TRUE(rbverified::same_bytes(rbverified::reference_file(lib_.backups), lib_.db()));
}

// Three pages damaged by 16 bytes each, outside any batch: refused before anything is
// written, word for word as the whole check refuses them, with the record alone, after
// another program's edit, and with neither record nor reference.
TEST_F(SinceAVerifiedBatch, ThreePagesDamagedOutsideABatchAreRefusedBeforeAnythingIsWritten) {
  const std::uint32_t page_size = library_page_size(lib_);
  const auto pages = fs::file_size(lib_.db()) / page_size;
  ASSERT_GE(pages, 6u);
  for (const bool edited_since : {false, true}) {
    SCOPED_TRACE(edited_since ? "after another program's edit" : "right after the verified batch");
    const std::string sound = testing_support::read_file(lib_.db());
    if (edited_since) other_program_edits(lib_, "Changé");
    for (const std::uint64_t page : {std::uint64_t{2}, pages / 2, pages - 1}) {
      damage_bytes(lib_.db(), page * page_size + page_size / 3, 16);
    }
    const std::string damaged = testing_support::read_file(lib_.db());
    const Outcome with_record = batch(retitle_one("Jamais"));
    EXPECT_FALSE(with_record.refusal.empty());
    EXPECT_TRUE(with_record.untouched);
    EXPECT_TRUE(with_record.no_journal);
    const Outcome without = batch_without_record(retitle_one("Jamais"), damaged);
    EXPECT_EQ(with_record.refusal, without.refusal);
    EXPECT_TRUE(without.untouched);
    base::fsutil::write_atomically(lib_.db(), sound);
  }
  // Sound again, the record's bytes: the batch passes.
  EXPECT_EQ(batch(retitle_one("Encore")).refusal, "");
}

// Damage that decrypts well and breaks the structure or an index, made by another program
// between two batches: refused as the whole check refuses it, before anything is written
// for the backup's own checks, by the verification for an index of a table the batch
// writes; an index fault in a table the batch leaves alone is not the batch's.
TEST_F(SinceAVerifiedBatch, DamageThatDecryptsIsJudgedAsTheWholeCheckJudgesIt) {
  struct Case {
    const char* what;
    std::function<void(base::sql::Database&)> damage;
    bool writes_playlists;  // the batch writes djmdPlaylist, else djmdContent
    const char* refusal;
    bool untouched;
  } cases[] = {
      {"a page of the track table also on the freelist",
       [](base::sql::Database& db) { page_damage::free_a_used_page(db, "djmdContent"); }, false, kNotVerified, true},
      {"a freelist one page longer in the header", [](base::sql::Database& db) { page_damage::miscount_freelist(db); },
       false, kNotVerified, true},
      {"the schema's page miscounting its fragments",
       [](base::sql::Database& db) { page_damage::miscount_schema_fragments(db); }, false, kNotVerified, true},
      {"a page of the track table miscounting its fragments",
       [](base::sql::Database& db) { page_damage::miscount_fragments(db, "djmdContent"); }, false, kNotVerified, true},
      {"an index of a proven table pointing at another row, that table written",
       [](base::sql::Database& db) { page_damage::mismatch_index(db, "djmd_content__u_u_i_d"); }, false, kUnsound,
       true},
      {"an index of an unproven table pointing at another row, that table written",
       [](base::sql::Database& db) { page_damage::mismatch_index(db, "djmd_playlist__seq"); }, true, kUnsound, true},
      {"an index of an unproven table pointing at another row, another table written",
       [](base::sql::Database& db) { page_damage::mismatch_index(db, "djmd_playlist__seq"); }, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sound = testing_support::read_file(lib_.db());
    {
      auto db = lib_.open();
      c.damage(db);
    }
    rbwrite::settle(lib_.db());
    const std::string damaged = testing_support::read_file(lib_.db());
    const auto plan = c.writes_playlists ? reorder_one() : retitle_one("Suite");
    const Outcome with_record = batch(plan);
    EXPECT_EQ(with_record.refusal, c.refusal);
    EXPECT_EQ(with_record.untouched, c.untouched);
    const Outcome without = batch_without_record(plan, damaged);
    EXPECT_EQ(without.refusal, with_record.refusal);
    base::fsutil::write_atomically(lib_.db(), sound);
    // The next case starts from a verified state again.
    rbbatch::run(rbbatch::kKindTracks, retitle_one(std::string("Remis ") + c.what), lib_.db(), lib_.backups,
                 lib_.options());
  }
}

// What the pages another program changed leave known, told from the record and its
// reference: the record's tables no changed page touches stay proven, a changed one again
// when its indexes follow its rows, and the library counts as read only while every table
// changed since is proven; a table no batch proved, once changed, has the library read
// again. A page of a proven table that is also on the freelist proves nothing.
TEST_F(SinceAVerifiedBatch, TheLibraryStaysReadOnlyWhileEveryTableChangedSinceIsProven) {
  const auto recorded = record();
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->standing, (rbverified::Standing{true, {"agentRegistry", "djmdContent"}}));
  const std::string sound = testing_support::read_file(lib_.db());
  const auto standing_now = [this] {
    testing_support::TempDir scratch;
    const fs::path copy = scratch.path() / "master.db";
    fs::copy_file(lib_.db(), copy);
    const auto open_copy = [&copy] { return rbwrite::open_database(copy, rbwrite::OpenAs::kImmutable); };
    return rbverified::differing_pages_sound(lib_.backups, open_copy, identity_,
                                             rbverified::digest_pages(copy, library_page_size(lib_)), 2);
  };
  EXPECT_EQ(standing_now(), recorded->standing);
  // rekordbox edits a track: the tables it changed were proven, and stay so.
  other_program_edits(lib_, "Changé dans rekordbox");
  EXPECT_EQ(standing_now(), (rbverified::Standing{true, {"agentRegistry", "djmdContent"}}));
  // It renames a playlist too, in a table no batch proved.
  {
    auto db = lib_.open();
    db.exec("UPDATE djmdPlaylist SET Name = 'Renommée' WHERE ID = '11'");
  }
  rbwrite::settle(lib_.db());
  EXPECT_EQ(standing_now(), (rbverified::Standing{false, {"agentRegistry", "djmdContent"}}));

  base::fsutil::write_atomically(lib_.db(), sound);
  {
    auto db = lib_.open();
    page_damage::free_a_used_page(db, "djmdContent");
  }
  rbwrite::settle(lib_.db());
  EXPECT_EQ(standing_now(), std::nullopt);
}

// A page that another program takes off the freelist without using it: the schema's check
// and those of the tables it wrote (none) pass it, the page accounting and the whole check
// do not. Nothing is proven from the record, and the batch is refused before anything is
// written, in the whole check's words.
TEST_F(SinceAVerifiedBatch, APageNoLongerListedAsFreeIsRefusedAsTheWholeCheckRefusesIt) {
  {
    auto db = lib_.open();
    db.exec("BEGIN");
    for (int i = 0; i < 60; ++i) {
      db.run("INSERT INTO djmdContent (ID, Title, Commnt, UUID, created_at, updated_at) VALUES (?, 'Passé', ?, ?, "
             "'2025-01-01 00:00:00', '2025-01-01 00:00:00')",
             {base::sql::Value("8" + std::to_string(1000 + i)), base::sql::Value(std::string(1500, 'p')),
              base::sql::Value("passe-" + std::to_string(i))});
    }
    db.exec("COMMIT");
    db.exec("DELETE FROM djmdContent WHERE ID LIKE '8%'");
  }
  rbwrite::settle(lib_.db());
  // Verified with its free pages: the reference has them on its freelist.
  ASSERT_EQ(batch(retitle_one("Avec des pages libres")).refusal, "");
  {
    auto db = lib_.open();
    page_damage::orphan_a_free_page(db);
  }
  rbwrite::settle(lib_.db());
  const std::string damaged = testing_support::read_file(lib_.db());
  {
    testing_support::TempDir scratch;
    const fs::path copy = scratch.path() / "master.db";
    fs::copy_file(lib_.db(), copy);
    const auto open_copy = [&copy] { return rbwrite::open_database(copy, rbwrite::OpenAs::kImmutable); };
    ASSERT_EQ(open_copy().query("PRAGMA quick_check(sqlite_master)"),
              (std::vector<std::vector<base::sql::Value>>{{base::sql::Value(std::string("ok"))}}));
    EXPECT_EQ(rbverified::differing_pages_sound(lib_.backups, open_copy, identity_,
                                                rbverified::digest_pages(copy, library_page_size(lib_)), 2),
              std::nullopt);
  }
  const Outcome with_record = batch(retitle_one("Jamais"));
  EXPECT_EQ(with_record.refusal, kNotVerified);
  EXPECT_TRUE(with_record.untouched);
  EXPECT_TRUE(with_record.no_journal);
  EXPECT_EQ(batch_without_record(retitle_one("Jamais"), damaged).refusal, with_record.refusal);
}

// A reference that no longer holds the recorded bytes is not used: the whole check judges
// the backup, and the batch still passes on a sound library.
TEST_F(SinceAVerifiedBatch, TablesAnotherProgramsEditLeftAloneStayProven) {
  rbbatch::run(rbbatch::kKindPlaylists, reorder_one(), lib_.db(), lib_.backups, lib_.options());
  ASSERT_EQ(record()->standing.proven.count("djmdPlaylist"), 1u);
  other_program_edits(lib_, "Changé");
  rbbatch::run(rbbatch::kKindTracks, retitle_one("Troisième"), lib_.db(), lib_.backups, lib_.options());
  // The pages the edit changed were proven against the reference: the playlists, which
  // neither the edit nor this batch touched, keep the proof the batch before gave them.
  EXPECT_EQ(record()->standing.proven, (std::set<std::string>{"agentRegistry", "djmdContent", "djmdPlaylist"}));
}

TEST_F(SinceAVerifiedBatch, AReferenceOtherThanTheRecordIsNotUsed) {
  rbbatch::run(rbbatch::kKindPlaylists, reorder_one(), lib_.db(), lib_.backups, lib_.options());
  ASSERT_EQ(record()->standing.proven.count("djmdPlaylist"), 1u);
  const fs::path reference = rbverified::reference_file(lib_.backups);
  damage_bytes(reference, fs::file_size(reference) / 2, 1);
  other_program_edits(lib_, "Changé");
  const std::string edited = sha256_of(lib_.db());
  const auto result =
      rbbatch::run(rbbatch::kKindTracks, retitle_one("Troisième"), lib_.db(), lib_.backups, lib_.options());
  EXPECT_EQ(sha256_of(result.at("sauvegarde").get<std::string>() / fs::path("master.db")), edited);
  EXPECT_TRUE(rbverified::same_bytes(reference, lib_.db()));
  // Nothing was proven from the backup, the playlists the batch before proved included:
  // only what this batch wrote is.
  EXPECT_EQ(record()->standing.proven, (std::set<std::string>{"agentRegistry", "djmdContent"}));
}

// Another program that grows the library (tracks added), frees pages in it (those tracks
// removed) or shrinks it (then VACUUM): each such library passes as the whole check passes
// it, and the same library with the last page damaged outside any batch is refused in the
// whole check's words before anything is written.
TEST_F(SinceAVerifiedBatch, AFileGrownFreedOrShrunkByAnotherProgramIsJudgedAsTheWholeCheckJudgesIt) {
  const auto add_tracks = [](base::sql::Database& db) {
    db.exec("BEGIN");
    for (int i = 0; i < 120; ++i) {
      db.run("INSERT INTO djmdContent (ID, Title, Commnt, UUID, created_at, updated_at) VALUES (?, ?, ?, ?, "
             "'2025-01-01 00:00:00', '2025-01-01 00:00:00')",
             {base::sql::Value("9" + std::to_string(1000 + i)), base::sql::Value("Ajouté " + std::to_string(i)),
              base::sql::Value(std::string(1500, static_cast<char>('a' + i % 26))),
              base::sql::Value("uuid-" + std::to_string(i))});
    }
    db.exec("COMMIT");
  };
  const auto remove_tracks = [](base::sql::Database& db) { db.exec("DELETE FROM djmdContent WHERE ID LIKE '9%'"); };
  struct Case {
    const char* what;
    std::function<void(base::sql::Database&)> before;  // made and verified by a batch of ours first
    std::function<void(base::sql::Database&)> change;  // the other program's
    int pages;                                          // the page count's move: +1 grown, 0 same, -1 shrunk
  } cases[] = {
      {"tracks added", nullptr, add_tracks, 1},
      {"those tracks removed", add_tracks, remove_tracks, 0},
      {"those tracks removed, then VACUUM", add_tracks,
       [&remove_tracks](base::sql::Database& db) {
         remove_tracks(db);
         db.exec("VACUUM");
       },
       -1},
  };
  const std::uint32_t page_size = library_page_size(lib_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string start = testing_support::read_file(lib_.db());
    // The playlists proven by a batch of ours, which no change of these touches.
    rbbatch::run(rbbatch::kKindPlaylists, reorder_one(), lib_.db(), lib_.backups, lib_.options());
    if (c.before) {
      {
        auto db = lib_.open();
        c.before(db);
      }
      rbwrite::settle(lib_.db());
      ASSERT_EQ(batch(retitle_one(std::string("Avant ") + c.what)).refusal, "");
    }
    const auto pages_before = fs::file_size(lib_.db()) / page_size;
    {
      auto db = lib_.open();
      c.change(db);
    }
    rbwrite::settle(lib_.db());
    const auto pages_after = fs::file_size(lib_.db()) / page_size;
    EXPECT_EQ(pages_after > pages_before ? 1 : pages_after < pages_before ? -1 : 0, c.pages);
    const std::string changed = testing_support::read_file(lib_.db());
    const fs::path record = rbverified::record_file(lib_.backups);
    const fs::path reference = rbverified::reference_file(lib_.backups);
    const std::string kept_record = testing_support::read_file(record);
    const std::string kept_reference = testing_support::read_file(reference);

    // The last page alone (a free page once the tracks are removed, which no check reads),
    // then the second page too (a page of the schema's tree, which every check reads).
    for (const std::uint64_t page : {pages_after - 1, std::uint64_t{1}}) {
      damage_bytes(lib_.db(), page * page_size + page_size / 3, 16);
      const std::string damaged = testing_support::read_file(lib_.db());
      const Outcome judged = batch(retitle_one("Jamais"));
      const Outcome without = batch_without_record(retitle_one("Jamais"), damaged);
      EXPECT_EQ(judged.refusal, without.refusal);
      EXPECT_EQ(judged.untouched, !judged.refusal.empty());
      if (page == 1) {
        EXPECT_FALSE(judged.refusal.empty());
        EXPECT_TRUE(judged.no_journal);
      }
      base::fsutil::write_atomically(lib_.db(), damaged);
      base::fsutil::write_atomically(record, kept_record);
      base::fsutil::write_atomically(reference, kept_reference);
    }

    base::fsutil::write_atomically(lib_.db(), changed);
    base::fsutil::write_atomically(record, kept_record);
    base::fsutil::write_atomically(reference, kept_reference);
    const Outcome passed = batch(retitle_one(std::string("Après ") + c.what));
    // The pages the change made, moved or freed were proven alone: the playlists, which
    // neither it nor the batch wrote, keep the proof of the batch before.
    const auto kept = rbverified::load_record(lib_.backups, identity_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->standing.proven, (std::set<std::string>{"agentRegistry", "djmdContent", "djmdPlaylist"}));
    EXPECT_EQ(passed.refusal, "");
    EXPECT_FALSE(passed.untouched);
    EXPECT_EQ(lib_.cell("djmdContent", "1", "Title"), text((std::string("Après ") + c.what).c_str()));
    EXPECT_EQ(lib_.cell("djmdContent", "91000", "Title"),
              c.pages > 0 ? text("Ajouté 0") : base::sql::Value(base::sql::Null{}));
    // The next case starts from the first library, verified again.
    base::fsutil::write_atomically(lib_.db(), start);
    fs::remove(record);
    fs::remove(reference);
    ASSERT_EQ(batch(retitle_one(std::string("Remis ") + c.what)).refusal, "");
  }
}

// On a first batch the backup's whole check runs beside the plan, and the write waits for
// it: a library damaged outside any batch is refused in the backup's words before anything
// is written, whatever the plan did on it (changed rows, refused, changed nothing).
TEST(FirstBatch, ADamagedLibraryIsRefusedInTheBackupsWordsWhateverThePlanDid) {
  const rbbatch::Plan refused = [](rbtx::Tx&) -> rbbatch::Outcome { throw rbbatch::WriteRefused("Refus du plan."); };
  const rbbatch::Plan nothing = [](rbtx::Tx&) { return rbbatch::Outcome{}; };
  std::string first_refusal;
  for (const auto& [what, plan] : std::vector<std::pair<const char*, rbbatch::Plan>>{
           {"rows changed", retitle_one("Jamais")}, {"the plan refused", refused}, {"nothing changed", nothing}}) {
    SCOPED_TRACE(what);
    BatchLibrary lib;
    lib.write();
    const std::uint32_t page_size = library_page_size(lib);
    const auto pages = fs::file_size(lib.db()) / page_size;
    ASSERT_GE(pages, 6u);
    for (const std::uint64_t page : {std::uint64_t{2}, pages / 2, pages - 1}) {
      damage_bytes(lib.db(), page * page_size + page_size / 3, 16);
    }
    const std::string before = sha256_of(lib.db());
    const auto backups = lib.backup_names();
    std::string refusal;
    try {
      rbbatch::run(rbbatch::kKindTracks, plan, lib.db(), lib.backups, lib.options());
    } catch (const rbbatch::WriteRefused& e) {
      refusal = e.what();
    }
    EXPECT_TRUE(refusal.starts_with("La sauvegarde de la base n'a pas pu être")) << refusal;
    if (first_refusal.empty()) first_refusal = refusal;
    EXPECT_EQ(refusal, first_refusal);
    EXPECT_EQ(sha256_of(lib.db()), before);
    // The lock alone: no journal.
    EXPECT_EQ(lib.journal_names(), std::vector<std::string>{"lot.verrou"});
    EXPECT_EQ(lib.backup_names(), backups);
  }
}

}  // namespace
