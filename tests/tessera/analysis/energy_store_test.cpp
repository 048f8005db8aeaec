/*
 * Exercises the energy store, a JSON file of estimated energy levels filed under a normalised form
 * of the track path. The early tests pin the pure pieces: the key, the size-and-time signature,
 * loading and saving, and the rules for which tracks need an estimate. The later ones drive
 * compute, which takes a track, a model and an estimator and writes one entry, then move,
 * range_of, model_tag and fresh, which work on such entries. Most tests keep their files in a
 * TempDir and pass the store's path explicitly. A fixed estimator takes the place of audio
 * analysis except where the real one is wanted, and file times are set by hand so that signatures
 * are predictable.
 */
#include "tessera/analysis/energy_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/subprocess.hpp"
#include "energy_store_clock.hpp"

namespace {

namespace fs = std::filesystem;
using energy_store_testing::utc_now;
namespace store = tessera::energy_store;
using store::Json;
using testing_support::TempDir;

// The model is filled through a mutable pointer and handed out as pointer to const, the form
// compute takes. Only doc is set, which is enough for the tag and for the check that a model is
// present.
std::shared_ptr<const tessera::energy_mik::Model> stub_model(const nlohmann::json& doc) {
  auto m = std::make_shared<tessera::energy_mik::Model>();
  m->doc = doc;
  return m;
}

// Gives the tag "krr:412", which the compute and freshness tests expect to find.
const nlohmann::json kModelDoc = {{"kind", "krr"}, {"trained_on", {{"tracks", 412}}}};

// The estimator seam: a fixed answer, recording the tempo it was given.
struct FixedEstimator {
  // The value differs from the level on purpose: 6.75 beside 7 shows whether the two fields are
  // stored apart or one is derived from the other.
  int energy = 7;
  double value = 6.75;
  int low = 6, high = 8;
  // Borrowed and optional: the vector belongs to the test and must outlive the call. Going through
  // a pointer lets the const call operator append to it, and lets a copy of the estimator still
  // report to the same vector.
  std::vector<double>* tempos = nullptr;
  tessera::energy_mik::Estimate operator()(const fs::path&, double bpm,
                                           std::shared_ptr<const tessera::energy_mik::Model>) const {
    if (tempos) tempos->push_back(bpm);
    tessera::energy_mik::Estimate e;
    e.energy = energy;
    e.value = value;
    e.low = low;
    e.high = high;
    return e;
  }
};

// Sets the file's time to a whole Unix second, converted to the filesystem's own clock, whose
// epoch need not be the Unix one. Writing to a file refreshes its time, so call this after the
// write, not before.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// The key is what makes two spellings of one path meet in the store. It is expected to compose
// accents, fold case and drop slashes at the end, so that a path of slashes alone becomes empty.
TEST(EnergyStoreKey, NormalisedFoldedWithoutTrailingSlashes) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // The sharp s becoming "ss" asks for full case folding, not just lower-casing. In the last row
  // '@' and '[' stand right before 'A' and right after 'Z' in ASCII, so a range check that is one
  // too wide would turn them into '`' and '{'.
  const Case cases[] = {
      {"", ""},
      {"///", ""},
      {"/Music/CAFE\xCC\x81.MP3//", "/music/caf\xC3\xA9.mp3"},  // decomposed accent composed
      {"/Musik/Straße.mp3", "/musik/strasse.mp3"},
      {"/a/b.mp3", "/a/b.mp3"},
      // Both ends of the capitals, and the signs beside them that have no lower case.
      {"/ZZ Top/AZ.MP3", "/zz top/az.mp3"},
      {"/@[`{]/X.mp3", "/@[`{]/x.mp3"},
  };
  for (const Case& c : cases) EXPECT_EQ(store::key(c.path), c.expected) << c.path;
  // One side is composed, the other decomposed with a slash at the end; both must give the same
  // key, whatever its exact text.
  EXPECT_EQ(store::key("/Music/Caf\xC3\xA9.mp3"), store::key("/music/cafe\xCC\x81.mp3/"));
}

