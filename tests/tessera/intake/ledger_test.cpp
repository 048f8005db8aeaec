// The intake ledger's exact bytes, its tolerant reading, its serialised updates and the
// pending state of its entries against a collection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/temp_dir.hpp"
#include "tessera/intake/ledger.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace tessera;
using Json = nlohmann::ordered_json;

// Json is the ordered kind, so members keep the order given here, and the byte comparison of the
// written ledger depends on it. Every entry built this way asks for playlist "12", which the
// pending state tests rely on.
Json entry(const std::string& path, const std::string& title) {
  return Json{{"path", path},    {"from", "/dl/x.mp3"}, {"playlist_id", "12"}, {"playlist", "Deep"},
              {"folder", ""},    {"artist", "Nova"},    {"title", title},      {"genre", "House"},
              {"year", 2021},    {"label", ""},         {"comment", ""},       {"key", "8A"},
              {"bpm", 128.0},    {"seconds", 401},      {"bitrate", 320},      {"sample_rate", 44100},
              {"when", "2024-05-01 18:42"}};
}

TEST(Ledger, WrittenOneMemberALineInRawUtf8) {
  TempDir dir;
  const fs::path ledger = dir / "deep" / "nouveaux-morceaux.json";
  // An entry with few members and one the ledger does not normally hold: nothing is filled in on
  // writing, and "extra" must come back from reading unchanged.
  Json second = {{"path", "/m/b.mp3"}, {"title", "Caf\u00e9 \u2013 \"Live\""}, {"bpm", 124.5}, {"extra", {1, 2}}};
  intake::write_ledger(ledger, {entry("/m/a.mp3", "Glow"), second});
  // Indentation is one space a level, and arrays open out one element a line. 128.0 keeps its
  // fraction because it is stored as a floating value, while 2021 stays whole. Accents are written
  // as they are, only the quotes are escaped, and no newline follows the last bracket.
  const std::string expected =
      "[\n"
      " {\n"
      "  \"path\": \"/m/a.mp3\",\n"
      "  \"from\": \"/dl/x.mp3\",\n"
      "  \"playlist_id\": \"12\",\n"
      "  \"playlist\": \"Deep\",\n"
      "  \"folder\": \"\",\n"
      "  \"artist\": \"Nova\",\n"
      "  \"title\": \"Glow\",\n"
      "  \"genre\": \"House\",\n"
      "  \"year\": 2021,\n"
      "  \"label\": \"\",\n"
      "  \"comment\": \"\",\n"
      "  \"key\": \"8A\",\n"
      "  \"bpm\": 128.0,\n"
      "  \"seconds\": 401,\n"
      "  \"bitrate\": 320,\n"
      "  \"sample_rate\": 44100,\n"
      "  \"when\": \"2024-05-01 18:42\"\n"
      " },\n"
      " {\n"
      "  \"path\": \"/m/b.mp3\",\n"
      "  \"title\": \"Caf\u00e9 \u2013 \\\"Live\\\"\",\n"
      "  \"bpm\": 124.5,\n"
      "  \"extra\": [\n"
      "   1,\n"
      "   2\n"
      "  ]\n"
      " }\n"
      "]";
  EXPECT_EQ(read_file(ledger), expected);
  const auto back = intake::read_ledger(ledger);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], second);
  // An empty list leaves a file holding "[]"; the ledger is not deleted.
  intake::write_ledger(ledger, {});
  EXPECT_EQ(read_file(ledger), "[]");
}

TEST(Ledger, ReadingKeepsOnlyObjectsWithAPath) {
  TempDir dir;
  struct Case {
    const char* content;
    std::size_t count;
  };
  // Content that is no list, is cut short or holds invalid UTF-8 reads as no entries and must not
  // throw. In the mixed list only the object whose path is a non-empty text survives: a missing,
  // empty or null path drops the entry.
  for (const Case& c : {Case{R"({"path": "/a"})", 0}, Case{"null", 0}, Case{"12", 0}, Case{"[{\"path\": ", 0},
                        Case{"[\"\xff\"]", 0},
                        Case{R"([1, "x", {"title": "t"}, {"path": ""}, {"path": null}, {"path": "/a", "z": 1}])", 1}}) {
    write_file(dir / "ledger.json", c.content);
    const auto entries = intake::read_ledger(dir / "ledger.json");
    EXPECT_EQ(entries.size(), c.count) << c.content;
  }
  // The mixed list is the last case of the loop, so it is what the file still holds here. Keep it
  // last if cases are added.
  EXPECT_EQ(intake::read_ledger(dir / "ledger.json")[0].dump(), R"({"path":"/a","z":1})");
  EXPECT_TRUE(intake::read_ledger(dir / "absent.json").empty());
  EXPECT_FALSE(fs::exists(dir / "absent.json"));
}

