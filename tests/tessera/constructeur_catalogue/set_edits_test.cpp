// Ordering, scoring, saving and replacement of a catalogue set against the fake cloud
// service: the body checks, what each call carries and the checks of the answers.
#include "tessera/constructeur_catalogue/set_edits.hpp"

#include "tessera/constructeur_catalogue/cloud_fixture.hpp"

namespace tessera::constructeur_catalogue {
namespace {

using catalogue_testing::CloudFixture;

// The clock is a lambda that gives one fixed day, so the replacement tests don't depend on the day
// they run: a period of "1an" becomes "2023-05-31|2024-05-31".
const World kToday{[] { return std::chrono::year{2024} / std::chrono::month{5} / std::chrono::day{31}; }};
// Lower case with hyphens and no braces: the form that canonical_uuid gives back for each accepted
// spelling, and the one the save call has to carry.
const std::string kUuid = "123e4567-e89b-42d3-a456-426614174000";

// Consecutive ids as a JSON array: ids_from(1, 200) gives 1 to 200, the largest set the checks
// accept.
json ids_from(int first, int count) {
  json out = json::array();
  for (int i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// The handlers that capture this read the members below when the call arrives, not when they are
// registered. A test can therefore change an answer between two calls without registering anything
// again.
struct SetEdits : CloudFixture {
  // Starts as JSON null, which the order check refuses, so a test that expects an order has to set
  // it first.
  json ordre_answer;
  json candidate_rows;
  // Null, the starting value, stands for a service that has nothing to propose.
  json proposal;
  void SetUp() override {
    CloudFixture::SetUp();
    // The extra "note" member is there to show that ordonner hands back the whole answer and not
    // just the members it checks.
    actions["ordonner"] = [this](const json&) { return json{{"ok", true}, {"ordre", ordre_answer}, {"note", "x"}}; };
    // Echoes a and b from the body it received, so the returned pair shows which track was sent as
    // which. The "ok" of 1 instead of true has to come back unchanged.
    actions["score"] = [](const json& body) {
      return json{{"ok", 1}, {"score", 0.8}, {"paire", {body["a"], body["b"]}}};
    };
    operations["candidats"] = [this](const json&) { return candidate_rows; };
    operations["remplacer"] = [this](const json&) { return proposal; };
    cloud.rpc("pub_enregistrer_set", [](const json& body) {
      return testing_support::FakeResponse{200, json{{"id", 77}, {"recu", body}}.dump()};
    });
  }
};

TEST_F(SetEdits, OrdonnerChecksItsBodyAndTheNewOrder) {
  // One id is below the minimum of two, and a body without ids gets the same message. The form is
  // matched exactly, so a capital letter is refused, and an explicit null is refused too: the
  // default form applies just when the member is absent.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"ids", {1}}}, "Sélectionne entre 2 et 200 morceaux du catalogue."},
      {json::object(), "Sélectionne entre 2 et 200 morceaux du catalogue."},
      {{{"ids", {1, 2}}, {"forme", "Montee"}}, "Choisis une forme d\u2019énergie."},
      {{{"ids", {1, 2}}, {"forme", nullptr}}, "Choisis une forme d\u2019énergie."},
  };
  for (const auto& [given, message] : refused) {
    const json& body = given;  // clang 14 lets no lambda capture a structured binding
    EXPECT_EQ(refusal([&] { ordonner(*account, body); }), message);
  }
  // No call was recorded, so the body is checked in full before the service is asked for anything.
  EXPECT_TRUE(calls().empty());

  ordre_answer = {3, 1, 2};
  const json answer = ordonner(*account, {{"ids", {1, 2, 3}}});
  // Compared as text, not as parsed JSON, because this also fixes the order of the members and the
  // spaces after the separators. The body named no form, so "montee" is the default.
  EXPECT_EQ(bodies("/functions/v1/calculs").back(), R"({"action": "ordonner", "ids": [1, 2, 3], "forme": "montee"})");
  EXPECT_EQ(answer, (json{{"ok", true}, {"ordre", {3, 1, 2}}, {"note", "x"}}));
  // The answer has to change along with the ids: the previous order of three tracks would fail the
  // check for a set of two.
  ordre_answer = {2, 1};
  ordonner(*account, {{"ids", {1, 2}}, {"forme", "pic"}});
  EXPECT_EQ(last_body("/functions/v1/calculs")["forme"], "pic");

  const std::string changed = "Un morceau de la sélection est devenu indisponible. Ton ordre actuel est conservé.";
  // The order must be a permutation of the ids sent. For 1, 2, 3 the cases are one track missing,
  // the right length with a repeat, all three plus a repeat, a foreign id in place of 3, then
  // null, an empty list and a value that is no list. Comparing lengths alone would let [1, 2, 2]
  // and [1, 2, 4] through.
  for (const json& bad : {json{1, 2}, json{1, 2, 2}, json{1, 2, 3, 3}, json{1, 2, 4}, json(), json::array(), json(5)}) {
    ordre_answer = bad;
    EXPECT_EQ(failure([&] { ordonner(*account, {{"ids", {1, 2, 3}}}); }), changed) << bad.dump();
  }
  // An answer that carries no order at all keeps the page's own.
  actions["ordonner"] = [](const json&) { return json{{"ok", true}}; };
  EXPECT_EQ(failure([&] { ordonner(*account, {{"ids", {1, 2, 3}}}); }), changed);
}

TEST_F(SetEdits, ScoreSendsTwoDifferentTracks) {
  // A missing track and an id given as a string both get the general selection message. The
  // message about repeats needs two valid ids that are equal.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"a", 4}, {"b", 4}}, "Le set contient plusieurs fois le même morceau."},
      {{{"a", 4}}, "Sélectionne entre 2 et 200 morceaux du catalogue."},
      {{{"a", 4}, {"b", "5"}}, "Sélectionne entre 2 et 200 morceaux du catalogue."},
  };
  for (const auto& [given, message] : refused) {
    const json& body = given;  // clang 14 lets no lambda capture a structured binding
    EXPECT_EQ(refusal([&] { score(*account, body); }), message);
  }
  EXPECT_TRUE(calls().empty());
  const json answer = score(*account, {{"b", 5}, {"a", 4}});
  // The body listed b before a, yet the text sent has a first: the request is built anew in a
  // fixed order and not forwarded as it came.
  EXPECT_EQ(bodies("/functions/v1/calculs").back(), R"({"action": "score", "a": 4, "b": 5})");
  EXPECT_EQ(answer, (json{{"ok", 1}, {"score", 0.8}, {"paire", {4, 5}}}));
}

TEST_F(SetEdits, UuidForms) {
  // Braces, missing hyphens, capitals and the urn:uuid: prefix are accepted, also combined. The
  // refused ones have 31 digits, 33 digits, a letter that is not hexadecimal, a leading blank, or
  // no digits at all. They give nullopt and not an exception, which leaves the choice of message
  // to the caller.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {kUuid, kUuid},
      {"{123E4567-E89B-42D3-A456-426614174000}", kUuid},
      {"123e4567e89b42d3a456426614174000", kUuid},
      {"urn:uuid:123e4567-e89b-42d3-a456-426614174000", kUuid},
      {"URN:UUID:{123e4567e89b42d3a456426614174000}", kUuid},
      {"123e4567-e89b-42d3-a456-42661417400", std::nullopt},
      {"123e4567-e89b-42d3-a456-4266141740000", std::nullopt},
      {"123e4567-e89b-42d3-a456-42661417400g", std::nullopt},
      {" 123e4567-e89b-42d3-a456-426614174000", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(canonical_uuid(text), expected) << text;
}

TEST_F(SetEdits, EnregistrerChecksThenSavesTheTrimmedName) {
  const std::string name_message = "Donne à la playlist un nom de 1 à 120 caractères.";
  const std::string operation_message = "Identifiant d\u2019enregistrement invalide.";
  // The first row has no ids, an empty name and no operation, and gets the message about ids, so
  // those are checked first. One track is enough here, where ordering needs two. A name made of a
  // space, a tab and a no-break space counts as empty, and 121 characters is one too many. The
  // operation has to be a string that reads as a UUID: null, a number, 31 digits, true and a list
  // holding a valid UUID are all refused.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"ids", json::array()}, {"nom", ""}}, "Sélectionne entre 1 et 200 morceaux du catalogue."},
      {{{"ids", {1}}, {"nom", " \t\u00a0 "}, {"operation", kUuid}}, name_message},
      {{{"ids", {1}}, {"nom", std::string(121, 'x')}, {"operation", kUuid}}, name_message},
      {{{"ids", {1}}, {"nom", 5}, {"operation", kUuid}}, name_message},
      {{{"ids", {1}}, {"operation", kUuid}}, name_message},
      {{{"ids", {1}}, {"nom", "Set"}}, operation_message},
      {{{"ids", {1}}, {"nom", "Set"}, {"operation", nullptr}}, operation_message},
      {{{"ids", {1}}, {"nom", "Set"}, {"operation", 1234567890123}}, operation_message},
      {{{"ids", {1}}, {"nom", "Set"}, {"operation", "123e4567e89b42d3a45642661417400"}}, operation_message},
      {{{"ids", {1}}, {"nom", "Set"}, {"operation", true}}, operation_message},
      {{{"ids", {1}}, {"nom", "Set"}, {"operation", {kUuid}}}, operation_message},
  };
  for (const auto& [given, message] : refused) {
    const json& body = given;  // clang 14 lets no lambda capture a structured binding
    EXPECT_EQ(refusal([&] { enregistrer(*account, body); }), message) << body.dump();
  }
  // A refused body must not leave a saved set behind, so the save procedure has not been reached
  // once.
  EXPECT_EQ(cloud.server().count("/rest/v1/rpc/pub_enregistrer_set"), 0u);

  // 120 characters (é counts as one) with blanks around: sent trimmed, the UUID canonical.
  std::string nom;
  // Each é takes two bytes in UTF-8, so the finished name has 120 characters in 180 bytes. A limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 60; ++i) nom += "é";
  nom += std::string(60, 'x');
  // With two spaces in front and a line break behind, the name given has 123 characters. It passes
  // only if it is trimmed before its length is measured.
  const json answer = enregistrer(
      *account, {{"ids", {9, 3}}, {"nom", "  " + nom + "\n"}, {"operation", "{123E4567E89B42D3A456426614174000}"}});
  const std::string sent = bodies("/rest/v1/rpc/pub_enregistrer_set").back();
  // Both sides are ordered_json because plain json sorts its keys and would hide a change in the
  // order of the parameters. The tracks stay as given, 9 before 3, since their order is the set
  // itself.
  EXPECT_EQ(ordered_json::parse(sent).dump(),
            ordered_json({{"p_nom", nom}, {"p_tracks", {9, 3}}, {"p_operation", kUuid}}).dump());
  EXPECT_EQ(answer["id"], 77);

  // One character is the shortest name, and a blank around it is no character.
  enregistrer(*account, {{"ids", {9}}, {"nom", " é "}, {"operation", kUuid}});
  EXPECT_EQ(ordered_json::parse(bodies("/rest/v1/rpc/pub_enregistrer_set").back())["p_nom"], "é");
}

// Runs every replacement on the fixed day. An empty optional means that no replacement was found,
// and the ordered result lets a test compare the order of its members.
struct Remplacer : SetEdits {
  std::optional<ordered_json> run(const json& body) { return remplacer(*account, body, kToday); }
};

TEST_F(Remplacer, RefusesBadMembersInOrder) {
  // Rows with several faults fix which message wins. Ids come first, and a bad opening track or
  // trajectory is reported before a bad position. Up to the style row no body has a style, yet
  // each gets its own message, so the style is checked after all of those. A position must be an
  // integer from 0 to size - 1: with two tracks, 2 is one past the end, and true and 1.0 are
  // refused although they resemble numbers. Protected tracks and the opening track must belong to
  // the set and can't be the one replaced.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"pos", 0}}, "Sélectionne entre 1 et 200 morceaux du catalogue."},
      {{{"ids", {1, 2}}, {"pos", true}, {"depart", 0}}, "Choisis un morceau d\u2019ouverture du catalogue."},
      {{{"ids", {1, 2}}, {"pos", 9}, {"creneau", "x"}}, "Choisis une trajectoire pour le set."},
      {{{"ids", {1, 2}}}, "Choisis le morceau du set à remplacer."},
      {{{"ids", {1, 2}}, {"pos", true}}, "Choisis le morceau du set à remplacer."},
      {{{"ids", {1, 2}}, {"pos", 1.0}}, "Choisis le morceau du set à remplacer."},
      {{{"ids", {1, 2}}, {"pos", -1}}, "Choisis le morceau du set à remplacer."},
      {{{"ids", {1, 2}}, {"pos", 2}}, "Choisis le morceau du set à remplacer."},
      {{{"ids", {1, 2}}, {"pos", 0}, {"proteges", nullptr}}, "Sélectionne entre 0 et 200 morceaux du catalogue."},
      {{{"ids", {1, 2}}, {"pos", 0}, {"proteges", {3}}}, "La sélection du set a changé. Relance la proposition."},
      {{{"ids", {1, 2}}, {"pos", 0}, {"depart", 3}}, "La sélection du set a changé. Relance la proposition."},
      {{{"ids", {1}}, {"pos", 0}, {"proteges", {1}}}, "Ce morceau est conservé dans le set."},
      {{{"ids", {1, 2}}, {"pos", 1}, {"depart", 2}}, "Ce morceau est conservé dans le set."},
      {{{"ids", {1, 2}}, {"pos", 0}, {"exclure", {1, 1}}}, "Le set contient plusieurs fois le même morceau."},
      {{{"ids", {1, 2}}, {"pos", 0}}, "Choisis un style du catalogue."},
      {{{"ids", {1, 2}}, {"pos", 0}, {"style", "techno"}, {"periode", "2an"}}, "Choisis une période du catalogue."},
  };
  for (const auto& [given, message] : cases) {
    const json& body = given;  // clang 14 lets no lambda capture a structured binding
    EXPECT_EQ(refusal([&] { run(body); }), message) << body.dump();
  }
  // Not even the candidates were asked for, though that is the first of the two calls.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Remplacer, SendsTheSetTheAvailableCandidatesAndTheExclusions) {
  // Track 2 is already in the set, so it can't be proposed, but its energy of 9 still counts
  // towards the targets.
  candidate_rows = {{{"id", 2}, {"energie", 9}}, {{"id", 10}, {"energie", 4}}, {{"id", 11}, {"energie", 6}}};
  // Has no artist and one member too many, to show how the result is put together.
  proposal = {{"id", 11}, {"titre", "Neuf"}, {"energie", 6}, {"autre", 1}};
  const auto found = run({{"ids", {1, 2, 3}},
                          {"pos", 2},
                          {"depart", 1},
                          {"proteges", {2}},
                          {"exclure", {12}},
                          {"style", "techno"},
                          {"creneau", "closing"},
                          {"periode", "1an"}});
  // The order matters: the rows of the first call supply the candidates and the targets of the
  // second.
  EXPECT_EQ(calls(), (std::vector<std::string>{"candidats", "remplacer"}));
  // n is the number of tracks in the set, here 3, as long as it stays below the cap of 40.
  EXPECT_EQ(donnees("candidats"), (json{{"style", "techno"}, {"n", 3}, {"periode", "2023-05-31|2024-05-31"}}));
  EXPECT_EQ(data_keys("remplacer"),
            (std::vector<std::string>{"morceaux", "pos", "candidats", "cible", "depart", "proteges", "exclure"}));
  const json sent = donnees("remplacer");
  EXPECT_EQ(sent["morceaux"], (json{1, 2, 3}));
  EXPECT_EQ(sent["pos"], 2);
  // The set is 1, 2, 3, so row 2 drops out and the others keep the order of their rows.
  EXPECT_EQ(sent["candidats"], (json{10, 11}));
  // Targets come from every candidate row, the one already in the set included.
  EXPECT_EQ(sent["cible"], json(cible("closing", 3, std::vector<json>(candidate_rows.begin(), candidate_rows.end()))));
  EXPECT_EQ(sent["depart"], 1);
  EXPECT_EQ(sent["proteges"], (json{2}));
  // Position 2 holds track 3, which is added after the 12 from the body so that the service won't
  // propose the track being replaced.
  EXPECT_EQ(sent["exclure"], (json{12, 3}));
  ASSERT_TRUE(found);
  // The result has a fixed shape: the missing artist becomes an empty string and the unknown
  // member is dropped.
  EXPECT_EQ(found->dump(), R"({"id":11,"titre":"Neuf","artiste":"","energie":6})");

