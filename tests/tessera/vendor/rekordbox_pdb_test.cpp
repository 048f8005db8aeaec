// The file header, the table directory, page references, pages, row groups and row slots.
#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"

#include <gtest/gtest.h>

#include "tessera/vendor/parsed.hpp"

namespace pdb_test {
namespace {

using base::kaitai::EndOfStreamError;
using base::kaitai::InvalidPositionError;
using base::kaitai::KaitaiStream;
using base::kaitai::ValidationNotEqualError;
using tessera::vendor::CyclicChainError;
using PageType = RekordboxPdb::PageType;
using PageTypeExt = RekordboxPdb::PageTypeExt;

// A file of one table (`type`) whose only page is `page`, at index 1.
Bytes one_page_file(PageImage& page, std::uint32_t type = 0) {
  // The one directory entry has type `type`, empty candidate 2, and page 1 as both its first and
  // its last page, so the table's chain starts and ends on the page given.
  return file_of(file_header({{type, 2, 1, 1}}), {{1, page.bytes()}});
}

TEST(PdbHeaderTest, NonZeroGapFailsConstructionAtPosition28) {
  Bytes file = file_header({}, 0);
  put_u32(file, 24, 0x01000000);  // bytes 00 00 00 01
  try {
    Parsed parsed(file);
    FAIL() << "accepted a damaged header";
  } catch (const ValidationNotEqualError& e) {
    EXPECT_EQ(e.src_path, "/seq/6");
    // The gap is the four bytes 24 to 27. The position reported is the one after they were read,
    // hence 28 and not 24.
    EXPECT_EQ(e.pos, 28);
    EXPECT_EQ(e.actual, (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(std::string(e.what()).rfind("/seq/6: at pos 28: validation failed", 0), 0u);
  }
}

TEST(PdbHeaderTest, HeaderFieldsAndAnEmptyDirectory) {
  Bytes file = file_header({}, 0);
  // Seven 4-byte fields make 28 bytes, and the directory would start right behind them. The table
  // count at offset 8 is left as `file_header` wrote it, since a changed count would make the
  // parser look for entries.
  ASSERT_EQ(file.size(), 28u);
  put_u32(file, 0, 7);
  put_u32(file, 4, 4096);
  put_u32(file, 12, 46);
  put_u32(file, 16, 5);
  put_u32(file, 20, 34);
  Parsed parsed(file);
  EXPECT_EQ(parsed.root.unnamed0, 7u);
  EXPECT_EQ(parsed.root.len_page, 4096u);
  EXPECT_EQ(parsed.root.num_tables, 0u);
  EXPECT_EQ(parsed.root.next_unused_page, 46u);
  EXPECT_EQ(parsed.root.unnamed4, 5u);
  EXPECT_EQ(parsed.root.sequence, 34u);
  EXPECT_TRUE(parsed.root.tables.empty());
  EXPECT_EQ(parsed.root.root(), &parsed.root);
  EXPECT_EQ(parsed.root.parent(), nullptr);
}

TEST(PdbHeaderTest, TwentyEntriesAreReadFromBytes28To347) {
  std::vector<TableEntry> entries;
  // The four numbers of an entry come from separate ranges, so a field read from a neighbour's
  // place shows up. Entry 3 holds 3, 103, 203 and 303.
  for (std::uint32_t k = 0; k < 20; ++k) entries.push_back({k, 100 + k, 200 + k, 300 + k});
  Bytes file = file_header(entries, 0);
  // A directory entry takes 16 bytes: 28 + 20 * 16 = 348.
  ASSERT_EQ(file.size(), 348u);
  Parsed parsed(file);
  ASSERT_EQ(parsed.root.tables.size(), 20u);
  for (std::uint32_t k = 0; k < 20; ++k) {
    auto& t = *parsed.root.tables[k];
    EXPECT_EQ(t.type->value(), k);
    EXPECT_EQ(t.empty_candidate, 100 + k);
    EXPECT_EQ(t.first_page->index, 200 + k);
    EXPECT_EQ(t.last_page->index, 300 + k);
    EXPECT_EQ(t.parent(), &parsed.root);
    EXPECT_EQ(t.first_page->parent(), &t);
  }
  // Construction read the header and the directory and nothing more.
  EXPECT_EQ(parsed.io.pos(), 348);
  // One byte short of the directory: the read that runs out fails.
  file.pop_back();
  // The braces matter: `Parsed(file);` as a statement would declare a new variable called `file`
  // instead of parsing the bytes.
  EXPECT_THROW(Parsed{file}, EndOfStreamError);
}

TEST(PdbHeaderTest, TypesAreResolvedByTheExtendedFlag) {
  struct Case {
    std::uint32_t number;
    bool ext;
    const char* name;  // null: a plain number
  };
  // The same number can appear with both flags: 3 is albums in a plain file and tags in an
  // extended one. Numbers without an enumerator, such as 20 or 0xFFFFFFFF, must still parse and
  // keep their value.
  const std::vector<Case> cases{
      {0, false, "tracks"},       {3, false, "albums"},   {4, false, "labels"},
      {11, false, "history_playlists"}, {16, false, "columns"}, {19, false, "history"},
      {20, false, nullptr},       {3, true, "tags"},      {4, true, "tag_tracks"},
      {8, true, "unknown_8"},     {9, true, nullptr},     {0xFFFFFFFF, false, nullptr},
  };
  for (const auto& c : cases) {
    Parsed parsed(file_header({{c.number, 0, 0, 0}}, 0), c.ext);
    auto& t = *parsed.root.tables[0];
    std::optional<std::string_view> name;
    // Exactly one of `type` and `type_ext` is set, chosen by the flag given at construction. The
    // other stays empty, so code that reads a table must look at the right one.
    if (c.ext) {
      EXPECT_FALSE(t.type.has_value());
      ASSERT_TRUE(t.type_ext.has_value());
      EXPECT_EQ(t.type_ext->value(), c.number);
      name = t.type_ext->name();
    } else {
      EXPECT_FALSE(t.type_ext.has_value());
      ASSERT_TRUE(t.type.has_value());
      EXPECT_EQ(t.type->value(), c.number);
      name = t.type->name();
    }
    // A null name needs its own branch, because comparing a present `string_view` with a null
    // `const char*` would read through the null pointer.
    if (c.name == nullptr) {
      EXPECT_EQ(name, std::nullopt) << c.number;
    } else {
      EXPECT_EQ(name, c.name) << c.number;
    }
  }
  EXPECT_TRUE(RekordboxPdb::resolve_page_type(3) == PageType::albums);
  EXPECT_TRUE(RekordboxPdb::resolve_page_type_ext(3) == PageTypeExt::tags);
}

TEST(PdbPageRefTest, ABodyIsCutFromLenPageTimesIndexAndPutsThePositionBack) {
  PageImage page(3, 2, 0);
  // A mark in the page's last byte makes the comparison of the raw bytes below cover the far end
  // of the cut too.
  page.bytes()[4095] = 0xAB;
  Bytes file = file_of(file_header({{2, 9, 3, 3}}), {{3, page.bytes()}});
  ASSERT_EQ(file.size(), 16384u);
  Parsed parsed(file);
  // Position 17 is arbitrary. It lies away from where parsing stopped and from the page, so
  // finding it again shows that `body` restored it.
  parsed.io.seek(17);
  auto& ref = *parsed.root.tables[0]->first_page;
  auto& body = ref.body();
  EXPECT_EQ(parsed.io.pos(), 17);
  EXPECT_EQ(body.page_index, 3u);
  EXPECT_TRUE(body.type == PageType::artists);
  EXPECT_EQ(body.parent(), &ref);
  EXPECT_EQ(body.root(), &parsed.root);
  // Page 3 starts at 3 * 4096 = 12288 and runs to the end of the 16384-byte file.
  EXPECT_EQ(ref.raw_m_body(), Bytes(file.begin() + 12288, file.end()));
  // The page is kept: a second request answers the same page without reading the file,
  // whose bytes the test now changes.
  parsed.file[12288 + 4] = 9;
  EXPECT_EQ(&ref.body(), &body);
  EXPECT_EQ(ref.body().page_index, 3u);
  // Two references to one page keep a copy each.
  auto& last = parsed.root.tables[0]->last_page->body();
  EXPECT_NE(&last, &body);
  // Byte 4 of the page is the low byte of its index. `last_page` is first read after that byte
  // became 9, while `first_page` still answers from the copy it made when the byte was 3.
  EXPECT_EQ(last.page_index, 9u);
}

TEST(PdbPageRefTest, APageIsReadOnlyWhenTheFileHoldsItWhole) {
  PageImage page(1, 0, 0);
  Bytes file = file_of(file_header({{0, 0, 1, 5}}), {{1, page.bytes()}});
  // The file now ends at byte 6144. Page 1 would need bytes 4096 to 8191, so 2048 of its 4096
  // bytes are there, which is the figure in the message expected below.
  file.resize(4096 + 2048);  // half of page 1
  Parsed parsed(file);  // a reference past the end is built without error
  auto& table = *parsed.root.tables[0];
  EXPECT_EQ(table.last_page->index, 5u);
  try {
    table.first_page->body();
    FAIL() << "read half a page";
  } catch (const EndOfStreamError& e) {
    EXPECT_STREQ(e.what(), "requested 4096 bytes, but only 2048 bytes available");
  }
  // The failed read stored no part of the page. The 2048 bytes that were present are not kept as a
  // short body.
  EXPECT_TRUE(table.first_page->raw_m_body().empty());
  // Page 5 would start at 20480, beyond the end of the file, and this fails with the same error as
  // a page cut in half.
  EXPECT_THROW(table.last_page->body(), EndOfStreamError);
}

TEST(PdbPageRefTest, AHugePageSizeFailsWithoutReadingAnything) {
  Bytes file = file_header({{0, 0, 1, 1}}, 0);
  put_u32(file, 4, 0xFFFFFFFF);
  Parsed parsed(file);
  // Page 1 would start at 4294967295 and be as long again. The request has to be refused by its
  // size, before a buffer of about 4 GB is set up for it.
  EXPECT_THROW(parsed.root.tables[0]->first_page->body(), EndOfStreamError);
  // The largest page of the largest index lies beyond any file, not before its start.
  Bytes far = file_header({{0, 0, 0xFFFFFFFF, 0xFFFFFFFF}}, 0);
  put_u32(far, 4, 0xFFFFFFFF);
  Parsed beyond(far);
  // 0xFFFFFFFF * 0xFFFFFFFF is 18446744065119617025, too large for a signed 64-bit position.
  // Wrapped, it would become -8589934591 and look like a place before the start of the file, so
  // the kind of error matters here.
  EXPECT_THROW(beyond.root.tables[0]->first_page->body(), EndOfStreamError);
  // A page size of 0: every page is empty and its header cannot be read.
  put_u32(parsed.file, 4, 0);
  // The page size is a field read during construction, so the changed header takes effect in a new
  // parse and not in the old one.
  Parsed zero(parsed.file);
  EXPECT_THROW(zero.root.tables[0]->first_page->body(), EndOfStreamError);
}

TEST(PdbPageTest, ANonZeroPageGapFailsAtPosition4UntilTheBytesAreRight) {
  PageImage page(1, 0, 0);
  put_u32(page.bytes(), 0, 0x01000000);
  Parsed parsed(one_page_file(page));
  auto& ref = *parsed.root.tables[0]->first_page;
  // The second attempt must fail just like the first. If a half-built page were kept after the
  // error, the second request would answer it as though it were good.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ref.body();
      FAIL() << "accepted a damaged page";
    } catch (const ValidationNotEqualError& e) {
      EXPECT_EQ(e.src_path, "/types/page/seq/0");
      // The position counts from the start of the page, not of the file: the gap is bytes 0 to 3
      // of the page, so reading stands at 4, which is byte 4100 of the file.
      EXPECT_EQ(e.pos, 4);
    }
  }
  // A failed body kept nothing: once the file is mended the next request reads it again.
  parsed.file[4096 + 3] = 0;
  // Byte 3 of the page held the 01 of the little-endian 0x01000000. With it cleared the gap is
  // zero again, and the same reference object succeeds without a new parse.
  EXPECT_EQ(ref.body().page_index, 1u);
}

TEST(PdbPageTest, HeaderFieldsAndTypeByTheExtendedFlag) {
  PageImage page(1, 4, 7);
  put_u32(page.bytes(), 16, 11);
  put_bytes(page.bytes(), 20, {1, 2, 3, 4});
  page.counts(20, 20);
  // The two counts share 24 bits, low bits first: 13 for the offsets, 11 for the rows. The bytes
  // 14 80 02 make 0x028014. Its low 13 bits are 0x14 = 20, and shifted right by 13 it gives 20
  // again.
  EXPECT_EQ(Bytes(page.bytes().begin() + 24, page.bytes().begin() + 27), (Bytes{0x14, 0x80, 0x02}));
  put_u16(page.bytes(), 28, 100);
  put_u16(page.bytes(), 30, 200);
  put_u16(page.bytes(), 32, 3);
  put_u16(page.bytes(), 34, 4);
  put_u16(page.bytes(), 36, 5);
  put_u16(page.bytes(), 38, 6);
  // The same bytes are parsed under both flags. Just the meaning of type number 4 differs: labels
  // in a plain file, tag_tracks in an extended one.
  for (bool ext : {false, true}) {
    Parsed parsed(one_page_file(page, 4), ext);
    auto& p = parsed.root.tables[0]->first_page->body();
    EXPECT_EQ(p.page_index, 1u);
    // Page 7 does not exist in this file. The reference to it is built from the number alone and
    // would fail when its body is asked for.
    EXPECT_EQ(p.next_page->index, 7u);
    EXPECT_EQ(p.next_page->parent(), &p);
    EXPECT_EQ(p.sequence, 11u);
    EXPECT_EQ(p.unnamed6, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(p.num_row_offsets, 20u);
    EXPECT_EQ(p.num_rows, 20u);
    EXPECT_EQ(p.page_flags, 0x24);
    EXPECT_EQ(p.free_size, 100);
    EXPECT_EQ(p.used_size, 200);
    EXPECT_EQ(p.transaction_row_count, 3);
    EXPECT_EQ(p.transaction_row_index, 4);
    EXPECT_EQ(p.unnamed14, 5);
    EXPECT_EQ(p.unnamed15, 6);
    EXPECT_EQ(p.type.has_value(), !ext);
    EXPECT_EQ(p.type_ext.has_value(), ext);
    if (ext) {
      EXPECT_TRUE(*p.type_ext == PageTypeExt::tag_tracks);
    } else {
      EXPECT_TRUE(*p.type == PageType::labels);
    }
  }
}

TEST(PdbPageTest, RowGroupCountFollowsTheOffsetCountRoundingDown) {
  struct Case {
    std::uint32_t offsets;
    std::int64_t groups;
  };
  // Sixteen offsets fill a group and a started group counts in full, so 17 offsets give 2 groups
  // and 8191, the largest 13-bit count, gives 512. The zero case is easy to lose: (0 - 1) / 16 + 1
  // gives 1 in signed C++ division, which rounds toward zero.
  const std::vector<Case> cases{{0, 0}, {1, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {8191, 512}};
  for (const auto& c : cases) {
    PageImage image(1, 0, 0);
    image.counts(c.offsets, 0);
    LoosePage loose(image.bytes());
    EXPECT_EQ(loose.page->num_row_groups(), c.groups) << c.offsets;
    // A page with no offsets still has a list, an empty one. Null is kept for pages that are not
    // data pages.
    ASSERT_NE(loose.page->row_groups(), nullptr);
    EXPECT_EQ(static_cast<std::int64_t>(loose.page->row_groups()->size()), c.groups);
  }
}

TEST(PdbPageTest, OnlyPagesWithoutFlag0x40HaveRowGroups) {
  PageImage image(1, 0, 0);
  image.counts(17, 17);
  image.flags(0x24);
  LoosePage data(image.bytes());
  EXPECT_TRUE(data.page->is_data_page());
  ASSERT_NE(data.page->row_groups(), nullptr);
  EXPECT_EQ(data.page->row_groups()->size(), 2u);
  // 0x64 is 0x24 with bit 0x40 added, so the two pages differ in that bit alone.
  image.flags(0x64);
  LoosePage index(image.bytes());
  EXPECT_FALSE(index.page->is_data_page());
  EXPECT_EQ(index.page->row_groups(), nullptr);
  // The group count is worked out from the offset count whatever the flags say, so it must not be
  // used to decide whether `row_groups` can be dereferenced.
  EXPECT_EQ(index.page->num_row_groups(), 2);
}

TEST(PdbRowGroupTest, GroupsEndAt36ByteStepsFromThePageEnd) {
  PageImage image(1, 0, 0);
  image.counts(17, 0);
  // A group takes 36 bytes: sixteen 2-byte offsets, then the present flags at base - 4 and the
  // transaction flags at base - 2. Group 0 ends at 4096, so its flags are at 4092 and 4094. Group
  // 1 ends at 4060, with flags at 4056 and 4058.
  put_u16(image.bytes(), 4092, 0x1234);
  put_u16(image.bytes(), 4094, 0x5678);
  put_u16(image.bytes(), 4056, 0x0F0F);
  put_u16(image.bytes(), 4058, 0xF0F0);
  LoosePage loose(image.bytes());
  EXPECT_EQ(loose.page->heap_pos(), 40);
  auto& groups = *loose.page->row_groups();
  EXPECT_EQ(groups[0]->base(), 4096);
  EXPECT_EQ(groups[0]->row_present_flags(), 0x1234);
  EXPECT_EQ(groups[0]->transaction_row_flags(), 0x5678);
  EXPECT_EQ(groups[1]->base(), 4060);
  EXPECT_EQ(groups[1]->row_present_flags(), 0x0F0F);
  EXPECT_EQ(groups[1]->transaction_row_flags(), 0xF0F0);
  EXPECT_EQ(groups[1]->group_index, 1);
  EXPECT_EQ(groups[1]->parent(), loose.page.get());
  // Sixteen slots in every group, the last one too, though only one offset is counted.
  EXPECT_EQ(groups[1]->rows().size(), 16u);
  EXPECT_EQ(groups[1]->rows()[15]->row_index, 15);
  // Reading flags goes to the end of the page, yet the stream is back at 40, where the page header
  // ends. `heap_pos` has to stay 40, as row addresses are counted from it.
  EXPECT_EQ(loose.io.pos(), 40);
  EXPECT_EQ(loose.page->heap_pos(), 40);
}

TEST(PdbRowGroupTest, AGroupBeforeThePageStartFailsAloneOnItsFlags) {
  PageImage image(1, 0, 0);
  image.place_row(0, 0, {1, 2, 3, 4});
  image.counts(8191, 0);
  LoosePage loose(image.bytes());
  auto& groups = *loose.page->row_groups();
  ASSERT_EQ(groups.size(), 512u);
  // Group 113 ends at 4096 - 4068 = 28, so its flags at 24 are still inside the page, although
  // they overlap the page header. Group 114 ends at -8, and its flags would be at -12.
  EXPECT_EQ(groups[113]->base(), 4096 - 36 * 113);
  EXPECT_NO_THROW(groups[113]->row_present_flags());
  EXPECT_EQ(groups[114]->base(), 4096 - 36 * 114);
  EXPECT_THROW(groups[114]->row_present_flags(), InvalidPositionError);
  // Building the list of slots reads nothing from the group. The error comes when `present` needs
  // the flags.
  EXPECT_THROW(groups[511]->rows()[0]->present(), InvalidPositionError);
  // The page and its other groups stay usable.
  EXPECT_TRUE(groups[0]->rows()[0]->present());
  EXPECT_EQ(groups[0]->rows()[0]->row_base(), 40);
}

TEST(PdbRowRefTest, OffsetsAreReadBackwardsFromTheGroupEnd) {
  PageImage image(1, 0, 0);
  image.counts(17, 0);
  // Slot i of a group has its offset at base - 6 - 2 * i. In group 0 that is 4090 for slot 0, 4088
  // for slot 1 and 4060 for slot 15. Group 1 has base 4060, so its slot 0 is at 4054.
  put_u16(image.bytes(), 4090, 0x0101);
  put_u16(image.bytes(), 4088, 0x0202);
  put_u16(image.bytes(), 4060, 0x0F0F);
  put_u16(image.bytes(), 4054, 0x1010);
  LoosePage loose(image.bytes());
  EXPECT_EQ(loose.slot(0, 0).ofs_row(), 0x0101);
  EXPECT_EQ(loose.slot(0, 1).ofs_row(), 0x0202);
  EXPECT_EQ(loose.slot(0, 15).ofs_row(), 0x0F0F);
  EXPECT_EQ(loose.slot(1, 0).ofs_row(), 0x1010);
  // An offset counts from the end of the 40-byte page header and not from the page start: 257 + 40
  // = 297.
  EXPECT_EQ(loose.slot(0, 0).row_base(), 0x0101 + 40);
  EXPECT_EQ(loose.io.pos(), 40);
}

TEST(PdbRowRefTest, PresentFlagsNameTheSlotsThatHoldRows) {
  struct Case {
    std::uint16_t flags;
    std::vector<std::size_t> present;
  };
  // Bit i stands for slot i, counted from the lowest bit: 0x0005 has bits 0 and 2, 0x8000 has bit
  // 15. The 0xFFFF case leaves its list empty, and the loop treats it as sixteen present slots.
  const std::vector<Case> cases{{0x0005, {0, 2}}, {0x8000, {15}}, {0x0000, {}}, {0xFFFF, {}}};
  for (const auto& c : cases) {
    PageImage image(1, 0, 0);
    image.counts(16, 0);
    put_u16(image.bytes(), 4092, c.flags);
    LoosePage loose(image.bytes());
    for (std::size_t i = 0; i < 16; ++i) {
      bool expected = c.flags == 0xFFFF ||
                      std::find(c.present.begin(), c.present.end(), i) != c.present.end();
      EXPECT_EQ(loose.slot(0, i).present(), expected) << c.flags << " slot " << i;
    }
  }
}

TEST(PdbRowRefTest, ARowIsBuiltOnceAtItsBaseWithTheSlotAsParent) {
  PageImage image(1, 8, 0);
  image.add_row({1, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0});
  LoosePage loose(image.bytes());
  auto& ref = loose.slot(0, 0);
  EXPECT_EQ(ref.ofs_row(), 0);
  EXPECT_EQ(ref.row_base(), 40);
  loose.io.seek(123);
  // `body` moves the stream to the row's base and puts it back afterwards, so the caller's
  // position 123 survives.
  auto* row = ref.body_as<RekordboxPdb::PlaylistEntryRow>();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(loose.io.pos(), 123);
  EXPECT_EQ(row->parent(), &ref);
  EXPECT_EQ(row->entry_index, 1u);
  EXPECT_EQ(row->track_id, 5u);
  EXPECT_EQ(row->playlist_id, 7u);
  // The row is kept: changed bytes are not read again.
  loose.bytes[40] = 9;
  EXPECT_EQ(ref.body(), row);
  EXPECT_EQ(row->entry_index, 1u);
  EXPECT_EQ(ref.body_ext(), nullptr);
}

TEST(PdbRowRefTest, PageTypesWithoutARowClassGiveNoBody) {
  for (std::uint32_t type : {9u, 16u, 17u, 19u, 20u, 77u}) {
    PageImage image(1, type, 0);
    image.add_row({1, 2, 3, 4});
    Parsed parsed(one_page_file(image, type));
    auto& page = parsed.root.tables[0]->first_page->body();
    auto& ref = *(*page.row_groups())[0]->rows()[0];
    ASSERT_TRUE(ref.present());
    ref.io()->seek(99);
    // The slot is present and holds bytes, yet the answer is null and not an error. A caller
    // cannot tell from null alone whether the slot was empty or the type has no row class, and has
    // to ask `present` as well.
    EXPECT_EQ(ref.body(), nullptr) << type;
    EXPECT_EQ(ref.io()->pos(), 99);
  }
}

TEST(PdbRowRefTest, AnEmptySlotAnswersNoBodyWithoutReadingItsOffset) {
  PageImage image(1, 8, 0);
  // The final `false` leaves the present bit clear, while the row's bytes and its offset are on
  // the page, as they would be for a deleted row.
  image.add_row({1, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0}, false);
  LoosePage loose(image.bytes());
  auto& ref = loose.slot(0, 0);
  EXPECT_EQ(ref.body(), nullptr);
  EXPECT_FALSE(ref.present());
  // Its offset was not read by body: the value written now is the one read.
  put_u16(loose.bytes, 4090, 0x44);
  EXPECT_EQ(ref.ofs_row(), 0x44);
}

TEST(PdbRowRefTest, ForcingAnEmptySlotStillReadsItsOffset) {
  PageImage image(1, 8, 0);
  image.add_row({1, 0, 0, 0}, false);
  put_u16(image.bytes(), 4090, 0x10);
  LoosePage loose(image.bytes());
  auto& ref = loose.slot(0, 0);
  ref.fetch_instances();
  EXPECT_EQ(ref.body(), nullptr);
  // Forcing read the offset 0x10 and kept it, so the later change to 0x44 goes unseen. In the test
  // above `body` alone had left the offset unread.
  put_u16(loose.bytes, 4090, 0x44);
  EXPECT_EQ(ref.ofs_row(), 0x10);
}

TEST(PdbRowRefTest, ARowPastThePageEndFailsAndIsTriedAgain) {
  PageImage image(1, 8, 0);
  // A 12-byte playlist entry starting in the page's last 11 bytes.
  image.place_row(0, 4096 - 40 - 11, {});
  // An offset beyond the page is reached without error; the row's first read fails.
  image.set_offset(1, 5000);
  image.set_present(1);
  image.counts(2, 2);
  LoosePage loose(image.bytes());
  auto& ref = loose.slot(0, 0);
  EXPECT_EQ(ref.row_base(), 4085);
  EXPECT_THROW(ref.body(), EndOfStreamError);
  // Asking again must fail again: after an error the slot keeps no row, and does not settle for
  // null either.
  EXPECT_THROW(ref.body(), EndOfStreamError);
  EXPECT_EQ(loose.slot(0, 1).row_base(), 5040);
  EXPECT_THROW(loose.slot(0, 1).body(), EndOfStreamError);
}

TEST(PdbRowRefTest, AnExtendedRootBuildsTagRowsAndNoOrdinaryRows) {
  Bytes tag(31, 0);
  put_u32(tag, 20, 9);
  // Byte 29 holds 31, the length of the fixed part, which is where `cat` puts the name.
  put_u8(tag, 29, 31);
  tag = cat(tag, short_string("Techno"));
  Bytes tag_track{0, 0, 0, 0, 0x2A, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0};
  // Types 3 and 4 have extended row classes. Type 5 has none, so it must give null although its
  // slot is present.
  for (std::uint32_t type : {3u, 4u, 5u}) {
    PageImage image(1, type, 0);
    image.add_row(type == 3 ? tag : tag_track);
    for (bool ext : {true, false}) {
      Parsed parsed(one_page_file(image, type), ext);
      auto& ref = *(*parsed.root.tables[0]->first_page->body().row_groups())[0]->rows()[0];
      if (!ext) {
        EXPECT_EQ(ref.body_ext(), nullptr);
        continue;
      }
      EXPECT_EQ(ref.body(), nullptr);
      // A slot without its present bit holds no tag row, though its offset leads to one.
      auto& empty = *(*parsed.root.tables[0]->first_page->body().row_groups())[0]->rows()[1];
      EXPECT_EQ(empty.body_ext(), nullptr);
      ref.io()->seek(77);
      ref.body_ext();
      // The position is put back for type 5 too, where no row is built.
      EXPECT_EQ(ref.io()->pos(), 77);
      if (type == 3) {
        auto* row = ref.body_as<RekordboxPdb::TagRow>();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->id, 9u);
        EXPECT_EQ(row->name().body->text, "Techno");
      } else if (type == 4) {
        auto* row = ref.body_as<RekordboxPdb::TagTrackRow>();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->track_id, 42u);
        EXPECT_EQ(row->tag_id, 7u);
        EXPECT_EQ(row->unnamed3, 3u);
      } else {
        EXPECT_EQ(ref.body_ext(), nullptr);
      }
    }
  }
}

// Pages 1 -> 2 -> 3 of one table of genres, each with one row.
Bytes three_page_chain(std::uint32_t last_next) {
  std::vector<std::pair<std::uint32_t, Bytes>> pages;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    PageImage page(i, 1, i == 3 ? last_next : i + 1);
    // A genre row here is a 4-byte little-endian id followed by the name: page 2 carries id 2 and
    // "g2".
    page.add_row(cat({static_cast<std::uint8_t>(i), 0, 0, 0}, short_string("g" + std::to_string(i))));
    pages.emplace_back(i, page.bytes());
  }
  // The directory names page 1 as first and page 3 as last, whatever `last_next` says. A walk can
  // therefore stop by the directory even when the links go on.
  return file_of(file_header({{1, 4, 1, 3}}), pages);
}

TEST(PdbChainTest, ForcingReadsEveryRowOfTheChainThenStopsAtItsEnd) {
  // The last page leads to page 4, past the end of the file: forcing has no stop of its
  // own and ends there, after the rows of the three pages were read.
  Parsed parsed(three_page_chain(4));
  auto& table = *parsed.root.tables[0];
  EXPECT_THROW(table.first_page->fetch_instances(), EndOfStreamError);
  RekordboxPdb::Page* page = &table.first_page->body();
  for (std::uint32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(page->page_index, i);
    auto* row = (*page->row_groups())[0]->rows()[0]->body_as<RekordboxPdb::GenreRow>();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name->body->text, "g" + std::to_string(i));
    // The link of page 3 is not followed, since asking for the body of page 4 would throw.
    if (i < 3) page = &page->next_page->body();
  }
  // The walk a reader makes stops at the table's last page.
  auto rows = table_rows(table);
  EXPECT_EQ(rows.size(), 3u);
}