// The form is size in bytes, a colon, then the modification time in Unix seconds: five bytes at
// 1700000000 give "5:1700000000". A missing file gives an empty text rather than an error.
TEST(EnergyStoreSignature, SizeAndWholeSecondTime) {
  TempDir dir;
  EXPECT_EQ(store::signature(dir / "missing.mp3"), "");
  testing_support::write_file(dir / "a.mp3", "12345");
  set_mtime(dir / "a.mp3", 1700000000);
  EXPECT_EQ(store::signature(dir / "a.mp3"), "5:1700000000");
  // Same size, same second: the signature cannot tell.
  testing_support::write_file(dir / "a.mp3", "abcde");
  // The rewrite has just moved the time to now, so it is put back to leave the content as the only
  // difference.
  set_mtime(dir / "a.mp3", 1700000000);
  EXPECT_EQ(store::signature(dir / "a.mp3"), "5:1700000000");
  // The link is followed: the signature is that of the target's five bytes and set time, not of
  // the link itself.
  fs::create_symlink(dir / "a.mp3", dir / "link.mp3");
  EXPECT_EQ(store::signature(dir / "link.mp3"), "5:1700000000");
}

// A store that cannot be read as a map with a "tracks" map inside counts as empty, without
// throwing. The texts compared also fix the key order, "version" before "tracks", which holds
// because store::Json keeps insertion order.
TEST(EnergyStoreFile, LoadFallsBackToAnEmptyStore) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // In turn: cut-off JSON, a top level that is no map, "tracks" absent, "tracks" of the wrong
  // type, and a byte that cannot occur in UTF-8.
  const Case cases[] = {
      {"invalid", "{\"tracks\": "},
      {"array", "[1]"},
      {"no-tracks", "{\"version\": 1}"},
      {"tracks-list", "{\"version\": 1, \"tracks\": []}"},
      {"not-utf8", "{\"tracks\": {\"\xff\": 1}}"},
  };
  for (const Case& c : cases) {
    testing_support::write_file(dir / c.name, c.content);
    EXPECT_EQ(store::load(dir / c.name).dump(), R"({"version":1,"tracks":{}})") << c.name;
  }
  EXPECT_EQ(store::load(dir / "missing.json").dump(), R"({"version":1,"tracks":{}})");
  // Each empty store is a new map.
  Json a = store::load(dir / "missing.json");
  // Changing one result must not show in the next load, as it would if one shared empty value were
  // handed out.
  a["tracks"]["x"] = 1;
  EXPECT_TRUE(store::load(dir / "missing.json")["tracks"].empty());

  // A higher version and an unknown field come back untouched, so a load followed by a save does
  // not drop what this code does not know.
  testing_support::write_file(dir / "v2.json", R"({"version": 2, "extra": [1], "tracks": {"k": {"energy": 3}}})");
  EXPECT_EQ(store::load(dir / "v2.json").dump(), R"({"version":2,"extra":[1],"tracks":{"k":{"energy":3}}})");
}

TEST(EnergyStoreFile, SaveWritesCompactUtf8AndCreatesFolders) {
  TempDir dir;
  const fs::path file = dir / "a" / "b" / "energie-mirabel.json";
  Json data = {{"version", 1}, {"tracks", {{"/musique/été.mp3", {{"energy", 5}, {"value", 5.0}}}}}};
  store::save(data, file);
  EXPECT_EQ(testing_support::read_file(file), "{\"version\":1,\"tracks\":{\"/musique/été.mp3\":{\"energy\":5,\"value\":5.0}}}");
  // Listing the folder shows that the save leaves nothing beside the store, such as a temporary
  // file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"energie-mirabel.json"});
}

TEST(EnergyStoreFile, DefaultPathIsInTheDataFolder) {
  EXPECT_EQ(store::STORE_FILE(), base::paths::app_support_dir() / "energie-mirabel.json");
  Json data = {{"version", 1}, {"tracks", Json::object()}};
  store::save(data);
  EXPECT_TRUE(fs::exists(store::STORE_FILE()));
  EXPECT_EQ(store::load(), data);
  fs::remove(store::STORE_FILE());
}

