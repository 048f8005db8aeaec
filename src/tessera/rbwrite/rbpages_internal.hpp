// The page map shared by the sources of rbpages: what each page of a database file is
// (b-tree page, overflow page, free page), read from the interior pages alone, and the
// SQLite file format facts it reads (the health checks of rbsound read some too). Internal
// to tessera/rbwrite.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "tessera/rbwrite/rbdiff.hpp"

namespace tessera::rbpages::detail {

using rbdiff::RowidRange;

// The SQLite file format: the database header on page 1, the b-tree page headers, and the
// freelist trunk pages. Big-endian throughout.
constexpr std::size_t kDatabaseHeaderSize = 100;
constexpr std::size_t kPageSizeAt = 16;       // 2 bytes; 1 means 65536
constexpr std::size_t kWriteVersionAt = 18;   // 1 byte each, 2 for a write-ahead log, 1 without
constexpr std::size_t kReadVersionAt = 19;
constexpr std::uint8_t kLegacyVersion = 1;
constexpr std::size_t kReservedAt = 20;       // 1 byte: the bytes kept at each page's end
constexpr std::size_t kFreelistTrunkAt = 32;  // 4 bytes
constexpr std::size_t kFreelistCountAt = 36;  // 4 bytes: trunk and leaf pages together
constexpr std::size_t kLargestRootAt = 52;    // 4 bytes, not 0 when the file keeps pointer maps
constexpr std::size_t kIncrementalAt = 64;    // 4 bytes, not 0 for incremental vacuum
constexpr std::uint64_t kLockBytePageAt = 0x40000000;  // the page at this offset belongs to no b-tree
constexpr std::uint8_t kIndexInterior = 0x02;
constexpr std::uint8_t kTableInterior = 0x05;
constexpr std::uint8_t kIndexLeaf = 0x0a;
constexpr std::uint8_t kTableLeaf = 0x0d;
constexpr std::size_t kCellCountAt = 3;   // 2 bytes, in the b-tree page header
constexpr std::size_t kRightChildAt = 8;  // 4 bytes, interior pages only
constexpr std::size_t kInteriorHeaderSize = 12;
constexpr std::size_t kLeafHeaderSize = 8;

// The structure did not parse as expected: the caller compares everything instead.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline std::uint32_t be16(const base::sql::Blob& page, std::size_t at) {
  if (at + 2 > page.size()) throw Unreadable("short page");
  return static_cast<std::uint32_t>(page[at] << 8 | page[at + 1]);
}
inline std::uint32_t be32(const base::sql::Blob& page, std::size_t at) {
  if (at + 4 > page.size()) throw Unreadable("short page");
  return static_cast<std::uint32_t>(page[at]) << 24 | static_cast<std::uint32_t>(page[at + 1]) << 16 |
         static_cast<std::uint32_t>(page[at + 2]) << 8 | static_cast<std::uint32_t>(page[at + 3]);
}
// SQLite's variable-length integer at `at`; moves `at` past it.
inline std::int64_t varint(const base::sql::Blob& page, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= page.size()) throw Unreadable("short varint");
    const std::uint8_t byte = page[at++];
    if (i == 8) return static_cast<std::int64_t>(value << 8 | byte);
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) break;
  }
  return static_cast<std::int64_t>(value);
}

enum class Role : std::uint8_t { kUnknown, kInterior, kLeaf, kFree, kOverflow };
struct PageRole {
  Role role = Role::kUnknown;
  int tree = -1;           // index into Map::trees for b-tree and overflow pages
  std::uint32_t cell = 0;  // overflow pages: the b-tree page whose cell the chain continues
  std::uint32_t parent = 0;  // b-tree pages: the interior page that points at it (0 for a root)
};
struct Leaf {
  std::uint32_t page;
  RowidRange rows;
};
struct Tree {
  std::string name;
  bool rows = false;  // a table b-tree (rowid keys), not an index
  std::vector<Leaf> leaves;
  std::uint32_t root = 0;
};