TEST(Ledger, DamagedLedgerIsSetAsideNotReplaced) {
  TempDir dir;
  const fs::path ledger = dir / "ledger.json";
  write_file(ledger, "[{\"path\": \"/precious.mp3\"");
  // The damaged file gives the callback an empty list, so the new ledger holds the new entry
  // alone. The old bytes must first be moved to a file of their own, or this write would destroy
  // them.
  intake::update_ledger(ledger, [](std::vector<Json> entries) {
    entries.push_back(Json{{"path", "/new.mp3"}});
    return entries;
  });
  EXPECT_EQ(intake::read_ledger(ledger).size(), 1u);
  int aside = 0;
  for (const auto& item : fs::directory_iterator(dir.path())) {
    // rfind with position 0 is a "starts with" test. What follows the dash is left open; the
    // content and the number of such files are checked instead.
    if (item.path().filename().string().rfind("ledger.json.abime-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(item.path()), "[{\"path\": \"/precious.mp3\"");
    }
  }
  EXPECT_EQ(aside, 1);
}

// Reading, changing and writing must form one step for each update. If two updates read the same
// list, the later write would wipe out the entry added by the earlier one, and the final count
// would fall short of 40.
TEST(Ledger, ConcurrentUpdatesLoseNoEntry) {
  TempDir dir;
  const fs::path ledger = dir / "ledger.json";
  intake::write_ledger(ledger, {Json{{"path", "/old.mp3"}}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The ledger path
    // is captured by reference, which holds because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&ledger, t] {
      for (int i = 0; i < 10; ++i) {
        intake::update_ledger(ledger, [&](std::vector<Json> entries) {
          entries.push_back(Json{{"path", "/t" + std::to_string(t) + "-" + std::to_string(i)}});
          return entries;
        });
      }
    });
  }
  // One finisher removes only what it was asked to, from a fresh read.
  threads.emplace_back([&ledger] {
    intake::update_ledger(ledger, [](std::vector<Json> entries) {
      std::erase_if(entries, [](const Json& e) { return e.at("path") == "/old.mp3"; });
      return entries;
    });
  });
  for (auto& thread : threads) thread.join();
  const auto entries = intake::read_ledger(ledger);
  // Four threads adding ten entries each make 40. The seeded entry is gone at whatever point the
  // removal ran, since no other update brings back a list read before it.
  EXPECT_EQ(entries.size(), 40u);
  for (const auto& e : entries) EXPECT_NE(e.at("path"), "/old.mp3");
}

TEST(PendingState, FindsTracksInAnotherSpellingAndTellsFilingAndFile) {
  TempDir dir;
  write_file(dir / "music" / "Caf\xC3\xA9.mp3", "x");
  write_file(dir / "music" / "Upper.mp3", "x");
  fs::create_directory_symlink(dir / "music", dir / "link");
  // A directory with a music file's name: it exists on disk, yet file_exists must be false for it.
  fs::create_directory(dir / "music" / "folder.mp3");
  rekordbox::Library library;
  // The disk and the ledger spell é as one character (C3 A9), the collection as e plus a combining
  // accent (CC 81). The second path differs in case and goes through the symlink. Both must still
  // lead to their ledger entries.
  library.paths.insert_or_assign("1", (dir / "music" / "Cafe\xCC\x81.mp3").string());
  library.paths.insert_or_assign("2", (dir / "link" / "UPPER.MP3").string());
  library.memberships.insert_or_assign("1", std::vector<std::string>{"12"});
  // Track 2 is in playlist 99 while its entries ask for 12, so it is in rekordbox but not filed.
  library.memberships.insert_or_assign("2", std::vector<std::string>{"99"});
  Json stale = entry((dir / "music" / "Upper.mp3").string(), "b");
  // A track id already in the entry is not trusted: the row gets "2", found by path, while the
  // entry keeps "old".
  stale["track_id"] = "old";
  // The second and fourth entries name the same file, one directly and one through the link, so
  // two rows share track 2. Rows keep the order of the entries, which the index loop below needs.
  const std::vector<Json> entries = {entry((dir / "music" / "Caf\xC3\xA9.mp3").string(), "a"), stale,
                                     entry((dir / "music" / "folder.mp3").string(), "c"),
                                     entry((dir / "link" / "Upper.mp3").string(), "d")};
  const auto pending = intake::pending_state(entries, library);
  struct Expected {
    const char* track_id;
    bool in_rekordbox;
    bool already_filed;
    bool file_exists;
  };
  const std::vector<Expected> expected = {
      {"1", true, true, true}, {"2", true, false, true}, {"", false, false, false}, {"2", true, false, true}};
  ASSERT_EQ(pending.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pending[i].track_id, expected[i].track_id) << i;
    EXPECT_EQ(pending[i].in_rekordbox, expected[i].in_rekordbox) << i;
    EXPECT_EQ(pending[i].already_filed, expected[i].already_filed) << i;
    EXPECT_EQ(pending[i].file_exists, expected[i].file_exists) << i;
    EXPECT_EQ(pending[i].entry, entries[i]) << i;  // the entry as the ledger holds it
    EXPECT_EQ(pending[i].path, entries[i]["path"]) << i;
    EXPECT_EQ(pending[i].playlist_id, "12") << i;
  }
}