// Tells a level written by the other program from one of our own estimates. The mark "est." after
// the number, in any case, makes the comment ours; a level from the database counts whatever the
// comment says, but 0.0 stands for none.
TEST(EnergyStoreMik, CommentsAndDatabaseEnergies) {
  struct Case {
    std::optional<std::string> comment;
    std::optional<double> mik;
    bool expected;
  };
  // The accepted form is the word "Energy", an optional space and a number. "Energy 123" has a
  // digit too many, and in "Synergy 7" the word itself does not match.
  const Case cases[] = {
      {"8A - Energy 7", std::nullopt, true},
      {"8A - Energy 7 est.", std::nullopt, false},
      {"8A - ENERGY 7 EST.", std::nullopt, false},
      {"8A - energy 7 Est.", std::nullopt, false},
      {"Energy10", std::nullopt, true},
      {"Energy 123", std::nullopt, false},
      {"Synergy 7", std::nullopt, false},
      {"Energy 8 est", std::nullopt, true},  // no full stop: not our mark
      {"Energy 7est.", std::nullopt, false},  // digits run into letters: no word boundary
      {"Energy \xd9\xa7", std::nullopt, true},  // any decimal digit
      {"anything", 6.0, true},
      {std::nullopt, 0.0, false},
      {std::nullopt, std::nullopt, false},
      {"8A", 0.0, false},
  };
  for (const Case& c : cases) {
    // Both branches must have one type, hence the explicit optional of string_view. The view
    // points into c.comment, which outlives the call.
    EXPECT_EQ(store::has_mik_energy(c.comment ? std::optional<std::string_view>(*c.comment) : std::nullopt, c.mik),
              c.expected)
        << c.comment.value_or("<none>");
  }
}

// An estimate is wanted only for a track with a non-empty text path and no level from the other
// program. A path that is a number rules the track out, while a comment that is a number merely
// carries no mark, so that track still qualifies.
TEST(EnergyStoreMik, NeedsEstimate) {
  using tessera::manage::Cell;
  struct Case {
    Cell path;
    Cell comment;
    std::optional<double> mik;
    bool expected;
  };
  const Case cases[] = {
      {std::string(), std::string("8A"), std::nullopt, false},
      {std::int64_t{7}, std::string(), std::nullopt, false},  // a path that is no text
      {std::string("/a.mp3"), std::string("8A"), std::nullopt, true},
      {std::string("/a.mp3"), std::int64_t{6}, std::nullopt, true},  // a comment that is no text
      {std::string("/a.mp3"), std::string("8A - Energy 6"), std::nullopt, false},
      {std::string("/a.mp3"), std::string(), 4.0, false},
      {std::string("/a.mp3"), std::string(), 0.0, true},
  };
  for (const Case& c : cases) {
    store::CatalogTrack track;
    track.path = c.path;
    track.comment = c.comment;
    EXPECT_EQ(store::needs_estimate(track, c.mik), c.expected)
        << tessera::manage::text_of(c.path) << " " << tessera::manage::text_of(c.comment);
  }
}

// An entry is usable only if its "energy" is there and is neither null nor zero. The path goes
// through the key first, so "/A.mp3/" finds "/a.mp3".
TEST(EnergyStoreEntry, UsableEntriesOnly) {
  const Json data = {{"version", 1},
                     {"tracks",
                      {{"/a.mp3", {{"energy", 5}}},
                       {"/zero.mp3", {{"energy", 0}}},
                       {"/null.mp3", {{"energy", nullptr}}},
                       {"/empty.mp3", Json::object()}}}};
  struct Case {
    std::string path;
    bool found;
  };
  const Case cases[] = {{"/A.mp3/", true}, {"/zero.mp3", false}, {"/null.mp3", false}, {"/empty.mp3", false},
                        {"/other.mp3", false}, {"", false}};
  for (const Case& c : cases) {
    const auto e = store::entry(c.path, data);
    EXPECT_EQ(e.has_value(), c.found) << c.path;
    if (e) {
      // Read only when an entry came back, since dereferencing an empty optional is undefined.
      EXPECT_EQ((*e)["energy"], 5);
    }
  }  // A store whose "tracks" is missing or no map holds no entry.
  for (const Json& other : {Json{{"version", 1}}, Json{{"version", 1}, {"tracks", Json::array({data["tracks"]})}},
                            Json::array({data})})
    EXPECT_FALSE(store::entry("/a.mp3", other).has_value()) << other.dump();
}

