/*
 * Checks the reading and writing of Serato's tagged binary files, databases and crates. The
 * helpers be32(), raw() and u16() build file images by hand, so the expected bytes do not come
 * from the code under test. The tests then compare the Field trees that are read with trees built
 * in place, write trees back and look at the bytes, and feed in broken files and trees to see
 * which error comes out and that a refused write leaves the target alone. The last tests convert
 * between Field trees and nested Item lists.
 */
#include "zadidevi/serato/binfile.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zadidevi::serato;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Most significant byte first: 86400 is 0x00015180 and gives 00 01 51 80. The braces build the
// string from four characters, so zero bytes are kept instead of ending it.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
          static_cast<char>(v & 0xFF)};
}
// A field as the bytes of the format: tag, length, value.
std::string raw(const std::string& tag, const std::string& value) {
  // The length counts the bytes of the value, not its characters: u16("mp3") takes 6 bytes, so the
  // whole field is 4 + 4 + 6 = 14 bytes long.
  return tag + be32(static_cast<std::uint32_t>(value.size())) + value;
}
// ASCII text as UTF-16BE.
std::string u16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}
const std::string kDbVersion = raw("vrsn", u16("2.0/Serato Scratch LIVE Database"));
const std::string kCrateVersion = raw("vrsn", u16("1.0/Serato ScratchLive Crate"));

}  // namespace

TEST(SeratoBinfile, HandBuiltDatabaseReadsAsItsTreeAndWritesBackByteForByte) {
  TempDir dir;
  // The first letter of a tag decides how its value is read: t and p are UTF-16 text, u is four
  // bytes, s two bytes, b a one-byte boolean, and o and r are records of further fields. The bytes
  // 01 02 under sbav thus read as 0x0102. An empty tsng is an empty text, but an empty rmpt is a
  // record without children.
  const std::string track = raw("ttyp", u16("mp3")) + raw("pfil", u16("Music/a.mp3")) + raw("uadd", be32(86400)) +
                            raw("sbav", std::string("\x01\x02", 2)) + raw("bmis", std::string(1, '\0')) +
                            raw("bbgl", "\x01") + raw("tsng", "");
  const std::string image = kDbVersion + raw("otrk", track) + raw("rmpt", "");
  write_file(dir / "database V2", image);

  std::vector<Field> fields = read_database(dir / "database V2");
  std::vector<Field> expected{
      Field("vrsn", std::string(DATABASE_VERSION)),
      Field("otrk", std::vector<Field>{Field("ttyp", "mp3"), Field("pfil", "Music/a.mp3"), Field("uadd", 86400),
                                       Field("sbav", 0x0102), Field("bmis", Value(false)), Field("bbgl", Value(true)),
                                       Field("tsng", "")}),
      Field("rmpt", std::vector<Field>{})};
  EXPECT_EQ(fields, expected);

  write_database(dir / "copy", fields);
  EXPECT_EQ(read_file(dir / "copy"), image);
}

TEST(SeratoBinfile, TextsOutsideTheBasicPlaneSurviveBothWays) {
  TempDir dir;
  // The note sign lies above U+FFFF, so UTF-16 needs two units: 0x1F3B5 less 0x10000 is 0xF3B5,
  // whose upper bits 0x3C go on D800 and whose lower ten bits 0x3B5 go on DC00.
  std::vector<Field> fields{Field("vrsn", std::string(CRATE_VERSION)),
                            Field("otrk", std::vector<Field>{Field("ptrk", "Müsik/\xF0\x9F\x8E\xB5 é.mp3")})};
  write_crate(dir / "a.crate", fields);
  const std::string bytes = read_file(dir / "a.crate");
  // U+1F3B5 is the surrogate pair D83C DFB5 in the file.
  EXPECT_NE(bytes.find(std::string("\xD8\x3C\xDF\xB5", 4)), std::string::npos);
  EXPECT_EQ(read_crate(dir / "a.crate"), fields);
}

