// The recipes' preview memo: rows, truncation, tokens, expiry and identity, the checks of
// an application and its refusals, replays, a write that is refused, a second application
// while one runs, and the bound of 32 previews, with the world (catalogue, clock, identity,
// write) replaced by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/recettes/recettes.hpp"

namespace {

namespace recettes = tessera::recettes;
using nlohmann::json;
using nlohmann::ordered_json;

// Runs the recipe preview memo against a fake world whose answers are plain fields of this
// fixture. A test asks `apercu` for a preview, takes its token, then passes the token and chosen
// positions to `appliquer`, which reaches the fake write. World callbacks read the fixture at call
// time, so a test can move the clock, swap the identity or lower the ceiling between the two
// calls. Tests that need an application in flight block it inside the write hook and must release
// it before collecting its result.
class Memo : public ::testing::Test {
 public:
  Memo() {
    auto cat = std::make_shared<recettes::Catalogue>();
    // Titles run from "titre 1" to "titre 250", 50 more than the 200 changes a preview lists, so a
    // recipe over the whole collection is cut. Genre is left unset, which the genre case relies
    // on.
    for (int i = 0; i < 250; ++i) {
      const std::string id = std::to_string(i + 1);
      // Every other comment is held as a number, which a recipe reads as no text.
      cat->tracks.insert_or_assign(
          id, tessera::manage::CatalogTrack{.id = id,
                                     .title = "titre " + id,
                                     .artist = "nova sound",
                                     .comment = i % 2 ? tessera::manage::Cell(std::int64_t{0}) : tessera::manage::Cell("")});
    }
    cat->nodes = {{"p", false}};
    cat->entries["p"] = {"1", "2", "3"};
    catalogue = cat;
  }

  // The callbacks capture `this`, so every memo built in one test shares the same clock, write log
  // and token counter.
  recettes::World world() {
    recettes::World m;
    m.catalogue = [this] { return catalogue; };
    m.identite = [this] { return identite; };
    m.clock = [this] { return now; };
    m.limite = [this] { return limite; };
    m.write = [this](const ordered_json& changes, std::int64_t limit, bool confirm) {
      {
        // The lock covers the recording alone and is released before the hook runs. Tests park
        // several writes inside the hook at once; holding the lock there would let just one of
        // them in.
        std::lock_guard<std::mutex> guard(write_mutex);
        written.push_back(changes);
        last_limit = limit;
        last_confirm = confirm;
      }
      // The hook runs after the call is recorded, so a write that throws here still counts in
      // `written`.
      if (write_hook) write_hook();
      return next_result;
    };
    // Numbering goes on across memos of the same test, so a literal such as "jeton-66" depends on
    // how many previews were asked for before it.
    m.new_token = [this] { return "jeton-" + std::to_string(++tokens); };
    return m;
  }

  // Returns the message of the invalid value thrown by `f`, or "" when none is thrown. Other
  // exceptions pass through, so a refusal is not mistaken for a malformed request.
  static std::string invalid_value_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const recettes::InvalidValue& e) {
      return e.what();
    }
    return "";
  }

  // The message of the memo's refusal of `body`, "" when it is applied.
  static std::string refusal_of(recettes::Previews& memo, const json& body) {
    try {
      memo.appliquer(body);
    } catch (const recettes::Refused& e) {
      return e.what();
    }
    return "";
  }

  // Shared and const: each call of the world's catalogue callback hands out the same object, which
  // no test changes after the constructor.
  std::shared_ptr<const recettes::Catalogue> catalogue;
  // Account, library path and a pair identifying the library file. Changing the account or the
  // pair, or clearing the pair, expires the previews made before.
  recettes::Identity identite{std::nullopt, "/lib/master.db", std::make_pair(1u, 2u)};
  // Seconds, moved by hand, so expiry is tested without waiting.
  double now = 1000.0;
  // The ceiling on changes per batch. It appears in the preview's answer and is read again when a
  // batch is applied.
  std::int64_t limite = 200;
  std::vector<ordered_json> written;
  std::int64_t last_limit = 0;
  bool last_confirm = false;
  std::function<void()> write_hook;
  // Guards the write log, since applications can reach the fake write from several threads. Tests
  // read the log without it, when no application is running.
  std::mutex write_mutex;
  ordered_json next_result{{"appliques", 1}, {"sautes", ordered_json::array()}};
  int tokens = 0;
};