TEST(PdbChainTest, AChainBackToAFollowedPageEndsWithAnError) {
  for (std::uint32_t back : {1u, 2u, 3u}) {
    Parsed parsed(three_page_chain(back));
    try {
      // Keeping pages does not end a cycle, because each reference makes its own copy of the page
      // it names. With 3 -> 1, page 1 would be read anew on every turn, so forcing has to remember
      // the page numbers it has followed. A page leading to itself, 3 -> 3, is the shortest case.
      parsed.root.tables[0]->first_page->fetch_instances();
      FAIL() << "forcing a cyclic chain ended";
    } catch (const CyclicChainError& e) {
      // The message names the page reached a second time, so a chain 3 -> 2 reports page 2 and not
      // page 3.
      EXPECT_NE(std::string(e.what()).find("page " + std::to_string(back)), std::string::npos)
          << e.what();
    }
    // Forcing again from the root must fail as well. The first failure must not leave the chain
    // marked as done.
    EXPECT_THROW(parsed.root.fetch_instances(), CyclicChainError);
  }
}

TEST(PdbChainTest, ForcingTheRootOfAWholeFileEndsAtTheFirstChainEnd) {
  Parsed parsed(three_page_chain(4));
  // Forcing the root follows `next_page` beyond the table's last page, so this error is the
  // expected end even for a file whose rows can be read. Code that wants the rows should walk with
  // `table_rows`.
  EXPECT_THROW(parsed.root.fetch_instances(), EndOfStreamError);
}

}  // namespace
}  // namespace pdb_test
