// The cleaner's records as the page receives them, members in the documented order, and
// the corrections the page sends read leniently.
#include "api/cleaner_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/jsontext.hpp"

namespace {

namespace tagfiles = tessera::tagfiles;
using nlohmann::json;

// Takes an ordered_json, which keeps members in insertion order, so comparing texts also checks
// that order. Accents stay as plain UTF-8, and separators are followed by a space.
std::string text(const nlohmann::ordered_json& value) {
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

// The order of the members is part of what is tested, so a moved member fails even when every
// value is right.
TEST(CleanerForms, ScanRowAndDetailMembersInPageOrder) {
  tagfiles::ScanRow row;
  row.path = "/m/01 - nova.mp3";
  row.name = "01 - nova.mp3";
  row.folder = ".";
  row.artist = "nova";
  row.title = "Dawn";
  row.fields.insert_or_assign("artist", "nova");
  row.fields.insert_or_assign("year", "2019-05");
  row.new_artist = "Nova";
  row.new_title = "Dawn";
  row.new_name = "Nova - Dawn.mp3";
  row.new_fields.insert_or_assign("artist", "Nova");
  row.new_fields.insert_or_assign("year", "2019");
  // The values are, in order, field, label, old, new and notes. The second detail has no note, to
  // show that the list is written as [] and not left out.
  row.details = {{"name", "Nom", "01 - nova.mp3", "Nova - Dawn.mp3", {"numéro de piste retiré"}},
                 {"year", "Année", "2019-05", "2019", {}}};
  row.changed = true;
  row.doubtful = true;
  EXPECT_EQ(text(api::cleaner_api::scan_row_form(row)),
            R"({"path": "/m/01 - nova.mp3", "name": "01 - nova.mp3", "folder": ".", "artist": "nova", )"
            R"("title": "Dawn", "fields": {"artist": "nova", "year": "2019-05"}, "new_artist": "Nova", )"
            R"("new_title": "Dawn", "new_name": "Nova - Dawn.mp3", "new_fields": {"artist": "Nova", )"
            R"("year": "2019"}, "details": [{"field": "name", "label": "Nom", "old": "01 - nova.mp3", )"
            R"("new": "Nova - Dawn.mp3", "notes": ["numéro de piste retiré"]}, {"field": "year", )"
            R"("label": "Année", "old": "2019-05", "new": "2019", "notes": []}], "changed": true, "error": "", )"
            R"("doubtful": true})");
  // A row without a change keeps its empty list of details.
  EXPECT_EQ(text(api::cleaner_api::scan_row_form(tagfiles::ScanRow{})),
            R"({"path": "", "name": "", "folder": "", "artist": "", "title": "", "fields": {}, "new_artist": "", )"
            R"("new_title": "", "new_name": "", "new_fields": {}, "details": [], "changed": false, "error": "", )"
            R"("doubtful": false})");
}

// Values of an unexpected type are turned into text or emptied, never refused, so one odd member
// does not cost the whole correction.
TEST(CleanerForms, ItemsFromThePageAreReadLeniently) {
  json page = {{"path", "/m/a.mp3"},
               {"artist", nullptr},
               {"title", 2024},
               {"extra", {{"year", 2019}, {"genre", "House"}, {"bpm", "128"}, {"comment", nullptr}}},
               {"folder", ""}};
  tagfiles::ChangeItem got = api::cleaner_api::change_item_of(page);
  EXPECT_EQ(got.path, "/m/a.mp3");
  EXPECT_EQ(got.artist, "");
  EXPECT_EQ(got.title, "2024");
  EXPECT_EQ(got.folder, "");
  // "bpm" is not a field the cleaner accepts, so it is dropped. The null comment is kept as an
  // empty text, which is not the same as being absent. The order is that of the keys, since plain
  // json sorts its members.
  EXPECT_EQ(got.extra,
            (std::vector<std::pair<std::string, std::string>>{{"comment", ""}, {"genre", "House"}, {"year", "2019"}}));
  EXPECT_TRUE(api::cleaner_api::change_item_of(json{{"extra", "not a map"}}).extra.empty());
  // A plain dump has no spaces after separators, unlike text above; the member order is still
  // checked.
  EXPECT_EQ(api::cleaner_api::result_row_form(tagfiles::ResultRow{"p", "n", "ok", ""}).dump(),
            R"({"path":"p","new_path":"n","status":"ok","message":""})");
}

// A body member counts only when present and not false-like; as_text keeps texts as they
// are and writes anything else in its JSON form.
TEST(CleanerForms, AGivenMemberIsItsTextUnlessFalseLike) {
  // Zero in both number forms, empty texts and empty containers count as not given, like null and
  // false. Blanks are not trimmed, so " x " stays whole, and a list with something in it is
  // written as JSON.
  const std::pair<json, std::string> cases[] = {
      {json::object(), ""},
      {json{{"v", nullptr}}, ""},
      {json{{"v", false}}, ""},
      {json{{"v", true}}, "true"},
      {json{{"v", 0}}, ""},
      {json{{"v", 0.0}}, ""},
      {json{{"v", -2}}, "-2"},
      {json{{"v", 1.5}}, "1.5"},
      {json{{"v", ""}}, ""},
      {json{{"v", " x "}}, " x "},
      {json{{"v", json::array()}}, ""},
      {json{{"v", json::object()}}, ""},
      {json{{"v", json::array({1})}}, "[1]"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(api::cleaner_api::given(body, "v"), expected) << body.dump();
  // The fields a lookup is given: an object's members as texts, anything else as none.
  EXPECT_EQ(api::cleaner_api::text_fields(json{{"artist", "Nova"}, {"year", 2019}, {"label", nullptr}}),
            (std::map<std::string, std::string>{{"artist", "Nova"}, {"label", ""}, {"year", "2019"}}));
  // The list is not searched for objects: even one holding a usable object gives no fields.
  EXPECT_TRUE(api::cleaner_api::text_fields(json::array({json{{"artist", "Nova"}}})).empty());
  EXPECT_TRUE(api::cleaner_api::text_fields(json("artist")).empty());
  EXPECT_EQ(api::cleaner_api::as_text(json(nullptr)), "");
  // as_text does not filter false-like values, so false gives "false" here where given returns an
  // empty text.
  EXPECT_EQ(api::cleaner_api::as_text(json(false)), "false");
  EXPECT_EQ(api::cleaner_api::as_text(json("é")), "é");
}

// The names of a correction come from the page as it holds them: texts as they are, other
// values in their text form, and the values a page holds for "nothing" as empty.
TEST(CleanerForms, ANameFromThePageIsItsTextAndNothingIsEmpty) {
  // Not the same rules as given: true is written "True" rather than "true", and an empty object
  // gives "{}" rather than nothing. The parsed numbers are there because nlohmann stores a parsed
  // 0 as unsigned and a literal 0 as signed, two types that must read alike.
  const std::pair<json, std::string> cases[] = {
      {"Nova", "Nova"},  {"", ""},    {nullptr, ""},        {true, "True"},   {false, ""},
      {0, ""},           {7, "7"},    {-3, "-3"},           {json::parse("0"), ""},
      {json::parse("12"), "12"},      {0.0, ""},            {-0.0, ""},       {2.5, "2.5"},
      {1e16, "1e+16"},   {json::array({1}), "[1]"},         {json::object(), "{}"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(api::cleaner_api::change_item_of(json{{"title", value}}).title, expected) << value.dump();
  // An item that is not an object reads as an empty correction instead of throwing.
  EXPECT_EQ(api::cleaner_api::change_item_of(json::array({json{{"title", "x"}}})).title, "");
}

// The corrections applied at once are those of objects only, and no more than a scan holds.
TEST(CleanerForms, TheItemsToApplyAreObjectsAndAtMostAScansFiles) {
  // Taken from the scan's own constant, so the test follows if that limit changes. The counts just
  // below, at and above it show where the cut falls.
  const std::size_t limit = tagfiles::MAX_FILES;
  for (const std::size_t count : {limit - 1, limit, limit + 1}) {
    json items = json::array();
    for (std::size_t i = 0; i < count; ++i) items.push_back(json{{"path", "/m/" + std::to_string(i) + ".mp3"}});
    const auto got = api::cleaner_api::filing_items_of(json{{"items", items}});
    ASSERT_TRUE(got) << count;
    ASSERT_EQ(got->size(), std::min(count, limit)) << count;
    // The last path proves that the first items are kept in order: with one item too many, the
    // list ends at index limit - 1.
    EXPECT_EQ(got->back().path, "/m/" + std::to_string(got->size() - 1) + ".mp3") << count;
  }
  // The numeric playlist id is read as the text "12", and the path appears both on the item and in
  // its change. An empty object is accepted and gives empty texts.
  const auto read = api::cleaner_api::filing_items_of(
      json{{"items", {json{{"path", "/m/a.mp3"}, {"playlist_id", 12}, {"title", "Dawn"}}, json::object()}}});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].path, "/m/a.mp3");
  EXPECT_EQ((*read)[0].playlist, "12");
  EXPECT_EQ((*read)[0].change.path, "/m/a.mp3");
  EXPECT_EQ((*read)[0].change.title, "Dawn");
  EXPECT_EQ((*read)[1].path, "");
  EXPECT_EQ((*read)[1].playlist, "");
  // Refused as a whole: no list, a text, an object in place of the list, and a list where a text
  // follows a valid item.
  for (const json& body : {json::object(), json{{"items", "/m/a.mp3"}}, json{{"items", json::object()}},
                           json{{"items", {json{{"path", "/m/a.mp3"}}, "/m/b.mp3"}}}})
    EXPECT_FALSE(api::cleaner_api::filing_items_of(body)) << body.dump();
  // An empty list is a valid request with nothing to do, unlike the missing list refused above.
  EXPECT_EQ(api::cleaner_api::filing_items_of(json{{"items", json::array()}})->size(), 0u);
}

}  // namespace
