// The journaled restore: a backup put back byte for byte under the batch lock with a
// safety backup, a registry entry and a durable journal; every refusal changes nothing; a
// copy that fails or differs leaves the library as it was before; a process killed at any
// point leaves a journal that the next start settles.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "historique_fixture.hpp"
#include "tessera/rbwrite/journal_forms.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/core/tache.hpp"

extern char** environ;

namespace {

using namespace historique_testing;
namespace rbtx = tessera::rbtx;
namespace tache = tessera::tache;

constexpr const char* kBusy = "Un lot est déjà en cours.";
constexpr const char* kUnfinished =
    "Une modification est restée inachevée : reprends-la d'abord dans « Modifications ».";
constexpr const char* kOldRefusal =
    "Cette ancienne sauvegarde ne contient pas le chemin d’origine. Vérifie la destination dans Réglages → "
    "Historique avant de confirmer.";
constexpr const char* kMismatch =
    "La base remise ne correspond pas à la sauvegarde : l'état d'avant a été remis, rien n'a changé.";
constexpr const char* kRestoring = "restauration en cours";
constexpr const char* kRestored = "clos : restauration terminée";
constexpr const char* kCancelled = "abandonné : restauration annulée, rien n'a changé";
constexpr const char* kUndone = "défait : la base remise ne correspondait pas, l'état d'avant est remis";

std::string copy_failed(const std::string& error) {
  return "La restauration n'a pas pu aller au bout (" + error + ") : reprends-la dans « Modifications ».";
}

// What a restore call ended with: the refusal's text, "(annulée)", "(terminée)", or the
// type of another error.
std::string outcome_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const rbwrite::WriteRefused& e) {
    return e.what();
  } catch (const tache::Annulee&) {
    return "(annulée)";
  } catch (const fs::filesystem_error&) {
    return "(filesystem_error)";
  }
  return "(terminée)";
}

// A library, its backup taken at 10:00 ("20240301-100000"), then changed: a track renamed
// and a line added to masterPlaylists6.xml.
struct Restorable : Bench {
  Restorable() {
    db = make_library(dir.path() / "rekordbox", "AAAA");
    xml = db.parent_path() / "masterPlaylists6.xml";
    backup = rbwrite::backup(db, backups, fixed(0s));
    backup_db = sha(backup / "master.db");
    backup_xml = read_file(backup / "masterPlaylists6.xml");
    {
      auto connection = rb::open_library(db);
      connection.run("UPDATE djmdContent SET Title = 'Changé' WHERE ID = '1'");
    }
    write_file(xml, read_file(xml) + "<!-- changé -->\n");
    changed_db = sha(db);
    changed_xml = read_file(xml);
    EXPECT_NE(changed_db, backup_db);
    EXPECT_TRUE(rbwrite::side_files(db).empty());
  }

  hq::World restore_world(std::chrono::seconds offset = 3600s) const {
    hq::World m;
    m.processes = [] { return std::string(); };
    m.now = fixed(offset);
    return m;
  }
  rbbatch::World world() const {
    rbbatch::World w;
    w.processes = [] { return std::string(); };
    w.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
    w.settings = db.parent_path() / "rekordbox3.settings";
    return w;
  }
  // (master.db is the backup's, masterPlaylists6.xml is the backup's)
  std::pair<bool, bool> restored() const { return {sha(db) == backup_db, read_file(xml) == backup_xml}; }
  bool unchanged() const { return sha(db) == changed_db && read_file(xml) == changed_xml; }
  ordered_json journal(const std::string& safety) const {
    return ordered_json::parse(read_file(journals() / (safety + "-restauration.json")));
  }

  fs::path db, xml, backup;
  std::string backup_db, backup_xml, changed_db, changed_xml;
};