// What each page of one file is, as far as the interior pages tell.
class Map {
 public:
  explicit Map(base::sql::Database& connection)
      : read_(connection.prepare("SELECT data FROM sqlite_dbpage WHERE pgno = ?1")) {
    const auto count = connection.scalar("PRAGMA page_count");
    if (!count || !std::holds_alternative<std::int64_t>(*count)) throw Unreadable("page count");
    const auto pages = std::get<std::int64_t>(*count);
    if (pages < 1 || pages > INT32_MAX) throw Unreadable("page count");
    roles_.assign(static_cast<std::size_t>(pages) + 1, PageRole{});
    const base::sql::Blob first = page(1);
    std::uint32_t size = be16(first, kPageSizeAt);
    if (size == 1) size = 65536;
    if (size != first.size() || first.size() <= kDatabaseHeaderSize) throw Unreadable("page size");
    usable_ = size - first.at(kReservedAt);
    free_recorded_ = be32(first, kFreelistCountAt);
    // Incremental vacuum without pointer maps is a fault of the header that only the whole
    // check reports.
    pointer_maps_ = be32(first, kLargestRootAt) != 0 || be32(first, kIncrementalAt) != 0;
    lock_byte_page_ = kLockBytePageAt / size + 1 <= static_cast<std::uint64_t>(pages);

    walk(1, "sqlite_master");
    for (const auto& row : connection.query("SELECT name, rootpage FROM sqlite_master WHERE rootpage > 0")) {
      const auto* name = std::get_if<std::string>(&row.at(0));
      const auto* root = std::get_if<std::int64_t>(&row.at(1));
      if (name == nullptr || root == nullptr) throw Unreadable("schema row");
      walk(checked_page(*root), *name);
    }
    freelist(be32(first, kFreelistTrunkAt));
  }

