/*
 * Runs Library against real folders, with each test that touches the disk giving it a root under
 * its own TempDir, mostly one that does not exist yet. A typical test puts files there through
 * save, staging_clips or write_file, calls the library, then checks both the returned value and
 * what is left on disk. Warnings are checked through CapturedLog, which has to be alive before the
 * call that is expected to log or to stay silent. The free functions mix_id_for and summary are
 * tested on values alone, from tables of cases.
 */
#include "tessera/mix/library.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "base/logging.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::ordered_json;
using tessera::library::Library;
using tessera::library::MixIdError;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Sixteen lowercase hex digits, the only form of id the library accepts. The same digits are
// spelled out in the expected JSON and warning texts below, so a change here has to be made there
// too.
const std::string kId = "0123456789abcdef";
const std::string kOtherId = "fedcba9876543210";

// Lines the module logs while the object lives.
class CapturedLog {
 public:
  // The second argument makes the sink flush after each message, so text() sees a line as soon as
  // it is logged.
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true)) {
    base::logging::add_sink(sink_);
  }
  // The sink is shared with the logging module and writes into out_ by reference. Taking it out
  // here, before the members are destroyed, keeps later log lines from reaching a stream that is
  // gone.
  ~CapturedLog() { base::logging::remove_sink(sink_); }
  std::string text() const { return out_.str(); }

 private:
  // Must stay declared before sink_: members are built in this order and destroyed in reverse, so
  // the stream outlives the sink that refers to it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Puts id and url first, then the members of extra in their own order. A key already present keeps
// its place and takes the new value. The order matters because some tests compare the written text
// exactly.
ordered_json make_record(const std::string& id, const std::string& url, ordered_json extra = ordered_json::object()) {
  ordered_json r = {{"id", id}, {"url", url}};
  for (auto& [key, value] : extra.items()) r[key] = value;
  return r;
}

// Gives the names directly inside dir, files and folders alike, without going deeper. The set
// makes comparisons independent of the order in which the file system lists them. A missing dir
// throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

TEST(MixIdFor, IsTheStartOfTheAddressDigest) {
  // The SHA-256 digest of "abc" starts with these 16 hex digits, so the id is the first 8 bytes of
  // the digest written in lowercase.
  EXPECT_EQ(tessera::library::mix_id_for("abc"), "ba7816bf8f01cfea");
}

TEST(MixIdFor, IgnoresWhiteSpaceAroundTheAddressAndNothingElse) {
  const std::string bare = "https://soundcloud.com/dj/nuit-blanche";
  const std::string id = tessera::library::mix_id_for(bare);
  struct Case {
    std::string address;
    bool same;
  };
  // Trimming covers Unicode white space as well as ASCII: the third case has an ideographic space
  // in front, and a no-break space and a paragraph separator behind. Letter case, scheme, query,
  // fragment and a space inside the address all stay significant and give another id.
  const Case cases[] = {
      {"  " + bare + "\n", true},
      {"\t" + bare + " \r\n", true},
      {"\u3000" + bare + "\u00a0\u2029", true},
      {"HTTPS://SOUNDCLOUD.COM/DJ/NUIT-BLANCHE", false},
      {"http://soundcloud.com/dj/nuit-blanche", false},
      {bare + "?in=playlist", false},
      {bare + "#t=1:00", false},
      {"https://soundcloud.com/dj/nuit blanche", false},
  };
  for (const auto& c : cases) {
    const std::string other = tessera::library::mix_id_for(c.address);
    EXPECT_EQ(other == id, c.same) << c.address;
    // Checked first because all_of is true for an empty string, so the digit test alone would
    // accept an empty id.
    ASSERT_EQ(other.size(), 16u);
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }))
        << other;
  }
}

