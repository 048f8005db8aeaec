// The insertion-ordered map behind the collection model: its walk order, its lookups of
// present, repeated and missing keys, and its copies, across the growth of its index.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"

namespace {

using base::OrderedMap;
using Entries = std::vector<std::pair<std::string, int>>;

Entries walk(const base::OrderedMap<int>& map) { return Entries(map.begin(), map.end()); }

// The ways an entry goes in, as a caller writes them.
enum class Op { kInsertOrAssign, kEmplace, kSubscript };

void apply(base::OrderedMap<int>& map, Op op, const std::string& key, int value) {
  switch (op) {
    case Op::kInsertOrAssign: map.insert_or_assign(key, value); break;
    case Op::kEmplace: map.emplace(key, value); break;
    case Op::kSubscript: map[key] += value; break;
  }
}

TEST(OrderedMap, WalksFirstInsertionOrderWithEachWriteRule) {
  struct Case {
    const char* name;
    Op op;
    std::vector<std::pair<std::string, int>> writes;
    Entries expected;
  };
  const std::vector<Case> cases{
      {"a repeated key keeps its first place and takes the last value",
       Op::kInsertOrAssign,
       {{"20", 1}, {"3", 2}, {"20", 3}, {"", 4}, {"3", 5}},
       {{"20", 3}, {"3", 5}, {"", 4}}},
      {"a repeated key changes nothing", Op::kEmplace, {{"b", 1}, {"a", 2}, {"b", 3}}, {{"b", 1}, {"a", 2}}},
      {"a repeated key adds to its own value",
       Op::kSubscript,
       {{"x", 1}, {"y", 10}, {"x", 100}, {std::string("x\0y", 3), 7}},
       {{"x", 101}, {"y", 10}, {std::string("x\0y", 3), 7}}},
  };
  for (const auto& c : cases) {
    base::OrderedMap<int> map;
    for (const auto& [key, value] : c.writes) apply(map, c.op, key, value);
    EXPECT_EQ(walk(map), c.expected) << c.name;
    EXPECT_EQ(map.size(), c.expected.size()) << c.name;
  }
}

TEST(OrderedMap, EmplaceTellsWhetherItInserted) {
  base::OrderedMap<int> map;
  EXPECT_TRUE(map.emplace("1", 1));
  EXPECT_FALSE(map.emplace("1", 2));
  EXPECT_EQ(map.at("1"), 1);
}

TEST(OrderedMap, LookupsOfPresentAndMissingKeys) {
  base::OrderedMap<int> map;
  // Keys that are prefixes of each other, an empty key, a key with a zero byte.
  const Entries present{{"1", 1}, {"10", 2}, {"100", 3}, {"", 4}, {std::string("1\0", 2), 5}, {"é", 6}};
  for (const auto& [key, value] : present) map.insert_or_assign(key, value);
  for (const auto& [key, value] : present) {
    ASSERT_NE(map.find(key), nullptr) << key;
    EXPECT_EQ(*map.find(key), value) << key;
    EXPECT_TRUE(map.contains(key)) << key;
    EXPECT_EQ(map.at(key), value) << key;
  }
  for (const std::string missing : {"2", "1000", "01", " ", "e", "10 "}) {
    EXPECT_EQ(map.find(missing), nullptr) << missing;
    EXPECT_FALSE(map.contains(missing)) << missing;
    EXPECT_THROW(static_cast<void>(map.at(missing)), std::out_of_range) << missing;
  }
  const base::OrderedMap<int> none;
  EXPECT_EQ(none.find("1"), nullptr);
  EXPECT_FALSE(none.contains(""));
}

// Enough keys that the index grows many times and that some of them share the part of
// their hash the index keeps: every key must still find its own entry, in order.
TEST(OrderedMap, ManyKeysFindTheirOwnEntryAcrossGrowth) {
  constexpr int kKeys = 300000;
  for (const bool reserved : {false, true}) {
    base::OrderedMap<int> map;
    if (reserved) map.reserve(kKeys);
    // Inserted from the largest, so that walk order differs from any sorted order.
    for (int i = kKeys - 1; i >= 0; --i) map.insert_or_assign(std::to_string(i), i);
    ASSERT_EQ(map.size(), static_cast<std::size_t>(kKeys));
    int expected = kKeys - 1;
    bool in_order = true;
    for (const auto& [key, value] : map) in_order = in_order && value == expected-- && key == std::to_string(value);
    EXPECT_TRUE(in_order) << "reserved " << reserved;
    int wrong = 0;
    for (int i = 0; i < kKeys; ++i) {
      const int* v = map.find(std::to_string(i));
      if (v == nullptr || *v != i) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "reserved " << reserved;
    EXPECT_EQ(map.find(std::to_string(kKeys)), nullptr);
    EXPECT_EQ(map.find("-1"), nullptr);
  }
}

TEST(OrderedMap, EntriesKeepTheirAddressWhileOthersAreAdded) {
  base::OrderedMap<std::string> map;
  std::string& first = map["first"];
  first = "kept";
  for (int i = 0; i < 5000; ++i) map.insert_or_assign("k" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(&first, map.find("first"));
  EXPECT_EQ(first, "kept");
}

TEST(OrderedMap, CopiesAndMovesAreIndependentAndSearchable) {
  base::OrderedMap<int> original;
  for (int i = 0; i < 100; ++i) original.insert_or_assign("k" + std::to_string(i), i);

  base::OrderedMap<int> copy(original);
  copy.insert_or_assign("k5", -5);
  copy.insert_or_assign("new", 1000);
  EXPECT_EQ(original.at("k5"), 5);
  EXPECT_FALSE(original.contains("new"));
  EXPECT_EQ(copy.at("k5"), -5);
  EXPECT_EQ(copy.at("k99"), 99);
  EXPECT_EQ(walk(copy).back(), (std::pair<std::string, int>{"new", 1000}));

  base::OrderedMap<int> assigned;
  assigned.insert_or_assign("gone", 1);
  assigned = original;
  EXPECT_FALSE(assigned.contains("gone"));
  EXPECT_EQ(assigned.at("k42"), 42);
  EXPECT_TRUE(assigned == original);
  EXPECT_FALSE(copy == original);

  base::OrderedMap<int> moved(std::move(assigned));
  EXPECT_EQ(moved.at("k7"), 7);
  EXPECT_EQ(walk(moved), walk(original));
  moved.insert_or_assign("after", 2);
  EXPECT_EQ(moved.at("after"), 2);
  EXPECT_FALSE(original.contains("after"));
}

}  // namespace

namespace {

// A record that carries its own key, as the catalogue's tracks do.
struct Keyed {
  std::string id;
  std::string title;
  bool operator==(const Keyed&) const = default;
};

}  // namespace

// `insert_or_assign(record.id, std::move(record))`: the key is read before the record is
// moved, on insertion and on replacement alike, and emplace leaves a record it refuses as
// it was. A long key, so that the moved-from string is surely emptied.
TEST(OrderedMap, KeyInsideTheMovedValueIsReadBeforeTheMove) {
  const std::string long_id = "track-0000000000000000000000000001";
  struct Case {
    const char* name;
    bool replace;  // the key is present already
    Op op;
  };
  for (const Case c : {Case{"insertion", false, Op::kInsertOrAssign}, Case{"replacement", true, Op::kInsertOrAssign},
                       Case{"emplace", false, Op::kEmplace}}) {
    base::OrderedMap<Keyed> map;
    if (c.replace) map.insert_or_assign(long_id, Keyed{long_id, "old"});
    Keyed record{long_id, "new"};
    if (c.op == Op::kEmplace) {
      EXPECT_TRUE(map.emplace(record.id, std::move(record))) << c.name;
    } else {
      map.insert_or_assign(record.id, std::move(record));
    }
    EXPECT_EQ(map.size(), 1u) << c.name;
    ASSERT_NE(map.find(long_id), nullptr) << c.name;
    EXPECT_EQ(*map.find(long_id), (Keyed{long_id, "new"})) << c.name;
    EXPECT_EQ(map.find(""), nullptr) << c.name;
  }
  base::OrderedMap<Keyed> map;
  map.insert_or_assign(long_id, Keyed{long_id, "kept"});
  Keyed refused{long_id, "refused"};
  EXPECT_FALSE(map.emplace(refused.id, std::move(refused)));
  EXPECT_EQ(refused, (Keyed{long_id, "refused"}));  // NOLINT(bugprone-use-after-move): a refusal takes nothing
  EXPECT_EQ(map.find(long_id)->title, "kept");
}
