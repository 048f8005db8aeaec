// The low-level reader of analysis files over bytes laid out here by hand: the header, the
// walk and the search, each section's fields at their offsets, and every boundary where a
// field stops being all there. The toolkit's writer is read back as a peer would read it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/rekordbox/anlz.hpp"
#include "tessera/sound/pssi_fixture.hpp"
#include "zadidevi/rekordbox/anlz.hpp"

namespace {

namespace reader = formats::rekordbox::anlz;

// Writes the low `width` bytes of `v`, most significant first: be(28, 4) is 00 00 00 1C. A width
// below the field's real one, as in be(28, 3), makes a field that is cut short.
std::string be(std::uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A section of `tag` with `header` as its header length, then `rest` (after the preamble).
std::string section(std::string_view tag, std::uint32_t header, const std::string& rest) {
  // The length is computed, 12 for the preamble plus `rest`, but `header` is merely stated:
  // nothing is padded to reach it, so `rest` must hold the remaining header fields too.
  return std::string(tag) + be(header, 4) + be(12 + rest.size(), 4) + rest;
}

TEST(AnlzReader, NumbersAreBigEndianAndAbsentWhenNotAllThere) {
  const std::string data = "\x01\x02\x03\x04\x05";
  struct Case {
    std::uint64_t offset;
    int width;
    std::optional<std::uint64_t> expected;
  };
  // In the last case offset + 2 wraps round to 1, which would look like an end within the five
  // bytes; the bound has to be checked without that sum.
  const std::vector<Case> cases{
      {0, 4, 0x01020304},     // byte order
      {1, 4, 0x02030405},     // exactly to the end
      {2, 4, std::nullopt},   // one byte past the end
      {4, 1, 0x05},           // the last byte
      {5, 1, std::nullopt},   // at the end
      {6, 1, std::nullopt},   // past the end
      {0xFFFFFFFFFFFFFFFFull, 2, std::nullopt},  // an offset that would wrap
  };
  for (const auto& c : cases) EXPECT_EQ(reader::number_at(data, c.offset, c.width), c.expected) << c.offset << "/" << c.width;
  EXPECT_EQ(reader::u32_at(data, 0), 0x01020304u);
  EXPECT_EQ(reader::u16_at(data, 3), 0x0405u);
  // Two bytes from offset 4 would need six, and there are five.
  EXPECT_EQ(reader::u16_at(data, 4), std::nullopt);
  EXPECT_EQ(reader::u8_at(data, 2), 0x03u);
}

TEST(AnlzReader, TagsAreWholeOrNotThere) {
  // "PC" stands at 2 and again at 6, where only two of the eight bytes are left, so the data
  // serves both the search for the first occurrence and the tag cut short.
  const std::string data = "xxPCOBPC";
  EXPECT_TRUE(reader::tag_at(data, 2, "PCOB"));
  EXPECT_FALSE(reader::tag_at(data, 6, "PCOB"));  // cut short by the end
  EXPECT_TRUE(reader::tag_at("xxPCOB", 2, "PCOB"));  // ending with the data
  EXPECT_FALSE(reader::tag_at(data, 9, "PC"));    // past the end
  EXPECT_FALSE(reader::tag_at(data, 1, "PCOB"));
  EXPECT_EQ(reader::find_tag(data, "PC"), 2u);  // the first occurrence
  EXPECT_EQ(reader::find_tag(data, "PCP2"), std::nullopt);
}

TEST(AnlzReader, FileHeaderGivesWhatIsThere) {
  // Sixteen bytes, what remains of a 28-byte header after the magic and the two lengths.
  const std::string tail(16, '\x07');
  struct Case {
    std::string what;
    std::string data;
    bool present;
    std::uint32_t header_length;
    std::optional<std::uint32_t> file_length;
    std::string tail;
  };
  // Eight bytes are the least that give a header; the file length is absent until all twelve are
  // there. The tail runs from byte 12 to the stated header length or the end of the data,
  // whichever comes first, so "rest" stays out of the first case and the fifth has a single byte.
  const std::vector<Case> cases{
      {"whole", "PMAI" + be(28, 4) + be(40, 4) + tail + "rest", true, 28, 40, tail},
      {"header length only", "PMAI" + be(28, 4), true, 28, std::nullopt, ""},
      {"seven bytes", "PMAI" + be(28, 3), false, 0, std::nullopt, ""},
      {"twelve bytes", "PMAI" + be(28, 4) + be(12, 4), true, 28, 12, ""},
      {"a byte of tail", "PMAI" + be(28, 4) + be(13, 4) + "\x09", true, 28, 13, "\x09"},
      {"other magic", "PMAJ" + be(28, 4) + be(28, 4), false, 0, std::nullopt, ""},
      {"lower case", "pmai" + be(28, 4) + be(28, 4), false, 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The magic is judged on its own: the seven-byte case has it although it gives no header.
    EXPECT_EQ(reader::has_magic(c.data), c.what != "other magic" && c.what != "lower case");
    const auto header = reader::file_header(c.data);
    ASSERT_EQ(header.has_value(), c.present);
    if (!header) continue;
    EXPECT_EQ(header->header_length, c.header_length);
    EXPECT_EQ(header->file_length, c.file_length);
    EXPECT_EQ(header->tail, c.tail);
  }
  EXPECT_FALSE(reader::has_magic("PMA"));
}

struct Visited {
  std::vector<std::string> tags;
  std::vector<std::uint64_t> offsets;
};

// Runs the reader's walk and records each section before deciding whether to go on, so the
// stopping section is in the list too. The callback returns false to stop; the default empty
// `stop_at` equals no four-letter tag and lets the walk run on.
reader::Walk walk(std::string_view data, std::uint64_t from, std::uint64_t to, Visited& seen, std::string_view stop_at = "") {
  return reader::walk_sections(data, from, to, [&](const reader::SectionHeader& s) {
    seen.tags.emplace_back(s.tag);
    seen.offsets.push_back(s.offset);
    return s.tag != stop_at;
  });
}

TEST(AnlzReader, WalkVisitsSectionsBackToBackAndNamesTheDamagedOne) {
  const std::string a = section("AAAA", 12, "");          // the shortest section
  const std::string b = section("BBBB", 16, "\x01\x02\x03\x04");
  // A covers bytes 4 to 16 and B bytes 16 to 32, the end of the data.
  const std::string data = "head" + a + b;                 // sections from 4
  struct Case {
    std::string what;
    std::string data;
    std::uint64_t from;
    std::uint64_t to;
    std::string stop_at;
    reader::WalkEnd end;
    std::vector<std::string> tags;
    std::uint64_t at;  // the damaged or stopping section
  };
  std::string short_length = data;
  // A section's length fills its bytes 8 to 11, so byte 11 is the lowest one. Setting it turns 12
  // into 11, too short for the preamble itself.
  short_length[4 + 11] = 11;  // A's length below a preamble
  std::string past = data;
  // B starts at 4 + 12 = 16. Its length goes from 16 to 17, which puts its end at 33 in 32 bytes
  // of data.
  past[4 + 12 + 11] = 17;  // B one byte longer than the data
  // A damaged section is not passed to the callback, but those before it have been. A bound beyond
  // the data counts as the data's end, and fewer than twelve bytes left over end the walk
  // normally, without being called damage.
  const std::vector<Case> cases{
      {"every section", data, 4, data.size(), "", reader::WalkEnd::kEnd, {"AAAA", "BBBB"}, 0},
      {"stopped", data, 4, data.size(), "AAAA", reader::WalkEnd::kStopped, {"AAAA"}, 4},
      {"length below 12", short_length, 4, short_length.size(), "", reader::WalkEnd::kDamaged, {}, 4},
      {"past the end", past, 4, past.size(), "", reader::WalkEnd::kDamaged, {"AAAA"}, 16},
      {"past a bound before the end", data, 4, data.size() - 1, "", reader::WalkEnd::kDamaged, {"AAAA"}, 16},
      {"bound beyond the data", data, 4, data.size() + 100, "", reader::WalkEnd::kEnd, {"AAAA", "BBBB"}, 0},
      {"eleven bytes left", data + std::string(11, 'x'), 4, data.size() + 11, "", reader::WalkEnd::kEnd, {"AAAA", "BBBB"}, 0},
      {"start past the data", data, 0xFFFFFFFF, data.size(), "", reader::WalkEnd::kEnd, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Visited seen;
    const reader::Walk w = walk(c.data, c.from, c.to, seen, c.stop_at);
    EXPECT_EQ(w.end, c.end);
    EXPECT_EQ(seen.tags, c.tags);
    // `at` is compared only for a walk that stopped or met damage; the 0 in the other cases is
    // just a filler.
    if (c.end != reader::WalkEnd::kEnd) {
      EXPECT_EQ(w.at.offset, c.at);
    }
  }
  // Twelve bytes left are one more section.
  Visited seen;
  const std::string twelve = data + section("CCCC", 12, "");
  EXPECT_EQ(walk(twelve, 4, twelve.size(), seen).end, reader::WalkEnd::kEnd);
  EXPECT_EQ(seen.tags, (std::vector<std::string>{"AAAA", "BBBB", "CCCC"}));
  EXPECT_EQ(seen.offsets, (std::vector<std::uint64_t>{4, 16, 32}));
  const auto b_header = reader::section_at(data, 16);
  ASSERT_TRUE(b_header);
  EXPECT_EQ(b_header->tag, "BBBB");
  EXPECT_EQ(b_header->header_length, 16u);
  EXPECT_EQ(b_header->length, 16u);
  EXPECT_FALSE(reader::section_at(data, data.size() - 11));
  // Twelve bytes are all it asks for. Offset 20 lies within B, and the length read there is
  // 0x01020304, far past the data: section_at reads the fields and leaves judging them to the
  // walk.
  EXPECT_TRUE(reader::section_at(data, data.size() - 12));
}

TEST(AnlzReader, PathIsCutAtTheSectionsEnd) {
  // The length is given because the text begins with a zero byte, which would end a plain literal
  // at once. It is "/a" in big-endian UTF-16.
  const std::string text = std::string("\0/\0a", 4);
  struct Case {
    std::string what;
    std::string section;
    std::optional<std::string> expected;
  };
  // The path's length is at byte 12 and its text at byte 16. The result is the shorter of what is
  // stated and what is there: 400 gives the four bytes present, 2 gives the first two. An empty
  // path is a value, whereas a length field of three bytes gives none.
  const std::vector<Case> cases{
      {"whole", section("PPTH", 16, be(4, 4) + text), text},
      {"length past the end", section("PPTH", 16, be(400, 4) + text), text},
      {"shorter than stated", section("PPTH", 16, be(2, 4) + text), text.substr(0, 2)},
      {"no text", section("PPTH", 16, be(0, 4)), ""},
      {"no length", section("PPTH", 16, be(0, 3)), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes = reader::path_bytes(c.section);
    EXPECT_EQ(bytes ? std::optional<std::string>(std::string(*bytes)) : std::nullopt, c.expected) << c.what;
  }
}

TEST(AnlzReader, BeatGridEntriesAreReadByName) {
  // Each entry takes eight bytes: two for the number, two for the tempo and four for the time.
  const std::string entries = be(3, 2) + be(12850, 2) + be(0x01020304, 4) + be(0xFFFF, 2) + be(1, 2) + be(500, 4);
  // The count comes last in the 24-byte header, at bytes 20 to 23, with the entries right after
  // it.
  const std::string grid = section("PQTZ", 24, be(0, 4) + be(0x80000, 4) + be(2, 4) + entries);
  EXPECT_EQ(reader::beat_count(grid), 2u);
  EXPECT_TRUE(reader::holds_beats(grid, 2));
  EXPECT_FALSE(reader::holds_beats(grid, 3));
  // Two entries need 24 + 2 * 8 = 40 bytes, and this leaves 39.
  EXPECT_FALSE(reader::holds_beats(grid.substr(0, grid.size() - 1), 2));  // the last entry cut by a byte
  EXPECT_TRUE(reader::holds_beats(grid.substr(0, 24), 0));
  EXPECT_FALSE(reader::holds_beats(grid.substr(0, 23), 0));  // no room for the entries at all
  EXPECT_EQ(reader::beat_count(grid.substr(0, 23)), std::nullopt);
  // beat_entries gives the bytes after the header, and beat_at counts in entries from there, not
  // in bytes of the section.
  const reader::Beat first = reader::beat_at(reader::beat_entries(grid), 0);
  EXPECT_EQ(first.number, 3);
  EXPECT_EQ(first.tempo, 12850);
  EXPECT_EQ(first.time_ms, 0x01020304u);
  const reader::Beat second = reader::beat_at(reader::beat_entries(grid), 1);
  EXPECT_EQ(second.number, 0xFFFF);
  EXPECT_EQ(second.tempo, 1);
  EXPECT_EQ(second.time_ms, 500u);
}

TEST(AnlzReader, PreviewHeaderNeedsTwentyBytes) {
  const std::string preview = section("PWAV", 20, be(400, 4) + be(0x10000, 4) + std::string(400, '\x1f'));
  const auto header = reader::preview_header(preview);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header_length, 20u);
  // 12 of preamble, 8 of further fields and 400 columns.
  EXPECT_EQ(header->length, 420u);
  EXPECT_EQ(header->count, 400u);
  // The stated 400 columns are gone, yet the header is given: it does not vouch for the columns,
  // which a caller has to check against the data.
  EXPECT_TRUE(reader::preview_header(preview.substr(0, 20)));
  EXPECT_FALSE(reader::preview_header(preview.substr(0, 19)));
}

TEST(AnlzReader, BasicCueFieldsAndTheirLeastLength) {
  // Every field a distinct value, so that a field read at another's offset shows.
  const std::string entry = "PCPT" + be(28, 4) + be(56, 4) + be(3, 4) + be(0, 4) + be(0x10000, 4) + be(0xFFFF, 2) +
                            be(0xFFFF, 2) + be(2, 1) + std::string("\x00\x03\xE8", 3) + be(1234, 4) + be(5678, 4) + std::string(16, '\0');
  // In the entry above, the hot cue is at byte 12, the type at 28, the position at 32 and the loop
  // end at 36.
  const auto cue = reader::basic_cue(entry);
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->length, 56u);
  EXPECT_EQ(cue->hot_cue, 3u);
  EXPECT_EQ(cue->type, 2);
  EXPECT_EQ(cue->position, 1234u);
  EXPECT_EQ(cue->loop_end, 5678u);
  // The loop end finishes at byte 40, which is therefore the least length. The 56 the entry states
  // is not required to be there.
  EXPECT_TRUE(reader::basic_cue(entry.substr(0, 40)));
  EXPECT_FALSE(reader::basic_cue(entry.substr(0, 39)));
  // The count is the two bytes at 18, so the twenty bytes up to its end are needed and nineteen
  // give none.
  const std::string list = section("PCOB", 24, be(1, 4) + be(0, 2) + be(7, 2) + be(0xFFFFFFFF, 4));
  EXPECT_EQ(reader::basic_cue_count(list), 7u);
  EXPECT_EQ(reader::basic_cue_count(list.substr(0, 19)), std::nullopt);
}

TEST(AnlzReader, ExtendedCueCommentAndColourLieInsideTheEntry) {
  // Big-endian UTF-16 with its terminating zero pair: five units, ten bytes.
  const std::string comment = std::string("\0D\0r\0o\0p\0\0", 10);
  // Builds an entry whose comment length is at byte 40 and whose text starts at 44. `stated` is
  // separate from the text's real size so that the two can disagree, and `after` is whatever
  // follows the text, the colour first.
  const auto entry_of = [](const std::string& text, std::uint32_t stated, const std::string& after) {
    return "PCP2" + be(16, 4) + be(88 + text.size(), 4) + be(2, 4) + be(1, 1) + std::string("\x00\x03\xE8", 3) + be(4321, 4) +
           be(0xFFFFFFFF, 4) + std::string(12, '\0') + be(stated, 4) + text + after;
  };
  const std::string colour = "\x05\xAA\xBB\xCC";
  // 44 + 10 + 4 + 40 = 98 bytes, the same as the 88 + 10 that the entry states.
  const std::string whole = entry_of(comment, 10, colour + std::string(40, '\0'));
  const auto cue = reader::extended_cue(whole);
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->cue.length, 98u);
  EXPECT_EQ(cue->cue.hot_cue, 2u);
  EXPECT_EQ(cue->cue.type, 1);
  EXPECT_EQ(cue->cue.position, 4321u);
  EXPECT_EQ(cue->cue.loop_end, 0xFFFFFFFFu);
  EXPECT_EQ(reader::extended_cue_length(whole), 98u);
  // The length field ends at byte 12. Cut before that, the answer is 0 and not an absent value, so
  // a caller stepping from entry to entry must stop at 0 or it would stay in place.
  EXPECT_EQ(reader::extended_cue_length(whole.substr(0, 11)), 0u);
  struct Case {
    std::string what;
    std::string entry;
    std::optional<std::string> comment;
    bool colour;
  };
  const std::string to_colour = entry_of(comment, 10, colour);
  // The colour follows the comment as stated: with ten bytes it lies at 54 to 57, and losing one
  // of its four bytes loses it all. A comment stated as 400 is cut to the ten present and leaves
  // no place for a colour. An entry ending at byte 44 with a comment still due has none, while a
  // stated length of 0 gives an empty comment and a colour right at 44.
  const std::vector<Case> cases{
      {"whole", whole, comment, true},
      {"colour just inside", to_colour, comment, true},
      {"colour cut by a byte", to_colour.substr(0, to_colour.size() - 1), comment, false},
      {"comment past the end", entry_of(comment, 400, ""), comment, false},
      {"ends at the comment", whole.substr(0, 44), std::nullopt, false},
      {"a byte of comment", whole.substr(0, 45), comment.substr(0, 1), false},
      {"ends before the comment length", whole.substr(0, 43), std::nullopt, false},
      {"no comment", entry_of("", 0, colour), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = reader::extended_cue(c.entry);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->comment ? std::optional<std::string>(std::string(*e->comment)) : std::nullopt, c.comment);
    ASSERT_EQ(e->colour.has_value(), c.colour);
    if (c.colour) {
      EXPECT_EQ(*e->colour, (std::array<std::uint8_t, 4>{0x05, 0xAA, 0xBB, 0xCC}));
    }
  }
  // The fixed fields end with the loop end at byte 28; comment and colour are optional beyond
  // that.
  EXPECT_TRUE(reader::extended_cue(whole.substr(0, 28)));
  EXPECT_FALSE(reader::extended_cue(whole.substr(0, 27)));
  // The count here is at byte 16, ahead of the other two-byte field, where the PCOB list has it at
  // 18.
  const std::string list = section("PCO2", 20, be(1, 4) + be(9, 2) + be(0, 2));
  EXPECT_EQ(reader::extended_cue_count(list), 9u);
  EXPECT_EQ(reader::extended_cue_count(list.substr(0, 17)), std::nullopt);
}

TEST(AnlzReader, ExtendedCuesTheToolkitWritesReadBack) {
  namespace tk = zadidevi::rekordbox::anlz;
  zadidevi::Cue hot(zadidevi::CueRole::LOOP, 1000.0, 3000.0, 1, "Drop", 0x30FF30);
  const tk::Section s = tk::pco2(tk::HOT, {hot}, 120.0);
  EXPECT_EQ(reader::extended_cue_count(s.data), 1u);
  // Skips the list's own 20-byte header to reach its first entry.
  const std::string_view entry = std::string_view(s.data).substr(20);
  ASSERT_TRUE(reader::tag_at(entry, 0, "PCP2"));
  // The entry is cut to its own stated length first, so nothing after it can be taken for its
  // comment or colour.
  const auto e = reader::extended_cue(entry.substr(0, reader::extended_cue_length(entry)));
  ASSERT_TRUE(e);
  // The toolkit's index 1 is stored as 2, one higher.
  EXPECT_EQ(e->cue.hot_cue, 2u);
  EXPECT_EQ(e->cue.type, 2);
  EXPECT_EQ(e->cue.position, 1000u);
  EXPECT_EQ(e->cue.loop_end, 3000u);
  // The view needs its length of 10, since the text starts with a zero byte.
  EXPECT_EQ(e->comment, std::string_view("\0D\0r\0o\0p\0\0", 10));
  ASSERT_TRUE(e->colour);
  // Byte 0 precedes the colour's three components and is left unchecked; red, green and blue of
  // 0x30FF30 follow as 30, FF, 30.
  EXPECT_EQ((*e->colour)[1], 0x30);
  EXPECT_EQ((*e->colour)[2], 0xFF);
  EXPECT_EQ((*e->colour)[3], 0x30);
  // The toolkit's model on the reader: red, green and blue each from its own byte.
  const auto cues = tk::pco2_cues(s);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].colour, 0x30FF30);
  EXPECT_EQ(cues[0].name, "Drop");
}

