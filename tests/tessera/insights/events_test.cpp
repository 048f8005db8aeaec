// Event proposals: the moment of a track, the event playlists considered for a kind, copies
// of a recording and the chosen one, the order of rows, and the destinations.
#include <gtest/gtest.h>

#include "tessera/insights/events.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace events = tessera::events;
using insights_testing::Maker;

// A known energy decides first: 4 stays "accueil" even at 140 BPM. Only energy 5 looks at the
// tempo, and an unknown tempo (0) falls under 118. With energy 0 the tempo alone decides, with
// steps at 100, 118 and 128, each belonging to the higher moment; with neither there is no moment
// to give but "sans_repere".
TEST(Events, MomentsByEnergyThenTempo) {
  struct Case {
    int energy;
    double bpm;
    const char* key;
  } cases[] = {{5, 118.0, "ouverture"}, {5, 117.9, "accueil"}, {5, 0.0, "accueil"},  {4, 140.0, "accueil"},
               {6, 0.0, "ouverture"},   {7, 90.0, "coeur"},    {8, 60.0, "peak"},    {10, 0.0, "peak"},
               {0, 99.9, "accueil"},    {0, 100.0, "ouverture"}, {0, 117.9, "ouverture"}, {0, 118.0, "coeur"},
               {0, 127.9, "coeur"},     {0, 128.0, "peak"},    {0, 0.0, "sans_repere"}};
  for (const auto& c : cases) {
    // The fields are filled by position, with the tempo before the energy, the reverse of the rows
    // above.
    tessera::playlists::Track t{"1", "T", "", "", c.bpm, c.energy};
    EXPECT_EQ(events::moment_of(t).key, c.key) << c.energy << " " << c.bpm;
  }
  // These texts repeat the limits tested above in words and must change with them. "117" there
  // includes 117.9, since the next step begins at 118.
  EXPECT_EQ(events::COCKTAIL().rule,
            "énergie 4 ou moins, ou énergie 5 sous 118 BPM ; sans énergie connue, moins de 100 BPM");
  EXPECT_EQ(events::OPENING().rule,
            "énergie 6, ou énergie 5 à 118 BPM et plus ; sans énergie connue, de 100 à 117 BPM");
  EXPECT_EQ(events::CORE().rule, "énergie 7 ; sans énergie connue, de 118 à 127 BPM");
  EXPECT_EQ(events::PEAK().rule, "énergie 8 ou plus ; sans énergie connue, 128 BPM ou plus");
}

// Event playlists A "Mariage Julie", B "Wedding Tom", C "Anniversaire", D "mariage vide" (empty).
Maker events_library() {
  Maker m;
  // A and B are both weddings, one named in French and one in English; C counts only under "tous".
  // D has the name of a wedding but no track.
  m.playlist("A", "Mariage Julie").playlist("B", "Wedding Tom").playlist("C", "Anniversaire").playlist("D", "mariage vide");
  m.folder("F", "Events").playlist("S", "Deep", "F");
  return m;
}

