// A parse of bytes that the test keeps and may change afterwards (to show what a lazy
// field has already read), and the walk over a table's chain of pages.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"
#include "tessera/vendor/pdb_builder.hpp"

namespace pdb_test {

using tessera::vendor::RekordboxPdb;

struct Parsed {
  explicit Parsed(Bytes bytes, bool ext = false)
      : file(std::move(bytes)), io(std::span<const std::uint8_t>(file)), root(ext, &io) {}
  Bytes file;
  base::kaitai::KaitaiStream io;
  RekordboxPdb root;
};

// A page parsed straight from a buffer the test owns, under a root of one empty table.
struct LoosePage {
  explicit LoosePage(Bytes page_bytes, bool ext = false)
      : header(file_header({}, 0)),
        header_io(std::span<const std::uint8_t>(header)),
        root(ext, &header_io),
        bytes(std::move(page_bytes)),
        io(std::span<const std::uint8_t>(bytes)) {
    root.len_page = static_cast<std::uint32_t>(bytes.size());
    page = std::make_unique<RekordboxPdb::Page>(&io, nullptr, &root);
  }
  RekordboxPdb::RowRef& slot(std::size_t group, std::size_t row) {
    return *page->row_groups()->at(group)->rows().at(row);
  }
  Bytes header;
  base::kaitai::KaitaiStream header_io;
  RekordboxPdb root;
  Bytes bytes;
  base::kaitai::KaitaiStream io;
  std::unique_ptr<RekordboxPdb::Page> page;
};

// The present rows of a table, page after page from its first page: stops after the
// table's last page or a page whose next_page is 0; a page met twice is an error.
inline std::vector<base::kaitai::KaitaiStruct*> table_rows(RekordboxPdb::Table& table) {
  std::vector<base::kaitai::KaitaiStruct*> rows;
  std::set<std::uint32_t> seen{table.first_page->index};
  RekordboxPdb::Page* page = &table.first_page->body();
  for (;;) {
    if (auto* groups = page->row_groups()) {
      for (auto& group : *groups) {
        for (auto& ref : group->rows()) {
          if (!ref->present()) continue;
          auto* row = table.root()->is_ext ? ref->body_ext() : ref->body();
          if (row != nullptr) rows.push_back(row);
        }
      }
    }
    if (page->page_index == table.last_page->index || page->next_page->index == 0) break;
    if (!seen.insert(page->next_page->index).second) throw std::runtime_error("cyclic chain");
    page = &page->next_page->body();
  }
  return rows;
}

// The table of the directory whose type has `name`.
inline RekordboxPdb::Table* table_named(RekordboxPdb& root, std::string_view name) {
  for (auto& t : root.tables) {
    auto n = root.is_ext ? t->type_ext->name() : t->type->name();
    if (n && *n == name) return t.get();
  }
  return nullptr;
}

}  // namespace pdb_test
