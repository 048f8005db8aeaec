// The state of an interrupted batch and its resumption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace {

using namespace batch_testing;
using ::testing::ElementsAre;

// Runs the standard batch and stops the program at `step`, as a crash would (the
// engine's handlers let the stop through; the lock is released like a dead process's).
void stop_at(BatchLibrary& lib, rbbatch::Step step, bool unplanned = false) {
  // The hook is called at each named step of the batch and throws at the chosen one, so what is on
  // disk at that moment stays as it is for the resumption.
  lib.world.faults.hook = [step](rbbatch::Step at) {
    if (at == step) throw Stopped{};
  };
  // This also fails when the batch ends without reaching the step, so a wrong step in a table is
  // noticed. The put-back steps are reached only after a failed verification: they need
  // `unplanned`, which makes changes in the database that the plan does not know of.
  EXPECT_THROW(rbbatch::run("playlists",
                            rename_plan(lib, "Nouveau titre", "Set du soir",
                                        unplanned ? std::function<void(rbtx::Tx&)>(behind_the_back) : nullptr),
                            lib.db(), lib.backups, lib.options()),
               Stopped);
  // The resumption runs with the same world; a hook left in place could stop it again at the same
  // step.
  lib.world.faults.hook = nullptr;
}

// Fails the test unless exactly one journal is pending. It uses EXPECT because ASSERT cannot
// return from a function with a result, and gives an empty path instead of reading past an empty
// list.
fs::path only_pending(const BatchLibrary& lib) {
  const auto files = rbbatch::pending(lib.backups);
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? fs::path() : files[0];
}

// The playlist file the batch planned: the old one with playlist 10's line from the journal.
std::string planned_xml(const BatchLibrary& lib, const ordered_json& data) {
  // Built from the bytes before the batch, so a comparison with it also shows that the other lines
  // of the file were not touched.
  return formats::rekordbox::rbxml::put_line(lib.xml_before, "10", data["xml"][0]["apres"].get<std::string>());
}

TEST(RowState, NewIsTestedFirstThenOld) {
  const auto r = [](std::initializer_list<std::pair<std::string, base::sql::Value>> cells) {
    return std::optional<rbtx::Row>(row(cells));
  };
  const std::optional<rbtx::Row> none;
  struct Case {
    std::string name;
    // The row as it is now, then its values before and after the batch. No old values means the
    // batch inserted the row, no new values means it removed it, and no row means it is not in the
    // table now.
    std::optional<rbtx::Row> row, old_values, new_values;
    std::string_view state;
  };
  // Only the columns named in the old or new values count: in the first case B is in the row alone
  // and is ignored. With old A = 1 and new A = 2, a row holding 3 fits neither and is kPartly. A
  // removed row must come back with every value it had: B = 6 where it was 5 is kPartly, not
  // kNotApplied.
  const std::vector<Case> cases = {
      {"holds the new values", r({{"A", 2}, {"B", text("x")}}), r({{"A", 1}}), r({{"A", 2}}), rbbatch::kApplied},
      {"holds the old values", r({{"A", 1}}), r({{"A", 1}}), r({{"A", 2}}), rbbatch::kNotApplied},
      {"neither", r({{"A", 3}}), r({{"A", 1}}), r({{"A", 2}}), rbbatch::kPartly},
      {"an integer equals the same real", r({{"A", 2.0}}), r({{"A", 1}}), r({{"A", 2}}), rbbatch::kApplied},
      {"a number never equals a text", r({{"A", text("2")}}), r({{"A", 1}}), r({{"A", 2}}), rbbatch::kPartly},
      {"a missing column counts as NULL", r({{"B", 1}}), r({{"A", base::sql::Null{}}}), r({{"A", 2}}), rbbatch::kNotApplied},
      {"inserted, and gone", none, none, r({{"A", 2}}), rbbatch::kNotApplied},
      {"inserted, and there", r({{"A", 2}}), none, r({{"A", 2}}), rbbatch::kApplied},
      {"removed, and gone", none, r({{"A", 1}}), none, rbbatch::kApplied},
      {"removed, and back whole", r({{"A", 1}, {"B", 5}}), r({{"A", 1}, {"B", 5}}), none, rbbatch::kNotApplied},
      {"removed, and back changed", r({{"A", 1}, {"B", 6}}), r({{"A", 1}, {"B", 5}}), none, rbbatch::kPartly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rbbatch::row_state(c.row, c.old_values, c.new_values), c.state);
  }
}

