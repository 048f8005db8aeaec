// The values a request gives, compared as the track field edits compare them: numbers by
// value whatever their kind, a truth value never a number, absent as null, a cell as the
// journal writes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessera/rbops/rbops_internal.hpp"

namespace {

namespace rbops = tessera::rbops;
namespace sql = base::sql;
using rbops::Given;

TEST(SameGiven, ComparesAsJsonValuesDo) {
  struct Case {
    std::string name;
    Given a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"an integer and the same real", std::int64_t{2020}, 2020.0, true},
      {"an integer and a real between", std::int64_t{2020}, 2020.5, false},
      {"an integer and its text", std::int64_t{3}, std::string("3"), false},
      {"a truth value and 1", true, std::int64_t{1}, false},
      {"absent and null", rbops::Absent{}, nullptr, true},
      {"null and the empty text", nullptr, std::string(), false},
      {"an unsigned integer and a signed one in the signed range", std::uint64_t{7}, std::int64_t{7}, true},
      {"two texts", std::string("Un"), std::string("Un"), true},
      {"texts differing by case", std::string("Un"), std::string("un"), false},
      {"two arrays of the same text", rbops::Composite{"[1]"}, rbops::Composite{"[1]"}, true},
      {"an array and its text", rbops::Composite{"[1]"}, std::string("[1]"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rbops::same_given(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(rbops::same_given(c.b, c.a), c.same) << c.name << " (other way round)";
  }
}

TEST(GivenOf, ACellAsTheJournalWritesIt) {
  EXPECT_EQ(rbops::given_of(base::sql::Value(base::sql::Null{})), Given(nullptr));
  EXPECT_EQ(rbops::given_of(base::sql::Value(std::int64_t{5})), Given(std::int64_t{5}));
  EXPECT_EQ(rbops::given_of(base::sql::Value(2.5)), Given(2.5));
  EXPECT_EQ(rbops::given_of(base::sql::Value(std::string("5"))), Given(std::string("5")));
  EXPECT_EQ(rbops::given_of(base::sql::Value(base::sql::Blob{0x0a, 0xff})), Given(rbops::Composite{R"({"blob_hex":"0aff"})"}));
}

// A colour given as a number or a real is compared in its JSON text.
TEST(Shown, AColourOfAnotherKindReadsAsItsJsonText) {
  struct Case {
    Given value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::int64_t{3}, "3"}, {3.0, "3.0"}, {1e15, "1e+15"}, {true, "true"}, {rbops::Composite{"[3]"}, "[3]"},
      {std::int64_t{0}, "0"}, {0.0, "0"}, {std::string("8"), "8"},
  };
  for (const auto& c : cases) EXPECT_EQ(rbops::shown("color", c.value), Given(c.shown)) << c.shown;
}

}  // namespace
