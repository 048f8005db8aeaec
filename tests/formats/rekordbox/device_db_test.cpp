// The device-database reader on files the tests lay out byte by byte, with the positions a
// player reads written as plain numbers: the file header, the page chain, the row groups
// at the end of a data page and the string forms.
#include "formats/rekordbox/device_db.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace dd = formats::rekordbox::device_db;

constexpr std::size_t kPage = 4096;

void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct Slot {
  bool present;
  std::string row;  // placed in the heap one after another
};

// A data page of table `type`: its rows in the heap from byte 0x28, the row index in
// groups of 16 slots at the page's end (the last group ending 36 bytes before the one
// before it): touched mask at E-2, present mask at E-4, offset of slot b at E-6-2b.
std::string data_page(std::uint32_t own, std::uint32_t type, std::uint32_t next, const std::vector<Slot>& slots) {
  std::string page(kPage, '\0');
  put32(page, 0x04, own);
  put32(page, 0x08, type);
  put32(page, 0x0C, next);
  put32(page, 0x18, static_cast<std::uint32_t>(slots.size()));  // slots ever allocated, low 13 bits
  page[0x1B] = 0x24;
  std::size_t used = 0;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const std::size_t end = kPage - 36 * (s / 16);
    const std::size_t bit = s % 16;
    page.replace(0x28 + used, slots[s].row.size(), slots[s].row);
    put16(page, end - 6 - 2 * bit, static_cast<std::uint16_t>(used));
    if (slots[s].present) {
      const auto mask = static_cast<std::uint16_t>(
          unsigned{static_cast<unsigned char>(page[end - 4])} | unsigned{static_cast<unsigned char>(page[end - 3])} << 8u |
          1u << bit);
      put16(page, end - 4, mask);
      put16(page, end - 2, mask);
    }
    used += slots[s].row.size();
  }
  return page;
}

std::string index_page(std::uint32_t own, std::uint32_t type, std::uint32_t next) {
  std::string page(kPage, '\0');
  put32(page, 0x04, own);
  put32(page, 0x08, type);
  put32(page, 0x0C, next);
  page[0x1B] = 0x64;
  return page;
}

struct TablePointer {
  std::uint32_t type, candidate, first, last;
};

// The header page and `pages` after it (page 1 onwards).
std::string file_of(const std::vector<TablePointer>& tables, const std::vector<std::string>& pages) {
  std::string header(kPage, '\0');
  put32(header, 4, 4096);
  put32(header, 8, static_cast<std::uint32_t>(tables.size()));
  put32(header, 12, 77);
  put32(header, 16, 5);
  put32(header, 20, 9);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    put32(header, 28 + 16 * t, tables[t].type);
    put32(header, 28 + 16 * t + 4, tables[t].candidate);
    put32(header, 28 + 16 * t + 8, tables[t].first);
    put32(header, 28 + 16 * t + 12, tables[t].last);
  }
  std::string file = header;
  for (const auto& page : pages) file += page;
  return file;
}

std::string row(std::string_view marker, std::size_t size = 8) {
  std::string out(marker);
  out.resize(size, '\0');
  return out;
}

