// Correction recipes: the validation of a recipe request, each recipe's transformation,
// the Unicode case mappings, the track selection and the reading of the request body.
#include "tessera/recettes/recettes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace recettes = tessera::recettes;
using nlohmann::json;

// Runs f and turns its outcome into a string: the text of the InvalidValue it throws, or "" when
// it returns normally. Other exception types are not caught here, so they escape and fail the
// calling test instead of being mistaken for a refusal.
std::string invalid_value_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const recettes::InvalidValue& e) {
    return e.what();
  }
  return "";
}

// The rows fix an order between the checks. Recipe and field are matched first, so "casse" on
// "artist" gets the compatibility message although its mode is valid. The shape and names of
// params come next, then the value of each parameter.
TEST(Rule, RefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string body;
    std::string expected;  // "" when accepted
  };
  // These two strings straddle the length limit: 512 characters of "texte" are accepted and 513
  // are refused. They are plain ASCII, so bytes and characters coincide and the pair does not
  // settle which of the two is counted.
  const std::string p512(512, 'p');
  const std::string p513(513, 'p');
  // Absent and null differ throughout. Leaving out "params" is accepted but null is refused, and
  // "remplacer" accepts a request without "vers" but refuses a null one. In "genre", a blank "de"
  // is allowed, which lets tracks with a blank genre be targeted, whereas a blank "vers" is
  // refused.
  const std::vector<Case> cases = {
      {R"({"recette": "espaces", "champ": "title"})", ""},
      {R"({"recette": "espaces", "champ": "title", "params": {}})", ""},
      {R"({"champ": "title"})", "Choisis une recette et un champ compatibles."},
      {R"({"recette": 3, "champ": "title"})", "Choisis une recette et un champ compatibles."},
      {R"({"recette": "inconnue", "champ": "title"})", "Choisis une recette et un champ compatibles."},
      {R"({"recette": "casse", "champ": "artist", "params": {"mode": "titre"}})",
       "Choisis une recette et un champ compatibles."},
      {R"({"recette": "casse", "champ": "genre", "params": {"mode": "titre"}})",
       "Choisis une recette et un champ compatibles."},
      {R"({"recette": "numerotation", "champ": "comment"})", "Choisis une recette et un champ compatibles."},
      {R"({"recette": "nettoyage", "champ": "genre"})", "Choisis une recette et un champ compatibles."},
      {R"({"recette": "espaces", "champ": "title", "params": null})", "Paramètres de recette inconnus."},
      {R"({"recette": "espaces", "champ": "title", "params": {"x": "1"}})", "Paramètres de recette inconnus."},
      {R"({"recette": "nettoyage", "champ": "title", "params": {"texte": "a"}})", "Paramètres de recette inconnus."},
      {R"({"recette": "casse", "champ": "title", "params": {"mode": "Majuscules"}})", "Choisis une casse proposée."},
      {R"({"recette": "casse", "champ": "title"})", "Vérifie le champ « Casse »."},
      {R"({"recette": "casse", "champ": "title", "params": {"mode": "titre"}})", ""},
      {R"({"recette": "prefixe", "champ": "title", "params": {"texte": ")" + p512 + R"("}})", ""},
      {R"({"recette": "prefixe", "champ": "title", "params": {"texte": ")" + p513 + R"("}})",
       "Vérifie le champ « Préfixe »."},
      {R"({"recette": "prefixe", "champ": "title", "params": {"texte": "a\u0000b"}})", "Vérifie le champ « Préfixe »."},
      {R"({"recette": "promo", "champ": "title", "params": {"texte": ""}})", "Vérifie le champ « Mention exacte »."},
      {R"({"recette": "promo", "champ": "title", "params": {"texte": 5}})", "Vérifie le champ « Mention exacte »."},
      {R"({"recette": "genre", "champ": "genre", "params": {"de": "House", "vers": "  "}})", "Indique le genre retenu."},
      {R"({"recette": "genre", "champ": "genre", "params": {"de": "  ", "vers": "House"}})", ""},
      {R"({"recette": "genre", "champ": "genre", "params": {"vers": "House"}})", "Vérifie le champ « Genre actuel »."},
      {R"({"recette": "remplacer", "champ": "comment", "params": {"de": "a"}})", ""},
      {R"({"recette": "remplacer", "champ": "comment", "params": {"de": "a", "vers": null}})",
       "Vérifie le champ « Remplacement »."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Parsing happens inside the lambda, yet a malformed row cannot pass for a refusal: the
    // parser's exception is not an InvalidValue, so it escapes invalid_value_of.
    EXPECT_EQ(invalid_value_of([&] { recettes::regle(json::parse(c.body)); }), c.expected);
  }
  // An accepted request must also come back split into its three parts, which the table above
  // cannot show because it discards the result.
  const auto r = recettes::regle(json::parse(R"({"recette": "genre", "champ": "genre", "params": {"de": "a", "vers": "b"}})"));
  EXPECT_EQ(r.recipe, "genre");
  EXPECT_EQ(r.champ, "genre");
  EXPECT_EQ(r.params, (json{{"de", "a"}, {"vers", "b"}}));
}