  // The track at pos already excluded is sent once.
  mark();
  run({{"ids", {1, 2, 3}}, {"pos", 0}, {"exclure", {1, 12}}, {"style", "techno"}});
  EXPECT_EQ(donnees("remplacer")["exclure"], (json{1, 12}));
  EXPECT_TRUE(donnees("remplacer")["depart"].is_null());
}

TEST_F(Remplacer, LargeSetsAskForFortySlotsAndAtMost340Ids) {
  candidate_rows = json::array();
  // Gives 300 rows, 150 to 449, so the first 51 overlap the set of 1 to 200 and 249 usable ones
  // remain.
  for (int id = 150; id < 450; ++id) candidate_rows.push_back({{"id", id}});
  proposal = nullptr;
  EXPECT_FALSE(run({{"ids", ids_from(1, 200)}, {"pos", 0}, {"style", "techno"}}));
  // The set has 200 tracks, but the number asked for stops at 40.
  EXPECT_EQ(donnees("candidats")["n"], 40);
  const json sent = donnees("remplacer")["candidats"];
  // The cap covers the set and the candidates together: 340 - 200 leaves 140 places, filled from
  // the front with 201 to 340. The other 109 usable rows are not sent.
  ASSERT_EQ(sent.size(), 140u);
  EXPECT_EQ(sent.front(), 201);  // 150..200 are in the set
  EXPECT_EQ(sent.back(), 340);
}

TEST_F(Remplacer, NoProposalAndStaleProposals) {
  // Both rows are already in the set, which leaves nothing to choose from. The second call is then
  // skipped and the result is empty, without an error.
  candidate_rows = {{{"id", 1}}, {{"id", 2}}};
  EXPECT_FALSE(run({{"ids", {1, 2}}, {"pos", 0}, {"style", "techno"}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"candidats"}));

  candidate_rows = {{{"id", 5}}};
  // Null, an empty object and false all mean that there is no proposal, which is a normal outcome
  // and not a failure.
  for (const json& none : {json(), json::object(), json(false)}) {
    proposal = none;
    EXPECT_FALSE(run({{"ids", {1, 2}}, {"pos", 0}, {"style", "techno"}})) << none.dump();
  }
  const std::string stale = "La proposition de remplacement est devenue indisponible.";
  // Track 2 is still in the set and 7 was excluded by the body. Neither is the one candidate sent,
  // 5, so such an answer is refused instead of being shown.
  for (const json& p : {json{{"id", 2}}, json{{"id", 7}}}) {
    proposal = p;
    EXPECT_EQ(failure([&] {
                run({{"ids", {1, 2}}, {"pos", 0}, {"exclure", {7}}, {"style", "techno"}});
              }),
              stale)
        << p.dump();
  }
  // The track being replaced is excluded by the request, not by the body: proposed back, it
  // is still in the set.
  proposal = {{"id", 1}};
  EXPECT_EQ(failure([&] { run({{"ids", {1, 2}}, {"pos", 0}, {"style", "techno"}}); }), stale);
}

}  // namespace
}  // namespace tessera::constructeur_catalogue
