// Receiving the phone's changes: one confirmation, then tags, playlists and sets written in
// this order, the report, what stays on the account when the DJ declines or a step fails,
// and a batch that fails its verification ending the reception with its text last.
#include <thread>

#include "base/text.hpp"
#include "tessera/collection_mobile/collection_mobile.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/retour_collection/reception_fixture.hpp"

namespace phone_testing {
namespace {

inline constexpr const char* kSetId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Fixture for one phone and one Mac. The phone_* helpers queue rows on the fake cloud, receive()
// runs a whole reception over the test library, and the accessors read back what was written.
// State persists between receive() calls, so a test can run a reception, change one thing and run
// it again.
class Receiving : public ReceptionLibrary {
 public:
  // The world points at this mutex, so a test can hold it to stand for another run in progress.
  std::mutex lock;
  std::vector<std::string> questions;  // title + "|" + text of each confirmation asked
  // Read when the question is asked, not when confirmer() is called, so a test can change it
  // between two receptions.
  bool answer = true;
  // Kept for the fixture's whole life: a fault hook set on it stays active for every later
  // receive().
  rc::World world = make_world();

  rc::World make_world() {
    rc::World w = reception_world();
    w.lock = &lock;
    return w;
  }
  rc::Confirmer confirmer() {
    return [this](const std::string& title, const std::string& text) {
      questions.push_back(title + "|" + text);
      return answer;
    };
  }
  // The orders are read again on each call, so a second reception is compared with what the first
  // one wrote.
  std::string receive() { return rc::appliquer(*account, library(), current_orders(), confirmer(), world); }

  // The phone reordered "Set" to 3, 1, 2 and corrected the title of track 2 to "Dos".
  void phone_edits_set() {
    // The reference copy comes first: the reordering and the new title exist only as differences
    // from this 1, 2, 3 with its library titles.
    share("10", "Set", {"1", "2", "3"});
    rows.push_back(
        shared_row(source("10"), json::array({phone_entry("3"), phone_entry("1"), phone_entry("2", "Dos")})));
    // The whole accumulated array is sent, so rows queued by an earlier helper stay pending
    // alongside the new one.
    cloud.set_rows(kTable, rows);
  }
  // A shared playlist whose reference copy this Mac no longer has: a point left aside.
  void orphan_row() {
    rows.push_back(shared_row(std::string(64, 'e'), json::array()));
    cloud.set_rows(kTable, rows);
  }
  // The phone added track 1 to "Chill".
  void phone_edits_chill() {
    share("11", "Chill", {"4"});
    rows.push_back(shared_row(source("11"), json::array({phone_entry("4"), phone_entry("1")})));
    cloud.set_rows(kTable, rows);
  }
  // The set starts with a null playlist_id, as one that no playlist has been made for yet. Its
  // tracks are plain keys, without title corrections.
  void phone_makes_set(const std::string& id, const std::string& nom, const std::vector<std::string>& tracks) {
    sets.push_back({{"id", id},
                    {"bibliotheque", lib},
                    {"nom", nom},
                    {"parent", nullptr},
                    {"morceaux", tracks},
                    {"playlist_id", nullptr}});
    cloud.set_rows(kSets, sets);
  }
  std::string title_of(const std::string& id) const {
    return std::get<std::string>(
        *open().scalar("SELECT Title FROM djmdContent WHERE ID = ?", {base::sql::Value(id)}));
  }
  // Counts by the UUID derived from the library and the set id. The same set gives the same UUID
  // on every run, so a result of 2 would reveal a duplicate creation.
  std::int64_t playlists_made(const std::string& set_id) const {
    return std::get<std::int64_t>(*open().scalar("SELECT COUNT(*) FROM djmdPlaylist WHERE UUID = ?",
                                                 {base::sql::Value(rc::creation_id(lib, set_id))}));
  }
  // The shared playlists' labels in the order the review lists them (ascending source).
  std::vector<std::string> paths_in_order() const {
    // The source ids are compared at run time because their order need not follow that of "10" and
    // "11"; tests that depend on which playlist goes first must ask here.
    return source("10") < source("11") ? std::vector<std::string>{"Set", "Chill"}
                                       : std::vector<std::string>{"Chill", "Set"};
  }

