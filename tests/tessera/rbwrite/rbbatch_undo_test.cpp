// Undo of a batch: the journal replayed backwards as a batch of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbbatch_internal.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace {

using namespace batch_testing;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Every column of one row, read on a fresh connection.
rbtx::Row whole_row(const BatchLibrary& lib, const std::string& table, const std::string& key) {
  auto db = lib.open();
  auto r = rbtx::read_row(db, table, base::sql::Value(key));
  // An absent row comes back as an empty Row, so a size of 0 in the tests below means that the key
  // is not in the table.
  return r ? *r : rbtx::Row{};
}

// Reads the change counter from the registry. The result is dereferenced unchecked, so the library
// must hold the localUpdateCount row.
base::sql::Value counter(const BatchLibrary& lib) {
  auto db = lib.open();
  return *db.scalar("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'");
}

// run() and undo() both report their journal's path under "journal", so one helper serves a batch,
// its undo and the undo of that undo. at() throws if the entry is missing.
fs::path journal_of(const ordered_json& result) { return fs::path(result.at("journal").get<std::string>()); }

// Goes full circle: batch, undo, undo of the undo. The rows are captured before run() because the
// undo must bring them back, the counter after it because the undo must leave it where the batch
// put it.
TEST(Undo, PutsEveryRowAndLineBackAsANewBatch) {
  BatchLibrary lib;
  lib.write();
  const auto track_before = whole_row(lib, "djmdContent", "1");
  const auto playlist_before = whole_row(lib, "djmdPlaylist", "10");
  const auto done = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
  const auto counter_after_batch = counter(lib);
  // The raw bytes are kept, not the parsed JSON, so that even a rewrite with equal content would
  // show.
  const std::string journal_bytes = testing_support::read_file(journal_of(done));

  const auto undone = rbbatch::undo(journal_of(done), lib.db(), lib.backups, lib.world);
  // Two rows changed, track 1 and playlist 10, hence 2. The playlist's line in the XML file is put
  // back as well but does not add to the count.
  EXPECT_EQ(undone["appliques"], 2);
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  // The undo's type is "annulation-" in front of the type of the batch it reverses, so the prefix
  // stacks: an undo of this undo is "annulation-annulation-playlists".
  EXPECT_THAT(journal_of(undone).filename().string(), EndsWith("-annulation-playlists.json"));
  EXPECT_FALSE(undone.contains("xml"));

  // Rows as they were before the batch, bookkeeping included; the counter not moved,
  // since putting values back takes no change number.
  EXPECT_TRUE(rbtx::same_row(whole_row(lib, "djmdContent", "1"), track_before));
  EXPECT_TRUE(rbtx::same_row(whole_row(lib, "djmdPlaylist", "10"), playlist_before));
  EXPECT_EQ(counter(lib), counter_after_batch);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);

  // The undo batch has its own backup and verified journal; the undone one is untouched.
  const auto data = BatchLibrary::read_journal(journal_of(undone));
  EXPECT_EQ(data["type"], "annulation-playlists");
  EXPECT_EQ(data["etat"], "écrit et vérifié");
  ASSERT_EQ(data["xml"].size(), 1u);
  // The undo records its own work in forward form: its "apres" is the line as it stood before the
  // original batch. That makes its journal usable as input for another undo.
  EXPECT_EQ(*formats::rekordbox::rbxml::node_line(lib.xml_before, "10"), data["xml"][0]["apres"].get<std::string>());
  EXPECT_EQ(testing_support::read_file(journal_of(done)), journal_bytes);
  // One backup from run() and one from undo().
  EXPECT_EQ(lib.backup_names().size(), 2u);

  // An undo of the undo brings the batch's values back.
  const auto redone = rbbatch::undo(journal_of(undone), lib.db(), lib.backups, lib.world);
  EXPECT_EQ(redone["appliques"], 2);
  EXPECT_THAT(journal_of(redone).filename().string(), EndsWith("-annulation-annulation-playlists.json"));
  EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau titre"));
  EXPECT_EQ(lib.cell("djmdPlaylist", "10", "Name"), text("Set du soir"));
}

