// Set generation against the fake cloud service: the body checks, the period bounds on an
// injected calendar, the curves and targets, and what each service call carries.
#include "tessera/constructeur_catalogue/generation.hpp"

#include <cmath>
#include <optional>

#include "tessera/constructeur_catalogue/cloud_fixture.hpp"

namespace tessera::constructeur_catalogue {
namespace {

using catalogue_testing::CloudFixture;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// The result is not checked: a date such as 31 February would be held as it is, so callers must
// pass a day that exists.
std::chrono::year_month_day date(int y, unsigned m, unsigned d) { return year{y} / month{m} / day{d}; }

// A fixed "today" for the runs below. 31 May has no counterpart in February, so a period of three
// months starts on 2024-02-29, the last day of that month in a leap year.
const World kMay31{[] { return date(2024, 5, 31); }};

// Starts from an explicit array so that a count of 0 gives [] and not null. ids_from(1, 3) gives
// [1,2,3].
json ids_from(int first, int count) {
  json out = json::array();
  for (int i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// Catalogue rows id..id+count-1 with energies cycling 3..8.
json rows_from(int first, int count) {
  json out = json::array();
  // The energy follows the position, not the id: position 17 gets 3 + 17 % 6 = 8, which is why
  // track 18 of rows_from(1, 60) is later expected with energy 8.
  for (int i = 0; i < count; ++i)
    out.push_back({{"id", first + i}, {"titre", "T" + std::to_string(first + i)}, {"energie", 3 + i % 6}});
  return out;
}

// The records must hold an integer id: reading a missing member of a const json is undefined, and
// it does not yield null.
std::vector<int> ids_of(const std::vector<ordered_json>& records) {
  std::vector<int> out;
  for (const auto& r : records) out.push_back(r["id"].get<int>());
  return out;
}

// The rows of `pool` whose ids are in `ids`, in the order of `ids`.
json pick(const json& pool, const json& ids) {
  // The outer loop runs over the ids, so the answer follows the order asked for and not the order
  // of the pool. An id that the pool does not have is left out without an error, which makes the
  // answer shorter than the request.
  json out = json::array();
  for (const auto& id : ids)
    for (const auto& r : pool)
      if (r["id"] == id) out.push_back(r);
  return out;
}

TEST(Curves, ValuesAtTheQuarters) {
  // Values at 0, 0.25, 0.5, 0.75 and 1, given to at most four decimals; the tolerance used below
  // is half a unit of the fourth. By these numbers warmup climbs 0.125 a quarter and closing falls
  // 0.155.
  const std::map<std::string, std::array<double, 5>> expected = {
      {"warmup", {0.08, 0.205, 0.33, 0.455, 0.58}},  {"peak", {0.62, 0.9143, 0.8657, 0.9143, 0.8657}},
      {"vagues", {0.28, 0.805, 0.37, 0.895, 0.46}},  {"final", {0.3, 0.3962, 0.5539, 0.7479, 0.97}},
      {"closing", {0.85, 0.695, 0.54, 0.385, 0.23}},
  };
  std::vector<std::string> order;
  // The lookup with at() throws for a name without expected values, so a curve added to COURBES
  // fails here until its five values are given.
  for (const Curve& c : COURBES) {
    order.push_back(std::string(c.nom));
    for (int q = 0; q <= 4; ++q)
      EXPECT_NEAR(c.c(q / 4.0), expected.at(std::string(c.nom))[static_cast<std::size_t>(q)], 0.00005)
          << c.nom << " at " << q / 4.0;
  }
  // The map above is sorted by name and cannot show the order of the table, so that order is
  // checked against a list of its own.
  EXPECT_EQ(order, (std::vector<std::string>{"warmup", "peak", "vagues", "final", "closing"}));
  // Between the quarters, where a wave shifted by its own period would pass for it.
  EXPECT_NEAR(curve_of("peak")->c(0.1), 0.77, 0.00005);
  EXPECT_NEAR(curve_of("peak")->c(0.3), 0.8993, 0.00005);
}

TEST(Cible, FollowsTheCandidatesSortedEnergies) {
  // Five energies count, 4 to 8 once sorted. The rows are given out of order, and ids 6 (null) and
  // 7 (no member) contribute nothing.
  std::vector<json> rows = {{{"id", 1}, {"energie", 8}},
                            {{"id", 2}, {"energie", 4}},
                            {{"id", 3}, {"energie", 6}},
                            {{"id", 4}, {"energie", 5}},
                            {{"id", 5}, {"energie", 7}},
                            {{"id", 6}, {"energie", nullptr}},
                            {{"id", 7}}};
  struct Case {
    std::string nom;
    std::size_t taille;
    std::vector<json> rows;
    std::string expected;
  };
  // The numbers fit a curve value read as a position among the sorted energies, with
  // interpolation. For warmup over three slots, 0.08, 0.33 and 0.58 times the 4 steps give 0.32,
  // 1.32 and 2.32, hence 4.32, 5.32 and 6.32, kept as 4.3, 5.3 and 6.3. The single peak slot gives
  // 0.8657 * 4 = 3.46, hence 7.5. Without a known energy the list keeps its length and holds
  // nulls; a lone 6.25 rounds up to 6.3.
  const std::vector<Case> cases = {
      {"warmup", 3, rows, "[4.3,5.3,6.3]"},
      {"peak", 1, rows, "[7.5]"},
      {"closing", 4, rows, "[7.4,6.6,5.7,4.9]"},
      {"warmup", 0, rows, "[]"},
      {"peak", 4, {{{"id", 1}}, {{"id", 2}, {"energie", nullptr}}}, "[null,null,null,null]"},
      {"final", 2, {{{"id", 1}, {"energie", 6.25}}}, "[6.3,6.3]"},
  };
  // Comparing the dumped text also tells an empty list from null and catches a value with more
  // than one decimal.
  for (const auto& c : cases) EXPECT_EQ(cible(c.nom, c.taille, c.rows).dump(), c.expected) << c.nom << " " << c.taille;
}

TEST(Periods, CountWholeMonthsBack) {
  struct Case {
    std::string periode;
    std::chrono::year_month_day today;
    std::string expected;
  };
  // A start day missing from its month falls back to the last day of that month: 2024-05-31 less
  // three months would be 31 February and becomes the 29th, or the 28th in 2023. January less
  // three months crosses into the year before. "tout" leaves both sides of the bar empty.
  const std::vector<Case> cases = {
      {"3m", date(2024, 5, 31), "2024-02-29|2024-05-31"},  {"1an", date(2024, 2, 29), "2023-02-28|2024-02-29"},
      {"3m", date(2023, 5, 31), "2023-02-28|2023-05-31"},  {"3m", date(2024, 1, 15), "2023-10-15|2024-01-15"},
      {"1an", date(2024, 12, 1), "2023-12-01|2024-12-01"}, {"tout", date(2024, 5, 31), "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(period_bounds(c.periode, c.today), c.expected) << c.periode;
  // An unknown period is refused; it does not fall back to the whole catalogue or to a default.
  EXPECT_EQ(CloudFixture::refusal([] { period_bounds("6m", date(2024, 5, 31)); }), "Choisis une période du catalogue.");
}

TEST(Settings, TheTempoGapIsExactlyOneOfTheFourOffered) {
  struct Case {
    json corps;
    std::optional<json> gap;  // nothing: refused
  };
  // json(nullptr) and {} mean opposite things here. The first is a filled optional holding null,
  // so the body is accepted with no tempo limit; the second is an empty optional, so the body must
  // be refused. The last rows show that 6.5, the text "6" and false are refused too.
  const std::vector<Case> cases = {
      {json::object(), json(nullptr)}, {{{"ecartBpmMax", nullptr}}, json(nullptr)},
      {{{"ecartBpmMax", 2}}, json(2)},   {{{"ecartBpmMax", 4}}, json(4)},
      {{{"ecartBpmMax", 6}}, json(6)},   {{{"ecartBpmMax", 10}}, json(10)},
      {{{"ecartBpmMax", 0}}, {}},        {{{"ecartBpmMax", 1}}, {}},
      {{{"ecartBpmMax", 3}}, {}},        {{{"ecartBpmMax", 5}}, {}},
      {{{"ecartBpmMax", 7}}, {}},        {{{"ecartBpmMax", 8}}, {}},
      {{{"ecartBpmMax", 9}}, {}},        {{{"ecartBpmMax", 11}}, {}},
      {{{"ecartBpmMax", 12}}, {}},       {{{"ecartBpmMax", -2}}, {}},
      {{{"ecartBpmMax", 6.5}}, {}},      {{{"ecartBpmMax", "6"}}, {}},
      {{{"ecartBpmMax", false}}, {}},
  };
  for (const auto& c : cases) {
    if (c.gap) {
      // The bodies leave out respectCles, so the expected text also fixes its default, false, and
      // the order of the two members.
      const ordered_json settings = reglages(c.corps);
      EXPECT_EQ(settings.dump(), R"({"ecartBpmMax":)" + c.gap->dump() + R"(,"respectCles":false})") << c.corps.dump();
    } else {
      EXPECT_EQ(CloudFixture::refusal([&] { reglages(c.corps); }), "L\u2019écart de tempo doit être 2, 4, 6 ou 10 BPM.")
          << c.corps.dump();
    }
  }
}

// Runs the generator against a small imitation of the calculation service. The default answers are
// simple and predictable: take the first tracks, then reverse them, so a test can work out the
// final set by hand.
struct Generer : CloudFixture {
  // The default answers read this member when a request arrives, so a test can replace the pool
  // after SetUp without installing them again.
  json pool = rows_from(1, 60);
  void SetUp() override {
    // The base must come first: it signs the account in and sets up the dispatcher. That
    // dispatcher looks operations up by name at the time of a request, so entries changed later
    // still take effect.
    CloudFixture::SetUp();
    install();
  }
  // The service's answers: every operation plays along.
  void install() {
    // Gives back the whole pool whatever style, period or count was asked for; those values are
    // checked through the request bodies.
    operations["candidats"] = [this](const json&) { return pool; };
    operations["morceaux"] = [this](const json& d) { return pick(pool, d["ids"]); };
    // Chooses the kept tracks then the first candidates, up to n.
    auto choose = [](const json& d) {
      // The opening track goes after the kept ones unless it is already among them. With nothing
      // kept, opening track 5 and n = 18, the choice is 5, 1, 2, 3, 4, 6 and so on up to 18.
      json ids = d["morceaux"];
      if (!d["depart"].is_null() && std::find(ids.begin(), ids.end(), d["depart"]) == ids.end())
        ids.push_back(d["depart"]);
      // The search through ids stops a kept or opening track that is also a candidate from being
      // taken twice. If the candidates run out, fewer than n tracks come back.
      for (const auto& c : d["candidats"])
        if (ids.size() < d["n"].get<std::size_t>() && std::find(ids.begin(), ids.end(), c) == ids.end())
          ids.push_back(c);
      return ids;
    };
    // choose is captured by copy because the stored function outlives this call, and a reference
    // to the local would dangle. Rows come from the pool, so a chosen id outside it disappears
    // from the answer.
    operations["choisir"] = [this, choose](const json& d) { return pick(pool, choose(d)); };
    // This copies the function as it stands, so a test that later replaces "choisir" leaves
    // "completer" unchanged.
    operations["completer"] = operations["choisir"];
    // Reverses the order, keeping the opening track first.
    operations["ordonner"] = [](const json& d) {
      // The answer holds zero-based positions in the list of tracks sent, not track ids. Three
      // tracks with the opening one at position 1 give [1,2,0].
      const std::size_t k = d["morceaux"].size();
      json ordre = json::array();
      std::size_t start = 0;
      if (!d["depart"].is_null())
        for (std::size_t i = 0; i < k; ++i)
          if (d["morceaux"][i] == d["depart"]) start = i;
      if (!d["depart"].is_null()) ordre.push_back(start);
      // The test comes before the decrement, so the unsigned index visits k-1 down to 0 and the
      // loop then ends. The opening position is skipped since it was already added.
      for (std::size_t i = k; i-- > 0;)
        if (d["depart"].is_null() || i != start) ordre.push_back(i);
      return json{{"ordre", ordre}};
    };
  }
  std::vector<ordered_json> run(const json& body) { return generer(*account, body, kMay31); }
};

TEST_F(Generer, RefusesBadMembersInOrder) {
  std::string long_style(101, 'a');
  // Bodies with two faults fix the order of the checks: a bad duration is reported before a bad
  // trajectory, and a bad opening track before a bad tempo gap. Sixty minutes give 12 slots, so 13
  // kept tracks are too many, and so are 12 kept tracks plus an opening track outside them.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"source", "autre"}}, "Choisis une source pour préparer le set."},
      {{{"source", nullptr}}, "Choisis une source pour préparer le set."},
      {{{"duree", 90.0}}, "Choisis une durée du set."},
      {{{"duree", true}}, "Choisis une durée du set."},
      {{{"duree", "90"}}, "Choisis une durée du set."},
      {{{"duree", 45}}, "Choisis une durée du set."},
      {{{"duree", true}, {"creneau", nullptr}}, "Choisis une durée du set."},
      {{{"creneau", nullptr}}, "Choisis une trajectoire pour le set."},
      {{{"creneau", "Peak"}}, "Choisis une trajectoire pour le set."},
      {{{"depart", 0}, {"ecartBpmMax", 5}}, "Choisis un morceau d\u2019ouverture du catalogue."},
      {{{"depart", "5"}}, "Choisis un morceau d\u2019ouverture du catalogue."},
      {{{"ecartBpmMax", 5}}, "L\u2019écart de tempo doit être 2, 4, 6 ou 10 BPM."},
      {{{"ecartBpmMax", true}}, "L\u2019écart de tempo doit être 2, 4, 6 ou 10 BPM."},
      {{{"ecartBpmMax", 4.0}}, "L\u2019écart de tempo doit être 2, 4, 6 ou 10 BPM."},
      {{{"respectCles", 1}}, "Préférence de tonalité invalide."},
      {{{"respectCles", nullptr}}, "Préférence de tonalité invalide."},
      {{{"source", "selection"}, {"ids", {1}}}, "Sélectionne entre 2 et 200 morceaux du catalogue."},
      {{{"source", "completer"}}, "Sélectionne entre 1 et 200 morceaux du catalogue."},
      {{{"source", "selection"}, {"ids", {1, 2}}, {"depart", 3}},
       "Le morceau d\u2019ouverture doit appartenir à ta sélection."},
      {{{"source", "completer"}, {"ids", ids_from(1, 13)}, {"duree", 60}, {"style", "x"}},
       "La durée choisie est trop courte pour conserver tous ces morceaux."},
      {{{"source", "completer"}, {"ids", ids_from(1, 12)}, {"duree", 60}, {"depart", 99}, {"style", "x"}},
       "La durée choisie est trop courte pour conserver tous ces morceaux."},
      {json::object(), "Choisis un style du catalogue."},
      {{{"style", "Deep House"}}, "Choisis un style du catalogue."},
      {{{"style", "deep house"}}, "Choisis un style du catalogue."},
      {{{"style", long_style}}, "Choisis un style du catalogue."},
      {{{"style", 5}}, "Choisis un style du catalogue."},
      {{{"style", "deep-house"}, {"periode", "6m"}}, "Choisis une période du catalogue."},
      {{{"style", "deep-house"}, {"periode", nullptr}}, "Choisis une période du catalogue."},
  };
  for (const auto& [given, message] : cases) {
    const json& body = given;  // clang 14 lets no lambda capture a structured binding
    EXPECT_EQ(refusal([&] { run(body); }), message) << body.dump();
  }
  // The refusals must happen before the calculation function is called; one request sent for a bad
  // body would show up here.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Generer, StyleAloneMakesANinetyMinutePeakSetOfThePastThreeMonths) {
  const auto set = run({{"style", "techno"}});
  EXPECT_EQ(calls(), (std::vector<std::string>{"candidats", "choisir", "ordonner"}));
  // The raw text is compared, so member order and spacing count as well as values. Ninety minutes
  // at five minutes a slot give n = 18.
  EXPECT_EQ(raw_operation("candidats"),
            R"({"action": "preparer", "operation": "candidats", "donnees": {"style": "techno", "n": 18, )"
            R"("periode": "2024-02-29|2024-05-31"}})");
  const json choisir = donnees("choisir");
  EXPECT_EQ(choisir["morceaux"], json::array());
  EXPECT_EQ(choisir["candidats"], ids_from(1, 60));
  EXPECT_EQ(choisir["n"], 18);
  EXPECT_EQ(choisir["cible"].size(), 18u);
  EXPECT_TRUE(choisir["depart"].is_null());
  // Members go in the order the service reads them, targets as numbers of one decimal.
  EXPECT_EQ(data_keys("choisir"), (std::vector<std::string>{"morceaux", "candidats", "n", "cible", "depart"}));
  for (const auto& t : choisir["cible"]) EXPECT_DOUBLE_EQ(t.get<double>() * 10, std::round(t.get<double>() * 10));
  // The targets are drawn from the energies of the 60 candidates, not just from the 18 tracks that
  // end up chosen.
  EXPECT_EQ(choisir["cible"], json(cible("peak", 18, std::vector<json>(pool.begin(), pool.end()))));
  EXPECT_EQ(data_keys("ordonner"),
            (std::vector<std::string>{"morceaux", "cible", "depart", "ecartBpmMax", "respectCles"}));
  const json ordonner = donnees("ordonner");
  EXPECT_EQ(ordonner["morceaux"], ids_from(1, 18));
  // The targets are sent on unchanged because as many tracks were chosen as there were slots; a
  // shorter choice is covered by CandidateRowsWinOverLoadedRows.
  EXPECT_EQ(ordonner["cible"], choisir["cible"]);
  EXPECT_TRUE(ordonner["depart"].is_null());
  EXPECT_TRUE(ordonner["ecartBpmMax"].is_null());
  EXPECT_EQ(ordonner["respectCles"], false);
  // The imitation service reverses the positions, so seeing 18 down to 1 proves that the returned
  // order was applied to the chosen tracks.
  std::vector<int> reversed;
  for (int i = 18; i >= 1; --i) reversed.push_back(i);
  EXPECT_EQ(ids_of(set), reversed);
  EXPECT_EQ(set[0].dump(), R"({"id":18,"titre":"T18","artiste":"","energie":8})");
}

TEST_F(Generer, EachOfferedDurationGivesOneSlotPerFiveMinutes) {
  const std::vector<std::pair<int, int>> cases = {{60, 12}, {90, 18}, {120, 24}, {180, 36}, {200, 40}};
  for (const auto& [duree, slots] : cases) {
    // Without the mark, a run that sent nothing would leave donnees() reading the request of the
    // run before.
    mark();
    run({{"style", "techno"}, {"duree", duree}});
    EXPECT_EQ(donnees("candidats")["n"], slots) << duree;
    EXPECT_EQ(donnees("choisir")["n"], slots) << duree;
  }
  // Being a multiple of five minutes is not enough: 30, 100, 150 and 240 are refused because they
  // are not among the offered durations.
  for (const int duree : {0, 30, 59, 61, 100, 150, 201, 240}) {
    EXPECT_EQ(refusal([&] { run({{"style", "techno"}, {"duree", duree}}); }), "Choisis une durée du set.") << duree;
  }
  // As many tracks to keep as the duration has slots fit: 12 tracks in 60 minutes.
  mark();
  EXPECT_EQ(run({{"source", "completer"}, {"ids", ids_from(1, 12)}, {"duree", 60}, {"style", "techno"}}).size(), 12u);
  EXPECT_EQ(donnees("completer")["n"], 12);
  // The page's body as it arrives, parsed from its text: its numbers are unsigned.
  mark();
  run(json::parse(R"({"style": "techno", "duree": 60, "ecartBpmMax": 4})"));
  EXPECT_EQ(donnees("candidats")["n"], 12);
  EXPECT_EQ(donnees("ordonner")["ecartBpmMax"], 4);
  // A style name of exactly the longest length, and of one character, is sent as it is.
  for (const std::string& style : {std::string(100, 'a'), std::string("x"), std::string("0-9")}) {
    mark();
    run({{"style", style}});
    EXPECT_EQ(donnees("candidats")["style"], style);
  }
}

TEST_F(Generer, SelectionOrdersExactlyItsTracks) {
  // This style and this period would be refused for a set built from a style. The run succeeds
  // because a selection does not look at them, and it asks for no candidates.
  const auto set = run({{"source", "selection"}, {"ids", {7, 3}}, {"style", "Not Read"}, {"periode", 1}});
  EXPECT_EQ(calls(), (std::vector<std::string>{"morceaux", "ordonner"}));
  EXPECT_EQ(donnees("morceaux"), (json{{"ids", {7, 3}}}));
  EXPECT_EQ(donnees("ordonner")["morceaux"], (json{7, 3}));
  // The number of targets follows the two selected tracks and not the default duration, which
  // would give 18.
  EXPECT_EQ(donnees("ordonner")["cible"].size(), 2u);
  EXPECT_EQ(ids_of(set), (std::vector<int>{3, 7}));
}

TEST_F(Generer, OpeningTrackIsLoadedOnlyWhenNoCandidateHasIt) {
  // Track 5 is among the 60 candidates, so its row is already known and no "morceaux" request is
  // expected.
  run({{"style", "techno"}, {"depart", 5}, {"ecartBpmMax", 4}, {"respectCles", true}});
  EXPECT_EQ(calls(), (std::vector<std::string>{"candidats", "choisir", "ordonner"}));
  EXPECT_EQ(donnees("choisir")["candidats"], ids_from(1, 60));
  EXPECT_EQ(donnees("ordonner")["depart"], 5);
  EXPECT_EQ(donnees("ordonner")["ecartBpmMax"], 4);
  EXPECT_EQ(donnees("ordonner")["respectCles"], true);

  mark();
  pool = rows_from(1, 400);
  json full_pool = pool;
  // Track 999 is added to a separate copy, so the service can load it by id while the candidates
  // do not contain it.
  full_pool.push_back({{"id", 999}, {"energie", 9}});
  operations["candidats"] = [this](const json&) { return pool; };
  operations["morceaux"] = [full_pool](const json& d) { return pick(full_pool, d["ids"]); };
  operations["choisir"] = [full_pool](const json& d) {
    json ids = json::array({d["depart"]});  // braces around one value alone copy it with some compilers
    // Starts at 1 because position 0 of the candidates sent is the opening track itself, already
    // placed on the line above.
    for (std::size_t i = 1; i < d["n"].get<std::size_t>(); ++i) ids.push_back(d["candidats"][i]);
    return pick(full_pool, ids);
  };
  const auto set = run({{"style", "techno"}, {"depart", 999}, {"duree", 60}});
  EXPECT_EQ(calls(), (std::vector<std::string>{"candidats", "morceaux", "choisir", "ordonner"}));
  EXPECT_EQ(donnees("morceaux"), (json{{"ids", {999}}}));
  const json sent = donnees("choisir")["candidats"];
  // At most 300 candidates are sent. The opening track takes the first place, so 299 of the 400
  // rows follow it and ids 300 to 400 are left out.
  ASSERT_EQ(sent.size(), 300u);
  EXPECT_EQ(sent[0], 999);
  EXPECT_EQ(sent[1], 1);
  EXPECT_EQ(sent[299], 299);
  ASSERT_EQ(set.size(), 12u);
  EXPECT_EQ(set[0]["id"], 999);
}

TEST_F(Generer, CandidateRowsWinOverLoadedRows) {
  // Loaded rows say energy 100; the candidates' own rows (3, 4, 5) must be the ones the
  // targets are drawn from, beside the loaded track 50 that no candidate has.
  operations["morceaux"] = [](const json& d) {
    json out = json::array();
    for (const auto& id : d["ids"]) out.push_back({{"id", id}, {"energie", 100}});
    return out;
  };
  // Gives tracks 1, 2 and 3 the energies 3, 4 and 5. Track 2 is both a candidate and a kept track,
  // so it will have two competing rows.
  pool = rows_from(1, 3);
  operations["completer"] = [](const json& d) {
    json out = json::array();
    for (const auto& id : {1, 2, 50}) out.push_back({{"id", id}});
    (void)d;
    return out;
  };
  const auto set = run({{"source", "completer"}, {"ids", {2, 50}}, {"style", "techno"}, {"duree", 60}});
  EXPECT_EQ(calls(), (std::vector<std::string>{"candidats", "morceaux", "completer", "ordonner"}));
  // Both kept ids are requested although track 2 is already known from the candidates; its loaded
  // energy of 100 must then give way to 4.
  EXPECT_EQ(donnees("morceaux"), (json{{"ids", {2, 50}}}));
  const json completer = donnees("completer");
  EXPECT_EQ(completer["morceaux"], (json{2, 50}));
  EXPECT_EQ(completer["candidats"], (json{1, 2, 3}));
  EXPECT_EQ(completer["n"], 12);
  // One target per known row (three candidates and track 50), fewer than the 12 slots.
  const std::vector<json> known = {{{"energie", 3}}, {{"energie", 4}}, {{"energie", 5}}, {{"energie", 100}}};
  EXPECT_EQ(completer["cible"], json(cible("peak", 4, known)));
  // Three tracks came back for four targets, so the ordering request carries the first three
  // targets, one per track.
  EXPECT_EQ(donnees("ordonner")["cible"], (json{completer["cible"][0], completer["cible"][1], completer["cible"][2]}));
  EXPECT_EQ(ids_of(set), (std::vector<int>{50, 2, 1}));
}

TEST_F(Generer, EmptyAndSingleSetsAskNoMore) {
  pool = json::array();
  // With no candidates there is nothing to choose from, so the run returns an empty set after its
  // first request.
  EXPECT_TRUE(run({{"style", "techno"}}).empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"candidats"}));

  mark();
  pool = rows_from(1, 5);
  operations["choisir"] = [this](const json&) { return json::array({pool[2]}); };
  const auto set = run({{"style", "techno"}});
  // A single track needs no ordering, so no "ordonner" request follows the choice.
  EXPECT_EQ(calls(), (std::vector<std::string>{"candidats", "choisir"}));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["id"], 3);
}

TEST_F(Generer, AnswersThatDoNotHoldTogetherAreRefused) {
  const std::string ordre_message = "Le catalogue n\u2019a pas renvoyé l\u2019ordre demandé. Réessaie.";
  struct Case {
    json body;
    std::string operation;
    std::function<json(const json&)> answer;
    std::string message;
  };
  // Each case spoils one answer. For three tracks an order must hold the positions 0, 1 and 2 once
  // each, as integers: a repeat, a short list, position 3, the text "1", a missing member and a
  // null answer all fail.
  const std::vector<Case> cases = {
      {{{"source", "selection"}, {"ids", {1, 2, 3}}},
       "ordonner",
       [](const json&) {
         return json{{"ordre", {1, 0, 0}}};
       },
       ordre_message},
      {{{"source", "selection"}, {"ids", {1, 2, 3}}},
       "ordonner",
       [](const json&) {
         return json{{"ordre", {0, 1}}};
       },
       ordre_message},
      {{{"source", "selection"}, {"ids", {1, 2, 3}}},
       "ordonner",
       [](const json&) {
         return json{{"ordre", {0, 1, 3}}};
       },
       ordre_message},
      {{{"source", "selection"}, {"ids", {1, 2, 3}}},
       "ordonner",
       [](const json&) {
         return json{{"ordre", {0, "1", 2}}};
       },
       ordre_message},
      {{{"source", "selection"}, {"ids", {1, 2, 3}}},
       "ordonner",
       [](const json&) {
         return json{{"autre", 1}};
       },
       ordre_message},
      {{{"source", "selection"}, {"ids", {1, 2, 3}}}, "ordonner", [](const json&) { return json(); }, ordre_message},
      {{{"source", "selection"}, {"ids", {1, 2, 3}}, {"depart", 2}},
       "ordonner",
       [](const json&) {
         // This is a complete order, but it opens with position 0, track 1, while the opening
         // track 2 sits at position 1.
         return json{{"ordre", {0, 1, 2}}};
       },
       ordre_message},
      {{{"source", "selection"}, {"ids", {1, 2, 3}}},
       "morceaux",
       [](const json&) {
         // Track 3 was selected but has no row in the answer, so the set is refused and not built
         // from the two that remain.
         return json::array({{{"id", 1}}, {{"id", 2}}});
       },
       "Un morceau sélectionné est indisponible dans le catalogue."},
      {{{"source", "completer"}, {"ids", {1, 2}}, {"style", "techno"}},
       "completer",
       [](const json&) {
         // Track 2 had to be kept and is gone from the proposal; the new track 3 does not make up
         // for it.
         return json::array({{{"id", 1}}, {{"id", 3}}});
       },
       "La proposition reçue ne conserve pas tous les morceaux de la sélection."},
  };
  for (const auto& c : cases) {
    // Puts the default answers back first, so the operation spoiled by one case does not affect
    // the next.
    install();
    operations[c.operation] = c.answer;
    // These errors are expected as CompteErreur, unlike the bad request bodies above, which are
    // expected as ParametreInvalide.
    EXPECT_EQ(failure([&] { run(c.body); }), c.message) << c.body.dump() << " " << c.operation;
  }
  // An order that opens with the opening track is applied.
  operations["ordonner"] = [](const json&) { return json{{"ordre", {1, 2, 0}}}; };
  // Positions 1, 2, 0 of the selection 1, 2, 3 give tracks 2, 3, 1. The loading of tracks works
  // again here because the last case reinstalled it and spoiled only "completer", which a
  // selection does not use.
  EXPECT_EQ(ids_of(run({{"source", "selection"}, {"ids", {1, 2, 3}}, {"depart", 2}})), (std::vector<int>{2, 3, 1}));
}

}  // namespace
}  // namespace tessera::constructeur_catalogue
