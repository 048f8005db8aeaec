// The batch journal: its text form, its durable write, listing and the pending test, the
// seen mark, and the closing of a batch that failed before or after its commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace {

using namespace batch_testing;
using ::testing::ElementsAre;

// ordered_json keeps its members in the order they were added, so comparing this list with
// ElementsAre checks the order of a journal's members as well as which ones are there. An empty
// object gives an empty list.
std::vector<std::string> members_of(const ordered_json& data) {
  std::vector<std::string> out;
  for (auto it = data.begin(); it != data.end(); ++it) out.push_back(it.key());
  return out;
}

// Records every file operation, and can make one of them fail once.
struct RecordingOps : base::fsutil::FileOps {
  // One text per call: the operation, then the file names without their folders. The overrides add
  // the text before they test for a failure, so a call that throws is in the list too.
  std::vector<std::string> calls;
  std::string fail_on;  // "rename", "sync_dir", ...: the first such call throws
  fs::path fail_in;     // only for paths inside this folder, when given

  // Throws when the operation is the chosen one and, if a folder is given, when the path lies
  // directly in it. Each override that can fail calls this before the real operation, so a failed
  // rename leaves its target as it was and a failed write_new creates no file.
  void maybe_fail(const std::string& op, const fs::path& path) {
    if (op != fail_on) return;
    // The second comparison is for sync_dir, whose path is the folder itself: its parent is
    // another folder, so the first comparison alone would let it pass.
    if (!fail_in.empty() && path.parent_path() != fail_in && path != fail_in) return;
    // Cleared before the throw, so that the writes the engine makes while it handles the failure
    // go through, such as the journal it closes as abandoned.
    fail_on.clear();
    throw std::system_error(std::make_error_code(std::errc::io_error), op);
  }
  void write_new(const fs::path& path, std::string_view data) override {
    calls.push_back("write_new " + path.filename().string());
    maybe_fail("write_new", path);
    FileOps::write_new(path, data);
  }
  void sync_file(const fs::path& path) override {
    calls.push_back("sync_file " + path.filename().string());
    maybe_fail("sync_file", path);
    FileOps::sync_file(path);
  }
  void sync_dir(const fs::path& dir) override {
    calls.push_back("sync_dir " + dir.filename().string());
    maybe_fail("sync_dir", dir);
    FileOps::sync_dir(dir);
  }
  // A failure limited to a folder looks at where the file goes, not where it comes from.
  void rename(const fs::path& from, const fs::path& to) override {
    calls.push_back("rename " + from.filename().string() + " " + to.filename().string());
    maybe_fail("rename", to);
    FileOps::rename(from, to);
  }
  // This one has no failure test: the function is noexcept, and an exception leaving it would end
  // the program. Setting fail_on to "remove" therefore has no effect.
  void remove(const fs::path& path) noexcept override {
    calls.push_back("remove " + path.filename().string());
    FileOps::remove(path);
  }
};

TEST(JournalText, OneBlankPerLevelColonBlankCommaAtLineEnds) {
  ordered_json data = ordered_json::object();
  data["type"] = "playlists";
  data["sauvegarde"] = "/b/20240101-120000";
  data["avant"] = {{"size", 3}, {"mtime_ns", 5}, {"sha256", "ab"}};
  data["bibliotheque"] = nullptr;
  data["etat"] = "ouverture : rien n'est encore validé";
  data["changements"] = ordered_json::array();
  // The outer braces make the list, the next ones a single object of three pairs. The value ending
  // in CR LF shows that line ends of the playlist file are kept in the journal as \r\n escapes.
  data["xml"] = ordered_json::array({{{"playlist", "10"}, {"avant", nullptr}, {"apres", "<N/>\r\n"}}});
  data["apres"] = ordered_json::object();
  // A real with a whole value keeps its ".0", so it is still a real when the journal is read back;
  // written as 1 it would come back as an integer.
  data["r"] = 1.0;
  EXPECT_EQ(rbbatch::journal_text(data),
            "{\n"
            " \"type\": \"playlists\",\n"
            " \"sauvegarde\": \"/b/20240101-120000\",\n"
            " \"avant\": {\n"
            "  \"size\": 3,\n"
            "  \"mtime_ns\": 5,\n"
            "  \"sha256\": \"ab\"\n"
            " },\n"
            " \"bibliotheque\": null,\n"
            " \"etat\": \"ouverture : rien n'est encore validé\",\n"
            " \"changements\": [],\n"
            " \"xml\": [\n"
            "  {\n"
            "   \"playlist\": \"10\",\n"
            "   \"avant\": null,\n"
            "   \"apres\": \"<N/>\\r\\n\"\n"
            "  }\n"
            " ],\n"
            " \"apres\": {},\n"
            " \"r\": 1.0\n"
            "}");
}