// Levels read back from the file: JSON gives non-negative numbers as unsigned, and the
// lowest level, 1, is as usable as any other.
TEST(EnergyStoreEntry, LevelsReadFromTheFile) {
  TempDir dir;
  const fs::path s = dir / "s.json";
  // Goes through a real file because numbers built in memory from int are signed, unlike parsed
  // ones. The level 0.5 must be found, which a test that first cuts it to an integer, 0, would
  // miss; an entry that is a list must be refused without an error.
  testing_support::write_file(
      s, R"({"version":1,"tracks":{"/one.mp3":{"energy":1},"/ten.mp3":{"energy":10},"/zero.mp3":{"energy":0},)"
         R"("/half.mp3":{"energy":0.5},"/text.mp3":{"energy":""},"/list.mp3":[]}})");
  const Json data = store::load(s);
  struct Case {
    std::string path;
    bool found;
  };
  const Case cases[] = {{"/one.mp3", true},  {"/ten.mp3", true},   {"/zero.mp3", false},
                        {"/half.mp3", true}, {"/text.mp3", false}, {"/list.mp3", false}};
  for (const Case& c : cases) EXPECT_EQ(store::entry(c.path, data).has_value(), c.found) << c.path;
}

// Follows one estimate from the track through the estimator to the file, and checks that the
// returned entry equals the stored one.
TEST(EnergyStoreCompute, WritesTheEntryAndReturnsIt) {
  TempDir dir;
  const fs::path file = dir / "track.mp3";
  testing_support::write_file(file, "audio bytes");
  set_mtime(file, 1700000100);
  const fs::path store_path = dir / "data" / "energie-mirabel.json";
  struct Case {
    bool has_id;
    Json id;
    std::string rb;
  };
  // An id that is absent, null, 0 or empty is recorded as an empty "rb"; a number such as 42
  // becomes the text "42".
  const Case cases[] = {{false, nullptr, ""}, {true, nullptr, ""}, {true, 0, ""},
                        {true, "", ""},       {true, 42, "42"},    {true, "abc", "abc"}};
  for (const Case& c : cases) {
    Json track = {{"path", file.string()}, {"bpm", 128.0}};
    if (c.has_id) track["id"] = c.id;
    // The clock is read before and after the call so that the stamp can be checked as lying
    // between them, without assuming that all three fall in the same second.
    const std::string before = utc_now();
    const Json got = store::compute(track, stub_model(kModelDoc), store_path, FixedEstimator{});
    const std::string after = utc_now();
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    // The order matters too: the list is compared in sequence, so the fields must be inserted in
    // exactly this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"energy", "value", "low", "high", "rb", "sig", "model", "at"}));
    EXPECT_EQ(got["energy"], 7);
    EXPECT_EQ(got["value"], 6.75);
    EXPECT_EQ(got["low"], 6);
    EXPECT_EQ(got["high"], 8);
    EXPECT_EQ(got["rb"], c.rb) << c.id.dump();
    // "audio bytes" is 11 bytes long, and the time is the one set above.
    EXPECT_EQ(got["sig"], "11:1700000100");
    EXPECT_EQ(got["model"], "krr:412");
    const std::string at = got["at"];
    // Nineteen characters of date and time plus six of offset make 25. This is an ASSERT because
    // substr and the index below need that length.
    ASSERT_EQ(at.size(), 25u);
    EXPECT_EQ(at.substr(19), "+00:00");
    EXPECT_EQ(at[10], 'T');
    // The moment of the estimate, in UTC: the same text form orders as the times do.
    EXPECT_LE(before, at);
    EXPECT_LE(at, after);
    const Json stored = store::load(store_path);
    ASSERT_EQ(stored["tracks"].size(), 1u);  // the second compute replaced the first
    EXPECT_EQ(stored["tracks"][store::key(file.string())], got);
    EXPECT_EQ(stored["version"], 1);
  }
}

