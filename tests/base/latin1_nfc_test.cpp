// Texts of code points up to U+00FF (French accents) are their own NFC and skip utf8proc:
// each of those code points, alone and between others, gives what utf8proc gives; a
// combining mark, a code point past U+00FF or a broken sequence still goes through it.
#include <gtest/gtest.h>

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace {

// utf8proc's own NFC, the oracle.
std::string composed(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return n < 0 ? std::string("<error>") : std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

TEST(Latin1Nfc, EveryCodePointUpToFfIsItsOwnComposedForm) {
  for (char32_t cp = 0x80; cp <= 0xff; ++cp) {
    const std::string one = base::text::to_utf8(cp);
    for (const std::string& s : {one, "e" + one + "E", one + one}) {
      EXPECT_EQ(base::text::nfc(s), composed(s)) << static_cast<unsigned>(cp);
      EXPECT_EQ(base::text::nfc(s), s) << static_cast<unsigned>(cp);
    }
  }
}

TEST(Latin1Nfc, OtherTextsStillGoThroughUtf8proc) {
  const std::vector<std::string> cases = {
      "Cafe\xcc\x81",          // e and a combining acute: "Café"
      "Caf\xc3\xa9\xcc\x81",   // é then a combining acute: kept apart
      "A\xcc\x8a" "b",         // A and a combining ring: "Åb"
      "R\xc3\xaave \xe2\x80\x93 Nuit",  // an en dash past U+00FF
      "\xc3\xa9\xc5\x8d",      // é then ō
      "\xe1\x84\x80\xe1\x85\xa1",  // a Hangul syllable in two jamo
  };
  for (const auto& s : cases) EXPECT_EQ(base::text::nfc(s), composed(s)) << s;
  EXPECT_EQ(base::text::nfc("Cafe\xcc\x81"), "Caf\xc3\xa9");
  // Broken sequences are made whole as before (not given back as they came): a lead byte without its second byte, at the
  // end or before an ASCII one, and the overlong lead bytes C0 and C1.
  for (const std::string s : {"Caf\xc3", "Caf\xc3(", "\xc0\xaf", "\xc1\xbf", "\xc2\xc3\xa9"}) {
    EXPECT_NE(base::text::nfc(s), s) << s;
  }
}

}  // namespace