TEST(SaveJournal, WritesATemporaryFileFlushesRenamesAndFlushesTheFolder) {
  testing_support::TempDir dir;
  // The folder does not exist yet, so saving the first journal has to create it.
  const fs::path file = dir / "rekordbox-backups-journaux" / "20240101-120000-playlists.json";
  RecordingOps ops;
  const ordered_json data = {{"type", "playlists"}, {"etat", "en cours"}};
  rbbatch::save_journal(file, data, ops);
  // The order is what makes the write durable. The content is flushed before the rename, or a
  // power cut could leave the final name on an incomplete file; the folder is flushed after it, or
  // the rename itself could be lost. The first remove clears a temporary file left by an earlier
  // failure.
  EXPECT_THAT(ops.calls, ElementsAre("remove 20240101-120000-playlists.json.tmp",
                                     "write_new 20240101-120000-playlists.json.tmp",
                                     "sync_file 20240101-120000-playlists.json.tmp",
                                     "rename 20240101-120000-playlists.json.tmp 20240101-120000-playlists.json",
                                     "sync_dir rekordbox-backups-journaux"));
  EXPECT_EQ(testing_support::read_file(file), rbbatch::journal_text(data));
  EXPECT_THAT(BatchLibrary::names_in(file.parent_path()), ElementsAre("20240101-120000-playlists.json"));
}