  std::uint32_t page_count() const { return static_cast<std::uint32_t>(roles_.size() - 1); }
  const PageRole& role(std::uint32_t number) const {
    static const PageRole kNone{};
    return number < roles_.size() ? roles_[number] : kNone;
  }
  // The free pages found on the freelist, and the count the file's header gives.
  std::uint32_t free_found() const { return free_found_; }
  std::uint32_t free_recorded() const { return free_recorded_; }
  // Pages that no b-tree, chain or freelist accounts for: pointer maps, the lock-byte page.
  bool has_pages_of_other_kinds() const { return pointer_maps_ || lock_byte_page_; }
  const std::vector<Tree>& trees() const { return trees_; }
  int tree_number(const std::string& name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? -2 : it->second;
  }
  const Tree* tree(const std::string& name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &trees_[static_cast<std::size_t>(it->second)];
  }
  // Marks the overflow pages of the cells of b-tree page `number` as this page's. Pages
  // of other kinds, and pages whose chains are already marked, are left alone.
  void claim_overflow(std::uint32_t number) {
    const PageRole r = role(number);
    if (r.role != Role::kLeaf && r.role != Role::kInterior) return;
    if (number < chained_.size() && chained_[number]) return;
    if (chained_.size() < roles_.size()) chained_.resize(roles_.size(), false);
    chained_[number] = true;
    const base::sql::Blob data = page(number);
    const std::size_t head = number == 1 ? kDatabaseHeaderSize : 0;
    const std::uint8_t type = data.at(head);
    if (type == kTableInterior) return;  // its cells hold no payload
    const bool table = type == kTableLeaf;
    const bool interior = type == kIndexInterior;
    const std::size_t cells = be16(data, head + kCellCountAt);
    const std::size_t pointers = head + (interior ? kInteriorHeaderSize : kLeafHeaderSize);
    const std::int64_t u = usable_;
    const std::int64_t max_local = table ? u - 35 : (u - 12) * 64 / 255 - 23;
    const std::int64_t min_local = (u - 12) * 32 / 255 - 23;
    for (std::size_t i = 0; i < cells; ++i) {
      std::size_t at = be16(data, pointers + 2 * i);
      if (interior) at += 4;
      const std::int64_t payload = varint(data, at);
      if (table) varint(data, at);  // the rowid
      if (payload <= max_local) continue;
      const std::int64_t k = min_local + (payload - min_local) % (u - 4);
      const std::int64_t local = k <= max_local ? k : min_local;
      std::uint32_t next = be32(data, at + static_cast<std::size_t>(local));
      // A chain longer than the file is a loop.
      for (std::uint32_t steps = 0; next != 0; ++steps) {
        if (steps > page_count()) throw Unreadable("overflow loop");
        claim(next, PageRole{Role::kOverflow, r.tree, number});
        next = be32(page(next), 0);
      }
    }
  }
  // claim_overflow of every b-tree page: reads every leaf, so only for a written page
  // that nothing else explains (an overflow page rewritten alone, its cell's page not).
  void claim_every_overflow() {
    for (std::uint32_t number = 1; number <= page_count(); ++number) claim_overflow(number);
  }
  // The cells of index b-tree page `number`, each payload whole (its overflow pages read),
  // and for an interior page the child each cell points at and the right child.
  struct IndexCell {
    std::uint32_t child = 0;
    base::sql::Blob payload;
  };
  struct IndexPage {
    bool leaf = true;
    std::vector<IndexCell> cells;
    std::uint32_t right = 0;
  };
  IndexPage index_page(std::uint32_t number) {
    const base::sql::Blob data = page(number);
    const std::size_t head = number == 1 ? kDatabaseHeaderSize : 0;
    const std::uint8_t type = data.at(head);
    if (type != kIndexLeaf && type != kIndexInterior) throw Unreadable("not an index page");
    IndexPage out;
    out.leaf = type == kIndexLeaf;
    if (!out.leaf) out.right = checked_page(be32(data, head + kRightChildAt));
    const std::size_t cells = be16(data, head + kCellCountAt);
    const std::size_t pointers = head + (out.leaf ? kLeafHeaderSize : kInteriorHeaderSize);
    const std::int64_t u = usable_;
    const std::int64_t max_local = (u - 12) * 64 / 255 - 23;
    const std::int64_t min_local = (u - 12) * 32 / 255 - 23;
    for (std::size_t i = 0; i < cells; ++i) {
      std::size_t at = be16(data, pointers + 2 * i);
      IndexCell cell;
      if (!out.leaf) {
        cell.child = checked_page(be32(data, at));
        at += 4;
      }
      const std::int64_t payload = varint(data, at);
      if (payload < 0 || payload > (std::int64_t{1} << 30)) throw Unreadable("payload size");
      std::int64_t local = payload;
      if (payload > max_local) {
        const std::int64_t k = min_local + (payload - min_local) % (u - 4);
        local = k <= max_local ? k : min_local;
      }
      if (at + static_cast<std::size_t>(local) > usable_) throw Unreadable("cell past the page");
      cell.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(local)));
      if (payload > local) {
        std::uint32_t next = be32(data, at + static_cast<std::size_t>(local));
        for (std::uint32_t steps = 0; static_cast<std::int64_t>(cell.payload.size()) < payload; ++steps) {
          if (next == 0 || steps > page_count()) throw Unreadable("overflow chain");
          const base::sql::Blob more = page(checked_page(next));
          const auto take = static_cast<std::size_t>(
              std::min<std::int64_t>(u - 4, payload - static_cast<std::int64_t>(cell.payload.size())));
          if (4 + take > more.size()) throw Unreadable("short overflow page");
          cell.payload.insert(cell.payload.end(), more.begin() + 4,
                              more.begin() + 4 + static_cast<std::ptrdiff_t>(take));
          next = be32(more, 0);
        }
      }
      out.cells.push_back(std::move(cell));
    }
    return out;
  }

 private:
  // A page that does not decrypt is as unreadable as one that does not parse: the whole
  // comparison or check then meets it and reports it as it would without this map.
  base::sql::Blob page(std::uint32_t number) {
    try {
      read_.reset(true);
      read_.bind(1, base::sql::Value(static_cast<std::int64_t>(number)));
      if (!read_.step()) throw Unreadable("missing page");
      const auto bytes = read_.column_bytes(0);
      return base::sql::Blob(bytes.begin(), bytes.end());
    } catch (const base::sql::Error& e) {
      throw Unreadable(std::string("page ") + std::to_string(number) + " : " + e.what());
    }
  }
  std::uint32_t checked_page(std::int64_t number) const {
    if (number < 1 || static_cast<std::uint64_t>(number) >= roles_.size()) throw Unreadable("page out of file");
    return static_cast<std::uint32_t>(number);
  }
  void claim(std::uint32_t number, PageRole r) {
    PageRole& slot = roles_.at(checked_page(number));
    if (slot.role != Role::kUnknown) throw Unreadable("page used twice");
    slot = r;
  }

  // Reads the interior pages of the b-tree at `root`, never its leaves: all leaves lie at
  // one depth, so the first child of a level tells whether the level below is the leaves.
  void walk(std::uint32_t root, const std::string& name) {
    const int index = static_cast<int>(trees_.size());
    trees_.push_back(Tree{name, false, {}, root});
    by_name_.emplace(name, index);
    struct Node {
      std::uint32_t page;
      RowidRange rows;
      std::uint32_t parent = 0;
    };
    std::vector<Node> level{{root, {INT64_MIN, INT64_MAX}, 0}};
    bool leaves = false;
    bool first = true;
    while (!level.empty()) {
      std::vector<Node> below;
      for (const Node& node : level) {
        if (leaves) {
          claim(node.page, PageRole{Role::kLeaf, index, 0, node.parent});
          trees_[static_cast<std::size_t>(index)].leaves.push_back(Leaf{node.page, node.rows});
          continue;
        }
        const base::sql::Blob data = page(node.page);
        const std::size_t head = node.page == 1 ? kDatabaseHeaderSize : 0;
        const std::uint8_t type = data.at(head);
        if (first) trees_[static_cast<std::size_t>(index)].rows = type == kTableInterior || type == kTableLeaf;
        first = false;
        if (type == kTableLeaf || type == kIndexLeaf) {  // a root that is its tree's only page
          claim(node.page, PageRole{Role::kLeaf, index, 0, node.parent});
          trees_[static_cast<std::size_t>(index)].leaves.push_back(Leaf{node.page, node.rows});
          continue;
        }
        if (type != kTableInterior && type != kIndexInterior) throw Unreadable("page type");
        claim(node.page, PageRole{Role::kInterior, index, 0, node.parent});
        const std::size_t cells = be16(data, head + kCellCountAt);
        std::int64_t from = node.rows.first;
        for (std::size_t i = 0; i < cells; ++i) {
          std::size_t at = be16(data, head + kInteriorHeaderSize + 2 * i);
          const std::uint32_t child = be32(data, at);
          at += 4;
          if (type == kTableInterior) {
            const std::int64_t key = varint(data, at);
            below.push_back(Node{checked_page(child), {from, key}, node.page});
            from = key == INT64_MAX ? INT64_MAX : key + 1;
          } else {
            below.push_back(Node{checked_page(child), {INT64_MIN, INT64_MAX}, node.page});
          }
        }
        below.push_back(Node{checked_page(be32(data, head + kRightChildAt)), {from, node.rows.last}, node.page});
      }
      if (!below.empty() && !leaves) {
        const base::sql::Blob probe = page(below.front().page);
        const std::uint8_t type = probe.at(below.front().page == 1 ? kDatabaseHeaderSize : 0);
        leaves = type == kTableLeaf || type == kIndexLeaf;
      } else if (leaves) {
        below.clear();
      }
      level = std::move(below);
    }
  }

  void freelist(std::uint32_t trunk) {
    for (std::uint32_t steps = 0; trunk != 0; ++steps) {
      if (steps > page_count()) throw Unreadable("freelist loop");
      claim(trunk, PageRole{Role::kFree, -1});
      const base::sql::Blob data = page(trunk);
      const std::uint32_t count = be32(data, 4);
      if (count > usable_ / 4 - 2) throw Unreadable("freelist leaf count");
      for (std::uint32_t i = 0; i < count; ++i) claim(be32(data, 8 + 4 * static_cast<std::size_t>(i)), PageRole{Role::kFree, -1});
      free_found_ += 1 + count;
      trunk = be32(data, 0);
    }
  }

  base::sql::Statement read_;
  std::uint32_t usable_ = 0;
  std::uint32_t free_found_ = 0;
  std::uint32_t free_recorded_ = 0;
  bool pointer_maps_ = false;
  bool lock_byte_page_ = false;
  std::vector<PageRole> roles_;
  std::vector<bool> chained_;  // b-tree pages whose overflow chains are marked
  std::vector<Tree> trees_;
  std::map<std::string, int> by_name_;
};

// The rowid ranges of the leaves of table `name` on one side that may hold rows other than
// on the other side: written, or not a leaf of the same table there. Nothing when the
// table must be compared whole.
inline std::optional<std::vector<RowidRange>> side_ranges(const Map& side, const Map& other, const std::string& name,
                                                   const std::vector<bool>& written, std::size_t& suspects) {
  const Tree* tree = side.tree(name);
  if (tree == nullptr || !tree->rows) return std::nullopt;
  std::vector<RowidRange> out;
  for (const Leaf& leaf : tree->leaves) {
    const PageRole there = other.role(leaf.page);
    const bool same_owner = there.role == Role::kLeaf && there.tree >= 0 &&
                            other.trees()[static_cast<std::size_t>(there.tree)].name == name;
    if ((leaf.page < written.size() && written[leaf.page]) || !same_owner) {
      out.push_back(leaf.rows);
      ++suspects;
    }
  }
  return out;
}

}  // namespace tessera::rbpages::detail