// Inserted rows go (except in the five shared tables), removed rows come back whole.
TEST(Undo, RemovesInsertedRowsKeepsSharedOnesAndBringsRemovedOnesBack) {
  BatchLibrary lib;
  lib.write();
  const auto entry_before = whole_row(lib, "djmdSongPlaylist", "111");
  // A plan only describes its changes through the Tx; run() supplies the Tx and calls it.
  const rbbatch::Plan plan = [](rbtx::Tx& tx) {
    // djmdArtist is one of the shared tables, so the undo leaves this row in place.
    tx.insert("djmdArtist", row({{"ID", text("900")}, {"Name", text("Nouvel artiste")}}));
    tx.remove("djmdSongPlaylist", std::string("111"));  // never synced: removed from its table
    // Entry 104 takes number 1, which entry 111 just gave up, so playlist 11 is correctly numbered
    // after the batch and again after the undo.
    tx.insert("djmdSongPlaylist",
              row({{"ID", text("104")}, {"PlaylistID", text("11")}, {"ContentID", text("1")}, {"TrackNo", 1}}));
    rbbatch::Outcome outcome;
    outcome.report["remplaces"] = 1;
    return outcome;
  };
  const auto done = rbbatch::run("playlists", plan, lib.db(), lib.backups, lib.options());
  EXPECT_EQ(whole_row(lib, "djmdSongPlaylist", "111").size(), 0u);

  const auto undone = rbbatch::undo(journal_of(done), lib.db(), lib.backups, lib.world);
  // The batch made three row changes. The artist row stays, yet it is not listed as skipped:
  // keeping a shared row is a normal result of the undo.
  EXPECT_EQ(undone["appliques"], 3);
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  // The row had left its table, so its columns, bookkeeping included, can only come from the
  // journal.
  EXPECT_TRUE(rbtx::same_row(whole_row(lib, "djmdSongPlaylist", "111"), entry_before));
  EXPECT_EQ(whole_row(lib, "djmdSongPlaylist", "104").size(), 0u);
  EXPECT_EQ(lib.cell("djmdArtist", "900", "Name"), text("Nouvel artiste"));
}

// rekordbox changed a row since: only that change is skipped; an unfinished undone
// journal is closed, "en partie".
TEST(Undo, SkipsWhatChangedSinceAndClosesAnUnfinishedJournal) {
  BatchLibrary lib;
  lib.write();
  // Stops the run when it reaches the XML step: the database already holds the new values, the XML
  // file still has its old line, and the journal stays open.
  lib.world.faults.hook = [](rbbatch::Step step) {
    if (step == rbbatch::Step::kXmlPending) throw Stopped{};
  };
  EXPECT_THROW(rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options()), Stopped);
  // The undo runs with the same world, so a hook left in place could stop it too.
  lib.world.faults.hook = nullptr;
  const auto unfinished = rbbatch::pending(lib.backups);
  // An assertion that ends the test, because unfinished[0] is read below.
  ASSERT_EQ(unfinished.size(), 1u);
  // Plays the part of rekordbox: playlist 10 no longer has the name the batch gave it, while track
  // 1 still has its batch title.
  lib.open().run("UPDATE djmdPlaylist SET Name = 'Renommé dans rekordbox' WHERE ID = '10'");

  const auto undone = rbbatch::undo(unfinished[0], lib.db(), lib.backups, lib.world);
  EXPECT_EQ(undone["appliques"], 1);
  // Rows are listed before XML lines, and the two kinds have different keys. The XML line is
  // skipped because the file does not hold the line that the journal records as the batch's
  // result.
  const ordered_json skipped = ordered_json::array(
      {{{"table", "djmdPlaylist"}, {"ligne", "10"}, {"raison", "La ligne a changé depuis le lot."}},
       {{"liste_des_playlists", "10"}, {"raison", "Le noeud a changé depuis le lot."}}});
  EXPECT_EQ(undone["sautes"], skipped);
  EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Un"));
  EXPECT_EQ(lib.cell("djmdPlaylist", "10", "Name"), text("Renommé dans rekordbox"));
  EXPECT_EQ(lib.read_xml(), lib.xml_before);  // the line was never written, so never put back
  // Closing the journal matters even when something was skipped: otherwise pending() would keep
  // offering the same batch.
  EXPECT_EQ(BatchLibrary::read_journal(unfinished[0])["etat"], "défait : annulé depuis le journal, en partie");
  EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
}

