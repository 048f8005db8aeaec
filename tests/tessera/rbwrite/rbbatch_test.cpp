// The batch run: preflight, lock and version gate, the transaction, the verification
// after the commit and the put-back of the backup when it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tessera/rekordbox/facts.hpp"
#include "rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rekordbox/syncstate.hpp"

namespace {

using namespace batch_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds one setting line with exactly one blank between the attributes and a line end. Name and
// value are pasted in unescaped, so pass only text that needs no XML escaping.
std::string value_line(const std::string& name, const std::string& value) {
  return "  <VALUE name=\"" + name + "\" val=\"" + value + "\"/>\n";
}

// ---------------------------------------------------------------------------
// The cloud sync rule, the version gate, the lock

TEST(CloudSyncEnabled, FirstMatchDecidesAndOnlyZeroIsOff) {
  struct Case {
    std::string name;
    std::string text;
    bool on;
  };
  // The expected verdict leans towards on: a missing setting, an empty value, a word or "00" all
  // count as on, and only a first match whose value is exactly "0" turns it off. An element
  // spelled with two blanks or another letter case is not recognised as the setting at all, so its
  // "0" has no effect.
  const std::vector<Case> cases = {
      {"no setting", "<PROPERTIES>\n" + value_line("CloudDirectPlay", "0") + "</PROPERTIES>\n", true},
      {"empty file", "", true},
      {"0", value_line("EnableLibrarySync", "0"), false},
      {"1", value_line("EnableLibrarySync", "1"), true},
      {"2", value_line("EnableLibrarySync", "2"), true},
      {"00", value_line("EnableLibrarySync", "00"), true},
      {"empty value", value_line("EnableLibrarySync", ""), true},
      {"a word", value_line("EnableLibrarySync", "false"), true},
      {"two blanks between the attributes", "<VALUE name=\"EnableLibrarySync\"  val=\"0\"/>", true},
      {"other letter case", "<VALUE name=\"enableLibrarySync\" val=\"0\"/>", true},
      {"first of two decides (on)", value_line("EnableLibrarySync", "1") + value_line("EnableLibrarySync", "0"), true},
      {"first of two decides (off)", value_line("EnableLibrarySync", "0") + value_line("EnableLibrarySync", "1"),
       false},
      {"bytes that are not UTF-8 around it", "\xff\xff" + value_line("EnableLibrarySync", "0") + "\xc3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tessera::rekordbox::cloud_sync_enabled(c.text), c.on);
  }
}

// The audit reads the same rule: for every file that names the setting once, the audit
// and the write preflight give the same verdict.
TEST(CloudSyncEnabled, TheAuditAgreesWithThePreflight) {
  // Only agreement between the two readers is checked here, not which answer is right; the table
  // in the test above pins the answers. The values sit close to "0" ("00", "01", a leading blank),
  // where a reader that trims or converts to a number would part from one that compares text.
  for (const std::string value : {"0", "1", "00", "", "true", "01", " 0"}) {
    SCOPED_TRACE("val=\"" + value + "\"");
    const std::string text = "<PROPERTIES>\n" + value_line("EnableLibrarySync", value) + "</PROPERTIES>\n";
    EXPECT_EQ(tessera::syncstate::cloud_sync_enabled(tessera::syncstate::parse_settings(text)),
              tessera::rekordbox::cloud_sync_enabled(text));
  }
  // Text without any setting must also read as on, as it does for the preflight in the "empty
  // file" case.
  EXPECT_TRUE(tessera::syncstate::cloud_sync_enabled(tessera::syncstate::parse_settings("")));
}

TEST(VersionRefusal, OnlyOneValidatedVersionMayBeWritten) {
  // Starts with the bracket that closes the one opened in each expected message, so a case spells
  // out only what stands between the brackets: "(6001" plus this tail gives the full sentence.
  const std::string tail = ") n'a pas encore été validée par l'application : lecture seule, rien n'est écrit. "
                           "Versions validées : 6000.";
  struct Case {
    std::vector<std::string> versions;
    std::optional<std::string> refusal;
  };
  // nullopt means writing is allowed. No version and an empty version are both shown as
  // "inconnue", and two entries are refused even when both are the validated 6000: the rule asks
  // for exactly one entry, not for one that matches somewhere.
  const std::vector<Case> cases = {
      {{"6000"}, std::nullopt},
      {{}, "Cette version de la base rekordbox (inconnue" + tail},
      {{""}, "Cette version de la base rekordbox (inconnue" + tail},
      {{"6000", "6000"}, "Cette version de la base rekordbox (6000, 6000" + tail},
      {{"6001"}, "Cette version de la base rekordbox (6001" + tail},
      {{"7000"}, "Cette version de la base rekordbox (7000" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.versions));
    EXPECT_EQ(tessera::rekordbox::version_refusal(c.versions), c.refusal);
  }
}

TEST(BatchLock, NeverWaitsNeverNestsAndIsFreedWhenItsScopeEnds) {
  testing_support::TempDir dir;
  // Neither of these two folder levels exists yet, so taking the lock has to create them along
  // with the file.
  const fs::path folder = dir / "deep" / "rekordbox-backups-journaux";
  // An optional lets the test give the lock up at a chosen moment with reset(), long before the
  // function ends.
  std::optional<rbbatch::BatchLock> held;
  held.emplace(folder);
  EXPECT_TRUE(fs::exists(folder / "lot.verrou"));
  // The file carries no content, and its presence does not mean the lock is held: it is still
  // there after the release at the end of this test.
  EXPECT_EQ(fs::file_size(folder / "lot.verrou"), 0u);

  // Same thread, another thread: both refused at once, the holder undisturbed.
  try {
    rbbatch::BatchLock again(folder);
    ADD_FAILURE() << "a second take on the same thread was granted";
  } catch (const rbbatch::WriteRefused& e) {
    EXPECT_STREQ(e.what(), "Un lot est déjà en cours.");
  }
  std::string from_thread;
  // The join comes before from_thread is read, so the two threads never touch the string at the
  // same time. An assertion on the result then runs on the main thread.
  std::thread([&] {
    try {
      rbbatch::BatchLock other(folder);
      from_thread = "granted";
    } catch (const rbbatch::WriteRefused& e) {
      from_thread = e.what();
    }
  }).join();
  EXPECT_EQ(from_thread, "Un lot est déjà en cours.");

  // Left by an exception: the next take succeeds.
  try {
    // The first holder has to go before the take on the next line, which would otherwise be
    // refused like the two above. The throw then unwinds through `scoped`, and its destructor is
    // what frees the lock.
    held.reset();
    rbbatch::BatchLock scoped(folder);
    throw std::runtime_error("fin du lot");
  } catch (const std::runtime_error&) {
  }
  // The temporary is taken and dropped within this one statement, so it proves the lock was free
  // without keeping it.
  EXPECT_NO_THROW(rbbatch::BatchLock{folder});
  EXPECT_TRUE(fs::exists(folder / "lot.verrou"));
}

// ---------------------------------------------------------------------------
// Refusals before anything changed

// What a refused batch leaves: nothing but the lock file, the library as it was.
void expect_no_trace(const BatchLibrary& lib, const std::vector<std::string>& journal_folder = {"lot.verrou"}) {
  EXPECT_THAT(lib.backup_names(), ElementsAre());
  // The whole list is compared, order included, so a caller gives the names in the order
  // journal_names() returns them. An empty list states more than the default: the refusal came
  // before even the lock file was made.
  EXPECT_EQ(lib.journal_names(), journal_folder);
  // A hash of the whole file also catches a change that leaves the rows equal, such as a page
  // rewritten by a transaction that was later rolled back.
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
  EXPECT_TRUE(lib.incidents().empty());
}

TEST(Run, RefusesBeforeAnythingChanges) {
  struct Case {
    std::string name;
    // Runs after the library is on disk, so it can change files as well as the replaceable process
    // list, free space and settings path.
    std::function<void(BatchLibrary&)> arrange;
    std::string message;
    // Most refusals happen with the lock already taken, hence its file. Cases that plant journals
    // of their own list those too, since a refused batch must leave them in place.
    std::vector<std::string> journal_folder = {"lot.verrou"};
  };
  const std::vector<Case> cases = {
      {"rekordbox running",
       [](BatchLibrary& lib) {
         // The listing holds one process per line, its number and then its path. The argument,
         // which tells which look at the processes this is, is ignored here, so the program is
         // seen from the first look on.
         lib.processes_at = [](int) { return std::string("412 /Applications/rekordbox 7/rekordbox.app/Contents/MacOS/rekordbox\n"); };
       },
       "Fermez Rekordbox avant de ranger dans Rekordbox."},
      {"Lexicon listed before rekordbox",
       [](BatchLibrary& lib) {
         lib.processes_at = [](int) { return std::string("7 /opt/Lexicon/Lexicon\n9 /usr/bin/rekordbox\n"); };
       },
       "Fermez Lexicon et Rekordbox avant de ranger dans Rekordbox."},
      {"rekordbox running and cloud sync on: the programs first",
       [](BatchLibrary& lib) {
         // Two reasons to refuse hold at once. Expecting the message about the program fixes the
         // order of the checks: running programs are looked at before the settings file.
         lib.processes_at = [](int) { return std::string("9 /usr/bin/rekordbox\n"); };
         testing_support::write_file(lib.builder.settings_path(), value_line("EnableLibrarySync", "1"));
       },
       "Fermez Rekordbox avant de ranger dans Rekordbox."},
      {"a -wal side file",
       [](BatchLibrary& lib) { testing_support::write_file(lib.db().string() + "-wal", ""); },
       "La base Rekordbox n'a pas été refermée proprement. Ouvre puis ferme Rekordbox une fois."},
      {"a -journal side file",
       [](BatchLibrary& lib) { testing_support::write_file(lib.db().string() + "-journal", "x"); },
       "La base Rekordbox n'a pas été refermée proprement. Ouvre puis ferme Rekordbox une fois."},
      {"cloud sync on",
       [](BatchLibrary& lib) {
         testing_support::write_file(lib.builder.settings_path(), value_line("EnableLibrarySync", "1"));
       },
       "La synchronisation cloud de Rekordbox paraît allumée (réglage EnableLibrarySync de "
       "<dir>/rekordbox/rekordbox3.settings) : éteignez-la avant tout nettoyage."},
      {"settings file missing",
       [](BatchLibrary& lib) { lib.world.settings = lib.dir / "absent" / "rekordbox3.settings"; },
       "Impossible de vérifier que la synchronisation cloud de Rekordbox est éteinte : fichier rekordbox3.settings "
       "introuvable (cherché dans : <dir>/absent/rekordbox3.settings). Ouvre Rekordbox une fois pour qu'il l'écrive, "
       "ou copie-le à côté de master.db, puis réessaie."},
      {"settings path is a folder",
       [](BatchLibrary& lib) {
         // Something does exist at this path, so the search succeeds and the read fails. That
         // gives the "ne peut pas être lu" message instead of the "introuvable" one of the
         // previous case.
         fs::create_directories(lib.dir / "dossier.settings");
         lib.world.settings = lib.dir / "dossier.settings";
       },
       "Impossible de vérifier que la synchronisation cloud de Rekordbox est éteinte : <dir>/dossier.settings ne peut "
       "pas être lu. Vérifie qu'il s'agit bien du fichier de réglages de Rekordbox et qu'il est lisible."},
      {"one byte short of 2 GiB free", [](BatchLibrary& lib) { lib.free = 2147483647; },
       "Il reste moins de 2 Go libres sur le disque : rien n'a été modifié."},
      {"an unfinished earlier batch",
       [](BatchLibrary& lib) {
         // One journal is still "en cours" and the later one is closed as verified. Only the open
         // one may block the batch and be named in the message.
         testing_support::write_file(lib.journals() / "20240101-120000-playlists.json",
                                     R"({"type": "playlists", "etat": "en cours"})");
         testing_support::write_file(lib.journals() / "20240102-120000-playlists.json",
                                     R"({"type": "playlists", "etat": "écrit et vérifié"})");
       },
       "Un lot précédent n'est pas terminé (20240101-120000-playlists.json) : reprends-le d'abord.",
       {"20240101-120000-playlists.json", "20240102-120000-playlists.json", "lot.verrou"}},
      {"an unreadable journal counts as unfinished",
       [](BatchLibrary& lib) { testing_support::write_file(lib.journals() / "20240101-120000-x.json", "{\"etat\": "); },
       "Un lot précédent n'est pas terminé (20240101-120000-x.json) : reprends-le d'abord.",
       {"20240101-120000-x.json", "lot.verrou"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLibrary lib;
    // The files have to exist before arrange() runs, because several cases put something beside
    // them or overwrite one of them.
    lib.write();
    c.arrange(lib);
    // Set only by the plan itself, so it shows that the refusal came before the plan was called,
    // not merely before its changes were committed.
    bool planned = false;
    try {
      rbbatch::run("playlists", [&](rbtx::Tx&) { planned = true; return rbbatch::Outcome{}; }, lib.db(),
                   lib.backups, lib.options());
      ADD_FAILURE() << "the batch ran";
    } catch (const rbbatch::WriteRefused& e) {
      std::string message = c.message;
      // The table is built before any temporary folder exists, so its messages hold "<dir>" where
      // the path belongs. One replacement is enough because no message has the marker twice.
      if (const auto at = message.find("<dir>"); at != std::string::npos) message.replace(at, 5, lib.dir.path().string());
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_FALSE(planned);
    std::error_code ec;
    // These side files were put there by the case, not left by the batch. Removing a file that
    // does not exist is not an error, so the two calls can run for every case.
    fs::remove(lib.db().string() + "-wal", ec);
    fs::remove(lib.db().string() + "-journal", ec);
    expect_no_trace(lib, c.journal_folder);
  }
}

// The kind names the batch's journal file: an empty one, or one holding a separator or a
// NUL, would name another file, so it is refused before the plan runs or a file is made.
TEST(Run, RefusesAKindThatWouldNameAnotherFile) {
  // The explicit length 10 (4 + 1 + 5) keeps the NUL and what follows it. Built from the bare
  // literal, the string would stop at the NUL and become "play", a kind that would not test this
  // rule.
  const std::string kinds[] = {std::string(), "../playlists", "lot/playlists", std::string("play\0lists", 10)};
  for (const std::string& kind : kinds) {
    // The length identifies the kind (0, 12, 13 and 10) without printing an empty string or a NUL
    // into the trace.
    SCOPED_TRACE(kind.size());
    BatchLibrary lib;
    lib.write();
    bool planned = false;
    try {
      rbbatch::run(kind, [&](rbtx::Tx&) { planned = true; return rbbatch::Outcome{}; }, lib.db(), lib.backups,
                   lib.options());
      ADD_FAILURE() << "the batch ran";
    } catch (const rbbatch::WriteRefused& e) {
      EXPECT_STREQ(e.what(), "Ce type de lot n'est pas valable : rien n'a été modifié.");
    }
    EXPECT_FALSE(planned);
    // The empty list means no lock file either: the kind is checked before the lock is taken.
    expect_no_trace(lib, {});
  }
}

// The limit is inclusive: 2 × 1024 × 1024 × 1024 = 2147483648 bytes pass, while 2147483647 is
// refused in the table above.
TEST(Run, ExactlyTwoGibibytesFreeIsEnough) {
  BatchLibrary lib;
  lib.write();
  lib.free = 2147483648;
  const auto result = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
  // An empty "journal" is what a batch that changed nothing returns, so a path here shows that
  // this one really wrote.
  EXPECT_NE(result["journal"], "");
  EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau titre"));
}

// Another holder of the lock, in this process or another, refuses the batch at once.
TEST(Run, RefusesWhileAnotherBatchHoldsTheLock) {
  // The three holders differ in what the lock must see: a second take on one thread, one from
  // another thread of the process, and one from a separate process. A mutex alone would miss the
  // last, and some kinds of file lock would let the first two through.
  enum class Holder { kSameThread, kOtherThread, kOtherProcess };
  for (const Holder holder : {Holder::kSameThread, Holder::kOtherThread, Holder::kOtherProcess}) {
    SCOPED_TRACE(static_cast<int>(holder));
    BatchLibrary lib;
    lib.write();
    // Declared after the library, so it is destroyed first and the lock is released before the
    // library's folder goes away.
    std::optional<rbbatch::BatchLock> mine;
    std::thread keeper;
    int release[2] = {-1, -1};
    int ready[2] = {-1, -1};
    pid_t child = -1;
    if (holder == Holder::kSameThread) {
      mine.emplace(lib.journals());
    } else if (holder == Holder::kOtherThread) {
      // `taken` tells this thread that the keeper has the lock, `done` tells the keeper to let go.
      // Both live in this block, so the keeper is joined before the block ends.
      std::promise<void> taken;
      std::promise<void> done;
      auto done_future = done.get_future().share();
      keeper = std::thread([&lib, &taken, done_future] {
        rbbatch::BatchLock held(lib.journals());
        taken.set_value();
        done_future.wait();
      });
      // Without this wait the batch could reach the lock before the keeper does and simply run.
      taken.get_future().wait();
      // The keeper is released at the end of this iteration through `done`.
      std::string message;
      try {
        rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
      } catch (const rbbatch::WriteRefused& e) {
        message = e.what();
      }
      // Must come before the join: the keeper sits in done_future.wait() until then, and joining
      // first would block for good.
      done.set_value();
      keeper.join();
      EXPECT_EQ(message, "Un lot est déjà en cours.");
      expect_no_trace(lib);
      // This branch has run the batch and checked the result itself, because the promises end with
      // the block, so the common part below is skipped.
      continue;
    } else {
      // Two one-way pipes: through `ready` the child reports that it holds the lock, through
      // `release` the parent tells it to stop.
      ASSERT_EQ(::pipe(release), 0);
      ASSERT_EQ(::pipe(ready), 0);
      child = ::fork();
      ASSERT_GE(child, 0);
      // The child leaves through _exit on every path, so it never runs the destructors of objects
      // copied by the fork, such as the library whose folder the parent still uses, nor goes on
      // with the remaining tests.
      if (child == 0) {
        ::close(release[1]);
        ::close(ready[0]);
        try {
          // Held until the read below returns. The read gets no byte, only the end of the stream
          // once the parent closes its end, and leaving the try block then frees the lock.
          rbbatch::BatchLock held(lib.journals());
          char c = 'x';
          (void)!::write(ready[1], &c, 1);
          (void)!::read(release[0], &c, 1);  // until the parent closes its end
        } catch (...) {
          ::_exit(1);
        }
        ::_exit(0);
      }
      ::close(release[0]);
      ::close(ready[1]);
      char c = 0;
      // Blocks until the child has the lock. If the child fails and exits before writing, the read
      // returns 0 and the assertion stops the test; that works only because the parent has closed
      // its own copy of the writing end.
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
    }
    std::string message;
    try {
      rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
    } catch (const rbbatch::WriteRefused& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "Un lot est déjà en cours.");
    expect_no_trace(lib);
    // Closing the writing end of `release` is the signal the child waits for, so it has to come
    // before waitpid. An exit status of 0 confirms that the child took the lock and was not ended
    // by an exception.
    if (child > 0) {
      ::close(release[1]);
      ::close(ready[0]);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
}

// ---------------------------------------------------------------------------
// A batch that changes rows

TEST(Run, ChangedRowsAreCommittedVerifiedAndJournaled) {
  BatchLibrary lib;
  lib.write();
  auto plan = rename_plan(lib);
  const auto result = rbbatch::run("playlists", plan, lib.db(), lib.backups, lib.options());

  // The result: the plan's report, then the backup and the journal.
  const auto backups = lib.backup_names();
  // An ASSERT, because the next lines index the list. The backup's folder name is also the first
  // part of the journal's file name, which is how the two are paired throughout these tests.
  ASSERT_EQ(backups.size(), 1u);
  const fs::path saved = lib.backups / backups[0];
  const fs::path journal = lib.journals() / (backups[0] + "-playlists.json");
  const ordered_json expected_result = {{"renommes", 2}, {"sauvegarde", saved.string()}, {"journal", journal.string()}};
  EXPECT_EQ(result, expected_result);
  // Comparing the text as well pins the order of the members: the plan's own report first, then
  // the two paths.
  EXPECT_EQ(result.dump(), expected_result.dump());

  // The rows and the playlist file as the plan left them.
  {
    // The inner block ends this handle's lifetime before the database file is hashed further down.
    auto db = lib.open();
    EXPECT_EQ(*db.scalar("SELECT Title FROM djmdContent WHERE ID = '1'"), text("Nouveau titre"));
    EXPECT_EQ(*db.scalar("SELECT Name FROM djmdPlaylist WHERE ID = '10'"), text("Set du soir"));
    // Row 2 is not part of the plan and must keep its title.
    EXPECT_EQ(*db.scalar("SELECT Title FROM djmdContent WHERE ID = '2'"), text("Deux"));
  }
  const std::string xml = lib.read_xml();
  EXPECT_NE(xml, lib.xml_before);
  // The count for a single renamed playlist is 2, although the journal below lists just one entry
  // under "xml".
  EXPECT_EQ(formats::rekordbox::rbxml::changed_lines(lib.xml_before, xml), 2u);

  // The backup holds the library from before, byte for byte.
  EXPECT_EQ(sha256_of(saved / "master.db"), lib.db_sha_before);
  EXPECT_EQ(testing_support::read_file(saved / "masterPlaylists6.xml"), lib.xml_before);

  // The journal: closed, with its members in their order.
  const ordered_json data = BatchLibrary::read_journal(journal);
  std::vector<std::string> members;
  // Walks the object in stored order. The first five members are the ones an abandoned batch's
  // journal also has, as a later test shows; the five from "compteur_avant" on are there only once
  // the batch got past that point.
  for (auto it = data.begin(); it != data.end(); ++it) members.push_back(it.key());
  EXPECT_THAT(members, ElementsAre("type", "sauvegarde", "avant", "bibliotheque", "etat", "compteur_avant",
                                   "compteur_apres", "changements", "xml", "apres"));
  EXPECT_EQ(data["type"], "playlists");
  EXPECT_EQ(data["etat"], "écrit et vérifié");
  EXPECT_EQ(data["sauvegarde"], saved.string());
  EXPECT_EQ(data["avant"]["sha256"], lib.db_sha_before);
  EXPECT_EQ(data["apres"]["sha256"], sha256_of(lib.db()));
  // The journal records the path with links resolved, so the expected one goes through canonical()
  // too; a temporary folder may well be reached through a link.
  EXPECT_EQ(data["bibliotheque"], ordered_json::array({fs::canonical(lib.db()).string(), "2846193057"}));
  // The counter moves by 2 for the two renamed rows, yet three changes are listed: the two rows
  // and, last, one in agentRegistry.
  EXPECT_EQ(data["compteur_apres"].get<int>(), data["compteur_avant"].get<int>() + 2);
  ASSERT_EQ(data["changements"].size(), 3u);
  EXPECT_EQ(data["changements"][0]["table"], "djmdContent");
  EXPECT_EQ(data["changements"][0]["new"]["Title"], "Nouveau titre");
  EXPECT_EQ(data["changements"][0]["old"]["Title"], "Un");
  EXPECT_EQ(data["changements"][2]["table"], "agentRegistry");
  ASSERT_EQ(data["xml"].size(), 1u);
  EXPECT_EQ(data["xml"][0]["playlist"], "10");
  // The line recorded as the "after" state has to be the very line now in the file, not just one
  // with the same name in it.
  EXPECT_EQ(*formats::rekordbox::rbxml::node_line(xml, "10"), data["xml"][0]["apres"].get<std::string>());
  // Written in the journal's own text form.
  EXPECT_EQ(testing_support::read_file(journal), rbbatch::journal_text(data));
  // Pins the layout literally, one blank of indentation per level, which the comparison with
  // journal_text() alone would not do if that function changed.
  EXPECT_THAT(testing_support::read_file(journal), StartsWith("{\n \"type\": \"playlists\",\n \"sauvegarde\": "));
  // Journal names begin with digits and so sort before "lot.verrou". Other tests rely on this when
  // they take the first name as the journal.
  EXPECT_EQ(lib.journal_names(), (std::vector<std::string>{backups[0] + "-playlists.json", "lot.verrou"}));
  EXPECT_TRUE(lib.incidents().empty());
  EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
}

TEST(Run, APlanThatChangesNothingLeavesNoTrace) {
  BatchLibrary lib;
  lib.write();
  // The plan runs to its end and returns normally. It is the absence of changed rows, not an
  // error, that makes the batch drop its backup and journal.
  const rbbatch::Plan plan = [](rbtx::Tx& tx) {
    // Writing a value that is already there changes nothing.
    EXPECT_FALSE(tx.update("djmdContent", std::string("1"), row({{"Title", text("Un")}})));
    rbbatch::Outcome outcome;
    outcome.report["appliques"] = ordered_json::array();
    // The plan uses a name that the batch also fills in. The expected text shows the result:
    // "journal" stays where the plan put it, right after "appliques", but with the batch's value.
    outcome.report["journal"] = "du plan";
    return outcome;
  };
  const auto result = rbbatch::run("informations", plan, lib.db(), lib.backups, lib.options());
  // The plan's own "journal" keeps its place and is overwritten; "sauvegarde" follows.
  EXPECT_EQ(result.dump(), R"({"appliques":[],"journal":"","sauvegarde":""})");
  // A successful run is held to the same standard as a refused one: the lock file is all that
  // remains, and the database is identical to the byte.
  expect_no_trace(lib);
}

// A change made behind Tx's back is caught by the verification: the backup goes back.
TEST(Run, AnUnplannedChangePutsTheBackupBack) {
  BatchLibrary lib;
  lib.write();
  std::string message;
  try {
    // The last argument is an extra step run within the plan. It changes data without going
    // through Tx, so the list of expected changes does not contain it and the comparison after the
    // commit fails.
    rbbatch::run("playlists", rename_plan(lib, "Nouveau titre", "Set du soir", behind_the_back), lib.db(),
                 lib.backups, lib.options());
  } catch (const rbbatch::WriteRefused& e) {
    message = e.what();
  }
  EXPECT_EQ(message,
            "Des lignes ont changé en dehors de ce qui était prévu. La sauvegarde a été remise en place : rien "
            "n'est modifié.");
  // The commit had already taken effect, so an equal hash can only come from the saved file being
  // put back; a rollback was no longer possible.
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
  const auto backups = lib.backup_names();
  ASSERT_EQ(backups.size(), 1u);
  const auto data = BatchLibrary::read_journal(lib.journals() / (backups[0] + "-playlists.json"));
  EXPECT_EQ(data["etat"], "défait : sauvegarde remise");
  // The journal records the outcome only. What went wrong is in the incident note checked below.
  EXPECT_FALSE(data.contains("raison"));
  const auto notes = lib.incidents();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["lot"], "playlists");
  EXPECT_EQ(notes[0]["etape"], "vérification");
  EXPECT_EQ(notes[0]["erreur"], "Mismatch");
  EXPECT_EQ(notes[0]["issue"], "sauvegarde remise");
  EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
  // No file of this name may stay beside the database once the backup is back in place.
  EXPECT_FALSE(fs::exists(lib.db().string() + ".restauration"));
}

// Failures inside the transaction roll everything back and remove the backup and journal.
TEST(Run, FailuresBeforeTheCommitChangeNothing) {
  struct Case {
    std::string name;
    // The version is stored in the database itself, so it has to be set on the builder before the
    // files are written. Everything else is arranged afterwards through after_write.
    std::function<void(BatchLibrary&)> before_write;  // on the builder
    std::function<void(BatchLibrary&)> after_write;   // on the written files and the seams
    std::function<rbbatch::Plan(BatchLibrary&)> plan;
    std::string message;
    std::vector<std::string> incident;  // etape, erreur; empty: none
  };
  const std::vector<Case> cases = {
      {"a database version not validated", [](BatchLibrary& lib) { lib.builder.set_db_version("6001"); },
       [](BatchLibrary&) {}, [](BatchLibrary& lib) { return rename_plan(lib); },
       "Cette version de la base rekordbox (6001) n'a pas encore été validée par l'application : lecture seule, "
       "rien n'est écrit. Versions validées : 6000. Rien n'a été modifié.",
       {}},
      {"the plan finds something other than planned", [](BatchLibrary&) {}, [](BatchLibrary&) {},
       [](BatchLibrary&) -> rbbatch::Plan {
         // A valid update comes before the throw, so there is something to roll back; without it
         // an unchanged hash would prove little. The other plans written out in this table do the
         // same.
         return [](rbtx::Tx& tx) -> rbbatch::Outcome {
           tx.update("djmdContent", std::string("1"), row({{"Title", text("x")}}));
           // The text of a Mismatch is meant for the user and appears as it is, with only "Rien
           // n'a été modifié." added.
           throw rbtx::Mismatch("La playlist a changé.");
         };
       },
       "La playlist a changé. Rien n'a été modifié.", {"avant la validation", "Mismatch"}},
      {"the plan fails with an ordinary error", [](BatchLibrary&) {}, [](BatchLibrary&) {},
       [](BatchLibrary&) -> rbbatch::Plan {
         return [](rbtx::Tx& tx) -> rbbatch::Outcome {
           tx.update("djmdContent", std::string("1"), row({{"Title", text("x")}}));
           // The text holds a path from a home folder. Neither the user's message, which says
           // "erreur interne", nor the incident note may repeat it; the note keeps the type name
           // out_of_range.
           throw std::out_of_range("/Users/dj/secret index");
         };
       },
       "L'écriture a échoué (erreur interne). Rien n'a été modifié.", {"avant la validation", "out_of_range"}},
      {"rekordbox opened before the commit", [](BatchLibrary&) {},
       [](BatchLibrary& lib) {
         // The argument counts the looks at the process list. The first, in the preflight, finds
         // nothing; from the second, just before the commit, rekordbox is there, so the batch must
         // be rolled back.
         lib.processes_at = [](int n) { return n >= 2 ? std::string("3 /usr/bin/rekordbox\n") : std::string(); };
       },
       [](BatchLibrary& lib) { return rename_plan(lib); },
       "Rekordbox ou Lexicon a été ouvert entre-temps. Rien n'a été modifié.", {}},
      {"XML lines other than announced", [](BatchLibrary&) {}, [](BatchLibrary&) {},
       [](BatchLibrary& lib) -> rbbatch::Plan {
         return [&lib](rbtx::Tx& tx) {
           tx.update("djmdContent", std::string("1"), row({{"Title", text("x")}}));
           rbbatch::Outcome outcome;
           const std::string before = lib.read_xml();
           outcome.xml = formats::rekordbox::rbxml::update_node(before, "10", std::nullopt, 1);
           // Nodes 10 and 11 are both changed, but the single operation announced below is for
           // node 10. The file would therefore differ in more lines than announced, which is
           // refused before the commit.
           outcome.xml = formats::rekordbox::rbxml::update_node(*outcome.xml, "11", std::nullopt, 1);
           outcome.xml_ops = std::vector<rbdiff::XmlOp>{rbdiff::xml_op("10", before, *outcome.xml)};
           return outcome;
         };
       },
       "La liste des playlists changerait d'un autre nombre de lignes que prévu. Rien n'a été modifié.",
       {"avant la validation", "Mismatch"}},
      {"an XML planned for a library without one", [](BatchLibrary&) {},
       [](BatchLibrary& lib) { fs::remove(lib.xml()); },
       [](BatchLibrary&) -> rbbatch::Plan {
         return [](rbtx::Tx& tx) {
           tx.update("djmdContent", std::string("1"), row({{"Title", text("x")}}));
           rbbatch::Outcome outcome;
           // The playlist file was removed beforehand, so there is nothing this text could be an
           // edited form of. The batch refuses it with the same message as a wrong number of
           // lines.
           outcome.xml = "<PLAYLISTS>\n</PLAYLISTS>\n";
           return outcome;
         };
       },
       "La liste des playlists changerait d'un autre nombre de lignes que prévu. Rien n'a été modifié.",
       {"avant la validation", "Mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLibrary lib;
    // The order matters: the builder is adjusted, the files are written from it, then the written
    // files and the process list are altered.
    c.before_write(lib);
    lib.write();
    c.after_write(lib);
    std::string message;
    try {
      rbbatch::run("playlists", c.plan(lib), lib.db(), lib.backups, lib.options());
    } catch (const rbbatch::WriteRefused& e) {
      message = e.what();
    }
    // The string stays empty if the batch does not throw, so this comparison also fails when a
    // batch that should be refused goes through.
    EXPECT_EQ(message, c.message);
    EXPECT_THAT(lib.backup_names(), ElementsAre());
    EXPECT_THAT(lib.journal_names(), ElementsAre("lot.verrou"));
    EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
    // One case deletes the playlist file itself, so there is nothing to compare there.
    if (fs::exists(lib.xml())) {
      EXPECT_EQ(lib.read_xml(), lib.xml_before);
    }
    const auto notes = lib.incidents();
    // The version gate and a program opened in the meantime are ordinary refusals and leave no
    // note. The other cases are failures and leave exactly one.
    if (c.incident.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0]["etape"], c.incident[0]);
      EXPECT_EQ(notes[0]["erreur"], c.incident[1]);
      EXPECT_EQ(notes[0]["issue"], "rien écrit");
      EXPECT_THAT(notes[0]["message"].get<std::string>(), ::testing::Not(HasSubstr("/Users")));
    }
  }
}

// Failing after the "en cours" write, before the COMMIT took effect: the journal stays,
// closed as never written; the backup goes.
TEST(Run, AFailureAfterTheInProgressJournalClosesItAsUnwritten) {
  BatchLibrary lib;
  lib.write();
  // Throwing at this step stands for a COMMIT that fails: the "en cours" journal is on disk, the
  // rows are not yet in the database. The text of the exception reappears in brackets in the
  // user's message.
  lib.world.faults.hook = [](rbbatch::Step step) {
    if (step == rbbatch::Step::kJournalInProgress) throw std::runtime_error("COMMIT impossible");
  };
  std::string message;
  try {
    rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
  } catch (const rbbatch::WriteRefused& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "L'écriture a échoué (COMMIT impossible). Rien n'a été modifié.");
  EXPECT_THAT(lib.backup_names(), ElementsAre());
  const auto names = lib.journal_names();
  // The journal and the lock file; the journal sorts first because its name starts with a digit.
  ASSERT_EQ(names.size(), 2u);
  const auto data = BatchLibrary::read_journal(lib.journals() / names[0]);
  std::vector<std::string> members;
  for (auto it = data.begin(); it != data.end(); ++it) members.push_back(it.key());
  EXPECT_THAT(members, ElementsAre("type", "sauvegarde", "avant", "bibliotheque", "etat"));
  EXPECT_EQ(data["etat"], "abandonné : rien n'a été écrit");
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Un"));
  ASSERT_EQ(lib.incidents().size(), 1u);
  EXPECT_EQ(lib.incidents()[0]["etape"], "avant la validation");
  // A journal closed as abandoned does not count as pending, so the next batch is not blocked by
  // it.
  EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
}

// After the commit: what the user gets and what the journal says for each way it can go.
TEST(Run, FailuresAfterTheCommit) {
  struct Case {
    std::string name;
    std::function<void(BatchLibrary&)> arrange;
    bool unplanned;                       // a change behind Tx's back
    rbbatch::Check check;
    // The two exception types tell the user different things: WriteRefused promises that the
    // library is as it was, Unverified that the batch is written but not confirmed. In each case
    // below this agrees with put_back.
    bool refused;                         // WriteRefused (put back) rather than Unverified
    // For an Unverified outcome this is the whole message except the backup's path, which follows
    // it directly so the user can find the saved copy.
    std::string message_start;
    std::string etat;
    bool put_back;                        // the library is the one from before
    std::string incident_stage;
  };
  const std::vector<Case> cases = {
      {"the playlist file cannot be written",
       [](BatchLibrary& lib) {
         lib.world.faults.hook = [](rbbatch::Step step) {
           // The rows are already committed when the playlist file fails, so leaving things there
           // would make the two disagree. Both files come back from the backup.
           if (step == rbbatch::Step::kXmlWriting) throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
         };
       },
       false, {}, true, "La vérification a échoué (No space left on device). La sauvegarde a été remise en place : rien n'est "
       "modifié.",
       "défait : sauvegarde remise", true, "vérification"},
      {"the caller's check finds a difference", [](BatchLibrary&) {}, false,
       [](base::sql::Database& db, const rbbatch::Outcome& outcome) {
         // The check receives the reopened database and the plan's outcome. Its condition holds
         // only if the new title was really committed; otherwise it would throw nothing and the
         // batch would pass, which the test reports.
         EXPECT_EQ(outcome.report["renommes"], 2);
         if (*db.scalar("SELECT Title FROM djmdContent WHERE ID = '1'") == text("Nouveau titre")) {
           throw rbtx::Mismatch("La relecture ne correspond pas.");
         }
       },
       true, "La relecture ne correspond pas. La sauvegarde a été remise en place : rien n'est modifié.",
       "défait : sauvegarde remise", true, "vérification"},
      {"rekordbox opened right after the commit",
       [](BatchLibrary& lib) {
         // The third look is the one after the commit. The rows stay and the playlist file is not
         // touched while the program is open, which is why the journal says the database is done
         // and the XML still to do.
         lib.processes_at = [](int n) { return n >= 3 ? std::string("3 /usr/bin/rekordbox\n") : std::string(); };
       },
       false, {}, false, "Rekordbox a été ouvert pendant le lot : ferme-le sans rien y faire. Sauvegarde : ",
       "base faite, XML à faire", false, "après la validation"},
      {"the database changed before the put-back",
       [](BatchLibrary& lib) {
         lib.world.faults.hook = [&lib](rbbatch::Step step) {
           if (step == rbbatch::Step::kPuttingBack) {
             // Only the modification time moves, by five seconds; the content is the same. That is
             // enough to count as a change by someone else, and then the backup must not overwrite
             // the database.
             fs::last_write_time(lib.db(), fs::last_write_time(lib.db()) + std::chrono::seconds(5));
           }
         };
       },
       true, {}, false,
       "Des lignes ont changé en dehors de ce qui était prévu. La base a changé depuis le lot : aucune "
       "restauration d'office. Sauvegarde : ",
       "vérification échouée : remise de la sauvegarde en cours", false, "remise de la sauvegarde"},
      {"rekordbox opened before the put-back",
       [](BatchLibrary& lib) {
         // The first three looks find nothing, so the batch gets as far as the failed
         // verification, and only the fourth look, before the put-back, sees rekordbox. The
         // journal already says that the put-back is under way and stays that way.
         lib.processes_at = [](int n) { return n >= 4 ? std::string("3 /usr/bin/rekordbox\n") : std::string(); };
       },
       true, {}, false,
       "Des lignes ont changé en dehors de ce qui était prévu. Fermez Rekordbox sans rien y faire. Sauvegarde : ",
       "vérification échouée : remise de la sauvegarde en cours", false, "remise de la sauvegarde"},
      {"a side file remains after the commit",
       [](BatchLibrary& lib) {
         lib.world.faults.hook = [&lib](rbbatch::Step step) {
           // An empty file is enough, as in the preflight: the presence of a side file counts, not
           // its content. The batch stops before any verification, so the journal still says "en
           // cours".
           if (step == rbbatch::Step::kSettled) testing_support::write_file(lib.db().string() + "-journal", "");
         };
       },
       false, {}, false, "La base a gardé un fichier de travail après l'écriture. Sauvegarde : ", "en cours", false,
       "fermeture de la base"},
      {"closing the database fails after the commit",
       [](BatchLibrary& lib) {
         lib.world.faults.hook = [](rbbatch::Step step) {
           // The commit stands even though closing fails, so nothing is restored; the message says
           // so and asks for the batch to be resumed.
           if (step == rbbatch::Step::kCommitted) throw std::runtime_error("close");
         };
       },
       false, {}, false,
       "Le lot est écrit, mais la base n'a pas pu être refermée (close). Rien n'est restauré d'office : reprends ce "
       "lot. Sauvegarde : ",
       "en cours", false, "fermeture de la base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLibrary lib;
    lib.write();
    c.arrange(lib);
    auto options = lib.options();
    // An empty function, as most cases give, means the caller has no check of its own and only the
    // batch's built-in verification runs.
    options.check = c.check;
    std::string message;
    bool refused = false;
    try {
      // Without an unplanned change the nullptr becomes an empty function, and the plan then does
      // only its two renames.
      rbbatch::run("playlists",
                   rename_plan(lib, "Nouveau titre", "Set du soir",
                               c.unplanned ? std::function<void(rbtx::Tx&)>(behind_the_back) : nullptr),
                   lib.db(), lib.backups, options);
      ADD_FAILURE() << "the batch passed";
    } catch (const rbbatch::WriteRefused& e) {
      refused = true;
      message = e.what();
    } catch (const rbbatch::Unverified& e) {
      message = e.what();
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_THAT(message, StartsWith(c.message_start));
    const auto backups = lib.backup_names();
    // Unlike a failure before the commit, each of these keeps its backup, including those where it
    // was already put back.
    ASSERT_EQ(backups.size(), 1u);
    const fs::path saved = lib.backups / backups[0];
    if (!c.refused) {
      EXPECT_EQ(message, c.message_start + saved.string());
    }
    const fs::path journal = lib.journals() / (backups[0] + "-playlists.json");
    EXPECT_EQ(BatchLibrary::read_journal(journal)["etat"], c.etat);
    if (c.put_back) {
      EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
      EXPECT_EQ(lib.read_xml(), lib.xml_before);
      EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
    } else {
      EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau titre"));
      // An open journal is what makes the preflight refuse the next batch until this one is
      // resumed. The new title checked above shows that the rows were left as committed.
      EXPECT_THAT(rbbatch::pending(lib.backups), ElementsAre(journal));
    }
    const auto notes = lib.incidents();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["etape"], c.incident_stage);
  }
}

// The XML step was never reached when rekordbox opened after the commit: the file stays.
TEST(Run, RekordboxOpenedAfterTheCommitLeavesThePlaylistFileAlone) {
  BatchLibrary lib;
  lib.write();
  lib.processes_at = [](int n) { return n >= 3 ? std::string("3 /usr/bin/rekordbox\n") : std::string(); };
  EXPECT_THROW(rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options()),
               rbbatch::Unverified);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
  // at(0) throws if nothing is pending, so the test fails there instead of reading a journal that
  // does not exist.
  const auto data = BatchLibrary::read_journal(rbbatch::pending(lib.backups).at(0));
  // The hash of the committed database is already recorded at this stage, although the batch is
  // not finished.
  EXPECT_EQ(data["apres"]["sha256"], sha256_of(lib.db()));
}

// Pruning old backups after a verified batch fails: the batch stays verified.
TEST(Run, APruningFailureDoesNotUnverifyABatch) {
  BatchLibrary lib;
  lib.write();
  // The clock breaks once the journal says "écrit et vérifié": the pruning, which needs
  // today's date, fails.
  bool broken = false;
  // The original clock is copied first, because the replacement calls it. Calling lib.world.now
  // from inside the new function would call itself without end.
  const auto clock = lib.world.now;
  lib.world.now = [&broken, clock] {
    if (broken) throw std::system_error(std::make_error_code(std::errc::io_error), "horloge");
    return clock();
  };
  // The clock has to work until this step, since the batch uses it earlier on; breaking it only
  // once the journal is verified confines the failure to the pruning.
  lib.world.faults.hook = [&broken](rbbatch::Step step) {
    if (step == rbbatch::Step::kJournalVerified) broken = true;
  };
  ordered_json result;
  // The result is declared outside because the macro's statement has a scope of its own. ASSERT is
  // used since the lines below read paths out of it.
  ASSERT_NO_THROW(result = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options()));
  EXPECT_THAT(result["sauvegarde"].get<std::string>(), StartsWith(lib.backups.string() + "/"));
  const auto journal = fs::path(result["journal"].get<std::string>());
  EXPECT_EQ(BatchLibrary::read_journal(journal)["etat"], "écrit et vérifié");
  EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau titre"));
  const auto notes = lib.incidents();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["etape"], "nettoyage des sauvegardes");
  EXPECT_EQ(notes[0]["erreur"], "system_error");
  // This value sets the note apart from those of failed batches, which say "rien écrit" or
  // "sauvegarde remise": the library was written and confirmed.
  EXPECT_EQ(notes[0]["issue"], "lot vérifié");
  EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
}

// A backup whose identity file cannot be read is kept by the pruning and reported.
TEST(Run, ABackupThePruningCannotJudgeIsNotedWithoutItsPath) {
  BatchLibrary lib;
  lib.write();
  // A lone brace is not valid JSON, so the pruning cannot tell which library this backup belongs
  // to. It must then keep the folder, however old its name makes it look.
  testing_support::write_file(lib.backups / "20000101-000000" / "bibliotheque.json", "{");
  const auto result = rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options());
  EXPECT_EQ(BatchLibrary::read_journal(result["journal"].get<std::string>())["etat"], "écrit et vérifié");
  EXPECT_TRUE(fs::exists(lib.backups / "20000101-000000"));
  const auto notes = lib.incidents();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["etape"], "nettoyage des sauvegardes");
  EXPECT_EQ(notes[0]["issue"], "lot vérifié");
  EXPECT_THAT(notes[0]["message"].get<std::string>(), HasSubstr("illisible"));
  // The note has to say what was unreadable without giving the folder's full path, the same rule
  // as for the messages of failed batches.
  EXPECT_THAT(notes[0]["message"].get<std::string>(), ::testing::Not(HasSubstr(lib.backups.string())));
}

TEST(Run, AKindThatWouldNameAnotherFileIsRefused) {
  BatchLibrary lib;
  lib.write();
  // The length 3 keeps the NUL inside the last kind; without it the string would be just "a",
  // which is a usable name.
  for (const std::string& kind : std::vector<std::string>{"", "../evade", std::string("a\0b", 3)}) {
    EXPECT_THROW(rbbatch::run(kind, rename_plan(lib), lib.db(), lib.backups, lib.options()), rbbatch::WriteRefused);
  }
  // One library serves all three attempts, so this also shows that none of them created the
  // journal folder, let alone the lock file in it.
  EXPECT_FALSE(fs::exists(lib.journals()));
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
}

}  // namespace