TEST(Restore, PutsTheBackupBackByteForByteAndJournalsIt) {
  Restorable r;
  tache::Tache task("restauration", 4, "rekordbox fermé ?");
  const rbtx::Fingerprint before = rbtx::fingerprint(r.db);
  hq::World world = r.restore_world(3600s);
  std::vector<std::string> refused_meanwhile;
  world.at_point = [&](hq::Point p) {
    if (p != hq::Point::kJournalWritten) return;
    // Neither a batch nor a second restore gets in while this one runs.
    refused_meanwhile.push_back(refusal_of([&] { rbbatch::BatchLock lock(r.journals()); }));
    refused_meanwhile.push_back(
        refusal_of([&] { hq::restaurer(r.backup, r.db, r.backups, nullptr, false, r.restore_world()); }));
  };

  const hq::Result result = hq::restaurer(r.backup, r.db, r.backups, &task, false, world);

  EXPECT_EQ(result, (hq::Result{"20240301-100000", "20240301-110000", "2024-03-01 10:00:00"}));
  EXPECT_EQ(hq::to_json(result).dump(),
            R"({"restauree":"20240301-100000","avant":"20240301-110000","quand":"2024-03-01 10:00:00"})");
  EXPECT_EQ(refused_meanwhile, (std::vector<std::string>{kBusy, kBusy}));
  EXPECT_EQ(r.restored(), std::make_pair(true, true));
  {
    auto connection = rb::open_library(r.db);
    EXPECT_EQ(std::get<std::string>(*connection.scalar("SELECT Title FROM djmdContent WHERE ID = '1'")), "Un");
  }

  // The safety backup holds the state from before; the journal and the registry say so.
  const fs::path safety = r.backups / "20240301-110000";
  EXPECT_EQ(sha(safety / "master.db"), r.changed_db);
  EXPECT_EQ(read_file(safety / "masterPlaylists6.xml"), r.changed_xml);
  const fs::path journal_file = r.journals() / "20240301-110000-restauration.json";
  ordered_json expected = ordered_json::object();
  expected["type"] = "restauration";
  expected["sauvegarde"] = fs::absolute(safety).string();
  expected["cible"] = fs::absolute(r.backup).string();
  expected["avant"] = rbtx::to_json(before);
  expected["changements"] = ordered_json::array();
  expected["etat"] = kRestored;
  ordered_json after = rbtx::to_json(rbtx::fingerprint(r.db));
  EXPECT_EQ(after["sha256"], r.backup_db);
  expected["apres"] = after;
  expected["vu_dans_rekordbox"] = "2024-03-01 11:00:00.000 +00:00";
  EXPECT_EQ(read_file(journal_file), rbbatch::journal_text(expected));
  EXPECT_EQ(read_file(hq::registre(r.backups)),
            R"({"20240301-110000": {"restaure": "20240301-100000", "quand": 1709290800}})");
  EXPECT_TRUE(rbbatch::pending(r.backups).empty());
  EXPECT_TRUE(r.incidents().empty());

  EXPECT_EQ(task.fait(), 4);
  EXPECT_EQ(task.etape(), "terminé");

  // The history now lists the safety backup first, as the state before this restore.
  const ordered_json listed = hq::sauvegardes(r.backups, r.db);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["nom"], "20240301-110000");
  EXPECT_EQ(listed[0]["lot"], "restauration");
  EXPECT_EQ(listed[0]["etat"], kRestored);
  EXPECT_EQ(listed[0]["vu"], true);
  EXPECT_EQ(listed[0]["avant_restauration"].dump(), R"({"restaure":"20240301-100000","quand":1709290800})");
  EXPECT_EQ(listed[1]["nom"], "20240301-100000");
  EXPECT_FALSE(listed[1].contains("avant_restauration"));
}

