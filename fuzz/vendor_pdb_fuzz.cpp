// Feeds arbitrary bytes to the device-database parser as a stick reader uses it (the root,
// each table's chain of pages, every present row with its strings) and to forcing: no
// input may crash, hang or read outside its buffer; only the parser's errors may leave.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "tessera/vendor/rekordbox_pdb.hpp"

using tessera::vendor::RekordboxPdb;

namespace {

// A table's chain from its first page: stops after its last page or at next_page 0, and
// at a page met twice.
void walk(RekordboxPdb::Table& table) {
  std::set<std::uint32_t> seen{table.first_page->index};
  RekordboxPdb::Page* page = &table.first_page->body();
  for (;;) {
    if (auto* groups = page->row_groups()) {
      for (auto& group : *groups) {
        try {
          group->row_present_flags();
        } catch (const base::kaitai::KaitaiError&) {
          continue;  // a group before the page's start: the others stay readable
        }
        for (auto& ref : group->rows()) {
          try {
            if (!ref->present()) continue;
            if (auto* row = table.root()->is_ext ? ref->body_ext() : ref->body()) row->fetch_instances();
          } catch (const base::kaitai::KaitaiError&) {
          }
        }
      }
    }
    if (page->page_index == table.last_page->index || page->next_page->index == 0) return;
    if (!seen.insert(page->next_page->index).second) return;
    page = &page->next_page->body();
  }
}

void parse(std::span<const std::uint8_t> bytes, bool ext) {
  base::kaitai::KaitaiStream io(bytes);
  try {
    RekordboxPdb root(ext, &io);
    std::size_t walked = 0;
    for (auto& table : root.tables) {
      if (++walked > 32) break;
      try {
        walk(*table);
      } catch (const base::kaitai::KaitaiError&) {
      }
    }
    // Forcing every table of a damaged directory repeats the same pages table after table;
    // the first few show what forcing does.
    for (std::size_t t = 0; t < root.tables.size() && t < 4; ++t) {
      try {
        root.tables[t]->fetch_instances();
      } catch (const base::kaitai::KaitaiError&) {
      }
    }
  } catch (const base::kaitai::KaitaiError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  parse(bytes, false);
  parse(bytes, true);
  return 0;
}
