/*
 * Checks the judge without any network or process. The first tests take its parts one at a time:
 * the prompt, the request, the event summary, the reading of an answer and the search for invented
 * facts. The later ones run judge whole, with a FakeTransport or a throwing lambda as its
 * transport, and look at the verdict. They fix which answers are rejected and with which words,
 * and that the cost of a call is kept even when its answer is refused.
 */
#include "tessera/judge/judge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/subprocess.hpp"
#include "base/text.hpp"

namespace tessera::judge {
namespace {

using nlohmann::ordered_json;

// `content` is JSON rather than text so that a null or a number can be put where a text is
// expected. A null `usage` leaves the member out altogether.
ordered_json chat_answer(const ordered_json& content, const ordered_json& usage = nullptr) {
  ordered_json answer = {{"choices", ordered_json::array({{{"message", {{"content", content}}}}})}};
  if (!usage.is_null()) answer["usage"] = usage;
  return answer;
}

// A transport that answers `answer` and records what it was given.
struct FakeTransport {
  explicit FakeTransport(ordered_json a) : answer(std::move(a)) {}
  ordered_json answer;
  int calls = 0;
  ordered_json last_request;
  std::string last_key;
  // The returned function holds `this`, so the FakeTransport must outlive its use. A temporary
  // bound inside the call to judge is fine, as it lives until the end of that whole expression.
  Transport bind() {
    return [this](const ordered_json& request, const std::string& key) {
      ++calls;
      last_request = request;
      last_key = key;
      return nlohmann::json(answer);
    };
  }
};

const ordered_json kCard = {{"style", "deep house"}, {"bpm", 128.0}, {"energie", 8.5}, {"annee", 2019}};
// The id 5 is a number among texts on purpose: an answer that chooses "5" must still match it. The
// name "Mariage apéro" also serves the check of cited words.
const ordered_json kPlaylists = ordered_json::array({{{"id", "12"}, {"nom", "Deep Chill"}},
                                                     {{"id", "7"}, {"nom", "Mariage apéro"}},
                                                     {{"id", 5}, {"nom", "Club"}},
                                                     {{"id", "3"}, {"nom", "Warm up"}}});
const ordered_json kCandidates = ordered_json::array({{{"id", "12"}, {"score", 0.75}}});

// Runs one answer text through judge with a cost of 0.0125, a value the cases can find again in
// the verdict whether it is rejected or not.
Verdict judge_text(const std::string& content, int* calls = nullptr) {
  FakeTransport fake{chat_answer(content, {{"cost", 0.0125}})};
  Verdict v = judge(kCard, kPlaylists, kCandidates, "k", fake.bind());
  if (calls) *calls = fake.calls;
  return v;
}

// Pins the prompt: an edit that changes its length, its number of lines or one of the two quoted
// lines must be matched here.
TEST(SystemPrompt, HasItsNineLinesAndLength) {
  EXPECT_EQ(base::text::length(SYSTEM_PROMPT), 877u);
  auto lines = base::text::splitlines(SYSTEM_PROMPT);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[4], "R\u00e9ponds par un seul objet JSON, sans texte autour :");
  EXPECT_EQ(lines[6], " \"niveau\": \"S\u00fbr\" | \"Probable\" | \"\u00c0 vous de choisir\",");
  EXPECT_NE(SYSTEM_PROMPT.back(), '\n');
}

TEST(BuildRequest, ExactUserMessageAndMemberOrder) {
  // The members are out of alphabetical order, so a build that sorted them would fail.
  ordered_json card = {{"titre_present", true}, {"bpm", 128.0}, {"note", "\u00e9t\u00e9 \"chaud\""}, {"an", 2019}};
  ordered_json playlists = ordered_json::array({{{"id", "12"}, {"nom", "Caf\u00e9"}}});
  ordered_json request = build_request(card, playlists, ordered_json::array());
  // The two long texts are taken from the prompt and from the request itself, so this compares
  // only the envelope: its members, their order and their values.
  EXPECT_EQ(request.dump(), std::string("{\"model\":\"anthropic/claude-sonnet-5.5\",\"temperature\":0,\"max_tokens\":600,"
                                        "\"usage\":{\"include\":true},\"messages\":[{\"role\":\"system\",\"content\":") +
                                ordered_json(SYSTEM_PROMPT).dump() + "},{\"role\":\"user\",\"content\":" +
                                ordered_json(request["messages"][1]["content"]).dump() + "}]}");
  // The user message is JSON written as text, with a space after each comma and colon, accents
  // left as they are and 128.0 keeping its decimal. The playlists come before the card and the
  // candidates.
  EXPECT_EQ(request["messages"][1]["content"].get<std::string>(),
            "{\"playlists_de_rangement\": [{\"id\": \"12\", \"nom\": \"Caf\u00e9\"}], "
            "\"fiche_du_morceau\": {\"titre_present\": true, \"bpm\": 128.0, \"note\": \"\u00e9t\u00e9 \\\"chaud\\\"\", "
            "\"an\": 2019}, \"candidates_du_calcul\": []}");
}

// Ids without a name are not counted, and when none has a name the result is an empty object
// rather than zeros.
TEST(EventSummary, CountsNamedEventsAndWeddings) {
  std::map<std::string, std::string> names = {{"1", "Mariage juin"}, {"2", "Club"}, {"3", "WEDDING 2023"},
                                              {"4", "Remariages"}};
  EXPECT_EQ(event_summary({"8", "9"}, names), ordered_json::object());
  EXPECT_EQ(event_summary({}, names), ordered_json::object());
  EXPECT_EQ(event_summary({"1", "2", "3"}, names).dump(), "{\"evenements\":3,\"dont_mariages\":2}");
  // A repeated id counts each time: "1" twice gives two events and two weddings, while "9" has no
  // name and adds nothing.
  EXPECT_EQ(event_summary({"1", "1", "9"}, names).dump(), "{\"evenements\":2,\"dont_mariages\":2}");
  // "Remariages" counts as a wedding because the word is looked for anywhere in the name, whatever
  // its case.
  EXPECT_EQ(event_summary({"4", "2"}, names).dump(), "{\"evenements\":2,\"dont_mariages\":1}");
}

TEST(ParseAnswer, FindsTheObjectOrFails) {
  // Text around the object is ignored, and the inner closing brace must not end it early.
  EXPECT_EQ(parse_answer("Voici ma r\u00e9ponse :\n```json\n{\"a\": {\"b\": 1}}\n```").dump(), "{\"a\":{\"b\":1}}");
  // A closing brace inside a string does not end the object either.
  EXPECT_EQ(parse_answer("{\"x\": \"}\"}").dump(), "{\"x\":\"}\"}");
  struct Case {
    std::string text;
  };
  // "} avant {" has both braces but in the wrong order, and "{ pas du json }" has them in order
  // around something that does not parse; both raise the same exception as a text with no brace.
  for (const Case& c : std::vector<Case>{{"pas d'objet"}, {"} avant {"}, {"{ pas du json }"}, {"{"}, {"}"}, {""}})
    EXPECT_THROW(parse_answer(c.text), std::invalid_argument) << c.text;
  // Only the braces count: the object inside a list is what is read.
  EXPECT_EQ(parse_answer("[{\"a\": 1}]").dump(), "{\"a\":1}");
}

TEST(Invented, NumbersThenCapitalisedWords) {
  struct Case {
    std::string reason;
    std::string context;
    // The first number or word of `reason` that `context` does not support, or an empty text when
    // all are supported.
    std::string expected;
  };
  // A number must not be the tail or the start of a longer one: 128 is refused against 1280, 3128
  // and 2.128, yet accepted against 128.0 or 128,5, where only decimals follow. A decimal comma
  // matches a point, so 8,5 finds 8.5. A capitalised word is excused at the very start, after a
  // full stop or after an opening «, but not after a bracket, a dash or a leading space. Case is
  // ignored, the two-letter "DJ" passes, and "2020" is reported before "Ibiza" though it comes
  // later.
  const std::vector<Case> cases = {
      {"Tempo 128 BPM, style deep.", "{\"bpm\": 128.0}", ""},
      {"Tempo 12 seulement.", "{\"bpm\": 128.0}", "12"},
      {"\u00c9nergie 8,5.", "{\"energie\": 8.5}", ""},
      {"\u00c9nergie 5.", "{\"energie\": 8.5}", "5"},
      {"Vers 128.", "{\"x\": 1280}", "128"},
      {"Vers 128.", "{\"x\": 3128}", "128"},
      {"Vers 128.", "{\"x\": 2.128}", "128"},
      {"Vers 128.", "{\"x\": 128,5}", ""},
      {"Suite 1.2.3 ici", "1.2 et 3", ""},
      {"Suite 1.2.3 ici", "1.2 et 4", "3"},
      {"Sonne comme Ibiza, en 2019.", "{\"annee\": 2019}", "Ibiza"},
      {"Calme. Ibiza.", "calme", ""},
      {"Calme \u00abIbiza\u00bb.", "calme", ""},
      {"Calme (Ibiza).", "calme", "Ibiza"},
      {"Calme - Ibiza.", "calme", "Ibiza"},
      {" Ibiza calme.", "calme", "Ibiza"},
      {"Ibiza calme.", "calme", ""},
      {"Un son Deep.", "{\"style_deep\": 1}", ""},
      {"Un son Deephouse.", "deep", "Deephouse"},
      {"Le DJ aime, mais BPM inconnu.", "rien", "BPM"},
      {"Le son \u00c9t\u00e9 chaud.", "{\"saison\": \"\u00e9t\u00e9\"}", ""},
      {"Le son \u00c9t\u00e9 chaud.", "{\"saison\": \"hiver\"}", "\u00c9t\u00e9"},
      {"Avec Ibiza puis 2020.", "rien", "2020"},
  };
  for (const Case& c : cases) EXPECT_EQ(invented(c.reason, c.context), c.expected) << c.reason;
}

// The key is checked before the transport is used, so the count of calls stays at zero.
TEST(Judge, EmptyKeyRefusedWithoutCalling) {
  FakeTransport fake{chat_answer("{}")};
  Verdict v = judge(kCard, kPlaylists, kCandidates, "", fake.bind());
  EXPECT_EQ(v.rejected, "cl\u00e9 absente");
  EXPECT_EQ(fake.calls, 0);
}

TEST(Judge, TransportFailuresNameTheirKind) {
  struct Case {
    std::function<void()> raise;
    std::string expected;
  };
  // The status is added only when the failure carries one, and an exception without a kind reads
  // as "Exception". The word "secret" in two messages would break the exact comparison if a
  // message reached the verdict.
  const std::vector<Case> cases = {
      {[] { throw TransportFailure("HTTPError", "Too Many Requests secret", 429); }, "appel \u00e9chou\u00e9 : HTTPError 429"},
      {[] { throw TransportFailure("URLError", "refused secret"); }, "appel \u00e9chou\u00e9 : URLError"},
      {[] { throw base::subprocess::Failure("TimeoutExpired", "late"); }, "appel \u00e9chou\u00e9 : TimeoutExpired"},
      {[] { throw std::runtime_error("boom"); }, "appel \u00e9chou\u00e9 : Exception"},
  };
  for (const Case& c : cases) {
    Verdict v = judge(kCard, kPlaylists, kCandidates, "k",
                      [&](const ordered_json&, const std::string&) -> nlohmann::json {
                        c.raise();
                        // Not reached, since each `raise` throws; it gives the lambda a value of
                        // its declared return type.
                        return nullptr;
                      });
    EXPECT_EQ(v.rejected, c.expected);
    EXPECT_TRUE(v.reason.empty());
    EXPECT_EQ(v.cost, 0.0);
  }
}

TEST(Judge, SendsTheBuiltRequestAndKey) {
  FakeTransport fake{chat_answer("{\"choix\": [\"12\"], \"niveau\": \"Probable\", \"raison\": \"Style deep.\", \"manque\": \"\"}")};
  Verdict v = judge(kCard, kPlaylists, kCandidates, "cle-1", fake.bind());
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(fake.last_key, "cle-1");
  EXPECT_EQ(fake.last_request, build_request(kCard, kPlaylists, kCandidates));
  EXPECT_EQ(v.rejected, "");
  EXPECT_EQ(v.choices, std::vector<std::string>{"12"});
}

TEST(Judge, UnreadableAnswersKeepTheCost) {
  struct Case {
    ordered_json answer;
    double cost;
  };
  // The cost is read apart from the content, so it survives an answer that cannot be used. A
  // number written as text counts ("0.25" gives 0.25), while "abc", a usage that is no object or
  // no usage at all gives 0.0.
  const std::vector<Case> cases = {
      {chat_answer("sans accolade", {{"cost", 0.5}}), 0.5},
      {chat_answer(nullptr, {{"cost", "0.25"}}), 0.25},
      {chat_answer(42, {{"cost", 1}}), 1.0},
      {{{"choices", ordered_json::array()}, {"usage", {{"cost", 0.5}}}}, 0.5},
      {{{"usage", {{"cost", "abc"}}}}, 0.0},
      {{{"choices", ordered_json::array({"x"})}, {"usage", "no"}}, 0.0},
      {{{"choices", ordered_json::array({{{"message", "x"}}})}}, 0.0},
      {{{"choices", ordered_json::array({{{"message", ordered_json::object()}}})}}, 0.0},
      {ordered_json::array(), 0.0},
  };
  for (const Case& c : cases) {
    Verdict v = judge(kCard, kPlaylists, kCandidates, "k", FakeTransport{c.answer}.bind());
    EXPECT_EQ(v.rejected, "r\u00e9ponse illisible") << c.answer.dump();
    EXPECT_DOUBLE_EQ(v.cost, c.cost) << c.answer.dump();
  }
}

TEST(Judge, ChoicesLevelsAndFacts) {
  struct Case {
    std::string content;
    std::vector<std::string> choices;
    std::string level;
    std::string rejected;
  };
  // Closes the object that each case opens. "Style deep." is supported by kCard, so these cases
  // are decided by their choices and level alone.
  const std::string tail = "\"raison\": \"Style deep.\", \"manque\": \"le tempo exact\"}";
  // Unknown ids are dropped and at most three known ones kept: 99, 12, 7, 5, 3 gives 12, 7, 5. An
  // empty list is accepted, but a list whose ids are all unknown is rejected, and that is reported
  // before a wrong level. A level must match exactly, down to a trailing space or an accent
  // written as a separate character. "Mariage" passes because a playlist name holds it, and
  // "manque" may cite what it likes.
  const std::vector<Case> cases = {
      {"Voici ma r\u00e9ponse :\n```json\n{\"choix\": [\"99\", \"12\", \"7\", \"5\", \"3\"], \"niveau\": \"S\u00fbr\", " + tail + "\n```",
       {"12", "7", "5"}, "S\u00fbr", ""},
      {"{\"choix\": [\"99\"], \"niveau\": \"S\u00fbr\", " + tail, {}, "", "playlist inconnue"},
      {"{\"choix\": [], \"niveau\": \"Probable\", " + tail, {}, "Probable", ""},
      {"{\"choix\": \"12\", \"niveau\": \"Probable\", " + tail, {}, "Probable", ""},
      {"{\"choix\": [12], \"niveau\": \"Probable\", " + tail, {"12"}, "Probable", ""},
      {"{\"choix\": [\"5\"], \"niveau\": \"Probable\", " + tail, {"5"}, "Probable", ""},
      {"{\"choix\": [\"12\", \"12\"], \"niveau\": \"\u00c0 vous de choisir\", " + tail, {"12", "12"}, "\u00c0 vous de choisir", ""},
      {"{\"choix\": [\"12\"], \"niveau\": \"s\u00fbr\", " + tail, {}, "", "niveau inconnu : s\u00fbr"},
      {"{\"choix\": [\"12\"], \"niveau\": \"S\u00fbr \", " + tail, {}, "", "niveau inconnu : S\u00fbr "},
      {"{\"choix\": [\"12\"], \"niveau\": \"Su\u0302r\", " + tail, {}, "", "niveau inconnu : Su\u0302r"},
      {"{\"choix\": [\"12\"], " + tail, {}, "", "niveau inconnu : "},
      {"{\"choix\": [\"99\"], \"niveau\": \"bof\", " + tail, {}, "", "playlist inconnue"},
      {"{\"choix\": [\"12\"], \"niveau\": \"S\u00fbr\", \"raison\": \"Tempo 128 BPM, \u00e9nergie 8,5.\"}", {"12"}, "S\u00fbr", ""},
      {"{\"choix\": [\"12\"], \"niveau\": \"S\u00fbr\", \"raison\": \"Tempo 13.\"}", {}, "", "cite \u00ab 13 \u00bb, absent de la fiche"},
      {"{\"choix\": [\"12\"], \"niveau\": \"S\u00fbr\", \"raison\": \"Sonne comme Ibiza, en 2019.\"}", {}, "",
       "cite \u00ab Ibiza \u00bb, absent de la fiche"},
      {"{\"choix\": [\"12\"], \"niveau\": \"S\u00fbr\", \"raison\": \"Comme Ibiza en 1999.\"}", {}, "",
       "cite \u00ab 1999 \u00bb, absent de la fiche"},
      {"{\"choix\": [\"12\"], \"niveau\": \"S\u00fbr\", \"raison\": \"Pour un Mariage.\", \"manque\": \"Ibiza 1999\"}", {"12"}, "S\u00fbr", ""},
  };
  for (const Case& c : cases) {
    Verdict v = judge_text(c.content);
    EXPECT_EQ(v.rejected, c.rejected) << c.content;
    EXPECT_EQ(v.choices, c.choices) << c.content;
    EXPECT_EQ(v.level, c.level) << c.content;
    EXPECT_DOUBLE_EQ(v.cost, 0.0125) << c.content;
    // The reason is kept even on a rejection, so the refused text can still be read.
    EXPECT_FALSE(v.reason.empty()) << c.content;
    // The text of "manque" reaches the verdict only when the answer is accepted; a rejection
    // empties it, like the choices and the level.
    if (c.rejected.empty())
      EXPECT_EQ(v.missing, parse_answer(c.content).value("manque", std::string())) << c.content;
    else
      EXPECT_EQ(v.missing, "") << c.content;
  }
}

TEST(Judge, MissingAnswerMembersReadAsEmptyTexts) {
  // null, 0 and false all read as empty texts, and a null "choix" as no choice, without a
  // rejection.
  Verdict v = judge_text("{\"choix\": null, \"niveau\": \"Probable\", \"raison\": 0, \"manque\": false}");
  EXPECT_EQ(v.rejected, "");
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.missing, "");
  Verdict w = judge_text("{\"niveau\": \"Probable\", \"raison\": null}");
  EXPECT_EQ(w.rejected, "");
  EXPECT_DOUBLE_EQ(judge(kCard, kPlaylists, kCandidates, "k", FakeTransport{chat_answer("{\"niveau\": \"Probable\"}")}.bind()).cost, 0.0);
}

// The fault lies in the input and not in the model's answer, so the exception leaves judge instead
// of becoming a rejected verdict.
TEST(Judge, PlaylistWithoutIdIsTheCallersFault) {
  ordered_json playlists = ordered_json::array({{{"nom", "x"}}});
  EXPECT_THROW(judge(kCard, playlists, kCandidates, "k", FakeTransport{chat_answer("{\"niveau\": \"S\u00fbr\"}")}.bind()),
               std::exception);
}

}  // namespace
}  // namespace tessera::judge
