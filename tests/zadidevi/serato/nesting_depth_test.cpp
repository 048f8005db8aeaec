// How deep the Serato file reader follows records within records: up to the shared
// nesting bound, and a format fault beyond it instead of a stack overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/nesting.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/serato/binfile.hpp"

namespace zadidevi::serato {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

constexpr std::size_t kBound = base::nesting::kMaxDepth;

std::string be32(std::size_t v) {
  return {static_cast<char>(v >> 24 & 0xFF), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
          static_cast<char>(v & 0xFF)};
}
std::string u16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {'\0', c};
  return out;
}
std::string raw(const std::string& tag, const std::string& value) { return tag + be32(value.size()) + value; }

// A database image whose first track record holds `levels` records one inside the other,
// the innermost holding the text field "deep". Headers are written outside in, so that a
// deep image costs no more than its size.
std::string nested_image(std::size_t levels) {
  const std::string inner = raw("tsng", u16("deep"));
  std::string image = raw("vrsn", u16(DATABASE_VERSION));
  image.reserve(image.size() + levels * 8 + inner.size());
  for (std::size_t level = 0; level < levels; ++level) image += "otrk" + be32((levels - 1 - level) * 8 + inner.size());
  return image + inner;
}

TEST(SeratoNestingDepth, RecordsAreReadUpToTheBoundAndRefusedBeyond) {
  TempDir dir;
  const struct {
    std::size_t levels;
    bool read;
  } cases[] = {{1, true}, {kBound - 1, true}, {kBound, true}, {kBound + 1, false}, {100'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    const auto file = dir / "database V2";
    write_file(file, nested_image(c.levels));
    if (c.read) {
      const std::vector<Field> fields = read_database(file);
      ASSERT_EQ(fields.size(), 2u);
      const Field* field = &fields[1];
      for (std::size_t level = 1; level < c.levels; ++level) {
        const auto* children = as_record(&field->value);
        ASSERT_TRUE(children != nullptr && children->size() == 1) << level;
        field = &(*children)[0];
      }
      EXPECT_EQ(field->tag, "otrk");
      const auto* text = as_text(field->get("tsng"));
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(*text, "deep");
    } else {
      try {
        read_database(file);
        ADD_FAILURE() << "read";
      } catch (const SeratoFormatError& e) {
        EXPECT_EQ(std::string(e.what()), "database V2: records nest deeper than 512 levels");
      }
    }
  }
}

}  // namespace
}  // namespace zadidevi::serato
