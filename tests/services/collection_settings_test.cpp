// The application's shared services: the cached current collection, the filing settings,
// the event playlists and the filing folders, on collections built by hand, settings
// files the tests write, and (for the cache) database files whose reads are counted.
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/filing/filing.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tessera::rekordbox::Library;
using tessera::rekordbox::Playlist;
using tessera::rekordbox::RekordboxUnavailable;
using testing_support::TempDir;
using testing_support::write_file;

// The defaults make an ordinary playlist: at the top of the tree, since "root" is the id of no
// entry, and with 10 tracks, enough for the pre-selection, unlike "Petite" with 4 in tree().
Playlist playlist(std::string id, std::string name, std::string parent = "root", std::int64_t count = 10) {
  return Playlist{.id = std::move(id), .name = std::move(name), .parent_id = std::move(parent), .count = count};
}
Playlist folder(std::string id, std::string name, std::string parent = "root") {
  auto p = playlist(std::move(id), std::move(name), std::move(parent), 0);
  p.is_folder = true;
  return p;
}
Library collection(std::vector<Playlist> playlists) {
  Library library;
  library.playlists = std::move(playlists);
  return library;
}

// ---------------------------------------------------------------------------
// The cached collection

class CurrentLibrary : public ::testing::Test {
 protected:
  fs::path db() const { return dir / "master.db"; }
  fs::path wal() const { return dir / "master.db-wal"; }
  // No real database is parsed: the reader passed in counts its calls, failed ones included, and
  // returns a library whose only playlist has the call's number as its id. It captures this, so
  // the cache must not outlive the fixture.
  services::LibraryCache cache() {
    return services::LibraryCache(db(), dir / "snapshot", [this](const fs::path&, const fs::path&) {
      ++reads;
      if (fail) throw RekordboxUnavailable("Base Rekordbox illisible : test");
      Library library;
      library.playlists.push_back(playlist(std::to_string(reads.load()), "Lu"));
      return library;
    });
  }
  // A new modification time and size, as rekordbox's next write gives.
  void touch(const fs::path& file, const std::string& content) {
    write_file(file, content);
    // tick grows with each call, so two writes get different times even when the file system's
    // clock is too coarse to tell them apart.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(++tick));
  }

  TempDir dir;
  std::atomic<int> reads{0};
  bool fail = false;
  int tick = 0;
};

TEST_F(CurrentLibrary, ReadOncePerSignature) {
  auto libraries = cache();
  // EXPECT_THROW checks only the type. The inner try reads the message and throws the same
  // exception on, so that the macro still sees it.
  EXPECT_THROW(
      {
        try {
          libraries.get();
        } catch (const RekordboxUnavailable& e) {
          EXPECT_STREQ(e.what(), "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
          throw;
        }
      },
      RekordboxUnavailable);
  EXPECT_EQ(reads, 0);

  touch(db(), "base");
  const auto first = libraries.get();
  EXPECT_EQ(libraries.get(), first);  // the same object, read once
  EXPECT_EQ(reads, 1);

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // Each step starts from the state the one before left behind, so their order matters. Removing
  // the -wal file leads back to the very files of the first read, yet one more read is expected:
  // the cache remembers the latest signature only, not earlier ones.
  const std::vector<Step> steps = {
      {"the -wal file appears", [&] { touch(wal(), "w"); }},
      {"the -wal file changes size", [&] { touch(wal(), "ww"); }},
      {"the -wal file is removed", [&] { fs::remove(wal()); }},
      {"master.db changes", [&] { touch(db(), "base2"); }},
  };
  auto previous = first;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const int before = reads;
    step.change();
    const auto now = libraries.get();
    EXPECT_EQ(reads, before + 1);
    // previous still owns the older library, so the new one can't reuse its address and the
    // comparison of pointers is meaningful.
    EXPECT_NE(now, previous);
    previous = now;
  }
}