TEST(BatchState, ComparesTheRowsWithTheJournal) {
  BatchLibrary lib;
  lib.write();
  const auto done = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
  // The changes are read back from the journal's JSON, as a resumption has to do, and not taken
  // from the plan.
  const auto changes =
      rbtx::journal_from_json(BatchLibrary::read_journal(done["journal"].get<std::string>())["changements"]);
  EXPECT_EQ(rbbatch::batch_state(lib.db(), changes), rbbatch::kApplied);
  // The same list of changes is compared again after the undo: only the database has moved, so the
  // answer turns from kApplied to kNotApplied.
  rbbatch::undo(done["journal"].get<std::string>(), lib.db(), lib.backups, lib.world);
  EXPECT_EQ(rbbatch::batch_state(lib.db(), changes), rbbatch::kNotApplied);
  // A third name, neither the old nor the new one. One such row is enough to make the whole batch
  // kPartly.
  lib.open().run("UPDATE djmdPlaylist SET Name = 'Autre' WHERE ID = '10'");
  EXPECT_EQ(rbbatch::batch_state(lib.db(), changes), rbbatch::kPartly);
  // With nothing but agentRegistry rows the answer is kPartly, the same as for an empty list:
  // neither is taken as proof that the batch was written or that it was not.
  std::vector<rbtx::Entry> counter_only;
  for (const auto& e : changes) {
    if (e.table == "agentRegistry") counter_only.push_back(e);
  }
  EXPECT_EQ(rbbatch::batch_state(lib.db(), counter_only), rbbatch::kPartly);
  EXPECT_EQ(rbbatch::batch_state(lib.db(), {}), rbbatch::kPartly);
}