// The texts the later steps compare: a value of another kind in its JSON text, null as "";
// the state itself reads texts only.
TEST(PendingState, PathsAndPlaylistsOfOtherKindsAreTheirJsonText) {
  TempDir dir;
  write_file(dir / "a.mp3", "x");
  rekordbox::Library library;
  library.paths.insert_or_assign("1", (dir / "a.mp3").string());
  library.memberships.insert_or_assign("1", std::vector<std::string>{"12"});
  Json numbered = entry((dir / "a.mp3").string(), "a");
  // The number 12 would equal the membership "12" once turned into text. The row shows that text,
  // but filing is judged on the value as stored.
  numbered["playlist_id"] = 12;
  Json nulled = entry("x", "b");
  nulled["path"] = 7;
  nulled["playlist_id"] = nullptr;
  const auto pending = intake::pending_state({numbered, nulled}, library);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].playlist_id, "12");
  EXPECT_TRUE(pending[0].in_rekordbox);
  EXPECT_FALSE(pending[0].already_filed);  // a playlist id that is no text lists nothing
  EXPECT_EQ(pending[1].path, "7");
  EXPECT_EQ(pending[1].playlist_id, "");
  EXPECT_FALSE(pending[1].in_rekordbox);
  EXPECT_FALSE(pending[1].file_exists);
}

// Each entry's values in the text the import file gives them.
TEST(ImportTracks, ValuesInTheirFileTexts) {
  // In the second entry null, 0 and false count as empty: number fields then give "0" and text
  // fields "". Other kinds pass as their JSON text, so label 5 gives "5" and the list gives "[1]".
  // A text is accepted for sample_rate but not for bpm, which stays a number.
  const std::vector<Json> entries = {
      entry("/m/a.mp3", "Glow"),
      Json{{"path", "/m/b.mp3"}, {"title", nullptr}, {"year", 0}, {"seconds", 241.5}, {"bitrate", false},
           {"sample_rate", "44100"}, {"bpm", "128"}, {"when", 0}, {"playlist", nullptr}, {"label", 5},
           {"comment", Json::array({1})}},
      Json{{"path", "/m/c.mp3"}, {"bpm", 0.125}},
  };
  const auto tracks = intake::import_tracks(entries);
  ASSERT_EQ(tracks.size(), 3u);
  const auto& full = tracks[0];
  EXPECT_EQ(full.path, "/m/a.mp3");
  EXPECT_EQ(full.title, "Glow");
  EXPECT_EQ(full.artist, "Nova");
  EXPECT_EQ(full.genre, "House");
  EXPECT_EQ(full.seconds, "401");
  EXPECT_EQ(full.year, "2021");
  EXPECT_EQ(full.bpm, 128.0);
  EXPECT_EQ(full.when, "2024-05-01 18:42");
  EXPECT_EQ(full.bitrate, "320");
  EXPECT_EQ(full.sample_rate, "44100");
  EXPECT_EQ(full.comment, "");
  EXPECT_EQ(full.key, "8A");
  EXPECT_EQ(full.label, "");
  EXPECT_EQ(full.folder, "");
  EXPECT_EQ(full.playlist, "Deep");
  const auto& odd = tracks[1];
  EXPECT_EQ(odd.title, "");          // null
  EXPECT_EQ(odd.year, "0");          // an empty number
  EXPECT_EQ(odd.seconds, "241.5");   // a float in its shortest form
  EXPECT_EQ(odd.bitrate, "0");
  EXPECT_EQ(odd.sample_rate, "44100");
  EXPECT_EQ(odd.bpm, 0.0);           // a text is no tempo
  EXPECT_EQ(odd.when, "");
  EXPECT_EQ(odd.playlist, "");       // null, where a missing playlist has a name
  EXPECT_EQ(odd.label, "5");
  EXPECT_EQ(odd.comment, "[1]");
  EXPECT_EQ(odd.artist, "");
  // Only an absent playlist gets this name; a null one gives an empty text, as the entry before
  // shows.
  EXPECT_EQ(tracks[2].playlist, "Sans playlist");
  EXPECT_EQ(tracks[2].year, "0");
  // The tempo keeps its full value at this stage. Rounding to two decimals happens when the XML is
  // written.
  EXPECT_EQ(tracks[2].bpm, 0.125);
}

}  // namespace
