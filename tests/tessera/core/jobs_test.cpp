#include "tessera/core/jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace tessera::jobs {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Short enough to keep tests fast, long enough to be a real wait.
constexpr double kShortHeartbeat = 0.05;
// Long enough that a reader which gets an item before it has only been woken up.
constexpr double kLongHeartbeat = 30.0;
constexpr auto kDeadline = 5s;

ordered_json evenement(int n) { return ordered_json{{"type", "progress"}, {"n", n}}; }

std::shared_ptr<Job> job_avec(int nombre, bool fini) {
  auto job = std::make_shared<Job>("abcdef012345");
  for (int i = 0; i < nombre; ++i) job->add(evenement(i));
  if (fini) job->finish();
  return job;
}

bool est_hex12(const std::string& s) {
  return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Pulls a stream to its end on the calling thread, keeping heartbeats as index -1.
std::vector<long> indices_jusqu_a_la_fin(Stream s) {
  std::vector<long> out;
  while (auto item = s.next()) out.push_back(item->index ? static_cast<long>(*item->index) : -1);
  return out;
}

// Pulls a stream of `job` on a thread of its own and records what it hands out. Finishes
// the job when it goes, so that a failed test never leaves its reader waiting.
class Lecteur {
 public:
  Lecteur(std::shared_ptr<Job> job, std::int64_t since, double heartbeat)
      : job_(std::move(job)),
        fil_([this, s = job_->stream(since, heartbeat)]() mutable { lire(s); }) {}
  ~Lecteur() {
    job_->finish();
    fil_.join();
  }

  // Waits until `n` items have come (true) or the deadline passed (false).
  bool attendre_items(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, kDeadline, [&] { return items_.size() >= n; });
  }
  bool attendre_fin() {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, kDeadline, [&] { return fin_; });
  }
  // True once the reader has asked for its `n`-th item (counting from 1).
  bool attendre_demande(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, kDeadline, [&] { return demandes_ >= n; });
  }
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  void lire(Stream& s) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        ++demandes_;
      }
      cond_.notify_all();
      auto item = s.next();
      {
        std::lock_guard lock(mutex_);
        if (!item) {
          fin_ = true;
        } else {
          items_.push_back(std::move(*item));
        }
      }
      cond_.notify_all();
      if (!item) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Item> items_;
  std::size_t demandes_ = 0;
  bool fin_ = false;
  std::shared_ptr<Job> job_;
  std::thread fil_;
};

// Leaves time for a reader that has asked for an item to reach its wait.
void laisser_attendre() { std::this_thread::sleep_for(50ms); }

// ---- Job ----

TEST(Job, NewJobIsRunningWithNoEvents) {
  const double avant = wall_clock_now();
  auto job = std::make_shared<Job>("0123456789ab");
  const double apres = wall_clock_now();
  EXPECT_EQ(job->id(), "0123456789ab");
  EXPECT_GE(job->created(), avant);
  EXPECT_LE(job->created(), apres);
  EXPECT_FALSE(job->done());
  EXPECT_EQ(job->size(), 0u);
  job->finish();
  job->finish();
  EXPECT_TRUE(job->done());
}