TEST(Library, InvalidIdsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string id;
    std::string quoted;
  };
  // The ids fail by length (15 and 17 digits), by capitals, by a trailing newline, by a letter
  // past f, or by being no hex at all. The quoted form uses single quotes, turns to double quotes
  // when the text holds only a single quote, and escapes the single quote when it holds both
  // kinds. Control characters and special spaces are escaped while the emoji stays as it is. The
  // last case needs the s suffix, since a plain literal would end at its NUL.
  const Case cases[] = {
      {"0123456789abcde", "'0123456789abcde'"},
      {"0123456789abcdef0", "'0123456789abcdef0'"},
      {"0123456789ABCDEF", "'0123456789ABCDEF'"},
      {"0123456789abcdef\n", "'0123456789abcdef\\n'"},
      {"0123456789abcdeg", "'0123456789abcdeg'"},
      {"", "''"},
      {"../../etc/passwd", "'../../etc/passwd'"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"tab\there\r\0\u00a0\u2028\U0001F600\x7f\\"s, "'tab\\there\\r\\x00\\xa0\\u2028\U0001F600\\x7f\\\\'"},
  };
  TempDir tmp;
  const Library lib(tmp / "library");
  CapturedLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const std::string message = "Identifiant de mix invalide : " + c.quoted;
    // Lookup and removal answer a bad id as if nothing were stored, while the calls that hand out
    // a path or write throw.
    EXPECT_EQ(lib.get(c.id), std::nullopt);
    EXPECT_FALSE(lib.remove(c.id));
    // Catches MixIdError alone, so an exception of another type escapes and fails the test. A call
    // that returns normally reaches ADD_FAILURE.
    const auto expect_refused = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const MixIdError& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    };
    expect_refused([&] { lib.clip_dir(c.id); });
    expect_refused([&] { lib.staging_clips(c.id); });
    expect_refused([&] { lib.save(make_record(c.id, "https://example.com")); });
  }
  // Callers that catch std::invalid_argument therefore also catch a malformed id.
  static_assert(std::is_base_of_v<std::invalid_argument, MixIdError>);
  EXPECT_FALSE(fs::exists(lib.root()));
  // Silence is part of the contract here: a well-formed id that is not stored does produce a
  // warning from get, a malformed one does not.
  EXPECT_EQ(log.text(), "");
}

TEST(Library, ClipDirNamesTheClipsFolderWithoutCreatingIt) {
  TempDir tmp;
  const Library lib(tmp / "library");
  EXPECT_EQ(lib.clip_dir(kId), tmp / "library" / kId / "clips");
  EXPECT_FALSE(fs::exists(lib.root()));
}

TEST(Library, SaveWritesTheRecordAsOneLineOfJsonInItsOwnOrder) {
  TempDir tmp;
  const Library lib(tmp / "library");
  const ordered_json record = {
      {"id", kId},
      {"url", "https://www.mixcloud.com/dj/nuit-blanche/"},
      {"webpage_url", ""},
      {"interval", 30},
      {"zeta", 1.0},
      {"alpha", 0.1},
      {"big", 1e16},
      {"meta", {{"title", "Nuit blanche – Été 2024 ♫"}, {"duration_display", "1:02:03"}}},
      {"tracks", {{{"title", "Café"}, {"speed", 1.04}, {"confirmed_by", ordered_json::array()}}}},
      {"escaped", "a\"b\\c\n\x01"},
      {"analyzed_at", "2024-07-14T22:05:00"},
      {"flag", true},
      {"nothing", nullptr},
  };
  lib.save(record);
  // The separators are ", " and ": " and there is no newline at the end. A plain dump() writes no
  // spaces, so its output would not match.
  EXPECT_EQ(read_file(tmp / "library" / kId / "analysis.json"),
            R"({"id": "0123456789abcdef", "url": "https://www.mixcloud.com/dj/nuit-blanche/", "webpage_url": "", )"
            R"("interval": 30, "zeta": 1.0, "alpha": 0.1, "big": 1e+16, )"
            R"("meta": {"title": "Nuit blanche – Été 2024 ♫", "duration_display": "1:02:03"}, )"
            R"("tracks": [{"title": "Café", "speed": 1.04, "confirmed_by": []}], "escaped": "a\"b\\c\n\u0001", )"
            R"("analyzed_at": "2024-07-14T22:05:00", "flag": true, "nothing": null})");
  EXPECT_EQ(names_in(tmp / "library" / kId), std::set<std::string>{"analysis.json"});
  EXPECT_EQ(lib.get(kId), record);  // same members, same order
}