TEST(Restore, RestoresOldAndPartialBackups) {
  struct Case {
    std::string name;
    bool old;          // the backup has no identity file (confirmed by the user)
    bool without_xml;  // the backup holds no masterPlaylists6.xml: the live one stays
  };
  const std::vector<Case> cases = {
      {"ancienne sauvegarde confirmée", true, false},
      {"sauvegarde sans masterPlaylists6.xml", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restorable r;
    if (c.old) fs::remove(r.backup / "bibliotheque.json");
    if (c.without_xml) fs::remove(r.backup / "masterPlaylists6.xml");
    EXPECT_EQ(outcome_of([&] { hq::restaurer(r.backup, r.db, r.backups, nullptr, c.old, r.restore_world()); }),
              "(terminée)");
    EXPECT_EQ(sha(r.db), r.backup_db);
    EXPECT_EQ(read_file(r.xml), c.without_xml ? r.changed_xml : r.backup_xml);
    EXPECT_EQ(r.journal("20240301-110000")["etat"], kRestored);
  }
}

TEST(Restore, RefusalsChangeNothing) {
  Restorable r;
  const fs::path old = old_copy(r.backup, "20240301-090000");
  const fs::path other_db = make_library(r.dir.path() / "autre" / "rekordbox", "BBBB");
  const fs::path foreign = rbwrite::backup(other_db, r.backups, fixed(60s));
  const fs::path wal = r.db.string() + "-wal";

  struct Case {
    std::string name;
    fs::path folder;
    std::string processes;
    std::function<std::function<void()>()> prepare;  // returns the undoing of the preparation
    bool cancelled;
    std::string outcome;
  };
  const auto nothing = [] { return std::function<void()>([] {}); };
  const std::vector<Case> cases = {
      {"verrou tenu", r.backup, "",
       [&] {
         auto lock = std::make_shared<rbbatch::BatchLock>(r.journals());
         return std::function<void()>([lock]() mutable { lock.reset(); });
       },
       false, kBusy},
      {"rekordbox ouvert", r.backup, "42 /opt/rekordbox/rekordbox\n", nothing, false,
       "Fermez Rekordbox avant de ranger dans Rekordbox."},
      {"rekordbox et Lexicon ouverts", r.backup, "42 /opt/rekordbox/rekordbox\n43 /Applications/Lexicon.app/Lexicon\n",
       nothing, false, "Fermez Rekordbox et Lexicon avant de ranger dans Rekordbox."},
      {"base mal refermée", r.backup, "",
       [&] {
         write_file(wal, "");
         return std::function<void()>([&] { fs::remove(wal); });
       },
       false, "La base Rekordbox n'a pas été refermée proprement. Ouvre puis ferme Rekordbox une fois."},
      {"lot inachevé", r.backup, "",
       [&] {
         const fs::path j = write_journal(r.backups, "20240301-090000-playlists.json",
                                          {{"type", "playlists"}, {"etat", "en cours"}});
         return std::function<void()>([j] { fs::remove(j); });
       },
       false, kUnfinished},
      {"restauration précédente inachevée", r.backup, "",
       [&] {
         const fs::path j = write_journal(r.backups, "20240301-090000-restauration.json",
                                          {{"type", "restauration"}, {"etat", kRestoring}});
         return std::function<void()>([j] { fs::remove(j); });
       },
       false, kUnfinished},
      {"autre bibliothèque", foreign, "", nothing, false, kOtherLibrary},
      {"ancienne sauvegarde non confirmée", old, "", nothing, false, kOldRefusal},
      {"annulée avant les vérifications", r.backup, "", nothing, true, "(annulée)"},
      // A cancel asked before the checks is answered as such, not with what they would refuse.
      {"annulée, rekordbox ouvert", r.backup, "42 /opt/rekordbox/rekordbox\n", nothing, true, "(annulée)"},
  };

  const FileState db_before = state_of(r.db);
  const FileState xml_before = state_of(r.xml);
  const auto backups_before = r.backup_names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto undo = c.prepare();
    const auto journals_before = r.journal_names();
    tache::Tache task("restauration", 4, "rekordbox fermé ?");
    if (c.cancelled) task.annuler();
    hq::World world = r.restore_world();
    world.processes = [p = c.processes] { return p; };
    EXPECT_EQ(outcome_of([&] { hq::restaurer(c.folder, r.db, r.backups, &task, false, world); }), c.outcome);
    EXPECT_EQ(r.journal_names(), journals_before);
    undo();
    EXPECT_EQ(state_of(r.db), db_before);
    EXPECT_EQ(state_of(r.xml), xml_before);
    EXPECT_EQ(r.backup_names(), backups_before);
    EXPECT_FALSE(fs::exists(hq::registre(r.backups)));
    EXPECT_TRUE(r.incidents().empty());
    EXPECT_EQ(task.fait(), 0);
  }
}

// Copies like the system, then spoils what the restore put in place, as a faulty disk would.
struct Spoiling : rbwrite::BackupOps {
  enum class How { kDatabaseByte, kPlaylistsByte, kPlaylistsMissing };
  Spoiling(How spoil, fs::path backup_folder, fs::path playlists)
      : how(spoil), backup(std::move(backup_folder)), xml(std::move(playlists)) {}
  void copy(const fs::path& source, const fs::path& dest) override {
    BackupOps::copy(source, dest);
    if (source.parent_path() != backup) return;  // the safety backup's put-back is sound
    const bool is_db = source.filename() == "master.db";
    if ((how == How::kDatabaseByte && is_db) || (how == How::kPlaylistsByte && !is_db)) {
      std::string bytes = read_file(dest);
      bytes[bytes.size() / 2] ^= 0x5A;
      write_file(dest, bytes);
    }
  }
  void rename(const fs::path& from, const fs::path& to) override {
    BackupOps::rename(from, to);
    if (how == How::kPlaylistsMissing && to == xml && from.parent_path() == xml.parent_path() && !restoring_safety) {
      fs::remove(to);
      restoring_safety = true;  // the next put-back is the safety backup's
    }
  }
  How how;
  fs::path backup;
  fs::path xml;
  bool restoring_safety = false;
};