 private:
  // These two arrays are initialised after world, so make_world() must not use them.
  json rows = json::array();
  json sets = json::array();
};

TEST(Reception, NothingPendingAsksNothingAndListsThePointsLeftAside) {
  struct Case {
    std::string name;
    int copies_missing;
    std::string expected;
  };
  const std::string missing(rc::kCopyMissing);
  const std::vector<Case> cases = {
      {"nothing at all", 0, "Aucune modification applicable."},
      {"two points left aside", 2, "Aucune modification applicable.\n" + missing + "\n" + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiving t;
    json rows = json::array();
    // Gives distinct 64-character sources, ending in 0 and then 1. No reference copy is stored for
    // them, so each one adds its own line to the report.
    for (int i = 0; i < c.copies_missing; ++i)
      rows.push_back(t.shared_row(std::string(63, 'a') + char('0' + i), json::array()));
    t.cloud.set_rows(kTable, rows);
    EXPECT_EQ(t.receive(), c.expected);
    EXPECT_TRUE(t.questions.empty());
  }
}

TEST(Reception, APhoneEditStaysPendingUntilReceivedAndIsNotOfferedAgain) {
  Receiving t;
  t.phone_edits_set();
  t.phone_makes_set(kSetId, "Set du tel", {"4", "1"});
  // The set counts as one new playlist; the reordered "Set" as one playlist to modify with one
  // order change; "Dos" as one tag correction. The names list new sets before modified playlists.
  const std::string question =
      std::string(rc::kConfirmTitle) +
      "|1 nouvelle(s) playlist(s), 1 playlist(s) à modifier, 1 changement(s) de contenu ou d’ordre et 1 "
      "correction(s) de tags.\nSet du tel, Set";

  // Declining must leave the library untouched and the changes pending, which the identical second
  // question below confirms.
  t.answer = false;
  EXPECT_EQ(t.receive(), rc::kKept);
  EXPECT_EQ(t.questions, std::vector<std::string>{question});
  EXPECT_EQ(t.order("10"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(t.title_of("2"), "Deux");
  EXPECT_EQ(t.playlists_made(kSetId), 0);

  t.answer = true;
  // The report follows the order of writing, tags then playlists then sets, unlike the question,
  // which names the set first.
  EXPECT_EQ(t.receive(),
            "Tags · 1 appliqué(s), 0 écarté(s).\n"
            "Set · 1 appliqué(s), 0 écarté(s).\n"
            "Set du tel · playlist reçue, 2 morceaux.");
  EXPECT_EQ(t.questions, (std::vector<std::string>{question, question}));
  EXPECT_EQ(t.order("10"), (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(t.title_of("2"), "Dos");
  EXPECT_EQ(t.playlists_made(kSetId), 1);

  // Everything has been received, so this run ends without asking: the count of questions stays at
  // 2.
  EXPECT_EQ(t.receive(), rc::kNothingToApply);
  EXPECT_EQ(t.questions.size(), 2U);
}

TEST(Reception, AReceptionStoppedBetweenCreatingASetAndMarkingItMakesNoSecondPlaylist) {
  Receiving t;
  t.phone_makes_set(kSetId, "Set du tel", {"4", "1"});
  // The playlist is created before the set is marked by this PATCH, so the failure leaves one
  // playlist in the library and a set still pending on the cloud.
  t.cloud.inject_error(kSets, "PATCH", 503, nullptr);
  EXPECT_EQ(t.receive(), "Set du tel · " + std::string(compte::kServerMessage));
  EXPECT_EQ(t.playlists_made(kSetId), 1);

  // The set is offered as new again and reported as received, yet the count by UUID stays at 1:
  // the existing playlist is taken up instead of a second one being made.
  EXPECT_EQ(t.receive(), "Set du tel · playlist reçue, 2 morceaux.");
  EXPECT_EQ(t.questions.back(), std::string(rc::kConfirmTitle) +
                                    "|1 nouvelle(s) playlist(s), 0 playlist(s) à modifier, 0 changement(s) de "
                                    "contenu ou d’ordre et 0 correction(s) de tags.\nSet du tel");
  EXPECT_EQ(t.playlists_made(kSetId), 1);
  EXPECT_EQ(t.receive(), rc::kNothingToApply);
}

// Throws `failure` at the `batch`-th batch's step `step` (batches counted from 1).
void fail_batch(Receiving& t, int batch, tessera::rbbatch::Step step, std::function<void()> failure) {
  // Shared because the hook outlives this function, and copies of the hook must advance the same
  // counter.
  auto count = std::make_shared<int>(0);
  t.world.mobile.target.world.faults.hook = [count, batch, step, failure](tessera::rbbatch::Step at) {
    // The count goes up before the comparison, so a batch can fail at kLocked itself: for batch 3,
    // the third kLocked raises the count to 3 and throws at once. Later batches go past 3 and are
    // left alone.
    if (at == tessera::rbbatch::Step::kLocked) ++*count;
    if (*count == batch && at == step) failure();
  };
}

TEST(Reception, ARefusedPlaylistSkipsTheLaterOnesButTheSetsAreStillCreated) {
  Receiving t;
  t.phone_edits_set();
  t.phone_edits_chill();
  t.phone_makes_set(kSetId, "Set du tel", {"4"});
  t.orphan_row();
  // Batch 1 writes the tag, batch 2 the first playlist; the second playlist is refused.
  fail_batch(t, 3, tessera::rbbatch::Step::kLocked,
             [] { throw tessera::rbwrite::WriteRefused("Rekordbox est ouvert."); });
  const auto paths = t.paths_in_order();
  EXPECT_EQ(t.receive(), "Tags · 1 appliqué(s), 0 écarté(s).\n" + paths[0] + " · 1 appliqué(s), 0 écarté(s).\n" +
                             paths[1] + " · Rekordbox est ouvert.\nSet du tel · playlist reçue, 1 morceaux.\n" +
                             std::string(rc::kCopyMissing));
  EXPECT_EQ(t.playlists_made(kSetId), 1);
}

TEST(Reception, ABatchThatFailsItsVerificationEndsTheReceptionWithItsTextLast) {
  Receiving t;
  t.phone_edits_set();
  t.phone_edits_chill();
  t.phone_makes_set(kSetId, "Set du tel", {"4"});
  t.orphan_row();
  // The first playlist's batch is committed, then its verification cannot run to the end.
  fail_batch(t, 2, tessera::rbbatch::Step::kXmlPending, [] { throw std::runtime_error("disque débranché"); });
  const auto paths = t.paths_in_order();
  const std::string report = t.receive();
  const auto lines = base::text::splitlines(report);
  // Two lines only: the second playlist, the set and the point left aside get none once the
  // verification fails.
  ASSERT_EQ(lines.size(), 2U) << report;
  EXPECT_EQ(lines[0], "Tags · 1 appliqué(s), 0 écarté(s).");
  // rfind with position 0 tests for a prefix, so whatever follows this text is not checked.
  EXPECT_EQ(lines[1].rfind(paths[0] + " · Le lot est écrit mais n'a pas pu être vérifié jusqu'au bout", 0), 0U)
      << lines[1];
  EXPECT_EQ(t.playlists_made(kSetId), 0);  // nothing after the failed batch
  // The failed batch stays written; the playlist after it is not attempted.
  using Order = std::vector<std::string>;
  // Only the playlist handled first has changed. If that is "Set", it reads 3, 1, 2 and "Chill"
  // keeps 4; otherwise "Chill" reads 4, 1 and "Set" keeps 1, 2, 3.
  const bool set_first = paths[0] == "Set";
  const Order set_order = set_first ? Order{"3", "1", "2"} : Order{"1", "2", "3"};
  const Order chill_order = set_first ? Order{"4"} : Order{"4", "1"};
  EXPECT_EQ(t.order("10"), set_order);
  EXPECT_EQ(t.order("11"), chill_order);
}

TEST(Reception, TheConfirmationNamesTheFirstEightSetsAndPlaylists) {
  // Both sides of the limit: eight names are listed in full, while a ninth shows only in the count
  // and as the ellipsis.
  for (const int count : {8, 9}) {
    SCOPED_TRACE(count);
    Receiving t;
    std::string names;
    for (int i = 1; i <= count; ++i) {
      // One digit completes the last group of the id, so this numbering holds up to 9.
      t.phone_makes_set("00000000-0000-0000-0000-00000000000" + std::to_string(i), "S" + std::to_string(i), {"1"});
      if (i <= 8) names += (i > 1 ? ", S" : "S") + std::to_string(i);
    }
    t.answer = false;
    EXPECT_EQ(t.receive(), rc::kKept);
    ASSERT_EQ(t.questions.size(), 1U);
    EXPECT_EQ(t.questions[0], std::string(rc::kConfirmTitle) + "|" + std::to_string(count) +
                                  " nouvelle(s) playlist(s), 0 playlist(s) à modifier, 0 changement(s) de contenu ou "
                                  "d’ordre et 0 correction(s) de tags.\n" +
                                  names + (count > 8 ? "…" : ""));
  }
}

TEST(Reception, ShareTheCollectionUploadsLock) {
  // One of the two runs at a time in the process: the upload's lock is the reception's.
  EXPECT_EQ(&rc::collection_lock(), &tessera::collection_mobile::lock());
  const auto upload = tessera::collection_mobile::take_lock();
  bool taken = true;
  // Tried from another thread because try_lock on a std::mutex the calling thread already owns is
  // undefined. The join comes before taken is read, and a lock obtained by mistake is released by
  // the thread that took it.
  std::thread([&] {
    taken = rc::collection_lock().try_lock();
    if (taken) rc::collection_lock().unlock();
  }).join();
  EXPECT_FALSE(taken);
}

TEST(Reception, RefusedBeforeAnythingIsRead) {
  {
    SCOPED_TRACE("lock held by another run");
    Receiving t;
    t.phone_makes_set(kSetId, "Set du tel", {"1"});
    std::lock_guard other(t.lock);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { t.receive(); }), rc::kAlreadyRunning);
    // A set is waiting, yet its table was not queried: the refusal comes before the cloud is read.
    EXPECT_TRUE(t.requests_on(kSets).empty());
  }
  {
    SCOPED_TRACE("no uid in the secret store");
    Receiving t;
    // Writing nullopt leaves the store without a uid, so the reception stops before it can ask for
    // the sets.
    t.store->ecrire(compte::kUidItem, std::nullopt);
    EXPECT_EQ(error_of<compte::CompteErreur>([&] { t.receive(); }), rc::kNoUid);
    EXPECT_TRUE(t.requests_on(kSets).empty());
  }
  {
    SCOPED_TRACE("another account's uid");
    Receiving t;
    // Calls session() directly, with a uid other than the account's own.
    EXPECT_EQ(error_of<compte::CompteErreur>([&] { rc::session(*t.account, "u-autre"); }), rc::kSessionRefused);
  }
}

}  // namespace
}  // namespace phone_testing