TEST(Events, RecordingsInSeveralEventPlaylistsAreProposedByMoment) {
  Maker m = events_library();
  // Copies 9 and 10 of one recording: 9 chosen (greater id as text) on equal plays.
  m.track({.id = "9", .title = "Sunrise", .artist = "Alpha", .energy = 7, .plays = 1});
  // Grouped with 9 despite the case of title and artist. Its energy of 3 has no effect: the
  // recording takes its moment from the chosen copy, whose 7 gives "coeur".
  m.track({.id = "10", .title = "SUNRISE", .artist = "alpha", .energy = 3, .plays = 1});
  // No energy, so 130 BPM puts it in "peak".
  m.track({.id = "p", .title = "Party", .artist = "Beta", .bpm = 130.0, .plays = 0});
  m.track({.id = "q", .title = "quiet", .artist = "Gamma", .energy = 2, .plays = 0});
  m.track({.id = "r", .title = "Quiet", .artist = "Delta", .energy = 2, .plays = 0});
  m.track({.id = "solo", .title = "Solo", .artist = "Eps", .energy = 2});
  // The recording of 9 and 10 reaches two events only through both copies, one in A and one in B.
  // S is not among the ids passed below, so it adds no event.
  m.put("A", {"9", "p", "q", "r", "solo"}).put("B", {"10", "p", "q", "r"}).put("C", {"p", "solo"}).put("S", {"9"});
  m.played("2024-01-01", {"9", "10"}).played("2024-02-01", {"p"});
  const auto lib = m.done();
  const std::set<std::string> ids = {"A", "B", "C", "D"};

  const auto all = events::propose_event(lib, ids, "tous");
  // D is empty and is not counted.
  EXPECT_EQ(all.event_count, 3);
  EXPECT_EQ(all.total, 5);
  // Nothing falls in "ouverture", and a moment without tracks is left out.
  ASSERT_EQ(all.moments.size(), 3u);
  EXPECT_EQ(all.moments[0].moment->key, "accueil");
  std::vector<std::string> cocktail;
  for (const auto& row : all.moments[0].tracks) cocktail.push_back(row.track.id);
  // Two events each, no plays: by folded title, "quiet" twice in first-met order.
  EXPECT_EQ(cocktail, (std::vector<std::string>{"q", "r", "solo"}));
  EXPECT_EQ(all.moments[1].moment->key, "coeur");
  const auto& song = all.moments[1].tracks[0];
  EXPECT_EQ(song.track.id, "9");
  EXPECT_EQ(song.copies, 2);
  // The plays of both copies are added, 1 + 1, while their presence in the same session counts as
  // one set.
  EXPECT_EQ(song.plays, 2);
  EXPECT_EQ(song.sets, 1);
  EXPECT_EQ(song.event_names, (std::vector<std::string>{"Mariage Julie", "Wedding Tom"}));
  EXPECT_EQ(all.moments[2].moment->key, "peak");
  EXPECT_EQ(all.moments[2].tracks[0].events(), 3);

  const auto weddings = events::propose_event(lib, ids, "mariage");
  EXPECT_EQ(weddings.event_count, 2);
  EXPECT_EQ(weddings.total, 4);  // "solo" is in one wedding only
  // Only "p" is in three events. The calls without this argument ask for two, which is why "solo"
  // drops out of the weddings.
  const auto three = events::propose_event(lib, ids, "tous", 3);
  EXPECT_EQ(three.total, 1);
  EXPECT_TRUE(events::propose_event(lib, ids, "tous", 4).moments.empty());
  EXPECT_EQ(events::propose_event(lib, ids, "tous", 1).total, 5);
}

TEST(Events, ChosenCopyHasMostPlaysThenAFileThenTheGreatestId) {
  const auto lib = Maker()
                       .track({.id = "1", .title = "S", .artist = "A", .plays = 3})
                       .track({.id = "2", .title = "S", .artist = "A", .plays = 3, .path = ""})
                       .track({.id = "3", .title = "S", .artist = "A", .plays = 1})
                       .done();
  const std::vector<const tessera::rekordbox::Playlist*> none;
  EXPECT_EQ(events::make_row(lib, {"1", "2", "3"}, none).track.id, "1");
  // Plays come before the file: 2 has 3 plays against 1 and is chosen without a file, so the row
  // is not playable. Its plays are still the sum of both copies, 3 + 1.
  EXPECT_EQ(events::make_row(lib, {"2", "3"}, none).track.id, "2");
  EXPECT_FALSE(events::make_row(lib, {"2", "3"}, none).playable);
  EXPECT_EQ(events::make_row(lib, {"2", "3"}, none).plays, 4);
}

TEST(Events, SummaryAndDestinations) {
  const auto lib = events_library().track({.id = "1", .title = "T"}).put("A", {"1"}).put("B", {"1"}).put("C", {"1"}).done();
  // F is a folder; although its id is given, it is neither counted nor offered.
  const std::set<std::string> ids = {"A", "B", "C", "D", "F"};
  const auto s = events::summary(lib, ids);
  // D matches "mariage" but is empty, so that kind has 2 playlists and not 3.
  EXPECT_EQ(s.kinds, (std::vector<std::pair<std::string, std::int64_t>>{{"mariage", 2}, {"tous", 3}}));
  EXPECT_EQ(s.names, (std::vector<std::string>{"Mariage Julie", "Wedding Tom", "Anniversaire"}));
  std::vector<std::string> order;
  for (const auto& d : events::destinations(lib, ids)) order.push_back(d.playlist_id);
  // Here the empty D is offered, and first. The three filled playlists follow in the order of
  // their names, not of the collection.
  EXPECT_EQ(order, (std::vector<std::string>{"D", "C", "A", "B"}));
}

}  // namespace
