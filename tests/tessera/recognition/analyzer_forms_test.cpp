// The mix-analysis memory's forms of the records an analysis keeps: every member, in
// order, with its type, byte for byte.
#include "tessera/recognition/analyzer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace tessera::models;
using nlohmann::ordered_json;
using tessera::recognition::analyzer::entry_form;
using tessera::recognition::analyzer::metadata_form;
using tessera::recognition::analyzer::source_form;
using tessera::sources::Source;

// Collects the member names in the order the object holds them; ordered_json keeps insertion
// order, so comparing the result checks order as well as presence.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Sets just five fields, so the other members show the record's defaults. Those are mostly empty,
// but hit_count starts at 1 and speed at 1.0.
TEST(EntryForm, FromTheRequiredFieldsHasNineteenMembers) {
  const TrackEntry entry{.index = 3, .start = 120, .end = 252, .title = "Strobe", .artist = "deadmau5"};
  const ordered_json d = entry_form(entry);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"index", "start", "end", "title", "artist", "album", "label", "year",
                                               "genre", "cover_url", "shazam_url", "preview_url", "hit_count",
                                               "remix", "declared_title", "engine", "speed", "confirmed_by",
                                               "note"}));
  EXPECT_EQ(keys(d["remix"]), (std::vector<std::string>{"is_remix", "remix_label", "remixer", "base_title"}));
  // Comparing the serialized text catches what a comparison of values would miss: a speed stored
  // as an integer would print 1 instead of 1.0.
  EXPECT_EQ(d.dump(),
            R"({"index":3,"start":120,"end":252,"title":"Strobe","artist":"deadmau5","album":"","label":"",)"
            R"("year":"","genre":"","cover_url":"","shazam_url":"","preview_url":"","hit_count":1,)"
            R"("remix":{"is_remix":false,"remix_label":"","remixer":"","base_title":""},"declared_title":"",)"
            R"("engine":"","speed":1.0,"confirmed_by":[],"note":""})");
}

TEST(EntryForm, CopiesEveryFieldWithItsType) {
  const TrackEntry entry{.index = 1,
                         .start = 0,
                         .end = 96,
                         .title = "Café del Mar (Tale Of Us Remix)",
                         .artist = "Energy 52",
                         .year = "2016",
                         .hit_count = 4,
                         .remix = {true, "Tale Of Us Remix", "Tale Of Us", "Café del Mar"},
                         .engine = "acrcloud",
                         .speed = 1.04,
                         .confirmed_by = {"1001tracklists", "mixesdb"},
                         .note = "vitesse ajustée"};
  const ordered_json d = entry_form(entry);
  EXPECT_EQ(d["title"], "Café del Mar (Tale Of Us Remix)");
  EXPECT_EQ(d["hit_count"], 4);
  // The type needs its own check because the JSON library treats 4 and 4.0 as equal, so the line
  // above would pass for either.
  EXPECT_TRUE(d["hit_count"].is_number_integer());
  EXPECT_TRUE(d["speed"].is_number_float());
  EXPECT_EQ(d["speed"], 1.04);
  // Member order counts in this comparison, so the nested remix must follow the same sequence as
  // in the first test.
  EXPECT_EQ(d["remix"], (ordered_json{{"is_remix", true},
                                      {"remix_label", "Tale Of Us Remix"},
                                      {"remixer", "Tale Of Us"},
                                      {"base_title", "Café del Mar"}}));
  EXPECT_EQ(d["confirmed_by"], (ordered_json::array({"1001tracklists", "mixesdb"})));
  EXPECT_EQ(d["note"], "vitesse ajustée");
}

// The form must hold copies at each depth, so the test alters a plain member, a nested object and
// a list. A form sharing storage with the entry would let such edits alter the analysis record.
TEST(EntryForm, ChangingTheFormLeavesTheRecordAsItWas) {
  const TrackEntry entry{.index = 1, .start = 0, .end = 1, .title = "A", .artist = "X", .confirmed_by = {"m"}};
  const ordered_json before = entry_form(entry);
  ordered_json d = entry_form(entry);
  d["title"] = "changed";
  d["remix"]["is_remix"] = true;
  d["confirmed_by"].push_back("other");
  EXPECT_EQ(entry.title, "A");
  EXPECT_FALSE(entry.remix.is_remix);
  EXPECT_EQ(entry.confirmed_by, std::vector<std::string>{"m"});
  // Building the form again and comparing it with the earlier one covers the fields not checked
  // one by one above.
  EXPECT_EQ(entry_form(entry), before);
}

// The first row shows that a mix without declared tracks still has the member, as an empty list
// and not as null or an absent key.
TEST(MetadataForm, GivesNineMembersAndDeclaredTracksInOrder) {
  struct Case {
    std::string name;
    MixMetadata meta;
    std::string expected;
  };
  // The track {0, "Intro"} sets start and title alone, so its form reveals the defaults: source
  // "description", an empty artist and end 0. The second track sets all five fields and replaces
  // each default.
  const Case cases[] = {
      {"no declared tracks",
       {.url = "https://example.com/mix"},
       R"({"url":"https://example.com/mix","title":"","uploader":"","duration":0,"thumbnail":"",)"
       R"("webpage_url":"","extractor":"","media_id":"","declared_tracks":[]})"},
      {"declared tracks",
       {.url = "u",
        .title = "Boiler Room",
        .uploader = "BR",
        .duration = 3600,
        .thumbnail = "t",
        .webpage_url = "w",
        .extractor = "youtube",
        .media_id = "abc",
        .declared_tracks = {{0, "Intro"}, {.start = 300, .title = "Track", .source = "chapters", .artist = "A", .end = 420}}},
       R"({"url":"u","title":"Boiler Room","uploader":"BR","duration":3600,"thumbnail":"t","webpage_url":"w",)"
       R"("extractor":"youtube","media_id":"abc","declared_tracks":[)"
       R"({"start":0,"title":"Intro","source":"description","artist":"","end":0},)"
       R"({"start":300,"title":"Track","source":"chapters","artist":"A","end":420}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json d = metadata_form(c.meta);
    EXPECT_EQ(d.dump(), c.expected);
    EXPECT_TRUE(d["declared_tracks"].is_array());
  }
}

// The first source stops after its four leading fields and so shows the defaults, among them
// playable true and a score printed as 0.0. The second sets all eight, with playable turned to
// false.
TEST(SourceForm, GivesTheEightFieldsInOrder) {
  struct Case {
    Source source;
    std::string expected;
  };
  // These rows are filled by position, so reordering the fields of Source would shift the values
  // or stop the table from compiling. The score 0.875 is exact in binary and prints without
  // rounding digits.
  const Case cases[] = {
      {{"deezer", "Title", "Artist", "https://example.test/t"},
       R"({"provider":"deezer","title":"Title","artist":"Artist","url":"https://example.test/t",)"
       R"("preview_url":"","duration":0,"score":0.0,"playable":true})"},
      {{"beatport", "Café", "Ø", "u", "p", 412, 0.875, false},
       R"({"provider":"beatport","title":"Café","artist":"Ø","url":"u","preview_url":"p","duration":412,)"
       R"("score":0.875,"playable":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_form(c.source).dump(), c.expected) << c.source.provider;
}

}  // namespace