TEST(SeratoBinfile, SmallFilesAndEmptyValues) {
  TempDir dir;
  write_file(dir / "v", kDbVersion);
  EXPECT_EQ(read_database(dir / "v"), (std::vector<Field>{Field("vrsn", std::string(DATABASE_VERSION))}));

  // No fields at all is accepted and gives a file of zero bytes, although read_database() refuses
  // such a file.
  write_database(dir / "empty", {});
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(SeratoBinfile, GetGivesTheFirstChildOfATagAndNothingOnAText) {
  Field record("otrk", std::vector<Field>{Field("pfil", "first"), Field("pfil", "second")});
  ASSERT_NE(record.get("pfil"), nullptr);
  EXPECT_EQ(*as_text(record.get("pfil")), "first");
  EXPECT_EQ(record.get("tsng"), nullptr);
  EXPECT_EQ(Field("pfil", "x").get("pfil"), nullptr);
}

TEST(SeratoBinfile, MalformedFilesAreRefusedWithTheFileName) {
  struct Case {
    const char* what;
    std::string image;
    // Tells contents that break the format's rules from files that are cut short or lack their
    // version. Each type has its own handler below, so the wrong one of the two fails the case.
    bool format_error;  // SeratoFormatError, else SeratoFileError
  };
  const std::vector<Case> cases{
      {"tag byte outside ASCII", kDbVersion + raw("t\xE9st", u16("x")), true},
      {"tag without kind", kDbVersion + raw("xtra", ""), true},
      {"upper-case record tag", kDbVersion + raw("Otrk", ""), true},
      {"boolean of 2", kDbVersion + raw("bmis", "\x02"), true},
      {"empty boolean", kDbVersion + raw("bmis", ""), true},
      {"odd text", kDbVersion + raw("tsng", std::string("\0a\0", 3)), true},
      {"lone low surrogate", kDbVersion + raw("tsng", std::string("\xDC\x00", 2)), true},
      {"high surrogate at the end", kDbVersion + raw("tsng", std::string("\xD8\x3C", 2)), true},
      {"crate version in a database", kCrateVersion, true},
      {"wrong version inside a record", kDbVersion + raw("otrk", kCrateVersion), true},
      {"header cut short", kDbVersion + "otr", false},
      {"u32 of 3 bytes", kDbVersion + raw("uadd", "\0\0\1"), false},
      {"s16 of 4 bytes", kDbVersion + raw("sbav", be32(1)), false},
      {"no version field", raw("otrk", ""), false},
      {"empty file", "", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "database V2", c.image);
    try {
      read_database(dir / "database V2");
      ADD_FAILURE() << "no error";
    } catch (const SeratoFormatError& e) {
      EXPECT_TRUE(c.format_error);
      // rfind() with position 0 can match at the start alone, so this tests a prefix: the message
      // must open with the bare file name, without its folder.
      EXPECT_EQ(std::string(e.what()).rfind("database V2: ", 0), 0u) << e.what();
    } catch (const SeratoFileError& e) {
      EXPECT_FALSE(c.format_error);
      EXPECT_EQ(std::string(e.what()).rfind("database V2: ", 0), 0u) << e.what();
    }
  }
}

TEST(SeratoBinfile, FormatErrorIsAnInvalidValue) {
  TempDir dir;
  write_file(dir / "a.crate", kDbVersion);
  EXPECT_THROW(read_crate(dir / "a.crate"), zadidevi::InvalidValue);
}

TEST(SeratoBinfile, AValueRunningPastTheEndTakesWhatRemains) {
  TempDir dir;
  const std::string text = u16("ab");
  // The field claims 1000 bytes but 4 are left, and those 4 are taken as the value. A header cut
  // short is an error instead, as the table of malformed files shows.
  write_file(dir / "d", kDbVersion + "tsng" + be32(1000) + text);
  EXPECT_EQ(read_database(dir / "d").back(), Field("tsng", "ab"));
}

TEST(SeratoBinfile, MissingFiles) {
  TempDir dir;
  EXPECT_THROW(read_database(dir / "none"), fs::filesystem_error);
  // A missing database throws, but a missing crate reads as a new one: the version, the sort order
  // and nine columns, 11 fields in all. Reading must not create the file.
  std::vector<Field> fresh = read_crate(dir / "none.crate");
  ASSERT_EQ(fresh.size(), 11u);
  EXPECT_EQ(fresh[0], Field("vrsn", std::string(CRATE_VERSION)));
  EXPECT_EQ(fresh[1], Field("osrt", std::vector<Field>{Field("tvcn", "key"), Field("brev", Value(false))}));
  const std::vector<std::string> columns{"song", "playCount", "artist", "bpm", "key",
                                         "album", "length", "comment", "added"};
  for (std::size_t i = 0; i < columns.size(); ++i)
    EXPECT_EQ(fresh[2 + i], Field("ovct", std::vector<Field>{Field("tvcn", columns[i].c_str()), Field("tvcw", "0")}));
  EXPECT_FALSE(fs::exists(dir / "none.crate"));
}

TEST(SeratoBinfile, RefusedWritesLeaveTheTargetAsItWas) {
  struct Case {
    const char* what;
    std::vector<Field> fields;
    const char* name;
  };
  // A valid version comes first in most cases, so that the refusal is caused by the field after
  // it.
  const Field version("vrsn", std::string(CRATE_VERSION));
  // The number cases sit just outside the range: 0x100000000 is one more than 32 bits hold,
  // 0x10000 one more than 16 bits hold, and -1 lies below zero.
  const std::vector<Case> cases{
      {"database version in a crate", {Field("vrsn", std::string(DATABASE_VERSION))}, "a.crate"},
      {"version inside a record", {version, Field("otrk", std::vector<Field>{Field("vrsn", "x")})}, "a.crate"},
      {"boolean in a text", {version, Field("tsng", Value(true))}, "a.crate"},
      {"text in a boolean", {version, Field("bmis", "no")}, "a.crate"},
      {"text in a record", {version, Field("otrk", "x")}, "a.crate"},
      {"u32 below zero", {version, Field("uadd", -1)}, "a.crate"},
      {"u32 past 32 bits", {version, Field("uadd", Value(std::int64_t{0x100000000}))}, "a.crate"},
      {"s16 past 16 bits", {version, Field("sbav", 0x10000)}, "a.crate"},
      {"bytes have no kind", {version, Field("tsng", Value(Bytes{"x"}))}, "a.crate"},
      {"tag without kind", {version, Field("Xtra", "x")}, "a.crate"},
      {"tag of five letters", {version, Field("tsong", "x")}, "a.crate"},
      {"tag outside ASCII", {version, Field("t\xC3\xA9s", "x")}, "a.crate"},
      {"text not UTF-8", {version, Field("tsng", "\xFF")}, "a.crate"},
      {"crate name without .crate", {version}, "a.crat"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old content is put back for each case, so a writer that opened or cut the target before
    // checking the fields and the name would be caught.
    write_file(dir / c.name, "old content");
    EXPECT_THROW(write_crate(dir / c.name, c.fields), zadidevi::InvalidValue);
    EXPECT_EQ(read_file(dir / c.name), "old content");
  }
  write_file(dir / "database V2", "old");
  EXPECT_THROW(write_database(dir / "database V2", {Field("vrsn", std::string(CRATE_VERSION))}),
               zadidevi::InvalidValue);
  EXPECT_EQ(read_file(dir / "database V2"), "old");
}

TEST(SeratoBinfile, EntriesAndFieldsConvertLevelByLevel) {
  // In Item form an entry is a list of two, tag and value, and a record's value is a list of such
  // entries, so the conversion has to recurse; rrec inside otrk covers the second level. The tag
  // xraw has no known kind and yet passes: kinds are checked when a file is read or written, not
  // here.
  const std::vector<Item> entries{
      entry("vrsn", Item{std::string("v")}),
      entry("otrk", Item{std::vector<Item>{entry("pfil", Item{std::string("a")}),
                                           entry("rrec", Item{std::vector<Item>{entry("uadd", Item{std::int64_t{7}}),
                                                                                entry("oemp", Item{std::vector<Item>{}})}}),
                                           entry("bmis", Item{true}), entry("xraw", Item{Bytes{"\x01"}})}})};
  const std::vector<Field> fields{
      Field("vrsn", "v"),
      Field("otrk", std::vector<Field>{Field("pfil", "a"),
                                       Field("rrec", std::vector<Field>{Field("uadd", 7), Field("oemp", std::vector<Field>{})}),
                                       Field("bmis", Value(true)), Field("xraw", Value(Bytes{"\x01"}))})};
  EXPECT_EQ(to_fields(entries), fields);
  EXPECT_EQ(to_entries(fields), entries);
  EXPECT_TRUE(to_fields({}).empty());
  EXPECT_TRUE(to_entries({}).empty());
}

TEST(SeratoBinfile, EntriesOfTheWrongShapeAreRefused) {
  // A list with one or three parts instead of two is an InvalidValue, while an entry that is no
  // list at all is a TypeError.
  Item one{std::vector<Item>{Item{std::string("tsng")}}};
  Item three{std::vector<Item>{Item{std::string("tsng")}, Item{std::string("a")}, Item{std::string("b")}}};
  EXPECT_THROW(to_fields({one}), zadidevi::InvalidValue);
  EXPECT_THROW(to_fields({three}), zadidevi::InvalidValue);
  EXPECT_THROW(to_fields({Item{std::string("tsng")}}), zadidevi::TypeError);
  // Inside a record too.
  EXPECT_THROW(to_fields({entry("otrk", Item{std::vector<Item>{one}})}), zadidevi::InvalidValue);
}