TEST(Restore, CopyThatDiffersPutsTheSafetyBackupBack) {
  Restorable r;
  struct Case {
    std::string name;
    Spoiling::How how;
  };
  const std::vector<Case> cases = {
      {"un octet de master.db", Spoiling::How::kDatabaseByte},
      {"un octet de masterPlaylists6.xml", Spoiling::How::kPlaylistsByte},
      {"masterPlaylists6.xml absent après la copie", Spoiling::How::kPlaylistsMissing},
  };
  int offset = 3600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spoiling ops(c.how, r.backup, r.xml);
    hq::World world = r.restore_world(std::chrono::seconds(offset++));
    world.backup_ops = &ops;
    const auto notes_before = r.incidents().size();
    EXPECT_EQ(outcome_of([&] { hq::restaurer(r.backup, r.db, r.backups, nullptr, false, world); }), kMismatch);

    EXPECT_TRUE(r.unchanged());
    const std::string safety = rbwrite::backup_stamp(world.now());
    const ordered_json journal = r.journal(safety);
    EXPECT_EQ(journal["etat"], kUndone);
    EXPECT_FALSE(journal.contains("apres"));
    EXPECT_FALSE(journal.contains("vu_dans_rekordbox"));
    EXPECT_EQ(hq::lire_registre(r.backups)[safety]["restaure"], "20240301-100000");
    EXPECT_TRUE(rbbatch::pending(r.backups).empty());
    const auto notes = r.incidents();
    ASSERT_EQ(notes.size(), notes_before + 1);
    EXPECT_EQ(notes.back()["lot"], "restauration");
    EXPECT_EQ(notes.back()["etape"], "vérification");
    EXPECT_EQ(notes.back()["erreur"], "Mismatch");
    EXPECT_EQ(notes.back()["issue"], "sauvegarde remise");
    EXPECT_EQ(notes.back()["message"], "");
  }
}

// Alters every master.db the restore puts in place, the safety backup's as well: the state
// from before cannot be shown back, so the journal must not say it is.
struct SpoilingEveryPutBack : rbwrite::BackupOps {
  explicit SpoilingEveryPutBack(fs::path live_db) : db(std::move(live_db)) {}
  void copy(const fs::path& source, const fs::path& dest) override {
    BackupOps::copy(source, dest);
    if (dest != db.string() + ".restauration") return;
    std::string bytes = read_file(dest);
    bytes[bytes.size() / 2] ^= 0x5A;
    write_file(dest, bytes);
  }
  fs::path db;
};

TEST(Restore, ASafetyBackupThatDoesNotComeBackWholeLeavesTheRestoreToResume) {
  Restorable r;
  SpoilingEveryPutBack ops(r.db);
  hq::World world = r.restore_world();
  world.backup_ops = &ops;
  EXPECT_EQ(outcome_of([&] { hq::restaurer(r.backup, r.db, r.backups, nullptr, false, world); }),
            std::string(hq::kBeforeNotBackRefusal));
  EXPECT_EQ(r.journal("20240301-110000")["etat"], kRestoring);
  EXPECT_FALSE(r.journal("20240301-110000").contains("apres"));
  EXPECT_EQ(rbbatch::pending(r.backups), std::vector<fs::path>{r.journals() / "20240301-110000-restauration.json"});
  // The safety backup itself is left as it was made.
  EXPECT_EQ(sha(r.backups / "20240301-110000" / "master.db"), r.changed_db);
}

// Fails one file operation of the restore's copy.
struct FailingCopy : rbwrite::BackupOps {
  std::function<bool(const fs::path& from, const fs::path& to)> fails_rename;
  std::function<bool(const fs::path& dest)> fails_copy;
  void copy(const fs::path& source, const fs::path& dest) override {
    if (fails_copy && fails_copy(dest)) {
      throw fs::filesystem_error("copie", dest, std::make_error_code(std::errc::no_space_on_device));
    }
    BackupOps::copy(source, dest);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    if (fails_rename && fails_rename(from, to)) {
      throw fs::filesystem_error("renommage", to, std::make_error_code(std::errc::io_error));
    }
    BackupOps::rename(from, to);
  }
};