TEST(DeviceDbWalk, FollowsEachChainAndHandsOutThePresentRowsInSlotOrder) {
  // Table 0: index page 1, data pages 2 (18 slots: two groups) and 3. Table 5: index page
  // 4, data page 5. Page 3's next names a page the file lacks, but page 3 is the last.
  std::vector<Slot> slots;
  for (int s = 0; s < 18; ++s) slots.push_back({s != 3 && s != 16, row("r" + std::to_string(s))});
  const std::string file = file_of({{0, 60, 1, 3}, {5, 61, 4, 5}},
                                   {index_page(1, 0, 2), data_page(2, 0, 3, slots),
                                    data_page(3, 0, 999, {{true, row("last")}}), index_page(4, 5, 5),
                                    data_page(5, 5, 62, {{false, row("gone")}, {true, row("key")}})});
  const dd::FileView view = dd::walk(file);
  EXPECT_EQ(view.page_size, 4096u);
  EXPECT_EQ(view.next_unused_page, 77u);
  EXPECT_EQ(view.sequence, 9u);
  ASSERT_EQ(view.tables.size(), 2u);
  const dd::TableView& tracks = view.tables[0];
  EXPECT_EQ(tracks.type, 0u);
  EXPECT_EQ(tracks.empty_candidate, 60u);
  EXPECT_EQ(tracks.first_page, 1u);
  EXPECT_EQ(tracks.last_page, 3u);
  EXPECT_EQ(tracks.pages, (std::vector<std::uint32_t>{1, 2, 3}));
  std::vector<std::string> seen;
  for (const dd::RowView& r : tracks.rows) {
    seen.push_back(std::to_string(r.page) + ":" + std::to_string(r.slot) + ":" + std::string(r.bytes.substr(0, 4)).c_str());
    EXPECT_EQ(r.bytes.size(), kPage - 0x28 - 8 * std::size_t{r.page == 2 ? r.slot : std::uint16_t{0}});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2:0:r0", "2:1:r1", "2:2:r2", "2:4:r4", "2:5:r5", "2:6:r6",
                                            "2:7:r7", "2:8:r8", "2:9:r9", "2:10:r10", "2:11:r11", "2:12:r12",
                                            "2:13:r13", "2:14:r14", "2:15:r15", "2:17:r17", "3:0:last"}));
  ASSERT_EQ(dd::rows_of(view, 5).size(), 1u);
  EXPECT_EQ(dd::rows_of(view, 5)[0].slot, 1);
  EXPECT_EQ(dd::rows_of(view, 5)[0].bytes.substr(0, 3), "key");
  EXPECT_TRUE(dd::rows_of(view, 7).empty());
}

