// Files written here read back the same through an independent reader (exiftool), so the
// tags are not merely readable by the library that wrote them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "base/subprocess.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "tagfiles_fixture.hpp"

namespace tagfiles = tessera::tagfiles;
namespace fs = std::filesystem;
using tagfiles_fixture::fresh_audio;
using tagfiles_fixture::kFormats;

namespace {

// Every text value exiftool reports for the file, whatever group or name it gives them.
std::vector<std::string> exiftool_values(const fs::path& file) {
  auto result = base::subprocess::run({"exiftool", "-j", "-a", "-u", "-charset", "UTF8", "-charset", "id3=UTF8",
                                          file.string()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> values;
  auto parsed = nlohmann::json::parse(result.out);
  for (const auto& [key, value] : parsed.at(0).items()) {
    if (value.is_string()) values.push_back(value.get<std::string>());
    if (value.is_number()) values.push_back(value.dump());
  }
  return values;
}

// Every (group, tag id, text) exiftool reports for the file: the id is the frame, atom or
// comment name the value was read from.
struct Seen {
  std::string group;
  std::string id;
  std::string value;
};
std::vector<Seen> exiftool_ids(const fs::path& file) {
  auto result = base::subprocess::run({"exiftool", "-j", "-G1", "-D", "-a", "-u", "-charset", "UTF8", "-charset",
                                          "id3=UTF8", file.string()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<Seen> out;
  auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  if (!parsed.is_array() || parsed.empty()) return out;
  for (const auto& [key, entry] : parsed.at(0).items()) {
    if (!entry.is_object() || !entry.contains("val")) continue;
    const auto& val = entry["val"];
    std::string text = val.is_string() ? val.get<std::string>() : val.dump();
    std::string id = entry.contains("id") ? (entry["id"].is_string() ? entry["id"].get<std::string>() : entry["id"].dump()) : "";
    out.push_back({key.substr(0, key.find(':')), id, text});
  }
  return out;
}

std::string find_pictures(const fs::path& file) {
  auto result = base::subprocess::run({"exiftool", "-b", "-Picture", "-CoverArt", file.string()});
  return result.out;
}

class Exiftool : public tagfiles_fixture::AudioTest<::testing::TestWithParam<std::string>> {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    if (IsSkipped()) return;
    if (!base::subprocess::find_on_path("exiftool")) GTEST_SKIP() << "exiftool absent";
  }
};

TEST_P(Exiftool, WrittenFieldsAreSeenByAnIndependentReader) {
  fs::path file = fresh_audio(dir_.path(), "indep", GetParam());
  tagfiles::Fields fields;
  const std::vector<std::pair<std::string, std::string>> written = {
      {"artist", "Zaë Orbital"},  {"title", "Lumière Nocturne"}, {"album", "Cartographie"}, {"year", "2017"},
      {"genre", "Minimal Techno"}, {"label", "Sillon Records"},  {"comment", "Energy 6 warm-up"}};
  for (const auto& [k, v] : written) fields.insert_or_assign(k, v);
  tagfiles::write_fields(file, fields);
  tagfiles::write_cover(file, "JPEGBYTES-for-the-cover");

  std::vector<std::string> values = exiftool_values(file);
  for (const auto& [field, value] : written) {
    bool seen = std::find(values.begin(), values.end(), value) != values.end();
    if (field == "year" && !seen) {
      // Some readers give the year with the rest of a date; it must begin with it.
      const auto& year = value;  // clang 14 lets no lambda capture a structured binding
      seen = std::any_of(values.begin(), values.end(), [&](const std::string& v) { return v.rfind(year, 0) == 0; });
    }
    EXPECT_TRUE(seen) << field << " = " << value << " not seen by exiftool";
  }
  EXPECT_EQ(find_pictures(file), "JPEGBYTES-for-the-cover");
}

// The (group, tag id) exiftool gives each field in each container: the ID3 frame (a new
// tag is version 2.3), the MP4 atom (exiftool shows the copyright sign as "?") or freeform
// name, the Vorbis comment name.
std::map<std::string, std::pair<std::string, std::string>> expected_ids(const std::string& ext) {
  if (ext == ".mp3" || ext == ".wav" || ext == ".aiff")
    return {{"artist", {"ID3v2_3", "TPE1"}}, {"title", {"ID3v2_3", "TIT2"}}, {"album", {"ID3v2_3", "TALB"}},
            {"year", {"ID3v2_3", "TYER"}},   {"genre", {"ID3v2_3", "TCON"}}, {"label", {"ID3v2_3", "TPUB"}},
            {"comment", {"ID3v2_3", "COMM"}}};
  if (ext == ".m4a")
    return {{"artist", {"ItemList", "?ART"}}, {"title", {"ItemList", "?nam"}}, {"album", {"ItemList", "?alb"}},
            {"year", {"ItemList", "?day"}},   {"genre", {"ItemList", "?gen"}}, {"label", {"iTunes", "LABEL"}},
            {"comment", {"ItemList", "?cmt"}}};
  return {{"artist", {"Vorbis", "ARTIST"}}, {"title", {"Vorbis", "TITLE"}}, {"album", {"Vorbis", "ALBUM"}},
          {"year", {"Vorbis", "DATE"}},     {"genre", {"Vorbis", "GENRE"}}, {"label", {"Vorbis", "ORGANIZATION"}},
          {"comment", {"Vorbis", "COMMENT"}}};
}

TEST_P(Exiftool, EachFieldIsReadFromItsOwnFrameAtomOrComment) {
  fs::path file = fresh_audio(dir_.path(), "names", GetParam());
  const std::vector<std::pair<std::string, std::string>> written = {
      {"artist", "Zaë Orbital"},  {"title", "Lumière Nocturne"}, {"album", "Cartographie"}, {"year", "2017"},
      {"genre", "Minimal Techno"}, {"label", "Sillon Records"},  {"comment", "Energy 6 warm-up"}};
  tagfiles::Fields fields;
  for (const auto& [k, v] : written) fields.insert_or_assign(k, v);
  tagfiles::write_fields(file, fields);

  const std::vector<Seen> seen = exiftool_ids(file);
  const auto ids = expected_ids(GetParam());
  for (const auto& [field, value] : written) {
    std::vector<std::pair<std::string, std::string>> where;
    for (const auto& s : seen)
      if (s.value == value && s.group != "Composite") where.emplace_back(s.group, s.id);  // derived values
    EXPECT_EQ(where, (std::vector<std::pair<std::string, std::string>>{ids.at(field)})) << field;
  }
}

INSTANTIATE_TEST_SUITE_P(AllContainers, Exiftool, ::testing::ValuesIn(kFormats),
                         [](const auto& test_info) { return test_info.param.substr(1); });

}  // namespace
