#include "tessera/rbwrite/rbpages.hpp"
#include "tessera/rbwrite/rbpages_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "base/logging.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace tessera::rbpages {
namespace {

using namespace detail;  // the page map, shared by the sources of this module

namespace fs = std::filesystem;
using rbdiff::Diff;
using rbdiff::RowidRange;

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.rbpages"); }

}  // namespace

std::vector<std::uint32_t> written_pages(const fs::path& older, const fs::path& newer, std::uint32_t page_size) {
  if (page_size == 0) throw std::invalid_argument("page size 0");
  struct File {
    int fd;
    explicit File(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    ~File() { ::close(fd); }
    // Fills `buffer` as far as the file goes; returns the bytes read.
    std::size_t fill(std::vector<char>& buffer) const {
      std::size_t got = 0;
      while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      return got;
    }
  };
  const File a(older), b(newer);
  const std::size_t chunk_pages = std::max<std::size_t>(1, (std::size_t{1} << 20) / page_size);
  std::vector<char> left(chunk_pages * page_size), right(chunk_pages * page_size);
  std::vector<std::uint32_t> out;
  std::uint32_t number = 1;
  while (true) {
    const std::size_t got_left = a.fill(left);
    const std::size_t got_right = b.fill(right);
    if (got_left == 0 && got_right == 0) break;
    const std::size_t longest = std::max(got_left, got_right);
    for (std::size_t at = 0; at < longest; at += page_size, ++number) {
      const std::size_t end = at + page_size;
      const bool both = end <= got_left && end <= got_right;
      if (!both || std::memcmp(left.data() + at, right.data() + at, page_size) != 0) out.push_back(number);
    }
    if (longest < left.size()) break;
  }
  return out;
}

Diff diff_written(base::sql::Database& older, base::sql::Database& newer, const std::vector<std::uint32_t>& written,
                  Reading* reading) {
  Reading local;
  Reading& read = reading != nullptr ? *reading : local;
  read = Reading{};
  read.written = written.size();
  std::optional<Map> old_map, new_map;
  std::vector<bool> changed;
  try {
    old_map.emplace(older);
    new_map.emplace(newer);
    const std::uint32_t pages = std::max(old_map->page_count(), new_map->page_count());
    changed.assign(static_cast<std::size_t>(pages) + 1, false);
    for (const std::uint32_t p : written) {
      if (p < changed.size()) changed[p] = true;
    }
    // The overflow pages of the cells on written b-tree pages are accounted for: their
    // rows are read, or lie in an index. Any other written page may be an overflow page
    // rewritten alone (a value changed in place at its own size): every chain is then
    // followed, and the page whose cell owns it counts as written.
    auto unknown = [&](std::uint32_t p) {
      return old_map->role(p).role == Role::kUnknown && new_map->role(p).role == Role::kUnknown;
    };
    for (const std::uint32_t p : written) {
      old_map->claim_overflow(p);
      new_map->claim_overflow(p);
    }
    if (std::any_of(written.begin(), written.end(), unknown)) {
      old_map->claim_every_overflow();
      new_map->claim_every_overflow();
    }
    for (const std::uint32_t p : written) {
      if (unknown(p)) throw Unreadable("written page " + std::to_string(p) + " of no known use");
      for (const Map* map : {&*old_map, &*new_map}) {
        const PageRole& r = map->role(p);
        if (r.role == Role::kOverflow && r.cell < changed.size()) changed[r.cell] = true;
      }
    }
  } catch (const Unreadable& e) {
    log()->info("Comparaison complète des tables : {}", e.what());
    read.everything = true;
    read.whole_tables = rbtx::table_names(older);
    return rbdiff::diff_connections(older, newer);
  }

  const auto tables = rbtx::table_names(older);
  if (rbtx::table_names(newer) != tables) throw rbtx::Mismatch("La liste des tables a changé.");
  Diff out;
  for (const auto& table : tables) {
    std::size_t suspects = 0;
    auto old_side = side_ranges(*old_map, *new_map, table, changed, suspects);
    auto new_side = side_ranges(*new_map, *old_map, table, changed, suspects);
    const Tree* old_tree = old_map->tree(table);
    const Tree* new_tree = new_map->tree(table);
    const std::size_t leaves =
        std::max(old_tree ? old_tree->leaves.size() : 0, new_tree ? new_tree->leaves.size() : 0);
    Diff part;
    if (!old_side || !new_side || suspects * 100 > kWholeTablePercent * leaves ||
        !rbdiff::rowid_name_with_unique_key(older, table)) {
      part = rbdiff::table_diff(older, newer, table);
      read.whole_tables.push_back(table);
    } else {
      old_side->insert(old_side->end(), new_side->begin(), new_side->end());
      part = rbdiff::table_diff_rows(older, newer, table, *old_side);
    }
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::optional<std::vector<std::string>> written_tables(base::sql::Database& older, base::sql::Database& newer,
                                                       const std::vector<std::uint32_t>& written) {
  const std::string schema_query = "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY name";
  const auto schema = newer.query(schema_query);
  if (older.query(schema_query) != schema) return std::nullopt;
  std::map<std::string, std::string> owner;  // b-tree name -> its table
  for (const auto& row : schema) {
    const auto* name = std::get_if<std::string>(&row.at(1));
    const auto* table = std::get_if<std::string>(&row.at(2));
    if (name != nullptr && table != nullptr) owner.emplace(*name, *table);
  }
  std::set<std::string> tables;
  try {
    Map map(newer);
    // A written overflow page is accounted for when its cell's page was written too; one
    // rewritten alone (a value changed in place at its own size) needs every chain.
    for (const std::uint32_t p : written) map.claim_overflow(p);
    if (std::any_of(written.begin(), written.end(),
                    [&map](std::uint32_t p) { return p <= map.page_count() && map.role(p).role == Role::kUnknown; })) {
      map.claim_every_overflow();
    }
    for (const std::uint32_t p : written) {
      if (p > map.page_count()) continue;  // only in the older file: the page count is checked whole
      const PageRole role = map.role(p);
      if (role.role == Role::kFree) continue;
      if (role.role == Role::kUnknown || role.tree < 0) return std::nullopt;
      const std::string& tree = map.trees()[static_cast<std::size_t>(role.tree)].name;
      if (tree == "sqlite_master") continue;
      const auto it = owner.find(tree);
      if (it == owner.end()) return std::nullopt;
      tables.insert(it->second);
    }
  } catch (const Unreadable& e) {
    log()->info("Tables écrites indéterminées : {}", e.what());
    return std::nullopt;
  }
  return std::vector<std::string>(tables.begin(), tables.end());
}

bool pages_accounted(base::sql::Database& older, base::sql::Database& newer, const std::vector<std::uint32_t>& written) {
  try {
    Map old_map(older);
    Map new_map(newer);
    if (old_map.has_pages_of_other_kinds() || new_map.has_pages_of_other_kinds()) return false;
    if (new_map.free_found() != new_map.free_recorded()) return false;
    const std::uint32_t pages = std::max(old_map.page_count(), new_map.page_count());
    std::vector<bool> changed(static_cast<std::size_t>(pages) + 1, false);
    for (const std::uint32_t p : written) {
      if (p < changed.size()) changed[p] = true;
      old_map.claim_overflow(p);
      new_map.claim_overflow(p);
    }
    // Past the end of the shorter file every page counts as written, so each page below
    // is either written or the same bytes on both sides.
    auto btree = [](const PageRole& r) { return r.role == Role::kInterior || r.role == Role::kLeaf; };
    for (std::uint32_t p = 1; p <= pages; ++p) {
      const bool left = p <= old_map.page_count() && old_map.role(p).role == Role::kUnknown;
      const bool right = p <= new_map.page_count() && new_map.role(p).role == Role::kUnknown;
      if (changed[p]) {
        // Every written page of the newer file is told; the chains the older file's
        // unwritten pages own run through unwritten pages only.
        if (right || left) return false;
        continue;
      }
      // An unwritten page lies in both files: it is in a chain of an unwritten page on
      // both sides or on neither, and a b-tree page on both sides or on neither.
      if (left != right) return false;
      if (btree(old_map.role(p)) != btree(new_map.role(p))) return false;
    }
    return true;
  } catch (const Unreadable& e) {
    log()->info("Pages non comptées : {}", e.what());
    return false;
  }
}

Diff diff_files(const fs::path& before, const fs::path& after, Reading* reading) {
  // The newer connection is declared first so that the older one is closed first, as
  // rbdiff::diff_databases does.
  std::optional<base::sql::Database> newer;
  base::sql::Database older = rbwrite::open_database(before, rbwrite::OpenAs::kReadWrite, rbdiff::kCopyLockWaitMs);
  newer.emplace(rbwrite::open_database(after, rbwrite::OpenAs::kReadWrite, rbdiff::kCopyLockWaitMs));
  const auto page_size = older.scalar("PRAGMA page_size");
  if (!page_size || !std::holds_alternative<std::int64_t>(*page_size) || std::get<std::int64_t>(*page_size) <= 0 ||
      std::get<std::int64_t>(*page_size) > 65536) {
    if (reading != nullptr) {
      *reading = Reading{0, true, rbtx::table_names(older)};
    }
    return rbdiff::diff_connections(older, *newer);
  }
  const auto written = written_pages(before, after, static_cast<std::uint32_t>(std::get<std::int64_t>(*page_size)));
  return diff_written(older, *newer, written, reading);
}

}  // namespace tessera::rbpages