TEST(Restore, FailedCopyLeavesTheLibraryAsBeforeAndTheJournalToResume) {
  struct Case {
    std::string name;
    std::function<void(FailingCopy&, hq::World&, const Restorable&)> arrange;
    std::string error;   // the class the incident notes
    std::string reason;  // what the user reads
  };
  const std::vector<Case> cases = {
      {"copie de master.db impossible",
       [](FailingCopy& ops, hq::World&, const Restorable& r) {
         ops.fails_copy = [&r](const fs::path& dest) { return dest == r.db.string() + ".restauration"; };
       },
       "filesystem_error", "No space left on device"},
      {"master.db remise, masterPlaylists6.xml non",
       [](FailingCopy& ops, hq::World&, const Restorable& r) {
         // Only the first put-back of the playlist file fails: the safety backup's goes through.
         auto failed = std::make_shared<bool>(false);
         ops.fails_rename = [&r, failed](const fs::path&, const fs::path& to) {
           if (to != r.xml || *failed) return false;
           return *failed = true;
         };
       },
       "filesystem_error", "Input/output error"},
      {"rekordbox lancé pendant la sauvegarde",
       [](FailingCopy&, hq::World& world, const Restorable&) {
         auto listings = std::make_shared<int>(0);
         world.processes = [listings] { return ++*listings == 1 ? std::string() : "7 /opt/rekordbox/rekordbox\n"; };
       },
       "WriteRefused", "Fermez Rekordbox avant de ranger dans Rekordbox."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restorable r;
    FailingCopy ops;
    hq::World world = r.restore_world();
    world.backup_ops = &ops;
    c.arrange(ops, world, r);
    EXPECT_EQ(outcome_of([&] { hq::restaurer(r.backup, r.db, r.backups, nullptr, false, world); }),
              copy_failed(c.reason));

    EXPECT_TRUE(r.unchanged());
    EXPECT_EQ(r.journal("20240301-110000")["etat"], kRestoring);
    EXPECT_EQ(hq::lire_registre(r.backups)["20240301-110000"]["restaure"], "20240301-100000");
    const auto notes = r.incidents();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["lot"], "restauration");
    EXPECT_EQ(notes[0]["etape"], "remise de la sauvegarde");
    EXPECT_EQ(notes[0]["erreur"], c.error);
    EXPECT_EQ(notes[0]["issue"], "à reprendre");
    EXPECT_EQ(notes[0]["message"].get<std::string>().find(r.dir.path().string()), std::string::npos);
    // Every later write waits for it.
    EXPECT_EQ(refusal_of([&] { hq::restaurer(r.backup, r.db, r.backups, nullptr, false, r.restore_world(7200s)); }),
              kUnfinished);

    // The next start finishes the restore from its journal alone.
    const ordered_json resumed = rbbatch::resume_at_launch(r.db, r.backups, r.world());
    EXPECT_EQ(resumed["etat"], "repris");
    EXPECT_EQ(r.restored(), std::make_pair(true, true));
    EXPECT_EQ(r.journal("20240301-110000")["etat"], kRestored);
  }
}

// The state from before goes back only over the backup's own master.db: a library that
// another writer changed while the copy failed keeps that writer's change.
TEST(Restore, AFailedCopyKeepsWhatAnotherWriterPutInTheLibraryMeanwhile) {
  Restorable r;
  FailingCopy ops;
  std::string written_meanwhile;
  ops.fails_copy = [&](const fs::path& dest) {
    // Only the restore's own copy fails; putting the safety backup back would go through.
    if (dest != r.db.string() + ".restauration" || !written_meanwhile.empty()) return false;
    {
      auto connection = rb::open_library(r.db);
      connection.run("UPDATE djmdContent SET Title = 'Écrit ailleurs' WHERE ID = '1'");
    }
    written_meanwhile = sha(r.db);
    return true;
  };
  hq::World world = r.restore_world();
  world.backup_ops = &ops;
  EXPECT_EQ(outcome_of([&] { hq::restaurer(r.backup, r.db, r.backups, nullptr, false, world); }),
            copy_failed("No space left on device"));
  ASSERT_FALSE(written_meanwhile.empty());
  EXPECT_NE(written_meanwhile, r.changed_db);
  EXPECT_EQ(sha(r.db), written_meanwhile);
  EXPECT_EQ(read_file(r.xml), r.changed_xml);
  EXPECT_EQ(r.journal("20240301-110000")["etat"], kRestoring);
}

