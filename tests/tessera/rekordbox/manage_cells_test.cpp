// The readings of a catalogue cell that its readers share: its text, its number, its JSON
// value, and a track's fields by the names the answers give them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/rekordbox/manage.hpp"

namespace {

namespace manage = tessera::manage;
using manage::Cell;
using manage::CatalogTrack;

TEST(CatalogCells, TextNumberAndJsonOfEachKind) {
  struct Case {
    Cell cell;
    std::string text;
    double number;
    std::string json;
  };
  const std::vector<Case> cases = {
      {std::string("8A"), "8A", 0.0, R"("8A")"},
      {std::string("12"), "12", 0.0, R"("12")"},  // a text is never read as a number
      {std::string(), "", 0.0, R"("")"},
      {std::int64_t{2021}, "", 2021.0, "2021"},
      {std::int64_t{0}, "", 0.0, "0"},
      {2.5, "", 2.5, "2.5"},
      {128.0, "", 128.0, "128.0"},  // a real keeps its point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manage::text_of(c.cell), c.text) << c.json;
    EXPECT_EQ(manage::number_of(c.cell), c.number) << c.json;
    EXPECT_EQ(manage::json_of<nlohmann::ordered_json>(c.cell).dump(), c.json);
  }
}

TEST(CatalogCells, FieldsByTheirAnswerNames) {
  CatalogTrack t;
  struct Case {
    const char* name;
    const Cell* expected;
  };
  const std::vector<Case> cases = {
      {"title", &t.title},     {"artist", &t.artist},   {"album", &t.album},     {"genre", &t.genre},
      {"label", &t.label},     {"key", &t.key},         {"comment", &t.comment}, {"year", &t.year},
      {"rating", &t.rating},   {"plays", &t.plays},     {"bitrate", &t.bitrate}, {"seconds", &t.seconds},
      {"path", &t.path},       {"bpm", nullptr},        {"id", nullptr},         {"Title", nullptr},
      {"energy", nullptr},     {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(manage::cell_named(t, c.name), c.expected) << c.name;
}

}  // namespace