TEST_F(CurrentLibrary, AFailedReadKeepsTheRecordAndTheNextCallTriesAgain) {
  auto libraries = cache();
  touch(db(), "base");
  const auto first = libraries.get();
  touch(db(), "changed");
  fail = true;
  EXPECT_THROW(libraries.get(), RekordboxUnavailable);
  EXPECT_THROW(libraries.get(), RekordboxUnavailable);
  // One good read and two failed ones: a failure isn't remembered, so the second get() tried again
  // instead of repeating the first error.
  EXPECT_EQ(reads, 3);
  fail = false;
  const auto again = libraries.get();
  EXPECT_NE(again, first);
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(libraries.get(), again);
}

TEST_F(CurrentLibrary, ConcurrentFirstCallsReadOnce) {
  touch(db(), "base");
  auto libraries = cache();
  std::vector<std::future<std::shared_ptr<const Library>>> calls;
  // launch::async gives each call a thread of its own. The calls may overlap before anything is
  // read; one of them reads and the others have to end up with the same object.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return libraries.get(); }));
  std::set<const Library*> seen;
  for (auto& call : calls) seen.insert(call.get().get());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(reads, 1);
}

// Each collection snapshots into a fresh folder of its own, gone with the collection.
TEST(WorkFolder, IsOneFreshFolderPerCollectionRemovedWithIt) {
  fs::path gone;
  {
    const services::Collection first(fs::path("/nulle-part/master.db"));
    const services::Collection second(fs::path("/nulle-part/master.db"));
    // A reference into first, which ends with the block; the path is therefore copied into gone
    // for the check that follows.
    const fs::path& folder = first.workdir();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(folder.filename().string().rfind("tessera_rekordbox_", 0), 0u);
    EXPECT_EQ(&first.workdir(), &folder);
    EXPECT_NE(second.workdir(), folder);
    EXPECT_EQ(first.database(), fs::path("/nulle-part/master.db"));
    gone = folder;
  }
  EXPECT_FALSE(fs::exists(gone));
}

// ---------------------------------------------------------------------------
// Settings

class FilingSettings : public ::testing::Test {
 protected:
  // The settings file has one path for all tests of this fixture, so it is removed on both sides
  // of each; otherwise a test would start from the settings of another.
  void SetUp() override { fs::remove(services::SETTINGS_FILE()); }
  void TearDown() override { fs::remove(services::SETTINGS_FILE()); }
  static void store(const std::string& content) { write_file(services::SETTINGS_FILE(), content); }
};