// Reversing would leave playlist 10 numbered 1, 2, 3, 3: refused, nothing changes.
TEST(Undo, RefusesToBreakAPlaylistThatIsWholeNow) {
  BatchLibrary lib;
  lib.write();
  // Playlist 10 starts as 1, 2, 3. Entry 102 goes and 103 moves from 3 to 2, which leaves 1, 2.
  const rbbatch::Plan plan = [](rbtx::Tx& tx) {
    tx.remove("djmdSongPlaylist", std::string("102"));
    tx.update("djmdSongPlaylist", std::string("103"), row({{"TrackNo", 2}}));
    return rbbatch::Outcome{};
  };
  const auto done = rbbatch::run("playlists", plan, lib.db(), lib.backups, lib.options());
  {
    // The block ends this connection before the file is hashed and the undo starts.
    auto db = lib.open();
    // The new entry takes the free number 3, so the playlist is whole again as 1, 2, 3. Putting
    // 102 back at 2 and 103 back at 3 would then clash with it.
    db.run("INSERT INTO djmdSongPlaylist (ID, PlaylistID, ContentID, TrackNo, created_at, updated_at) "
           "VALUES ('104', '10', '4', 3, 'x', 'x')");
  }
  // Taken after the insert, so the reference is the library as the undo finds it, not as the batch
  // left it.
  const std::string sha_now = sha256_of(lib.db());
  const std::string journal_bytes = testing_support::read_file(journal_of(done));
  const auto backups_before = lib.backup_names();
  // Stays empty if nothing is thrown, and the comparison below then fails.
  std::string message;
  try {
    rbbatch::undo(journal_of(done), lib.db(), lib.backups, lib.world);
  } catch (const rbbatch::WriteRefused& e) {
    message = e.what();
  }
  EXPECT_EQ(message, std::string(rbbatch::kStructureRefusal) + " Rien n'a été modifié.");
  EXPECT_EQ(sha256_of(lib.db()), sha_now);
  EXPECT_EQ(testing_support::read_file(journal_of(done)), journal_bytes);
  // A refused undo leaves no extra backup behind.
  EXPECT_EQ(lib.backup_names(), backups_before);
  EXPECT_TRUE(lib.incidents().empty());
}

// Faults already there before the batch, or now, do not block the undo.
TEST(Undo, ToleratesFaultsThatAlreadyExisted) {
  BatchLibrary lib;
  lib.builder.add_entry({.playlist_id = "11", .content_id = "2", .track_no = 5, .id = "112"});  // 1, 5: broken
  lib.write();
  const rbbatch::Plan plan = [](rbtx::Tx& tx) {
    // Changes only the track of the entry. The numbers 1, 5 are equally wrong before the batch,
    // after it and after the undo, so the undo adds no fault and goes through.
    tx.update("djmdSongPlaylist", std::string("111"), row({{"ContentID", text("3")}}));
    return rbbatch::Outcome{};
  };
  const auto done = rbbatch::run("playlists", plan, lib.db(), lib.backups, lib.options());
  const auto undone = rbbatch::undo(journal_of(done), lib.db(), lib.backups, lib.world);
  EXPECT_EQ(undone["appliques"], 1);
  EXPECT_EQ(lib.cell("djmdSongPlaylist", "111", "ContentID"), text("4"));
}

