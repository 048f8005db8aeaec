// The one reading of a text member of a JSON record that the domains and routes share.
#include "base/jsontext.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <utility>

namespace {

TEST(JsonTextMember, ATextMemberOrTheEmptyText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"k": "Clé"})", "Clé"}, {R"({"k": ""})", ""},     {R"({"k": null})", ""},
      {R"({"k": 5})", ""},        {R"({"k": ["a"]})", ""},  {R"({"other": "a"})", ""},
      {R"(["k"])", ""},           {R"("k")", ""},           {"null", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base::jsontext::text_member(nlohmann::json::parse(text), "k"), expected) << text;
    EXPECT_EQ(base::jsontext::text_member(nlohmann::ordered_json::parse(text), "k"), expected) << text;
  }
}

}  // namespace
