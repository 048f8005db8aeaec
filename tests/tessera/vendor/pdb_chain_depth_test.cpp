// A device database whose table runs through 100,000 small pages: the parse follows the
// chain in a loop, and letting the parse go must not take one stack frame per page either
// (each page owns the next one it read).
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <vector>

#include "base/kaitai.hpp"
#include "tessera/vendor/parsed.hpp"
#include "tessera/vendor/pdb_builder.hpp"

namespace pdb_test {
namespace {

// Runs `work` on a thread whose stack is 1 MiB, a few times what the parse needs, far less
// than a stack frame per page would.
void on_a_small_stack(std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1 << 20), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  (*static_cast<std::function<void()>*>(arg))();
                  return nullptr;
                },
                &work),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(PdbChainDepth, AChainOfAHundredThousandPagesIsReadAndLetGo) {
  constexpr std::size_t kLen = 64;  // room for the header and a page without rows
  constexpr std::uint32_t kPages = 100'000;
  std::vector<std::pair<std::uint32_t, Bytes>> pages;
  pages.reserve(kPages);
  for (std::uint32_t i = 1; i <= kPages; ++i) pages.emplace_back(i, PageImage(i, 1, i + 1, kLen).bytes());
  const Bytes file = file_of(file_header({{1, 0, 1, kPages}}, kLen), pages, kLen);
  on_a_small_stack([&] {
    auto parsed = std::make_unique<Parsed>(file);
    auto& table = *parsed->root.tables[0];
    // The last page leads past the end of the file: forcing stops there, every page read.
    EXPECT_THROW(table.first_page->fetch_instances(), base::kaitai::EndOfStreamError);
    RekordboxPdb::Page* page = &table.first_page->body();
    for (std::uint32_t i = 1; i < kPages; ++i) page = &page->next_page->body();
    EXPECT_EQ(page->page_index, kPages);
    parsed.reset();
  });
}

}  // namespace
}  // namespace pdb_test