// A missing, null, zero, NaN or infinite tempo reaches the estimator as 0.0, and a text such as
// "126" is read as a number. The track file is never created: the fixed estimator does not open
// it, and compute must still go through.
TEST(EnergyStoreCompute, TempoReachesTheModelAsARealOrZero) {
  TempDir dir;
  struct Case {
    Json bpm;
    double expected;
  };
  const Case cases[] = {{128.5, 128.5},
                        {nullptr, 0.0},
                        {0, 0.0},
                        {std::numeric_limits<double>::quiet_NaN(), 0.0},
                        {std::numeric_limits<double>::infinity(), 0.0},
                        {"126", 126.0}};
  // Shared by all the cases, so back() is the tempo of the latest call.
  std::vector<double> tempos;
  for (const Case& c : cases) {
    Json track = {{"path", (dir / "a.mp3").string()}, {"bpm", c.bpm}};
    FixedEstimator estimator;
    estimator.tempos = &tempos;
    store::compute(track, stub_model(kModelDoc), dir / "s.json", estimator);
    EXPECT_EQ(tempos.back(), c.expected) << c.bpm.dump();
  }
  Json no_bpm = {{"path", (dir / "a.mp3").string()}};
  FixedEstimator estimator;
  estimator.tempos = &tempos;
  store::compute(no_bpm, stub_model(kModelDoc), dir / "s.json", estimator);
  EXPECT_EQ(tempos.back(), 0.0);
}

// The variable names a file that does not exist, so the null model has nothing to fall back on. A
// model whose document is an empty object must be refused the same way.
TEST(EnergyStoreCompute, NoModelRefusesBeforeAnything) {
  TempDir dir;
  testing_support::ScopedEnv env("TESSERA_ENERGY_MIK_MODEL", (dir / "none.json").c_str());
  std::vector<double> tempos;
  FixedEstimator estimator;
  estimator.tempos = &tempos;
  for (auto model : {std::shared_ptr<const tessera::energy_mik::Model>(), stub_model(nlohmann::json::object())}) {
    try {
      store::compute(Json{{"path", "/a.mp3"}, {"bpm", 120}}, model, dir / "s.json", estimator);
      FAIL();
    } catch (const tessera::energy_mik::AudioError& e) {
      EXPECT_STREQ(e.what(), "modèle d'énergie absent");
    }
  }
  // No tempo recorded means the estimator was never called, so the refusal came before it; the
  // absent file shows that no empty store was written either.
  EXPECT_TRUE(tempos.empty());
  EXPECT_FALSE(fs::exists(dir / "s.json"));
}

// Two failures, one thrown by the estimator and one from a track without a path, must both reach
// the caller. The file is compared as raw text, so even a rewrite with the same meaning but
// another layout would show.
TEST(EnergyStoreCompute, EstimateErrorsLeaveTheStoreAlone) {
  TempDir dir;
  store::save(Json{{"version", 1}, {"tracks", {{"/old.mp3", {{"energy", 4}}}}}}, dir / "s.json");
  const std::string before = testing_support::read_file(dir / "s.json");
  const store::Estimator failing = [](const fs::path&, double, std::shared_ptr<const tessera::energy_mik::Model>)
      -> tessera::energy_mik::Estimate { throw tessera::energy_mik::AudioError("audio illisible ou trop court"); };
  EXPECT_THROW(store::compute(Json{{"path", "/a.mp3"}, {"bpm", 120}}, stub_model(kModelDoc), dir / "s.json", failing),
               tessera::energy_mik::AudioError);
  EXPECT_THROW(store::compute(Json{{"bpm", 120}}, stub_model(kModelDoc), dir / "s.json", FixedEstimator{}),
               std::invalid_argument);
  EXPECT_EQ(testing_support::read_file(dir / "s.json"), before);
}

