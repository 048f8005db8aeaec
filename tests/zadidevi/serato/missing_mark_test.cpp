// Serato's mark of a track whose file it did not find ("bmis" true in its "otrk" record), as
// Serato reads it back from "database V2": a library read from Serato and written back keeps
// the mark of the tracks Serato had marked, and only theirs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/serato/register.hpp"
#include "zadidevi/system_facts.hpp"

namespace zadidevi::serato::missing_mark_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class NoSerato : public SystemFacts {
 public:
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return {}; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }
};

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
          static_cast<char>(v & 0xFF)};
}
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}
// A field as Serato writes it: its tag, its length and its value.
std::string field(const std::string& tag, const std::string& value) {
  return tag + u32(static_cast<std::uint32_t>(value.size())) + value;
}
// ASCII text as UTF-16 big-endian.
std::string utf16(const std::string& text) {
  std::string out;
  for (char c : text) out += std::string(1, '\0') + c;
  return out;
}
std::string ascii(const std::string& utf16_text) {
  std::string out;
  for (std::size_t i = 1; i < utf16_text.size(); i += 2) out.push_back(utf16_text[i]);
  return out;
}
std::string track_record(const std::string& pfil, bool missing) {
  return field("otrk", field("ttyp", utf16("mp3")) + field("pfil", utf16(pfil)) + field("tsng", utf16("Title")) +
                           field("bmis", std::string(1, missing ? '\1' : '\0')) + field("bbgl", std::string(1, '\0')));
}

// Each track record's path and its "bmis" byte, read from the file's bytes.
std::map<std::string, std::string> missing_marks(const fs::path& database) {
  const std::string bytes = testing_support::read_file(database);
  std::map<std::string, std::string> marks;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const std::string tag = bytes.substr(at, 4);
    const std::size_t size = u32_at(bytes, at + 4);
    if (tag == "otrk") {
      std::string pfil, bmis = "(none)";
      for (std::size_t in = at + 8; in + 8 <= at + 8 + size;) {
        const std::string child = bytes.substr(in, 4);
        const std::size_t length = u32_at(bytes, in + 4);
        if (child == "pfil") pfil = ascii(bytes.substr(in + 8, length));
        if (child == "bmis") bmis = bytes.substr(in + 8, length);
        in += 8 + length;
      }
      marks[pfil] = bmis;
    }
    at += 8 + size;
  }
  return marks;
}

TEST(SeratoMissingMark, ATrackSeratoMarksMissingIsWrittenBackMarked) {
  register_serato_formats();
  TempDir dir;
  const fs::path database = dir / "_Serato_" / "database V2";
  testing_support::write_file(database, field("vrsn", utf16("2.0/Serato Scratch LIVE Database")) +
                                            track_record("Music/here.mp3", false) +
                                            track_record("Music/lost.mp3", true));
  ReadArgs read_args;
  read_args.file_tags = false;
  const Library library = read(Serato(dir.path(), "/"), std::nullopt, read_args);
  ASSERT_EQ(library.tracks.size(), 2u);
  const NoSerato facts;
  WriteArgs args;
  args.facts = &facts;
  SeratoOptions options;
  options.copy_missing = false;

  // Written back over itself (merged into its own database), and as a new library elsewhere.
  write(library, Serato(dir.path(), "/"), options, std::nullopt, args);
  write(library, Serato(dir / "copy", "/"), options, std::nullopt, args);
  const std::map<std::string, std::string> expected{{"Music/here.mp3", std::string(1, '\0')},
                                                    {"Music/lost.mp3", std::string(1, '\1')}};
  EXPECT_EQ(missing_marks(database), expected);
  EXPECT_EQ(missing_marks(dir / "copy" / "_Serato_" / "database V2"), expected);

  // A track of another program's library (no mark) merged over the marked entry clears it.
  Library other("x");
  other.add_track(Track("t", "/Music/lost.mp3"));
  write(other, Serato(dir.path(), "/"), options, std::nullopt, args);
  EXPECT_EQ(missing_marks(database).at("Music/lost.mp3"), std::string(1, '\0'));
}

}  // namespace
}  // namespace zadidevi::serato::missing_mark_test
