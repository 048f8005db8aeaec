// The one reading of a text member of a JSON record that the domains and routes share.
#include "base/jsontext.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <utility>

namespace {

// Only a string member gives its text. Null, a number, an array, a missing key and a record that
// is not an object all give the empty text without throwing.
TEST(JsonTextMember, ATextMemberOrTheEmptyText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"k": "Clé"})", "Clé"}, {R"({"k": ""})", ""},     {R"({"k": null})", ""},
      {R"({"k": 5})", ""},        {R"({"k": ["a"]})", ""},  {R"({"other": "a"})", ""},
      {R"(["k"])", ""},           {R"("k")", ""},           {"null", ""},
  };
  for (const auto& [text, expected] : cases) {
    // The function is called with both JSON types, so it has to work for sorted and
    // insertion-ordered records alike.
    EXPECT_EQ(base::jsontext::text_member(nlohmann::json::parse(text), "k"), expected) << text;
    EXPECT_EQ(base::jsontext::text_member(nlohmann::ordered_json::parse(text), "k"), expected) << text;
  }
}

TEST(JsonTextOrJson, ATextAsItIsAnythingElseAsCompactJson) {
  // The string "5" and the number 5 both come out as 5, so the result does not tell which one it
  // was. A number keeps its form, 1.0 staying 1.0, and an object in plain json comes out with its
  // keys sorted.
  const std::pair<const char*, const char*> cases[] = {
      {R"("Clé")", "Clé"},  {R"("")", ""},         {R"("5")", "5"},       {"5", "5"},
      {"-2.5", "-2.5"},     {"1.0", "1.0"},        {"true", "true"},      {"false", "false"},
      {"null", "null"},     {"[1, \"a\"]", "[1,\"a\"]"}, {R"({"b": 1, "a": "é"})", R"({"a":"é","b":1})"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base::jsontext::text_or_json(nlohmann::json::parse(text)), expected) << text;
  }
  // Ordered values keep their members' order.
  EXPECT_EQ(base::jsontext::text_or_json(nlohmann::ordered_json::parse(R"({"b": 1, "a": 2})")), R"({"b":1,"a":2})");
}

}  // namespace
