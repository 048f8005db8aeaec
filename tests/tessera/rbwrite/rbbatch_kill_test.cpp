// A batch killed at every one of its steps: a child process runs the batch and dies with
// _exit(9) at the step; the next start sees the interrupted batch, the resumption finishes
// it, and the library is then byte for byte the one from before or the new verified one,
// never a mix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <memory>

#include "rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "formats/rekordbox/rbxml.hpp"

extern char** environ;

namespace {

using namespace batch_testing;
using rbbatch::Step;

struct Case {
  Step step;
  const char* mode;        // the child's plan: "verified", or "refused" (fails its verification)
  const char* killed_state;  // the journal's state right after the kill; nullptr: no journal
  bool new_library;         // after the resumption: the batch's library, else the one from before
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {Step::kLocked, "verified", nullptr, false},
      {Step::kBackupTaken, "verified", nullptr, false},
      {Step::kJournalOpened, "verified", "ouverture : rien n'est encore validé", false},
      {Step::kPlanDone, "verified", "ouverture : rien n'est encore validé", false},
      {Step::kJournalInProgress, "verified", "en cours", false},
      {Step::kCommitted, "verified", "en cours", true},
      {Step::kSettled, "verified", "en cours", true},
      {Step::kXmlPending, "verified", "base faite, XML à faire", true},
      {Step::kXmlWriting, "verified", "base faite, XML à faire", true},
      {Step::kXmlWritten, "verified", "base faite, XML à faire", true},
      {Step::kVerifying, "verified", "base faite, XML à faire", true},
      {Step::kVerified, "verified", "base faite, XML à faire", true},
      {Step::kJournalVerified, "verified", "écrit et vérifié", true},
      {Step::kPuttingBack, "refused", "vérification échouée : remise de la sauvegarde en cours", false},
      {Step::kPutBackDatabase, "refused", "vérification échouée : remise de la sauvegarde en cours", false},
      {Step::kPutBackPlaylists, "refused", "vérification échouée : remise de la sauvegarde en cours", false},
      {Step::kPutBack, "refused", "vérification échouée : remise de la sauvegarde en cours", false},
  };
  return all;
}

pid_t spawn_child(const BatchLibrary& lib, const Case& c) {
  std::vector<std::string> args = {TESSERA_BATCH_CHILD, lib.builder.folder().string(), lib.backups.string(),
                                   std::string(rbbatch::step_name(c.step)), c.mode};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, TESSERA_BATCH_CHILD, nullptr, nullptr, argv.data(), environ);
  return rc == 0 ? pid : -1;
}

// What the next start finds and does, and what the library is afterwards.
void check_after_kill(BatchLibrary& lib, const Case& c) {
  SCOPED_TRACE(std::string(rbbatch::step_name(c.step)) + " " + c.mode);
  const auto unfinished = rbbatch::pending(lib.backups);
  fs::path journal;
  if (c.killed_state == nullptr) {
    EXPECT_TRUE(lib.journal_names().empty() || lib.journal_names() == std::vector<std::string>{"lot.verrou"});
  } else {
    const auto names = lib.journal_names();
    ASSERT_EQ(names.size(), 2u);  // the journal and lot.verrou
    journal = lib.journals() / names[0];
    EXPECT_EQ(BatchLibrary::read_journal(journal)["etat"], c.killed_state);
    EXPECT_EQ(unfinished.size(), std::string(c.killed_state) == "écrit et vérifié" ? 0u : 1u);
  }
  if (c.step == Step::kCommitted) {
    // Killed with the connection open: the committed batch is still in the write-ahead log.
    EXPECT_FALSE(tessera::rbwrite::side_files(lib.db()).empty());
  }

  const ordered_json launch = rbbatch::resume_at_launch(lib.db(), lib.backups, lib.world);
  if (unfinished.empty()) {
    EXPECT_EQ(launch, (ordered_json{{"etat", "rien"}}));
  } else {
    EXPECT_EQ(launch["etat"], "repris") << launch.dump();
    EXPECT_EQ(launch["inacheves"], ordered_json::array()) << launch.dump();
    ASSERT_EQ(launch["reprises"].size(), 1u);
    EXPECT_FALSE(launch["reprises"][0].contains("erreur")) << launch.dump();
  }
  EXPECT_TRUE(rbbatch::pending(lib.backups).empty());
  EXPECT_EQ(rbbatch::resume_at_launch(lib.db(), lib.backups, lib.world), (ordered_json{{"etat", "rien"}}));

  // Never a mix: the whole library from before, or the whole verified batch.
  EXPECT_TRUE(tessera::rbwrite::side_files(lib.db()).empty());
  EXPECT_FALSE(fs::exists(lib.db().string() + ".restauration"));
  EXPECT_FALSE(fs::exists(lib.xml().string() + ".restauration"));
  EXPECT_FALSE(fs::exists(lib.xml().string() + ".provisoire"));
  const std::string sha = sha256_of(lib.db());
  const std::string xml = lib.read_xml();
  if (c.new_library) {
    const auto data = BatchLibrary::read_journal(journal);
    EXPECT_EQ(data["etat"], "écrit et vérifié");
    EXPECT_EQ(data["apres"]["sha256"], sha);
    EXPECT_EQ(xml, formats::rekordbox::rbxml::put_line(lib.xml_before, "10", data["xml"][0]["apres"].get<std::string>()));
    EXPECT_NE(xml, lib.xml_before);
    auto db = lib.open();
    EXPECT_EQ(*db.scalar("SELECT Title FROM djmdContent WHERE ID = '1'"), text("Titre repris"));
    EXPECT_EQ(*db.scalar("SELECT Name FROM djmdPlaylist WHERE ID = '10'"), text("Set repris"));
  } else {
    EXPECT_EQ(sha, lib.db_sha_before);
    EXPECT_EQ(xml, lib.xml_before);
    for (const auto& name : lib.backup_names()) {
      EXPECT_EQ(sha256_of(lib.backups / name / "master.db"), sha) << name;
    }
    if (!journal.empty()) {
      EXPECT_THAT(BatchLibrary::read_journal(journal)["etat"].get<std::string>(),
                  ::testing::AnyOf(::testing::StartsWith("abandonné"), ::testing::Eq("défait : sauvegarde remise")));
    }
  }
}

TEST(KillAtEveryStep, TheNextStartFindsTheLibraryWholeOldOrNew) {
  const auto& all = cases();
  ASSERT_EQ(all.size(), rbbatch::kAllSteps.size());  // every named step is killed once

  // One small library per step; the environment (the key) is set while they are made.
  std::vector<std::unique_ptr<BatchLibrary>> libs;
  for (std::size_t i = 0; i < all.size(); ++i) libs.push_back(std::make_unique<BatchLibrary>());
  {
    std::vector<std::future<void>> writes;
    for (auto& lib : libs) writes.push_back(std::async(std::launch::async, [&lib] { lib->write(); }));
    for (auto& w : writes) w.get();
  }

  // The children run side by side; each dies at its step.
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < all.size(); ++i) children.push_back(spawn_child(*libs[i], all[i]));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rbbatch::step_name(all[i].step));
    ASSERT_GT(children[i], 0) << "the child could not be started";
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "status " << status;
  }

  // The next start of each, side by side as well (each its own library and folders).
  std::vector<std::future<void>> checks;
  for (std::size_t i = 0; i < all.size(); ++i) {
    checks.push_back(std::async(std::launch::async, [&, i] { check_after_kill(*libs[i], all[i]); }));
  }
  for (auto& check : checks) check.get();
  while (!libs.empty()) libs.pop_back();  // the key setting is restored in reverse order
}

}  // namespace
