// The publication route of a studio set to Lexicon against a fake Local API that keeps
// playlists as Lexicon would (tests/tessera/lexicon/publication_test.cpp tests the
// publication itself): the request's checks before anything is read, the set's references
// taken from the Lexicon cache, and the route's JSON answers.
#include "api/lexicon_live.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "services/lexicon_source.hpp"
#include "support/lexicon_publication.hpp"

namespace {

namespace fs = std::filesystem;
namespace live = tessera::lexicon::live;
namespace routes = api::lexicon_live;
using live::Problem;
using nlohmann::json;
using nlohmann::ordered_json;
using Outcome = testing_support::PublicationOutcome;

// Publishes sets to the fake Lexicon, both by calling the publication directly and through the
// mounted route. request() makes a valid body that a case then spoils in one place, and outcome()
// turns a refusal into a status and a message that can be compared. The checks come in order: the
// form of the request, the pairing, the set's tracks in the Lexicon library, and then the calls to
// Lexicon. The counter of library lookups, the fake's list of requests and the receipts show how
// far a refused request went.
class PublicationRoute : public testing_support::LexiconPublication {
 protected:
  json request(const std::vector<std::string>& set, const std::string& name = "Mon set",
               const std::string& draft = "brouillon-1") {
    return json{{"name", name}, {"ids", set}, {"requestId", draft}};
  }
  Outcome outcome(const json& body) {
    try {
      routes::publish(world, body);
      // Success gives 200 and an empty message. Only a Problem is turned into an outcome; another
      // exception leaves the function and fails the test.
      return {200, ""};
    } catch (const Problem& p) {
      return {p.status, p.what()};
    }
  }
};

TEST_F(PublicationRoute, RefusesABadRequestBeforeReadingLexicon) {
  const std::string name200(200, 'n');
  const std::string bad_set(routes::kBadSet);
  const std::string bad_ids(routes::kBadIds);
  const auto good = ids(1, 2);
  struct Case {
    json body;
    Outcome expected;
  };
  // The length of the name is counted before its blanks are removed: a blank and 200 letters make
  // 201 and are refused. A set that is empty, over 10,000 entries or not a list gets the message
  // for the set, while a bad entry or request id gets the one for the ids.
  const std::vector<Case> cases = {
      {request(good, "   \t "), {400, bad_set}},
      {request(good, " " + name200), {400, bad_set}},
      {request({}), {400, bad_set}},
      {request(std::vector<std::string>(10'001, id(1))), {400, bad_set}},
      {json{{"ids", good}, {"requestId", "d"}}, {400, bad_set}},
      {json{{"name", "x"}, {"ids", "a"}, {"requestId", "d"}}, {400, bad_set}},
      {request({id(1), std::string(161, 'i')}), {400, bad_ids}},
      {json{{"name", "x"}, {"ids", {id(1), 12}}, {"requestId", "d"}}, {400, bad_ids}},
      {request(good, "x", ""), {400, bad_ids}},
      {request(good, "x", std::string(161, 'r')), {400, bad_ids}},
      {json{{"name", "x"}, {"ids", good}}, {400, bad_ids}},
      {json{{"name", "   "}, {"ids", {12}}, {"requestId", ""}}, {400, bad_set}},  // the first message wins
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body.dump();
  // None of the malformed bodies reached the library.
  EXPECT_EQ(ref_lookups, 0);

  // The pairing is removed while the request stays valid, so the 409 can come only from the
  // missing pairing.
  store->ecrire(live::CREDENTIAL, std::nullopt);
  EXPECT_EQ(outcome(request(good)), (Outcome{409, std::string(live::kNotPaired)}));
  EXPECT_EQ(ref_lookups, 0) << "without a pairing the Lexicon library is not read";
  // Paired again, so that the next refusals come from the tracks.
  pair(fake.port());
  EXPECT_EQ(outcome(request({id(1), ""})), (Outcome{409, std::string(services::kForeignTrack)}))
      << "an empty id passes the form check and is unknown to the snapshot";
  EXPECT_EQ(outcome(request({id(1), "0123456789abcdef0123456789abcdef-t1"})),
            (Outcome{409, std::string(services::kForeignTrack)}));
  // No refusal above sent anything to Lexicon or left a receipt, which also means that the
  // playlist published below is the fake's first, with id 1.
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_FALSE(fs::exists(receipts));

  // The bounds themselves pass: a 200-character name and 10,000 entries.
  const auto big = request(std::vector<std::string>(10'000, id(3)), name200);
  // The same track 10,000 times is published as 10,000 entries: repeats are kept and counted.
  EXPECT_EQ(routes::publish(world, big), (ordered_json{{"id", 1}, {"name", name200}, {"count", 10'000}}));
}

TEST(PublicationRequest, TakesEveryBoundAsItsOwn) {
  struct Case {
    json body;
    std::string name;
    std::size_t count;
    std::string request_id;
  };
  // The limit is in characters: the last letter takes two bytes in UTF-8, so a limit in bytes
  // would refuse this name.
  const std::string name200 = std::string(199, 'n') + "\u00e9";  // 200 characters, 201 bytes
  // Ids and request ids may have 160 characters, one less than the 161 refused above. The empty id
  // passes here because this step checks the form alone; the library lookup refuses it later.
  const std::vector<Case> cases = {
      {json{{"name", " x "}, {"ids", json::array({"a"})}, {"requestId", "r"}}, "x", 1, "r"},
      {json{{"name", name200}, {"ids", {std::string(160, 'i'), ""}}, {"requestId", std::string(160, 'r')}}, name200, 2,
       std::string(160, 'r')},
      {json{{"name", "x"}, {"ids", std::vector<std::string>(10'000, "a")}, {"requestId", "d"}}, "x", 10'000, "d"},
  };
  for (const auto& c : cases) {
    const auto asked = routes::publication_request(c.body);
    EXPECT_EQ(asked.name, c.name);
    EXPECT_EQ(asked.ids.size(), c.count);
    EXPECT_EQ(asked.request_id, c.request_id);
  }
}

TEST_F(PublicationRoute, TheRouteAnswersJson) {
  web::Application app("test");
  app.mount(routes::lexicon_live_bp(world));
  // Unlike outcome(), this goes through the dispatch, where a refusal has to come back as a status
  // and a JSON body instead of an exception.
  const auto post = [&](const std::string& text, const std::string& type) {
    web::Request req;
    req.method = "POST";
    req.path = "/api/studio/lexicon/publish";
    req.body = text;
    req.headers.emplace("Content-Type", type);
    return app.handle(req);
  };
  const auto ok = post(request(ids(1, 2), "  Mon set ").dump(), "application/json");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The name is published without the blanks around it.
  EXPECT_EQ(json::parse(ok.body), json({{"id", 1}, {"name", "Mon set"}, {"count", 2}}));
  // A JSON list and an empty body are both refused with 400 as a bad body, before the set's own
  // checks.
  for (const auto& [text, type] :
       std::vector<std::pair<std::string, std::string>>{{"[1]", "application/json"}, {"", "application/json"}}) {
    const auto refused = post(text, type);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body), json({{"error", std::string(routes::kBadBody)}}));
  }
  // A valid body sent as plain text is refused for its type, with 415.
  const auto plain = post(request(ids(1, 2)).dump(), "text/plain");
  EXPECT_EQ(plain.status, 415);
  // The id "x" has the right form but names no track of the library, so the route passes on the
  // 409 and the message of the publication.
  const auto foreign = post(request({id(1), "x"}).dump(), "application/json");
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(json::parse(foreign.body), json({{"error", std::string(services::kForeignTrack)}}));
}

}  // namespace
