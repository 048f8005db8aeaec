// Files written here read back the same through an independent reader (exiftool), so the
// tags are not merely readable by the library that wrote them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
  auto result = tessera::subprocess::run({"exiftool", "-j", "-a", "-u", "-charset", "UTF8", "-charset", "id3=UTF8",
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

std::string find_pictures(const fs::path& file) {
  auto result = tessera::subprocess::run({"exiftool", "-b", "-Picture", "-CoverArt", file.string()});
  return result.out;
}

class Exiftool : public tagfiles_fixture::AudioTest<::testing::TestWithParam<std::string>> {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    if (IsSkipped()) return;
    if (!tessera::subprocess::find_on_path("exiftool")) GTEST_SKIP() << "exiftool absent";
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
      seen = std::any_of(values.begin(), values.end(), [&](const std::string& v) { return v.rfind(value, 0) == 0; });
    }
    EXPECT_TRUE(seen) << field << " = " << value << " not seen by exiftool";
  }
  EXPECT_EQ(find_pictures(file), "JPEGBYTES-for-the-cover");
}

INSTANTIATE_TEST_SUITE_P(AllContainers, Exiftool, ::testing::ValuesIn(kFormats),
                         [](const auto& test_info) { return test_info.param.substr(1); });

}  // namespace