// Calls modifier directly, without going through regle first, so the rows describe the
// transformation alone. The same value can give different results by field, which is why champ is
// part of each case.
TEST(Modifier, TransformsEachRecipe) {
  struct Case {
    std::string recipe;
    std::string champ;
    std::string valeur;
    // Parameters may be incomplete here: "remplacer" without "vers" behaves as if it were empty,
    // so "aXaXa" with "X" removed becomes "aaa".
    json params;
    std::string expected;
  };
  // Mixes outer blanks, two no-break spaces and a line break. In a title the whole run around the
  // break collapses to one space, giving "Deep House Mix". In a comment the break survives and
  // blanks are reduced around it, giving "Deep House \n Mix".
  const std::string messy = "  Deep\u00a0\u00a0House \n Mix  ";
  // Several rows pin how far a recipe goes. "promo" removes at most one mention at each end, so
  // three copies leave the middle one. "numerotation" strips one number, so "01. 02. Intro" keeps
  // "02.", and "12 Intro" is untouched because no separator follows the number. "genre" compares
  // whole values after trimming and case folding, so "STRASSE" matches "straße" but "Deep House
  // Mix" does not match "deep house". "prefixe" and "suffixe" skip empty values and texts already
  // in place.
  const std::vector<Case> cases = {
      {"espaces", "title", messy, json::object(), "Deep House Mix"},
      {"espaces", "comment", messy, json::object(), "Deep House \n Mix"},
      {"espaces", "comment", "\n a\t\u2028b \r", json::object(), "\n a b \r"},
      {"espaces", "genre", "", json::object(), ""},
      {"casse", "title", "l'été 3rd o'neil DJ-mix ÉCOLE", {{"mode", "titre"}}, "L'Été 3Rd O'Neil Dj-Mix École"},
      {"casse", "title", "straße", {{"mode", "majuscules"}}, "STRASSE"},
      {"casse", "title", "ΟΔΟΣ ΣΑΣ", {{"mode", "minuscules"}}, "οδος σας"},
      {"casse", "comment", "ǆungla ﬁne", {{"mode", "titre"}}, "ǅungla Fine"},
      {"numerotation", "title", "07 - Intro", json::object(), "Intro"},
      {"numerotation", "title", "A1. Intro", json::object(), "Intro"},
      {"numerotation", "title", "12 Intro", json::object(), "12 Intro"},
      {"numerotation", "title", "01. 02. Intro", json::object(), "02. Intro"},
      {"nettoyage", "title", "Song [Free Download] www.x.com", json::object(), "Song"},
      {"nettoyage", "artist", "Kai_Lind", json::object(), "Kai Lind"},
      {"nettoyage", "comment", "Out now on Label", json::object(), ""},
      {"nettoyage", "comment", "  Great tune ", json::object(), "Great tune"},
      {"promo", "title", "Free Download Song Free Download", {{"texte", "Free Download"}}, "Song"},
      {"promo", "title", "free download Song", {{"texte", "Free Download"}}, "free download Song"},
      {"promo", "title", "Free Download", {{"texte", "Free Download"}}, ""},
      {"promo", "title", "Free Download Free Download Free Download", {{"texte", "Free Download"}}, "Free Download"},
      {"genre", "genre", " DEEP HOUSE ", {{"de", "deep house"}, {"vers", " Deep House "}}, "Deep House"},
      {"genre", "genre", "Deep House Mix", {{"de", "deep house"}, {"vers", " Deep House "}}, "Deep House Mix"},
      {"genre", "genre", "STRASSE", {{"de", "straße"}, {"vers", "Rue"}}, "Rue"},
      {"genre", "genre", "  ", {{"de", " "}, {"vers", "Inconnu"}}, "Inconnu"},
      {"prefixe", "title", "", {{"texte", "DJ "}}, ""},
      {"prefixe", "title", "DJ Mix", {{"texte", "DJ "}}, "DJ Mix"},
      {"prefixe", "title", "Mix", {{"texte", "DJ "}}, "DJ Mix"},
      {"suffixe", "title", "Mix", {{"texte", " (Edit)"}}, "Mix (Edit)"},
      {"suffixe", "title", "Mix (Edit)", {{"texte", " (Edit)"}}, "Mix (Edit)"},
      {"suffixe", "comment", "", {{"texte", "x"}}, ""},
      {"remplacer", "title", "aXaXa", {{"de", "X"}, {"vers", "--"}}, "a--a--a"},
      {"remplacer", "title", "aaaa", {{"de", "aa"}, {"vers", "b"}}, "bb"},
      {"remplacer", "title", "aXaXa", {{"de", "X"}}, "aaa"},
      {"remplacer", "title", "aXaXa", {{"de", "X"}, {"vers", ""}}, "aaa"},
      {"remplacer", "title", "aXa", {{"de", "x"}, {"vers", "y"}}, "aXa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipe + " " + c.valeur);
    EXPECT_EQ(recettes::modifier(c.recipe, c.champ, c.valeur, c.params), c.expected);
  }
}

// Full mappings can change the length of a text, so a conversion done one character at a time
// would fail these rows: "ß" becomes "SS" in upper case but "Ss" in title case, and "İ" lowers to
// "i" followed by a combining dot.
TEST(Casse, UsesFullUnicodeMappings) {
  struct Case {
    std::string input;
    std::string upper;
    std::string lower;
    std::string title;
  };
  // Lowering a capital sigma depends on its neighbours. In "ΣΑΣ." the last one ends a word and
  // becomes "ς", even with a full stop after it, while a lone "Σ" has no letter before it and
  // becomes "σ".
  const std::vector<Case> cases = {
      {"ß", "SS", "ß", "Ss"},
      {"ﬃ", "FFI", "ﬃ", "Ffi"},
      {"İstanbul", "İSTANBUL", "i\u0307stanbul", "İstanbul"},
      {"ΣΑΣ.", "ΣΑΣ.", "σας.", "Σας."},
      {"Σ", "Σ", "σ", "Σ"},
      {"ŉ", "ʼN", "ŉ", "ʼN"},
      {"hello WORLD-wide", "HELLO WORLD-WIDE", "hello world-wide", "Hello World-Wide"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(recettes::upper_case(c.input), c.upper);
    EXPECT_EQ(recettes::lower_case(c.input), c.lower);
    // Title case also lowers the rest of each word and restarts after a hyphen: "WORLD-wide" gives
    // "World-Wide".
    EXPECT_EQ(recettes::titre(c.input), c.title);
  }
}

// Builds three tracks and three nodes, each node covering one outcome: "p1" repeats a track, "f1"
// carries the true flag and is refused as a playlist even though it has an entry, and "p2" has no
// entries at all and resolves to an empty list.
recettes::Catalogue small_catalogue() {
  recettes::Catalogue cat;
  for (const char* id : {"a", "b", "c"}) cat.tracks.insert_or_assign(id, tessera::manage::CatalogTrack{.id = id, .title = id});
  cat.nodes = {{"p1", false}, {"f1", true}, {"p2", false}};
  cat.entries["p1"] = {"c", "a", "c"};
  cat.entries["f1"] = {"b"};
  return cat;
}

// The presence of a key decides the scope, not its value: {"collection": null} is answered with
// the collection message rather than the ambiguous one. Repeated tracks are dropped and the first
// position is kept, so "p1" with c, a, c gives c, a.
TEST(Selection, ResolvesExactlyOneScope) {
  struct Case {
    std::string body;
    std::vector<std::string> expected;
    std::string error;
  };
  const std::string ambiguous = "Choisis la sélection, une playlist ou toute la collection.";
  const std::string indisponible = "La sélection comporte un morceau indisponible. Actualise la collection.";
  const std::vector<Case> cases = {
      {R"({"pistes": ["a", "b", "a"]})", {"a", "b"}, ""},
      {R"({"pistes": []})", {}, ""},
      {R"({"pistes": ["a", 1]})", {}, indisponible},
      {R"({"pistes": ["a", "z"]})", {}, indisponible},
      {R"({"pistes": "a"})", {}, indisponible},
      {R"({"playlist": "p1"})", {"c", "a"}, ""},
      {R"({"playlist": "p2"})", {}, ""},
      {R"({"playlist": "f1"})", {}, "Cette playlist est indisponible."},
      {R"({"playlist": "zz"})", {}, "Cette playlist est indisponible."},
      {R"({"playlist": 1})", {}, "Cette playlist est indisponible."},
      {R"({"collection": true})", {"a", "b", "c"}, ""},
      {R"({"collection": 1})", {}, "Choisis la collection à parcourir."},
      {R"({"collection": "true"})", {}, "Choisis la collection à parcourir."},
      {R"({"collection": null})", {}, "Choisis la collection à parcourir."},
      {R"({"pistes": ["a"], "collection": true})", {}, ambiguous},
      {R"({})", {}, ambiguous},
  };
  const auto cat = small_catalogue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Declared outside the lambda so that it stays empty when selection throws before the
    // assignment. That is why the refused rows expect an empty list next to their message.
    std::vector<std::string> got;
    EXPECT_EQ(invalid_value_of([&] { got = recettes::selection(json::parse(c.body), cat); }), c.error);
    EXPECT_EQ(got, c.expected);
  }
  json many = {{"pistes", json::array()}};
  // Fills the list with 100001 copies of one valid track. The refusal therefore comes from the
  // number of entries sent, counted before duplicates are dropped, since a single distinct track
  // remains.
  for (int i = 0; i < 100001; ++i) many["pistes"].push_back("a");
  EXPECT_EQ(invalid_value_of([&] { recettes::selection(many, cat); }), indisponible);
  // Removing one entry leaves exactly 100000, the largest size accepted, and the result then
  // collapses to one track.
  many["pistes"].erase(many["pistes"].size() - 1);
  EXPECT_EQ(recettes::selection(many, cat), std::vector<std::string>{"a"});
}

// The media type is compared without regard to case, parameters such as charset are ignored, and a
// "+json" suffix is accepted. Valid JSON that is not an object, such as a list or null, is refused
// with the same message as broken text.
TEST(ReadRequest, ReadsOnlyJsonObjects) {
  struct Case {
    std::string content_type;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"application/json", R"({"a": 1})", true},
      {"application/json; charset=utf-8", R"({"a": 1})", true},
      {"Application/JSON", R"({"a": 1})", true},
      {"application/vnd.api+json", R"({"a": 1})", true},
      {"text/plain", R"({"a": 1})", false},
      {"", R"({"a": 1})", false},
      {"application/json", R"([1])", false},
      {"application/json", "", false},
      {"application/json", "{bad", false},
      {"application/json", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    const std::string err = invalid_value_of([&] { recettes::read_request(c.content_type, c.body); });
    EXPECT_EQ(err, c.ok ? "" : "La demande de correction est illisible.");
  }
  // Both long numbers lie outside the 64-bit integer range, where the JSON library's own parser
  // falls back to floating point. The reader must still deliver them as integers, while 2.0 and
  // 1e2 stay floating point although their values are whole.
  const auto big =
      recettes::read_request("application/json", R"({"i": [99999999999999999999, -99999999999999999999, 2.0, 1e2]})");
  EXPECT_TRUE(big["i"][0].is_number_integer());
  EXPECT_TRUE(big["i"][1].is_number_integer());
  // Checks the sign alone, so the exact value given to an out-of-range number is left open.
  EXPECT_LT(big["i"][1].get<std::int64_t>(), 0);
  EXPECT_TRUE(big["i"][2].is_number_float());
  EXPECT_TRUE(big["i"][3].is_number_float());
}

TEST(Catalogue, ListsTheNineRecipesInOrder) {
  // The argument comes back as "limite", whereas the confirmation threshold is 20 here without
  // being passed in.
  const auto cat = recettes::catalogue_json(200);
  EXPECT_EQ(cat["limite"], 200);
  EXPECT_EQ(cat["seuil_confirmation"], 20);
  std::vector<std::string> ids;
  for (const auto& r : cat["recettes"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"espaces", "casse", "numerotation", "promo", "genre", "prefixe", "suffixe",
                                           "remplacer", "nettoyage"}));
  // An ordered_json comparison also takes the order of members into account, so swapping "nom" and
  // "champs" would fail even with equal values.
  EXPECT_EQ(cat["recettes"][4], (nlohmann::ordered_json{
                                    {"id", "genre"},
                                    {"nom", "Regrouper deux libellés de genre"},
                                    {"champs", {"genre"}},
                                    {"parametres",
                                     {{{"id", "de"}, {"nom", "Genre actuel"}, {"requis", true}},
                                      {{"id", "vers"}, {"nom", "Genre retenu"}, {"requis", true}}}}}));
  // Index 7 is "remplacer", and its second parameter is optional, in line with the request without
  // "vers" that regle accepts.
  EXPECT_EQ(cat["recettes"][7]["parametres"][1]["requis"], false);
  EXPECT_EQ(cat["recettes"][8]["champs"], (nlohmann::ordered_json{"title", "artist", "comment"}));
}

}  // namespace