// A journal on disk is data from outside: its table and column names reach SQL only
// once the database's schema knows them.
TEST(Undo, NamesFromATamperedJournalNeverReachSql) {
  // Each case edits the parsed journal and gives the start of the expected refusal; the end is the
  // same for all and is checked separately.
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> tamper;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"a table the schema lacks",
       [](ordered_json& data) { data["changements"][0]["table"] = "djmdContent\" SET Title = 'x' --"; },
       "Table inconnue de la base Rekordbox : djmdContent\" SET Title = 'x' --"},
      {"a new column the schema lacks",
       [](ordered_json& data) {
         // The made-up column goes into both "old" and "new" with Title's values, so the two sides
         // still name the same columns and only the schema check can object.
         auto& entry = data["changements"][0];
         entry["new"]["Title\" = 'x', \"Commnt"] = entry["new"]["Title"];
         entry["old"]["Title\" = 'x', \"Commnt"] = entry["old"]["Title"];
       },
       "Colonne inconnue dans djmdContent : Title\" = 'x', \"Commnt"},
      {"an old column the schema lacks",
       [](ordered_json& data) { data["changements"][0]["old"]["rowid; DROP TABLE djmdContent"] = 1; },
       "Colonne inconnue dans djmdContent : rowid; DROP TABLE djmdContent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, since each needs its own finished batch and journal.
    BatchLibrary lib;
    lib.write();
    const auto done = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
    auto data = BatchLibrary::read_journal(journal_of(done));
    c.tamper(data);
    rbbatch::save_journal(journal_of(done), data);
    const std::string sha_now = sha256_of(lib.db());
    std::string message;
    try {
      rbbatch::undo(journal_of(done), lib.db(), lib.backups, lib.world);
    } catch (const rbbatch::WriteRefused& e) {
      message = e.what();
    }
    EXPECT_THAT(message, StartsWith(c.message_start));
    EXPECT_THAT(message, EndsWith(" Rien n'a été modifié."));
    EXPECT_EQ(sha256_of(lib.db()), sha_now);
    // The batch's title is still there: the refusal came before any row was put back.
    EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau titre"));
  }
}

// The undo checks, before any backup, that the batch belongs to this library.
TEST(Undo, ChecksTheBatchsLibraryBeforeAnything) {
  // The tampering also receives the library, because some cases must change the database or the
  // backup besides the journal.
  struct Case {
    std::string name;
    std::function<void(ordered_json&, const BatchLibrary&)> tamper;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"another library",
       [](ordered_json& data, const BatchLibrary&) {
         data["bibliotheque"] = ordered_json::array({"/Users/autre/master.db", "2846193057"});
       },
       "Ce lot appartient à une autre bibliothèque rekordbox. Ouvre sa bibliothèque d’origine pour l’annuler."},
      {"an old journal whose backup is gone and whose library changed since",
       [](ordered_json& data, const BatchLibrary& lib) {
         // Without this field the journal cannot name its library, so the undo has to rely on the
         // backup or on the recorded state after the batch. This case takes away both: the backup
         // is deleted and the database no longer matches the record.
         data.erase("bibliotheque");
         fs::remove_all(data["sauvegarde"].get<std::string>());
         lib.open().run("UPDATE djmdContent SET Commnt = 'rekordbox' WHERE ID = '4'");
       },
       "L’origine de cet ancien lot ne peut plus être vérifiée. Aucune annulation n’a été effectuée."},
      {"an old journal whose backup is gone, the library as the batch left it",
       [](ordered_json& data, const BatchLibrary&) {
         // Same as the case before except that the database is not touched: its match with the
         // state recorded after the batch is enough to accept it.
         data.erase("bibliotheque");
         fs::remove_all(data["sauvegarde"].get<std::string>());
       },
       ""},
      {"an old journal with its backup", [](ordered_json& data, const BatchLibrary&) { data["bibliotheque"] = nullptr; },
       ""},
      // Its record of the library after the batch, unreadable, proves nothing, even with the
      // library as the batch left it.
      {"an old journal whose backup is gone and whose record of the library after it is unreadable",
       [](ordered_json& data, const BatchLibrary&) {
         data.erase("bibliotheque");
         fs::remove_all(data["sauvegarde"].get<std::string>());
         data["apres"].erase("sha256");
       },
       "L’origine de cet ancien lot ne peut plus être vérifiée. Aucune annulation n’a été effectuée."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLibrary lib;
    lib.write();
    const auto done = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
    auto data = BatchLibrary::read_journal(journal_of(done));
    c.tamper(data, lib);
    rbbatch::save_journal(journal_of(done), data);
    // Listed after the tampering, since some cases delete the batch's own backup.
    const auto backups_before = lib.backup_names();
    std::string message;
    try {
      rbbatch::undo(journal_of(done), lib.db(), lib.backups, lib.world);
    } catch (const rbbatch::WriteRefused& e) {
      message = e.what();
    }
    // For an accepted case both strings are empty, so any refusal fails here.
    EXPECT_EQ(message, c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Un"));
    } else {
      EXPECT_EQ(lib.backup_names(), backups_before);
      EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau titre"));
    }
  }
}