// Fails the write of one file the restore owns (registry or journal) at its n-th rename.
struct FailingWrite : base::fsutil::FileOps {
  std::function<bool(const fs::path& to)> fails;
  void rename(const fs::path& from, const fs::path& to) override {
    if (fails(to)) throw fs::filesystem_error("renommage", to, std::make_error_code(std::errc::io_error));
    base::fsutil::FileOps::rename(from, to);
  }
};

TEST(Restore, FailedRegistryOrJournalWriteIsReportedAndRecoverable) {
  struct Case {
    std::string name;
    std::function<bool(const fs::path& to, const Restorable& r, int& seen)> fails;
    std::optional<std::string> killed_state;  // the journal's state afterwards; none: no journal
    bool restored;                           // the library right after the failure
  };
  const std::vector<Case> cases = {
      {"registre", [](const fs::path& to, const Restorable& r, int&) { return to == hq::registre(r.backups); },
       std::nullopt, false},
      {"premier journal",
       [](const fs::path& to, const Restorable&, int&) { return to.filename() == "20240301-110000-restauration.json"; },
       std::nullopt, false},
      {"journal final",
       [](const fs::path& to, const Restorable&, int& seen) {
         return to.filename() == "20240301-110000-restauration.json" && ++seen == 2;
       },
       kRestoring, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restorable r;
    int seen = 0;
    FailingWrite ops;
    ops.fails = [&](const fs::path& to) { return c.fails(to, r, seen); };
    hq::World world = r.restore_world();
    world.file_ops = &ops;
    EXPECT_EQ(outcome_of([&] { hq::restaurer(r.backup, r.db, r.backups, nullptr, false, world); }),
              "(filesystem_error)");
    EXPECT_EQ(r.restored(), std::make_pair(c.restored, c.restored));
    if (!c.restored) {
      EXPECT_TRUE(r.unchanged());
    }
    if (c.killed_state) {
      EXPECT_EQ(r.journal("20240301-110000")["etat"], *c.killed_state);
      EXPECT_EQ(rbbatch::resume_at_launch(r.db, r.backups, r.world())["etat"], "repris");
      EXPECT_EQ(r.journal("20240301-110000")["etat"], kRestored);
      EXPECT_EQ(r.restored(), std::make_pair(true, true));
    } else {
      EXPECT_EQ(r.journal_names(), std::vector<std::string>{});
    }
  }
}

TEST(Restore, CancellationDuringTheSafetyBackupAbandonsBeforeTheCopy) {
  Restorable r;
  tache::Tache task("restauration", 4, "rekordbox fermé ?");
  hq::World world = r.restore_world();
  world.at_point = [&](hq::Point p) {
    if (p == hq::Point::kBackupMade) task.annuler();
  };
  const FileState db_before = state_of(r.db);
  const FileState xml_before = state_of(r.xml);
  EXPECT_EQ(outcome_of([&] { hq::restaurer(r.backup, r.db, r.backups, &task, false, world); }), "(annulée)");

  EXPECT_EQ(state_of(r.db), db_before);
  EXPECT_EQ(state_of(r.xml), xml_before);
  const ordered_json journal = r.journal("20240301-110000");
  EXPECT_EQ(journal["etat"], kCancelled);
  std::vector<std::string> members;
  for (auto it = journal.begin(); it != journal.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"type", "sauvegarde", "cible", "avant", "changements", "etat"}));
  EXPECT_EQ(task.fait(), 1);
  EXPECT_EQ(task.etape(), "sauvegarde de l'état actuel");
  EXPECT_TRUE(rbbatch::pending(r.backups).empty());
  // The safety backup stays, marked as the state before a restore that did not happen.
  const ordered_json listed = hq::sauvegardes(r.backups, r.db);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["nom"], "20240301-110000");
  EXPECT_EQ(listed[0]["etat"], kCancelled);
  EXPECT_EQ(listed[0]["avant_restauration"]["restaure"], "20240301-100000");
}

// From the copy on, a cancellation is too late: the restore goes to its end and says so,
// whether the cancel came while master.db was replaced or once everything was copied.
TEST(Restore, CancellationFromTheCopyOnIsIgnoredAndTheRestoreFinishes) {
  for (const hq::Point cancel_at : {hq::Point::kDatabaseReplaced, hq::Point::kCopyDone, hq::Point::kVerified}) {
    SCOPED_TRACE(std::string(hq::point_name(cancel_at)));
    Restorable r;
    tache::Tache task("restauration", 4, "rekordbox fermé ?");
    hq::World world = r.restore_world();
    world.at_point = [&](hq::Point p) {
      if (p == cancel_at) task.annuler();
    };
    EXPECT_EQ(outcome_of([&] { hq::restaurer(r.backup, r.db, r.backups, &task, false, world); }), "(terminée)");
    EXPECT_EQ(r.restored(), std::make_pair(true, true));
    EXPECT_EQ(r.journal("20240301-110000")["etat"], kRestored);
    EXPECT_TRUE(rbbatch::pending(r.backups).empty());
  }
}

