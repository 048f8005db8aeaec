/*
 * Runs the energy command line in-process through store::main and checks its exit codes, its exact
 * output and which tracks it computes. What main needs from outside, such as settings, catalogue,
 * model, estimate and clock, comes from functions in a store::World. The run() helper fills one
 * with fakes that note their calls in a CliRun, and the tests compare that record. Two tests build
 * a World of their own, to let other errors through or to open a library file written by the
 * fixture, and one calls pending() directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <tuple>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = tessera::energy_store;
using store::Json;
using testing_support::TempDir;

// The kind and the track count form the name "krr:7", which pending() compares with the model
// named in a stored estimate. Changing either value here changes which entries count as fresh.
std::shared_ptr<const tessera::energy_mik::Model> stub_model() {
  auto m = std::make_shared<tessera::energy_mik::Model>();
  m->doc = {{"kind", "krr"}, {"trained_on", {{"tracks", 7}}}};
  return m;
}

// A catalogue track with its id, file path and comment.
store::CatalogTrack track(const std::string& id, const std::string& path, const std::string& comment = "") {
  store::CatalogTrack t;
  t.id = id;
  t.path = path;
  t.comment = comment;
  return t;
}

// A catalogue of `count` tracks whose files exist in `dir`, without any energy.
store::Tracks files_catalogue(const TempDir& dir, int count) {
  store::Tracks tracks;
  for (int i = 1; i <= count; ++i) {
    const fs::path file = dir / ("t" + std::to_string(i) + ".mp3");
    // The file has to exist: pending() leaves out a track whose path leads nowhere, so without it
    // the track would not reach compute.
    testing_support::write_file(file, "x");
    store::CatalogTrack t = track(std::to_string(i), file.string());
    t.bpm = 124.0;
    // The tests expect ids in the order 1, 2, ... 12, as they are inserted here. Sorting them as
    // text would put "10" before "2" and break the lists in Limits.
    tracks.insert_or_assign(t.id, t);
  }
  return tracks;
}

// What one run did, taken from its outputs and from the fakes in run(). The lists keep repeats, so
// a second call would show; code starts at -1, which no test expects, so it cannot pass for a
// result.
struct CliRun {
  int code = -1;
  std::string out, err;
  std::vector<std::string> computed;  // ids, in order
  std::vector<int> niceness;
  // The folder given to each catalogue read. It is kept after the run so a test can check that the
  // folder is gone, and it is empty when the catalogue was not read.
  std::vector<fs::path> workdirs;
  bool settings_loaded = false;
};

// Runs the command line with the given catalogue; estimates fail with the model's
// AudioError for the ids in `failing`; the clock advances 2.5 s per reading.
CliRun run(const std::vector<std::string>& args, const store::Tracks& tracks, std::set<std::string> failing = {},
        bool with_model = true) {
  CliRun r;
  std::ostringstream out, err;
  double clock = 100.0;
  store::World world;
  world.load_settings = [&] { r.settings_loaded = true; };
  world.database = [] { return fs::path("/nowhere/master.db"); };
  world.read_catalog = [&](const fs::path& db, const fs::path& workdir) {
    EXPECT_EQ(db, fs::path("/nowhere/master.db"));
    // The copy goes to "db" inside a scratch folder of the command's own. Only the parent is
    // required to exist at this moment; whether it is removed can be checked only once main has
    // returned.
    EXPECT_EQ(workdir.filename(), "db");
    EXPECT_EQ(workdir.parent_path().filename().string().rfind("tessera_energie_", 0), 0u);
    EXPECT_TRUE(fs::is_directory(workdir.parent_path()));
    r.workdirs.push_back(workdir);
    return tracks;
  };
  world.mik = [] { return store::MikEnergies(); };
  // A null model does not stop the run: compute is still called for each track and fails there, as
  // NothingPendingAndNoModel expects.
  world.load_model = [&] { return with_model ? stub_model() : nullptr; };
  world.compute = [&](const store::CatalogTrack& track, std::shared_ptr<const tessera::energy_mik::Model> model) {
    const std::string id = track.id;
    // Noted before either throw, so the list holds the tracks tried, not those that succeeded: 60
    // ids in a run that ends with 59/60.
    r.computed.push_back(id);
    if (!model) throw tessera::energy_mik::AudioError("modèle d'énergie absent");
    if (failing.count(id)) throw tessera::energy_mik::AudioError("tempo inconnu");
    return Json::object();
  };
  world.lower_priority = [&](int n) { r.niceness.push_back(n); };
  // The clock moves before it is returned, so the first reading is 102.5, not 100. An extra
  // reading in main would shift the seconds in the expected outputs.
  world.now = [&] { return clock += 2.5; };
  r.code = store::main(args, out, err, world);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(EnergyCli, BadArgumentsEndWithStatusTwo) {
  TempDir dir;
  const auto tracks = files_catalogue(dir, 1);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the line after the usage
  };
  // A dash alone or a negative number is taken as a positional word and so fails as an unknown
  // action, while -x and --inconnue are taken as options and reported as unrecognized even though
  // the action after them is valid.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: action"},
      {{"autre"}, "argument action: invalid choice: 'autre' (choose from 'calculer', 'propositions')"},
      {{"calculer", "--limite", "dix"}, "argument --limite: invalid int value: 'dix'"},
      {{"calculer", "--limite"}, "argument --limite: expected one argument"},
      {{"calculer", "propositions"}, "unrecognized arguments: propositions"},
      {{"--inconnue", "calculer"}, "unrecognized arguments: --inconnue"},
      {{"-x", "calculer"}, "unrecognized arguments: -x"},
      {{"-5"}, "argument action: invalid choice: '-5' (choose from 'calculer', 'propositions')"},
      {{"-"}, "argument action: invalid choice: '-' (choose from 'calculer', 'propositions')"},
  };
  for (const auto& c : cases) {
    const CliRun r = run(c.args, tracks);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "usage: energie [-h] [--limite LIMITE] {calculer,propositions}\n"
                     "energie: error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.workdirs.empty());  // nothing read
    EXPECT_FALSE(r.settings_loaded);
  }
  for (const char* flag : {"--help", "-h"}) {
    const CliRun help = run({flag}, tracks);
    EXPECT_EQ(help.code, 0) << flag;
    EXPECT_NE(help.out.find("calculer,propositions"), std::string::npos) << flag;
    EXPECT_TRUE(help.workdirs.empty());
    EXPECT_FALSE(help.settings_loaded) << flag;
    EXPECT_EQ(help.out.rfind("usage: energie [-h]", 0), 0u) << help.out;
  }
  // The counterpart of the checks above: a valid command does set the flag, so its absence after
  // an error or --help means something.
  EXPECT_TRUE(run({"propositions"}, tracks).settings_loaded);
}

TEST(EnergyCli, CalculerWritesProgressAndClosingLines) {
  TempDir dir;
  const auto tracks = files_catalogue(dir, 60);
  // The failure of track 7 is written to the normal output and leaves the status at 0. Progress
  // lines count tracks tried, the closing line those that succeeded. Halves round to the even
  // second: 105 - 102.5 = 2.5 gives 2, and 110 - 102.5 = 7.5 gives 8.
  const CliRun r = run({"calculer"}, tracks, {"7"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.niceness, std::vector<int>{19});
  // Clock readings: start 102.5, after 25 tracks 105, after 50 tracks 107.5, end 110.
  EXPECT_EQ(r.out,
            "60 morceaux à calculer\n"
            "! 7 tempo inconnu\n"
            "25/60 2 s\n"
            "50/60 5 s\n"
            "fini : 59/60 en 8 s\n");
  EXPECT_EQ(r.computed.size(), 60u);
  EXPECT_EQ(r.computed.front(), "1");
  EXPECT_EQ(r.computed.back(), "60");
  ASSERT_EQ(r.workdirs.size(), 1u);
  EXPECT_FALSE(fs::exists(r.workdirs[0].parent_path()));  // the copy's folder is gone
}

// A progress line counts the tracks done, the one it follows included: a failure of the
// 25th track is told before the line that counts it.
TEST(EnergyCli, TheProgressLineComesAfterTheTrackItCounts) {
  TempDir dir;
  // 26 is one past the step of 25, so there is one progress line and the last track is followed by
  // the closing line alone. The end is read at 107.5, which gives the 5 s.
  const auto tracks = files_catalogue(dir, 26);
  const CliRun r = run({"calculer"}, tracks, {"25", "26"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "26 morceaux à calculer\n"
            "! 25 tempo inconnu\n"
            "25/26 2 s\n"
            "! 26 tempo inconnu\n"
            "fini : 24/26 en 5 s\n");
}

TEST(EnergyCli, Limits) {
  TempDir dir;
  const auto tracks = files_catalogue(dir, 12);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> computed;
  };
  // The limit cuts the pending list as a Python slice would: a negative one drops tracks from the
  // end, so -11 of 12 leaves one, and -12 or beyond leaves none. 0 means no limit, and a limit
  // past the end takes everything.
  const Case cases[] = {
      {{"calculer", "--limite", "3"}, {"1", "2", "3"}},
      {{"calculer", "--limite", "1"}, {"1"}},
      {{"calculer", "--limite", "12"}, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {{"calculer", "--limite", "-1"}, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
      {{"calculer", "--limite", "-11"}, {"1"}},
      {{"calculer", "--limite=2"}, {"1", "2"}},
      {{"--limite", "-10", "calculer"}, {"1", "2"}},
      {{"calculer", "--limite", "-12"}, {}},
      {{"calculer", "--limite", "-20"}, {}},
      {{"calculer", "--limite", "0"}, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {{"calculer", "--limite", "50"}, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
  };
  for (const Case& c : cases) {
    const CliRun r = run(c.args, tracks);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.computed, c.computed) << c.args.back();
    // The opening line gives the count after the limit: 3, not 12, for --limite 3.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::to_string(c.computed.size()) + " morceaux à calculer");
  }
}

TEST(EnergyCli, NothingPendingAndNoModel) {
  TempDir dir;
  // With nothing to do the command still writes both lines. The clock is read only at the start
  // and the end, 2.5 s apart, shown as 2 s.
  const CliRun none = run({"calculer"}, store::Tracks());
  EXPECT_EQ(none.out, "0 morceaux à calculer\nfini : 0/0 en 2 s\n");
  const CliRun no_model = run({"calculer"}, files_catalogue(dir, 2), {}, false);
  EXPECT_EQ(no_model.out,
            "2 morceaux à calculer\n! 1 modèle d'énergie absent\n! 2 modèle d'énergie absent\nfini : 0/2 en 2 s\n");
}

TEST(EnergyCli, OtherErrorsEndTheCommand) {
  TempDir dir;
  std::ostringstream out, err;
  store::World world;
  world.load_settings = [] {};
  world.database = [] { return fs::path("/nowhere/master.db"); };
  world.read_catalog = [&](const fs::path&, const fs::path&) { return files_catalogue(dir, 3); };
  world.mik = [] { return store::MikEnergies(); };
  world.load_model = [] { return stub_model(); };
  world.compute = [](const store::CatalogTrack&, std::shared_ptr<const tessera::energy_mik::Model>) -> Json {
    // Only an AudioError is told as a "!" line and passed over. This one leaves main at the first
    // track, so the output stops after the opening line.
    throw std::runtime_error("disque plein");
  };
  world.lower_priority = [](int) {};
  EXPECT_THROW(store::main({"calculer"}, out, err, world), std::runtime_error);
  EXPECT_EQ(out.str(), "3 morceaux à calculer\n");

  fs::path scratch;
  world.read_catalog = [&](const fs::path&, const fs::path& workdir) -> store::Tracks {
    // Noted before the throw, because the folder's name is known only inside this call.
    scratch = workdir.parent_path();
    throw tessera::rekordbox::RekordboxUnavailable("Base Rekordbox illisible : file is not a database");
  };
  EXPECT_THROW(store::main({"propositions"}, out, err, world), tessera::rekordbox::RekordboxUnavailable);
  // Without this check the next one would prove nothing: an empty path does not exist either, so
  // it would pass even if the catalogue were never read.
  EXPECT_FALSE(scratch.empty());
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(EnergyCli, Propositions) {
  TempDir dir;
  auto tracks = files_catalogue(dir, 3);
  EXPECT_EQ(run({"propositions"}, tracks).out, "0 lignes à ranger\n");
  Json data = {{"version", 1}, {"tracks", Json::object()}};
  // The entries must lie under the same key the command derives from a track's path. Tracks 1 and
  // 2 get one and track 3 none, hence two rows.
  data["tracks"][store::key(tessera::manage::text_of(tracks.at("1").path))] = {{"energy", 6}, {"low", 5}, {"high", 7}};
  data["tracks"][store::key(tessera::manage::text_of(tracks.at("2").path))] = {{"energy", 3}, {"low", 2}, {"high", 4}};
  store::save(data);
  EXPECT_EQ(run({"propositions"}, tracks).out, "2 lignes à ranger\n");
  // STORE_FILE() takes no folder, so dir does not clean it up. Entries left there could reach a
  // later test that expects no store.
  fs::remove(store::STORE_FILE());
}

TEST(EnergyCli, PendingSkipsWhatNeedsNoEstimate) {
  TempDir dir;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) testing_support::write_file(dir / (std::string(name) + ".mp3"), name);
  auto path = [&](const char* name) { return (dir / (std::string(name) + ".mp3")).string(); };
  store::Tracks tracks;
  tracks.insert_or_assign("1", track("1", ""));
  tracks.insert_or_assign("2", track("2", path("a"), "8A - Energy 7"));
  tracks.insert_or_assign("3", track("3", path("b")));
  tracks.insert_or_assign("4", track("4", (dir / "gone.mp3").string()));
  tracks.insert_or_assign("5", track("5", path("c")));  // fresh entry
  tracks.insert_or_assign("6", track("6", path("d")));  // stale signature
  tracks.insert_or_assign("7", track("7", path("e")));  // other model
  tracks.insert_or_assign("8", track("8", path("f")));  // nothing stored
  tracks.insert_or_assign("9", track("9", dir.path().string()));  // a folder exists too
  store::MikEnergies mik;
  // The added slash shows that the database's paths are brought to key form before they are
  // matched: track 3 is still recognised and skipped.
  mik.insert_or_assign(store::key(path("b")) + "/", 5.0);
  Json data = {{"version", 1}, {"tracks", Json::object()}};
  // An estimate is fresh when its signature matches the file as it is now and its model matches
  // the one in use. The next two entries each break one of these conditions.
  data["tracks"][store::key(path("c"))] = {{"energy", 5}, {"sig", store::signature(path("c"))}, {"model", "krr:7"}};
  data["tracks"][store::key(path("d"))] = {{"energy", 5}, {"sig", "1:1"}, {"model", "krr:7"}};
  data["tracks"][store::key(path("e"))] = {{"energy", 5}, {"sig", store::signature(path("e"))}, {"model", "krr:6"}};
  auto ids = [](const std::vector<const store::CatalogTrack*>& list) {
    std::vector<std::string> out;
    for (const auto* t : list) out.push_back(t->id);
    return out;
  };
  const nlohmann::json model = stub_model()->doc;
  EXPECT_EQ(ids(store::pending(tracks, &mik, &data, &model)), (std::vector<std::string>{"6", "7", "8", "9"}));
  // Without a model the model names are not compared, so 7 counts as fresh; the stale signature of
  // 6 still makes it pending.
  EXPECT_EQ(ids(store::pending(tracks, &mik, &data, nullptr)), (std::vector<std::string>{"6", "8", "9"}));
  const Json empty = {{"version", 1}, {"tracks", Json::object()}};
  // Without the database 3 comes back, and without stored entries 5 and 7 have nothing to spare
  // them. Tracks 1, 2 and 4 stay out: no path, a level in the comment, no file.
  EXPECT_EQ(ids(store::pending(tracks, nullptr, &empty, nullptr)),
            (std::vector<std::string>{"3", "5", "6", "7", "8", "9"}));
  // The list holds the catalogue's own maps.
  EXPECT_EQ(store::pending(tracks, nullptr, &empty, nullptr)[0], &tracks.at("3"));
}

TEST(EnergyCli, ReadsARealLibrary) {
  TempDir dir;
  testing_support::rekordbox::LibraryBuilder builder(dir / "rb");
  testing_support::write_file(dir / "one.mp3", "1");
  testing_support::write_file(dir / "two.mp3", "2");
  // The library stores the tempo times one hundred, so 12650 must be read as 126.5. The next track
  // has no tempo, which must read as 0.
  builder.add_track({.id = "11", .bpm_x100 = 12650, .comment = std::string("Deep"), .folder_path = (dir / "one.mp3").string()});
  builder.add_track({.id = "12", .bpm_x100 = std::nullopt, .comment = std::string("8A - Energy 6"),
                     .folder_path = (dir / "two.mp3").string()});
  builder.add_track({.id = "13", .folder_path = (dir / "gone.mp3").string(), .deleted = true});
  const fs::path db = builder.write();
  // Needed to open the library, and held until the test ends because the command opens it again
  // below.
  testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", testing_support::rekordbox::kTestKey);
  // The fields the command line reads, as the collection catalogue gives them.
  const store::Tracks tracks = tessera::manage::read_catalog(db, dir / "work").tracks;
  ASSERT_EQ(tracks.size(), 2u);
  for (const auto& [id, path, comment, bpm, energy] :
       {std::tuple{"11", dir / "one.mp3", "Deep", 126.5, 0}, std::tuple{"12", dir / "two.mp3", "8A - Energy 6", 0.0, 6}}) {
    const store::CatalogTrack& t = tracks.at(id);
    EXPECT_EQ(t.id, id);
    EXPECT_EQ(t.path, tessera::manage::Cell(path.string()));
    EXPECT_EQ(t.comment, tessera::manage::Cell(std::string(comment)));
    EXPECT_EQ(t.bpm, bpm);
    EXPECT_EQ(t.energy, energy);
  }

  std::ostringstream out, err;
  // read_catalog is left as World provides it, so the command opens the library itself.
  store::World world;
  world.load_settings = [] {};
  world.database = [&] { return db; };
  world.mik = [] { return store::MikEnergies(); };
  world.load_model = [] { return stub_model(); };
  std::vector<std::string> computed;
  world.compute = [&](const store::CatalogTrack& t, std::shared_ptr<const tessera::energy_mik::Model>) {
    computed.push_back(t.id);
    return Json::object();
  };
  world.lower_priority = [](int) {};
  EXPECT_EQ(store::main({"calculer"}, out, err, world), 0);
  // Track 12 already carries Energy 6 in its comment, so only 11 is estimated.
  EXPECT_EQ(computed, std::vector<std::string>{"11"});

  world.database = [&] { return dir / "absent" / "master.db"; };
  try {
    store::main({"calculer"}, out, err, world);
    FAIL();
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Base Rekordbox introuvable : ", 0), 0u);
  }
  // This file exists but is no database, so the message must say unreadable rather than not found.
  testing_support::write_file(dir / "bad" / "master.db", std::string(4096, 'z'));
  world.database = [&] { return dir / "bad" / "master.db"; };
  try {
    store::main({"calculer"}, out, err, world);
    FAIL();
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Base Rekordbox illisible : ", 0), 0u);
  }
}

}  // namespace
