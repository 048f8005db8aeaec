// The JSON forms of the intake's records (keys, their order, null against absent, the
// kinds of numbers) and the reading of the rows the page sends back.
#include "api/intake_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "tessera/intake/intake.hpp"

namespace {

namespace intake = tessera::intake;
namespace intake_api = api::intake_api;
using Json = nlohmann::ordered_json;

// Relies on Json being ordered_json, which iterates in insertion order. The default nlohmann::json
// sorts its keys, so the order checks built on this helper would compare the alphabet instead of
// the writing order.
std::vector<std::string> key_list(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Baseline row for a file whose tags were read. Members written only when set, such as
// bpm_confidence, suggestions and playlist_id, stay unset, so a test adds just what it checks. The
// untouched doubtful, label and comment still reach the JSON, as false, "" and "".
intake::Row described() {
  intake::Row row;
  row.path = "/in/a.mp3";
  row.name = "a.mp3";
  row.known = false;
  row.artist = "Nina";
  row.title = "Alpha";
  row.notes = {"n"};
  row.tag_artist = "nina";
  row.tag_title = "alpha";
  row.genre = "House";
  row.year = 2019;
  row.energy = 7;
  row.energy_source = "estimée";
  row.key = "8A";
  row.seconds = 241;
  row.bitrate = 320;
  row.sample_rate = 44100;
  row.bpm = 124.0;
  row.new_name = "Nina - Alpha.mp3";
  row.order = 3;
  return row;
}

// Compares whole key lists, so an extra, missing or moved key fails. What a row holds decides its
// shape: an error replaces the tag facts, unset optional members vanish, and order comes last in
// the four cases.
TEST(IntakeForms, RowKeysFollowTheRowsMaking) {
  struct Case {
    const char* what;
    intake::Row row;
    std::vector<std::string> keys;
  };
  intake::Row unreadable;
  unreadable.path = "/in/x.mp3";
  unreadable.name = "x.mp3";
  unreadable.known = false;
  unreadable.error = "étiquettes illisibles : x";
  // Set on purpose although the row has an error: the expected keys hold no artist, which proves
  // that the error suppresses facts even when they are filled in.
  unreadable.artist = "never shown";
  // The copy keeps the error and loses only the known flag. An unset flag drops its key
  // altogether, whereas false above still writes one.
  intake::Row failed = unreadable;
  failed.known.reset();
  intake::Row known = described();
  known.known = true;
  known.why = "déjà dans Rekordbox";
  intake::Row full = described();
  full.year_online = 2018;
  full.year_confidence = "estimation";
  full.year_detail = "d";
  full.genre_confidence = "sûre";
  full.genre_source = "Beatport";
  full.online_source = "Beatport";
  full.online_url = "u";
  full.bpm_source = "estimé";
  full.bpm_confidence = 0.88;
  full.key_source = "estimée";
  full.key_confidence = 0.5;
  // From here several members are set but empty: an empty list, a default CloudTrack, and "" for
  // playlist_id and proposed. Their keys are still expected, because presence depends on the
  // member being set, not on its content.
  full.suggestions = std::vector<intake::Suggestion>{};
  full.playlist_id = "";
  full.energy_range = "6\u20138";
  full.energy_label = "calcul";
  full.cloud_error = "e";
  full.cloud = intake::CloudTrack{};
  full.verdict = "sûr";
  full.proposed = "";
  // The block shared by the known and full rows, in writing order. Keep it in step with row_form,
  // since both expected lists are built from it.
  const std::vector<std::string> facts = {"artist",  "title",         "doubtful", "notes",   "tag_artist",
                                          "tag_title", "genre",       "year",     "label",   "comment",
                                          "energy",  "energy_source", "key",      "seconds", "bitrate",
                                          "sample_rate", "bpm",       "new_name"};
  std::vector<std::string> known_keys = {"path", "name", "known"};
  known_keys.insert(known_keys.end(), facts.begin(), facts.end());
  known_keys.insert(known_keys.end(), {"why", "order"});
  std::vector<std::string> full_keys = {"path", "name", "known"};
  full_keys.insert(full_keys.end(), facts.begin(), facts.end());
  // Some keys differ from their members: cloud_error is written as qm_erreur, cloud as qm and
  // proposed as proposee. The page's spelling is what must stay stable here.
  full_keys.insert(full_keys.end(),
                   {"year_online", "year_confidence", "year_detail", "genre_confidence", "genre_source",
                    "online_source", "online_url", "bpm_source", "bpm_confidence", "key_source", "key_confidence",
                    "suggestions", "playlist_id", "energy_range", "energy_label", "qm_erreur", "qm", "verdict",
                    "proposee", "order"});
  const std::vector<Case> cases = {
      {"unreadable", unreadable, {"path", "name", "known", "error", "order"}},
      {"failed", failed, {"path", "name", "error", "order"}},
      {"known", known, known_keys},
      {"full", full, full_keys},
  };
  for (const auto& c : cases) EXPECT_EQ(key_list(intake_api::row_form(c.row)), c.keys) << c.what;
}

TEST(IntakeForms, RowValuesKeepTheirKinds) {
  intake::Row row = described();
  row.bpm_confidence = 0.88;
  row.suggestions = std::vector<intake::Suggestion>{};
  row.playlist_id = "";
  // Compares text rather than Json values because nlohmann treats the integer 124 and the float
  // 124.0 as equal. Only the dump shows that bpm stays a float while year and seconds stay
  // integers.
  EXPECT_EQ(intake_api::row_form(row).dump(),
            R"({"path":"/in/a.mp3","name":"a.mp3","known":false,"artist":"Nina","title":"Alpha","doubtful":false,)"
            R"("notes":["n"],"tag_artist":"nina","tag_title":"alpha","genre":"House","year":2019,"label":"",)"
            R"("comment":"","energy":7,"energy_source":"estimée","key":"8A","seconds":241,"bitrate":320,)"
            R"("sample_rate":44100,"bpm":124.0,"new_name":"Nina - Alpha.mp3","bpm_confidence":0.88,)"
            R"("suggestions":[],"playlist_id":"","order":3})");
}

TEST(IntakeForms, SuggestionsTellNullFromAbsent) {
  // Has a Neighbourhood whose tempo and key figures are unset: the group exists, so those two are
  // written as null beside cles_connues 0. The unset learned count leaves out appris, and the
  // Blend supplies the last four keys.
  intake::Suggestion local{"1", "Deep", "Crates", 0.67, {"T0"}, 4, intake::Neighbourhood{std::nullopt, std::nullopt, 0},
                           std::nullopt, intake::Blend{2, 5, "A - T", 0.75}};
  // No folder, neighbour count, Neighbourhood or Blend, so their keys are absent rather than null.
  // Only appris follows the empty examples list.
  intake::Suggestion brought{"2", "Peak", std::nullopt, 0.6, {}, std::nullopt, std::nullopt, 1, std::nullopt};
  // An empty folder is still a set one and is written as "", unlike the missing folder of the
  // suggestion before it.
  intake::Suggestion measured{"3", "Warm", "", 0.33, {}, 2, intake::Neighbourhood{1.5, 1, 2}, std::nullopt,
                              std::nullopt};
  intake::Row row = described();
  row.suggestions = std::vector<intake::Suggestion>{local, brought, measured};
  const Json list = intake_api::row_form(row).at("suggestions");
  EXPECT_EQ(list.dump(),
            R"([{"playlist_id":"1","name":"Deep","folder":"Crates","share":0.67,"examples":["T0"],"voisins":4,)"
            R"("tempo_ecart":null,"cles_proches":null,"cles_connues":0,"qm_morceaux":2,"qm_sets":5,)"
            R"("qm_exemple":"A - T","score":0.75},)"
            R"({"playlist_id":"2","name":"Peak","share":0.6,"examples":[],"appris":1},)"
            R"({"playlist_id":"3","name":"Warm","folder":"","share":0.33,"examples":[],"voisins":2,)"
            R"("tempo_ecart":1.5,"cles_proches":1,"cles_connues":2}])");
}

TEST(IntakeForms, CloudRecordLessItsPlaylists) {
  intake::Row row = described();
  // A default CloudTrack is unrecognised and shrinks to the single reconnu flag, with none of its
  // zero or empty members written.
  row.cloud = intake::CloudTrack{};
  EXPECT_EQ(intake_api::row_form(row).at("qm").dump(), R"({"reconnu":false})");
  // The last member, a list with one playlist, must not appear in the output. The empty cover is
  // written, since recognition alone opens the full set of keys.
  row.cloud = intake::CloudTrack{true, 55, "https://q/55", "Deep House", 4, 122.0, "8A", 7, "", {{"1", "D", 1, 2, ""}}};
  EXPECT_EQ(intake_api::row_form(row).at("qm").dump(),
            R"({"reconnu":true,"id":55,"lien":"https://q/55","style":"Deep House","djs":4,"bpm":122.0,)"
            R"("cle":"8A","energie":7,"cover":""})");
}

TEST(IntakeForms, ScanRecord) {
  intake::scan::Record record;
  record.id = "0123456789ab";
  record.total = 2;
  record.progress = 1;
  // A quarter is exact in binary, so the dumped text can be compared without rounding noise.
  record.started = 1700000000.25;
  record.files = {{"/in/a.mp3", "a.mp3", 0}, {"/in/b.mp3", "b.mp3", 1}};
  // Neither known nor order is set: the first leaves no key, the second is written as its default
  // 0. The record's own error differs from a row's, being written even when empty.
  intake::Row failed;
  failed.path = "/in/a.mp3";
  failed.name = "a.mp3";
  failed.error = "runtime_error : boom";
  record.results = {failed};
  EXPECT_EQ(intake_api::record_form(record).dump(),
            R"({"id":"0123456789ab","total":2,"progress":1,)"
            R"("results":[{"path":"/in/a.mp3","name":"a.mp3","error":"runtime_error : boom","order":0}],)"
            R"("done":false,"cancel":false,"error":"","started":1700000000.25,)"
            R"("files":[{"path":"/in/a.mp3","name":"a.mp3","order":0},{"path":"/in/b.mp3","name":"b.mp3","order":1}]})");
}

TEST(IntakeForms, StampedAndFiledRows) {
  struct Case {
    Json form;
    const char* expected;
  };
  // An unset reason gives ok true and no why; a set one gives ok false. The third case shows that
  // a failed stamping still reports a target it has, while its empty name and done list are left
  // out. A failed filing likewise drops its empty target and playlist.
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
  // The page may send numbers as text, fractions or false. Whole-number fields drop the fraction,
  // so "2021.7" gives 2021 and 241.9 gives 241; false gives 0, a null title gives "", and the
  // numeric playlist id 12 becomes "12".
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
  // Null, empty text, false and 0 all mean no destination, so the number 0 must not turn into the
  // id "0" the way 12 turns into "12".
  for (const Json& id : {Json(), Json(""), Json(false), Json(0)})
    EXPECT_EQ(intake_api::filing_item_of(Json{{"playlist_id", id}}).playlist_id, "") << id.dump();

  // A member is read only where the filing reads it: one of the wrong kind elsewhere is no fault.
  const Json quiet = {{"energy", 0}, {"energy_source", 5}, {"comment", 3}, {"key", 4}, {"key_source", "estimée"}};
  EXPECT_EQ(intake_api::stamp_item_of(quiet).energy_source, "");
  EXPECT_THROW(intake_api::filing_item_of(quiet), nlohmann::json::exception);  // filing reads the comment
  // Here the energy is set, but its source is not "estimée" as in the first row, so stamping still
  // leaves the comment unread.
  const Json unmarked = {{"energy", 7}, {"energy_source", "Mixed In Key"}, {"comment", 3}};
  EXPECT_EQ(intake_api::stamp_item_of(unmarked).comment, "");
  // Leaves the comment out, so filing gets past it and the skipped key can be checked alone.
  EXPECT_EQ(intake_api::filing_item_of(Json{{"key", 4}, {"key_source", "estimée"}}).key, "");
  // Two families of exception: a wrong JSON kind raises the library's own, while text that is no
  // number raises std::invalid_argument. A handler for the JSON one alone would miss the second.
  EXPECT_THROW(intake_api::stamp_item_of(Json{{"artist", 5}}), nlohmann::json::exception);
  EXPECT_THROW(intake_api::stamp_item_of(Json{{"year", "soon"}}), std::invalid_argument);
}

TEST(IntakeForms, ProbeMembersOfAPageRow) {
  const intake::Row probe = intake_api::probe_row_of(
      Json{{"path", "/a.mp3"}, {"title", "Fresh"}, {"genre", "House"}, {"bpm", 125}, {"energy", 6.8}, {"year", 2020},
           {"key", "8A"}});
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces. The id is "new:" plus the path, energy 6.8 is cut to 6, and the missing artist
  // becomes "".
  EXPECT_EQ(intake::sonde(probe), (tessera::playlists::Track{"new:/a.mp3", "Fresh", "", "House", 125.0, 6, 2020, "8A"}));
  // Empty text, null and 0 all count as no value and give 0. Without a path the id is the bare
  // "new:" prefix.
  const Json blanks = {{"bpm", ""}, {"energy", nullptr}, {"year", 0}, {"title", "Only"}};
  EXPECT_EQ(intake::sonde(intake_api::probe_row_of(blanks)), (tessera::playlists::Track{"new:", "Only", "", "", 0.0, 0, 0, ""}));
  EXPECT_THROW(intake_api::probe_row_of(Json{{"energy", "high"}}), nlohmann::json::exception);
  // Stricter than filing, which accepted "124.5" as a tempo: here non-empty text throws even when
  // it spells a number.
  EXPECT_THROW(intake_api::probe_row_of(Json{{"bpm", "124"}}), nlohmann::json::exception);
}

}  // namespace