// Each way a batch can be stopped, and what one resumption makes of it.
TEST(Resume, FinishesWhatTheDatabaseProves) {
  struct Case {
    std::string name;
    rbbatch::Step step;
    // Makes changes behind the plan's back, so that the verification fails and the batch goes on
    // to put its backup back.
    bool unplanned;
    std::function<void(BatchLibrary&)> meanwhile;  // after the stop, before the resumption
    std::string stopped;                           // the journal's state after the stop
    std::string etat;
    std::string_view lot;
    std::string message;
    bool new_library;  // the batch's rows and XML; else the library from before
  };
  // The journal's state tells where to begin and the database decides the rest. Under "en cours"
  // the commit may or may not have happened: the rows are still the old ones in the second case,
  // which closes as abandoned, and the new ones in the third, which is completed up to the
  // playlist file and verified.
  const std::vector<Case> cases = {
      {"stopped before the transaction", rbbatch::Step::kJournalOpened, false, nullptr,
       "ouverture : rien n'est encore validé", "abandonné : arrêté avant la validation, rien n'a été écrit", rbbatch::kNotApplied,
       "Rien n'a été écrit par ce lot.", false},
      {"stopped before the COMMIT", rbbatch::Step::kJournalInProgress, false,
       [](BatchLibrary& lib) {
         // The content stays the same but the time moves by three seconds, so the file no longer
         // has the fingerprint noted in "avant". The batch must then be settled by its rows.
         fs::last_write_time(lib.db(), fs::last_write_time(lib.db()) + std::chrono::seconds(3));
       },
       "en cours", "abandonné : la base est dans l'état d'avant le lot", rbbatch::kNotApplied, "Rien n'a été écrit par ce lot.",
       false},
      {"stopped after the COMMIT, journal in progress", rbbatch::Step::kSettled, false, nullptr, "en cours", "écrit et vérifié",
       rbbatch::kApplied, "Le lot est écrit et vérifié.", true},
      {"stopped before the playlist file", rbbatch::Step::kXmlPending, false, nullptr, "base faite, XML à faire", "écrit et vérifié",
       rbbatch::kApplied, "Le lot est écrit et vérifié.", true},
      {"stopped while the playlist file was replaced", rbbatch::Step::kXmlWriting, false, nullptr,
       "base faite, XML à faire", "écrit et vérifié", rbbatch::kApplied, "Le lot est écrit et vérifié.", true},
      {"stopped before the put-back", rbbatch::Step::kPuttingBack, true, nullptr,
       "vérification échouée : remise de la sauvegarde en cours", "défait : sauvegarde remise",
       rbbatch::kNotApplied, "La vérification du lot avait échoué : la sauvegarde est remise, rien n'est modifié.",
       false},
      {"stopped between the database and the playlist file of the put-back", rbbatch::Step::kPutBackPlaylists, true,
       nullptr, "vérification échouée : remise de la sauvegarde en cours", "défait : sauvegarde remise",
       rbbatch::kNotApplied,
       "La vérification du lot avait échoué : la sauvegarde est remise, rien n'est modifié.", false},
  };
  // Each case has its own library, since the batch and its resumption both change it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLibrary lib;
    lib.write();
    stop_at(lib, c.step, c.unplanned);
    if (c.meanwhile) c.meanwhile(lib);
    const fs::path journal = only_pending(lib);
    EXPECT_EQ(BatchLibrary::read_journal(journal)["etat"], c.stopped);
    // Taken after the stop and before the resumption, to be compared with the journal's "apres"
    // below.
    const rbtx::Fingerprint at_start = rbtx::fingerprint(lib.db());

    const auto result = rbbatch::resume(journal, lib.db(), false, lib.world);
    // Objects of ordered_json are equal only when their members come in the same order, so this
    // checks the order of the result too.
    EXPECT_EQ(result, (ordered_json{{"etat", c.etat}, {"lot", c.lot}, {"message", c.message}}));
    const auto data = BatchLibrary::read_journal(journal);
    EXPECT_EQ(data["etat"], c.etat);
    EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
    if (c.new_library) {
      EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau titre"));
      EXPECT_EQ(lib.read_xml(), planned_xml(lib, data));
      // The fingerprint includes the file's time. Equality therefore means that finishing a
      // committed batch left the database file alone and only completed the playlist file and the
      // journal.
      EXPECT_EQ(rbtx::fingerprint_from_json(data["apres"]), at_start);
    } else {
      // The bytes are compared, not the rows: after a put-back the file must be the backup's, and
      // after an abandoned batch it must not have been written.
      EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
      EXPECT_EQ(lib.read_xml(), lib.xml_before);
    }
    EXPECT_FALSE(fs::exists(lib.xml().string() + ".provisoire"));
    EXPECT_FALSE(fs::exists(lib.xml().string() + ".restauration"));
    const auto notes = lib.incidents();
    // An ASSERT, because back() on an empty list is undefined. Each resumption here leaves an
    // incident, even when the batch ends well, with the closing state as its "issue".
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back()["etape"], "reprise");
    EXPECT_EQ(notes.back()["erreur"], "reprise");
    EXPECT_EQ(notes.back()["issue"], c.etat);
  }
}