// The scope's key (`collection`, `pistes` or `playlist`) is merged at the top level beside
// `recette`, not nested under a key of its own.
json preview_body(const std::string& recipe, const std::string& champ, json params, json scope) {
  json body = {{"recette", recipe}, {"champ", champ}, {"params", std::move(params)}};
  body.update(scope);
  return body;
}

TEST_F(Memo, PreviewListsTheFirstTwoHundredChangesAndCountsTheRest) {
  recettes::Previews memo(world());
  const auto r = memo.apercu(preview_body("suffixe", "title", {{"texte", "!"}}, {{"collection", true}}));
  EXPECT_EQ(r["total"], 250);
  EXPECT_EQ(r["changements"].size(), 200u);
  EXPECT_EQ(r["tronque"], true);
  EXPECT_EQ(r["limite"], 200);
  EXPECT_EQ(r["token"], "jeton-1");
  // Position 199 is track 200, so the preview follows the numeric order of the tracks; sorting the
  // identifiers as text would put "10" right after "1".
  EXPECT_EQ(r["changements"][199], (ordered_json{{"track", "200"},
                                                 {"field", "title"},
                                                 {"expected", "titre 200"},
                                                 {"value", "titre 200!"},
                                                 {"index", 199},
                                                 {"titre", "titre 200"},
                                                 {"artiste", "nova sound"}}));
  // Position 200 exists among the 250 counted changes but not among the 200 listed (0 to 199), so
  // it cannot be applied. The refusal leaves the preview usable, as the next call shows.
  EXPECT_EQ(invalid_value_of([&] { memo.appliquer({{"token", "jeton-1"}, {"indices", {200}}}); }),
            "Un changement ne fait pas partie de cet aperçu.");
  const auto applied = memo.appliquer({{"token", "jeton-1"}, {"indices", {199}}});
  EXPECT_EQ(applied, next_result);
  ASSERT_EQ(written.size(), 1u);
  // The write receives just the track, field, expected and new value; the position, title and
  // artist shown in the preview are left out.
  EXPECT_EQ(written[0], (ordered_json::array(
                            {{{"track", "200"}, {"field", "title"}, {"expected", "titre 200"}, {"value", "titre 200!"}}})));
}