TEST(Stream, FinishedJobHandsOutEverythingFromSinceThenEnds) {
  struct Case {
    const char* nom;
    int evenements;
    std::int64_t since;
    std::vector<long> attendus;
  };
  const Case cases[] = {
      {"from the start", 3, 0, {0, 1, 2}},
      {"negative since starts at 0", 2, -3, {0, 1}},
      {"from the middle", 3, 1, {1, 2}},
      {"since at the end", 3, 3, {}},
      {"since far beyond the end", 3, 10, {}},
      {"no events at all", 0, 0, {}},
      {"largest since", 2, std::numeric_limits<std::int64_t>::max(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nom);
    auto job = job_avec(c.evenements, true);
    Stream s = job->stream(c.since, kShortHeartbeat);
    std::vector<long> vus;
    while (auto item = s.next()) {
      ASSERT_TRUE(item->index.has_value()) << "no heartbeat on a finished job";
      EXPECT_EQ(item->event, evenement(static_cast<int>(*item->index)));
      vus.push_back(static_cast<long>(*item->index));
    }
    EXPECT_EQ(vus, c.attendus);
    EXPECT_FALSE(s.next().has_value()) << "an ended stream stays ended";
  }
}

TEST(Stream, RunningJobWithoutNewsGivesOneHeartbeatPerWait) {
  auto job = job_avec(1, false);
  Stream s = job->stream(0, kShortHeartbeat);
  auto premier = s.next();
  ASSERT_TRUE(premier);
  EXPECT_EQ(premier->index, 0u);

  for (int i = 0; i < 2; ++i) {
    auto battement = s.next();
    ASSERT_TRUE(battement);
    EXPECT_FALSE(battement->index.has_value());
    EXPECT_TRUE(battement->event.is_null());
  }

  job->add(evenement(1));
  auto suivant = s.next();
  ASSERT_TRUE(suivant);
  EXPECT_EQ(suivant->index, 1u);
  EXPECT_EQ(suivant->event, evenement(1));
  job->finish();
  EXPECT_FALSE(s.next().has_value());
}

TEST(Stream, EventsAddedWhileHandingOutComeNextWithoutHeartbeat) {
  auto job = job_avec(2, false);
  Stream s = job->stream(0, kShortHeartbeat);
  ASSERT_EQ(s.next()->index, 0u);  // the pass copied 0 and 1
  job->add(evenement(2));
  job->add(evenement(3));
  ASSERT_EQ(s.next()->index, 1u);
  job->add(evenement(4));
  job->finish();
  EXPECT_EQ(indices_jusqu_a_la_fin(std::move(s)), (std::vector<long>{2, 3, 4}));
}

TEST(Stream, EventAddedAfterFinishReachesStreamsNotYetEnded) {
  auto job = job_avec(1, true);
  Stream termine = job->stream(0, kShortHeartbeat);
  ASSERT_EQ(termine.next()->index, 0u);
  ASSERT_FALSE(termine.next().has_value());
  job->add(evenement(1));
  EXPECT_FALSE(termine.next().has_value());
  EXPECT_EQ(indices_jusqu_a_la_fin(job->stream(0, kShortHeartbeat)), (std::vector<long>{0, 1}));
  EXPECT_EQ(indices_jusqu_a_la_fin(job->stream(1, kShortHeartbeat)), (std::vector<long>{1}));
}

TEST(Stream, FinishWakesWaitingReaderWhichEnds) {
  auto job = job_avec(2, false);
  Lecteur lecteur(job, 2, kLongHeartbeat);
  ASSERT_TRUE(lecteur.attendre_demande(1));
  laisser_attendre();
  job->finish();
  ASSERT_TRUE(lecteur.attendre_fin());
  EXPECT_TRUE(lecteur.items().empty());
}

TEST(Stream, SinceBeyondRunningJobWaitsForItsOwnEvents) {
  auto job = job_avec(1, false);
  Lecteur lecteur(job, 2, kLongHeartbeat);
  ASSERT_TRUE(lecteur.attendre_demande(1));
  laisser_attendre();
  job->add(evenement(1));  // wakes the reader with nothing it can see
  ASSERT_TRUE(lecteur.attendre_items(1));
  ASSERT_TRUE(lecteur.attendre_demande(2));
  laisser_attendre();
  job->add(evenement(2));
  ASSERT_TRUE(lecteur.attendre_items(2));
  job->finish();
  ASSERT_TRUE(lecteur.attendre_fin());

  const auto items = lecteur.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].index.has_value());
  EXPECT_EQ(items[1].index, 2u);
  EXPECT_EQ(items[1].event, evenement(2));
}