TEST(AnlzReader, PhraseHeaderEntriesAndUnmasking) {
  const pssi_fixture::Section plain_section{.mood = 3, .end_beat = 200, .len_entry = 24,
                                            .entries = {{1, 1}, {65, 9}, {129, 10}}};
  const std::string plain = plain_section.bytes();
  const auto header = reader::phrase_header(plain);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->entries_start, 32u);
  // The 32 bytes before the entries plus three entries of 24 make 104.
  EXPECT_EQ(header->length, 32u + 3 * 24);
  EXPECT_EQ(header->entry_size, 24u);
  EXPECT_EQ(header->count, 3u);
  EXPECT_EQ(header->mood, 3u);
  EXPECT_EQ(header->end_beat, 200u);
  EXPECT_TRUE(reader::phrase_header(plain.substr(0, 32)));
  EXPECT_FALSE(reader::phrase_header(plain.substr(0, 31)));
  // Entries are addressed by byte offset, so the second is one entry size after the start, at 56.
  const auto second = reader::phrase_entry(plain, 32 + 24);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->beat, 65u);
  EXPECT_EQ(second->kind, 9u);
  // Six bytes are enough to read the beat and the kind, so the check is on those fields and not on
  // the full 24 of the entry size. With five left there is no entry.
  EXPECT_TRUE(reader::phrase_entry(plain, plain.size() - 6));
  EXPECT_FALSE(reader::phrase_entry(plain, plain.size() - 5));
  EXPECT_FALSE(reader::phrase_entry(plain, 0xFFFFFFFFull));

  // The mask depends on the position and the count, and stops at the stated length.
  const std::string masked = pssi_fixture::masked(plain);
  EXPECT_EQ(reader::unmask_phrase(masked), plain);
  EXPECT_EQ(reader::unmask_phrase(masked + "tail"), plain);  // after the stated length: dropped
  // Four entries in place of three change the count and with it the mask, so a reader with the
  // mask of one count built in would fail here.
  const std::string four = pssi_fixture::Section{.entries = {{1, 1}, {9, 2}, {17, 3}, {25, 4}}}.bytes();
  EXPECT_EQ(reader::unmask_phrase(pssi_fixture::masked(four)), four);
  // With enough entries, key byte plus count passes 256 and wraps.
  pssi_fixture::Section many;
  // Beats go 1, 5, 9 and so on up to 1197.
  for (std::uint32_t i = 0; i < 300; ++i) many.entries.push_back({1 + 4 * i, 2});
  const std::string long_plain = many.bytes();
  EXPECT_EQ(reader::unmask_phrase(pssi_fixture::masked(long_plain)), long_plain);
  // A stated length shorter than the header, or past the data: the whole section.
  for (const std::uint32_t length : {31u, static_cast<std::uint32_t>(masked.size() + 1)}) {
    std::string odd = plain;
    // The length is altered before masking, so both sides work from the same odd value. 31 is one
    // less than the header's 32 bytes and masked.size() + 1 is 105 for 104 bytes of data; in
    // either case the result must keep the section's full size.
    odd.replace(8, 4, be(length, 4));
    const std::string odd_masked = pssi_fixture::masked(odd);
    EXPECT_EQ(reader::unmask_phrase(odd_masked), odd) << length;
  }
  std::string exact = plain;
  // Exactly 32 is the least length that is honoured: the result is cut there, leaving the header
  // and no entries.
  exact.replace(8, 4, be(32, 4));
  EXPECT_EQ(reader::unmask_phrase(pssi_fixture::masked(exact)).size(), 32u);
}

}  // namespace