// No estimator is passed, so the default one runs on real audio, which is why ffmpeg is required.
// The tone is a valid file, so the expected error is about the tempo and not about unreadable
// sound.
TEST(EnergyStoreCompute, NonFiniteTempoIsTheModelsUnknownTempo) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  const fs::path file = testing_support::make_tone(dir / "t.wav", 440.0, 3.0);
  for (double bpm : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0}) {
    try {
      store::compute(Json{{"path", file.string()}, {"bpm", bpm}}, stub_model(kModelDoc), dir / "s.json");
      FAIL() << bpm;
    } catch (const tessera::energy_mik::AudioError& e) {
      EXPECT_STREQ(e.what(), "tempo inconnu");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "s.json"));
}

// Each compute reads the whole store, adds an entry and writes it back. If two threads read the
// same state, the later write would erase the other's entry; 4 threads with 25 distinct paths must
// therefore leave 100.
TEST(EnergyStoreCompute, ConcurrentWritersInOneProcessLoseNothing) {
  TempDir dir;
  const fs::path store_path = dir / "s.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // the rest is shared by reference and lives until the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        store::compute(Json{{"path", "/t" + std::to_string(t) + "/" + std::to_string(i) + ".mp3"}, {"bpm", 120}},
                       stub_model(kModelDoc), store_path, FixedEstimator{});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store::load(store_path)["tracks"].size(), 100u);
}

// The same rule across processes, where a mutex held in memory would not help. Two child writers
// and this process add 60 entries apiece under separate prefixes. The "data" folder does not exist
// at the start, so its creation is contended as well.
TEST(EnergyStoreCompute, ConcurrentProcessesLoseNothing) {
  TempDir dir;
  const fs::path store_path = dir / "data" / "s.json";
  constexpr int kEach = 60;
  std::vector<std::thread> threads;
  // Starting at -1 keeps a run that never reported apart from a success, which is 0. Each thread
  // writes only its own element, so no lock is needed.
  std::vector<int> statuses(2, -1);
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      base::subprocess::Options o;
      o.timeout = std::chrono::seconds(60);
      statuses[static_cast<std::size_t>(p)] = base::subprocess::run({ENERGY_STORE_WRITER, store_path.string(),
                                              "/proc" + std::to_string(p) + "/", std::to_string(kEach)},
                                             o)
                        .exit_status;
    });
  }
  // This process writes at the same time, through the same file.
  for (int i = 0; i < kEach; ++i)
    store::compute(Json{{"path", "/self/" + std::to_string(i) + ".mp3"}, {"bpm", 120}}, stub_model(kModelDoc),
                   store_path, FixedEstimator{});
  // Joining comes first: until then the statuses and the store may still be changing.
  for (auto& th : threads) th.join();
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  const Json result = store::load(store_path);
  // Three writers of 60 make 180. The two paths checked next are the first of one child and the
  // last, number 59, of the other.
  EXPECT_EQ(result["tracks"].size(), static_cast<std::size_t>(3 * kEach));
  EXPECT_TRUE(result["tracks"].contains("/proc0/0.mp3"));
  EXPECT_TRUE(result["tracks"].contains("/proc1/59.mp3"));
}

// Builds a new value at each call, so a test can alter its copy and still call again for the
// original. "/old.mp3" carries all the fields an estimate writes, "/taken.mp3" only a level.
Json moved_store() {
  return Json{{"version", 1},
              {"tracks",
               {{"/old.mp3", {{"energy", 5}, {"value", 5.2}, {"low", 4}, {"high", 6}, {"rb", "1"}, {"sig", "9:9"},
                              {"model", "krr:1"}, {"at", "2026-01-01T00:00:00+00:00"}}},
                {"/taken.mp3", {{"energy", 2}}}}}};
}