TEST_F(FilingSettings, ExcludedFoldersAsStoredOrTheDefaults) {
  const std::vector<std::string> defaults = {"", "Lexicon", "UNRELEASED", "TRANSI", "MIRA BEL", "Events"};
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::vector<std::string> expected;
  };
  // An empty list is a choice and doesn't bring the defaults back, whereas a missing or unreadable
  // file or a value that is no list does. Elements that aren't texts take the form Python's str()
  // would give: True, None, [1, 'a'].
  const std::vector<Case> cases = {
      {"no file", std::nullopt, defaults},
      {"an empty list excludes nothing", R"({"excluded_folders": []})", {}},
      {"a text is no list", R"({"excluded_folders": "Lexicon"})", defaults},
      {"not JSON", "{excluded", defaults},
      {"a JSON array", R"(["Lexicon"])", defaults},
      {"not UTF-8", "{\"excluded_folders\": [\"\xff\"]}", defaults},
      {"elements of other types by their text",
       R"({"excluded_folders": ["Été", 12, 1.5, true, null, [1, "a"], {"k": false}]})",
       {"Été", "12", "1.5", "True", "None", "[1, 'a']", "{'k': False}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(services::SETTINGS_FILE());
    if (c.file) store(*c.file);
    EXPECT_EQ(services::excluded_folders(), c.expected);
  }
}

TEST_F(FilingSettings, SavingMergesAndKeepsEveryOtherMember) {
  store(R"({"autre": {"x": 1}, "excluded_folders": ["A"]})");
  // A member that exists keeps its place and gets the new value whole, so "A" is gone and not
  // added to; a new member goes to the end. Members not named here, such as "autre", stay as they
  // were.
  const ordered_json merged = services::save_settings({{"excluded_folders", {"Été", "B"}}, {"choix_fait", true}});
  const std::string expected = R"({"autre": {"x": 1}, "excluded_folders": ["Été", "B"], "choix_fait": true})";
  EXPECT_EQ(testing_support::read_file(services::SETTINGS_FILE()), expected);
  EXPECT_EQ(merged, ordered_json::parse(expected));
  EXPECT_EQ(services::settings(), merged);

  // A damaged file is read as empty settings; the next save writes only what it is given.
  store("[1, 2]");
  EXPECT_EQ(services::settings(), ordered_json::object());
  services::save_settings({{"choix_fait", true}});
  EXPECT_EQ(testing_support::read_file(services::SETTINGS_FILE()), R"({"choix_fait": true})");
}

// Folders: Lexicon (excluded by default), Genres > Sous; playlists of several sizes.
Library tree() {
  return collection({
      folder("1", "Genres"),
      playlist("10", "Deep House", "1"),
      playlist("11", "Petite", "1", 4),
      folder("2", "Sous", "1"),
      playlist("12", "Techno", "2"),
      folder("3", "Lexicon"),
      playlist("13", "Import", "3"),
      playlist("14", "Top"),
      playlist("15", "Archive 2019", "1"),
  });
}

TEST_F(FilingSettings, TargetsWithoutAChoice) {
  const Library library = tree();
  // SetUp removed the settings file, so no choice is confirmed and the excluded folders alone
  // decide. That is why "11", with only 4 tracks, is a target here although the pre-selection
  // would untick it.
  EXPECT_EQ(services::playlist_choice(library), std::nullopt);
  // The top of the tree and Lexicon are excluded; a sub-folder of a kept folder is kept.
  EXPECT_EQ(services::target_playlists(library, services::excluded_folders()),
            (std::set<std::string>{"10", "11", "12", "15"}));
  EXPECT_EQ(services::target_playlists(library, {}), (std::set<std::string>{"10", "11", "12", "13", "14", "15"}));
  // Excluding a folder leaves its sub-folders' playlists in.
  EXPECT_EQ(services::target_playlists(library, {"Genres"}), (std::set<std::string>{"12", "13", "14"}));
}

TEST_F(FilingSettings, TheConfirmedChoiceCompletedByThePreselection) {
  const Library library = tree();
  store(R"({"choix_fait": 1})");
  // The pre-selection alone: small, event, excluded and archive-named playlists unticked.
  auto choice = services::playlist_choice(library);
  ASSERT_TRUE(choice);
  std::vector<std::pair<std::string, bool>> seen(choice->begin(), choice->end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"10", true}, {"11", false}, {"12", true}, {"13", false}, {"14", false}, {"15", false}}));

  // Saved values win, ids no longer in the collection are ignored, values count by truth.
  store(R"({"choix_fait": true, "playlists": {"10": 0, "13": "oui", "99": true, "15": []}})");
  // "10" is unticked by 0 and "15" by the empty list, "13" is ticked by a non-empty text, and
  // "12", which has no saved value, keeps its tick from the pre-selection.
  EXPECT_EQ(services::target_playlists(library, services::excluded_folders()), (std::set<std::string>{"12", "13"}));
  // With a choice made, the excluded argument no longer matters for saved playlists.
  EXPECT_EQ(services::target_playlists(library, {"Genres", "Sous"}), (std::set<std::string>{"12", "13"}));

  // Without a confirmed choice the saved playlists don't count at all, whatever they hold.
  store(R"({"choix_fait": false, "playlists": {"13": true}})");
  EXPECT_EQ(services::playlist_choice(library), std::nullopt);
}

// ---------------------------------------------------------------------------
// Event playlists