TEST(Stream, TwoStreamsFollowOneJobEachFromItsOwnStart) {
  auto job = std::make_shared<Job>("0123456789ab");
  Lecteur depuis_debut(job, 0, kShortHeartbeat);
  Lecteur depuis_cinq(job, 5, kShortHeartbeat);
  std::thread producteur([&] {
    for (int i = 0; i < 20; ++i) {
      job->add(evenement(i));
      if (i % 4 == 0) std::this_thread::sleep_for(1ms);
    }
    job->finish();
  });
  producteur.join();
  ASSERT_TRUE(depuis_debut.attendre_fin());
  ASSERT_TRUE(depuis_cinq.attendre_fin());

  const auto evenements_de = [](const std::vector<Item>& items) {
    std::vector<long> out;
    for (const auto& item : items) {
      if (!item.index) continue;  // heartbeats may come while the producer pauses
      EXPECT_EQ(item.event, evenement(static_cast<int>(*item.index)));
      out.push_back(static_cast<long>(*item.index));
    }
    return out;
  };
  std::vector<long> tous(20), depuis5(15);
  for (int i = 0; i < 20; ++i) tous[i] = i;
  for (int i = 0; i < 15; ++i) depuis5[i] = i + 5;
  EXPECT_EQ(evenements_de(depuis_debut.items()), tous);
  EXPECT_EQ(evenements_de(depuis_cinq.items()), depuis5);
}

// ---- JobStore ----

TEST(JobStore, CreateRegistersRunningJobUnderShortId) {
  JobStore store;
  const double avant = wall_clock_now();
  auto job = store.create();
  const double apres = wall_clock_now();
  EXPECT_TRUE(est_hex12(job->id())) << job->id();
  EXPECT_FALSE(job->done());
  EXPECT_GE(job->created(), avant);
  EXPECT_LE(job->created(), apres);
  EXPECT_EQ(store.get(job->id()), job);
  auto autre = store.create();
  EXPECT_NE(autre->id(), job->id());
  EXPECT_EQ(store.get(job->id()), job);
}

TEST(JobStore, GetNeverIssuedIdGivesNull) {
  JobStore store;
  store.create();
  EXPECT_EQ(store.get("ffffffffffff"), nullptr);
  EXPECT_EQ(store.get(""), nullptr);
}

TEST(JobStore, CreateDropsOnlyOldFinishedJobs) {
  struct Case {
    const char* nom;
    bool fini;
    double age;
    bool garde;
  };
  const Case cases[] = {
      {"finished, recent", true, 10.0, true},
      {"finished, exactly six hours", true, 21600.0, true},
      {"finished, just over six hours", true, 21600.5, false},
      {"finished, days ago", true, 3 * 86400.0, false},
      {"running, days ago", false, 3 * 86400.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nom);
    double maintenant = 1'700'000'000.0;
    JobStore store([&] { return maintenant; });
    auto ancien = store.create();
    EXPECT_EQ(ancien->created(), maintenant);
    if (c.fini) ancien->finish();
    maintenant += c.age;
    EXPECT_EQ(store.get(ancien->id()), ancien) << "nothing is dropped without a create";
    auto nouveau = store.create();
    EXPECT_EQ(store.get(ancien->id()) != nullptr, c.garde);
    EXPECT_EQ(store.get(nouveau->id()), nouveau);
  }
}

TEST(JobStore, StreamOfDroppedJobRunsToItsEnd) {
  double maintenant = 1'700'000'000.0;
  JobStore store([&] { return maintenant; });
  auto job = store.create();
  job->add(evenement(0));
  Stream s = job->stream(0, kShortHeartbeat);
  ASSERT_EQ(s.next()->index, 0u);
  job->add(evenement(1));
  job->finish();
  maintenant += 7 * 3600.0;
  store.create();
  ASSERT_EQ(store.get(job->id()), nullptr);
  EXPECT_EQ(indices_jusqu_a_la_fin(std::move(s)), (std::vector<long>{1}));
}

