// The occurrence order: numbering of repeated tracks and the fewest operations between
// two orders of one playlist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/edit_forms.hpp"
#include "tessera/rekordbox/occurrence.hpp"

namespace {

using tessera::occurrence::differences;
using tessera::occurrence::Key;
using tessera::occurrence::numeroter;

// Splits by byte, so each id is one ASCII letter: "ABA" becomes A, B, A, and an empty string gives
// an empty order.
std::vector<std::string> letters(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// "remove A1", "place A2@2", "add C1@2": one compact line per operation.
std::vector<std::string> compact(const std::vector<tessera::occurrence::Difference>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    std::string line = op.op + " " + op.track + std::to_string(op.occurrence);
    // A removal has no place in the new order and so gets no "@" part; an addition or a placement
    // carries one.
    if (op.position) line += "@" + std::to_string(*op.position);
    out.push_back(line);
  }
  return out;
}

TEST(Numeroter, RanksEachOccurrenceFromOne) {
  struct Case {
    std::string order;
    std::vector<Key> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"ABA", {{"A", 1}, {"B", 1}, {"A", 2}}},
      {"AAAB", {{"A", 1}, {"A", 2}, {"A", 3}, {"B", 1}}},
      {"ABC", {{"A", 1}, {"B", 1}, {"C", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(numeroter(letters(c.order)), c.expected) << c.order;
}

TEST(Differences, FewestOperationsBetweenTwoOrders) {
  struct Case {
    std::string before;
    std::string after;
    std::vector<std::string> expected;
  };
  // Positions count from 1 in the target order, and removals come before the rest, which follow by
  // rising position. In "ABA" to "AAB" the keys go from A1 B1 A2 to A1 A2 B1: A1 and B1 keep their
  // relative order, so moving A2 to 2 is enough. When several entries could stay, as in "ABCD" to
  // "DCBA", the table fixes which one does: A1.
  const std::vector<Case> cases = {
      {"ABC", "ABC", {}},
      {"", "", {}},
      {"", "ABC", {"add A1@1", "add B1@2", "add C1@3"}},
      {"ABC", "", {"remove A1", "remove B1", "remove C1"}},
      {"ABA", "AAB", {"place A2@2"}},
      {"ABC", "CAB", {"place C1@1"}},
      {"ABC", "BCA", {"place A1@3"}},
      {"ABCD", "DCBA", {"place D1@1", "place C1@2", "place B1@3"}},
      {"AB", "BC", {"remove A1", "add C1@2"}},
      {"ABAB", "BABA", {"place B1@1", "place B2@3"}},
      {"AAA", "A", {"remove A2", "remove A3"}},
      {"AX", "XAA", {"place X1@1", "add A2@3"}},
      {"ABA", "BAA", {"place B1@1"}},
      {"ABC", "AC", {"remove B1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(differences("42", letters(c.before), letters(c.after))), c.expected)
        << c.before << " -> " << c.after;
  }
}

TEST(Differences, RecordsCarryThePlaylistAndTheirKeysInOrder) {
  const auto ops = differences("1200", {"7", "8"}, {"8", "9"});
  ASSERT_EQ(ops.size(), 2u);
  // The dump is compared as text, so the key order counts. It is not alphabetical, so to_json has
  // to return a JSON type that keeps insertion order.
  EXPECT_EQ(api::edit_forms::to_json(ops[0]).dump(), R"({"op":"remove","playlist":"1200","track":"7","occurrence":1})");
  EXPECT_EQ(api::edit_forms::to_json(ops[1]).dump(),
            R"({"op":"add","playlist":"1200","track":"9","occurrence":1,"position":2})");
}

TEST(Differences, PlacementsAreTheLeastForLongOrders) {
  // A reversed order of n keeps one entry in place; a rotation by one keeps n - 1.
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) ids.push_back(std::to_string(i));
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  std::vector<std::string> rotated(ids.begin() + 1, ids.end());
  rotated.push_back(ids.front());
  EXPECT_EQ(differences("1", ids, reversed).size(), 499u);
  const auto rotation = differences("1", ids, rotated);
  ASSERT_EQ(rotation.size(), 1u);
  // The ids are all distinct, so every occurrence is 1 and "01" reads as track 0, occurrence 1. It
  // moves from first to last, position 500, while the other 499 stay.
  EXPECT_EQ(compact(rotation), std::vector<std::string>{"place 01@500"});
}

}  // namespace
