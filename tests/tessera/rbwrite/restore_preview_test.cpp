// The restore preview and the destination check: counts on private clones, the batches a
// restore would undo, the origin of the backup, the programs that block writing and the
// unfinished batches; nothing is locked or written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "historique_fixture.hpp"

namespace {

using namespace historique_testing;

constexpr const char* kOldRefusal =
    "Cette ancienne sauvegarde ne contient pas le chemin d’origine. Vérifie la destination dans Réglages → "
    "Historique avant de confirmer.";

TEST(RestorePreview, CountsLiveTracksAndPlainPlaylistsOnAClone) {
  Bench b;
  const fs::path db = make_library(b.dir.path() / "rekordbox", "AAAA", [](rb::LibraryBuilder& l) {
    l.add_track({.id = "3", .title = "Effacé", .deleted = true});
    l.add_track({.id = "4", .title = "Trois"});
    l.add_playlist({.id = "20", .name = "Dossier", .attribute = 1, .seq = 3});
    l.add_playlist({.id = "21", .name = "Dedans", .parent_id = "20", .seq = 1});
    l.add_playlist({.id = "22", .name = "Intelligente", .attribute = 4, .seq = 4,
                    .smart_list = "<NODE Id=\"22\"/>"});
    l.add_playlist({.id = "23", .name = "Supprimée", .seq = 5, .deleted = true});
  });
  const FileState before = state_of(db);
  const hq::Counts counted = hq::compter(db);
  EXPECT_EQ(counted, (hq::Counts{3, 3}));  // tracks 1, 2, 4; playlists 10, 11, 21
  EXPECT_EQ(hq::to_json(counted).dump(), R"({"morceaux":3,"playlists":3})");
  EXPECT_EQ(state_of(db), before);
  EXPECT_EQ(names_in(db.parent_path()),
            (std::vector<std::string>{"master.db", "masterPlaylists6.xml", "rekordbox3.settings"}));
  EXPECT_TRUE(names_in(b.tmp()).empty());  // the clone's folder is gone

  // A backup folder without its database fails at the clone, leaving no folder behind.
  EXPECT_THROW(hq::compter(b.dir.path() / "vide" / "master.db"), fs::filesystem_error);
  EXPECT_TRUE(names_in(b.tmp()).empty());
}

// The library, one backup of it and what changed since: the preview's whole answer.
TEST(RestorePreview, TellsWhatARestoreWouldUndoAndWhatBlocksIt) {
  Bench b;
  const fs::path db = make_library(b.dir.path() / "rekordbox", "AAAA");
  const fs::path backup = rbwrite::backup(db, b.backups, fixed(0s));  // "20240301-100000"
  const fs::path other_db = make_library(b.dir.path() / "autre" / "rekordbox", "BBBB");
  const fs::path foreign = rbwrite::backup(other_db, b.backups, fixed(1s));  // another library's
  {
    auto connection = rb::open_library(db);
    connection.run("UPDATE djmdContent SET rb_local_deleted = 1 WHERE ID = '2'");
    connection.run("UPDATE djmdPlaylist SET rb_local_deleted = 1 WHERE ID = '11'");
  }
  const std::string chemin = fs::weakly_canonical(db).string();
  const ordered_json ours = ordered_json::array({chemin, "AAAA"});
  const ordered_json change = {{"op", "update"}, {"table", "djmdContent"}};
  struct Journal {
    std::string name;
    ordered_json data;
  };
  const std::vector<Journal> journals = {
      {"20240301-095959-playlists.json",  // before the backup
       {{"type", "playlists"}, {"etat", "écrit et vérifié"}, {"bibliotheque", ours}}},
      {"20240301-100000-playlists.json",  // the batch that made this very backup
       {{"type", "playlists"}, {"etat", "écrit et vérifié"}, {"bibliotheque", ours}, {"changements", {change, change}}}},
      {"20240301-110000-informations.json",  // no type, no changes
       {{"etat", "écrit, XML terminé à la reprise"}, {"bibliotheque", ours}}},
      {"20240301-120000-playlists.json", {{"type", "playlists"}, {"etat", "abandonné : rien n'a été écrit"}, {"bibliotheque", ours}}},
      {"20240301-120001-playlists.json", {{"type", "playlists"}, {"etat", "défait : sauvegarde remise"}, {"bibliotheque", ours}}},
      {"20240301-120002-playlists.json", {{"type", "playlists"}, {"etat", "clos : restauration terminée"}, {"bibliotheque", ours}}},
      {"20240301-120003-playlists.json", {{"type", "playlists"}, {"etat", "ouverture : rien n'est encore validé"}, {"bibliotheque", ours}}},
      {"20240301-130000-playlists.json",  // another library's batch
       {{"type", "playlists"}, {"etat", "écrit et vérifié"}, {"bibliotheque", {"/ailleurs/master.db", "AAAA"}}}},
      {"20240301-140000-mytags.json",  // no recorded origin: its backup tells
       {{"type", "mytags"}, {"etat", "écrit et vérifié"}, {"bibliotheque", nullptr}, {"sauvegarde", backup.string()},
        {"changements", {change}}}},
      {"20240301-140001-mytags.json",  // no recorded origin and its backup is another library's
       {{"type", "mytags"}, {"etat", "écrit et vérifié"}, {"sauvegarde", foreign.string()}, {"changements", {change}}}},
      {"20240301-150000-mytags.json",  // no recorded origin and its backup is gone
       {{"type", "mytags"}, {"etat", "écrit et vérifié"}, {"sauvegarde", (b.backups / "20240301-150000").string()}}},
      {"20240301-150001-mytags.json",  // no recorded origin and no backup named
       {{"type", "mytags"}, {"etat", "écrit et vérifié"}}},
      {"20240301-160000-playlists.json", {{"type", "playlists"}, {"etat", "en cours"}, {"bibliotheque", ours}}},
  };
  for (const auto& j : journals) write_journal(b.backups, j.name, j.data);
  write_file(b.journals() / "20240301-170000-illisible.json", "{pas du json");

  const auto before_db = state_of(db);
  const auto before_xml = state_of(db.parent_path() / "masterPlaylists6.xml");
  // The preview takes no lock: it answers while a batch holds it.
  rbbatch::BatchLock held(b.journals());
  const auto backups_before = b.backup_names();
  const auto journals_before = names_in(b.journals());
  const auto rekordbox_runs = [] { return std::string("12 /usr/lib/systemd/systemd\n42 /opt/rekordbox/rekordbox\n"); };
  const ordered_json preview = hq::apercu(backup, db, b.backups, rekordbox_runs);

  const ordered_json expected = {
      {"nom", "20240301-100000"},
      {"quand", "2024-03-01 10:00:00"},
      {"taille", fs::file_size(backup / "master.db") + fs::file_size(backup / "masterPlaylists6.xml") +
                     fs::file_size(backup / "bibliotheque.json")},
      {"maintenant", {{"morceaux", 1}, {"playlists", 1}}},
      {"sauvegarde", {{"morceaux", 2}, {"playlists", 2}}},
      {"modifications_defaites",
       {{{"journal", "20240301-100000-playlists.json"}, {"lot", "playlists"}, {"quand", "2024-03-01 10:00:00"}, {"lignes", 2}},
        {{"journal", "20240301-110000-informations.json"}, {"lot", ""}, {"quand", "2024-03-01 11:00:00"}, {"lignes", 0}},
        {{"journal", "20240301-140000-mytags.json"}, {"lot", "mytags"}, {"quand", "2024-03-01 14:00:00"}, {"lignes", 1}}}},
      {"source", chemin},
      {"destination", chemin},
      {"ancienne_sauvegarde", false},
      {"rekordbox_ouvert", {"Rekordbox"}},
      {"lot_inacheve",
       {"20240301-110000-informations.json", "20240301-120003-playlists.json", "20240301-160000-playlists.json",
        "20240301-170000-illisible.json"}},
  };
  EXPECT_EQ(base::jsontext::dump(preview, base::jsontext::stored_utf8()),
            base::jsontext::dump(expected, base::jsontext::stored_utf8()));

  // Nothing written anywhere.
  EXPECT_EQ(state_of(db), before_db);
  EXPECT_EQ(state_of(db.parent_path() / "masterPlaylists6.xml"), before_xml);
  EXPECT_EQ(b.backup_names(), backups_before);
  EXPECT_EQ(names_in(b.journals()), journals_before);
  EXPECT_FALSE(fs::exists(hq::registre(b.backups)));
}

// The origin of the backup decides both the preview and the destination check.
TEST(RestorePreview, DestinationCheckFollowsTheBackupsOrigin) {
  Bench b;
  const fs::path db = make_library(b.dir.path() / "a" / "rekordbox", "AAAA");
  const fs::path other_db = make_library(b.dir.path() / "b" / "rekordbox", "BBBB");
  const fs::path recorded = rbwrite::backup(db, b.backups, fixed(0s));
  const fs::path old = old_copy(recorded, "20240301-090000");
  const fs::path foreign = rbwrite::backup(other_db, b.backups, fixed(60s));
  const fs::path foreign_old = old_copy(foreign, "20240301-080000");
  const std::string chemin = fs::weakly_canonical(db).string();

  struct Case {
    std::string name;
    fs::path folder;
    bool confirmed;
    std::string refusal;  // "(aucun refus)" when the check passes
  };
  const std::vector<Case> cases = {
      {"origine enregistrée", recorded, false, "(aucun refus)"},
      {"origine enregistrée, confirmée", recorded, true, "(aucun refus)"},
      {"ancienne non confirmée", old, false, kOldRefusal},
      {"ancienne confirmée", old, true, "(aucun refus)"},
      {"autre bibliothèque", foreign, true, kOtherLibrary},
      {"ancienne d'une autre bibliothèque", foreign_old, true, kOtherLibrary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of([&] { hq::verifier_destination(c.folder, db, c.confirmed); }), c.refusal) << c.name;
  }

  const auto nothing_runs = [] { return std::string(); };
  struct PreviewCase {
    fs::path folder;
    ordered_json source;
    std::string refusal;
  };
  const std::vector<PreviewCase> previews = {
      {recorded, chemin, ""},
      {old, nullptr, ""},
      {foreign, nullptr, kOtherLibrary},
  };
  for (const auto& p : previews) {
    SCOPED_TRACE(p.folder.filename().string());
    if (!p.refusal.empty()) {
      EXPECT_EQ(refusal_of([&] { hq::apercu(p.folder, db, b.backups, nothing_runs); }), p.refusal);
      continue;
    }
    const ordered_json preview = hq::apercu(p.folder, db, b.backups, nothing_runs);
    EXPECT_EQ(preview["source"], p.source);
    EXPECT_EQ(preview["ancienne_sauvegarde"], p.source.is_null());
    EXPECT_EQ(preview["destination"], chemin);
    EXPECT_EQ(preview["rekordbox_ouvert"].dump(), "[]");  // a list, not false
    EXPECT_EQ(preview["lot_inacheve"].dump(), "[]");
    EXPECT_EQ(preview["modifications_defaites"].dump(), "[]");
  }
}

// Batches are matched to a backup by the 15 characters of their second: the second backup
// of a second undoes every batch of that second, the tenth included, and is named the same
// whether its folder is given with a final separator or not.
TEST(RestorePreview, TheSecondBackupOfASecondUndoesEveryBatchOfThatSecond) {
  Bench b;
  const fs::path db = make_library(b.dir.path() / "rekordbox", "AAAA");
  rbwrite::backup(db, b.backups, fixed(0s));
  const fs::path second = rbwrite::backup(db, b.backups, fixed(0s));
  ASSERT_EQ(second.filename(), "20240301-100000-2");
  const ordered_json ours = ordered_json::array({fs::weakly_canonical(db).string(), "AAAA"});
  for (const char* name : {"20240301-095959-playlists.json", "20240301-100000-10-playlists.json",
                           "20240301-100000-2-mytags.json", "20240301-100001-playlists.json"}) {
    write_journal(b.backups, name, {{"type", "playlists"}, {"etat", "écrit et vérifié"}, {"bibliotheque", ours}});
  }
  const auto nothing_runs = [] { return std::string(); };
  for (const fs::path& folder : {second, fs::path(second.string() + "/")}) {
    SCOPED_TRACE(folder.string());
    const ordered_json preview = hq::apercu(folder, db, b.backups, nothing_runs);
    EXPECT_EQ(preview["nom"], "20240301-100000-2");
    EXPECT_EQ(preview["quand"], "2024-03-01 10:00:00");
    std::vector<std::string> undone;
    for (const auto& item : preview["modifications_defaites"]) undone.push_back(item["journal"].get<std::string>());
    EXPECT_EQ(undone, (std::vector<std::string>{"20240301-100000-10-playlists.json", "20240301-100000-2-mytags.json",
                                                "20240301-100001-playlists.json"}));
  }
}

}  // namespace