TEST(JobStore, WakeAllGivesWaitingReadersAHeartbeatAtOnce) {
  JobStore store;
  auto job = store.create();
  Lecteur lecteur(job, 0, kLongHeartbeat);
  ASSERT_TRUE(lecteur.attendre_demande(1));
  laisser_attendre();
  store.wake_all();
  ASSERT_TRUE(lecteur.attendre_items(1));
  EXPECT_FALSE(lecteur.items()[0].index.has_value());
  ASSERT_TRUE(lecteur.attendre_demande(2));
  job->finish();
  ASSERT_TRUE(lecteur.attendre_fin());
  EXPECT_EQ(lecteur.items().size(), 1u);
}

// ---- Server-sent events ----

TEST(Sse, EventTextIsExact) {
  struct Case {
    std::size_t index;
    ordered_json event;
    std::string texte;
  };
  const Case cases[] = {
      {0, ordered_json{{"type", "progress"}, {"done", 3}, {"total", 12}},
       "id: 0\ndata: {\"type\": \"progress\", \"done\": 3, \"total\": 12}\n\n"},
      {17, ordered_json{{"titre", "Café Noir — Été"}, {"bpm", 124.5}},
       "id: 17\ndata: {\"titre\": \"Café Noir — Été\", \"bpm\": 124.5}\n\n"},
      {3, ordered_json{{"type", "error"}, {"message", "ligne 1\nligne 2"}},
       "id: 3\ndata: {\"type\": \"error\", \"message\": \"ligne 1\\nligne 2\"}\n\n"},
      {42, ordered_json{{"pistes", {1, 2}}, {"vide", nullptr}, {"ok", true}},
       "id: 42\ndata: {\"pistes\": [1, 2], \"vide\": null, \"ok\": true}\n\n"},
      {5, ordered_json::object(), "id: 5\ndata: {}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texte);
    EXPECT_EQ(sse_event(c.index, c.event), c.texte);
  }
}

// The body a page receives for a job's stream, built as the event route builds it.
std::string corps(Stream s) {
  std::string out;
  while (auto item = s.next()) {
    out += item->index ? sse_event(*item->index, item->event) : std::string(kSsePing);
  }
  out += kSseEnd;
  return out;
}

TEST(Sse, BodyOfFinishedJobEndsWithTheEndMessage) {
  struct Case {
    const char* nom;
    int evenements;
    std::int64_t since;
    std::string texte;
  };
  const Case cases[] = {
      {"from index 1", 2, 1,
       "id: 1\ndata: {\"type\": \"progress\", \"n\": 1}\n\n"
       "event: end\ndata: {}\n\n"},
      {"since beyond the end", 2, 5, "event: end\ndata: {}\n\n"},
      {"no events", 0, 0, "event: end\ndata: {}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(corps(job_avec(c.evenements, true)->stream(c.since, kShortHeartbeat)), c.texte);
  }
}

TEST(Sse, HeartbeatIsACommentLine) {
  auto job = job_avec(0, false);
  Stream s = job->stream(0, kShortHeartbeat);
  auto item = s.next();
  ASSERT_TRUE(item);
  ASSERT_FALSE(item->index.has_value());
  EXPECT_EQ(kSsePing, ": ping\n\n");
  job->finish();
  EXPECT_EQ(corps(std::move(s)), "event: end\ndata: {}\n\n");
}

TEST(Sse, SinceIsReadAsAnIntegerWithZeroForAnythingElse) {
  struct Case {
    const char* texte;
    std::size_t attendu;
  };
  const Case cases[] = {
      {"", 0},        {"0", 0},      {"5", 5},        {" 7 ", 7},    {"+3", 3},
      {"-2", 0},      {"2.5", 0},    {"abc", 0},      {"1e3", 0},    {"  ", 0},
      {"12 3", 0},
      {"99999999999999999999999", static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())},
      {"-99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texte);
    EXPECT_EQ(parse_since(c.texte), c.attendu);
  }
}

}  // namespace
}  // namespace tessera::jobs