TEST_F(Memo, PreviewSkipsWhatTheWriteWouldRefuseOrSeeAsTheSameName) {
  recettes::Previews memo(world());
  struct Case {
    json body;
    std::int64_t total;
  };
  const std::vector<Case> cases = {
      // Artist: a change of case alone and a change of outer blanks alone are no change.
      {preview_body("remplacer", "artist", {{"de", "nova sound"}, {"vers", "Nova Sound"}}, {{"pistes", {"1"}}}), 0},
      {preview_body("remplacer", "title", {{"de", "titre"}, {"vers", "Titre"}}, {{"pistes", {"1"}}}), 1},
      // A title that would become empty is not listed.
      {preview_body("promo", "title", {{"texte", "titre 1"}}, {{"pistes", {"1"}}}), 0},
      // A comment may become empty; a missing or null comment is the empty text.
      {preview_body("prefixe", "comment", {{"texte", "x"}}, {{"pistes", {"1", "2"}}}), 0},
      {preview_body("nettoyage", "comment", json::object(), {{"playlist", "p"}}), 0},
      {preview_body("genre", "genre", {{"de", " "}, {"vers", "House"}}, {{"pistes", {"1", "2", "3"}}}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto r = memo.apercu(c.body);
    EXPECT_EQ(r["total"], c.total);
    EXPECT_EQ(r["tronque"], false);
  }
  // Takes the last case again, so the genre case must stay at the end of the table. The missing
  // genre matches the blank `de` and is given as an empty expected text, not null.
  const auto genre = memo.apercu(cases.back().body);
  EXPECT_EQ(genre["changements"][1]["expected"], "");
  EXPECT_EQ(genre["changements"][1]["value"], "House");
}

TEST_F(Memo, EmptyPreviewStillAnswersAToken) {
  recettes::Previews memo(world());
  const auto r = memo.apercu(preview_body("espaces", "title", json::object(), {{"pistes", {"1"}}}));
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["changements"], ordered_json::array());
  EXPECT_EQ(r["tronque"], false);
  // The empty preview is held like any other, which is why position 0 is answered as outside the
  // preview rather than as expired.
  EXPECT_EQ(memo.taille(), 1u);
  EXPECT_EQ(invalid_value_of([&] {
              memo.appliquer({{"token", r["token"]}, {"indices", {0}}});
            }),
            "Un changement ne fait pas partie de cet aperçu.");
}

TEST_F(Memo, ApplicationRequestsAreCheckedInOrder) {
  recettes::Previews memo(world());
  const auto r = memo.apercu(preview_body("suffixe", "title", {{"texte", "!"}}, {{"collection", true}}));
  const std::string token = r["token"];
  const std::string nothing_ticked = "Coche les changements à appliquer dans l’aperçu.";
  struct Case {
    json body;
    std::string invalide;
    std::string refusal;
  };
  // Positions must be JSON integers: true, 1.5, "3" and even 2.0 count as nothing ticked, as does
  // a missing or non-text token. The unknown token paired with -1 shows that the token is looked
  // up before the range is checked. The largest unsigned 64-bit value would become -1 if narrowed
  // to signed, and must be refused as out of range.
  const std::vector<Case> cases = {
      {{{"token", token}, {"indices", json::array()}}, nothing_ticked, ""},
      {{{"token", token}, {"indices", {true}}}, nothing_ticked, ""},
      {{{"token", token}, {"indices", {1.5}}}, nothing_ticked, ""},
      {{{"token", token}, {"indices", {2.0}}}, nothing_ticked, ""},
      {{{"token", token}, {"indices", {"3"}}}, nothing_ticked, ""},
      {{{"indices", {1}}}, nothing_ticked, ""},
      {{{"token", 5}, {"indices", {1}}}, nothing_ticked, ""},
      {{{"token", token}, {"indices", {3, 1, 3}}}, "Un changement est sélectionné plusieurs fois.", ""},
      {{{"token", "absent"}, {"indices", {-1}}}, "", "Cet aperçu a expiré. Relance la recette."},
      {{{"token", token}, {"indices", {-1}}}, "Un changement ne fait pas partie de cet aperçu.", ""},
      {{{"token", token}, {"indices", {std::numeric_limits<std::uint64_t>::max()}}},
       "Un changement ne fait pas partie de cet aperçu.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    std::string refusal;
    // An invalid value crosses `refusal_of`, which catches refusals alone, and is caught by the
    // outer helper; `refusal` then stays empty. One call thus tells the two kinds of error apart.
    EXPECT_EQ(invalid_value_of([&] { refusal = refusal_of(memo, c.body); }), c.invalide);
    if (c.invalide.empty()) {
      EXPECT_EQ(refusal, c.refusal);
    }
  }
  EXPECT_TRUE(written.empty());
}

TEST_F(Memo, CeilingAndConfirmationOfLargeBatches) {
  recettes::Previews memo(world());
  const std::string token =
      memo.apercu(preview_body("suffixe", "title", {{"texte", "!"}}, {{"collection", true}}))["token"];
  // Builds positions in descending order, for example 2, 1, 0 for n = 3, so that the ascending
  // order checked in the write below comes from the memo and not from the request.
  auto positions = [](int n) {
    json out = json::array();
    for (int i = n - 1; i >= 0; --i) out.push_back(i);
    return out;
  };
  struct Case {
    int count;
    json confirm;  // null: absent
    std::int64_t ceiling;
    std::string refusal;
  };
  // Just a JSON true confirms: 1 and "true" do not. The case of 25 changes without confirmation
  // under a ceiling of 24 breaks both rules and gets the ceiling's message, so the ceiling is
  // checked first.
  const std::vector<Case> cases = {
      {21, nullptr, 200, "Confirme l’application des 21 changements sélectionnés."},
      {21, 1, 200, "Confirme l’application des 21 changements sélectionnés."},
      {21, "true", 200, "Confirme l’application des 21 changements sélectionnés."},
      {25, nullptr, 24, "Ce lot accepte actuellement 24 changements au maximum."},
      {200, true, 199, "Ce lot accepte actuellement 199 changements au maximum."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // Lowered after the preview was made: the ceiling in force at the application counts, not the
    // one the preview announced.
    limite = c.ceiling;
    json body = {{"token", token}, {"indices", positions(c.count)}};
    if (!c.confirm.is_null()) body["confirmer_grand_lot"] = c.confirm;
    EXPECT_EQ(refusal_of(memo, body), c.refusal);
  }
  EXPECT_TRUE(written.empty());
  limite = 200;
  // 200 changes under a ceiling of 200 pass, so the ceiling is inclusive. The refusals above did
  // not use up the token.
  const auto ok = memo.appliquer({{"token", token}, {"indices", positions(200)}, {"confirmer_grand_lot", true}});
  EXPECT_EQ(ok, next_result);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].size(), 200u);
  EXPECT_EQ(written[0][0]["track"], "1");  // ascending positions whatever the request's order
  EXPECT_EQ(last_limit, 200);
  EXPECT_TRUE(last_confirm);

  // Exactly 20 need no confirmation.
  const std::string other =
      memo.apercu(preview_body("suffixe", "title", {{"texte", "?"}}, {{"collection", true}}))["token"];
  EXPECT_EQ(refusal_of(memo, {{"token", other}, {"indices", positions(20)}}), "");
  EXPECT_EQ(written.size(), 2u);
  EXPECT_FALSE(last_confirm);
}

TEST_F(Memo, AppliedPreviewReplaysItsResultOnlyForTheSamePositions) {
  recettes::Previews memo(world());
  const std::string token =
      memo.apercu(preview_body("suffixe", "title", {{"texte", "!"}}, {{"collection", true}}))["token"];
  const auto first = memo.appliquer({{"token", token}, {"indices", {4, 0, 2}}});
  ASSERT_EQ(first, next_result);
  // The fake write would now answer differently, so getting `first` back proves that the result
  // was replayed from the memo. The positions compare as a set: 4, 0, 2 equals 0, 2, 4.
  next_result = {{"autre", true}};
  const auto again = memo.appliquer({{"token", token}, {"indices", {0, 2, 4}}});
  EXPECT_EQ(again, first);
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(refusal_of(memo, {{"token", token}, {"indices", {0, 2}}}),
            "Cet aperçu a déjà été appliqué. Actualise la sélection.");
}

TEST_F(Memo, RefusedWriteLeavesThePreviewApplicable) {
  recettes::Previews memo(world());
  const std::string token =
      memo.apercu(preview_body("suffixe", "title", {{"texte", "!"}}, {{"collection", true}}))["token"];
  // Both a refusal by the writer and an unexpected error must reach the caller unchanged and leave
  // the preview ready for another try with the same token.
  write_hook = [] { throw tessera::rbwrite::WriteRefused("Rekordbox est ouvert."); };
  EXPECT_THROW(memo.appliquer({{"token", token}, {"indices", {1}}}), tessera::rbwrite::WriteRefused);
  write_hook = [] { throw std::runtime_error("panne"); };
  EXPECT_THROW(memo.appliquer({{"token", token}, {"indices", {1}}}), std::runtime_error);
  write_hook = nullptr;
  next_result = {{"appliques", 1}};
  EXPECT_EQ(memo.appliquer({{"token", token}, {"indices", {1}}}), next_result);
  // Three attempts reached the write, two of which threw: a failed attempt is not remembered as a
  // result to replay.
  EXPECT_EQ(written.size(), 3u);
}

TEST_F(Memo, ExpiryAndIdentity) {
  struct Case {
    std::string label;
    // Applied to the fixture between the preview and its application. The lambdas reach the fields
    // through a `Memo&`, which works from a derived test class because the fixture's members are
    // public.
    std::function<void(Memo&)> change;
  };
  const std::vector<Case> cases = {
      {"901 seconds later", [](Memo& m) { m.now += 901; }},
      {"library replaced", [](Memo& m) { m.identite.fichier = std::make_pair(1u, 3u); }},
      {"library gone", [](Memo& m) { m.identite.fichier.reset(); }},
      {"other account", [](Memo& m) { m.identite.compte = "uid-2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from the same identity, clock and a new memo, so a change left by the case
    // before cannot cause the expiry.
    identite = {std::nullopt, "/lib/master.db", std::make_pair(1u, 2u)};
    now = 1000.0;
    recettes::Previews memo(world());
    const std::string token =
        memo.apercu(preview_body("suffixe", "title", {{"texte", "!"}}, {{"pistes", {"1"}}}))["token"];
    c.change(*this);
    EXPECT_EQ(refusal_of(memo, {{"token", token}, {"indices", {0}}}), "Cet aperçu a expiré. Relance la recette.");
  }
  // 900 seconds exactly is still in time.
  identite = {std::nullopt, "/lib/master.db", std::make_pair(1u, 2u)};
  now = 1000.0;
  recettes::Previews memo(world());
  const std::string token =
      memo.apercu(preview_body("suffixe", "title", {{"texte", "!"}}, {{"pistes", {"1"}}}))["token"];
  now += 900;
  EXPECT_EQ(memo.appliquer({{"token", token}, {"indices", {0}}}), next_result);
}

TEST_F(Memo, SecondApplicationWhileOneRunsIsRefused) {
  recettes::Previews memo(world());
  const std::string token =
      memo.apercu(preview_body("suffixe", "title", {{"texte", "!"}}, {{"collection", true}}))["token"];
  const std::string other =
      memo.apercu(preview_body("suffixe", "title", {{"texte", "?"}}, {{"collection", true}}))["token"];
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  write_hook = [&] {
    // Just the first write signals and waits. The second, for the other preview, must pass
    // straight through, and setting the promise twice would throw.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  };
  // `std::launch::async` is needed: a deferred call would not start until `get`, and the wait on
  // the next line would never end.
  auto running = std::async(std::launch::async, [&] { return memo.appliquer({{"token", token}, {"indices", {0}}}); });
  entered.get_future().wait();
  EXPECT_EQ(refusal_of(memo, {{"token", token}, {"indices", {0}}}), "L’application de ce lot est déjà en cours.");
  // Another preview is not held up.
  EXPECT_EQ(memo.appliquer({{"token", other}, {"indices", {0}}}), next_result);
  // Must come before `running.get()`, or both sides wait for ever. A fatal assertion placed above
  // it would return early and hang in the future's destructor.
  release.set_value();
  EXPECT_EQ(running.get(), next_result);
}

TEST_F(Memo, KeepsThirtyTwoPreviewsAndNeverDropsOneBeingApplied) {
  recettes::Previews memo(world());
  const json body = preview_body("suffixe", "title", {{"texte", "!"}}, {{"pistes", {"1"}}});
  std::vector<std::string> issued;
  for (int i = 0; i < 33; ++i) issued.push_back(memo.apercu(body)["token"]);
  EXPECT_EQ(memo.taille(), 32u);
  // The clock has not moved, so the first token is gone because the 33rd preview pushed out the
  // oldest; the second oldest still applies.
  EXPECT_EQ(refusal_of(memo, {{"token", issued[0]}, {"indices", {0}}}), "Cet aperçu a expiré. Relance la recette.");
  EXPECT_EQ(memo.appliquer({{"token", issued[1]}, {"indices", {0}}}), next_result);

  // All 32 held previews being applied: the new preview is the one removed.
  recettes::Previews busy(world());
  std::vector<std::string> held;
  for (int i = 0; i < 32; ++i) held.push_back(busy.apercu(body)["token"]);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  // Set after the first memo's application, which would otherwise block here. Each write counts
  // itself and then waits, so a count of 32 means that every held preview is being applied.
  write_hook = [&] {
    ++entered;
    released.wait();
  };
  std::vector<std::future<ordered_json>> running;
  for (const auto& t : held)
    running.push_back(std::async(std::launch::async, [&busy, t] { return busy.appliquer({{"token", t}, {"indices", {0}}}); }));
  while (entered.load() < 32) std::this_thread::yield();
  const auto extra = busy.apercu(body);
  // 33 previews from the first memo and 32 from this one come before it, hence 66. A token is
  // still answered although the preview is not kept.
  EXPECT_EQ(extra["token"], "jeton-66");
  EXPECT_EQ(busy.taille(), 32u);
  release.set_value();
  for (auto& f : running) EXPECT_EQ(f.get(), next_result);
  write_hook = nullptr;
  EXPECT_EQ(refusal_of(busy, {{"token", extra["token"]}, {"indices", {0}}}),
            "Cet aperçu a expiré. Relance la recette.");
}

}  // namespace