TEST(EventPlaylists, TheTopOfTheTreeAndEverythingBelowAnEventsFolder) {
  struct Case {
    std::string name;
    Library library;
    std::set<std::string> expected;
  };
  // In the second case "11" lies in "2024", which lies in Events, and "12" in an Events folder
  // inside Archive; both count. The name is compared with its case, and only for folders. In the
  // last case folders 1 and 2 are each other's parent: the climb must stop, and "10" is no event
  // because it meets neither Events nor the top.
  const std::vector<Case> cases = {
      {"no Events folder: the top-level playlists",
       collection({folder("1", "Genres"), playlist("10", "Deep", "1"), playlist("11", "Top")}), {"11"}},
      {"below Events at any depth, wherever Events sits",
       collection({folder("1", "Events"), playlist("10", "Mariage", "1"), folder("2", "2024", "1"),
                   playlist("11", "Gala", "2"), folder("3", "Archive"), folder("4", "Events", "3"),
                   playlist("12", "Club", "4")}),
       {"10", "11", "12"}},
      {"a playlist named Events and a folder named events are not enough",
       collection({folder("3", "Archive"), playlist("10", "Events", "3"), folder("5", "events"),
                   playlist("11", "Fête", "5")}),
       {}},
      {"a parent that names no entry is the top", collection({playlist("10", "Perdue", "999")}), {"10"}},
      {"an empty collection", collection({}), {}},
      {"a parent chain that loops ends",
       collection({folder("1", "A", "2"), folder("2", "B", "1"), playlist("10", "X", "1")}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(services::event_playlists(c.library), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Filing

TEST_F(FilingSettings, FilingFolderOnlyForFilingPlaylists) {
  Library library = tree();
  library.playlists.push_back(folder("4", "Events", "1"));
  library.playlists.push_back(playlist("16", "Gala", "4"));
  // This list lacks "", so "14" at the top of the tree is a target, like "16". Their nullopt below
  // can therefore only come from the rule on event playlists.
  store(R"({"excluded_folders": ["Lexicon"]})");
  const fs::path root = tessera::filing::PLAYLISTS_ROOT();
  struct Case {
    std::string id;
    std::optional<fs::path> expected;
  };
  // The path holds the name of the direct folder only: "12" goes to "Sous/Techno" and not to
  // "Genres/Sous/Techno".
  const std::vector<Case> cases = {
      {"10", root / "Genres" / "Deep House"},
      {"12", root / "Sous" / "Techno"},
      {"16", std::nullopt},  // a target under the Events folder
      {"14", std::nullopt},  // the top of the tree is an event playlist
      {"13", std::nullopt},  // excluded folder
      {"1", std::nullopt},   // a folder
      {"99", std::nullopt},  // unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(services::filing_folder(library, c.id), c.expected);
  }
  // Not chosen once a choice is confirmed.
  store(R"({"choix_fait": true, "playlists": {"10": false}})");
  EXPECT_EQ(services::filing_folder(library, "10"), std::nullopt);
  EXPECT_EQ(services::filing_folder(library, "12"), root / "Sous" / "Techno");
}

TEST(RekordboxKnows, ComparesNormalisedPaths) {
  TempDir dir;
  const fs::path real = dir / "Musique" / "Café.mp3";
  write_file(real, "x");
  fs::create_directory_symlink(dir / "Musique", dir / "lien");
  Library library;
  library.paths.insert_or_assign("1", real.string());
  // This path differs from the stored one twice, by the linked folder and by the case of the name.
  // Only "Café.mp3" was written, so the comparison can't depend on a file under this exact
  // spelling.
  EXPECT_TRUE(services::rekordbox_knows(library, dir / "lien" / "CAFÉ.mp3"));
  // The bytes CC 81 are the combining acute accent, so this is "é" in its decomposed form; it has
  // to equal the single character stored above. Dropping the accent altogether gives another name.
  EXPECT_TRUE(services::rekordbox_knows(library, dir / "Musique" / "Cafe\xCC\x81.mp3"));
  EXPECT_FALSE(services::rekordbox_knows(library, dir / "Musique" / "Cafe.mp3"));
}

TEST(SoundCache, BuildsOncePerSignatureAndReadsTheLibraryOnlyWhenNoneIsGiven) {
  TempDir dir;
  const fs::path db = dir.path() / "master.db";
  testing_support::write_file(db, "un");
  int builds = 0;
  int reads = 0;
  services::SoundCache cache(
      db,
      [&](const Library& library) {
        // The index takes the ids of the library it is built from, so contains() tells the source:
        // "donne" for the library handed to get(), "lu" for the one the cache read itself.
        ++builds;
        std::vector<std::string> ids;
        for (const auto& p : library.playlists) ids.push_back(p.id);
        tessera::anlz::Matrix vectors(static_cast<Eigen::Index>(ids.size()), tessera::anlz::EMBEDDING_DIM);
        // Eigen leaves a new matrix uninitialised, so the rows are filled before the index reads
        // them.
        vectors.setOnes();
        return tessera::anlz::SoundIndex(ids, vectors, {}, {});
      },
      [&] {
        ++reads;
        auto library = std::make_shared<Library>();
        library->playlists.push_back({.id = "lu"});
        return std::shared_ptr<const Library>(library);
      });
  Library given;
  given.playlists.push_back({.id = "donne"});
  const auto first = cache.get(&given);
  EXPECT_TRUE(first->contains("donne"));
  EXPECT_EQ(cache.get(), first);  // same signature: no build, no read
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(reads, 0);
  // The file grows from 2 to 19 bytes, so its state differs even if both writes got the same
  // modification time.
  testing_support::write_file(db, "deux octets de plus");
  const auto second = cache.get();
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->contains("lu"));
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(reads, 1);
  // A failed build keeps the record: the next call builds again.
  fs::remove(db);
  services::SoundCache failing(db, [](const Library&) -> tessera::anlz::SoundIndex {
    throw std::runtime_error("illisible");
  }, [] { return std::make_shared<const Library>(); });
  EXPECT_THROW(failing.get(&given), std::runtime_error);
}

TEST(PreparedLibraryCache, IsBuiltOncePerSnapshotAndFollowsANewOne) {
  auto first = std::make_shared<Library>();
  first->tracks.emplace("1", tessera::playlists::Track{.id = "1", .title = "Un", .genre = "House"});
  first->memberships.emplace("1", tessera::playlists::PlaylistIds{"p"});
  // Starts as a copy of first and gains track "2", so the size of the prepared form, 1 or 2, tells
  // which snapshot it was built from.
  auto second = std::make_shared<Library>(*first);
  second->tracks.emplace("2", tessera::playlists::Track{.id = "2", .title = "Deux"});

  // No database exists at this path: prepared() works on the library it is given.
  services::Collection collection(fs::path("/nulle-part/master.db"));
  const auto prepared = collection.prepared(first);
  ASSERT_EQ(prepared->size(), 1u);
  EXPECT_EQ(prepared->memberships(0), tessera::playlists::PlaylistIds{"p"});
  EXPECT_EQ(collection.prepared(first), prepared);  // the same snapshot: no new build
  const auto next = collection.prepared(second);  // an equal-looking but other snapshot
  EXPECT_NE(next, prepared);
  EXPECT_EQ(next->size(), 2u);
  EXPECT_EQ(collection.prepared(second), next);
  // The first form still reads its own snapshot, kept alive with it.
  std::weak_ptr<Library> watch = first;
  first.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(prepared->track(0).title, "Un");
}

}  // namespace

namespace {

// The collection without waiting: only the one read under the signature of now.
TEST(LibraryCacheIfRead, GivesTheLibraryOnlyWhileItsSignatureHolds) {
  TempDir dir;
  const fs::path db = dir.path() / "master.db";
  write_file(db, "un");
  // The reader returns an empty library each time, because this test compares pointers and not
  // contents.
  services::LibraryCache cache(db, dir.path() / "snapshot", [](const fs::path&, const fs::path&) { return Library{}; });
  EXPECT_EQ(cache.if_read(), nullptr);  // nothing read yet
  const auto read = cache.get();
  EXPECT_EQ(cache.if_read(), read);
  write_file(db, "deux octets de plus");
  // A stale library is refused rather than handed out, so a caller has to cope with nullptr after
  // a change too, not just before the first read. The pointer in read stays valid meanwhile, since
  // it shares ownership.
  EXPECT_EQ(cache.if_read(), nullptr);  // the library changed since its read
}

}  // namespace
