// The bounded reading of JSON text: nesting counted outside strings, parse refusing what
// is nested too deep as it refuses malformed text, and which content types are JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"

namespace {

namespace jsontext = base::jsontext;

// Gives balanced nested arrays, [[[]]] for 3 levels, so the depth asked for is exactly the depth
// of the text.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonDepth, NestingIsCountedOutsideStrings) {
  struct Case {
    std::string name, text;
    std::size_t max_depth;
    bool within;
  };
  // Depth is the largest number of brackets open at once. In the siblings case [[4]] inside the
  // outer array reaches 3, while [1] and [2] each close again before the next one opens. Closers
  // without an opener must not take the count below zero: after four of them, three openers would
  // otherwise end at -1 and pass a limit of 2.
  const std::vector<Case> cases{
      {"flat", R"({"a": 1, "b": [1, 2]})", 2, true},
      {"one too deep", R"({"a": {"b": [1]}})", 2, false},
      {"exactly the bound", arrays(512), 512, true},
      {"one past the bound", arrays(513), 512, false},
      {"far past the bound", arrays(75'000), 512, false},
      {"siblings do not add up", "[[1], [2], {\"a\": [3]}, [[4]]]", 3, true},
      {"brackets inside a string", "[\"[[[[{{{{\"]", 1, true},
      {"an escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
      {"an escaped backslash closes it", R"(["\\", [[1]]])", 2, false},
      {"unbalanced closers do not hide depth", "]]]]" + arrays(3), 2, false},
      {"empty", "", 0, true},
      {"a scalar", "42", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::jsontext::nesting_within(c.text, c.max_depth), c.within);
  }
}

TEST(JsonDepth, ParseRefusesTooDeepAsMalformed) {
  // The text at exactly 512 levels still parses; its outermost array holds one element, the next
  // array.
  EXPECT_EQ(base::jsontext::parse<nlohmann::json>(arrays(512)).size(), 1u);
  // The first key is still b, so going through the depth check does not cost ordered_json its
  // member order.
  EXPECT_EQ(base::jsontext::parse<nlohmann::ordered_json>(R"({"b": 1, "a": 2})").begin().key(), "b");
  // The last text starts with an object, so the limit has to count braces and square brackets
  // together.
  for (const std::string& text : {arrays(513), arrays(75'000), std::string("{\"a\": ") + arrays(600) + "}"}) {
    EXPECT_THROW((void)base::jsontext::parse<nlohmann::json>(text), nlohmann::json::parse_error);
    EXPECT_THROW((void)base::jsontext::parse<nlohmann::ordered_json>(text), nlohmann::json::exception);
    // With exceptions off, a refusal comes back as a discarded value, which the caller has to test
    // for before using it.
    EXPECT_TRUE(base::jsontext::parse<nlohmann::json>(text, /*allow_exceptions=*/false).is_discarded());
    EXPECT_TRUE(base::jsontext::parse<nlohmann::ordered_json>(text, /*allow_exceptions=*/false).is_discarded());
  }
  // Malformed text is still refused the usual way.
  EXPECT_THROW((void)base::jsontext::parse<nlohmann::json>("{oops"), nlohmann::json::parse_error);
  EXPECT_TRUE(base::jsontext::parse<nlohmann::json>("{oops", false).is_discarded());
}

TEST(JsonDepth, ParseObjectGivesOnlyAnObjectFromUtf8Text) {
  struct Case {
    std::string name, text;
    bool object;
  };
  // The byte 0xFF never occurs in UTF-8, so that text is refused although its JSON structure is
  // sound.
  const std::vector<Case> cases{
      {"object", R"({"a": 1})", true},
      {"empty object", "{}", true},
      {"array", "[1]", false},
      {"scalar", "3", false},
      {"malformed", R"({"a": )", false},
      {"empty", "", false},
      {"not UTF-8", "{\"a\": \"\xff\"}", false},
      {"too deep", "{\"a\": " + arrays(600) + "}", false},
  };
  for (const auto& c : cases) {
    // Text that cannot be read and text that holds another kind of value both give an empty
    // optional; no exception reaches the caller in these cases.
    const auto parsed = base::jsontext::parse_object<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(parsed.has_value(), c.object) << c.name;
    if (parsed) {
      EXPECT_EQ(*parsed, nlohmann::ordered_json::parse(c.text)) << c.name;
    }
  }
}

TEST(JsonDepth, JsonContentTypes) {
  struct Case {
    std::string type;
    bool json;
  };
  // The type is compared without regard to case or surrounding blanks, and only the part before
  // the semicolon counts, so text/plain with application/json as its parameter is not JSON. A
  // +json ending is accepted, but application/jsonp is not, so a matching start is not enough.
  const std::vector<Case> cases{
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"  Application/JSON ;charset=UTF-8", true},
      {"application/ld+json", true},
      {"text/plain", false},
      {"text/plain; application/json", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonp", false},
      {"json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::jsontext::is_json_content_type(c.type), c.json) << c.type;
}

}  // namespace
