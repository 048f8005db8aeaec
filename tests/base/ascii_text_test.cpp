// Plain ASCII texts take a short way through the normal forms, case folding and lowering:
// every ASCII code point, alone and among others, gives what utf8proc itself gives, and a
// text with one non-ASCII code point still goes through utf8proc; stripping in place is kept
// to plain ASCII.
#include <gtest/gtest.h>

#include <utf8proc.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace {

namespace text = base::text;

// utf8proc's own answer, the oracle.
std::string mapped(const std::string& s, int options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &out,
                                          static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return n < 0 ? std::string("<error>") : std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}
std::string lowered(const std::string& s) {
  std::string out;
  for (const char c : s) out += static_cast<char>(utf8proc_tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Form {
  const char* name;
  std::function<std::string(std::string_view)> ours;
  std::function<std::string(const std::string&)> oracle;
};

TEST(AsciiText, EveryFormEqualsUtf8proc) {
  const std::vector<Form> forms = {
      {"nfc", base::text::nfc, [](const std::string& s) { return mapped(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }},
      {"nfd", base::text::nfd, [](const std::string& s) { return mapped(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE); }},
      {"nfkc", base::text::nfkc,
       [](const std::string& s) { return mapped(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT); }},
      {"nfkd", base::text::nfkd,
       [](const std::string& s) { return mapped(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT); }},
      {"casefold", base::text::casefold, [](const std::string& s) { return mapped(s, UTF8PROC_CASEFOLD); }},
      {"lower", base::text::lower, lowered},
  };
  std::string every;
  for (int c = 1; c < 0x80; ++c) every += static_cast<char>(c);
  std::vector<std::string> texts{"", "Daft Punk - One More Time (Extended Mix)", "@[`{ AZaz09 _-", every};
  for (int c = 1; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));
  for (const Form& form : forms) {
    for (const auto& s : texts) EXPECT_EQ(form.ours(s), form.oracle(s)) << form.name << " of \"" << s << "\"";
  }
}

TEST(AsciiText, ANonAsciiCodePointTakesTheWholeWay) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> form;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"nfd splits an accent", base::text::nfd, "Cafe\xcc\x81 CAF\xc3\x89", "Cafe\xcc\x81 CAFE\xcc\x81"},
      {"nfkd splits a ligature", base::text::nfkd, "\xef\xac\x81n AB", "fin AB"},
      {"nfc joins an accent", base::text::nfc, "Cafe\xcc\x81", "Caf\xc3\xa9"},
      {"casefold folds sharp s", base::text::casefold, "STRA\xc3\x9f" "E", "strasse"},
      {"lower lowers beyond ASCII", base::text::lower, "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.form(c.input), c.expected) << c.name;
}

// Stripping finds the ends of plain ASCII in place; a text with any other byte, even a
// stray one that is no code point, is read as code points, the stray byte as U+FFFD.
TEST(AsciiText, StrippingInPlaceIsForPlainAsciiOnly) {
  EXPECT_EQ(base::text::strip("  Plain Name \t"), "Plain Name");
  EXPECT_EQ(base::text::strip_chars("-- Name --", U" -"), "Name");
  EXPECT_EQ(base::text::strip(" \x80 "), "\xef\xbf\xbd");
  EXPECT_EQ(base::text::strip(" \x7f "), "\x7f");
}

}  // namespace
