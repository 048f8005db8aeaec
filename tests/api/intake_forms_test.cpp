// The JSON forms of the intake's records (keys, their order, null against absent, the
// kinds of numbers) and the reading of the rows the page sends back.
#include "api/intake_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

namespace intake = tessera::intake;
namespace intake_api = api::intake_api;
using Json = nlohmann::ordered_json;

TEST(IntakeForms, StampedAndFiledRows) {
  struct Case {
    Json form;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {intake_api::stamped_form({"/s/a.mp3", std::nullopt, "/s/N - A.mp3", "N - A.mp3", {"étiquettes", "renommé"}}),
       R"({"path":"/s/a.mp3","ok":true,"target":"/s/N - A.mp3","name":"N - A.mp3","done":["étiquettes","renommé"]})"},
      {intake_api::stamped_form({"/s/a.mp3", "titre vide", std::nullopt, "", {}}),
       R"({"path":"/s/a.mp3","ok":false,"why":"titre vide"})"},
      {intake_api::stamped_form({"/s/a.mp3", "renommage impossible : x", "/s/a.mp3", "", {}}),
       R"({"path":"/s/a.mp3","ok":false,"why":"renommage impossible : x","target":"/s/a.mp3"})"},
      {intake_api::filed_form({"/s/a.mp3", std::nullopt, "/p/House/a.mp3", "House"}),
       R"({"path":"/s/a.mp3","ok":true,"target":"/p/House/a.mp3","playlist":"House"})"},
      {intake_api::filed_form({"/s/a.mp3", "fichier introuvable", "", ""}),
       R"({"path":"/s/a.mp3","ok":false,"why":"fichier introuvable"})"},
      {intake_api::refused_form("/s/a.mp3", "fichier hors du passage"),
       R"({"path":"/s/a.mp3","ok":false,"why":"fichier hors du passage"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.form.dump(), c.expected);
}

TEST(IntakeForms, PageRowsReadAsFilingReadsThem) {
  const Json row = {{"path", "/s/a.mp3"}, {"artist", "Nina"},   {"title", nullptr}, {"genre", "House"},
                    {"year", "2021.7"},   {"label", "L"},       {"energy", 7.9},    {"energy_source", "estimée"},
                    {"comment", "old"},   {"playlist_id", 12},  {"key", "8A"},      {"key_source", "fichier"},
                    {"bpm", "124.5"},     {"seconds", 241.9},   {"bitrate", false}, {"sample_rate", "44100"}};
  const intake::Item filed = intake_api::filing_item_of(row);
  EXPECT_EQ(filed.path, "/s/a.mp3");
  EXPECT_EQ(filed.artist, "Nina");
  EXPECT_EQ(filed.title, "");
  EXPECT_EQ(filed.year, 2021);
  EXPECT_EQ(filed.energy, 7);
  EXPECT_EQ(filed.energy_source, "estimée");
  EXPECT_EQ(filed.comment, "old");
  EXPECT_EQ(filed.playlist_id, "12");
  EXPECT_EQ(filed.key, "8A");
  EXPECT_EQ(filed.bpm, 124.5);
  EXPECT_EQ(filed.seconds, 241);
  EXPECT_EQ(filed.bitrate, 0);
  EXPECT_EQ(filed.sample_rate, 44100);
  const intake::Item stamped = intake_api::stamp_item_of(row);
  EXPECT_EQ(stamped.comment, "old");
  EXPECT_EQ(stamped.playlist_id, "");  // stamping reads no destination
  for (const Json& id : {Json(), Json(""), Json(false), Json(0)})
    EXPECT_EQ(intake_api::filing_item_of(Json{{"playlist_id", id}}).playlist_id, "") << id.dump();

  // A member is read only where the filing reads it: one of the wrong kind elsewhere is no fault.
  const Json quiet = {{"energy", 0}, {"energy_source", 5}, {"comment", 3}, {"key", 4}, {"key_source", "estimée"}};
  EXPECT_EQ(intake_api::stamp_item_of(quiet).energy_source, "");
  EXPECT_THROW(intake_api::filing_item_of(quiet), nlohmann::json::exception);  // filing reads the comment
  const Json unmarked = {{"energy", 7}, {"energy_source", "Mixed In Key"}, {"comment", 3}};
  EXPECT_EQ(intake_api::stamp_item_of(unmarked).comment, "");
  EXPECT_EQ(intake_api::filing_item_of(Json{{"key", 4}, {"key_source", "estimée"}}).key, "");
  EXPECT_THROW(intake_api::stamp_item_of(Json{{"artist", 5}}), nlohmann::json::exception);
  EXPECT_THROW(intake_api::stamp_item_of(Json{{"year", "soon"}}), std::invalid_argument);
}

}  // namespace