TEST(DeviceDbWalk, DamagedFilesRaiseTheReadersErrorNamingTheFault) {
  const auto one_table = [](std::uint32_t first, std::uint32_t last, std::vector<std::string> pages) {
    return file_of({{2, 50, first, last}}, pages);
  };
  std::string too_many_slots = data_page(1, 2, 0, {});
  put32(too_many_slots, 0x18, 0x1FFF);
  std::string row_past_end = data_page(1, 2, 0, {{true, row("x")}});
  put16(row_past_end, kPage - 6, static_cast<std::uint16_t>(kPage - 0x28));
  const struct Case {
    const char* name;
    std::string file;
    const char* message;
  } cases[] = {
      {"shorter than a page", std::string(4095, '\0'), "not an export.pdb (unexpected page size)"},
      {"another page size", [] {
         std::string f = file_of({}, {});
         put32(f, 4, 8192);
         return f;
       }(), "not an export.pdb (unexpected page size)"},
      {"the header page", one_table(0, 0, {}), "table 2 leads to the header page"},
      {"a page past the end", one_table(2, 2, {index_page(1, 2, 2)}),
       "page 2 of table 2 lies beyond the end of the file (2 whole pages)"},
      {"a loop", one_table(1, 9, {index_page(1, 2, 2), index_page(2, 2, 1)}),
       "the page chain of table 2 returns to page 1"},
      {"another table's page", one_table(1, 1, {index_page(1, 3, 0)}), "page 1 of table 2 belongs to table 3"},
      {"more slots than a page holds", one_table(1, 1, {too_many_slots}),
       "page 1 claims 8191 row slots, more than a page holds"},
      {"a row past its page", one_table(1, 1, {row_past_end}), "row 0 of page 1 starts past the end of its page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      dd::walk(c.file);
      ADD_FAILURE() << "read";
    } catch (const dd::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DeviceDbWalk, APageOfRowSlotsAtTheLimitIsRead) {
  // 0x28 + 2 x 1802 + 4 x 113 groups = 4096: the largest slot count a page holds.
  std::string page = data_page(1, 2, 0, {});
  put32(page, 0x18, 1802);
  EXPECT_NO_THROW(dd::walk(file_of({{2, 50, 1, 1}}, {page})));
  put32(page, 0x18, 1803);
  EXPECT_THROW(dd::walk(file_of({{2, 50, 1, 1}}, {page})), dd::Error);
}

TEST(DeviceDbStrings, OffsetStringsTakeTheNearOrTheFarOffsetBySubtype) {
  // Subtype, shift, then a near offset at 9 and a far one at 10.
  const struct Case {
    std::uint16_t subtype;
    const char* text;
  } cases[] = {{0x0060, "near"}, {0x0064, "far"}, {0x0004, "far"}, {0x0080, "near"}};
  for (const Case& c : cases) {
    std::string r(32, '\0');
    put16(r, 0, c.subtype);
    r[9] = 12;
    put16(r, 10, 20);
    r.replace(12, 5, "\x0bnear");
    r.replace(20, 4, "\x09" "far");
    EXPECT_EQ(dd::read_offset_string(r, 9, 10).text, c.text) << c.subtype;
  }
}

TEST(DeviceDbStrings, FieldReadsAreLittleEndianAndStopAtTheRowsEnd) {
  const std::string r("\x01\x02\x03\x04\x05", 5);
  EXPECT_EQ(dd::read_u8(r, 4), 0x05);
  EXPECT_EQ(dd::read_u16(r, 3), 0x0504);
  EXPECT_EQ(dd::read_u32(r, 1), 0x05040302u);
  EXPECT_THROW(dd::read_u8(r, 5), dd::Error);
  EXPECT_THROW(dd::read_u16(r, 4), dd::Error);
  EXPECT_THROW(dd::read_u32(r, 2), dd::Error);
  EXPECT_THROW(dd::read_u16(r, SIZE_MAX), dd::Error);
  EXPECT_THROW(dd::read_string(r, 5), dd::Error);
  EXPECT_EQ(dd::read_string(std::string("\x01\x09" "abc", 5), 1).text, "abc");
}

TEST(DeviceDbStrings, EachFormComesBackWithTheBytesItTakes) {
  const struct Case {
    std::string stored;
    const char* text;
    std::size_t size;
    bool written = true;  // the form the writer gives the text
  } cases[] = {
      {std::string("\x03", 1), "", 1},
      {"\x09" "abc", "abc", 4},
      {std::string("\x40\x07\x00\x00xyz", 7), "xyz", 7, false},
      {std::string("\x90\x08\x00\x00\xe9\x00\x41\x00", 8), "\xc3\xa9" "A", 8},
      {std::string("\x90\x08\x00\x00\x3d\xd8\x00\xde", 8), "\xf0\x9f\x98\x80", 8},
  };
  for (const Case& c : cases) {
    const dd::DecodedString back = dd::decode_string(c.stored + "tail");
    EXPECT_EQ(back.text, c.text);
    EXPECT_EQ(back.size, c.size);
    if (c.written) {
      EXPECT_EQ(dd::encode_string(c.text), c.stored);
    }
  }
  const std::string long_text(127, 'a');
  EXPECT_EQ(dd::encode_string(long_text), std::string("\x40\x83\x00\x00", 4) + long_text);
  EXPECT_EQ(dd::encode_string(std::string(126, 'a')), "\xff" + std::string(126, 'a'));
  EXPECT_EQ(dd::decode_string(dd::encode_string(long_text)).text, long_text);
  const std::string isrc("\x90\x12\x00\x00\x03GBAYE0601498\x00", 18);
  EXPECT_EQ(dd::encode_isrc("GBAYE0601498"), isrc);
  EXPECT_EQ(dd::decode_isrc(isrc).text, "GBAYE0601498");
  EXPECT_EQ(dd::decode_isrc(isrc).size, 18u);
  EXPECT_EQ(dd::decode_isrc("\x09" "abc").text, "abc");
  // An ISRC whose length leaves no room for its marker.
  EXPECT_THROW(dd::decode_isrc(std::string("\x90\x04\x00\x00\x03GB", 7)), dd::Error);
  for (const std::string& bad : {std::string("\x04xy", 3), std::string("\x01", 1), std::string("\x0b" "ab", 3),
                                 std::string("\x40\x03\x00\x00", 4), std::string("\x05\x80", 2),
                                 std::string("\x90\x07\x00\x00\x41\x00\x00", 7),
                                 std::string("\x90\x06\x00\x00\x00\xdc", 6),
                                 std::string("\x90\x08\x00\x00\x3d\xd8\x41\x00", 8), std::string()}) {
    EXPECT_THROW(dd::decode_string(bad), dd::Error) << testing::PrintToString(bad);
  }
}

// What the as-read form gives for a stored string: its text and size, or the fault and
// its two numbers.
struct AsRead {
  std::string stored;
  std::string text;
  std::size_t size = 0;
  dd::Fault fault = dd::Fault::kOther;
  std::int64_t first = 0;
  std::int64_t second = 0;
};

TEST(DeviceDbAsRead, StringsTakeAnyShortKindAndNameWhatStopsThem) {
  using F = dd::Fault;
  const AsRead cases[] = {
      // An even kind byte is a short string all the same: 8 / 2 = 4 bytes, the kind counted.
      {"\x08"
       "abcd",
       "abc", 4},
      {"\x09"
       "abcd",
       "abc", 4},
      {std::string("\x03", 1), "", 1},
      {std::string("\x40\x07\x00\x00xyz", 7), "xyz", 7},
      {std::string("\x90\x08\x00\x00\x3d\xd8\x00\xde", 8), "\xf0\x9f\x98\x80", 8},
      {std::string(), "", 0, F::kPastEnd, 1, 0},
      {std::string("\x01", 1), "", 0, F::kNegativeLength, -1},
      {std::string("\x00", 1), "", 0, F::kNegativeLength, -1},
      {"\x0b"
       "ab",
       "", 0, F::kPastEnd, 4, 2},
      {std::string("\x40", 1), "", 0, F::kPastEnd, 2, 0},
      {std::string("\x90\x05\x00", 3), "", 0, F::kPastEnd, 1, 0},
      {std::string("\x40\x03\x00\x00", 4), "", 0, F::kNegativeLength, -1},
      {std::string("\x40\x0a\x00\x00"
                   "ab",
                   6),
       "", 0, F::kPastEnd, 6, 2},
      {"\x07"
       "a\xe9",
       "", 0, F::kNotAscii, 0xE9, 1},
      {std::string("\x40\x06\x00\x00"
                   "a\x80",
                   6),
       "", 0, F::kNotAscii, 0x80, 1},
      {std::string("\x90\x07\x00\x00"
                   "abc",
                   7),
       "", 0, F::kOddUtf16, 3},
      {std::string("\x90\x08\x00\x00\x00\xd8"
                   "a\x00",
                   8),
       "", 0, F::kHighSurrogate, 0},
      {std::string("\x90\x08\x00\x00"
                   "a\x00\x00\xd8",
                   8),
       "", 0, F::kHighSurrogate, 2},
      {std::string("\x90\x08\x00\x00"
                   "a\x00\x00\xdc",
                   8),
       "", 0, F::kLowSurrogate, 2},
  };
  for (const AsRead& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    try {
      const dd::DecodedString back = dd::decode_string(c.stored, dd::Form::kAsRead);
      EXPECT_EQ(c.fault, F::kOther) << "read " << back.text;
      EXPECT_EQ(back.text, c.text);
      EXPECT_EQ(back.size, c.size);
    } catch (const dd::Error& e) {
      EXPECT_EQ(e.fault, c.fault) << e.what();
      EXPECT_EQ(e.first, c.first);
      EXPECT_EQ(e.second, c.second);
    }
  }
  // The strict form refuses the even kind byte; a string starting past the row's end is
  // the kind byte read past it.
  EXPECT_THROW(dd::decode_string("\x08"
                                 "abcd"),
               dd::Error);
  try {
    dd::read_string(
        "\x09"
        "abc",
        9, dd::Form::kAsRead);
    ADD_FAILURE() << "read past the row";
  } catch (const dd::Error& e) {
    EXPECT_EQ(e.fault, F::kPastEnd);
    EXPECT_EQ(e.first, 1);
    EXPECT_EQ(e.second, 0);
  }
  std::string r(16, '\0');
  put16(r, 0, 0x0004);
  put16(r, 10, 12);
  r.replace(12, 4,
            "\x08"
            "far");
  EXPECT_EQ(dd::read_offset_string(r, 9, 10, dd::Form::kAsRead).text, "far");
}

// The pages walk_table gave, and the first four bytes of each row, "page:slot:bytes".
struct Walked {
  std::vector<std::uint32_t> pages;
  std::vector<std::string> rows;
};
Walked walk_as_read(const std::string& file, std::size_t table) {
  Walked walked;
  const dd::Header header = dd::read_header(file, dd::Form::kAsRead);
  dd::walk_table(
      file, header, header.tables.at(table), dd::Form::kAsRead,
      [&walked](const dd::PageView& page) { walked.pages.push_back(page.index); },
      [&walked](const dd::PageView& page, const dd::RowView& r) {
        walked.rows.push_back(std::to_string(page.index) + ":" + std::to_string(r.slot) + ":" +
                              std::string(r.bytes.substr(0, 4)).c_str());
      });
  return walked;
}

TEST(DeviceDbAsRead, AChainEndsAtThePageThatStoresTheLastIndexOrLeadsToZero) {
  // Page 2 stores index 3, the table's last: the chain read as stored ends there, while the
  // strict walk goes on to page 3.
  std::string second = data_page(2, 0, 3, {{true, row("two")}});
  put32(second, 0x04, 3);
  const std::string stored_last =
      file_of({{0, 60, 1, 3}}, {index_page(1, 0, 2), second, data_page(3, 0, 0, {{true, row("thr")}})});
  EXPECT_EQ(walk_as_read(stored_last, 0).pages, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(walk_as_read(stored_last, 0).rows, (std::vector<std::string>{"2:0:two"}));
  EXPECT_EQ(dd::walk(stored_last).tables[0].pages, (std::vector<std::uint32_t>{1, 2, 3}));
  // A next page of 0 ends the chain before its last page; the strict walk refuses it.
  const std::string next_zero =
      file_of({{0, 60, 1, 9}}, {index_page(1, 0, 2), data_page(2, 0, 0, {{true, row("end")}})});
  EXPECT_EQ(walk_as_read(next_zero, 0).pages, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_THROW(dd::walk(next_zero), dd::Error);
}

TEST(DeviceDbAsRead, OneTableIsWalkedAloneAndItsPagesMayBeOfAnyType) {
  // Table 5's chain leads past the file's end; table 2's only page stores type 7.
  const std::string file = file_of({{2, 50, 1, 1}, {5, 51, 2, 4}},
                                   {data_page(1, 7, 0, {{false, row("no")}, {true, row("yes")}}), index_page(2, 5, 3)});
  EXPECT_EQ(walk_as_read(file, 0).rows, (std::vector<std::string>{"1:1:yes"}));
  EXPECT_THROW(dd::walk(file), dd::Error);
  const dd::Header header = dd::read_header(file, dd::Form::kAsRead);
  std::vector<std::uint32_t> types;
  dd::walk_table(
      file, header, header.tables[0], dd::Form::kAsRead, [&types](const dd::PageView& p) { types.push_back(p.type); },
      [](const dd::PageView&, const dd::RowView&) {});
  EXPECT_EQ(types, (std::vector<std::uint32_t>{7}));
}

TEST(DeviceDbAsRead, DamageIsNamedByTheFirstReadThatFails) {
  using F = dd::Fault;
  std::string header_gap = file_of({}, {});
  header_gap[25] = 1;
  std::string short_directory = file_of({{2, 50, 1, 1}, {3, 51, 2, 2}}, {}).substr(0, 28 + 16 + 5);
  std::string page_gap = index_page(1, 2, 0);
  page_gap[0] = 2;
  std::string groups_past_start = data_page(1, 2, 0, {});
  // 8191 slots: group 113 ends 28 bytes into the page, so its present flags are the
  // header's row counts (slots 0 to 12) and slot 12 keeps its offset 2 bytes before the page.
  put32(groups_past_start, 0x18, 0x1FFF);
  std::string big_pages = file_of({{2, 50, 1, 1}}, {index_page(1, 2, 0)});
  put32(big_pages, 4, 8192);
  const struct Case {
    const char* name;
    std::string file;
    F fault;
    std::int64_t first;
    std::int64_t second;
    std::string bytes;
  } cases[] = {
      {"a header cut in its third field", std::string(10, '\0'), F::kPastEnd, 4, 2, ""},
      {"a header gap that is not zero", header_gap, F::kGap, 28, 0, std::string("\0\x01\0\0", 4)},
      {"a directory cut in its second entry", short_directory, F::kPastEnd, 4, 1, ""},
      {"a page past the end", file_of({{2, 50, 5, 5}}, {index_page(1, 2, 0)}), F::kPastEnd, 4096, 0, ""},
      {"half a page", file_of({{2, 50, 1, 1}}, {index_page(1, 2, 0)}).substr(0, 4096 + 100), F::kPastEnd, 4096, 100,
       ""},
      {"pages of the header's size", big_pages, F::kPastEnd, 8192, 0, ""},
      {"a page gap that is not zero", file_of({{2, 50, 1, 1}}, {page_gap}), F::kGap, 4, 1,
       std::string("\x02\0\0\0", 4)},
      {"a loop", file_of({{2, 50, 1, 9}}, {index_page(1, 2, 2), index_page(2, 2, 1)}), F::kLoop, 1, 0, ""},
      {"a row offset before the page's start", file_of({{2, 50, 1, 1}}, {groups_past_start}), F::kBeforeStart, -2, 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const dd::Header header = dd::read_header(c.file, dd::Form::kAsRead);
      for (const dd::TablePointer& table : header.tables) {
        dd::walk_table(
            c.file, header, table, dd::Form::kAsRead, [](const dd::PageView&) {},
            [](const dd::PageView&, const dd::RowView&) {});
      }
      ADD_FAILURE() << "read";
    } catch (const dd::Error& e) {
      EXPECT_EQ(e.fault, c.fault) << e.what();
      EXPECT_EQ(e.first, c.first);
      EXPECT_EQ(e.second, c.second);
      EXPECT_EQ(e.bytes, c.bytes);
    }
  }
  // A page shorter than its header: with pages of 30 bytes the used-size field at byte 30
  // is the first read past the page.
  std::string small = file_of({{2, 50, 1, 1}}, {});
  put32(small, 4, 30);
  small.resize(60 + 30, '\0');
  try {
    dd::walk_table(
        small, dd::read_header(small, dd::Form::kAsRead), {2, 50, 2, 2}, dd::Form::kAsRead, [](const dd::PageView&) {},
        [](const dd::PageView&, const dd::RowView&) {});
    ADD_FAILURE() << "read";
  } catch (const dd::Error& e) {
    EXPECT_EQ(e.fault, F::kPastEnd) << e.what();
    EXPECT_EQ(e.first, 2);
    EXPECT_EQ(e.second, 0);
  }
}

TEST(DeviceDbAsRead, APageShorterThanItsHeaderFailsOnItsFirstFieldPastTheEnd) {
  // Page 20 of pages of `size` bytes, all zero: the header's fields are read in file order
  // (the row counts as 13 bits from two bytes, then 11 from one), the first one that runs
  // past the page naming what it asked for and what was left.
  const struct Case {
    std::uint32_t size;
    std::int64_t requested;
    std::int64_t available;
  } cases[] = {{4, 4, 0}, {5, 4, 1}, {13, 4, 1}, {25, 2, 1}, {26, 1, 0}, {27, 1, 0}, {33, 2, 1}, {39, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string file = file_of({}, {});
    put32(file, 4, c.size);
    file.resize(21 * std::size_t{c.size}, '\0');
    try {
      dd::walk_table(file, dd::read_header(file, dd::Form::kAsRead), {2, 50, 20, 20}, dd::Form::kAsRead,
                     [](const dd::PageView&) {}, [](const dd::PageView&, const dd::RowView&) {});
      ADD_FAILURE() << "read";
    } catch (const dd::Error& e) {
      EXPECT_EQ(e.fault, dd::Fault::kPastEnd) << e.what();
      EXPECT_EQ(e.first, c.requested);
      EXPECT_EQ(e.second, c.available);
    }
  }
  // Forty bytes hold the whole header: an empty data page leading to 0 ends the chain.
  std::string file = file_of({}, {});
  put32(file, 4, 40);
  file.resize(21 * 40, '\0');
  std::vector<std::uint32_t> pages;
  dd::walk_table(file, dd::read_header(file, dd::Form::kAsRead), {2, 50, 20, 20}, dd::Form::kAsRead,
                 [&pages](const dd::PageView& page) { pages.push_back(page.index); },
                 [](const dd::PageView&, const dd::RowView&) { ADD_FAILURE() << "a row"; });
  EXPECT_EQ(pages, (std::vector<std::uint32_t>{20}));
}

TEST(DeviceDbAsRead, TheDirectoryIsReadAsFarAsItsTableCountSays) {
  // 300 tables do not fit in the header page, which the strict form refuses; read as
  // stored, the directory simply runs on into the next page.
  std::string file = file_of({}, {index_page(1, 2, 0)});
  put32(file, 8, 300);
  EXPECT_EQ(dd::read_header(file, dd::Form::kAsRead).tables.size(), 300u);
  try {
    dd::read_header(file);
    ADD_FAILURE() << "read";
  } catch (const dd::Error& e) {
    EXPECT_STREQ(e.what(), "the header lists 300 tables, more than its page holds");
  }
  // A header of its 28 bytes alone whose gap is not zero fails on the gap.
  std::string header = file_of({}, {}).substr(0, 28);
  header[24] = 1;
  try {
    dd::read_header(header, dd::Form::kAsRead);
    ADD_FAILURE() << "read";
  } catch (const dd::Error& e) {
    EXPECT_EQ(e.fault, dd::Fault::kGap) << e.what();
    EXPECT_EQ(e.first, 28);
  }
}

TEST(DeviceDbAsRead, OnlyTheGroupsTheSlotCountNeedsAreRead) {
  // One slot, so one group; the bytes where a second group's present flags would lie say
  // "slot 0 present" and must stay unread.
  std::string page = data_page(1, 2, 0, {{true, row("one")}});
  put16(page, kPage - 36 - 4, 0x0001);
  EXPECT_EQ(walk_as_read(file_of({{2, 50, 1, 1}}, {page}), 0).rows, (std::vector<std::string>{"1:0:one"}));
}

// The fault `read` raises, kOther when it raises none.
template <class Read>
dd::Fault fault_of(Read&& read, std::int64_t* first = nullptr) {
  try {
    read();
  } catch (const dd::Error& e) {
    if (first != nullptr) *first = e.first;
    return e.fault;
  }
  return dd::Fault::kOther;
}

TEST(DeviceDbPages, AHeaderGivesEveryFieldInFileOrder) {
  std::string page = data_page(7, 13, 9, {});
  put32(page, 0x10, 0x01020304);
  put32(page, 0x14, 0xA1B2C3D4);
  page[0x18] = '\x14';  // 20 offsets and 20 rows: 14 80 02
  page[0x19] = '\x80';
  page[0x1A] = '\x02';
  for (std::size_t at = 0x1C, v = 0x1111; at < 0x28; at += 2, v += 0x1111) put16(page, at, static_cast<std::uint16_t>(v));
  const dd::PageHeader h = dd::read_page_header(page, dd::Form::kAsRead);
  EXPECT_EQ(h.index, 7u);
  EXPECT_EQ(h.type, 13u);
  EXPECT_EQ(h.next, 9u);
  EXPECT_EQ(h.sequence, 0x01020304u);
  EXPECT_EQ(h.unknown20, 0xA1B2C3D4u);
  EXPECT_EQ(h.slots, 20);
  EXPECT_EQ(h.rows, 20);
  EXPECT_EQ(h.flags, 0x24);
  EXPECT_EQ(h.free_size, 0x1111);
  EXPECT_EQ(h.used_size, 0x2222);
  EXPECT_EQ(h.transaction_count, 0x3333);
  EXPECT_EQ(h.transaction_index, 0x4444);
  EXPECT_EQ(h.unknown36, 0x5555);
  EXPECT_EQ(h.unknown38, 0x6666);
  page[0x18] = page[0x19] = page[0x1A] = '\xFF';
  const dd::PageHeader full = dd::read_page_header(page);
  EXPECT_EQ(full.slots, 8191);
  EXPECT_EQ(full.rows, 2047);
  // As read, the gap comes first, then the first field the page does not hold.
  std::string gap = page;
  gap[3] = 1;
  std::int64_t first = 0;
  EXPECT_EQ(fault_of([&gap] { dd::read_page_header(gap, dd::Form::kAsRead); }, &first), dd::Fault::kGap);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(fault_of([&page] { dd::read_page_header(std::string_view(page).substr(0, 39), dd::Form::kAsRead); }, &first),
            dd::Fault::kPastEnd);
  EXPECT_EQ(first, 2);
}

TEST(DeviceDbPages, TheRowIndexIsReadBackFromThePageEnd) {
  std::string page(kPage, '\0');
  put16(page, 4094, 0x5678);  // group 0: transaction flags, present flags, slot 0, slot 15
  put16(page, 4092, 0x1234);
  put16(page, 4090, 0x0101);
  put16(page, 4060, 0x0F0F);
  put16(page, 4058, 0xF0F0);  // group 1 ends at 4060
  put16(page, 4056, 0x0F0E);
  put16(page, 4054, 0x1010);
  EXPECT_EQ(dd::group_end(4096, 0), 4096);
  EXPECT_EQ(dd::group_end(4096, 1), 4060);
  EXPECT_EQ(dd::transaction_flags(page, 0), 0x5678);
  EXPECT_EQ(dd::present_flags(page, 0), 0x1234);
  EXPECT_EQ(dd::slot_offset(page, 0, 0), 0x0101);
  EXPECT_EQ(dd::slot_offset(page, 0, 15), 0x0F0F);
  EXPECT_EQ(dd::transaction_flags(page, 1), 0xF0F0);
  EXPECT_EQ(dd::present_flags(page, 1), 0x0F0E);
  EXPECT_EQ(dd::slot_offset(page, 1, 0), 0x1010);
  EXPECT_EQ(dd::row_start(0), 40);
  EXPECT_EQ(dd::row_start(0x0101), 40 + 0x0101);
  // Group 113 still ends inside the page; group 114's flags lie before its start.
  EXPECT_EQ(fault_of([&page] { dd::present_flags(page, 113); }), dd::Fault::kOther);
  std::int64_t first = 0;
  EXPECT_EQ(fault_of([&page] { dd::present_flags(page, 114); }, &first), dd::Fault::kBeforeStart);
  EXPECT_EQ(first, 4096 - 36 * 114 - 4);
  EXPECT_EQ(fault_of([] { dd::slot_offset(std::string(4, '\0'), 0, 0); }, &first), dd::Fault::kBeforeStart);
  EXPECT_EQ(first, -2);
  const std::pair<std::uint32_t, std::int64_t> groups[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {8191, 512}};
  for (const auto& [slots, count] : groups) EXPECT_EQ(dd::group_count(slots), count) << slots;
}

TEST(DeviceDbPages, APageIsFoundAtItsIndexTimesThePageSize) {
  EXPECT_EQ(dd::page_position(4096, 3), 12288u);
  EXPECT_EQ(dd::page_position(0xFFFFFFFF, 0xFFFFFFFF), static_cast<std::uint64_t>(INT64_MAX));
}

TEST(DeviceDbPages, AChainRefusesAPageItFollowedAndEndsOnItsLastOrZero) {
  dd::Chain chain(2, 5);
  chain.enter(1);
  chain.enter(3);
  std::int64_t first = 0;
  EXPECT_EQ(fault_of([&chain] { chain.enter(1); }, &first), dd::Fault::kLoop);
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(chain.ends_after(5, 9));
  EXPECT_TRUE(chain.ends_after(4, 0));
  EXPECT_FALSE(chain.ends_after(4, 6));
}

TEST(DeviceDbAsRead, AStringAfterItsKindByteCountsFromTheKindByte) {
  // What follows the kind byte, with the sizes and fault numbers of the whole string.
  using F = dd::Fault;
  const AsRead cases[] = {
      {std::string("\x08" "abcd", 5), "abc", 4},
      {std::string("\x03", 1), "", 1},
      {std::string("\x40\x07\x00\x00xyz", 7), "xyz", 7},
      {std::string("\x90\x08\x00\x00\x41\x00\x42\x00", 8), "AB", 8},
      {std::string("\x0b" "ab", 3), "", 0, F::kPastEnd, 4, 2},
      {std::string("\x40\x03\x00\x00", 4), "", 0, F::kNegativeLength, -1},
      {std::string("\x90\x05\x00", 3), "", 0, F::kPastEnd, 1, 0},
      {std::string("\x40", 1), "", 0, F::kPastEnd, 2, 0},
      {std::string("\x40\x0a\x00\x00" "ab", 6), "", 0, F::kPastEnd, 6, 2},
      {std::string("\x07" "a\xe9", 3), "", 0, F::kNotAscii, 0xE9, 1},
  };
  for (const AsRead& c : cases) {
    const auto after = [&c] {
      return dd::decode_string_after(static_cast<std::uint8_t>(c.stored[0]), std::string_view(c.stored).substr(1));
    };
    if (c.fault == F::kOther) {
      EXPECT_EQ(after().text, c.text) << c.stored;
      EXPECT_EQ(after().size, c.size) << c.stored;
      continue;
    }
    try {
      after();
      ADD_FAILURE() << "no fault for " << c.stored;
    } catch (const dd::Error& e) {
      EXPECT_EQ(e.fault, c.fault) << c.stored;
      EXPECT_EQ(e.first, c.first) << c.stored;
      EXPECT_EQ(e.second, c.second) << c.stored;
    }
  }
}

}  // namespace