// What the database cannot prove is reported and left to the user; `keep` closes it.
TEST(Resume, ReportsWhatCannotBeSettledAndKeepClosesIt) {
  struct Case {
    std::string name;
    rbbatch::Step step;
    bool unplanned;
    std::function<void(BatchLibrary&)> meanwhile;
    std::string_view lot;
    std::string reason;
  };
  // In the first case the playlist has a third name, so the rows fit neither side. In the second
  // the planned rows are all there, hence kApplied, but the unplanned change makes the
  // verification fail again. In both, putting the backup back could destroy work done since, so
  // that choice is left to the user.
  const std::vector<Case> cases = {
      {"rekordbox changed a row since the commit", rbbatch::Step::kXmlPending, false,
       [](BatchLibrary& lib) { lib.open().run("UPDATE djmdPlaylist SET Name = 'Autre' WHERE ID = '10'"); },
       rbbatch::kPartly, "La bibliothèque a changé depuis"},
      {"the verification fails on the database the batch left", rbbatch::Step::kXmlPending, true, nullptr,
       rbbatch::kApplied, "Sa vérification avait échoué"},
      {"a put-back whose database is the batch's but for its time", rbbatch::Step::kPuttingBack, true,
       [](BatchLibrary& lib) {
         // The step is the one that the test above puts back without asking. Three seconds on the
         // file's time are enough to change that: the database is no longer exactly the one the
         // batch left, so the backup is not copied over it.
         fs::last_write_time(lib.db(), fs::last_write_time(lib.db()) + std::chrono::seconds(3));
       },
       rbbatch::kApplied, "Sa vérification avait échoué"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLibrary lib;
    lib.write();
    stop_at(lib, c.step, c.unplanned);
    if (c.meanwhile) c.meanwhile(lib);
    const fs::path journal = only_pending(lib);
    // Bytes are kept, not parsed values, so that even a rewrite of the journal with the same
    // content would be seen.
    const std::string journal_bytes = testing_support::read_file(journal);
    const std::string db_sha = sha256_of(lib.db());
    const std::string xml = lib.read_xml();
    const std::string etat = BatchLibrary::read_journal(journal)["etat"];
    // With kApplied and a failed verification this gives "Le lot est appliqué. Sa vérification
    // avait échoué : rien n'est restauré d'office."
    const std::string message =
        "Le lot est " + std::string(c.lot) + ". " + c.reason + " : rien n'est restauré d'office.";

    // Without `keep` this is only a report: the state returned is the one already in the journal,
    // and the batch stays pending, so the same journal can be passed again below.
    const auto reported = rbbatch::resume(journal, lib.db(), false, lib.world);
    EXPECT_EQ(reported, (ordered_json{{"etat", etat}, {"lot", c.lot}, {"message", message}}));
    EXPECT_EQ(testing_support::read_file(journal), journal_bytes);
    EXPECT_EQ(sha256_of(lib.db()), db_sha);
    EXPECT_EQ(lib.read_xml(), xml);

    // With `keep` the message is the same, but the journal is closed. The new state begins with
    // "clos", which takes it off the pending list; the database stays as it is.
    const auto kept = rbbatch::resume(journal, lib.db(), true, lib.world);
    const std::string closed = "clos sans vérification : lot " + std::string(c.lot) + ", état actuel gardé";
    EXPECT_EQ(kept, (ordered_json{{"etat", closed}, {"lot", c.lot}, {"message", message}}));
    EXPECT_EQ(BatchLibrary::read_journal(journal)["etat"], closed);
    EXPECT_EQ(sha256_of(lib.db()), db_sha);
    EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
  }
}

TEST(Resume, RefusesWhatIsNotABatchToResume) {
  BatchLibrary lib;
  lib.write();
  const fs::path folder = lib.journals();
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  // A journal must be a JSON object, have an unfinished state and hold "avant". The third case has
  // "avant" but is finished, the fourth is unfinished but has no "avant", so each fails on one
  // condition alone.
  const std::vector<Case> cases = {
      {"not JSON", "{\"etat\": ", "Ce journal est illisible : rien n'est repris d'office."},
      {"not an object", "[]", "Ce journal est illisible : rien n'est repris d'office."},
      {"finished", R"({"etat": "écrit et vérifié", "avant": {}})", "Ce journal n'est pas celui d'un lot à reprendre."},
      {"without avant", R"({"etat": "en cours"})", "Ce journal n'est pas celui d'un lot à reprendre."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(folder / "20240101-120000-playlists.json", c.content);
    try {
      rbbatch::resume(folder / "20240101-120000-playlists.json", lib.db(), false, lib.world);
      ADD_FAILURE() << "resumed";
    } catch (const rbbatch::WriteRefused& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // A refused journal is not closed or repaired: its bytes stay for the user to look at.
    EXPECT_EQ(testing_support::read_file(folder / "20240101-120000-playlists.json"), c.content);
  }
  rbbatch::BatchLock held(folder);
  EXPECT_THROW(rbbatch::resume(folder / "20240101-120000-playlists.json", lib.db(), false, lib.world),
               rbbatch::WriteRefused);
}

// The engine's own leftovers go even when the preflight then refuses.
TEST(Resume, SweepsLeftoversBeforeThePreflight) {
  BatchLibrary lib;
  lib.write();
  stop_at(lib, rbbatch::Step::kXmlPending);
  // The two half-written files stand for what a crash leaves: one beside the playlist file from
  // its replacement, one beside the database from a put-back.
  testing_support::write_file(lib.xml().string() + ".provisoire", "moitié");
  testing_support::write_file(lib.db().string() + ".restauration", "moitié");
  // Turns on the cloud synchronisation in the settings, which makes the preflight refuse the
  // resumption.
  testing_support::write_file(lib.builder.settings_path(), "<VALUE name=\"EnableLibrarySync\" val=\"1\"/>");
  const fs::path journal = only_pending(lib);
  const std::string journal_bytes = testing_support::read_file(journal);
  try {
    rbbatch::resume(journal, lib.db(), false, lib.world);
    ADD_FAILURE() << "resumed";
  } catch (const rbbatch::WriteRefused& e) {
    EXPECT_EQ(std::string(e.what()), "La synchronisation cloud de Rekordbox paraît allumée (réglage EnableLibrarySync de " +
                                         lib.builder.settings_path().string() + ") : éteignez-la avant tout nettoyage.");
  }
  // Both leftovers are gone although the resumption was refused, so the sweep cannot depend on the
  // preflight. The journal keeps its bytes and the batch can be resumed once the setting is off.
  EXPECT_FALSE(fs::exists(lib.xml().string() + ".provisoire"));
  EXPECT_FALSE(fs::exists(lib.db().string() + ".restauration"));
  EXPECT_EQ(testing_support::read_file(journal), journal_bytes);
}

TEST(CompleteXml, WritesThePlannedLinesOnceTheDatabaseIsAsTheBatchLeftIt) {
  BatchLibrary lib;
  lib.write();
  stop_at(lib, rbbatch::Step::kXmlPending);
  const fs::path journal = only_pending(lib);
  // True means that this call wrote the lines. The second call below finds the work done, returns
  // false and changes nothing, so repeating it does no harm.
  EXPECT_TRUE(rbbatch::complete_xml(journal, lib.db(), lib.world));
  auto data = BatchLibrary::read_journal(journal);
  // This state begins with "écrit" but is not one of the finished ones: the playlist file is
  // complete, yet the batch has not been verified.
  EXPECT_EQ(data["etat"], "écrit, XML terminé à la reprise");
  EXPECT_EQ(lib.read_xml(), planned_xml(lib, data));
  EXPECT_FALSE(rbbatch::complete_xml(journal, lib.db(), lib.world));
  EXPECT_EQ(lib.read_xml(), planned_xml(lib, data));
  EXPECT_THAT(rbbatch::pending(lib.backups), ElementsAre(journal));  // still to be verified

  // The database touched since (its time alone): refused, nothing written.
  fs::last_write_time(lib.db(), fs::last_write_time(lib.db()) + std::chrono::seconds(2));
  // Read again here, because the first call changed the journal's state; the refusal is compared
  // with the bytes as they are now.
  const std::string bytes = testing_support::read_file(journal);
  try {
    rbbatch::complete_xml(journal, lib.db(), lib.world);
    ADD_FAILURE() << "completed";
  } catch (const rbbatch::WriteRefused& e) {
    // The playlist lines belong to the database the batch left. Once that file differs, even by
    // its time, they may no longer fit it, so the call refuses although this journal has nothing
    // left to write.
    EXPECT_STREQ(e.what(), "La base n'est plus celle que le lot a laissée : rien n'est repris d'office.");
  }
  EXPECT_EQ(testing_support::read_file(journal), bytes);
}

TEST(CompleteXml, RefusesAJournalStillInProgress) {
  BatchLibrary lib;
  lib.write();
  // At this step the commit is done but the journal still says "en cours".
  stop_at(lib, rbbatch::Step::kSettled);
  const fs::path journal = only_pending(lib);
  // complete_xml goes by the journal's state and does not look for the commit itself. Settling an
  // "en cours" journal from the rows is the work of resume.
  EXPECT_THROW(rbbatch::complete_xml(journal, lib.db(), lib.world), rbbatch::WriteRefused);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
  EXPECT_EQ(BatchLibrary::read_journal(journal)["etat"], "en cours");
}

// An interrupted restore of a backup (the backup history's journal) is completed too.
TEST(Resume, CompletesAnInterruptedRestoration) {
  struct Case {
    std::string name;
    // Gets the backup being restored, so that a case can do the copy itself before the resumption.
    std::function<void(BatchLibrary&, const fs::path& target)> meanwhile;
    bool keep;
    std::string etat;
    std::string_view lot;
  };
  // The three cases are told apart by the database: still as noted in "avant", so the copy is made
  // now; already equal to the backup, so only the journal is left to close; or neither, so nothing
  // is copied and `keep` closes the journal with kPartly.
  const std::vector<Case> cases = {
      {"the copy had not begun", nullptr, false, "clos : restauration terminée", rbbatch::kApplied},
      {"the copy was done",
       [](BatchLibrary& lib, const fs::path& target) {
         tessera::rbwrite::restore(target, lib.db(), std::string());
       },
       false, "clos : restauration terminée", rbbatch::kApplied},
      {"the library changed since, kept",
       [](BatchLibrary& lib, const fs::path&) { lib.open().run("UPDATE djmdContent SET Title = 'x' WHERE ID = '4'"); },
       true, "clos sans vérification : restauration interrompue, état actuel gardé", rbbatch::kPartly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLibrary lib;
    lib.write();
    // A finished batch makes the library differ from its backup. Without it, a restoration that
    // did nothing would pass too.
    const auto done = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
    const fs::path target = done["sauvegarde"].get<std::string>();  // the library from before the batch
    // The journal is written by hand in the state an interrupted restoration leaves. "cible" is
    // the backup to put back, and "avant" is the library just before the copy, here the one after
    // the batch.
    ordered_json data = ordered_json::object();
    data["type"] = "restauration";
    // No folder of this name is made in the test: the content put back comes from "cible".
    data["sauvegarde"] = (lib.backups / "20990101-000000").string();
    data["cible"] = target.string();
    data["avant"] = rbtx::to_json(rbtx::fingerprint(lib.db()));
    data["changements"] = ordered_json::array();
    data["etat"] = "restauration en cours";
    const fs::path journal = lib.journals() / "20990101-000000-restauration.json";
    rbbatch::save_journal(journal, data);
    if (c.meanwhile) c.meanwhile(lib, target);

    const auto result = rbbatch::resume(journal, lib.db(), c.keep, lib.world);
    EXPECT_EQ(result["etat"], c.etat);
    EXPECT_EQ(result["lot"], c.lot);
    const auto after = BatchLibrary::read_journal(journal);
    EXPECT_EQ(after["etat"], c.etat);
    if (c.lot == rbbatch::kApplied) {
      EXPECT_EQ(result["message"], "La restauration est terminée.");
      // The library is the one from before the batch again, playlist file included, and "apres"
      // notes the database that is now in place.
      EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
      EXPECT_EQ(lib.read_xml(), lib.xml_before);
      EXPECT_EQ(after["apres"]["sha256"], lib.db_sha_before);
    } else {
      EXPECT_EQ(result["message"],
                "La restauration a été interrompue et la bibliothèque a changé depuis : rien n'est fait d'office.");
      // The change made since the interruption is still there: closing with `keep` did not copy
      // the backup over it.
      EXPECT_EQ(lib.cell("djmdContent", "4", "Title"), text("x"));
    }
  }
}

TEST(ResumeAtLaunch, NothingToDoReadsNoProcessList) {
  BatchLibrary lib;
  lib.write();
  EXPECT_EQ(rbbatch::resume_at_launch(lib.db(), lib.backups, lib.world), (ordered_json{{"etat", "rien"}}));
  // The counter of process listings is still zero: the running programs are looked at only when
  // there is a journal to resume.
  EXPECT_EQ(lib.listings, 0);
}

TEST(ResumeAtLaunch, LeavesEverythingWhileRekordboxRuns) {
  BatchLibrary lib;
  lib.write();
  stop_at(lib, rbbatch::Step::kXmlPending);
  const fs::path journal = only_pending(lib);
  const std::string bytes = testing_support::read_file(journal);
  // Stands in for the system's process list, a number and a path per line. The argument, the
  // number of the reading, is ignored, so Rekordbox is running at each look.
  lib.processes_at = [](int) { return std::string("5 /Applications/rekordbox 7/rekordbox\n"); };
  EXPECT_EQ(rbbatch::resume_at_launch(lib.db(), lib.backups, lib.world),
            (ordered_json{{"etat", "bloque"}, {"programmes", ordered_json::array({"Rekordbox"})}}));
  // Blocked means that nothing was begun: neither the journal nor the playlist file has changed.
  EXPECT_EQ(testing_support::read_file(journal), bytes);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
}

TEST(ResumeAtLaunch, ResumesEachJournalAndListsWhatStaysUnfinished) {
  BatchLibrary lib;
  lib.write();
  stop_at(lib, rbbatch::Step::kXmlPending);
  const fs::path settled = only_pending(lib);
  // The name from 2000 sorts before the real journal, so the unreadable one is tried first. Its
  // failure must not keep the next one from being resumed.
  testing_support::write_file(lib.journals() / "20000101-000000-playlists.json", "pas du JSON");

  const auto result = rbbatch::resume_at_launch(lib.db(), lib.backups, lib.world);
  // An entry that failed holds the journal's name and the refusal's text under "erreur"; it has no
  // state, "lot" or "message".
  ordered_json failed = ordered_json::object();
  failed["journal"] = "20000101-000000-playlists.json";
  failed["erreur"] = "Ce journal est illisible : rien n'est repris d'office.";
  ordered_json resumed = ordered_json::object();
  resumed["journal"] = settled.filename().string();
  resumed["etat"] = "écrit et vérifié";
  resumed["lot"] = "appliqué";
  resumed["message"] = "Le lot est écrit et vérifié.";
  ordered_json expected = ordered_json::object();
  expected["etat"] = "repris";
  expected["reprises"] = ordered_json::array({failed, resumed});
  // Only what is still pending after the attempts is listed here. The unreadable journal also
  // appears among the resumptions, the settled one only there.
  expected["inacheves"] = ordered_json::array({"20000101-000000-playlists.json"});
  EXPECT_EQ(result, expected);
  EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau titre"));
}

TEST(ResumeAtLaunch, RekordboxStartedMeanwhileWithJournalsLeftIsBlocked) {
  BatchLibrary lib;
  lib.write();
  stop_at(lib, rbbatch::Step::kXmlPending);
  testing_support::write_file(lib.journals() / "20000101-000000-playlists.json", "pas du JSON");
  // The interrupted batch has read the process list already, so the count starts from here. With
  // before = 4, readings 5 and 6 find nothing and reading 7 finds Rekordbox. The unreadable
  // journal is refused without a reading of its own; another reading anywhere would shift the
  // count.
  const int before = lib.listings;
  // Free at the first look, and for the resumption; rekordbox at the last look.
  // Readings: the first look, the resumption's preflight, then the last look.
  lib.processes_at = [before](int n) { return n >= before + 3 ? std::string("5 /usr/bin/rekordbox\n") : std::string(); };
  // The answer names only the blocking program, though one journal was settled on the way: what
  // has been resumed is not reported in this case.
  EXPECT_EQ(rbbatch::resume_at_launch(lib.db(), lib.backups, lib.world),
            (ordered_json{{"etat", "bloque"}, {"programmes", ordered_json::array({"Rekordbox"})}}));
  // The journal that could be settled stays settled.
  EXPECT_THAT(rbbatch::pending(lib.backups), ElementsAre(lib.journals() / "20000101-000000-playlists.json"));
}

}  // namespace