// The move looks up the old path by key, hence "/OLD.mp3", and carries the entry over with only
// its signature redone for the new file: "abc" at the set time gives "3:1700000200". Comparing
// dumps also checks that the field order survives.
TEST(EnergyStoreMove, EntryFollowsItsFile) {
  TempDir dir;
  const fs::path s = dir / "s.json";
  testing_support::write_file(dir / "new.mp3", "abc");
  set_mtime(dir / "new.mp3", 1700000200);
  store::save(moved_store(), s);
  ASSERT_TRUE(store::move("/OLD.mp3", (dir / "new.mp3").string(), s));
  const Json after = store::load(s);
  EXPECT_FALSE(after["tracks"].contains("/old.mp3"));
  Json expected = moved_store()["tracks"]["/old.mp3"];
  expected["sig"] = "3:1700000200";
  EXPECT_EQ(after["tracks"][store::key((dir / "new.mp3").string())].dump(), expected.dump());
}

// The moved entry replaces the one already at the target, so two entries become one with level 5,
// not 2. The target is not on disk, so its signature is empty, while the date of the estimate is
// kept.
TEST(EnergyStoreMove, OntoATakenPathAndToAMissingFile) {
  TempDir dir;
  const fs::path s = dir / "s.json";
  store::save(moved_store(), s);
  ASSERT_TRUE(store::move("/old.mp3", "/Taken.mp3", s));
  const Json after = store::load(s);
  EXPECT_EQ(after["tracks"].size(), 1u);
  EXPECT_EQ(after["tracks"]["/taken.mp3"]["at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(after["tracks"]["/taken.mp3"]["energy"], 5);
  EXPECT_EQ(after["tracks"]["/taken.mp3"]["sig"], "");
}

TEST(EnergyStoreMove, NothingToMoveWritesNothing) {
  TempDir dir;
  const fs::path s = dir / "s.json";
  store::save(moved_store(), s);
  // A time well in the past acts as a tripwire: any rewrite, even with equal content, would bring
  // it up to now.
  set_mtime(s, 1600000000);
  struct Case {
    std::string old_path, new_path;
  };
  // The first pair differs only in case and a slash, so both sides have the same key; moving it
  // could delete the very entry it just placed.
  const Case cases[] = {{"/old.mp3", "/OLD.MP3/"}, {"", "/x.mp3"}, {"/old.mp3", ""}, {"/nothing.mp3", "/x.mp3"}};
  for (const Case& c : cases) EXPECT_FALSE(store::move(c.old_path, c.new_path, s)) << c.old_path << c.new_path;
  EXPECT_EQ(fs::last_write_time(s),
            fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  // An empty entry is nothing to move: the file stays as it was.
  Json with_empty = moved_store();
  with_empty["tracks"]["/void.mp3"] = Json::object();
  store::save(with_empty, s);
  // Set again because the save just above refreshed it.
  set_mtime(s, 1600000000);
  EXPECT_FALSE(store::move("/void.mp3", "/x.mp3", s));
  EXPECT_EQ(fs::last_write_time(s),
            fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  EXPECT_TRUE(store::load(s)["tracks"].contains("/void.mp3"));
  // A move that finds no store must not create the folder on the way, for instance to place a file
  // in it.
  EXPECT_FALSE(store::move("/a.mp3", "/b.mp3", dir / "nofolder" / "s.json"));
  EXPECT_FALSE(fs::exists(dir / "nofolder"));
}

// An entry with no bounds gives (0, 0), whereas no entry, or an empty one, gives no range at all.
// A real bound is cut, not rounded: 3.9 becomes 3, and null becomes 0.
TEST(EnergyStoreRange, LowAndHigh) {
  TempDir dir;
  const fs::path s = dir / "s.json";
  store::save(Json{{"version", 1},
                   {"tracks",
                    {{"/a.mp3", {{"energy", 5}, {"low", 4}, {"high", 6}}},
                     {"/bare.mp3", {{"energy", 5}}},
                     {"/float.mp3", {{"low", 3.9}, {"high", nullptr}}},
                     {"/empty.mp3", Json::object()}}}},
              s);
  struct Case {
    std::string path;
    std::optional<std::pair<int, int>> expected;
  };
  const Case cases[] = {{"/A.mp3", std::make_pair(4, 6)},
                        {"/bare.mp3", std::make_pair(0, 0)},
                        {"/float.mp3", std::make_pair(3, 0)},
                        {"/empty.mp3", std::nullopt},
                        {"/none.mp3", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(store::range_of(c.path, s), c.expected) << c.path;
}

// The tag joins the kind and the number of training tracks with a colon. A missing kind becomes
// "mik-like" and a missing count "?", also when "trained_on" is null; a kind that is a number is
// written as text.
TEST(EnergyStoreTag, KindAndTrainingCount) {
  struct Case {
    nlohmann::json model;
    std::string expected;
  };
  const Case cases[] = {
      {nlohmann::json::object(), "mik-like:?"},
      {{{"kind", "krr"}, {"trained_on", {{"tracks", 412}}}}, "krr:412"},
      {{{"kind", "krr"}, {"trained_on", nullptr}}, "krr:?"},
      {{{"kind", "krr"}, {"trained_on", nlohmann::json::object()}}, "krr:?"},
      {{{"trained_on", {{"tracks", 3}, {"at", "x"}}}}, "mik-like:3"},
      {{{"kind", 2}}, "2:?"},
  };
  for (const Case& c : cases) EXPECT_EQ(store::model_tag(c.model), c.expected) << c.model.dump();
}

// An entry is fresh when its stored signature matches the file as it is now and, if a model is
// given, its tag matches that model. A null pointer leaves the model out of the question, unlike
// an empty document, which has a tag of its own.
TEST(EnergyStoreFresh, SignatureAndModel) {
  TempDir dir;
  const fs::path file = dir / "a.mp3";
  testing_support::write_file(file, "1234");
  set_mtime(file, 1700000000);
  const Json data = {{"version", 1},
                     {"tracks", {{store::key(file.string()), {{"energy", 5}, {"sig", "4:1700000000"}, {"model", "krr:412"}}}}}};
  const std::string track = file.string();
  // Same kind but 500 training tracks, so the tag is "krr:500" against the stored "krr:412":
  // retraining alone makes an entry stale.
  const nlohmann::json other = {{"kind", "krr"}, {"trained_on", {{"tracks", 500}}}};
  const nlohmann::json empty = nlohmann::json::object();
  EXPECT_TRUE(store::fresh(track, data, nullptr));
  EXPECT_TRUE(store::fresh(track, data, &kModelDoc));
  EXPECT_FALSE(store::fresh(track, data, &other));
  EXPECT_FALSE(store::fresh(track, data, &empty));  // an empty model is "mik-like:?"
  EXPECT_FALSE(store::fresh((dir / "b.mp3").string(), data, nullptr));
  // A store without tracks, or an entry without a usable signature, is never fresh.
  const Json no_tracks = {{"version", 1}};
  EXPECT_FALSE(store::fresh(track, no_tracks, nullptr));
  const Json no_sig = {{"tracks", {{store::key(track), {{"energy", 5}, {"model", "krr:412"}}}}}};
  EXPECT_FALSE(store::fresh(track, no_sig, nullptr));
  const Json number_sig = {{"tracks", {{store::key(track), {{"energy", 5}, {"sig", 4}}}}}};
  EXPECT_FALSE(store::fresh(track, number_sig, nullptr));
  // With no tag stored, the entry passes on its signature alone but cannot match a given model.
  const Json no_tag = {{"tracks", {{store::key(track), {{"energy", 5}, {"sig", "4:1700000000"}}}}}};
  EXPECT_TRUE(store::fresh(track, no_tag, nullptr));
  EXPECT_FALSE(store::fresh(track, no_tag, &kModelDoc));
  // Each half of the signature is broken in turn: first the time, one second later, then the size,
  // five bytes instead of four with the time put back.
  set_mtime(file, 1700000001);
  EXPECT_FALSE(store::fresh(track, data, nullptr));
  set_mtime(file, 1700000000);
  testing_support::write_file(file, "12345");
  set_mtime(file, 1700000000);
  EXPECT_FALSE(store::fresh(track, data, nullptr));
}

}  // namespace