// Calls the XML step alone. The Id in a line is the playlist's ID in hexadecimal, so records 10,
// 11, 12 and 13 belong to the lines A, B, C and D.
TEST(UndoXml, PutsBackOnlyLinesStillAsTheBatchLeftThem) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n<PLAYLISTS>\n";
  const std::string a = "  <NODE Id=\"A\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\"/>\n";
  const std::string a2 = "  <NODE Id=\"A\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"2\" Lib_Type=\"0\" CheckType=\"0\"/>\n";
  const std::string b = "  <NODE Id=\"B\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\"/>\n";
  const std::string c = "  <NODE Id=\"C\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\"/>\n";
  const std::string tail = "</PLAYLISTS>\n</DJ_PLAYLISTS>\n";
  const std::vector<rbdiff::XmlOp> ops = {
      {"10", a, a2},           // rewritten by the batch, still so: put back
      {"11", std::nullopt, b},  // added by the batch, still there: removed
      {"12", c, std::nullopt},  // removed by the batch, still absent: put back
      {"13", std::nullopt, "  <NODE Id=\"D\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"9\" Lib_Type=\"0\" CheckType=\"0\"/>\n"},
  };
  // The file holds A as rewritten and B, but neither C nor D. Undoing turns A back, drops B and
  // adds C before the closing line; D should be there according to its record, so that record is
  // skipped.
  const auto out = rbbatch::detail::undo_xml(head + a2 + b + tail, ops);
  EXPECT_EQ(out.raw, head + a + c + tail);
  EXPECT_EQ(out.skipped,
            ordered_json::array({{{"liste_des_playlists", "13"}, {"raison", "Le noeud a changé depuis le lot."}}}));
  ASSERT_EQ(out.done.size(), 3u);
  // Records are undone last to first, and each one done is noted with its two sides swapped: 12
  // comes first and 10 third.
  EXPECT_EQ(out.done[0], (rbdiff::XmlOp{"12", std::nullopt, c}));
  EXPECT_EQ(out.done[2], (rbdiff::XmlOp{"10", a2, a}));

  // With no file there is nothing to compare with: all four records are skipped and no file
  // content is produced.
  const auto none = rbbatch::detail::undo_xml(std::nullopt, ops);
  EXPECT_FALSE(none.raw.has_value());
  EXPECT_EQ(none.skipped.size(), 4u);
  EXPECT_TRUE(none.done.empty());
}

}  // namespace
