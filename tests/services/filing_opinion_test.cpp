// The filing opinion's rule and what it tells the model: the track's fact sheet, and an
// answer asked under one state never kept for the next.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/filing_opinion.hpp"
#include "services/verdicts.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tessera::playlists::Track;

// Checks two sides of the filing opinion: the fact sheet built for a track, and the answer kept
// when the portraits file changes while a question is pending. The sheet cases run over a small
// library and compare serialized JSON, so key order counts as much as values. The cache case
// replaces the model call with a lambda that blocks its first caller, so the test decides the
// order in which two overlapping calls end.
std::string verdict_reply(const std::string& choix, const std::string& niveau, const std::string& raison) {
  return json{{"choix", json::parse(choix)}, {"niveau", niveau}, {"raison", raison}, {"manque", ""}}.dump();
}

// ---------------------------------------------------------------------------
// The fact sheet

tessera::rekordbox::Library sheet_library() {
  tessera::rekordbox::Library library;
  library.playlists = {{.id = "10", .name = "Mariage CHIC", .parent_id = "root"},
                       {.id = "11", .name = "MARIAGES de juin", .parent_id = "root"},
                       {.id = "12", .name = "Club", .parent_id = "root"},
                       {.id = "13", .name = "Deep", .parent_id = "root"}};
  // With 10, 11 and 12 as events, this track counts two, since 13 is not one; only 11 has a
  // wedding name, in capitals, hence one wedding.
  library.memberships.insert_or_assign("a", {"11", "13", "12"});
  library.memberships.insert_or_assign("b", {"12"});
  library.memberships.insert_or_assign("c", {"13"});
  return library;
}

TEST(OpinionCard, HoldsTheKnownFactsInOrderAndTheEventSummaryLast) {
  const auto library = sheet_library();
  const std::set<std::string> events{"10", "11", "12"};
  struct Case {
    const char* name;
    Track track;
    // Keeps keys in insertion order; plain json would sort them and hide a fact out of place.
    ordered_json expected;
  };
  // Both tempos sit on a half and go to the even neighbour: 124.5 gives 124, 125.5 gives 126. A
  // missing fact leaves no key at all, but a wedding count of 0 stays once there is an event.
  const std::vector<Case> cases = {
      {"every fact, two events, one of them a wedding in capitals",
       {.id = "a",
        .title = "Song",
        .artist = "Ana",
        .genre = "Deep House",
        .bpm = 124.5,
        .energy = 7,
        .year = 2011,
        .key = "8A"},
       {{"artiste", "Ana"},
        {"titre", "Song"},
        {"style_etiquette", "Deep House"},
        {"bpm_mesure", 124},
        {"tonalite_mesuree", "8A"},
        {"energie_mixed_in_key", 7},
        {"annee_etiquette", 2011},
        {"evenements", 2},
        {"dont_mariages", 1}}},
      {"one event without a wedding keeps its zero",
       {.id = "b", .title = "Song", .artist = "Ana", .bpm = 125.5},
       {{"artiste", "Ana"}, {"titre", "Song"}, {"bpm_mesure", 126}, {"evenements", 1}, {"dont_mariages", 0}}},
      {"no tempo, energy, year or key, in no event",
       {.id = "c", .title = "Song", .artist = "Ana"},
       {{"artiste", "Ana"}, {"titre", "Song"}}},
      {"no artist, in no playlist", {.id = "d", .title = "Song"}, {{"titre", "Song"}}},
      {"the artist and title the cleaner reads from a title tag",
       {.id = "e", .title = "Alpha - Song (Beta Remix)"},
       {{"artiste", "Alpha"}, {"titre", "Song (Beta Remix)"}}},
      {"an artist tag the cleaner tidies",
       {.id = "f", .title = "Blue Hour", .artist = "Mara_Lind www.promo-site.com"},
       {{"artiste", "Mara Lind"}, {"titre", "Blue Hour"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::filing_opinion::card(library, c.track, events).dump(), c.expected.dump()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The cache's use

// "Deep" (31) holds tracks 5 and 6; track 9 is the one asked about.
tessera::rekordbox::Library filing_library() {
  tessera::rekordbox::Library library;
  library.playlists = {{.id = "30", .name = "House", .parent_id = "root", .is_folder = true},
                       {.id = "31", .name = "Deep", .parent_id = "30"}};
  for (const char* id : {"5", "6"}) {
    library.tracks.insert_or_assign(id, Track{.id = id, .title = id, .artist = "Bob", .genre = "Deep House"});
    library.memberships.insert_or_assign(id, {"31"});
  }
  library.tracks.insert_or_assign("9", Track{.id = "9", .title = "Song", .artist = "Ana"});
  return library;
}

// A call that began before a change must not leave its answer for the new state, even
// when it ends after a later call has stored the new state's answer.
TEST(FilingOpinion, AnAnswerAskedBeforeAChangeIsNotKeptAfterIt) {
  testing_support::TempDir temp;
  std::mutex mutex;
  std::condition_variable cv;
  // This flag and the next are touched only under the mutex and serve as wait predicates, so a
  // notification sent before the wait begins is not lost.
  bool first_inside = false;
  bool release = false;
  std::size_t calls = 0;
  services::filing_opinion::World world;
  world.database = [&temp] { return temp / "master.db"; };
  world.verdicts = std::make_shared<services::Verdicts>();
  world.transport = [&](const ordered_json&, const std::string&) {
    std::unique_lock lock(mutex);
    // Each call keeps its own number: the shared count is already 2 when the first call wakes.
    const std::size_t n = ++calls;
    std::string reason = "ancienne";
    if (n == 1) {
      first_inside = true;
      cv.notify_all();
      // Waiting gives the mutex back, which lets the second call enter the transport meanwhile.
      cv.wait(lock, [&] { return release; });
    } else {
      reason = "nouvelle";
    }
    return json{{"choices", {{{"message", {{"content", verdict_reply(R"(["31"])", "Probable", reason)}}}}}}};
  };
  const auto library = filing_library();
  const Track track = library.tracks.at("9");

  // The async policy is needed: a deferred call would start only at get(), and the wait below
  // would never end.
  auto old_call =
      std::async(std::launch::async, [&] { return services::filing_opinion::opinion(library, track, world); });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return first_inside; });
  }
  // Changes the state only once the first question is already inside the transport.
  testing_support::write_file(services::PORTRAITS_FILE(), R"({"31": "ambiance"})");
  EXPECT_EQ(services::filing_opinion::opinion(library, track, world)["reason"], "nouvelle");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(old_call.get()["reason"], "ancienne");  // its caller still gets its answer

  // Same state as the second call, so its kept answer serves: a late overwrite would show
  // "ancienne", and an answer not kept would make a third call.
  EXPECT_EQ(services::filing_opinion::opinion(library, track, world)["reason"], "nouvelle");
  EXPECT_EQ(calls, 2u);
}

}  // namespace