// The kill test's child is told by name where to stop: each point reads back from its own
// name, and nothing else names a point.
TEST(Restore, EachPointReadsBackFromItsNameAndNoOtherTextIsAPoint) {
  const std::vector<std::string> names = {"verrouille",     "sauvegarde-faite", "registre-ecrit",
                                          "journal-ecrit",  "base-remplacee",   "copie-faite",
                                          "verifiee",       "remise-avant",     "avant-remis"};
  ASSERT_EQ(std::size(hq::kAllPoints), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(hq::point_name(hq::kAllPoints[i]), names[i]);
    EXPECT_EQ(hq::point_from_name(names[i]), hq::kAllPoints[i]) << names[i];
  }
  for (const char* other : {"", "?", "Verrouille", "verrouille ", "copie"}) {
    EXPECT_FALSE(hq::point_from_name(other).has_value()) << other;
  }
}

TEST(Restore, TwoRestoresInOneSecondKeepDistinctSafetyBackups) {
  Restorable r;
  const auto first = hq::restaurer(r.backup, r.db, r.backups, nullptr, false, r.restore_world(3600s));
  const auto second = hq::restaurer(r.backup, r.db, r.backups, nullptr, false, r.restore_world(3600s));
  EXPECT_EQ(first.avant, "20240301-110000");
  EXPECT_EQ(second.avant, "20240301-110000-2");
  EXPECT_EQ(r.journal_names(),
            (std::vector<std::string>{"20240301-110000-2-restauration.json", "20240301-110000-restauration.json"}));
  EXPECT_EQ(r.journal("20240301-110000-2")["etat"], kRestored);
  EXPECT_EQ(read_file(hq::registre(r.backups)),
            R"({"20240301-110000": {"restaure": "20240301-100000", "quand": 1709290800}, )"
            R"("20240301-110000-2": {"restaure": "20240301-100000", "quand": 1709290800}})");
  EXPECT_EQ(r.restored(), std::make_pair(true, true));
}

// ---------------------------------------------------------------------------
// Killed at every point

enum class Library { kBefore, kMixed, kAfter };  // mixed: master.db restored, playlist file not yet

struct KillCase {
  hq::Point point;
  const char* mode;           // "normale", or "corrompue" (the copy differs from the backup)
  const char* killed_state;    // the journal's state right after the kill; nullptr: no journal
  Library at_kill;
  Library after_resumption;
};

const std::vector<KillCase>& kill_cases() {
  static const std::vector<KillCase> all = {
      {hq::Point::kLocked, "normale", nullptr, Library::kBefore, Library::kBefore},
      {hq::Point::kBackupMade, "normale", nullptr, Library::kBefore, Library::kBefore},
      {hq::Point::kRegistryWritten, "normale", nullptr, Library::kBefore, Library::kBefore},
      {hq::Point::kJournalWritten, "normale", kRestoring, Library::kBefore, Library::kAfter},
      {hq::Point::kDatabaseReplaced, "normale", kRestoring, Library::kMixed, Library::kAfter},
      {hq::Point::kCopyDone, "normale", kRestoring, Library::kAfter, Library::kAfter},
      {hq::Point::kVerified, "normale", kRestoring, Library::kAfter, Library::kAfter},
      {hq::Point::kBeforePutBack, "corrompue", kRestoring, Library::kBefore, Library::kAfter},
  };
  return all;
}