TEST(Library, SavingAgainReplacesTheRecordAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const Library lib(tmp / "library");
  const fs::path dir = tmp / "library" / kId;
  lib.save(make_record(kId, "https://a", {{"analyzed_at", "2024-01-01T00:00:00"}}));
  // What an earlier failed save left behind is simply overwritten.
  write_file(dir / "analysis.json.tmp", "{\"id\": \"half");
  // Differs from the first record only in its date, so reading it back proves that the second save
  // took effect.
  const ordered_json second = make_record(kId, "https://a", {{"analyzed_at", "2024-02-02T00:00:00"}});
  lib.save(second);
  EXPECT_EQ(lib.get(kId), second);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"analysis.json"});
}

// Pins the order of steps in save: the record is written to the temporary file, renamed into
// place, and only then are staged clips swapped in. A failure at the rename therefore leaves the
// old clips in use and the new ones still staged.
TEST(Library, AFailedRenameLeavesTheTemporaryFileAndTheStagedClips) {
  TempDir tmp;
  const Library lib(tmp / "library");
  const fs::path dir = tmp / "library" / kId;
  write_file(dir / "clips" / "old.mp3", "old");
  write_file(lib.staging_clips(kId) / "new.mp3", "new");
  // The file inside turns analysis.json into a folder that is not empty, so renaming the temporary
  // file onto it fails on the real file system without any mock.
  write_file(dir / "analysis.json" / "blocker", "");  // a folder cannot be renamed over
  const ordered_json record = make_record(kId, "https://a");
  EXPECT_THROW(lib.save(record), std::system_error);
  // The temporary file is already complete when the rename fails, and it is not cleaned up.
  EXPECT_EQ(read_file(dir / "analysis.json.tmp"), R"({"id": "0123456789abcdef", "url": "https://a"})");
  EXPECT_EQ(read_file(dir / "clips" / "old.mp3"), "old");
  EXPECT_EQ(read_file(dir / "clips.new" / "new.mp3"), "new");
}

TEST(Library, SaveRefusesARecordWithoutATextId) {
  // Covers an absent id, ids of the wrong type, and values that are not objects. The array and the
  // bare string both contain a valid id, which must not be picked up from there.
  const ordered_json records[] = {
      ordered_json::object(),
      {{"url", "https://a"}},
      {{"id", 123}},
      {{"id", nullptr}},
      ordered_json::array({kId}),
      "0123456789abcdef",
  };
  TempDir tmp;
  const Library lib(tmp / "library");
  for (const auto& record : records) {
    EXPECT_THROW(lib.save(record), std::invalid_argument) << record.dump();
  }
  // The id is checked before any folder is made, so a refused record leaves no trace.
  EXPECT_FALSE(fs::exists(lib.root()));
}

TEST(Library, SaveSwapsInStagedClipsOnlyWhenThereAreSome) {
  TempDir tmp;
  const Library lib(tmp / "library");
  const fs::path dir = tmp / "library" / kId;
  write_file(dir / "clips" / "01.mp3", "first");
  write_file(dir / "clips" / "02.mp3", "second");

  // With no clips.new folder present, save rewrites only the record and keeps both existing clips.
  lib.save(make_record(kId, "https://a"));
  EXPECT_EQ(names_in(dir / "clips"), (std::set<std::string>{"01.mp3", "02.mp3"}));
  EXPECT_EQ(read_file(dir / "clips" / "01.mp3"), "first");

  const fs::path staged = lib.staging_clips(kId);
  EXPECT_EQ(staged, dir / "clips.new");
  // Only 01.mp3 is staged. After the save 02.mp3 is gone as well, which shows that the whole
  // folder is replaced and not merged file by file.
  write_file(staged / "01.mp3", "new first");
  lib.save(make_record(kId, "https://a"));
  // The staging folder is moved into place, so clips.new no longer exists after a successful save.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"analysis.json", "clips"}));
  EXPECT_EQ(names_in(dir / "clips"), std::set<std::string>{"01.mp3"});
  EXPECT_EQ(read_file(dir / "clips" / "01.mp3"), "new first");
}

TEST(Library, StagingCreatesTheFoldersAndThrowsAnEarlierStagedSetAway) {
  TempDir tmp;
  // Two levels are missing here, so staging has to create every parent as well.
  const Library lib(tmp / "deep" / "library");
  const fs::path staged = lib.staging_clips(kId);
  EXPECT_TRUE(fs::is_directory(staged));
  write_file(staged / "a.mp3", "a");
  // A file in a subfolder makes sure the second call clears the staged set recursively, not just
  // its top level.
  write_file(staged / "sub" / "b.mp3", "b");
  EXPECT_EQ(lib.staging_clips(kId), staged);
  EXPECT_TRUE(fs::is_directory(staged));
  EXPECT_TRUE(fs::is_empty(staged));
}

TEST(Library, UnreadableAnalysesCountAsAbsentAndOnlyBrokenOnesAreReported) {
  struct Case {
    std::string name;
    std::string content;
    bool warned;
  };
  // Valid JSON that is not an object is passed over silently, while text that cannot be read as
  // JSON is reported. The byte order mark needs its own case because the nlohmann parser skips one
  // by itself, so handing it the file unchanged would accept the record.
  const Case cases[] = {
      {"array", "[1, 2]", false},
      {"text", "\"0123456789abcdef\"", false},
      {"number", "42", false},
      {"null", "null", false},
      {"broken json", "{\"id\": ", true},
      {"empty file", "", true},
      {"not utf-8", "{\"id\": \"\xff\xfe\"}", true},
      {"byte order mark", "\xEF\xBB\xBF{\"id\": \"0123456789abcdef\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const Library lib(tmp / "library");
    const fs::path file = tmp / "library" / kId / "analysis.json";
    write_file(file, c.content);
    CapturedLog log;
    // Reading by id, listing and searching by address must agree that such a mix is absent, and
    // none of them may throw. The log is checked once for all three calls.
    EXPECT_EQ(lib.get(kId), std::nullopt);
    EXPECT_TRUE(lib.list().empty());
    EXPECT_EQ(lib.find_by_url("https://a"), std::nullopt);
    if (c.warned) {
      EXPECT_NE(log.text().find("WARNING tessera.library Analyse illisible ignorée (0123456789abcdef) : "),
                std::string::npos)
          << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
    // A broken analysis is left exactly as it was, neither deleted nor repaired, so its content
    // can still be recovered.
    EXPECT_EQ(read_file(file), c.content);
  }
}

TEST(Library, AMixWithoutItsAnalysisFileIsReportedAndSkipped) {
  TempDir tmp;
  const Library lib(tmp / "library");
  lib.save(make_record(kOtherId, "https://b"));
  // Staging creates the mix folder before any record exists, which is the state between preparing
  // clips and the first save.
  write_file(lib.staging_clips(kId) / "a.mp3", "0123456789");  // staged clips, no record yet
  CapturedLog log;
  EXPECT_EQ(lib.get(kId), std::nullopt);
  const auto listed = lib.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], kOtherId);
  const std::string warning = "WARNING tessera.library Analyse illisible ignorée (0123456789abcdef) : ";
  EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("analysis.json"), std::string::npos) << log.text();
  // The ten staged bytes count although their mix is not listed. This is a lower bound because the
  // other mix's record adds its own size.
  EXPECT_GE(lib.size_bytes(), 10u);
  // Removal depends on the folder alone, so a mix without a readable record can still be deleted.
  EXPECT_TRUE(lib.remove(kId));
  EXPECT_FALSE(fs::exists(tmp / "library" / kId));
}