// Until the rename the journal keeps its old content; the failed temporary file stays and
// is replaced by the next write, and never counts as a journal.
TEST(SaveJournal, AFailedWriteLeavesTheOldJournalWhole) {
  testing_support::TempDir dir;
  const fs::path backups = dir / "rekordbox-backups";
  const fs::path file = rbbatch::journal_folder(backups) / "20240101-120000-playlists.json";
  const ordered_json old_data = {{"type", "playlists"}, {"etat", "écrit et vérifié"}};
  rbbatch::save_journal(file, old_data);
  // sync_dir is not among these: by then the rename is done and the file already has its new
  // content. The rounds share one file, so the third starts with the temporary file that the
  // failed sync_file of the second left behind.
  for (const std::string op : {"write_new", "sync_file", "rename"}) {
    SCOPED_TRACE(op);
    RecordingOps ops;
    ops.fail_on = op;
    EXPECT_THROW(rbbatch::save_journal(file, {{"type", "playlists"}, {"etat", "en cours"}}, ops), std::system_error);
    EXPECT_EQ(testing_support::read_file(file), rbbatch::journal_text(old_data));
    // The old journal is finished and the new text is "en cours": a temporary file taken for a
    // journal would show up here as pending.
    EXPECT_TRUE(rbbatch::pending(backups).empty());
  }
  // The last round failed at the rename, after the temporary file had been written and flushed, so
  // it is still there.
  EXPECT_TRUE(fs::exists(file.string() + ".tmp"));
  // Saved with the default file operations this time; the leftover must not get in the way of the
  // new temporary file.
  rbbatch::save_journal(file, {{"etat", "clos"}});
  EXPECT_EQ(testing_support::read_file(file), "{\n \"etat\": \"clos\"\n}");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(Journals, ListsJsonFilesInNameOrderUnreadableOnesAsUnfinished) {
  testing_support::TempDir dir;
  const fs::path backups = dir / "rekordbox-backups";
  // Before the first batch there is no journal folder at all. That gives empty lists, not an
  // error.
  EXPECT_TRUE(rbbatch::journals(backups).empty());
  EXPECT_TRUE(rbbatch::pending(backups).empty());

  // The journals lie beside the backup folder and not in it: its name plus "-journaux".
  const fs::path folder = rbbatch::journal_folder(backups);
  EXPECT_EQ(folder, dir / "rekordbox-backups-journaux");
  struct File {
    std::string name;
    std::string content;
    bool listed;
    bool pending;
  };
  // The table is in name order, which the comparisons below rely on. The text with \xe9 is cut in
  // two because the f and a that follow are hexadecimal digits and would be read as part of the
  // escape.
  const std::vector<File> files = {
      {"20240101-100000-playlists.json", R"({"etat": "écrit et vérifié"})", true, false},
      {"20240101-110000-playlists.json", "", true, true},
      {"20240101-120000-playlists.json", R"({"etat": "en co)", true, true},
      {"20240101-130000-playlists.json", "{\"etat\": \"d\xe9" "fait\"}", true, true},  // not UTF-8
      {"20240101-140000-playlists.json", "[1, 2]", true, true},
      {"20240101-150000-playlists.json", R"({"etat": "défait : sauvegarde remise"})", true, false},
      {"20240101-160000-playlists.json.tmp", R"({"etat": "en cours"})", false, false},
      {"lot.verrou", "", false, false},
      {"notes.txt", "{}", false, false},
  };
  for (const auto& f : files) testing_support::write_file(folder / f.name, f.content);
  // A folder with a journal's ending. It is not in the table, so listing it would break the
  // comparison of the names below.
  fs::create_directories(folder / "dossier.json");

  std::vector<std::string> listed;
  std::vector<fs::path> expected_pending;
  for (const auto& f : files) {
    if (f.pending) expected_pending.push_back(folder / f.name);
  }
  for (const auto& [path, record] : rbbatch::journals(backups)) {
    listed.push_back(path.filename().string());
    // Apart from the two finished journals, every listed file must come back as an empty object:
    // the empty file, the cut one, the one that is not UTF-8, and "[1, 2]", which is valid JSON
    // but no object. Having no "etat", such a record counts as pending, so damage is not mistaken
    // for a finished batch.
    if (path.filename() != "20240101-100000-playlists.json" && path.filename() != "20240101-150000-playlists.json") {
      EXPECT_EQ(record, ordered_json::object()) << path;
    }
  }
  std::vector<std::string> expected_listed;
  for (const auto& f : files) {
    if (f.listed) expected_listed.push_back(f.name);
  }
  EXPECT_EQ(listed, expected_listed);
  EXPECT_EQ(rbbatch::pending(backups), expected_pending);
}

TEST(IsPending, OnlyTheFourFinishedBeginningsCloseAJournal) {
  struct Case {
    std::string name;
    ordered_json record;
    bool pending;
  };
  // The beginning of "etat" is compared byte for byte. "écrit, XML terminé à la reprise" begins
  // like "écrit et vérifié" but stays pending, since the whole beginning must match; a capital
  // letter or an accent made of two code points does not match either. A missing, empty or
  // non-text state is pending.
  const std::vector<Case> cases = {
      {"no etat", ordered_json::object(), true},
      {"empty text", {{"etat", ""}}, true},
      {"a number", {{"etat", 3}}, true},
      {"null", {{"etat", nullptr}}, true},
      {"opening", {{"etat", "ouverture : rien n'est encore validé"}}, true},
      {"in progress", {{"etat", "en cours"}}, true},
      {"XML pending", {{"etat", "base faite, XML à faire"}}, true},
      {"XML resumed", {{"etat", "écrit, XML terminé à la reprise"}}, true},
      {"putting back", {{"etat", "vérification échouée : remise de la sauvegarde en cours"}}, true},
      {"restoring", {{"etat", "restauration en cours"}}, true},
      {"capital D", {{"etat", "Défait : sauvegarde remise"}}, true},
      {"decomposed accent", {{"etat", "de\u0301fait"}}, true},
      {"verified", {{"etat", "écrit et vérifié"}}, false},
      {"put back", {{"etat", "défait : sauvegarde remise"}}, false},
      {"défait alone", {{"etat", "défait"}}, false},
      {"abandoned", {{"etat", "abandonné : rien n'a été écrit"}}, false},
      {"clos alone", {{"etat", "clos"}}, false},
      {"restored", {{"etat", "clos : restauration terminée"}}, false},
      {"kept", {{"etat", "clos sans vérification : lot appliqué, état actuel gardé"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rbbatch::is_pending(c.record), c.pending);
  }
}

TEST(MarkSeen, AddsTheTimeLastAndReplacesItInPlace) {
  testing_support::TempDir dir;
  const fs::path file = dir / "j" / "20240101-120000-playlists.json";
  rbbatch::save_journal(file, {{"type", "playlists"}, {"etat", "écrit et vérifié"}, {"apres", {{"size", 1}}}});
  using namespace std::chrono;
  // The time has 456789 microseconds and the journal keeps milliseconds: they are cut to .456,
  // where rounding would give .457.
  const auto first = sys_days{2024y / 3 / 1} + 10h + 2min + 3s + 456789us;
  // The clock is passed in, so the expected text is fixed. The sum above counts in microseconds,
  // and the cast brings it to the system clock's own unit, which differs between standard
  // libraries.
  rbbatch::mark_seen(file, [&] { return time_point_cast<system_clock::duration>(first); });
  auto data = BatchLibrary::read_journal(file);
  EXPECT_THAT(members_of(data), ElementsAre("type", "etat", "apres", "vu_dans_rekordbox"));
  EXPECT_EQ(data["vu_dans_rekordbox"], "2024-03-01 10:02:03.456 +00:00");

  // A member is added after the mark so that the next check can tell the two ways of replacing
  // apart: removed and added again, the mark would come after "note"; replaced in place, it stays
  // before it.
  rbbatch::save_journal(file, [&] {
    data["etat"] = "écrit et vérifié";
    data["note"] = "ajoutée";
    return data;
  }());
  rbbatch::mark_seen(file, [&] { return time_point_cast<system_clock::duration>(first + 24h); });
  data = BatchLibrary::read_journal(file);
  EXPECT_THAT(members_of(data), ElementsAre("type", "etat", "apres", "vu_dans_rekordbox", "note"));
  EXPECT_EQ(data["vu_dans_rekordbox"], "2024-03-02 10:02:03.456 +00:00");
}

TEST(MarkSeen, RefusesAnUnfinishedJournalAndTouchesNothing) {
  testing_support::TempDir dir;
  const fs::path file = dir / "j" / "20240101-120000-playlists.json";
  // Written by hand on one line, unlike the form of journal_text: even a rewrite with the same
  // members would change the bytes compared below.
  testing_support::write_file(file, R"({"type": "playlists", "etat": "base faite, XML à faire"})");
  try {
    rbbatch::mark_seen(file);
    ADD_FAILURE() << "marked";
  } catch (const rbbatch::WriteRefused& e) {
    EXPECT_STREQ(e.what(), "Ce lot n'est pas terminé : il ne peut pas être noté comme vu dans Rekordbox.");
  }
  EXPECT_EQ(testing_support::read_file(file), R"({"type": "playlists", "etat": "base faite, XML à faire"})");
  testing_support::write_file(file, "{");
  // An unreadable journal is not turned into an empty record here, as it is in the listing: the
  // parse error reaches the caller and the file stays as it is.
  EXPECT_THROW(rbbatch::mark_seen(file), nlohmann::json::parse_error);
  EXPECT_EQ(testing_support::read_file(file), "{");
}

// A batch that failed before its commit took effect: the backup goes, the journal is
// deleted or closed as never written, and the user is told nothing changed.
TEST(Abandoned, ClosesTheBatchAndBuildsTheRefusal) {
  struct Case {
    std::string name;
    std::string etat;  // of the journal on disk; empty: no journal file
    std::exception_ptr failure;
    std::string message;
    std::string incident_error;  // empty: no incident
  };
  // The kind of exception decides. A WriteRefused is an ordinary refusal: its text is kept and no
  // incident is noted. XmlRefused and Mismatch keep their text too, but are noted. Any other
  // error, here a length_error whose text holds a path, is shown as "erreur interne" and only its
  // type goes into the incident.
  const std::vector<Case> cases = {
      {"opening journal, a refusal", "ouverture : rien n'est encore validé",
       std::make_exception_ptr(rbbatch::WriteRefused("Rekordbox ou Lexicon a été ouvert entre-temps.")),
       "Rekordbox ou Lexicon a été ouvert entre-temps. Rien n'a été modifié.", ""},
      {"in progress journal, an XML refusal", "en cours",
       std::make_exception_ptr(formats::rekordbox::rbxml::XmlRefused("La fin de la liste des playlists est introuvable.")),
       "La fin de la liste des playlists est introuvable. Rien n'a été modifié.", "XmlRefused"},
      {"in progress journal, a mismatch", "en cours", std::make_exception_ptr(rbtx::Mismatch("Autre chose.")),
       "Autre chose. Rien n'a été modifié.", "Mismatch"},
      {"no journal, another error", "", std::make_exception_ptr(std::length_error("/tmp/x trop long")),
       "L'écriture a échoué (erreur interne). Rien n'a été modifié.", "length_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path backups = dir / "rekordbox-backups";
    const fs::path saved = backups / "20240101-120000";
    testing_support::write_file(saved / "master.db", "copie");
    // The journal's name is the backup folder's name plus the kind of batch, so 20240101-120000
    // and playlists give 20240101-120000-playlists.json.
    const fs::path file = rbbatch::journal_file(backups, saved, "playlists");
    EXPECT_EQ(file, dir / "rekordbox-backups-journaux" / "20240101-120000-playlists.json");
    ordered_json record = ordered_json::object();
    record["type"] = "playlists";
    record["sauvegarde"] = saved.string();
    record["avant"] = {{"size", 5}, {"mtime_ns", 1}, {"sha256", "ab"}};
    record["bibliotheque"] = nullptr;
    if (!c.etat.empty()) {
      // The journal on disk holds more than the record passed to abandoned: the counter and the
      // changes. The check of the members below shows that closing writes the shorter record,
      // without them.
      ordered_json data = record;
      data["etat"] = c.etat;
      data["compteur_avant"] = 1;
      data["changements"] = ordered_json::array({{{"op", "update"}}});
      rbbatch::save_journal(file, data);
    }
    const rbbatch::WriteRefused refusal = rbbatch::abandoned(saved, file, record, c.failure);
    EXPECT_EQ(refusal.what(), c.message);
    EXPECT_FALSE(fs::exists(saved));
    // Only a batch that had reached "en cours" keeps a journal, closed as abandoned. One still at
    // its opening has its journal deleted, and where there was none, none is made.
    if (c.etat == "en cours") {
      const auto data = BatchLibrary::read_journal(file);
      EXPECT_THAT(members_of(data), ElementsAre("type", "sauvegarde", "avant", "bibliotheque", "etat"));
      EXPECT_EQ(data["etat"], "abandonné : rien n'a été écrit");
      EXPECT_FALSE(rbbatch::is_pending(data));
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
    const auto notes = tessera::incidents::lire(backups);
    if (c.incident_error.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      // An ASSERT, because the lines below read the first note and there must be one.
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0]["lot"], "playlists");
      EXPECT_EQ(notes[0]["etape"], "avant la validation");
      EXPECT_EQ(notes[0]["erreur"], c.incident_error);
      EXPECT_EQ(notes[0]["issue"], "rien écrit");
    }
  }
}

TEST(Unverified, NotesAnIncidentAndLeavesTheJournal) {
  testing_support::TempDir dir;
  const fs::path backups = dir / "rekordbox-backups";
  // Without an exception the incident gets "Unverified" as its error; with one, as in the second
  // call, it gets the type of that exception.
  const auto plain = rbbatch::unverified(backups, "playlists", "fermeture de la base", "Reprends. Sauvegarde : /b");
  EXPECT_STREQ(plain.what(), "Reprends. Sauvegarde : /b");
  const auto caused = rbbatch::unverified(backups, "mytags", "après la validation", "Autre.",
                                          std::make_exception_ptr(std::bad_alloc()));
  EXPECT_STREQ(caused.what(), "Autre.");
  const auto notes = tessera::incidents::lire(backups);  // newest first
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["lot"], "playlists");
  EXPECT_EQ(notes[1]["etape"], "fermeture de la base");
  EXPECT_EQ(notes[1]["erreur"], "Unverified");
  // The user's message names the backup folder, but in the incident the path is replaced by an
  // ellipsis.
  EXPECT_EQ(notes[1]["message"], "Reprends. Sauvegarde : …");
  EXPECT_EQ(notes[1]["issue"], "à reprendre");
  EXPECT_EQ(notes[0]["erreur"], "bad_alloc");
  EXPECT_FALSE(fs::exists(rbbatch::journal_folder(backups)));
}

// Every journal write of a batch goes through the durable write: the folder is flushed
// after each rename; the playlist file is replaced through its ".provisoire" sibling.
TEST(Run, EveryJournalStateReachesTheDiskBeforeTheNextStep) {
  BatchLibrary lib;
  lib.write();
  RecordingOps ops;
  // The batch takes its file operations from the world, so this also catches the replacement of
  // the playlist file, not just the journal's writes.
  lib.world.file_ops = &ops;
  const auto result = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
  const std::string name = fs::path(result["journal"].get<std::string>()).filename().string();
  // Only renames and folder flushes are kept, since they mark the moment a state becomes durable.
  // The steps before each rename are checked with save_journal above.
  std::vector<std::string> renames_and_syncs;
  for (const auto& call : ops.calls) {
    if (call.starts_with("rename") || call.starts_with("sync_dir")) renames_and_syncs.push_back(call);
  }
  const std::string journal_rename = "rename " + name + ".tmp " + name;
  const std::string flush = "sync_dir rekordbox-backups-journaux";
  EXPECT_THAT(renames_and_syncs,
              ElementsAre(journal_rename, flush,  // opening
                          journal_rename, flush,  // en cours
                          journal_rename, flush,  // base faite, XML à faire
                          "rename masterPlaylists6.xml.provisoire masterPlaylists6.xml",
                          journal_rename, flush));  // écrit et vérifié
}

// The "en cours" journal cannot be made durable: the batch is not committed.
TEST(Run, AJournalThatCannotBeFlushedAbandonsTheBatch) {
  BatchLibrary lib;
  lib.write();
  RecordingOps ops;
  lib.world.file_ops = &ops;
  // Armed once the plan is done, when the opening journal is already saved. The next flush of the
  // journal folder is then the one for "en cours", the last state before the commit.
  lib.world.faults.hook = [&ops, &lib](rbbatch::Step step) {
    if (step == rbbatch::Step::kPlanDone) {
      ops.fail_on = "sync_dir";
      ops.fail_in = lib.journals();
    }
  };
  std::string message;
  try {
    rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
  } catch (const rbbatch::WriteRefused& e) {
    message = e.what();
  }
  // A system error is shown by the system's own text for its code, not as an internal error.
  EXPECT_EQ(message, "L'écriture a échoué (Input/output error). Rien n'a été modifié.");
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
  EXPECT_THAT(lib.backup_names(), ElementsAre());
  const auto names = lib.journal_names();
  // The journal and lot.verrou; digits sort before letters, so the journal comes first. It is
  // closed rather than deleted because the rename had already put "en cours" in place when the
  // flush failed. Closing it needs a second flush, which works because the failure happens once.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(BatchLibrary::read_journal(lib.journals() / names[0])["etat"], "abandonné : rien n'a été écrit");
}

}  // namespace