int run_child(const Restorable& r, hq::Point point, const char* mode) {
  std::vector<std::string> args = {TESSERA_RESTORE_CHILD, r.db.string(), r.backups.string(), r.backup.string(),
                                   std::string(hq::point_name(point)), mode};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, TESSERA_RESTORE_CHILD, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
int run_child(const Restorable& r, const KillCase& c) { return run_child(r, c.point, c.mode); }

TEST(Restore, KilledAtAnyPointTheNextStartSettlesIt) {
  Restorable r;
  const fs::path saved = r.dir.path() / "etat-change";
  fs::create_directories(saved);
  fs::copy_file(r.db, saved / "master.db");
  fs::copy_file(r.xml, saved / "masterPlaylists6.xml");
  const auto library_is = [&](Library expected) {
    const bool db_restored = sha(r.db) == r.backup_db;
    const bool xml_restored = read_file(r.xml) == r.backup_xml;
    if (!db_restored && sha(r.db) != r.changed_db) return false;  // neither: a corrupt library
    if (!xml_restored && read_file(r.xml) != r.changed_xml) return false;
    switch (expected) {
      case Library::kBefore: return !db_restored && !xml_restored;
      case Library::kMixed: return db_restored && !xml_restored;
      case Library::kAfter: return db_restored && xml_restored;
    }
    return false;
  };

  for (const auto& c : kill_cases()) {
    SCOPED_TRACE(std::string(hq::point_name(c.point)) + " " + c.mode);
    fs::copy_file(saved / "master.db", r.db, fs::copy_options::overwrite_existing);
    fs::copy_file(saved / "masterPlaylists6.xml", r.xml, fs::copy_options::overwrite_existing);
    const auto journals_before = r.journal_names();

    ASSERT_EQ(run_child(r, c), 9);

    std::vector<std::string> added;
    for (const auto& name : r.journal_names()) {
      if (std::find(journals_before.begin(), journals_before.end(), name) == journals_before.end()) {
        added.push_back(name);
      }
    }
    if (c.killed_state == nullptr) {
      EXPECT_TRUE(added.empty());
      EXPECT_TRUE(rbbatch::pending(r.backups).empty());
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(ordered_json::parse(read_file(r.journals() / added[0]))["etat"], c.killed_state);
      EXPECT_EQ(rbbatch::pending(r.backups), std::vector<fs::path>{r.journals() / added[0]});
    }
    EXPECT_TRUE(library_is(c.at_kill));

    const ordered_json resumed = rbbatch::resume_at_launch(r.db, r.backups, r.world());
    EXPECT_EQ(resumed["etat"], c.killed_state == nullptr ? "rien" : "repris");
    EXPECT_TRUE(library_is(c.after_resumption));
    EXPECT_TRUE(rbbatch::pending(r.backups).empty());
    if (!added.empty()) {
      EXPECT_EQ(ordered_json::parse(read_file(r.journals() / added[0]))["etat"], kRestored);
    }
  }
}

// Killed after a copy that differs, before the state from before went back: the live
// master.db is then neither the backup's nor the one from before, which the next start
// cannot tell from another writer's change, so it leaves the choice to the user. Nothing
// is lost: the safety backup still holds the state from before, also once the user keeps
// the interrupted restore.
TEST(Restore, KilledBeforeTheStateFromBeforeWentBackTheNextStartLeavesItToTheUser) {
  Restorable r;
  ASSERT_EQ(run_child(r, hq::Point::kPuttingBeforeBack, "corrompue"), 9);

  // The child names its safety backup after the real clock.
  const std::vector<std::string> journals = r.journal_names();
  ASSERT_EQ(journals.size(), 1u);
  const std::string journal = journals[0];
  const std::string safety = journal.substr(0, journal.size() - std::string("-restauration.json").size());
  EXPECT_EQ(r.journal(safety)["etat"], kRestoring);
  const std::string altered = sha(r.db);
  EXPECT_NE(altered, r.backup_db);
  EXPECT_NE(altered, r.changed_db);
  EXPECT_EQ(read_file(r.xml), r.backup_xml);
  EXPECT_EQ(sha(r.backups / safety / "master.db"), r.changed_db);

  const ordered_json resumed = rbbatch::resume_at_launch(r.db, r.backups, r.world());
  EXPECT_EQ(resumed["etat"], "repris");
  ASSERT_EQ(resumed["reprises"].size(), 1u);
  EXPECT_EQ(resumed["reprises"][0]["message"],
            "La restauration a été interrompue et la bibliothèque a changé depuis : rien n'est fait d'office.");
  EXPECT_EQ(resumed["inacheves"], ordered_json::array({journal}));
  EXPECT_EQ(sha(r.db), altered);

  EXPECT_EQ(rbbatch::resume(r.journals() / journal, r.db, true, r.world())["etat"], rbbatch::kRestorationKept);
  EXPECT_TRUE(rbbatch::pending(r.backups).empty());
  EXPECT_EQ(sha(r.db), altered);
  EXPECT_EQ(sha(r.backups / safety / "master.db"), r.changed_db);
}

}  // namespace