TEST(Library, GetOfAnIdNeverStoredIsReported) {
  TempDir tmp;
  const Library lib(tmp / "library");
  CapturedLog log;
  // Here not even the root exists, and the result is the same warning as for a damaged file.
  EXPECT_EQ(lib.get(kId), std::nullopt);
  EXPECT_NE(log.text().find("Analyse illisible ignorée (0123456789abcdef) : "), std::string::npos) << log.text();
}

TEST(Summary, CopiesWhatTheRecordHoldsAndFillsTheRest) {
  struct Case {
    std::string name;
    ordered_json record;
    ordered_json expected;
  };
  // Builds the expected object with its members in the order summary must produce, since the
  // comparison below is on the dumped text. The parameters are JSON values so that a case can also
  // expect null or a number.
  const auto summary = [](ordered_json id, ordered_json url, ordered_json at, ordered_json title,
                          ordered_json uploader, ordered_json thumbnail, ordered_json duration, int count) {
    return ordered_json{{"id", id},
                        {"url", url},
                        {"analyzed_at", at},
                        {"title", title},
                        {"uploader", uploader},
                        {"thumbnail", thumbnail},
                        {"duration_display", duration},
                        {"track_count", count}};
  };
  const ordered_json full_meta = {{"title", "Nuit"}, {"uploader", "DJ Été"}, {"thumbnail", "https://t/1.jpg"},
                                  {"duration_display", "1:02:03"}, {"duration", 3723}};
  // A missing member becomes an empty text, but one that is present is copied whatever its type:
  // null stays null and the uploader 7 stays a number. A meta that is not an object counts as
  // empty, and tracks that are not an array count as 0. Extra members such as stats and duration
  // are dropped.
  const Case cases[] = {
      {"complete",
       {{"id", kId}, {"url", "https://a"}, {"analyzed_at", "2024-07-14T22:05:00"}, {"meta", full_meta},
        {"tracks", {1, 2, 3}}, {"stats", {{"x", 1}}}},
       summary(kId, "https://a", "2024-07-14T22:05:00", "Nuit", "DJ Été", "https://t/1.jpg", "1:02:03", 3)},
      {"nothing but an id", {{"id", kId}}, summary(kId, "", "", "", "", "", "", 0)},
      {"meta null, tracks null", {{"id", kId}, {"meta", nullptr}, {"tracks", nullptr}},
       summary(kId, "", "", "", "", "", "", 0)},
      {"meta and tracks empty", {{"id", kId}, {"meta", ordered_json::object()}, {"tracks", ordered_json::array()}},
       summary(kId, "", "", "", "", "", "", 0)},
      {"meta not an object, tracks not an array", {{"id", kId}, {"meta", "Nuit"}, {"tracks", "abc"}},
       summary(kId, "", "", "", "", "", "", 0)},
      {"present nulls are copied",
       {{"id", kId}, {"url", nullptr}, {"analyzed_at", nullptr}, {"meta", {{"title", nullptr}, {"uploader", 7}}}},
       summary(kId, nullptr, nullptr, nullptr, 7, "", "", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json s = tessera::library::summary(c.record);
    EXPECT_EQ(s.dump(), c.expected.dump());  // members in order
  }
}

TEST(Library, ListGivesNewestFirstAndRecordsWithoutDateLast) {
  TempDir tmp;
  const Library lib(tmp / "library");
  // The map saves the records in id order, which differs from date order, so a listing that does
  // not sort would fail. The record ending in f has a number as its date and is treated like the
  // two that have none.
  const std::map<std::string, ordered_json> stored = {
      {"000000000000000a", {{"analyzed_at", "2024-01-02T10:00:00"}}},
      {"000000000000000b", {{"analyzed_at", "2024-03-01T09:00:00"}}},
      {"000000000000000c", ordered_json::object()},
      {"000000000000000d", ordered_json::object()},
      {"000000000000000e", {{"analyzed_at", "2023-12-31T23:59:59"}}},
      {"000000000000000f", {{"analyzed_at", 5}}},
  };
  for (const auto& [id, extra] : stored) {
    lib.save(make_record(id, "https://example.com/" + id, extra));
  }
  // A plain file directly under the root must not show up as a mix.
  write_file(tmp / "library" / "stray.txt", "not a mix");

  // Records without a text date keep the order in which the folders are listed.
  std::vector<std::string> undated;
  for (const auto& entry : fs::directory_iterator(tmp / "library")) {
    const std::string name = entry.path().filename().string();
    if (name == "000000000000000c" || name == "000000000000000d" || name == "000000000000000f") {
      undated.push_back(name);
    }
  }
  // March 2024 comes first (b), then January 2024 (a), then December 2023 (e). The undated ones
  // follow in folder order, so the sort must not reshuffle entries that compare equal.
  std::vector<std::string> expected = {"000000000000000b", "000000000000000a", "000000000000000e"};
  expected.insert(expected.end(), undated.begin(), undated.end());

  const auto listed = lib.list();
  std::vector<std::string> order;
  for (const auto& s : listed) order.push_back(s["id"].get<std::string>());
  EXPECT_EQ(order, expected);
  EXPECT_EQ(listed[0].dump(),
            R"({"id":"000000000000000b","url":"https://example.com/000000000000000b",)"
            R"("analyzed_at":"2024-03-01T09:00:00","title":"","uploader":"","thumbnail":"",)"
            R"("duration_display":"","track_count":0})");
}

TEST(Library, FindByUrlMatchesEitherAddressExactly) {
  TempDir tmp;
  const Library lib(tmp / "library");
  lib.save(make_record(kId, "https://soundcloud.com/a/mix", {{"webpage_url", "https://soundcloud.com/a/mix-page"}}));
  lib.save(make_record(kOtherId, "https://youtu.be/x", {{"webpage_url", "https://www.youtube.com/watch?v=x"}}));
  // Has neither address. Together with the empty search text below, it makes sure that a missing
  // address is not taken as equal to an empty one.
  lib.save(ordered_json{{"id", "00000000000000aa"}, {"title", "no address"}});
  struct Case {
    std::string url;
    std::optional<std::string> id;
  };
  // White space around the searched address is dropped, including a no-break space, but nothing
  // else is normalised: capitals or an added final slash find nothing.
  const Case cases[] = {
      {"https://soundcloud.com/a/mix", kId},
      {"  https://soundcloud.com/a/mix\n", kId},
      {"https://soundcloud.com/a/mix-page", kId},
      {"https://www.youtube.com/watch?v=x", kOtherId},
      {"\u00a0https://youtu.be/x\t", kOtherId},
      {"HTTPS://SOUNDCLOUD.COM/A/MIX", std::nullopt},
      {"https://soundcloud.com/a/mix/", std::nullopt},
      {"", std::nullopt},
      {"https://unknown.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto found = lib.find_by_url(c.url);
    // Has to be an ASSERT: the code below dereferences c.id whenever something was found, which is
    // valid only if both are present.
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (found) {
      EXPECT_EQ((*found)["id"], *c.id);
    }
  }
}

TEST(Library, RemoveDeletesOneMixFolder) {
  TempDir tmp;
  const Library lib(tmp / "library");
  lib.save(make_record(kId, "https://a"));
  write_file(lib.clip_dir(kId) / "01.mp3", "x");
  lib.save(make_record(kOtherId, "https://b"));
  EXPECT_TRUE(lib.remove(kId));
  EXPECT_FALSE(fs::exists(tmp / "library" / kId));
  // Removing the same mix twice is harmless, and the result tells whether there was anything to
  // delete.
  EXPECT_FALSE(lib.remove(kId));
  EXPECT_TRUE(lib.get(kOtherId).has_value());
  ASSERT_EQ(lib.list().size(), 1u);
}

TEST(Library, WithoutARootEverythingIsEmpty) {
  TempDir tmp;
  // The parent folder is missing too, so the last check shows that neither the queries nor remove
  // and clear create anything on the way.
  const Library lib(tmp / "missing" / "library");
  EXPECT_TRUE(lib.list().empty());
  EXPECT_EQ(lib.size_bytes(), 0u);
  EXPECT_EQ(lib.find_by_url("https://a"), std::nullopt);
  EXPECT_FALSE(lib.remove(kId));
  EXPECT_NO_THROW(lib.clear());
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(Library, ClearRemovesTheRootAndTheNextSaveBringsItBack) {
  TempDir tmp;
  const Library lib(tmp / "library");
  lib.save(make_record(kId, "https://a"));
  // This mix has staged clips and no record; clear must take it away with the rest.
  write_file(lib.staging_clips(kOtherId) / "a.mp3", "x");
  lib.clear();
  EXPECT_FALSE(fs::exists(tmp / "library"));
  // Only the root goes, not the folder that contains it.
  EXPECT_TRUE(fs::exists(tmp.path()));
  // The same Library object stays usable after clear, because save creates the folders it needs.
  lib.save(make_record(kId, "https://a"));
  EXPECT_TRUE(lib.get(kId).has_value());
}

TEST(Library, SizeCountsEveryRegularFileUnderTheRoot) {
  TempDir tmp;
  const Library lib(tmp / "library");
  const fs::path dir = tmp / "library" / kId;
  lib.save(make_record(kId, "https://a"));
  write_file(dir / "analysis.json.tmp", "1234567");
  write_file(dir / "clips" / "01.mp3", std::string(100, 'a'));
  write_file(dir / "clips" / "deeper" / "02.mp3", std::string(50, 'b'));
  write_file(lib.staging_clips(kOtherId) / "03.mp3", "abc");
  write_file(tmp / "library" / "notes.txt", "eleven char");
  // A link to nothing must neither be counted nor make the walk throw.
  fs::create_symlink(tmp / "nowhere", tmp / "library" / "dangling");
  write_file(tmp / "outside" / "big.bin", std::string(5000, 'z'));
  // Links to folders are not followed, otherwise the 5000 bytes outside the root would be added.
  fs::create_directory_symlink(tmp / "outside", tmp / "library" / "linked-folder");
  // Read from disk so that the sum below does not depend on the exact length of the JSON text.
  const std::uint64_t analysis = fs::file_size(dir / "analysis.json");
  // Besides the record: 7 for the temporary file, 100 and 50 for the clips at two depths, 3 for
  // the staged clip and 11 for the loose note, 171 in all.
  EXPECT_EQ(lib.size_bytes(), analysis + 7 + 100 + 50 + 3 + 11);
}

TEST(Library, DefaultRootLiesInTheApplicationSupportFolderAndAppearsAtFirstSave) {
  TempDir tmp;
  // Has to be set before the Library is built without a path, so that the default root falls
  // inside the temporary folder and not in the user's real data.
  ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  const Library lib;
  EXPECT_EQ(lib.root(), tmp / "data" / "Tessera" / "library");
  EXPECT_EQ(tessera::library::default_library_dir(), lib.root());
  // Working out the default path, even twice, creates nothing; the folders come with the first
  // save.
  EXPECT_FALSE(fs::exists(tmp / "data"));
  lib.save(make_record(kId, "https://a"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "data" / "Tessera" / "library" / kId / "analysis.json"));

  const Library from_text((tmp / "elsewhere").string());
  EXPECT_EQ(from_text.root(), tmp / "elsewhere");
}

}  // namespace
